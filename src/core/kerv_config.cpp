#include "core/kerv_config.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/fsutil.h"
#include "core/kerv_paths.h"
#include "core/textutil.h"
#include "core/wxg.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace kerv_config {
namespace {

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
            if (s.empty() || is_decimal_integer(kerv::textutil::strip(s))) return;
            throw std::invalid_argument("_schema is not a decimal integer: " + value.dump());
        }
        default:
            throw std::invalid_argument(std::string("_schema has the wrong type: ") + value.type_name());
    }
}

// The settings held in `p`, or the defaults when the file cannot be read or is malformed.
json read_settings(const fs::path& p) {
    const json defaults = _migrate(json::object());
    std::optional<std::string> text = kerv::fsutil::try_read_file(p, MAX_FILE_BYTES);
    if (!text) return defaults;
    std::optional<json> stored = kerv::textutil::parse_stored_json(*text);
    if (!stored) return defaults;
    json& parsed = *stored;
    try {
        return _migrate(parsed);
    } catch (const std::invalid_argument&) {
        return defaults;
    }
}

// True when `p` is a settings file of ours: a regular file holding a JSON object. Anything
// else of that name in the working folder (a pipe, a device, a folder, some other program's
// data) is not read as settings and, above all, never overwritten by a save.
bool holds_our_settings(const fs::path& p) {
    std::optional<std::string> text = kerv::fsutil::try_read_file(p, MAX_FILE_BYTES);
    if (!text) return false;
    std::optional<json> stored = kerv::textutil::parse_stored_json(*text);
    return stored && stored->is_object();
}

}  // namespace

fs::path settings_path() {
    if (kerv_paths::is_portable()) return kerv_paths::settings_path();
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (!ec) {
        fs::path legacy = cwd / "settings.dat";
        if (holds_our_settings(legacy)) return legacy;
    }
    return kerv_paths::settings_path();
}

json _migrate(const json& data) {
    static const json empty = json::object();
    const json& stored = data.is_object() ? data : empty;

    if (auto it = stored.find("_schema"); it != stored.end()) check_schema(*it);

    json result = DEFAULTS;
    for (auto it = stored.begin(); it != stored.end(); ++it) result[it.key()] = it.value();

    if (kerv::textutil::ascii_lower(kerv::textutil::strip(wxg::_text(result["outputformat"]))) == "mp3 (392)")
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
