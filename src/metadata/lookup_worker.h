// The metadata lookup worker: identifies the disc in the selected drive and fills the album
// fields, the track records of `g.tracks` and their provenance from, in this order, the local
// metadata cache, the MusicBrainz web service, a gnudb/CDDB server and last the disc's CD-Text.
//
// No window here. The main frame's lookup thread runs run() with hooks that post the stages and
// the result to the GUI thread, read the lookup's cancel flag, run the choosers on the GUI
// thread (and wait for them) and start the cover-art fetch. See docs/lookup.md.
//
// Cancel: the worker looks at the cancel flag at six fixed points, in the chooser waits, and
// also during every network request (each request asks the flag while it runs), so a cancel
// never waits for a slow or dead server; a request cut short that way counts as a cancel, not
// as a failure of the source.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "metadata/cdtext.h"

namespace cddb {
class CddbServer;
}

namespace lookup_worker {

// The texts of the outcomes.
inline constexpr const char* CANCELLED_TEXT = "Metadata lookup cancelled";
inline constexpr const char* NOT_FOUND_MESSAGE =
    "This disc was not found online and does not contain usable CD-TEXT. You can still enter its "
    "metadata manually.";
inline constexpr const char* SOURCE_START = "manual/CD-TEXT";
inline constexpr const char* SOURCE_MUSICBRAINZ = "MusicBrainz";
inline constexpr const char* SOURCE_GNUDB = "GnuDB/CDDB";
inline constexpr const char* SOURCE_CDTEXT = "CD-TEXT";
inline constexpr const char* GNUDB_CHOICE_TITLE = "Which CD is this?";

// `LookupResult`: what one run reports, in one of three shapes (see to_json()).
struct LookupResult {
    bool cancelled = false;
    std::optional<std::string> error;    // the text of a failure outside the two sources
    bool found = true;
    std::optional<std::string> message;  // NOT_FOUND_MESSAGE when found is false
    std::string source = SOURCE_START;
    bool cached = false;                 // the cache-hit shape

    // {"cancelled": true} alone; the cache-hit shape {"cancelled", "error": null, "found": true,
    // "message": null, "source", "cached": true}; else the final shape without "cached".
    nlohmann::json to_json() const;
};

// One stage as the progress dialog shows it.
struct Stage {
    const char* key;
    const char* display;
    int percent;
};
inline constexpr Stage STAGE_DISC_IDENTITY{"disc_identity", "Reading CD-TEXT and disc identity...", 10};
inline constexpr Stage STAGE_CACHE_HIT{"cache_hit", "Loaded metadata from local cache.", 95};
inline constexpr Stage STAGE_MUSICBRAINZ{"musicbrainz", "Querying MusicBrainz for this disc...", 30};
inline constexpr Stage STAGE_RELEASE_CHOICE{"release_choice",
                                            "MusicBrainz found several editions. Choose the matching release.", 45};
inline constexpr Stage STAGE_METADATA_READY{"metadata_ready",
                                            "Metadata ready. Cover artwork is continuing in the background.", 75};
inline constexpr Stage STAGE_GNUDB_QUERY{"gnudb_query", "MusicBrainz did not match. Querying GnuDB/CDDB...", 45};
inline constexpr Stage STAGE_GNUDB_CHOICE{"gnudb_choice", "GnuDB found several editions. Choose the matching release.", 60};
inline constexpr Stage STAGE_GNUDB_DETAILS{"gnudb_details", "Downloading GnuDB track metadata...", 75};
inline constexpr Stage STAGE_APPLY_METADATA{"apply_metadata", "Applying metadata to the track list...", 90};

// What the window gives the worker. Every hook may be empty (it is then skipped; an empty
// `choose` answers nothing, an empty `cancel_requested` never cancels).
struct LookupHooks {
    // Posts a stage to the GUI thread; does not wait.
    std::function<void(const Stage& stage)> stage_begin;
    // True once the user has cancelled this lookup. Any thread.
    std::function<bool()> cancel_requested;
    // Runs the chooser (title, row texts) on the GUI thread and waits for it: the 0-based row
    // chosen, or nullopt when the call was skipped because of a cancel. Throws
    // kerv::InterruptedError when the lookup is cancelled while it waits.
    std::function<std::optional<int>(const std::string& title, const std::vector<std::string>& rows)> choose;
    // Starts the cover-art fetch of a release (from the artwork store, else in the background);
    // returns without waiting for a download.
    std::function<void(const std::string& release_id, const std::string& disc_id)> start_artwork_fetch;
    // Posts the one result of the run to the GUI thread; the worker's last act.
    std::function<void(const LookupResult& result)> post_result;
    // A diagnostic line for standard output (timings and failures); empty: printed and flushed.
    std::function<void(const std::string& line)> print;
};

// Where the worker gets its data. The defaults (default_services()) are the running program's.
struct LookupServices {
    // The disc's CD-Text, read once per run.
    std::function<std::optional<cdtext::CdTextMetadata>()> read_cdtext;
    // The MusicBrainz disc ID of the disc in the selected drive; throws when none can be made.
    std::function<std::string()> musicbrainz_disc_id;
    // The MusicBrainz disc-ID lookup ({"disc": {"release-list": [...]}}); `cancelled` is asked
    // while the request runs (HttpCancelled when it says yes).
    std::function<nlohmann::json(const std::string& disc_id, const std::function<bool()>& cancelled)> musicbrainz_lookup;
    // The CDDB query text of the disc in the selected drive (empty when the CD library has none).
    std::function<std::string()> cddb_disc_id;
    // The gnudb client. Each run works on a copy of it whose requests ask the cancel flag, so
    // the shared client is never changed.
    std::shared_ptr<const cddb::CddbServer> cddb;
    // The metadata cache of disc records.
    std::function<std::optional<nlohmann::json>(const std::string& disc_id)> cache_load;
    std::function<void(const std::string& disc_id, const nlohmann::json& payload)> cache_save;
};

// The running program's services: CD-Text, disc ID and CDDB disc ID of `g.drive` through the
// process-wide CD binding, the given MusicBrainz lookup and gnudb client, and the metadata cache.
LookupServices default_services(
    std::function<nlohmann::json(const std::string&, const std::function<bool()>&)> musicbrainz_lookup,
    std::shared_ptr<const cddb::CddbServer> cddb);

// The CDDB query text of `g.drive` from the process-wide CD binding (GetID with the CDDB
// selector), decoded as UTF-8 with invalid bytes replaced; empty without a binding or an ID.
std::string cddb_disc_id_of_selected_drive();

// One whole lookup (`Mywin._lookup_tracks_worker`'s body). Writes `g`, posts stages and exactly
// one result through the hooks, and returns. Never throws.
void run(const LookupServices& services, const LookupHooks& hooks);

}  // namespace lookup_worker
