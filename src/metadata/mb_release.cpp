/*
 * Obtains the MusicBrainz disc ID, narrows the releases found for it to one and copies that one
 * into the album fields and track records of `g`. The ID comes from the CD binding or, failing
 * that, from libdiscid, which is loaded on first use. The same ID then goes into the choice and
 * the application, where find_release_medium uses it to pick the medium for both the chooser rows
 * and the final copy. Release maps are read through small helpers that turn a missing key into
 * null and a non-list into an empty list, so mainly the numeric fields and the track count can
 * reject a release. The application does those checks before it touches `g`, so a rejected release
 * leaves the previous album in place.
 */
#include "metadata/mb_release.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

#include <glib.h>

#include "cd/drives.h"
#include "core/textutil.h"
#include "core/wxg.h"
#include "metadata/musicbrainz.h"

namespace musicbrainz {

namespace {

using json = nlohmann::json;
using wxg::_text;

// One shared null that outlives every caller, so at() can return a reference even when there is
// nothing to refer to.
const json& null_json() {
    static const json none;
    return none;
}

// The value under `key` of a map; null for a missing key or a value that is not a map.
const json& at(const json& map, const char* key) {
    // A value that is not a map yields null instead of throwing, so nested reads such as
    // at(at(info, "label"), "name") need no check in between. The reference points into `map`
    // otherwise, so the map must outlive it.
    if (!map.is_object()) return null_json();
    const auto it = map.find(key);
    return it == map.end() ? null_json() : *it;
}

// True also for a key that holds null or an empty value; only the presence of the key counts.
bool has(const json& map, const char* key) { return map.is_object() && map.contains(key); }

// Empty text, list or map, zero, false and null are "empty".
bool is_empty(const json& value) {
    if (value.is_null()) return true;
    if (value.is_string() || value.is_array() || value.is_object()) return value.empty();
    if (value.is_boolean()) return !value.get<bool>();
    if (value.is_number_integer()) return value.get<long long>() == 0;
    if (value.is_number_unsigned()) return value.get<unsigned long long>() == 0;
    if (value.is_number_float()) return value.get<double>() == 0.0;
    return false;
}

// Lets callers loop over or measure any value: one that is not an array acts as a list with no
// elements. The result refers to `value` itself or to a shared static, so nothing is copied.
const json& list(const json& value) {
    static const json empty = json::array();
    return value.is_array() ? value : empty;
}

// A whole number, or text holding one (blanks around it and a sign allowed). Anything else is a
// ReleaseError naming what was read.
long long whole_number(const json& value, const char* what) {
    if (value.is_number_integer()) return value.get<long long>();
    if (value.is_number_unsigned() && value.get<unsigned long long>() <= 0x7fffffffffffffffULL)
        return static_cast<long long>(value.get<unsigned long long>());
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // The limit of 1e15 keeps the cast well inside long long and inside the range where a
        // double holds whole numbers exactly. 3.0 gives 3, while 3.5, infinity and NaN fall
        // through to the error.
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) return static_cast<long long>(d);
    }
    if (value.is_string()) {
        const std::string_view text = kerv::textutil::strip(value.get_ref<const std::string&>());
        std::size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
        // At least one digit must follow the sign, so a lone "-" is refused. At most 15 digits are
        // accepted, which keeps std::stoll below from overflowing.
        const bool digits = i < text.size() && text.size() - i <= 15 &&
                            std::all_of(text.begin() + i, text.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (digits) return std::stoll(std::string(text));
    }
    std::string shown = _text(value);
    if (shown.size() > 40) shown = shown.substr(0, 40) + "...";
    throw ReleaseError(std::string("MusicBrainz ") + what + " is not a whole number: '" + shown + "'");
}

// Narrows with a check, because a plain cast would silently turn a huge medium position into some
// other number.
int to_int(long long value, const char* what) {
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        throw ReleaseError(std::string("MusicBrainz ") + what + " is out of range: " + std::to_string(value));
    return static_cast<int>(value);
}

std::string join(const std::vector<std::string>& parts, const std::string& between) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += between;
        out += parts[i];
    }
    return out;
}

