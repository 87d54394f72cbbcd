// The lookup worker without a window, against loopback MusicBrainz, gnudb and Cover Art Archive
// servers: the edition chooser, the cache on the second lookup, the gnudb and CD-Text fallbacks,
// the not-found result, and cancels (a chooser, a stalled server).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/kerv_metadata_cache.h"
#include "core/wxg.h"
#include "loopback/loopback_server.h"
#include "metadata/album_state.h"
#include "metadata/cddb.h"
#include "metadata/cover_art.h"
#include "metadata/lookup_worker.h"
#include "metadata/mb_release.h"
#include "metadata/musicbrainz.h"
#include "net/http_session.h"
#include "test_util.h"

using kerv_test::Fault;
using kerv_test::LoopbackServer;
using nlohmann::json;
using namespace std::chrono_literals;
namespace lw = lookup_worker;

namespace {

// Runs whole lookups through lookup_worker::run on the test's own thread, with the real HTTP
// clients pointed at loopback servers and the real metadata cache behind them. A test scripts the
// servers and the fixture's fields first, then calls lookup(), then checks the posted result, the
// global album state g, the cache entry and the requests the servers saw. services() supplies what
// the worker reads from, and hooks() records what it reports, so the fields are the link between a
// test and the run. The state in g is shared by the whole process, which is why it is reset both
// before and after a test.
constexpr const char* DISC_ID = "V0sA7Lr1kQ9ZbW2xC3dE4fG5hI6-";  // three editions in the fixture
// The second entry of the three-edition fixture. The default choice of 1 is a zero-based row, so
// it selects this release.
constexpr const char* JAPAN_EDITION = "db04a838-f570-43ef-b26b-2b3079ec55a3";
constexpr const char* CGI = "/~cddb/cddb.cgi";
// Goes out verbatim after "cddb query ". In the order of that command it holds the disc ID, the
// track count, one offset per track and the playing time in seconds; the count of 3 agrees with
// the records made in SetUp.
constexpr const char* CDDB_QUERY = "0a0b0c03 3 150 20000 40000 700";
// Begins with the markers of a JPEG file and goes on with filler, 2004 bytes in total. It is no
// decodable picture, so tests compare its bytes and do not open it.
const std::string JPEG = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(2000, 'j');

// A stream that fails to open raises nothing and yields an empty text, so emptiness is turned into
// an exception here. Otherwise a misspelt name would be served as an empty body and show up as an
// odd lookup failure. An empty fixture file counts as missing too.
std::string fixture(const std::string& name) {
    std::ifstream in(std::filesystem::path(KERV_TEST_FIXTURES_DIR) / "musicbrainz" / name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (text.str().empty()) throw std::runtime_error("missing fixture " + name);
    return text.str();
}

// Must agree with the KERV_MUSICBRAINZ_URL set in the fixture, which ends in /ws/2/; a script
// registered under another path would not meet the client's request.
std::string discid_path() { return std::string("/ws/2/discid/") + DISC_ID; }
std::string front(const char* release) { return std::string("/release/") + release + "/front-500"; }

// A gnudb answer per command: the query's and the read's.
void serve_gnudb(LoopbackServer& server, const std::string& query_answer, const std::string& read_answer) {
    // The answers are captured by value because the handler runs during the lookup, after this
    // function has returned and its caller's temporary strings are gone.
    server.handle(CGI, [query_answer, read_answer](const httplib::Request& request, httplib::Response& response) {
        const std::string cmd = request.has_param("cmd") ? request.get_param_value("cmd") : "";
        // rfind with position 0 is a prefix test. "cddb query 0a0b0c03 ..." gets the query answer;
        // other commands, and a request without cmd, get the read answer.
        const std::string& body = cmd.rfind("cddb query", 0) == 0 ? query_answer : read_answer;
        response.set_content(body, "text/plain; charset=ISO-8859-1");
    });
}

// Titles count from TTITLE0, and the entry has four for a disc of three tracks. With track_index 0
// to 2 the last one is left over; with 1 to 3 the first one is. The lone dot ends the answer, as
// the protocol wants.
const std::string GNUDB_ENTRY =
    "210 rock 0a0b0c03 CD database entry follows\r\n"
    "DISCID=0a0b0c03\r\nDTITLE=Gnu Artist / Gnu Album\r\nDYEAR=2001\r\nDGENRE=Folk\r\n"
    "TTITLE0=First\r\nTTITLE1=Second\r\nTTITLE2=Third\r\nTTITLE3=Surplus\r\n.\r\n";

// Googletest builds a new object of this class for each test, so servers, cache folder, recorded
// calls and the cancel flag start afresh; only g outlives it.
class LookupWorker : public ::testing::Test {
protected:
    // Titles start empty so that a title found after a lookup must have been written by it. The
    // indexes run from 0 to 2, the numbering of a disc without data tracks.
    void SetUp() override {
        album_state::reset_metadata_defaults();
        g.tracks.clear();
        for (int i = 0; i < 3; ++i)
            g.tracks.push_back({{"track_index", i}, {"title", ""}, {"album", ""}, {"artist", ""},
                                {"genre", ""}, {"year", ""}, {"length_bytes", 1000000}});
    }
    // A cover download goes on in the background after run() has returned. It is waited for first,
    // since it may still be using the loopback servers and could write a cover into the state
    // being reset.
    void TearDown() override {
        EXPECT_TRUE(cover_art::wait_for_download(30s));
        album_state::reset_metadata_defaults();
        g.tracks.clear();
        // The album reset leaves "manual" here, so the provenance is cleared separately to leave
        // no value behind for later tests.
        g.metadata_source.reset();
    }

    // The lambdas capture this and read the fixture's fields when they are called, so a test may
    // change cdtext or disc_id until the run starts. The bundle must not outlive the fixture. A
    // test can also replace one function in the returned copy.
    lw::LookupServices services() {
        lw::LookupServices s;
        s.read_cdtext = [this] { return cdtext; };
        s.musicbrainz_disc_id = [this] {
            if (disc_id.empty()) throw musicbrainz::DiscIdError("no disc ID");
            return disc_id;
        };
        // A client is made per call, while the session and the rate gate are the fixture's. The
        // worker's cancel test is handed on to the client, so that a request already under way can
        // be broken off.
        s.musicbrainz_lookup = [this](const std::string& id, const std::function<bool()>& cancelled) {
            musicbrainz::ClientOptions options;
            options.user_agent = "KervCDVizoro/1.0 ( test@example.org )";
            options.timeout_seconds = 30;  // longer than any stall below: only a cancel ends one
            options.gate = &gate;
            return musicbrainz::Client(session, options).get_releases_by_discid(id, cancelled);
        };
        s.cddb_disc_id = [] { return std::string(CDDB_QUERY); };
        auto client = std::make_shared<cddb::CddbServer>("/dev/null", gnudb.url(CGI), "KervCDVizoro", "1.0");
        client->timeout_seconds = 30;
        s.cddb = client;
        // The cache functions are the real ones, so a second lookup depends on what the first one
        // actually wrote to disk.
        s.cache_load = [](const std::string& id) { return kerv_metadata_cache::load(id); };
        s.cache_save = [](const std::string& id, const json& payload) { kerv_metadata_cache::save(id, payload); };
        return s;
    }

    // Here the worker's reports end up in the fixture's fields. What is recorded is the order of
    // stages, the chooser's title and rows, the releases whose cover was asked for, the printed
    // lines and the result.
    lw::LookupHooks hooks() {
        lw::LookupHooks h;
        h.stage_begin = [this](const lw::Stage& stage) { stages.push_back(stage.key); };
        h.cancel_requested = [this] { return cancel.load(); };
        // Has three outcomes, as a window would: an index into rows, no value for a skipped
        // chooser, or an exception for a cancelled one. The titles pile up over a test, while the
        // rows are those of the last call.
        h.choose = [this](const std::string& title, const std::vector<std::string>& rows) -> std::optional<int> {
            chooser_titles.push_back(title);
            chooser_rows = rows;
            if (choose_cancels) {
                // The flag is raised before the throw, so both signs of a cancel agree by the time
                // the exception reaches the worker.
                cancel = true;
                throw kerv::InterruptedError(lw::CANCELLED_TEXT);
            }
            return choice;
        };
        // Notes the request and then starts the real download. artwork_starts thus shows what the
        // worker asked for, and the archive server's count shows what was fetched.
        h.start_artwork_fetch = [this](const std::string& release, const std::string& disc) {
            artwork_starts.push_back(release);
            cover_art::start_artwork_fetch(release, disc, session, "test@example.org", {});
        };
        h.post_result = [this](const lw::LookupResult& r) {
            // Counted as well as stored, because a second post would overwrite the first and go
            // unseen.
            ++results;
            result = r;
        };
        h.print = [this](const std::string& line) {
            // Shares a mutex with printed(), so a line may arrive from another thread while the
            // list is being searched.
            std::lock_guard lock(lines_mutex);
            lines.push_back(line);
        };
        return h;
    }

    // Clears only the stages and the result count. Chooser titles, artwork starts, printed lines,
    // the cancel flag and g carry over, so a test that runs two lookups has to clear what it wants
    // to check again.
    lw::LookupResult lookup() {
        stages.clear();
        results = 0;
        lw::run(services(), hooks());
        EXPECT_EQ(results, 1) << "exactly one result per run";
        return result;
    }

    // Compares the start of a line, since the end may hold a measured time or an error text that
    // differs from run to run. It searches the lines of all lookups made so far in the test.
    bool printed(const std::string& start) {
        std::lock_guard lock(lines_mutex);
        for (const std::string& line : lines)
            if (line.rfind(start, 0) == 0) return true;
        return false;
    }

    // A record without the key is read as JSON null, while an index beyond the track list throws
    // and fails the test.
    std::string title(std::size_t i) const { return wxg::_text(g.tracks.at(i).value("title", json())); }
    std::string provenance(std::size_t i) const { return wxg::_text(g.tracks.at(i).value("metadata_source", json())); }

    // The order of these members matters. The servers must exist before their url() is used by the
    // environment settings below, and because members are destroyed in reverse, the settings go
    // before the servers they point to.
    LoopbackServer musicbrainz_server, gnudb, archive;
    ScopedEnv mb_url{"KERV_MUSICBRAINZ_URL", musicbrainz_server.url("/ws/2/").c_str()};
    ScopedEnv art_url{"KERV_COVERART_URL", archive.url("/").c_str()};
    ScopedEnv login{"LOGNAME", "tester"};
    // Must stand before appdata, which takes its path. The tests share one disc ID, so a folder
    // kept between them would turn a later lookup into a cache hit.
    TempDir data;
    ScopedEnv appdata{"APPDATA", data.path().c_str()};
    std::shared_ptr<HttpSession> session = std::make_shared<HttpSession>();
    // No wait between requests, so the tests do not spend time on the service's rate limit.
    // Clients hold its address.
    musicbrainz::RateGate gate{0ms};

    std::string disc_id = DISC_ID;
    std::optional<cdtext::CdTextMetadata> cdtext;
    // A zero-based row for the chooser; resetting it stands for a chooser that was closed without
    // a choice.
    std::optional<int> choice = 1;
    bool choose_cancels = false;
    // Atomic because the stall test sets it from a second thread while the worker polls it.
    std::atomic<bool> cancel{false};

    std::vector<std::string> stages, chooser_titles, chooser_rows, artwork_starts;
    std::mutex lines_mutex;
    std::vector<std::string> lines;
    int results = 0;
    lw::LookupResult result;
};

}  // namespace

// Follows one disc through both ways of a lookup: over the network with a choice and a cover
// download, then from the cache. The second half is only meaningful because the state the first
// half wrote is wiped in between.
TEST_F(LookupWorker, TheSecondOfThreeEditionsIsAppliedItsCoverFetchedAndTheSecondLookupIsCached) {
    musicbrainz_server.serve(discid_path(), fixture("discid-three-editions.json"), "application/json");
    archive.serve(front(JAPAN_EDITION), JPEG, "image/jpeg");

    lw::LookupResult first = lookup();
    EXPECT_EQ(first.to_json(), json::parse(R"({"cancelled": false, "error": null, "found": true,
                                               "message": null, "source": "MusicBrainz"})"));
    EXPECT_EQ(stages, (std::vector<std::string>{"disc_identity", "musicbrainz", "release_choice",
                                                "metadata_ready", "apply_metadata"}));
    ASSERT_EQ(chooser_titles, std::vector<std::string>{musicbrainz::RELEASE_CHOICE_TITLE});
    EXPECT_EQ(chooser_rows.size(), 3u);
    EXPECT_EQ(title(0), "Morning Song (Japan edition)");
    EXPECT_EQ(title(2), "Night Ferry (Japan edition)");
    EXPECT_EQ(provenance(1), "MusicBrainz");
    EXPECT_EQ(g.metadata_source, "MusicBrainz");
    EXPECT_EQ(g.musicbrainz_releaseid, JAPAN_EDITION);
    EXPECT_EQ(artwork_starts, std::vector<std::string>{JAPAN_EDITION});
    EXPECT_TRUE(printed("Metadata timing: MusicBrainz disc lookup "));
    // The lookup returns without waiting for the cover, so g.cover_art() may still be empty until
    // the download has ended.
    ASSERT_TRUE(cover_art::wait_for_download(30s));
    ASSERT_TRUE(g.cover_art());
    EXPECT_EQ(g.cover_art()->bytes, JPEG);
    const auto stored = kerv_metadata_cache::load(DISC_ID);
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["source"], "MusicBrainz");

