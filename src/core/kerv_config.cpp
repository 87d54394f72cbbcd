#include "core/kerv_config.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/fsutil.h"
#include "core/kerv_paths.h"
#include "core/wxg.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace kerv_config {
namespace {

// Nesting deeper than this makes a settings file malformed: the settings need two levels, and
// the limit keeps a hostile file from exhausting the stack when the value is copied.
constexpr int kMaxDepth = 512;

// The UTF-8 sequence at s[i] as a code point, with its length; length 0 when it is not valid.
std::pair<char32_t, size_t> decode_at(std::string_view s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return {c, 1};
    size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return {0, 0};
    char32_t cp = c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) return {0, 0};
        cp = (cp << 6) | (d & 0x3F);
    }
    return {cp, len};
}

// White space as text trimming understands it: the ASCII controls and blank, and the Unicode
// separators and spaces (no-break space, ideographic space and their kin).
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// `s` without the white space at either end.
std::string_view trim(std::string_view s) {
    size_t begin = 0;
    while (begin < s.size()) {
        auto [cp, len] = decode_at(s, begin);
        if (len == 0 || !is_space(cp)) break;
        begin += len;
    }
    size_t end = s.size();
    while (end > begin) {
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        auto [cp, len] = decode_at(s, start);
        if (len == 0 || start + len != end || !is_space(cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

// ASCII lower-casing. Enough for comparing with an ASCII value: no other letter lower-cases to
// one of its letters.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// True when `s` (already trimmed) is a decimal integer with an optional sign.
bool is_decimal_integer(std::string_view s) {
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// The stored "_schema" must be empty or a whole number; its value is not used any further.
void check_schema(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
        case json::value_t::boolean:
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            return;
        case json::value_t::number_float: {
            double d = value.get<double>();
            if (!std::isfinite(d) || std::trunc(d) != d)
                throw std::invalid_argument("_schema is not a whole number: " + value.dump());
            return;
        }
        case json::value_t::string: {
            const auto& s = value.get_ref<const std::string&>();
            if (s.empty() || is_decimal_integer(trim(s))) return;
            throw std::invalid_argument("_schema is not a decimal integer: " + value.dump());
        }
        default:
            throw std::invalid_argument(std::string("_schema has the wrong type: ") + value.type_name());
    }
}

// The settings held in `p`, or the defaults when the file cannot be read or is malformed.
json read_settings(const fs::path& p) {
    const json defaults = _migrate(json::object());
    std::optional<std::string> text = kerv::fsutil::try_read_file(p);
    if (!text) return defaults;
    // The JSON parser would skip a byte-order mark; the file format does not allow one.
    if (text->starts_with("\xEF\xBB\xBF")) return defaults;
    if (!kerv::fsutil::is_valid_utf8(*text)) return defaults;

    bool too_deep = false;
    json::parser_callback_t limit_depth = [&too_deep](int depth, json::parse_event_t event, json&) {
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            depth >= kMaxDepth) {
            too_deep = true;
            return false;  // drop the nested value instead of building it
        }
        return true;
    };
    json parsed = json::parse(*text, limit_depth, /*allow_exceptions=*/false);
    if (too_deep || parsed.is_discarded()) return defaults;
    try {
        return _migrate(parsed);
    } catch (const std::invalid_argument&) {
        return defaults;
    }
}

}  // namespace

fs::path settings_path() {
    if (kerv_paths::is_portable()) return kerv_paths::settings_path();
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (!ec) {
        fs::path legacy = cwd / "settings.dat";
        if (fs::exists(legacy, ec)) return legacy;
    }
    return kerv_paths::settings_path();
}

json _migrate(const json& data) {
    static const json empty = json::object();
    const json& stored = data.is_object() ? data : empty;

    if (auto it = stored.find("_schema"); it != stored.end()) check_schema(*it);

    json result = DEFAULTS;
    for (auto it = stored.begin(); it != stored.end(); ++it) result[it.key()] = it.value();

    if (ascii_lower(trim(wxg::_text(result["outputformat"]))) == "mp3 (392)")
        result["outputformat"] = "mp3 (320)";

    result["_schema"] = SCHEMA_VERSION;
    return result;
}

std::pair<json, fs::path> load(const std::optional<fs::path>& path) {
    fs::path p = (path && !path->empty()) ? *path : settings_path();
    return {read_settings(p), p};
}

fs::path save(const json& data, const std::optional<fs::path>& path) {
    fs::path p = (path && !path->empty()) ? *path : settings_path();
    if (p.has_parent_path()) kerv::fsutil::make_dirs(p.parent_path());
    const std::string text = _migrate(data).dump(2);  // throws for text that is not UTF-8
    kerv::fsutil::atomic_write(p, text, /*sync=*/true);
    return p;
}

}  // namespace kerv_config
