/*
 * Keeps disc metadata as JSON files and cover art as image files in a cache folder, and reads them
 * back. Loading and saving both turn the ID into a file name through _safe_key, so they meet at
 * the same path. A record is stamped with the schema number when saved and ignored on load when
 * the number differs, so raising it turns older records into misses. Files are replaced through
 * atomic_write, and what cannot be read or used comes back as nullopt.
 */
#include "core/kerv_metadata_cache.h"

#include <chrono>
#include <cstdint>
#include <stdexcept>

#include <glib.h>

#include "core/errors.h"
#include "core/fsutil.h"
#include "core/kerv_paths.h"
#include "core/textutil.h"
#include "core/wxg.h"

namespace fs = std::filesystem;

namespace kerv_metadata_cache {
namespace {

bool keeps(gunichar c) {
    if (c == '-' || c == '_' || c == '.') return true;
    if (g_unichar_isalnum(c)) return true;
    // Numbers that are not decimal digits (Roman numerals, superscripts, fractions) count as
    // numeric characters too.
    GUnicodeType t = g_unichar_type(c);
    return t == G_UNICODE_LETTER_NUMBER || t == G_UNICODE_OTHER_NUMBER;
}

// "jpg" or "png" for an accepted artwork extension (leading dots removed, any letter case),
// nullopt for anything else.
std::optional<std::string> artwork_ext(std::string_view ext) {
    while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
    // Only ASCII letters are folded: "..JPG" gives "jpg", while "jpeg" is refused.
    std::string lower(ext);
    for (char& ch : lower)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (lower == "jpg" || lower == "png") return lower;
    return std::nullopt;
}

fs::path artwork_dir() {
    // The folder is made on every call, so even a mere lookup through artwork_path creates it.
    fs::path dir = cache_root() / "artwork";
    kerv::fsutil::make_dirs(dir);
    return dir;
}

bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

}  // namespace

fs::path cache_root() {
    return fs::path(kerv_paths::metadata_cache_root());
}

// Replaces what does not belong in a file name: "a/b c" becomes "a_b_c". Dots are kept, so a key
// can be ".."; the callers append an extension, which stops it from naming the parent folder.
std::string _safe_key(const nlohmann::json& key) {
    const std::string text = wxg::_text(key);
    std::string out;
    out.reserve(text.size());
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        gunichar c = g_utf8_get_char_validated(p, end - p);
        // Only one byte is skipped, so a three-byte character cut after two bytes leaves two
        // underscores, while a whole unwanted character leaves one.
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            out.push_back('_');  // a byte that is not part of valid UTF-8 (or a NUL byte)
            ++p;
            continue;
        }
        const char* next = g_utf8_next_char(p);
        if (keeps(c)) out.append(p, next);
        else out.push_back('_');
        p = next;
    }
    return out;
}

fs::path metadata_path(const nlohmann::json& disc_id) {
    // An empty ID would give just ".json", which is why load and save test for it themselves.
    return cache_root() / (_safe_key(disc_id) + ".json");
}

std::optional<fs::path> artwork_path(const nlohmann::json& release_id, const std::optional<std::string>& ext) {
    const std::string key = _safe_key(release_id);
    if (key.empty()) return std::nullopt;
    // With an extension this names the file to write, whether or not it exists. Without one, or
    // with an empty one, it looks for an existing file, and jpg wins over png.
    if (ext && !ext->empty()) {
        std::optional<std::string> e = artwork_ext(*ext);
        if (!e) return std::nullopt;
        return artwork_dir() / (key + "." + *e);
    }
    fs::path dir = artwork_dir();
    for (const char* e : {"jpg", "png"}) {
        fs::path p = dir / (key + "." + e);
        if (is_regular(p)) return p;
    }
    return std::nullopt;
}

std::optional<nlohmann::json> load(const nlohmann::json& disc_id) {
    if (wxg::_text(disc_id).empty()) return std::nullopt;
    std::optional<std::string> text = kerv::fsutil::try_read_file(metadata_path(disc_id), MAX_RECORD_BYTES);
    if (!text) return std::nullopt;
    std::optional<nlohmann::json> stored = kerv::textutil::parse_stored_json(*text);
    if (!stored || !stored->is_object()) return std::nullopt;
    nlohmann::json& record = *stored;
    auto it = record.find("schema");
    if (it == record.end()) return std::nullopt;  // an absent schema counts as 0
    // Unsigned comes first because is_number_integer is true for it as well; comparing as 64-bit
    // unsigned keeps a huge value from wrapping into a match. A schema stored as text, a boolean
    // or a fraction is refused.
    if (it->is_number_unsigned()) {
        if (it->get<std::uint64_t>() != static_cast<std::uint64_t>(SCHEMA)) return std::nullopt;
    } else if (it->is_number_integer()) {
        if (it->get<std::int64_t>() != SCHEMA) return std::nullopt;
    } else {
        return std::nullopt;
    }
    return record;
}

fs::path save(const nlohmann::json& disc_id, const nlohmann::json& payload) {
    const std::string id = wxg::_text(disc_id);
    if (id.empty()) throw std::invalid_argument("no disc ID to store the metadata under");
    if (!payload.is_null() && !payload.is_object())
        throw std::invalid_argument("the metadata to cache is not a JSON object");
    fs::path path = metadata_path(disc_id);
    nlohmann::json record = payload.is_null() ? nlohmann::json::object() : payload;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // Set after the payload is copied, so these three keys replace any the caller sent. The ID is
    // stored as its own text, not in the file-name form.
    record["schema"] = SCHEMA;
    record["disc_id"] = id;
    record["cached_at"] = std::chrono::duration<double>(now).count();
    // nlohmann::json keeps object keys sorted; dump() adds no final line end.
    const std::string text = record.dump(2, ' ', /*ensure_ascii=*/false);
    // The text is complete by now: a string that is not valid UTF-8 makes dump() throw before the
    // old file is touched.
    kerv::fsutil::atomic_write(path, text, /*sync=*/false);
    return path;
}

std::optional<std::pair<std::string, std::string>> load_artwork(const nlohmann::json& release_id) {
    std::optional<fs::path> path = artwork_path(release_id);
    if (!path) return std::nullopt;
    std::string ext = path->extension().string();
    if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
    for (char& ch : ext)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    // The file can vanish after artwork_path found it; a failed read then counts as no artwork.
    std::optional<std::string> data = kerv::fsutil::try_read_file(*path, MAX_ARTWORK_BYTES);
    if (!data) return std::nullopt;
    return std::make_pair(std::move(*data), std::move(ext));
}

std::optional<fs::path> save_artwork(const nlohmann::json& release_id, std::string_view data, std::string_view ext) {
    // An empty extension must stop here, since artwork_path would take it as a lookup and return
    // some existing file to overwrite. Empty data leaves before the folder is made.
    if (data.empty() || ext.empty() || _safe_key(release_id).empty()) return std::nullopt;
    std::optional<fs::path> path = artwork_path(release_id, std::string(ext));
    if (!path) return std::nullopt;
    kerv::fsutil::atomic_write(*path, data, /*sync=*/false);
    return path;
}

}  // namespace kerv_metadata_cache