    // The Lookup command resets the album before every lookup; the track titles stay.
    album_state::reset_metadata_defaults();
    // Emptied by hand: with the old titles in place, the check on title(1) would pass even if the
    // cached entry had not been applied.
    for (auto& record : g.tracks) record["title"] = "";
    artwork_starts.clear();
    const lw::LookupResult second = lookup();
    // The raw string needs its own delimiter j, because the text contains a closing bracket
    // followed by a quote in "MusicBrainz (cached)", which would end a plain raw string there.
    EXPECT_EQ(second.to_json(), json::parse(R"j({"cancelled": false, "error": null, "found": true,
                                                "message": null, "source": "MusicBrainz (cached)", "cached": true})j"));
    EXPECT_EQ(stages, (std::vector<std::string>{"disc_identity", "cache_hit"}));
    EXPECT_EQ(musicbrainz_server.count(discid_path()), 1u) << "the second lookup asked no service";
    EXPECT_EQ(title(1), "Cinder (Japan edition)");
    EXPECT_EQ(g.musicbrainz_releaseid, JAPAN_EDITION);
    ASSERT_TRUE(g.cover_art()) << "the cover comes from the artwork store with the entry";
    EXPECT_TRUE(artwork_starts.empty());
    // The count covers both lookups, so the one request is the first lookup's and the second cover
    // came from disk.
    EXPECT_EQ(archive.count(front(JAPAN_EDITION)), 1u);
}

