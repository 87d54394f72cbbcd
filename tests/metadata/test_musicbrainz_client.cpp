// The MusicBrainz client against the loopback server: the disc lookup and its shape, the rate
// gate, the retries of a busy service, every fault of the server, and cancelling.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "loopback/loopback_server.h"
#include "metadata/musicbrainz.h"
#include "net/http_session.h"
#include "test_util.h"

using kerv_test::Fault;
using kerv_test::LoopbackServer;
using nlohmann::json;
using namespace std::chrono_literals;
namespace mb = musicbrainz;

namespace {

// The two ids are 28 characters long and between them hold the dot, underscore and hyphen that a
// disc id may contain beside letters and digits.
constexpr const char* SINGLE_ID = "xUp1F2NkFC8jYzi0LYx.Et0Xh4I-";
constexpr const char* TWO_DISC_ID = "Qk3wz9VtY0Yb1_jHZq6cMnh2sEo-";
constexpr const char* USER_AGENT = "KervCDVizoro/1.0 ( support@dravell.example )";

// An ifstream does not throw for a file it cannot open, it just yields no text. The check for
// empty text therefore turns a missing or empty fixture into an exception here, instead of a
// puzzling JSON failure later in the test.
std::string fixture(const std::string& name) {
    std::ifstream in(std::filesystem::path(KERV_TEST_FIXTURES_DIR) / "musicbrainz" / name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (text.str().empty()) throw std::runtime_error("missing fixture " + name);
    return text.str();
}

// This must match the base path "/ws/2/" that the tests put in the environment plus what the
// client adds to it. Handlers, faults and request counts are all keyed by it.
std::string path_of(const std::string& disc_id) { return "/ws/2/discid/" + disc_id; }

// A client against the server whose waits are recorded instead of slept, with a gate of its own.
struct Harness {
    // Members are initialised in this order, and env needs the url of a server that already
    // exists. Moving env above server would read an object not yet constructed.
    LoopbackServer server;
    ScopedEnv env{"KERV_MUSICBRAINZ_URL", server.url("/ws/2/").c_str()};
    std::shared_ptr<HttpSession> session = std::make_shared<HttpSession>();
    // An interval of zero makes every gate wait 0 ms. Being separate from the process-wide gate,
    // it also keeps one test from using up slots that another test measures.
    mb::RateGate gate{0ms};
    // Holds the gate waits and the retry waits in the order they were asked for, zeros included,
    // so a test can compare the whole sequence.
    std::vector<std::chrono::milliseconds> waits;

    // The client receives a pointer to gate and a callback holding this, so it must not be used
    // after the Harness is gone. The timeout is real time; only the waits that go through
    // options.sleep are replaced.
    mb::Client client(long timeout_seconds = 5) {
        mb::ClientOptions options;
        options.user_agent = USER_AGENT;
        options.timeout_seconds = timeout_seconds;
        options.gate = &gate;
        // Returns at once and ignores the cancel predicate, so a test that needs a wait to be
        // interrupted cannot use this harness.
        options.sleep = [this](std::chrono::milliseconds d, const std::function<bool()>&) { waits.push_back(d); };
        return mb::Client(session, options);
    }
};

}  // namespace

TEST(MusicBrainzClient, AsksForTheDiscWithTheIncludesAndTheProgramsIdentity) {
    Harness h;
    h.server.serve(path_of(SINGLE_ID), fixture("discid-single.json"), "application/json");
    const json answer = h.client().get_releases_by_discid(SINGLE_ID);

    // This has to be an ASSERT: with no request logged, back() on the next line would be called on
    // an empty list.
    ASSERT_EQ(h.server.count(path_of(SINGLE_ID)), 1u);
    const auto request = h.server.requests().back();
    EXPECT_EQ(request.params.find("fmt")->second, "json");
    EXPECT_EQ(request.params.find("inc")->second, "recordings artists artist-credits release-groups labels");
    EXPECT_EQ(request.header("User-Agent"), USER_AGENT);
    EXPECT_EQ(request.header("Accept"), "application/json");

    // The client's answer uses other keys than the service's own JSON: "releases" becomes
    // "release-list", "media" becomes "medium-list" and "tracks" becomes "track-list". The result
    // is wrapped in "disc".
    const json& releases = answer["disc"]["release-list"];
    ASSERT_EQ(releases.size(), 1u);
    const json& release = releases[0];
    EXPECT_EQ(answer["disc"]["id"], SINGLE_ID);
    EXPECT_EQ(release["title"], "Lanterns Over Water");
    EXPECT_EQ(release["date"], "1998-03");
    EXPECT_EQ(release["artist-credit"][0]["joinphrase"], " & ");
    EXPECT_EQ(release["label-info-list"][0]["label"]["name"], "Kestrel Records");
    EXPECT_EQ(release["label-info-list"][0]["catalog-number"], "KES 101");
    EXPECT_TRUE(release["release-group"]["id"].is_string());
    EXPECT_EQ(release["medium-count"], 1);
    const json& medium = release["medium-list"][0];
    EXPECT_EQ(medium["disc-list"][0]["id"], SINGLE_ID);
    ASSERT_EQ(medium["track-list"].size(), 3u);
    EXPECT_EQ(medium["track-list"][2]["title"], "Low Tide");
    EXPECT_TRUE(medium["track-list"][2]["recording"]["id"].is_string());
    // count is used because operator[] on a const json requires the key to exist and so cannot
    // test for absence.
    EXPECT_EQ(release.count("asin"), 0u);  // null in the answer: absent
}

TEST(MusicBrainzClient, ATwoDiscReleaseKeepsBothMediaAndItsCount) {
    Harness h;
    h.server.serve(path_of(TWO_DISC_ID), fixture("discid-two-disc.json"), "application/json");
    // Taken as a copy, since the indexing gives a reference into the returned object, which is
    // gone at the end of this statement.
    const json release = h.client().get_releases_by_discid(TWO_DISC_ID)["disc"]["release-list"][0];
    EXPECT_EQ(release["medium-count"], 2);
    ASSERT_EQ(release["medium-list"].size(), 2u);
    EXPECT_EQ(release["medium-list"][1]["position"], 2);
    // The id asked for belongs to the medium at position 2, so the disc lists must stay with their
    // own medium for a caller to tell which disc is in the drive.
    EXPECT_EQ(release["medium-list"][1]["disc-list"][0]["id"], TWO_DISC_ID);
    EXPECT_EQ(release["medium-list"][0]["track-list"][0]["title"], "Overture");
}

TEST(MusicBrainzClient, ConversionLeavesOutWhatTheLookupMustNotCount) {
    // A shortened answer listing only the second medium, with a pregap track and a data track,
    // a null label and nulls where texts belong.
    const json answer = json::parse(R"({
      "id": "x", "releases": [
        {"id": "r", "title": null, "barcode": null, "label-info": [{"catalog-number": "C1", "label": null}, 7],
         "media": [{"position": 2, "discs": [{"id": "x"}, "junk"],
                    "pregap": {"id": "p", "position": 0, "title": "Hidden"},
                    "data-tracks": [{"id": "d", "position": 4, "title": "Data"}],
                    "tracks": [{"id": "t1", "position": 1, "title": "One"}, 5]}]},
        "not a release"
      ]})");
    // Calls the conversion directly, without server or client, so the input can hold shapes that
    // no fixture has.
    const json disc = mb::disc_from_service_json(answer)["disc"];
    // The string "not a release" is dropped, which leaves one of the two entries.
    ASSERT_EQ(disc["release-list"].size(), 1u);
    const json& release = disc["release-list"][0];
    // A null text is left out rather than copied as null, so a reader that finds the key can rely
    // on there being a value.
    EXPECT_FALSE(release.contains("title"));
    EXPECT_FALSE(release.contains("barcode"));
    // The stray 7 is dropped, while the entry with a null label stays and keeps its catalog
    // number.
    ASSERT_EQ(release["label-info-list"].size(), 1u);
    EXPECT_FALSE(release["label-info-list"][0].contains("label"));
    EXPECT_EQ(release["medium-count"], 2);  // the position says a first medium exists
    const json& medium = release["medium-list"][0];
    EXPECT_EQ(medium["disc-list"].size(), 1u);
    // Neither the pregap nor the data track is counted, which leaves the two entries of "tracks".
    // Unlike in the other lists, the stray 5 is kept as an empty object: dropping it would change
    // the number of tracks.
    ASSERT_EQ(medium["track-list"].size(), 2u);  // the odd entry still counts as a track
    EXPECT_EQ(medium["track-list"][0]["title"], "One");
    EXPECT_EQ(medium["track-list"][1], json::object());

