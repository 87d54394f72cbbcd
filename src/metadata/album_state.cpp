/*
 * Carries album metadata between the global state g and a JSON payload, and resets that state when
 * the drive holds another disc. _metadata_cache_snapshot builds the payload from g;
 * _apply_metadata_cache passes one through payload_problem before its first write to g, then sets
 * the album fields, merges the tracks, stamps the provenance and settles the cover art. That order
 * matters: the typed reads while applying rely on the check, and the artwork lookup relies on the
 * release ID already being in g. A reset also raises a counter, by which a holder of older records
 * can tell that they were replaced.
 */
#include "metadata/album_state.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <exception>
#include <optional>
#include <vector>

#include "core/kerv_metadata_cache.h"
#include "core/wxg.h"
#include "metadata/cover_art.h"

namespace album_state {

namespace {

using json = nlohmann::json;

bool is_text(const json& value) { return value.is_string() || value.is_null(); }

// The upper bound is INT_MAX because _apply_metadata_cache reads these values with get<int>():
// 2147483647 passes, 2147483648 does not. The unsigned case comes first because
// is_number_integer() is also true for unsigned values, and a huge one read as long long would
// turn negative. A float such as 2.0 is refused.
bool is_count(const json& value) {
    if (value.is_number_unsigned()) return value.get<unsigned long long>() <= INT_MAX;
    if (value.is_number_integer()) return value.get<long long>() >= 0 && value.get<long long>() <= INT_MAX;
    return false;
}

// Null becomes empty text here, where a plain get<std::string>() would throw. Any other type also
// gives empty text, so callers check the type first when the difference matters.
std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// The keys of a track record whose value other parts read as text.
constexpr const char* TRACK_TEXT_KEYS[] = {"title",  "album",  "artist", "genre",
                                           "year",   "musicbrainz_recordingid",
                                           "musicbrainz_artistid", "isrc", "metadata_source"};

bool is_track_text_key(const std::string& key) {
    for (const char* name : TRACK_TEXT_KEYS)
        if (key == name) return true;
    return false;
}

}  // namespace

namespace {
std::atomic<std::uint64_t> generation{0};
}  // namespace

bool refreshed_disc(const std::string& disc) {
    // Only the drive refresh calls this, on the window's thread.
    static std::optional<std::string> album_disc;
    // Must be worked out before album_disc is overwritten below. Naming discs A, A, B in turn
    // gives false, false, true: the first call has nothing to compare with, and the second finds
    // the same text.
    const bool another = album_disc && *album_disc != disc;
    album_disc = disc;
    if (another) reset_metadata_defaults();
    return another;
}

std::uint64_t records_generation() { return generation.load(); }
void note_records_replaced() { ++generation; }

void reset_metadata_defaults() {
    note_records_replaced();
    g.reset_album_fields();
    cover_art::forget_album_art();
    g.metadata_source = "manual";
}

json _metadata_cache_snapshot(const std::string& source) {
    json album = json::object();
    album["disctitle"] = g.disctitle;
    album["discartist"] = g.discartist;
    album["discyear"] = g.discyear;
    album["discgenre"] = g.discgenre;
    // A disc number of 0 is no number: stored as 1.
    album["discnumber"] = g.discnumber == 0 ? 1 : g.discnumber;
    album["disctotal"] = g.disctotal == 0 ? 1 : g.disctotal;
    // Whatever is not text here comes back as an unset othertitle in _apply_metadata_cache.
    album["othertitle"] = g.othertitle_json();
    album["musicbrainz_discid"] = g.musicbrainz_discid;
    album["musicbrainz_releaseid"] = g.musicbrainz_releaseid;
    album["musicbrainz_releasegroupid"] = g.musicbrainz_releasegroupid;
    album["musicbrainz_albumartistid"] = g.musicbrainz_albumartistid;
    album["barcode"] = g.barcode;
    album["label"] = g.label;
    album["catalog_number"] = g.catalog_number;
    album["compilation"] = g.compilation;

    // Starts as an array, not as a default json, so that an album without tracks stores an empty
    // list and not null.
    json tracks = json::array();
    for (const wxg::TrackRecord& record : g.tracks) tracks.push_back(json(record));

    json payload = json::object();
    payload["source"] = source;
    payload["album"] = std::move(album);
    payload["tracks"] = std::move(tracks);
    return payload;
}

// Empty, or MusicBrainz IDs (UUIDs) joined by ";": what the release application stores. IDs reach
// the tags, and nothing else may come back from a file as one.
static bool ids_fit(const json& value) {
    const std::string text = text_of(value);
    std::size_t start = 0;
    // The text does not change in the loop: the condition only lets empty text pass, and the loop
    // ends at the last ID or at the first bad one. For two UUIDs "A;B", the first find gives 36, A
    // is checked, start becomes 37, and B runs to the end of the text.
    while (!text.empty()) {
        const std::size_t end = text.find(';', start);
        const std::string id = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!cover_art::is_release_uuid(id)) return false;
        if (end == std::string::npos) break;
        // After a trailing ";" start equals the text's size, which substr still accepts: it yields
        // an empty ID, checked like the others.
        start = end + 1;
    }
    return true;
}

