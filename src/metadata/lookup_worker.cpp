/*
 * Runs one metadata lookup for the disc in the drive and reports the outcome through hooks. The
 * sources are tried in a fixed order until one succeeds: local cache, MusicBrainz, GnuDB, then the
 * disc's own CD-Text, which is read first because it also fills what a web source leaves blank.
 * The sections write album and track data straight into the shared `g`; the posted result carries
 * just the outcome. Exceptions steer the flow: an ordinary one moves on to the next source, a
 * cancellation ends the run. A result from the web or CD-Text is saved to the cache before it is
 * posted.
 */
#include "metadata/lookup_worker.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <utility>

#include "cd/pycda.h"
#include "core/errors.h"
#include "core/kerv_metadata_cache.h"
#include "core/textutil.h"
#include "core/wxg.h"
#include "metadata/album_state.h"
#include "metadata/cddb.h"
#include "metadata/mb_release.h"
#include "net/http_session.h"

namespace lookup_worker {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A source has nothing for this disc. Its text reaches standard output only, inside the
// source's failure line.
class LookupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The MusicBrainz chooser call was skipped because the lookup was cancelled meanwhile.
struct NoChoice {};

// Uses find, so reading a missing key does not create it; a missing key and a record that is no
// object both read as blank.
std::string field_text(const wxg::TrackRecord& record, const char* key) {
    if (!record.is_object()) return {};
    const auto found = record.find(key);
    return found == record.end() ? std::string() : wxg::_text(*found);
}

// The steady clock keeps a change of the system time out of the measured durations.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// `format` must hold exactly one floating-point conversion, since `value` is its one argument.
// With "%.2f s", 1.234 gives "1.23 s"; a line over 127 characters is cut.
std::string formatted(const char* format, double value) {
    char line[128];
    std::snprintf(line, sizeof line, format, value);
    return line;
}

// The provenance of a source, on `g` and every track record.
void set_provenance(const std::string& source) {
    g.metadata_source = source;
    for (wxg::TrackRecord& record : g.tracks) {
        // Setting a key on a JSON value that is neither an object nor null would throw, so such a
        // record is replaced by an empty object first.
        if (!record.is_object()) record = wxg::TrackRecord::object();
        record["metadata_source"] = source;
    }
}

// Blank track fields take the placeholder title and the album's values.
void fill_in_blanks() {
    for (std::size_t i = 0; i < g.tracks.size(); ++i) {
        wxg::TrackRecord& record = g.tracks[i];
        if (!record.is_object()) record = wxg::TrackRecord::object();
        std::string title = field_text(record, "title");
        if (title.empty()) {
            char placeholder[32];
            // The number is the place in the list, not the disc's own track number: i = 0 gives
            // "Track 01", i = 99 gives "Track 100".
            std::snprintf(placeholder, sizeof placeholder, "Track %02zu", i + 1);
            title = placeholder;
        }
        // Prefers the track's own value. When the album's value is blank too, the field becomes an
        // empty string, so each record still ends up with all five keys.
        const auto or_album = [&](const char* key, const std::string& album_value) {
            std::string own = field_text(record, key);
            return own.empty() ? album_value : own;
        };
        const std::string album = or_album("album", g.disctitle);
        const std::string artist = or_album("artist", g.discartist);
        const std::string genre = or_album("genre", g.discgenre);
        const std::string year = or_album("year", g.discyear);
        record["title"] = title;
        record["album"] = album;
        record["artist"] = artist;
        record["genre"] = genre;
        record["year"] = year;
    }
}

bool has_cover_art() {
    const auto art = g.cover_art();
    return art && !art->bytes.empty();
}

// The run's state and its talks with the window.
class Run {
public:
    // Keeps references to both arguments, so they must outlive this object.
    Run(const LookupServices& services, const LookupHooks& hooks) : services_(services), hooks_(hooks) {}