    // Only a top level that is not an object is an error. An object without releases gives an
    // empty list, so callers can loop over it without a special case.
    EXPECT_THROW(mb::disc_from_service_json(json::array()), mb::MusicBrainzError);
    EXPECT_EQ(mb::disc_from_service_json(json::object())["disc"]["release-list"], json::array());
}

TEST(MusicBrainzClient, BadAnswersFailWithoutCrashing) {
    Harness h;
    struct Case {
        const char* name;
        std::function<void(LoopbackServer&, const std::string&)> setup;
        // Each outcome stands for the exception type that the handlers below expect:
        // MusicBrainzNotFound, MusicBrainzError for an answer that cannot be used, and HttpError
        // when no complete answer arrived.
        enum { NotFound, ServiceError, NoAnswer } outcome;
        // How often the path must be asked. A 1 shows that the failure is not retried; the
        // redirect loop comes back to the same path until the session gives up, six requests in
        // all.
        std::size_t requests;
    } cases[] = {
        {"404", [](LoopbackServer& s, const std::string& p) { s.fault(p, Fault::NotFound); }, Case::NotFound, 1},
        // A Retry-After of 120 s is longer than the client waits: it gives up at once.
        {"503 for long", [](LoopbackServer& s, const std::string& p) { s.fault(p, Fault::Unavailable); },
         Case::ServiceError, 1},
        {"500", [](LoopbackServer& s, const std::string& p) { s.serve(p, "oops", "text/plain", 500); },
         Case::ServiceError, 1},
        {"malformed", [](LoopbackServer& s, const std::string& p) { s.fault(p, Fault::MalformedBody); },
         Case::ServiceError, 1},
        {"html page", [](LoopbackServer& s, const std::string& p) { s.serve(p, "<html>maintenance</html>", "text/html"); },
         Case::ServiceError, 1},
        {"json array", [](LoopbackServer& s, const std::string& p) { s.serve(p, "[1,2]", "application/json"); },
         Case::ServiceError, 1},
        {"cut off", [](LoopbackServer& s, const std::string& p) { s.fault(p, Fault::CutOffBody); }, Case::NoAnswer, 1},
        {"redirect loop", [](LoopbackServer& s, const std::string& p) { s.fault(p, Fault::RedirectLoop); },
         Case::NoAnswer, 6},
        {"bad encoding", [](LoopbackServer& s, const std::string& p) { s.fault(p, Fault::BadEncoding); },
         Case::NoAnswer, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = path_of(SINGLE_ID);
        // The handler and the log of the previous case are cleared, so the count at the end covers
        // this case alone. The session is shared by all cases, so a broken transfer must not spoil
        // the next request.
        h.server.remove(path);
        h.server.clear_log();
        c.setup(h.server, path);
        try {
            h.client().get_releases_by_discid(SINGLE_ID);
            // Reached only if the call returned normally, which none of the cases allows.
            ADD_FAILURE() << "no error";
        } catch (const mb::MusicBrainzNotFound&) {
            // This handler stands before the one for MusicBrainzError, so a missing disc is told
            // apart even if its type derives from that class.
            EXPECT_EQ(c.outcome, Case::NotFound);
        } catch (const mb::MusicBrainzError& e) {
            EXPECT_EQ(c.outcome, Case::ServiceError) << e.what();
        } catch (const HttpError& e) {
            EXPECT_EQ(c.outcome, Case::NoAnswer) << e.what();
        }
        EXPECT_EQ(h.server.count(path), c.requests);
    }
}

TEST(MusicBrainzClient, AStalledServerEndsAtTheTimeOut) {
    Harness h;
    h.server.fault(path_of(SINGLE_ID), Fault::Delay);
    // With a limit of 1 s the held-back answer comes too late. The error is an HttpError and not a
    // MusicBrainzError, because the service never answered.
    EXPECT_THROW(h.client(1).get_releases_by_discid(SINGLE_ID), HttpError);
}

TEST(MusicBrainzClient, ABusyServiceIsAskedAgainAfterTheWaitItNames) {
    Harness h;
    // Atomic because the handler runs on a thread of the server while the test reads the count.
    std::atomic<int> calls{0};
    const std::string body = fixture("discid-single.json");
    h.server.handle(path_of(SINGLE_ID), [&](const httplib::Request&, httplib::Response& response) {
        // The post-increment lets only the first call see 0 and answer 503; the second sees 1 and
        // gets the fixture.
        if (calls++ == 0) {
            response.status = 503;
            response.set_header("Retry-After", "3");
            response.set_content("slow down", "text/plain");
            return;
        }
        response.set_content(body, "application/json");
    });
    const json answer = h.client().get_releases_by_discid(SINGLE_ID);
    EXPECT_EQ(answer["disc"]["release-list"].size(), 1u);
    EXPECT_EQ(calls.load(), 2);
    // The gate before each request (free here), and the 3 s the service asked for between them.
    EXPECT_EQ(h.waits, (std::vector<std::chrono::milliseconds>{0ms, 3000ms, 0ms}));
}

TEST(MusicBrainzClient, RetriesOfABusyServiceAreBounded) {
    Harness h;
    h.server.serve(path_of(SINGLE_ID), "busy", "text/plain", 503);  // no Retry-After
    EXPECT_THROW(h.client().get_releases_by_discid(SINGLE_ID), mb::MusicBrainzError);
    EXPECT_EQ(h.server.count(path_of(SINGLE_ID)), 4u);  // one request and three retries
    // Without a Retry-After the wait doubles: 1 s, 2 s, 4 s. Each of the four requests also passes
    // the gate, which gives the four zeros. The list ends with a gate wait, so no time is spent
    // waiting after the last failure.
    EXPECT_EQ(h.waits, (std::vector<std::chrono::milliseconds>{0ms, 1000ms, 0ms, 2000ms, 0ms, 4000ms, 0ms}));
}

TEST(MusicBrainzClient, ATextThatIsNoDiscIdIsNeverSent) {
    Harness h;
    // The id becomes part of the request path, where a slash or a question mark would change the
    // address. The fourth text has the right length but ends in a wrong character, and the last is
    // a valid id with one character too many.
    for (const char* id : {"", "short", "../../../etc/passwd/xxxxxxxxx", "xUp1F2NkFC8jYzi0LYx.Et0Xh4I?", "xUp1F2NkFC8jYzi0LYx.Et0Xh4I-x"}) {
        EXPECT_THROW(h.client().get_releases_by_discid(id), mb::MusicBrainzError) << id;
    }
    EXPECT_TRUE(h.server.requests().empty());
    EXPECT_THROW(mb::Client(h.session, mb::ClientOptions{}), std::invalid_argument);  // no user agent
}

// Built without Harness because options.sleep must stay unset: the client's real wait has to
// notice the cancel.
TEST(MusicBrainzClient, ACancelEndsAStalledRequestAndARetryWait) {
    LoopbackServer server;
    ScopedEnv env("KERV_MUSICBRAINZ_URL", server.url("/ws/2/").c_str());
    auto session = std::make_shared<HttpSession>();
    mb::RateGate gate(0ms);
    mb::ClientOptions options;
    options.user_agent = USER_AGENT;
    options.timeout_seconds = 60;
    options.gate = &gate;
    const mb::Client client(session, options);

    server.handle(path_of(TWO_DISC_ID), [](const httplib::Request&, httplib::Response& response) {
        response.status = 503;
        // 25 s is short enough for the client to wait, unlike the 120 s in the table of bad
        // answers, so the cancel arrives during the retry wait.
        response.set_header("Retry-After", "25");
    });
    server.fault(path_of(SINGLE_ID), Fault::Delay);
    for (const char* id : {SINGLE_ID, TWO_DISC_ID}) {
        SCOPED_TRACE(id);
        std::atomic<bool> cancel{false};
        // The 300 ms give the request time to reach the stall, or the retry wait, before the flag
        // is set.
        std::thread canceller([&] {
            std::this_thread::sleep_for(300ms);
            cancel = true;
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(client.get_releases_by_discid(id, [&] { return cancel.load(); }), HttpCancelled);
        // EXPECT_THROW records a wrong or absent exception and goes on, so the join is reached
        // either way. It must come before cancel leaves scope, since the thread writes to it.
        canceller.join();
        // A stall of 60 s or a wait of 25 s would show here; a cancel ends within a second.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    }
}

TEST(MusicBrainzRateGate, OneSlotPerIntervalAcrossThreads) {
    // The gate reads this variable as its clock, so the test moves time by hand and the expected
    // waits are exact.
    auto now = mb::RateGate::Clock::time_point{} + 100s;
    mb::RateGate gate(1000ms, [&] { return now; });
    EXPECT_EQ(gate.reserve(), 0ms);
    EXPECT_EQ(gate.reserve(), 1000ms);
    now += 400ms;
    // Slots were given at 100 s and 101 s. At 100.4 s the next free one is 102 s, hence 1600 ms.
    EXPECT_EQ(gate.reserve(), 1600ms);
    now += 10s;
    // At 110.4 s the next slot, 103 s, has long passed, so the caller goes at once. Idle time
    // saves up no extra slots.
    EXPECT_EQ(gate.reserve(), 0ms);

    // Eight threads at the same moment get eight different slots a second apart.
    now += 10s;
    std::vector<std::chrono::milliseconds> got(8);
    std::vector<std::thread> threads;
    // Each thread writes only its own element and the clock is not changed while they run, so the
    // test needs no lock. The results are read after the joins.
    for (std::size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = gate.reserve(); });
    for (auto& t : threads) t.join();
    // Which thread gets which slot is not fixed, so the waits are compared as a set. Two equal
    // waits would collapse and leave fewer than eight.
    const std::set<std::chrono::milliseconds> slots(got.begin(), got.end());
    ASSERT_EQ(slots.size(), 8u);
    EXPECT_EQ(*slots.begin(), 0ms);
    EXPECT_EQ(*slots.rbegin(), 7000ms);
}

TEST(MusicBrainzRateGate, ClientsShareTheProcessGateByDefault) {
    LoopbackServer server;
    ScopedEnv env("KERV_MUSICBRAINZ_URL", server.url("/ws/2/").c_str());
    server.serve(path_of(SINGLE_ID), fixture("discid-single.json"), "application/json");
    std::vector<std::chrono::milliseconds> waits;
    // options.gate is left unset, which is what makes both clients use the gate of the process.
    mb::ClientOptions options;
    options.user_agent = USER_AGENT;
    options.sleep = [&](std::chrono::milliseconds d, const std::function<bool()>&) { waits.push_back(d); };
    auto session = std::make_shared<HttpSession>();
    // Two clients, one after the other: the second waits for the first one's second to pass.
    mb::Client(session, options).get_releases_by_discid(SINGLE_ID);
    mb::Client(session, options).get_releases_by_discid(SINGLE_ID);
    ASSERT_EQ(waits.size(), 2u);
    // The recorded sleep does not really wait, so nearly the whole second is still left when the
    // second client asks. The lower bound allows the first lookup to take up to half a second. The
    // first wait is not checked, as it depends on earlier use of the shared gate.
    EXPECT_GT(waits[1], 500ms);
    EXPECT_LE(waits[1], 1000ms);
}

TEST(MusicBrainzClient, RetryAfterValues) {
    // A fixed now makes the date forms exact: 07:28:00 is 480 s ahead, and 07:00:00 is already
    // past and gives 0. A number too large for long long is capped at 999999999 rather than
    // refused. No value, as for "soon" or "-3", is kept distinct from a wait of 0.
    const auto now = std::chrono::system_clock::from_time_t(1445412000);  // 2015-10-21 07:20:00 UTC
    struct Case {
        const char* value;
        std::optional<long long> seconds;
    } cases[] = {
        {"5", 5}, {" 7 ", 7}, {"0", 0}, {"", std::nullopt}, {"soon", std::nullopt}, {"-3", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 GMT", 480}, {"Wed, 21 Oct 2015 07:00:00 GMT", 0},
        {"99999999999999999999", 999999999},
    };
    for (const Case& c : cases) EXPECT_EQ(mb::retry_after_seconds(c.value, now), c.seconds) << c.value;
}

TEST(MusicBrainzClient, IdentifierForms) {
    EXPECT_TRUE(mb::is_disc_id(SINGLE_ID));
    EXPECT_TRUE(mb::is_disc_id(TWO_DISC_ID));
    // The slash of ordinary base64 is refused although the length is right; the next text is one
    // character short.
    EXPECT_FALSE(mb::is_disc_id("xUp1F2NkFC8jYzi0LYx.Et0Xh4I/"));
    EXPECT_FALSE(mb::is_disc_id("xUp1F2NkFC8jYzi0LYx.Et0Xh4I"));
    EXPECT_TRUE(mb::is_mbid("89ad4ac3-39f7-470e-963a-56509c546377"));
    EXPECT_TRUE(mb::is_mbid("89AD4AC3-39F7-470E-963A-56509C546377"));
    // Covers lengths one below and one above 36, an underscore in place of a hyphen, and a letter
    // that is not hexadecimal. The path is exactly 36 characters long, so a check of the length
    // alone would let it through.
    for (const char* bad : {"", "89ad4ac3-39f7-470e-963a-56509c54637", "89ad4ac3-39f7-470e-963a-56509c546377x",
                            "89ad4ac3_39f7-470e-963a-56509c546377", "../../etc/passwd-470e-963a-56509c546",
                            "89ad4ac3-39f7-470e-963a-56509c54637g"})
        EXPECT_FALSE(mb::is_mbid(bad)) << bad;
}