// The gnudb entry numbers the disc's tracks, data tracks included: a list that leaves one out
// (a mixed-mode disc's data track 1, a track without length) takes each record's title by its
// track on the disc.
TEST_F(LookupWorker, GnudbTitlesGoToTheTrackTheyNameOnTheDisc) {
    // Shifts the numbering by one, as if the disc's track 0 were not in the list. The first record
    // then takes TTITLE1, "Second", and the last takes TTITLE3, "Surplus".
    for (int i = 0; i < 3; ++i) g.tracks[static_cast<std::size_t>(i)]["track_index"] = i + 1;
    musicbrainz_server.fault(discid_path(), Fault::NotFound);
    serve_gnudb(gnudb, "200 rock 0a0b0c03 Gnu Artist / Gnu Album\r\n", GNUDB_ENTRY);
    EXPECT_EQ(lookup().source, "GnuDB/CDDB");
    EXPECT_EQ(title(0), "Second");
    EXPECT_EQ(title(1), "Third");
    EXPECT_EQ(title(2), "Surplus");
    EXPECT_EQ(wxg::_text(g.tracks[2]["album"]), "Gnu Album");
}

// An unknown disc counts as a failure of MusicBrainz alone: a line is printed, the worker goes on
// to gnudb, and the result carries no error.
TEST_F(LookupWorker, MusicBrainzNotKnowingTheDiscLeadsToTheGnudbEntry) {
    musicbrainz_server.fault(discid_path(), Fault::NotFound);
    serve_gnudb(gnudb, "200 rock 0a0b0c03 Gnu Artist / Gnu Album\r\n", GNUDB_ENTRY);

    const lw::LookupResult r = lookup();
    EXPECT_EQ(r.to_json(), json::parse(R"({"cancelled": false, "error": null, "found": true,
                                           "message": null, "source": "GnuDB/CDDB"})"));
    EXPECT_TRUE(printed("MusicBrainz lookup failed: "));
    EXPECT_TRUE(printed("Metadata timing: GnuDB disc query "));
    EXPECT_TRUE(printed("Metadata timing: GnuDB details "));
    EXPECT_EQ(stages, (std::vector<std::string>{"disc_identity", "musicbrainz", "gnudb_query", "gnudb_details",
                                                "apply_metadata"}));
    EXPECT_TRUE(chooser_titles.empty()) << "one candidate needs no chooser";
    EXPECT_EQ(g.disctitle, "Gnu Album");
    EXPECT_EQ(g.discartist, "Gnu Artist");
    EXPECT_EQ(g.discgenre, "Folk");
    EXPECT_EQ(g.discyear, "2001");
    EXPECT_EQ(title(0), "First");
    EXPECT_EQ(title(2), "Third");  // the surplus title is ignored
    EXPECT_EQ(wxg::_text(g.tracks[2]["artist"]), "Gnu Artist");
    EXPECT_EQ(provenance(0), "GnuDB/CDDB");
    EXPECT_EQ(g.metadata_source, "GnuDB/CDDB");
    EXPECT_TRUE(artwork_starts.empty());
    const auto requests = gnudb.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].params.find("cmd")->second, std::string("cddb query ") + CDDB_QUERY);
    // Category and ID are taken from the query's answer: "200 rock 0a0b0c03 ..." leads to "cddb
    // read rock 0a0b0c03".
    EXPECT_EQ(requests[1].params.find("cmd")->second, "cddb read rock 0a0b0c03");
    // Cached under a freshly read disc ID: the gnudb path leaves g.musicbrainz_discid empty.
    const auto stored = kerv_metadata_cache::load(DISC_ID);
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["source"], "GnuDB/CDDB");
}