    void go() {
        LookupResult result;
        try {
            // The early return also skips the save below: an entry just read from the cache is not
            // written back.
            if (body(result)) return;  // a cache hit posted its own result
        } catch (const kerv::InterruptedError&) {
            // Posts a fresh result, so a source already noted in `result` does not show up in a
            // cancelled run. Nothing is saved, and what was already written to `g` stays there.
            post(cancelled_result());
            return;
        } catch (const HttpCancelled&) {
            post(cancelled_result());
            return;
        } catch (const std::exception& error) {
            // The run still goes on to post this result; the error set here keeps save_to_cache
            // from storing it.
            result.error = std::string(error.what());
        } catch (...) {
            result.error = std::string("unknown error");
        }
        // The cache snapshot is taken before the window hears that the lookup has ended. A failed
        // save is swallowed inside, so the result is posted all the same.
        save_to_cache(result);
        post(result);
    }

private:
    // Steps 1 to 9. True when the run ended with a cache hit (result posted).
    bool body(LookupResult& result) {
        stage(STAGE_DISC_IDENTITY);
        cdtext_ = services_.read_cdtext ? services_.read_cdtext() : std::nullopt;
        cancel_point();

        // Stays false when the MusicBrainz section ends in an ordinary exception, and that alone
        // opens the way to GnuDB.
        bool musicbrainz_done = false;
        try {
            if (musicbrainz_section(result)) return true;
            musicbrainz_done = true;
        } catch (const kerv::InterruptedError&) {
            // Passed on unchanged, so that a cancellation is not handled as a failed source, which
            // would start the next one.
            throw;
        } catch (const HttpCancelled&) {
            throw kerv::InterruptedError(CANCELLED_TEXT);
        } catch (const std::exception& error) {
            print(std::string("MusicBrainz lookup failed: ") + error.what());
        }

        if (!musicbrainz_done) {
            // A cancel that came while MusicBrainz was failing, or while its chooser was open,
            // must not lead to a GnuDB query.
            cancel_point();
            // The failure is noted here and handled after the try block, so an exception from the
            // CD-Text fallback reaches go as an error of the run instead of counting as a GnuDB
            // failure.
            std::optional<std::string> gnudb_failure;
            try {
                gnudb_section(result);
            } catch (const kerv::InterruptedError&) {
                throw;
            } catch (const HttpCancelled&) {
                throw kerv::InterruptedError(CANCELLED_TEXT);
            } catch (const std::exception& error) {
                gnudb_failure = error.what();
            }
            if (gnudb_failure) {
                print("CDDB lookup failed: " + *gnudb_failure);
                // The disc counts as found when its CD-Text holds a track title, also when the
                // refresh already put those titles into the track records; titles left there by
                // an earlier lookup or edit alone do not make the disc "found".
                cdtext::merge_cdtext_fill_blanks(cdtext_);
                if (cdtext::has_track_title(cdtext_)) {
                    result.source = SOURCE_CDTEXT;
                    set_provenance(result.source);
                } else {
                    // Not finding the disc is no error: `error` stays unset, the tracks still get
                    // their placeholders below, and save_to_cache skips the result because `found`
                    // is false.
                    result.found = false;
                    result.message = std::string(NOT_FOUND_MESSAGE);
                }
            }
        }

        // The last cancel check of the run. A cancel after this point no longer stops it, and the
        // result is saved and posted as usual.
        cancel_point();
        stage(STAGE_APPLY_METADATA);
        // Must come after every CD-Text merge: a merge fills just empty track titles, so a
        // placeholder such as "Track 01" set earlier would keep the disc's own title out.
        fill_in_blanks();
        return false;
    }

