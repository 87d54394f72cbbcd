// The local metadata and artwork cache: one JSON file per disc ID and one image per release ID,
// both under the "metadata-cache" folder of the data root. Nothing is kept in memory; every
// call works on the disk.
//
// Keys coming from outside (disc IDs, release IDs) only ever become file names through
// `_safe_key`, which leaves letters, digits, "-", "_" and "." and turns everything else (path
// separators included) into "_", so no key can name a file outside the cache folders.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace kerv_metadata_cache {

// Format version of a cache file.
inline constexpr int SCHEMA = 1;

// Larger files are not read: a disc record is a few kilobytes, a cover image a few megabytes.
// The bounds keep a hostile file (a link to /dev/zero) from filling memory.
inline constexpr std::size_t MAX_RECORD_BYTES = 16u * 1024u * 1024u;
inline constexpr std::size_t MAX_ARTWORK_BYTES = 64u * 1024u * 1024u;

// The cache root ("metadata-cache" in the data folder), created with its parents when missing.
// Looked up anew at every call. kerv::OsError when it cannot be created.
std::filesystem::path cache_root();

// The file-name form of a disc ID or release ID. The key is turned into text (null gives "");
// every Unicode letter or number and every "-", "_" and "." is kept, every other character
// becomes one "_", and every byte that is not part of valid UTF-8 becomes one "_".
std::string _safe_key(const nlohmann::json& key);

// <cache root>/<safe key>.json; the file need not exist. An empty disc ID gives ".json", which
// `load` and `save` never use.
std::filesystem::path metadata_path(const nlohmann::json& disc_id);

// Path of the artwork file of a release, under <cache root>/artwork (created when missing).
// With `ext`: the path for that extension whether or not the file exists. Leading dots are
// removed, and only "jpg" and "png" are accepted, in any letter case; the name always uses the
// lower-case form so the reader (which looks for ".jpg" and ".png") finds what was written.
// Any other extension, or a release ID that is empty as text, gives nullopt.
// Without `ext` (or with an empty one): the existing "jpg" file, else the existing "png" file,
// else nullopt.
std::optional<std::filesystem::path> artwork_path(const nlohmann::json& release_id,
                                                  const std::optional<std::string>& ext = std::nullopt);

// The stored record of a disc, or nullopt when there is none or it cannot be used: a missing or
// unreadable file, one that is not a regular file or is larger than MAX_RECORD_BYTES, text that
// is not UTF-8, starts with a byte-order mark or is not JSON (a number beyond a double, nesting
// too deep), a top level that is not an object, a `schema` that is absent, not an integer or not SCHEMA. An
// empty disc ID always gives nullopt. Only a failure to create the cache root is thrown.
std::optional<nlohmann::json> load(const nlohmann::json& disc_id);

// Stores `payload` (an object, or null for an empty record) for the disc, with `schema`,
// `disc_id` and `cached_at` (seconds since the epoch) set by this function, and returns the
// path written. The file has sorted keys at every level, an indent of 2, non-ASCII text as it
// is, LF line ends and no final line end; it is written to a new temporary file beside it and
// renamed into place.
// Throws std::invalid_argument when the disc ID is empty as text (nothing is ever cached under
// an empty ID) or the payload is neither an object nor null, nlohmann::json::type_error when the
// payload holds text that is not UTF-8, and kerv::OsError on any file-system failure. Callers
// report every one of these the same way (catch std::exception and print its text).
std::filesystem::path save(const nlohmann::json& disc_id, const nlohmann::json& payload);

// The cached image of a release and its lower-case extension ("jpg" or "png"), or nullopt when
// there is none, it cannot be read (not a regular file, larger than MAX_ARTWORK_BYTES), or the
// release ID is empty. Only a failure to create the
// cache folders is thrown.
std::optional<std::pair<std::string, std::string>> load_artwork(const nlohmann::json& release_id);

// Stores the image bytes for the release and returns the path written, or nullopt (writing
// nothing) when the release ID, the data or the extension is empty or the extension is not
// "jpg" or "png". File-system failures are thrown as kerv::OsError.
std::optional<std::filesystem::path> save_artwork(const nlohmann::json& release_id,
                                                  std::string_view data, std::string_view ext);

}  // namespace kerv_metadata_cache