namespace {

// Keeps one element per entry, empty where the entry names no track, so a position in the result
// is also a position in the list.
std::vector<std::optional<long long>> disc_numbers(const json& entries) {
    std::vector<std::optional<long long>> out;
    for (const json& entry : entries) out.push_back(disc_track_index(entry));
    return out;
}

bool all_known(const std::vector<std::optional<long long>>& numbers) {
    return std::all_of(numbers.begin(), numbers.end(), [](const auto& n) { return n.has_value(); });
}

}  // namespace

std::optional<long long> disc_track_index(const json& record) {
    if (!record.is_object()) return std::nullopt;
    const auto found = record.find("track_index");
    if (found == record.end()) return std::nullopt;
    if (found->is_number_unsigned()) {
        const unsigned long long n = found->get<unsigned long long>();
        // A value above LLONG_MAX would not survive the cast, so it counts as no track number.
        return n <= LLONG_MAX ? std::optional(static_cast<long long>(n)) : std::nullopt;
    }
    if (found->is_number_integer() && found->get<long long>() >= 0) return found->get<long long>();
    return std::nullopt;
}

// Stops at the first problem found. Missing keys pass, and so do keys not named here; track_index
// is among those, since disc_track_index treats an unusable one as absent.
std::optional<std::string> payload_problem(const json& payload) {
    if (!payload.is_object()) return "the entry is not a JSON object";
    if (const auto source = payload.find("source"); source != payload.end() && !is_text(*source))
        return "\"source\" is not text";

    const auto album = payload.find("album");
    if (album != payload.end() && !album->is_null()) {
        if (!album->is_object()) return "\"album\" is not an object";
        for (const char* name : ALBUM_FIELDS) {
            const auto value = album->find(name);
            if (value == album->end()) continue;
            const std::string key = name;
            bool fits;
            // Null is refused for the two counts and for compilation, because they are applied
            // with get<int>() and get<bool>(), which throw on null. For othertitle, the comparison
            // holds for the boolean false alone, not for 0.
            if (key == "discnumber" || key == "disctotal") fits = is_count(*value);
            else if (key == "othertitle") fits = value->is_string() || value->is_null() || *value == false;
            else if (key == "compilation") fits = value->is_boolean();
            else fits = is_text(*value);
            if (!fits) return "\"album\"." + key + " has the wrong type";
            // Takes a single UUID, unlike the two fields below, which may hold several joined by
            // ";".
            if (key == "musicbrainz_releaseid" && !text_of(*value).empty() &&
                !cover_art::is_release_uuid(text_of(*value)))
                return "\"album\".musicbrainz_releaseid is not a release ID";
            if ((key == "musicbrainz_releasegroupid" || key == "musicbrainz_albumartistid") && !ids_fit(*value))
                return "\"album\"." + key + " is not a MusicBrainz ID";
        }
    }

    const auto tracks = payload.find("tracks");
    if (tracks != payload.end() && !tracks->is_null()) {
        if (!tracks->is_array()) return "\"tracks\" is not a list";
        for (std::size_t i = 0; i < tracks->size(); ++i) {
            const json& entry = (*tracks)[i];
            // Counts from 1 by list position, so the first entry is "track 1" whatever its
            // track_index says.
            const std::string where = "track " + std::to_string(i + 1);
            if (!entry.is_object()) return where + " is not an object";
            for (const char* key : TRACK_TEXT_KEYS) {
                const auto value = entry.find(key);
                if (value != entry.end() && !is_text(*value))
                    return where + ": \"" + key + "\" is not text";
            }
            // Has to follow the text check above: ids_fit reads a value that is not text as empty,
            // and empty passes.
            for (const char* key : {"musicbrainz_recordingid", "musicbrainz_artistid"}) {
                const auto value = entry.find(key);
                if (value != entry.end() && !ids_fit(*value))
                    return where + ": \"" + key + "\" is not a MusicBrainz ID";
            }
            if (const auto length = entry.find("length_bytes"); length != entry.end()) {
                const bool whole = length->is_number_unsigned() ||
                                   (length->is_number_integer() && length->get<long long>() >= 0);
                if (!whole) return where + ": \"length_bytes\" is not a whole number from 0";
            }
        }
    }
    return std::nullopt;
}