// Code 211 brings a list, so the chooser comes in between query and read. Row 1 is "Two by B;
// category folk", made from the line "folk 0a0b0c04 B / Two", and the read must name that line's
// category and ID.
TEST_F(LookupWorker, SeveralGnudbCandidatesAreOfferedInTheServersOrder) {
    musicbrainz_server.fault(discid_path(), Fault::NotFound);
    serve_gnudb(gnudb,
                "211 Found inexact matches, list follows\r\nrock 0a0b0c03 A / One\r\nfolk 0a0b0c04 B / Two\r\n.\r\n",
                GNUDB_ENTRY);
    choice = 1;
    EXPECT_EQ(lookup().source, "GnuDB/CDDB");
    EXPECT_EQ(chooser_titles, std::vector<std::string>{"Which CD is this?"});
    EXPECT_EQ(chooser_rows, (std::vector<std::string>{"One by A; category rock", "Two by B; category folk"}));
    EXPECT_EQ(gnudb.requests().back().params.find("cmd")->second, "cddb read folk 0a0b0c04");
    EXPECT_NE(std::find(stages.begin(), stages.end(), "gnudb_choice"), stages.end());
}

TEST_F(LookupWorker, WithBothServicesDownCdTextFillsTheTitles) {
    musicbrainz_server.fault(discid_path(), Fault::Unavailable);  // asks for a wait too long to make
    gnudb.fault(CGI, Fault::Unavailable);
    // The first braces hold the disc's texts, the second one title and artist per track. Only the
    // third track names an artist of its own, which must win over the disc's.
    cdtext = cdtext::CdTextMetadata{{"Text Album", "Text Artist", ""},
                                    {{"Text One", ""}, {"Text Two", ""}, {"Text Three", "Guest"}}};

    const lw::LookupResult r = lookup();
    EXPECT_EQ(r.to_json(), json::parse(R"({"cancelled": false, "error": null, "found": true,
                                           "message": null, "source": "CD-TEXT"})"));
    EXPECT_TRUE(printed("CDDB lookup failed: "));
    EXPECT_EQ(title(0), "Text One");
    EXPECT_EQ(title(2), "Text Three");
    EXPECT_EQ(wxg::_text(g.tracks[2]["artist"]), "Guest");
    EXPECT_EQ(g.disctitle, "Text Album");
    EXPECT_EQ(provenance(1), "CD-TEXT");
    // A CD-Text result is stored like one from a web service, under the same disc ID and with its
    // own source.
    const auto stored = kerv_metadata_cache::load(DISC_ID);
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["source"], "CD-TEXT");
}