// Full Unicode case folding (ASCII lower-casing for text that is not valid UTF-8).
std::string casefold(const std::string& text) {
    // g_utf8_casefold requires valid UTF-8, so the check has to come first.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return kerv::textutil::ascii_lower(text);
    gchar* folded = g_utf8_casefold(text.data(), static_cast<gssize>(text.size()));
    std::string out = folded ? folded : "";
    g_free(folded);
    return out;
}

// The medium count as the release gives it: `medium-count`, else the length of `medium-list`.
json media_count_value(const json& release) {
    // A count that is missing or 0 gives way to the list length: two listed media without a count
    // give 2. With no list either the result is 0, which callers treat as empty.
    const json& count = at(release, "medium-count");
    if (!is_empty(count)) return count;
    return json(list(at(release, "medium-list")).size());
}

}  // namespace

// ---- Disc ID ----

std::optional<std::string> default_device_of_drive(int drive) {
    // Virtual and image drives have no device node: the machine's own /dev/sr0 is another drive.
    if (drives::drives_from_addon()) return std::nullopt;
    const std::vector<std::string> devices = drives::optical_devices();
    // An index that is negative or past the end gives no device: with two nodes present, drive 2
    // has none.
    if (drive < 0 || static_cast<std::size_t>(drive) >= devices.size()) return std::nullopt;
    return devices[static_cast<std::size_t>(drive)];
}

namespace {

// libdiscid's functions, looked up once in the library start-up already loaded.
struct DiscIdLibrary {
    // Never closed, so the function pointers below stay valid until the process ends.
    void* handle = nullptr;
    // Empty means that the library is usable. Any other text is the reason it is not, and
    // libdiscid_read must test it before calling through the pointers, which may be null.
    std::string load_error;
    void* (*discid_new)() = nullptr;
    int (*discid_read_sparse)(void*, const char*, unsigned int) = nullptr;
    int (*discid_read)(void*, const char*) = nullptr;
    char* (*discid_get_id)(void*) = nullptr;
    char* (*discid_get_error_msg)(void*) = nullptr;
    void (*discid_free)(void*) = nullptr;

    DiscIdLibrary() {
        // RTLD_NOW resolves the library's own symbols here, so a broken library fails at load and
        // not in the middle of a disc read.
        handle = dlopen("libdiscid.so.0", RTLD_NOW);
        if (!handle) {
            const char* why = dlerror();
            load_error = std::string("libdiscid.so.0 could not be loaded: ") + (why ? why : "unknown error");
            return;
        }
        discid_new = reinterpret_cast<void* (*)()>(dlsym(handle, "discid_new"));
        discid_read_sparse = reinterpret_cast<int (*)(void*, const char*, unsigned int)>(dlsym(handle, "discid_read_sparse"));
        discid_read = reinterpret_cast<int (*)(void*, const char*)>(dlsym(handle, "discid_read"));
        discid_get_id = reinterpret_cast<char* (*)(void*)>(dlsym(handle, "discid_get_id"));
        discid_get_error_msg = reinterpret_cast<char* (*)(void*)>(dlsym(handle, "discid_get_error_msg"));
        discid_free = reinterpret_cast<void (*)(void*)>(dlsym(handle, "discid_free"));
        // Either read function is enough, because libdiscid_read uses discid_read when the sparse
        // one is absent. The others have no substitute.
        if (!discid_new || !(discid_read_sparse || discid_read) || !discid_get_id || !discid_get_error_msg || !discid_free)
            load_error = "libdiscid.so.0 lacks the functions of a disc-ID read";
    }
};

// The local static is built by the first caller, and C++ makes other threads wait for it. A failed
// load is kept as well: it is not tried again until the program restarts.
const DiscIdLibrary& discid_library() {
    static const DiscIdLibrary library;
    return library;
}

}  // namespace