    // Step 4. True for a cache hit (its result posted).
    bool musicbrainz_section(LookupResult& result) {
        // An exception here, also the std::bad_function_call of an unset service, skips the cache
        // as well, since the cache is searched by this ID; body then turns to GnuDB.
        const std::string disc_id = services_.musicbrainz_disc_id();
        cancel_point();

        const std::optional<json> entry = load_from_cache(disc_id);
        // The apply call stands last, so it gets nothing but a non-empty object. When it returns
        // false, the lookup goes on with the web service as if nothing had been stored.
        if (entry && entry->is_object() && !entry->empty() && album_state::_apply_metadata_cache(entry)) {
            std::string source;
            if (const auto found = entry->find("source"); found != entry->end()) source = wxg::_text(*found);
            if (source.empty()) source = "metadata cache";
            stage(STAGE_CACHE_HIT);
            if (!g.musicbrainz_releaseid.empty() && !has_cover_art()) start_artwork(g.musicbrainz_releaseid, disc_id);
            // A hit has its own result and returns before the CD-Text merge and the placeholders.
            // An entry without a source is reported as "metadata cache (cached)".
            LookupResult hit;
            hit.source = source + " (cached)";
            hit.cached = true;
            post(hit);
            return true;
        }

        stage(STAGE_MUSICBRAINZ);
        const auto start = Clock::now();
        if (!services_.musicbrainz_lookup) throw LookupError("MusicBrainz is not set up");
        json answer = services_.musicbrainz_lookup(disc_id, cancel_check());
        // No control character of the service's reaches the chooser, the record, the messages,
        // the tags or a file name.
        kerv::textutil::strip_controls_in(answer);
        print(formatted("Metadata timing: MusicBrainz disc lookup %.2f s", seconds_since(start)));

        // Starts as an empty array, so an answer lacking "disc" or "release-list", or holding
        // another type there, ends in the "no release" failure below rather than in a JSON type
        // error.
        json releases = json::array();
        if (answer.is_object()) {
            const auto disc = answer.find("disc");
            if (disc != answer.end() && disc->is_object()) {
                const auto list = disc->find("release-list");
                if (list != disc->end() && list->is_array()) releases = *list;
            }
        }
        if (releases.empty()) throw LookupError("MusicBrainz has no release for this disc ID");

        std::optional<json> release;
        // A single release is taken without asking; the chooser opens for two or more.
        if (releases.size() == 1) {
            release = releases[0];
        } else {
            stage(STAGE_RELEASE_CHOICE);
            try {
                release = musicbrainz::choose_musicbrainz_release(
                    releases, disc_id, g.tracks.size(),
                    [this](const std::string& title, const std::vector<std::string>& rows) {
                        // The callback has to return a row number, so throwing is its way out when
                        // there is none. A missing hook counts as no answer. The release is then
                        // left empty, which fails this section and lets GnuDB have its turn.
                        const std::optional<int> row = hooks_.choose ? hooks_.choose(title, rows) : std::nullopt;
                        if (!row) throw NoChoice{};
                        return *row;
                    });
            } catch (const NoChoice&) {
                release.reset();
            }
        }
        if (!release || release->is_null() || release->empty())
            throw LookupError("No MusicBrainz release was selected");
        // The last check before this section writes the release into `g`.
        cancel_point();

        musicbrainz::apply_musicbrainz_release(*release, disc_id);
        cdtext::merge_cdtext_fill_blanks(cdtext_);
        result.source = SOURCE_MUSICBRAINZ;
        set_provenance(result.source);

        // The cover fetch is requested before the placeholders are set and the result is posted,
        // so it does not wait for the rest of the run.
        if (!g.musicbrainz_releaseid.empty()) {
            stage(STAGE_METADATA_READY);
            start_artwork(g.musicbrainz_releaseid, disc_id);
        }
        return false;
    }

