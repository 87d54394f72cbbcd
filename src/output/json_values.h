// Readings of loosely typed values in the records the rip passes around and stores: numbers
// that may arrive as text, and the truth of a value.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/textutil.h"

namespace output_files {

// A stored value read as a whole number: integers as they are, other numbers cut to their whole
// part, decimal text (blanks and a "+" around it allowed), true and false as 1 and 0. None for
// anything else, and for numbers outside the 64-bit range.
template <class Json>
std::optional<std::int64_t> whole_number_of(const Json& v) {
    using nlohmann::json;
    switch (v.type()) {
        case json::value_t::boolean: return v.template get<bool>() ? 1 : 0;
        case json::value_t::number_integer: return v.template get<std::int64_t>();
        case json::value_t::number_unsigned: {
            const auto u = v.template get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
            return static_cast<std::int64_t>(u);
        }
        case json::value_t::number_float: {
            const double d = std::trunc(v.template get<double>());
            if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return std::nullopt;
            return static_cast<std::int64_t>(d);
        }
        case json::value_t::string: {
            std::string_view s = kerv::textutil::strip(v.template get_ref<const std::string&>());
            if (s.starts_with('+')) s.remove_prefix(1);
            std::int64_t n = 0;
            auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
            if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
            return n;
        }
        default: return std::nullopt;
    }
}

// The truth of a value: false for null, false, zero, the empty text and empty lists and
// objects; true for everything else.
template <class Json>
bool truthy(const Json& v) {
    using nlohmann::json;
    switch (v.type()) {
        case json::value_t::boolean: return v.template get<bool>();
        case json::value_t::number_integer: return v.template get<std::int64_t>() != 0;
        case json::value_t::number_unsigned: return v.template get<std::uint64_t>() != 0;
        case json::value_t::number_float: return v.template get<double>() != 0.0;
        case json::value_t::string: return !v.template get_ref<const std::string&>().empty();
        case json::value_t::array:
        case json::value_t::object: return !v.empty();
        case json::value_t::binary: return !v.get_binary().empty();
        default: return false;
    }
}

}  // namespace output_files