std::string libdiscid_read(const std::string& device) {
    const DiscIdLibrary& lib = discid_library();
    if (!lib.load_error.empty()) throw DiscIdError(lib.load_error);
    void* disc = lib.discid_new();
    if (!disc) throw DiscIdError("libdiscid could not start a disc-ID read");
    // Releases the libdiscid object on each way out, including the throw below. The error text and
    // the ID belong to that object, so both are copied into strings before it goes.
    struct Free {
        const DiscIdLibrary& lib;
        void* disc;
        ~Free() { lib.discid_free(disc); }
    } release{lib, disc};
    // The 0 asks for no extra features, so the read is limited to what the ID needs. The older
    // discid_read has no such argument.
    const int ok = lib.discid_read_sparse ? lib.discid_read_sparse(disc, device.c_str(), 0)
                                          : lib.discid_read(disc, device.c_str());
    if (!ok) {
        const char* why = lib.discid_get_error_msg(disc);
        throw DiscIdError(why && *why ? why : "libdiscid could not read the disc in " + device);
    }
    const char* id = lib.discid_get_id(disc);
    return id ? wxg::_text_bytes(id) : std::string();
}

DiscIdSources default_disc_id_sources() {
    DiscIdSources sources;
    // A borrowed pointer: the binding must stay alive for as long as these sources are used. It
    // may be null, which sends the read straight to libdiscid.
    sources.cd = pycda::instance().get();
    sources.drive = g.drive;
    sources.device_of_drive = &default_device_of_drive;
    sources.read_with_libdiscid = &libdiscid_read;
    return sources;
}

// Tries the CD binding inside the try block and libdiscid after it. Failures of the binding are
// therefore swallowed, while those of device_of_drive and libdiscid reach the caller, who sees the
// error of the last source tried.
std::string get_musicbrainz_disc_id(const DiscIdSources& sources) {
    try {
        if (sources.cd) {
            std::optional<std::string> id;
            std::string text;
            // GetID is used only when the binding offers no get_id. A get_id that returns nothing
            // does not lead to GetID but to libdiscid.
            if (sources.cd->get_id) {
                id = sources.cd->get_id(static_cast<pycda::DWORD>(sources.drive), pycda::MUSICBRAINZ);
                if (id) text = wxg::_text_bytes(*id);
            } else if (sources.cd->GetID) {
                id = sources.cd->GetID(static_cast<pycda::DWORD>(sources.drive), pycda::MUSICBRAINZ);
                // ASCII: every other byte stands for U+FFFD.
                if (id)
                    for (const char c : *id)
                        text += static_cast<unsigned char>(c) < 0x80 ? std::string(1, c) : std::string("\xEF\xBF\xBD");
            }
            // An ID of blanks only counts as none. `trimmed` is a view into `text`, so it is
            // copied on return.
            const std::string_view trimmed = kerv::textutil::strip(text);
            if (!trimmed.empty()) return std::string(trimmed);
        }
    } catch (...) {
        // The CD library failed: libdiscid reads the disc instead.
    }
    const std::optional<std::string> device =
        sources.device_of_drive ? sources.device_of_drive(sources.drive) : std::nullopt;
    // Without a known device the read stops here, since guessing one could return the ID of a disc
    // in another drive. The message counts drives from 1, so index 0 is shown as CD drive 1.
    if (!device)
        throw DiscIdError("The disc ID could not be read: CD drive " + std::to_string(sources.drive + 1) +
                          " gave none and has no device that libdiscid can read");
    if (!sources.read_with_libdiscid) throw DiscIdError("The disc ID could not be read: libdiscid is not available");
    return sources.read_with_libdiscid(*device);
}

std::string get_musicbrainz_disc_id() { return get_musicbrainz_disc_id(default_disc_id_sources()); }

