// The versioned, atomic store of the user's settings.
//
// The settings file is the JSON text of one object: the eight settings of DEFAULTS, any further
// keys a caller stored, and "_schema" (SCHEMA_VERSION). It is UTF-8 without a byte-order mark,
// keys in ascending code-point order, indented by two spaces, ": " between key and value,
// non-ASCII text written as itself, LF line ends and no line break after the closing brace.
// A save goes to a new temporary file beside it, is forced to the disk and renamed over the
// file, so a crash never leaves a half-written settings file in its place.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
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

// Writes _migrate(data) to `path` (when given and not empty) or to settings_path(), creating the
// file's folder, and returns the path written. Throws kerv::OsError on a file-system failure,
// nlohmann::json::type_error for a value that cannot be written as JSON (text that is not UTF-8)
// and std::invalid_argument for a bad "_schema"; the previous file is then unchanged.
std::filesystem::path save(const nlohmann::json& data,
                           const std::optional<std::filesystem::path>& path = std::nullopt);

}  // namespace kerv_config
