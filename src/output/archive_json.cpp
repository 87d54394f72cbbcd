#include "output/archive_json.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.h"

using nlohmann::ordered_json;

namespace output_files {
namespace {

// The number a member name stands for when it is written as a plain decimal integer ("7", "-2";
// not "07", "+7", " 7" or "7.0").
std::optional<std::int64_t> index_name(std::string_view name) {
    std::string_view digits = name.starts_with('-') ? name.substr(1) : name;
    if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
    if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
    return n;
}

// A copy of `value` whose objects list their members in the written order.
ordered_json sorted(const ordered_json& value) {
    if (value.is_array()) {
        ordered_json out = ordered_json::array();
        for (const auto& element : value) out.push_back(sorted(element));
        return out;
    }
    if (!value.is_object()) return value;

    std::vector<std::pair<const std::string*, const ordered_json*>> members;
    bool all_indexes = !value.empty();
    for (auto it = value.begin(); it != value.end(); ++it) {
        members.emplace_back(&it.key(), &it.value());
        if (all_indexes && !index_name(it.key())) all_indexes = false;
    }
    if (all_indexes) {
        std::sort(members.begin(), members.end(),
                  [](const auto& a, const auto& b) { return *index_name(*a.first) < *index_name(*b.first); });
    } else {
        // Byte order of UTF-8 is code-point order.
        std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    }
    ordered_json out = ordered_json::object();
    for (const auto& [name, member] : members) out[*name] = sorted(*member);
    return out;
}

}  // namespace

std::string json_document_text(const ordered_json& value, bool sort_keys, const std::string& what) {
    std::string text;
    try {
        text = sort_keys ? sorted(value).dump(2, ' ', false) : value.dump(2, ' ', false);
    } catch (const ordered_json::type_error&) {
        throw kerv::IoError("The " + what + " could not be written: it holds text that is not valid UTF-8.");
    }
    // A line feed inside a text is written as the escape \n, so every one left is a line end.
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') out += "\r\n";
        else out += c;
    }
    return out;
}

}  // namespace output_files