TEST_F(LookupWorker, NothingAnywhereIsNotFoundAndCachesNothing) {
    musicbrainz_server.fault(discid_path(), Fault::NotFound);
    gnudb.serve(CGI, "202 No match for disc ID 0a0b0c03.\r\n");
    // A title left by an earlier lookup is not CD-Text: it does not make the disc found.
    g.tracks[1]["title"] = "Kept from before";

    // The comparison is built from json values and not from a raw string, as the message comes
    // from the worker's own constant.
    const lw::LookupResult r = lookup();
    const json expected = {{"cancelled", false}, {"error", nullptr}, {"found", false},
                           {"message", lw::NOT_FOUND_MESSAGE}, {"source", "manual/CD-TEXT"}};
    EXPECT_EQ(r.to_json(), expected);
    EXPECT_EQ(stages.back(), "apply_metadata");
    // Empty titles are filled with a number counted from one, so record 0 becomes "Track 01"; a
    // title that is already there is kept.
    EXPECT_EQ(title(0), "Track 01");
    EXPECT_EQ(title(1), "Kept from before");
    EXPECT_EQ(title(2), "Track 03");
    EXPECT_EQ(wxg::_text(g.tracks[0]["album"]), "Unknown Album");
    EXPECT_EQ(wxg::_text(g.tracks[0]["artist"]), "Unknown Artist");
    EXPECT_EQ(g.metadata_source, "manual") << "the provenance stays as the reset left it";
    EXPECT_FALSE(kerv_metadata_cache::load(DISC_ID));
}