bool _apply_metadata_cache(const std::optional<json>& payload_in) {
    // Nothing to apply is an ordinary miss, so no line is printed for it, unlike a refused
    // payload.
    if (!payload_in || payload_in->is_null() || (payload_in->is_object() && payload_in->empty()))
        return false;
    const json& payload = *payload_in;
    if (const std::optional<std::string> problem = payload_problem(payload)) {
        std::printf("Metadata cache entry ignored: %s\n", problem->c_str());
        // Standard output is usually buffered in full when it goes to a pipe or file; the flush
        // makes the line appear at once.
        std::fflush(stdout);
        return false;
    }

    // Album fields: only those the entry holds.
    if (const auto album = payload.find("album"); album != payload.end() && album->is_object()) {
        // A missing key leaves the field alone, while a null one empties it.
        const auto text = [&](const char* key, std::string& field) {
            if (const auto value = album->find(key); value != album->end()) field = text_of(*value);
        };
        text("disctitle", g.disctitle);
        text("discartist", g.discartist);
        text("discyear", g.discyear);
        text("discgenre", g.discgenre);
        if (const auto value = album->find("discnumber"); value != album->end()) g.discnumber = value->get<int>();
        if (const auto value = album->find("disctotal"); value != album->end()) g.disctotal = value->get<int>();
        if (const auto value = album->find("othertitle"); value != album->end()) {
            if (value->is_string()) g.othertitle = value->get<std::string>();
            else g.othertitle.reset();
        }
        text("musicbrainz_discid", g.musicbrainz_discid);
        text("musicbrainz_releaseid", g.musicbrainz_releaseid);
        text("musicbrainz_releasegroupid", g.musicbrainz_releasegroupid);
        text("musicbrainz_albumartistid", g.musicbrainz_albumartistid);
        text("barcode", g.barcode);
        text("label", g.label);
        text("catalog_number", g.catalog_number);
        if (const auto value = album->find("compilation"); value != album->end()) g.compilation = value->get<bool>();
    }

    // Tracks, by list position; the records stay the same objects. When both lists say which
    // track of the disc each entry is, and they differ (a track left out of one list because the
    // drive gave no length for it then or now), each record takes the entry of its own track
    // instead: by position, every later track would take the title of its neighbour.
    if (const auto tracks = payload.find("tracks"); tracks != payload.end() && tracks->is_array()) {
        const std::vector<std::optional<long long>> cached_at = disc_numbers(*tracks);
        std::vector<std::optional<long long>> current_at;
        for (const wxg::TrackRecord& record : g.tracks) current_at.push_back(disc_track_index(record));
        // With cached tracks 0, 1, 2 and current tracks 0, 2, the lists differ and are fully
        // numbered, so the second record looks up 2 and takes the third entry. One unnumbered
        // entry in either list is enough to fall back to list position.
        const bool by_disc = cached_at != current_at && all_known(cached_at) && all_known(current_at);
        for (std::size_t i = 0; i < g.tracks.size(); ++i) {
            std::size_t from = i;
            if (by_disc) {
                const auto found = std::find(cached_at.begin(), cached_at.end(), current_at[i]);
                // A track the cache does not know keeps its values, and the search goes on with
                // the next record. If two cached entries name the same track, the first is used.
                if (found == cached_at.end()) continue;
                from = static_cast<std::size_t>(found - cached_at.begin());
            } else if (i >= tracks->size()) {
                break;
            }
            wxg::TrackRecord& record = g.tracks[i];
            if (!record.is_object()) continue;
            // Saved before the merge, which overwrites any key the cached entry holds. A record
            // without a track_index gets its list position.
            const wxg::TrackRecord index = record.contains("track_index") ? record["track_index"]
                                                                          : wxg::TrackRecord(i);
            const std::optional<wxg::TrackRecord> length =
                record.contains("length_bytes") ? std::optional(record["length_bytes"]) : std::nullopt;
            for (const auto& [key, value] : (*tracks)[from].items()) {
                // Keys the entry lacks stay as they are in the record. A null under a text key is
                // stored as "", because other parts read those keys as text; a null under another
                // key is copied as null.
                record[key] = value.is_null() && is_track_text_key(key) ? json("") : value;
            }
            record["track_index"] = index;
            // A record that had no length of its own keeps the one the entry brought, if any.
            if (length) record["length_bytes"] = *length;
        }
    }

    std::string source;
    if (const auto value = payload.find("source"); value != payload.end()) source = text_of(*value);
    if (source.empty()) source = "metadata cache";
    g.metadata_source = source;
    // Runs after the merge so that it replaces a metadata_source copied from the entry. It also
    // marks records that found no matching entry.
    for (wxg::TrackRecord& record : g.tracks)
        if (record.is_object()) record["metadata_source"] = source;

    // The ID may come from the entry or, when the entry has none, be the one g already held.
    // Without an ID the cover art is left as it is.
    if (!g.musicbrainz_releaseid.empty()) {
        std::optional<std::pair<std::string, std::string>> stored;
        try {
            stored = kerv_metadata_cache::load_artwork(g.musicbrainz_releaseid);
        } catch (const std::exception&) {
            // A failing artwork store counts as having no image: the cover art is cleared below,
            // and the metadata still counts as applied.
            stored.reset();
        }
        if (stored && cover_art::image_extension(stored->first))
            g.set_cover_art(std::move(stored->first), std::move(stored->second));
        else
            g.clear_cover_art();
    }
    return true;
}

}  // namespace album_state