// ---- Credits and labels ----

// IDs go into the tags and may reach a file name: only the form MusicBrainz gives (a UUID) is
// kept, anything else counts as no ID.
static std::string mbid_or_empty(std::string id) { return is_mbid(id) ? id : std::string(); }

// Drops the IDs that are not UUIDs and keeps the order and duplicates of the rest. The separator
// is ";" without a blank, unlike the "; " of labels and catalog numbers.
static std::string joined_mbids(const std::vector<std::string>& ids) {
    std::vector<std::string> kept;
    for (const std::string& id : ids)
        if (is_mbid(id)) kept.push_back(id);
    return join(kept, ";");
}

// Concatenates names and join phrases in order: a first element with name "A" and joinphrase " &
// ", then one whose artist is named "B", give "A & B". Plain text elements add to the name but
// bring no ID.
std::pair<std::string, std::vector<std::string>> artist_credit_info(const json& credit) {
    std::string parts;
    std::vector<std::string> ids;
    for (const json& element : list(credit)) {
        if (element.is_string()) {
            parts += element.get_ref<const std::string&>();
        } else if (element.is_object()) {
            const json& artist = at(element, "artist");
            // The name as credited on this release wins; the artist's own name is used only when
            // that is empty.
            std::string name = _text(at(element, "name"));
            if (name.empty()) name = _text(at(artist, "name"));
            parts += name;
            // IDs are collected unchecked here. Callers must pass them through joined_mbids before
            // storing them.
            if (std::string id = _text(at(artist, "id")); !id.empty()) ids.push_back(std::move(id));
            parts += _text(at(element, "joinphrase"));
        }
    }
    return {std::string(kerv::textutil::strip(parts)), std::move(ids)};
}

std::pair<std::string, std::string> get_release_label_info(const json& release) {
    std::vector<std::string> labels, catalogs;
    // Keeps the first occurrence of each text and skips empty ones. Labels and catalog numbers are
    // filtered separately, so their positions need not match: one label listed with two numbers
    // gives one label and two numbers.
    const auto add = [](std::vector<std::string>& to, std::string text) {
        if (!text.empty() && std::find(to.begin(), to.end(), text) == to.end()) to.push_back(std::move(text));
    };
    for (const json& info : list(at(release, "label-info-list"))) {
        add(labels, _text(at(at(info, "label"), "name")));
        add(catalogs, _text(at(info, "catalog-number")));
    }
    return {join(labels, "; "), join(catalogs, "; ")};
}

// ---- Medium, description, choice ----

const json* find_release_medium(const json& release, const std::string& disc_id, std::size_t track_count) {
    // Three passes in falling order of certainty. Every medium is checked for the disc ID before
    // track counts are compared, so in a set of two 12-track discs an ID listed under the second
    // picks the second.
    const json& media = list(at(release, "medium-list"));
    for (const json& medium : media)
        for (const json& disc : list(at(medium, "disc-list")))
            if (has(disc, "id") && _text(at(disc, "id")) == disc_id) return &medium;
    for (const json& medium : media)
        if (list(at(medium, "track-list")).size() == track_count) return &medium;
    // A last resort that may have the wrong number of tracks. The chooser row can still use it,
    // while apply_musicbrainz_release compares the count and refuses it.
    return media.empty() ? nullptr : &media.front();
}

