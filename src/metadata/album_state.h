// The album state of `g` around a metadata lookup: the reset at the start of every lookup, and
// the metadata-cache payload built from it after a successful lookup and applied back on a
// cache hit.
//
// A cache file may have been edited by hand or written by another program: a payload is
// checked whole, every value against the type the snapshot writes, before anything is applied.
// One that does not pass is not applied at all (the lookup then asks the online services, and
// their result replaces the entry). See docs/metadata.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace album_state {

// The fifteen album fields in their stored order.
inline constexpr const char* ALBUM_FIELDS[15] = {
    "disctitle",          "discartist",  "discyear",   "discgenre",
    "discnumber",         "disctotal",   "othertitle", "musicbrainz_discid",
    "musicbrainz_releaseid", "musicbrainz_releasegroupid", "musicbrainz_albumartistid",
    "barcode",            "label",       "catalog_number", "compilation"};

// `Mywin._reset_metadata_defaults`: the fifteen album fields to their defaults ("Unknown
// Album", "Unknown Artist", disc 1 of 1, everything else empty or false), no cover art (a
// download still running for the previous album can no longer set one), provenance "manual".
// The track records are not touched.
void reset_metadata_defaults();

// The disc the album state belongs to, told by the drive refresh: `disc` is a text that names the
// disc in the drive (its table of contents and disc ID). When an earlier refresh named another
// disc, the album state is another disc's: it is reset as a lookup resets it
// (reset_metadata_defaults: the album fields, the cover art, the provenance) and true is returned.
// The same disc again (also after it was taken out and put back) keeps everything. The first
// disc named since start-up keeps the state as it is. Called on the window's thread only.
bool refreshed_disc(const std::string& disc);

// A count that goes up whenever something other than the user's own edit replaces or rewrites
// the album's records: a lookup as it starts (the reset) and as it ends, a drive refresh. A
// window that edits the records (the metadata editor, a quick edit's prompt) takes it when it
// opens and writes nothing once it has changed: its values belong to records that are gone.
std::uint64_t records_generation();
void note_records_replaced();

// The `MetadataCachePayload` of the current album state: {"source", "album" (the fifteen
// fields), "tracks" (a copy of every track record)}. Reads `g` only.
nlohmann::json _metadata_cache_snapshot(const std::string& source);

// Why the payload cannot be applied, or nullopt when it can: not an object, an `album` that is
// not an object, `tracks` that is not a list of objects, or a value of another type than the
// snapshot writes (text fields text, disc number and total whole numbers from 0, `othertitle`
// false or text, `compilation` true or false, a release ID that is not a UUID, a track's
// `length_bytes` that is not a whole number from 0). Null stands for empty text.
std::optional<std::string> payload_problem(const nlohmann::json& payload);

// The 0-based track on the disc that a track record (or a cached entry) names in `track_index`,
// or nullopt when it names none as a whole number from 0. The list leaves data tracks and tracks
// without a length out, so this, not the list position, says which track of the disc a record
// is: CD-Text, gnudb entries and cached lookups number the disc's tracks.
std::optional<long long> disc_track_index(const nlohmann::json& record);

// Writes a payload (as the metadata cache's load gives it) into `g` and returns true; false,
// changing nothing, for nullopt, null, an empty object, or a payload that payload_problem()
// refuses (one line on standard output names the reason). Album fields the payload lacks keep
// their values; cached tracks are copied into the current records by list position (by the
// track on the disc, `track_index`, when both lists hold one for every entry and they differ: a
// track left out of one list), each record keeping its own `track_index` and `length_bytes`
// (those belong to the disc in the drive); every record and `g` take the payload's source as provenance ("metadata cache" when
// it has none); with a release ID, the cover art comes from the artwork store (none when it
// holds no image for that release).
bool _apply_metadata_cache(const std::optional<nlohmann::json>& payload);

}  // namespace album_state