TEST_F(LookupWorker, ACancelledChooserEndsTheLookupAsCancelledAndAppliesNothing) {
    musicbrainz_server.serve(discid_path(), fixture("discid-three-editions.json"), "application/json");
    choose_cancels = true;
    // A cancelled result turns into JSON with this one key, without source, found or error.
    EXPECT_EQ(lookup().to_json(), json({{"cancelled", true}}));
    EXPECT_EQ(title(0), "");
    // A cancel ends the whole chain of sources, unlike a failure of MusicBrainz, which would have
    // led to gnudb.
    EXPECT_TRUE(gnudb.requests().empty());
    EXPECT_FALSE(kerv_metadata_cache::load(DISC_ID));
}

TEST_F(LookupWorker, ASkippedChooserIsNoChoiceAndLeadsToGnudb) {
    musicbrainz_server.serve(discid_path(), fixture("discid-three-editions.json"), "application/json");
    serve_gnudb(gnudb, "200 rock 0a0b0c03 Gnu Artist / Gnu Album\r\n", GNUDB_ENTRY);
    // No value means the user skipped the question. That is handled as a failed MusicBrainz lookup
    // with its own message, and the next source is tried.
    choice.reset();
    EXPECT_EQ(lookup().source, "GnuDB/CDDB");
    EXPECT_TRUE(printed("MusicBrainz lookup failed: No MusicBrainz release was selected"));
}

