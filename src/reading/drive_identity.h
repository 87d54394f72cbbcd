// The identity of the current CD drive: its vendor and product texts, and the key under which
// the drive's AccurateRip read offset is kept in g.drive_offsets.
#pragma once

#include <string>
#include <utility>

#include "cd/pycda.h"

namespace accuraterip {

// The (vendor, product) pair of the drive the last refresh chose: g.info's `vendor` and
// `product` turned into text (invalid UTF-8 replaced) and trimmed, each empty when missing or
// empty. When g.info is absent, the binding's drive-information call for g.drive answers
// instead, when the binding offers one; otherwise both texts are empty. Reads `g` without a lock
// (GUI thread or rip worker).
std::pair<std::string, std::string> _drive_identity();
// The same with the given binding (tests); null: no binding.
std::pair<std::string, std::string> _drive_identity(const pycda::Binding* cd);

// The drive key: vendor, "|" and product, the whole lower-cased.
std::string drive_key(const std::string& vendor, const std::string& product);
inline std::string drive_key(const std::pair<std::string, std::string>& identity) {
    return drive_key(identity.first, identity.second);
}

}  // namespace accuraterip
