// The versioned, atomic store of the user's settings.
//
// The settings file is the JSON text of one object: the eight settings of DEFAULTS, any further
// keys a caller stored, and "_schema" (SCHEMA_VERSION). It is UTF-8 without a byte-order mark,
// keys in ascending code-point order, indented by two spaces, ": " between key and value,
// non-ASCII text written as itself, LF line ends and no line break after the closing brace.
// A save goes to a new temporary file beside it, is forced to the disk and renamed over the
// file, so a crash never leaves a half-written settings file in its place.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace kerv_config {

inline constexpr int SCHEMA_VERSION = 2;

// A settings file larger than this is not read (it gives the defaults). The real file is a few
// hundred bytes; the bound only keeps a hostile one (a link to /dev/zero) from filling memory.
inline constexpr std::size_t MAX_FILE_BYTES = 4u * 1024u * 1024u;

// Every setting with its default value. nlohmann::json keeps object keys in byte order, which
// for UTF-8 is code-point order: the order the file is written in.
inline const nlohmann::json DEFAULTS = {
    {"drive", 0},
    {"outputdir", ""},
    {"outputformat", "flac"},
    {"outputname", "%albumartist\\%album\\%discdir%tracknum - %name"},
    {"secure_rip", true},
    {"accuraterip_enabled", true},
    {"batch_archive", false},
    {"drive_offsets", nlohmann::json::object()},
};

// The settings file to use: in portable mode the portable data folder's "settings.dat";
// otherwise a "settings.dat" in the current working folder when it is a regular file holding a
// JSON object (a file of an earlier layout stays in use), else the installed data root's
// "Kerv CD Vizoro.dat". Anything else of that name in the working folder is left untouched. Resolving through kerv_paths creates the data folders and throws
// kerv::OsError when they cannot be created.
std::filesystem::path settings_path();

// A complete settings map from any stored value: DEFAULTS with every stored member laid over
// it unchanged (no type or range checks; unknown keys stay), "mp3 (392)" in `outputformat`
// (after trimming and lower-casing) corrected to "mp3 (320)", and "_schema" set to
// SCHEMA_VERSION. A value that is not an object counts as an empty object.
// Throws std::invalid_argument when a stored "_schema" is neither empty (absent, null, false,
// zero, "") nor convertible to a whole number (an integer, a whole-valued number, or text holding
// a decimal integer).
nlohmann::json _migrate(const nlohmann::json& data);

// Reads the settings from `path` (when given and not empty) or from settings_path(), and returns
// them with the path used. A missing, unreadable or malformed file (not a regular file, larger
// than MAX_FILE_BYTES, not UTF-8, a byte-order mark, not JSON, a number beyond a double, nesting
// too deep, a bad "_schema") gives the defaults; nothing about the file's content throws. An
// error from resolving the default path (kerv::OsError) goes to the caller.
std::pair<nlohmann::json, std::filesystem::path> load(
    const std::optional<std::filesystem::path>& path = std::nullopt);

// A settings file that exists but cannot be read as settings, and where it went.
struct SetAside {
    std::filesystem::path file;                // where the settings file was
    std::string why;                           // why it cannot be read, e.g. "not valid JSON: ..."
    std::optional<std::filesystem::path> now;  // where it is now; nullopt when it could not be moved
    std::string not_moved;                     // why it could not be moved (when `now` is nullopt)
};

// A settings file that exists but cannot be read as settings (it cannot be read as a file, is
// larger than MAX_FILE_BYTES, is cut off or otherwise not JSON, starts with a byte-order mark,
// holds no JSON object, or has a bad "_schema") is moved aside, so that no save replaces what the
// user had set: to "<file>.unreadable-<UTC time>" when the file cannot be read,
// "<file>.malformed-<UTC time>" otherwise (kerv::fsutil::move_aside: never over another file).
// Gives what happened; nullopt, touching nothing, when there is no file at `path` (a symbolic
// link to nothing counts as none), when a folder stands there, or when the file holds settings.
std::optional<SetAside> set_aside_unreadable(const std::filesystem::path& path,
                                             std::chrono::system_clock::time_point now =
                                                 std::chrono::system_clock::now());

// The sentences that tell the user about a set-aside settings file: `shown` for the window and the
// speech, `logged` for the error output.
std::string set_aside_message(const SetAside& set_aside);
std::string set_aside_log_line(const SetAside& set_aside);

// Writes _migrate(data) to `path` (when given and not empty) or to settings_path(), creating the
// file's folder, and returns the path written. Throws kerv::OsError on a file-system failure,
// nlohmann::json::type_error for a value that cannot be written as JSON (text that is not UTF-8)
// and std::invalid_argument for a bad "_schema"; the previous file is then unchanged.
// A file at the path that cannot be read as settings is first moved aside (set_aside_unreadable;
// `set_aside`, when given, receives what happened); when it cannot be moved, nothing is written
// and kerv::OsError says so.
std::filesystem::path save(const nlohmann::json& data,
                           const std::optional<std::filesystem::path>& path = std::nullopt,
                           std::optional<SetAside>* set_aside = nullptr);

}  // namespace kerv_config