    // Step 6.
    void gnudb_section(LookupResult& result) {
        stage(STAGE_GNUDB_QUERY);
        const std::string query = services_.cddb_disc_id ? services_.cddb_disc_id() : std::string();
        if (!services_.cddb) throw LookupError("GnuDB/CDDB is not set up");
        // A copy of the shared client, so that its requests ask this lookup's cancel flag.
        cddb::CddbServer client = *services_.cddb;
        // Set on the copy, because the shared client is const and may not carry one run's cancel
        // flag.
        client.cancelled = cancel_check();

        auto start = Clock::now();
        const auto candidates = client.getDiscs(query);
        print(formatted("Metadata timing: GnuDB disc query %.2f s", seconds_since(start)));
        if (!candidates || candidates->empty()) throw LookupError("CDDB has no matching entry");

        // Stands when there is a single candidate; with more, it is either replaced by the chosen
        // row or the section throws.
        cddb::CddbDisc chosen = candidates->front();
        if (candidates->size() > 1) {
            std::vector<std::string> rows;
            rows.reserve(candidates->size());
            // Rows keep the order of the candidates, so the row number that comes back is also the
            // candidate's index.
            for (const cddb::CddbDisc& disc : *candidates)
                rows.push_back(disc.title + " by " + disc.artist + "; category " + disc.category);
            stage(STAGE_GNUDB_CHOICE);
            // Stays -1 when there is no hook or no answer, so one range check covers these and a
            // bad row. With three candidates, 0 to 2 pass, while -1 and 3 throw.
            int row = -1;
            if (hooks_.choose) {
                if (const std::optional<int> answer = hooks_.choose(GNUDB_CHOICE_TITLE, rows)) row = *answer;
            }
            if (row < 0 || static_cast<std::size_t>(row) >= candidates->size())
                throw LookupError("No CDDB entry was selected");
            chosen = (*candidates)[static_cast<std::size_t>(row)];
        }
        cancel_point();

        stage(STAGE_GNUDB_DETAILS);
        start = Clock::now();
        const auto info = client.getDiscInfo(chosen);
        print(formatted("Metadata timing: GnuDB details %.2f s", seconds_since(start)));
        if (!info) throw LookupError("CDDB sent no entry for the chosen disc");

        // Values the entry lacks are written as blanks, so the previous album's text does not
        // linger and the CD-Text merge can fill them. Nothing in `g` is touched before the details
        // have arrived, so an earlier failure leaves it as it was.
        g.disctitle = info->title.value_or("");
        g.discartist = info->artist.value_or("");
        g.discgenre = info->genre.value_or("");
        g.discyear = info->year.value_or("");
        // TTITLEn is the disc's track n + 1, data tracks included: each record takes its own
        // track's title, so a list that leaves a track out does not shift the titles.
        for (std::size_t i = 0; i < g.tracks.size(); ++i) {
            // The index counts from 0. If the list leaves out a data track 1, its first record (i
            // = 0) has index 1 and takes tracks[1]. A record without a known index falls back to
            // its place in the list.
            const auto n = static_cast<std::size_t>(album_state::disc_track_index(g.tracks[i]).value_or(static_cast<long long>(i)));
            // A record beyond the end of the entry keeps the fields it had.
            if (n >= info->tracks.size()) continue;
            wxg::TrackRecord& record = g.tracks[i];
            if (!record.is_object()) record = wxg::TrackRecord::object();
            record["title"] = info->tracks[n];
            // These album values may still be blank here; the CD-Text merge and fill_in_blanks
            // later complete the track fields from the final album values.
            record["album"] = g.disctitle;
            record["artist"] = g.discartist;
            record["genre"] = g.discgenre;
            record["year"] = g.discyear;
        }
        cdtext::merge_cdtext_fill_blanks(cdtext_);
        result.source = SOURCE_GNUDB;
        set_provenance(result.source);
    }

    // A cache that cannot be read (its folder unusable, a file in its place) is a cache miss:
    // the lookup goes on with the web service.
    std::optional<json> load_from_cache(const std::string& disc_id) {
        if (!services_.cache_load) return std::nullopt;
        try {
            return services_.cache_load(disc_id);
        } catch (const std::exception& error) {
            print(std::string("Metadata cache load failed: ") + error.what());
            return std::nullopt;
        }
    }

    // Step 10: only a found result without error is stored; a failed save changes nothing.
    void save_to_cache(const LookupResult& result) {
        if (result.error || !result.found || !services_.cache_save) return;
        try {
            // Results from GnuDB and CD-Text are also stored under the MusicBrainz disc ID, the
            // key musicbrainz_section looks up, so the next lookup of the disc can hit the cache
            // before any web request.
            std::string key = g.musicbrainz_discid;
            if (key.empty() && services_.musicbrainz_disc_id) key = services_.musicbrainz_disc_id();
            if (key.empty()) return;
            // Taken after fill_in_blanks has run, so the placeholders are already in the records.
            services_.cache_save(key, album_state::_metadata_cache_snapshot(result.source));
        } catch (const std::exception& error) {
            print(std::string("Metadata cache save failed: ") + error.what());
        } catch (...) {
            print("Metadata cache save failed: unknown error");
        }
    }