TEST_F(LookupWorker, ACancelDuringAStalledRequestEndsTheLookupWithinASecond) {
    struct Case {
        const char* name;
        bool musicbrainz_stalls;
    };
    for (const Case c : {Case{"MusicBrainz stalls", true}, Case{"gnudb stalls", false}}) {
        SCOPED_TRACE(c.name);
        // The first case leaves the flag set; without this the second lookup would be cancelled
        // before it reached gnudb.
        cancel = false;
        musicbrainz_server.set_delay(30s);
        gnudb.set_delay(30s);
        if (c.musicbrainz_stalls) {
            musicbrainz_server.fault(discid_path(), Fault::Delay);
        } else {
            // gnudb is reached after MusicBrainz has failed, so for the second stall MusicBrainz
            // must answer at once.
            musicbrainz_server.fault(discid_path(), Fault::NotFound);
            gnudb.fault(CGI, Fault::Delay);
        }
        std::atomic<std::chrono::steady_clock::time_point> cancelled_at{};
        std::thread canceller([&] {
            // Gives the lookup time to get into the stalled request, so that the cancel hits a
            // request under way and not the start of the run.
            std::this_thread::sleep_for(500ms);
            cancelled_at = std::chrono::steady_clock::now();
            cancel = true;
        });
        const lw::LookupResult r = lookup();
        const auto returned = std::chrono::steady_clock::now();
        // Must come before the checks and on every path: destroying a thread that was not joined
        // ends the process.
        canceller.join();
        EXPECT_TRUE(r.cancelled);
        EXPECT_EQ(r.to_json(), json({{"cancelled", true}}));
        // Measured from the moment of the cancel, so the half second of sleep does not count
        // towards the limit.
        EXPECT_LT(returned - cancelled_at.load(), 1s);
        EXPECT_FALSE(printed("CDDB lookup failed")) << "a cancel is no failure of the source";
        EXPECT_FALSE(kerv_metadata_cache::load(DISC_ID));
    }
}

TEST_F(LookupWorker, AFailureOutsideTheSourcesIsAnErrorResultAndNothingIsCached) {
    musicbrainz_server.serve(discid_path(), fixture("discid-single.json"), "application/json");
    lw::LookupServices s = services();
    // Replaces one service in the copy. An exception from here belongs to no source that has a
    // fallback, so it ends the run.
    s.read_cdtext = []() -> std::optional<cdtext::CdTextMetadata> { throw std::runtime_error("drive vanished"); };
    // lookup() is not used here, as it builds its own services, so the count is reset by hand.
    results = 0;
    lw::run(s, hooks());
    EXPECT_EQ(results, 1);
    // found is true although no source was asked, so an error result has to be recognised by its
    // error field.
    EXPECT_EQ(result.to_json(), json::parse(R"({"cancelled": false, "error": "drive vanished", "found": true,
                                                "message": null, "source": "manual/CD-TEXT"})"));
    EXPECT_EQ(musicbrainz_server.count(discid_path()), 0u);
    EXPECT_FALSE(kerv_metadata_cache::load(DISC_ID));
}

