#include "core/kerv_config.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/errors.h"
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

std::optional<SetAside> set_aside_unreadable(const fs::path& path, std::chrono::system_clock::time_point now) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec || status.type() == fs::file_type::not_found) return std::nullopt;
    // A folder is no settings file: it is left where it is (a save fails on it and says so).
    if (fs::is_directory(path, ec)) return std::nullopt;
    const char* reason = nullptr;
    std::string why;
    std::string text;
    try {
        text = kerv::fsutil::read_file(path, MAX_FILE_BYTES);
    } catch (const kerv::OsError& error) {
        if (error.err() == ENOENT) return std::nullopt;  // a link to nothing: no file
        reason = "unreadable";
        // The reader takes regular files only: a pipe, a device or a link to one is refused with
        // EINVAL (or ELOOP), whose system texts ("Invalid argument") would tell the user nothing.
        if (error.err() == EFBIG)
            why = "it is larger than " + std::to_string(MAX_FILE_BYTES / (1024 * 1024)) + " MiB";
        else if (error.err() == EINVAL || error.err() == ELOOP)
            why = "it is not a regular file";
        else
            why = "it cannot be read: " + std::string(std::strerror(error.err()));
    } catch (const std::exception& error) {
        reason = "unreadable";
        why = std::string("it cannot be read: ") + error.what();
    }
    if (!reason) {
        std::string parse_why;
        const std::optional<json> stored = kerv::textutil::parse_stored_json(text, &parse_why);
        if (!stored) {
            reason = "malformed";
            why = text.empty() ? "it is empty" : "it is " + parse_why;
        } else if (!stored->is_object()) {
            reason = "malformed";
            why = "it holds no settings (a JSON " + std::string(stored->type_name()) + " instead of an object)";
        } else {
            try {
                _migrate(*stored);
            } catch (const std::invalid_argument& error) {
                reason = "malformed";
                why = std::string("its ") + error.what();
            }
        }
    }
    if (!reason) return std::nullopt;
    SetAside out;
    out.file = path;
    out.why = why;
    out.now = kerv::fsutil::move_aside(path, kerv::fsutil::set_aside_suffix(reason, now), out.not_moved);
    return out;
}

std::string set_aside_message(const SetAside& set_aside) {
    const std::string text =
        "Kerv could not read its settings file (" + set_aside.why + "), so it is using the default settings. ";
    if (set_aside.now)
        return text + "The old file was kept as \"" + set_aside.now->string() + "\".";
    return text + "The file \"" + set_aside.file.string() + "\" could not be moved aside (" + set_aside.not_moved +
           "), so it was left as it is, and changed options cannot be saved until it is moved or removed.";
}

std::string set_aside_log_line(const SetAside& set_aside) {
    const std::string line = "Kerv: the settings file " + set_aside.file.string() + " could not be read (" +
                             set_aside.why + "); the default settings are in use; ";
    if (set_aside.now) return line + "the old file was moved to " + set_aside.now->string();
    return line + "it could not be moved aside (" + set_aside.not_moved + ") and is left as it is";
}

std::pair<json, fs::path> load(const std::optional<fs::path>& path) {
    fs::path p = (path && !path->empty()) ? *path : settings_path();
    return {read_settings(p), p};
}

fs::path save(const json& data, const std::optional<fs::path>& path, std::optional<SetAside>* set_aside) {
    fs::path p = (path && !path->empty()) ? *path : settings_path();
    if (p.has_parent_path()) kerv::fsutil::make_dirs(p.parent_path());
    const std::string text = _migrate(data).dump(2);  // throws for text that is not UTF-8
    // What the user had set is never replaced by a file it could not be read from.
    std::optional<SetAside> moved = set_aside_unreadable(p);
    if (set_aside) *set_aside = moved;
    if (moved && !moved->now)
        throw kerv::OsError(EEXIST, "the settings file " + p.string() + " cannot be read (" + moved->why +
                                        ") and could not be moved aside (" + moved->not_moved +
                                        "), so it was left as it is",
                            std::nullopt, p.string());
    kerv::fsutil::atomic_write(p, text, /*sync=*/true);
    return p;
}

}  // namespace kerv_config