    // Without a hook the run counts as not cancelled.
    bool cancelled() const { return hooks_.cancel_requested && hooks_.cancel_requested(); }
    // Returns an empty function when there is no hook. The receiver must test it before calling,
    // since calling an empty std::function throws.
    std::function<bool()> cancel_check() const {
        if (!hooks_.cancel_requested) return {};
        return hooks_.cancel_requested;
    }
    // Cancellation takes effect just at these points and inside requests that were given
    // cancel_check; the steps between them run to their end.
    void cancel_point() const {
        if (cancelled()) throw kerv::InterruptedError(CANCELLED_TEXT);
    }
    void stage(const Stage& s) const {
        if (hooks_.stage_begin) hooks_.stage_begin(s);
    }
    void start_artwork(const std::string& release_id, const std::string& disc_id) const {
        if (hooks_.start_artwork_fetch) hooks_.start_artwork_fetch(release_id, disc_id);
    }
    void print(const std::string& line) const {
        if (hooks_.print) {
            hooks_.print(line);
        } else {
            // Without a print hook the line goes to standard output, flushed so that it appears at
            // once even when the output is buffered.
            std::fprintf(stdout, "%s\n", line.c_str());
            std::fflush(stdout);
        }
    }
    void post(const LookupResult& result) const {
        // Whatever the outcome, the run may have written the records: an editor opened on
        // them before (a window that should not have been open) must not write over them.
        album_state::note_records_replaced();
        if (hooks_.post_result) hooks_.post_result(result);
    }
    static LookupResult cancelled_result() {
        LookupResult result;
        result.cancelled = true;
        return result;
    }

    // References to the arguments of `run`, which stay alive until go returns.
    const LookupServices& services_;
    const LookupHooks& hooks_;
    // Set once at the start of body, then merged after whichever source was applied, or used alone
    // when both web sources failed.
    std::optional<cdtext::CdTextMetadata> cdtext_;
};

}  // namespace

// A cancelled result holds the single key "cancelled", so a reader must test that first. Otherwise
// "error" and "message" are present, null when unset, while "cached" appears just for a cache hit.
json LookupResult::to_json() const {
    if (cancelled) return json{{"cancelled", true}};
    json out = json::object();
    out["cancelled"] = false;
    out["error"] = error ? json(*error) : json(nullptr);
    out["found"] = found;
    out["message"] = message ? json(*message) : json(nullptr);
    out["source"] = source;
    if (cached) out["cached"] = true;
    return out;
}

// Returns an empty string when the binding is not set up, does not offer GetID, or gives no ID.
// The drive is read from `g` at the time of the call.
std::string cddb_disc_id_of_selected_drive() {
    const std::shared_ptr<const pycda::Binding> cd = pycda::instance();
    if (!cd || !cd->GetID) return {};
    const std::optional<std::string> id = cd->GetID(static_cast<pycda::DWORD>(g.drive), pycda::CDDB);
    return id ? wxg::_text_bytes(*id) : std::string();
}

// Nothing is read from the disc here; the functions do their work when the run calls them. An
// empty `musicbrainz_lookup` or a null `cddb` is accepted and makes that source fail with "not set
// up".
LookupServices default_services(
    std::function<json(const std::string&, const std::function<bool()>&)> musicbrainz_lookup,
    std::shared_ptr<const cddb::CddbServer> cddb) {
    LookupServices services;
    services.read_cdtext = [] { return cdtext::get_cdtext_metadata(); };
    services.musicbrainz_disc_id = [] { return musicbrainz::get_musicbrainz_disc_id(); };
    services.musicbrainz_lookup = std::move(musicbrainz_lookup);
    services.cddb_disc_id = cddb_disc_id_of_selected_drive;
    services.cddb = std::move(cddb);
    services.cache_load = [](const std::string& disc_id) { return kerv_metadata_cache::load(disc_id); };
    services.cache_save = [](const std::string& disc_id, const json& payload) {
        kerv_metadata_cache::save(disc_id, payload);
    };
    return services;
}

// An exception leaving a thread's function would end the whole program through std::terminate, so
// whatever go lets through, such as a throwing post hook, stops here.
void run(const LookupServices& services, const LookupHooks& hooks) {
    try {
        Run(services, hooks).go();
    } catch (...) {
        // The hooks only post; nothing may escape the lookup thread.
    }
}

}  // namespace lookup_worker