TEST_F(LookupWorker, ACdTextDiscIsFoundWhenTheRefreshAlreadyPutItsTitlesIntoTheTracks) {
    musicbrainz_server.fault(discid_path(), Fault::NotFound);
    gnudb.serve(CGI, "202 No match for disc ID 0a0b0c03.\r\n");
    // Differs from the not-found test in that CD-Text itself is present. That makes the disc
    // found, even though the titles in the records are the same before and after. The third track
    // has no text and gets the numbered title.
    cdtext = cdtext::CdTextMetadata{{"Text Album", "Text Artist", ""},
                                    {{"Text One", ""}, {"Text Two", ""}, {"", ""}}};
    // A drive refresh reads CD-Text into the track records before any lookup.
    g.tracks[0]["title"] = "Text One";
    g.tracks[1]["title"] = "Text Two";

    const lw::LookupResult r = lookup();
    EXPECT_EQ(r.to_json(), json::parse(R"({"cancelled": false, "error": null, "found": true,
                                           "message": null, "source": "CD-TEXT"})"));
    EXPECT_EQ(g.metadata_source, "CD-TEXT") << "the album and its tracks tell the same provenance";
    EXPECT_EQ(provenance(0), "CD-TEXT");
    EXPECT_EQ(g.disctitle, "Text Album");
    EXPECT_EQ(title(2), "Track 03");
    const auto stored = kerv_metadata_cache::load(DISC_ID);
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["source"], "CD-TEXT");
}

TEST_F(LookupWorker, ACacheFolderThatCannotBeUsedIsACacheMissAndMusicBrainzIsAsked) {
    musicbrainz_server.serve(discid_path(), fixture("discid-single.json"), "application/json");
    const std::filesystem::path folder = kerv_metadata_cache::cache_root();
    std::filesystem::remove_all(folder);
    // A plain file where the folder should be makes both loading and saving fail. The folder has
    // to be removed first, or the file could not be created; the temporary stream closes at the
    // end of the statement, before the lookup.
    std::ofstream(folder) << "not a folder";

    const lw::LookupResult r = lookup();
    EXPECT_EQ(r.to_json(), json::parse(R"({"cancelled": false, "error": null, "found": true,
                                           "message": null, "source": "MusicBrainz"})"));
    EXPECT_EQ(musicbrainz_server.count(discid_path()), 1u);
    EXPECT_TRUE(printed("Metadata cache load failed: "));
    EXPECT_FALSE(printed("MusicBrainz lookup failed")) << "the cache is no part of the web service";
    EXPECT_TRUE(printed("Metadata cache save failed: "));
    EXPECT_TRUE(gnudb.requests().empty());
}

TEST_F(LookupWorker, ControlCharactersFromTheServiceNeverReachTheRecordOrTheCache) {
    json answer = json::parse(fixture("discid-single.json"));
    // The NUL is added as a single character, since a literal containing it would be cut off
    // there. The title holds a NUL and a bell, and both must be gone from the stored "EvilTitle".
    answer["releases"][0]["title"] = std::string("Evil") + '\0' + "Title\a";
    answer["releases"][0]["artist-credit"][0]["artist"]["id"] = "../../etc";
    // Just the escape character is a control character, so the printable rest of the sequence,
    // "[31m", stays in the name.
    answer["releases"][0]["artist-credit"][0]["name"] = "Ada\x1b[31m Quell";
    // dump() writes the control characters as JSON escapes, so the reply is valid and they come
    // back when the client parses it.
    musicbrainz_server.serve(discid_path(), answer.dump(), "application/json");

    const lw::LookupResult r = lookup();
    EXPECT_EQ(r.source, "MusicBrainz");
    EXPECT_EQ(g.disctitle, "EvilTitle");
    EXPECT_EQ(g.discartist, "Ada[31m Quell & Bram Oduya");
    // The first artist's ID is no UUID and is dropped, which leaves the second artist's ID alone
    // in the field.
    EXPECT_EQ(g.musicbrainz_albumartistid, "61b339ff-2481-44e5-998b-88dbaa99e079");
    EXPECT_EQ(wxg::_text(g.tracks[0]["album"]), "EvilTitle");
    const auto stored = kerv_metadata_cache::load(DISC_ID);
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["album"]["disctitle"], "EvilTitle");
}