// Builds a row from the parts that have a value, for example "Album; by Artist; date 1999; country
// GB; disc 2/3".
std::string describe_release(const json& release, const std::string& disc_id, std::size_t track_count) {
    std::vector<std::string> parts;
    parts.push_back(has(release, "title") ? _text(at(release, "title")) : "Unknown release");
    const auto add = [&](const char* word, const std::string& value) {
        if (!value.empty()) parts.push_back(std::string(word) + " " + value);
    };
    add("by", artist_credit_info(at(release, "artist-credit")).first);
    for (const char* key : {"date", "country", "barcode", "status", "packaging"})
        if (!is_empty(at(release, key))) add(key, _text(at(release, key)));
    const auto [labels, catalogs] = get_release_label_info(release);
    add("label", labels);
    add("catalog", catalogs);
    if (const json* medium = find_release_medium(release, disc_id, track_count)) {
        const json& position = at(*medium, "position");
        const std::string position_text = is_empty(position) ? "1" : _text(position);
        const json count = media_count_value(release);
        // The disc part appears only for sets of more than one medium. This conversion is the one
        // that can make describe_release throw a ReleaseError.
        if (!is_empty(count) && whole_number(count, "media count") > 1)
            parts.push_back("disc " + position_text + "/" + _text(count));
    }
    return join(parts, "; ");
}

std::optional<json> choose_musicbrainz_release(const json& releases, const std::string& disc_id,
                                               std::size_t track_count, const Chooser& chooser) {
    const json& all = list(releases);
    if (all.empty()) return std::nullopt;
    if (all.size() == 1) return all.front();
    std::vector<std::string> rows;
    rows.reserve(all.size());
    // All rows are built before the chooser is called, so a release with an unreadable media count
    // ends the choice with an error before any question is asked.
    for (const json& release : all) rows.push_back(describe_release(release, disc_id, track_count));
    const int chosen = chooser(RELEASE_CHOICE_TITLE, rows);
    // The row is checked before it is used, because indexing a const json array out of range is
    // undefined. A chooser that answers -1 for no choice thus ends in an exception, not in
    // nullopt.
    if (chosen < 0 || static_cast<std::size_t>(chosen) >= all.size())
        throw std::out_of_range("The release chooser returned row " + std::to_string(chosen) + " of " +
                                std::to_string(all.size()));
    return all[static_cast<std::size_t>(chosen)];
}

// ---- Application ----

void apply_musicbrainz_release(const json& release, const std::string& disc_id, const pycda::Binding* cd,
                               int drive) {
    // Works in two phases: pick the medium and check or convert everything that can be refused,
    // then write `g` and the records.
    const json* medium = find_release_medium(release, disc_id, g.tracks.size());
    if (!medium) throw ReleaseError("MusicBrainz release has no matching medium");
    const json& tracks = list(at(*medium, "track-list"));
    // The loop below indexes g.tracks by the release's track number, so equal sizes are what keep
    // it in bounds. This also catches a medium that find_release_medium picked only as a last
    // resort.
    if (tracks.size() != g.tracks.size()) {
        char sentence[160];
        std::snprintf(sentence, sizeof sentence, "MusicBrainz track count (%zu) does not match audio CD track count (%zu)",
                      tracks.size(), g.tracks.size());
        throw ReleaseError(sentence);
    }
    // Every conversion that can fail happens before the first write.
    const json& position = at(*medium, "position");
    const int discnumber = is_empty(position) ? 1 : to_int(whole_number(position, "medium position"), "medium position");
    const json count = media_count_value(release);
    const int disctotal = is_empty(count) ? 1 : to_int(whole_number(count, "media count"), "media count");
    const auto [album_artist, album_artist_ids] = artist_credit_info(at(release, "artist-credit"));
    const auto [labels, catalogs] = get_release_label_info(release);
    const std::string release_id = _text(at(release, "id"));

    std::string title = _text(at(release, "title"));
    g.disctitle = title.empty() ? "Unknown Album" : title;
    g.discartist = album_artist.empty() ? "Unknown Artist" : album_artist;
    g.discyear = _text(at(release, "date"));
    // No genre is taken from the release. Clearing it here also blanks the genre of each record
    // below, so none is left over from an earlier album.
    g.discgenre.clear();
    g.discnumber = discnumber;
    g.disctotal = disctotal;
    // In a set the second title carries the disc number: "Live" as disc 2 of 3 gives "Live, disc
    // 2". Otherwise it is reset, so that one from an earlier disc cannot remain.
    if (g.disctotal > 1) g.othertitle = g.disctitle + ", disc " + std::to_string(g.discnumber);
    else g.othertitle.reset();
    g.musicbrainz_discid = disc_id;
    g.musicbrainz_releaseid = is_mbid(release_id) ? release_id : std::string();
    g.musicbrainz_releasegroupid = mbid_or_empty(_text(at(at(release, "release-group"), "id")));
    g.musicbrainz_albumartistid = joined_mbids(album_artist_ids);
    g.barcode = _text(at(release, "barcode"));
    g.label = labels;
    g.catalog_number = catalogs;
    // Either sign is enough: the Various Artists ID anywhere in the album credit, or an album
    // artist of that name in any letter case, such as "VARIOUS ARTISTS".
    g.compilation = std::find(album_artist_ids.begin(), album_artist_ids.end(), MUSICBRAINZ_VARIOUS_ARTISTS_ID) !=
                        album_artist_ids.end() ||
                    casefold(g.discartist) == casefold("various artists");

    for (std::size_t n = 0; n < tracks.size(); ++n) {
        const json& track = tracks[n];
        const json& recording = at(track, "recording");
        const json& own_credit = at(track, "artist-credit");
        // The track's own credit replaces the recording's as a whole, so names and IDs come from
        // the same credit and are never mixed.
        auto [artist, artist_ids] = artist_credit_info(is_empty(own_credit) ? at(recording, "artist-credit") : own_credit);
        // Only the name falls back to the album artist; the IDs stay as the credit gave them.
        if (artist.empty()) artist = g.discartist;
        std::string track_title = _text(at(track, "title"));
        if (track_title.empty()) track_title = _text(at(recording, "title"));
        if (track_title.empty()) {
            char fallback[32];
            // The number is the 1-based place on the medium, padded to two digits: n = 2 gives
            // "Track 03".
            std::snprintf(fallback, sizeof fallback, "Track %02zu", n + 1);
            track_title = fallback;
        }
        wxg::TrackRecord& record = g.tracks[n];
        // An existing record is updated in place, so keys not written here survive, among them the
        // "track_index" read below. Only a slot that is not a map is replaced.
        if (!record.is_object()) record = wxg::TrackRecord::object();
        record["title"] = track_title;
        record["album"] = g.disctitle;
        record["artist"] = artist;
        record["genre"] = g.discgenre;
        record["year"] = g.discyear;
        record["musicbrainz_recordingid"] = mbid_or_empty(_text(at(recording, "id")));
        record["musicbrainz_artistid"] = joined_mbids(artist_ids);

        // Comes after the metadata writes, so a missing binding costs the record nothing but its
        // ISRC.
        if (!cd || !cd->get_isrc) continue;
        try {
            // The disc's own index is preferred to the loop position, and n stands in when the
            // record has none. A "track_index" that is not a whole number throws inside this try
            // block and only skips the ISRC.
            const auto index_it = record.find("track_index");
            const long long index = index_it == record.end()
                                        ? static_cast<long long>(n)
                                        : whole_number(json(*index_it), "track index");
            // Keeps the cast to the 32-bit DWORD from wrapping to a different track.
            if (index < 0 || index > 0xffffffffLL) continue;
            const std::optional<std::string> isrc =
                cd->get_isrc(static_cast<pycda::DWORD>(drive), static_cast<pycda::DWORD>(index));
            // A query that succeeds without an ISRC overwrites the old one with empty text,
            // whereas one that throws leaves it alone.
            record["isrc"] = isrc ? wxg::_text_bytes(*isrc) : std::string();
        } catch (...) {
            // An ISRC that cannot be read leaves the record's as it was.
        }
    }
}

void apply_musicbrainz_release(const json& release, const std::string& disc_id) {
    apply_musicbrainz_release(release, disc_id, pycda::instance().get(), g.drive);
}

}  // namespace musicbrainz
