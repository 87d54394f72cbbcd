// The AccurateRip database client: the dBAR file format, track matching, and the fetch against
// the loopback server (answers, missing discs, failures, stalls and cancels).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "ar_test_util.h"
#include "loopback/loopback_server.h"
#include "reading/accuraterip_db.h"
#include "test_util.h"

using accuraterip::DatabaseResponse;
using accuraterip::DatabaseTrack;
using accuraterip::DiscId;
using accuraterip::TrackMatch;
using kerv_test::Fault;
using kerv_test::LoopbackServer;

namespace {

// The disc has three tracks, so a whole block is a 13-byte header and 3 x 9 bytes of rows: 40
// bytes.
const DiscId kDisc = artest::example_disc();

std::string parse_error(const std::string& body) {
    try {
        accuraterip::parse_database(body, kDisc);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace

TEST(ParseDatabase, ReadsEveryBlockInFileOrder) {
    // The rows hold the ends of the ranges: confidence 0 and 255, checksums 0 and 0xFFFFFFFF.
    // Parsing keeps a row of confidence 0 as it stands; passing over it is the business of
    // match_track.
    const std::vector<DatabaseTrack> first{{5, 0x11111111, 0xAAAAAAAA}, {255, 0xFFFFFFFF, 0}, {0, 7, 8}};
    const std::vector<DatabaseTrack> second{{1, 0x01020304, 0x05060708}, {2, 0, 0}, {3, 0x80000000, 1}};
    const auto blocks = accuraterip::parse_database(artest::block(kDisc, first) + artest::block(kDisc, second), kDisc);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].tracks, first);
    EXPECT_EQ(blocks[1].tracks, second);
    // An empty body is an empty record, not a missing one.
    EXPECT_TRUE(accuraterip::parse_database("", kDisc).empty());
}

TEST(ParseDatabase, BadFilesFailWhole) {
    const std::string good = artest::block(kDisc, {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
    const std::string tracks_err = "truncated AccurateRip response tracks";
    const std::string header_err = "truncated AccurateRip response header";
    const std::string mismatch = "AccurateRip response header does not match this disc";
    // Same ids as the example disc but ten tracks, so the header passes the comparison and the
    // rows alone are short: ten need 90 bytes and 80 follow.
    const DiscId ten{10, kDisc.id1, kDisc.id2, kDisc.cddb};
    // The wrong-header cases bring all the rows they announce (4 x 9 = 36 bytes, 3 x 9 = 27), so
    // length cannot be what fails them. The header is compared before the rows are measured: 40
    // bytes of 0x5A announce 90 tracks with 27 bytes left, and the error is still the mismatch. A
    // good block in front does not save the file, since a remainder of 5 bytes fails it as a
    // whole.
    struct Case {
        const char* name;
        std::string body;
        DiscId expected;
        std::string error;
    } cases[] = {
        {"12 bytes", std::string(12, '\x03'), kDisc, header_err},
        {"10 tracks announced, 80 bytes of rows",
         artest::header(10, kDisc.id1, kDisc.id2, kDisc.cddb) + std::string(80, '\0'), ten, tracks_err},
        {"wrong track count", artest::header(4, kDisc.id1, kDisc.id2, kDisc.cddb) + std::string(36, '\0'), kDisc,
         mismatch},
        {"wrong id 1", artest::header(3, kDisc.id1 + 1, kDisc.id2, kDisc.cddb) + std::string(27, '\0'), kDisc,
         mismatch},
        {"wrong FreeDB id", artest::header(3, kDisc.id1, kDisc.id2, kDisc.cddb ^ 1) + std::string(27, '\0'), kDisc,
         mismatch},
        {"second block with another id 2",
         good + artest::header(3, kDisc.id1, kDisc.id2 + 1, kDisc.cddb) + std::string(27, '\0'), kDisc, mismatch},
        {"a good block cut in its rows", good.substr(0, good.size() - 1), kDisc, tracks_err},
        {"garbage shorter than a header after a good block", good + "\x01\x02\x03\x04\x05", kDisc, header_err},
        {"garbage rows after a good block", good + std::string(40, '\x5A'), kDisc, mismatch},
        {"nothing but garbage", std::string(4096, '\xFF'), kDisc, mismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            accuraterip::parse_database(c.body, c.expected);
            ADD_FAILURE() << "no error";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
    EXPECT_EQ(parse_error(good), "(no error)");
}

TEST(MatchTrack, HighestConfidenceThenLaterBlockThenHigherChecksum) {
    const uint32_t v1 = 0x1111, v2 = 0x2222;
    using Blocks = std::vector<DatabaseResponse>;
    // A TrackMatch holds the confidence, the block's number counted from 1, and the checksum that
    // matched. No record gives no result, while a record without a fitting row gives {0, 0, 0}, so
    // callers can tell the two apart. With confidence 5 for v2 in block 1 and for v1 in block 2,
    // the tie goes to the later block: {5, 2, v1}.
    struct Case {
        const char* name;
        std::optional<Blocks> blocks;
        int64_t index;
        std::optional<uint32_t> arv1, arv2;
        std::optional<TrackMatch> expected;
    } cases[] = {
        {"no record", std::nullopt, 0, v1, v2, std::nullopt},
        {"empty record", Blocks{}, 0, v1, v2, TrackMatch{0, 0, 0}},
        {"v2 in block 1 and v1 in block 2 at the same confidence: block 2",
         Blocks{{{{5, v2, 0}}}, {{{5, v1, 0}}}}, 0, v1, v2, TrackMatch{5, 2, v1}},
        {"higher confidence wins over a later block", Blocks{{{{9, v1, 0}}}, {{{5, v2, 0}}}}, 0, v1, v2,
         TrackMatch{9, 1, v1}},
        {"confidence 0 never matches", Blocks{{{{0, v1, 0}}}}, 0, v1, v2, TrackMatch{0, 0, 0}},
        {"checksum450 takes no part", Blocks{{{{5, 0x9999, v1}}}}, 0, v1, v2, TrackMatch{0, 0, 0}},
        {"absent checksums match nothing", Blocks{{{{5, 0, 0}}}}, 0, std::nullopt, std::nullopt,
         TrackMatch{0, 0, 0}},
        {"only v2 known", Blocks{{{{5, v2, 0}}}}, 0, std::nullopt, v2, TrackMatch{5, 1, v2}},
        {"row index beyond a block skips that block only",
         Blocks{{{{5, 1, 0}, {6, 2, 0}}}, {{{7, 2, 0}}}, {{{1, 3, 0}, {4, v2, 0}}}}, 1, v1, v2,
         TrackMatch{4, 3, v2}},
        {"row index beyond every block", Blocks{{{{5, v1, 0}}}}, 3, v1, v2, TrackMatch{0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(accuraterip::match_track(c.blocks, c.index, c.arv1, c.arv2), c.expected);
    }
    // A tie in block and confidence goes to the higher checksum (both sums in one row's block).
    const Blocks same{{{{5, v1, 0}}}};
    EXPECT_EQ(accuraterip::match_track(same, 0, v1, v1), (TrackMatch{5, 1, v1}));
}

// ---- Against the loopback server ----

namespace {

struct DatabaseServer {
    // Built before env, whose value needs the server's URL; members are constructed in the order
    // of their declaration.
    LoopbackServer server;
    ScopedEnv env;
    // The three folders are the last hex digits of id 1, last one first: 00015dce gives e/c/d.
    const std::string path = artest::dbar_path(kDisc);

    DatabaseServer() : env("KERV_ACCURATERIP_URL", server.url("/accuraterip/").c_str()) {}
};

}  // namespace

TEST(FetchDatabase, AnswerNotFoundAndFailureStatuses) {
    DatabaseServer s;
    const std::string body = artest::block(kDisc, {{3, 10, 11}, {4, 20, 21}, {5, 30, 31}});
    s.server.serve(s.path, body, "application/octet-stream");
    const auto blocks = accuraterip::fetch_database(kDisc, 5.0);
    ASSERT_TRUE(blocks);
    ASSERT_EQ(blocks->size(), 1u);
    EXPECT_EQ((*blocks)[0].tracks[2], (DatabaseTrack{5, 30, 31}));
    // The file lies three one-digit folders deep and the request names the program.
    ASSERT_EQ(s.server.count("/accuraterip/e/c/d/dBAR-003-00015dce-00048e9b-08025603.bin"), 1u);
    const auto request = s.server.requests().back();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("User-Agent"), "KervCDVizoro/1.0");

    // An answer that holds no row is no record of the disc: an empty body, one shorter than a
    // header, the disc's header without a whole row.
    for (const std::string& empty : {std::string(), body.substr(0, 12), body.substr(0, 13), body.substr(0, 21)}) {
        SCOPED_TRACE(empty.size());
        s.server.serve(s.path, empty, "application/octet-stream");
        // The rows start at byte 13 and take 9 bytes each, so 21 bytes fall one short of a single
        // row. parse_database itself throws on 12 bytes and gives an empty list for none; the
        // fetch settles these answers as no record.
        EXPECT_EQ(accuraterip::fetch_database(kDisc, 5.0), std::nullopt);
    }
    // Another disc's header still fails, and so does a block cut off after its first row.
    s.server.serve(s.path, artest::header(3, kDisc.id1 + 1, kDisc.id2, kDisc.cddb), "application/octet-stream");
    // These 13 bytes hold no row either, yet the foreign id must win over the no-record rule, or a
    // wrong file would pass for a missing disc.
    EXPECT_THROW(accuraterip::fetch_database(kDisc, 5.0), std::invalid_argument);
    // 25 bytes: the header, one whole row and 3 bytes of the second. One whole row is enough to
    // make this a damaged record.
    s.server.serve(s.path, body.substr(0, 13 + 9 + 3), "application/octet-stream");
    EXPECT_THROW(accuraterip::fetch_database(kDisc, 5.0), std::invalid_argument);

    s.server.fault(s.path, Fault::NotFound);
    EXPECT_EQ(accuraterip::fetch_database(kDisc, 5.0), std::nullopt);

    // Of the statuses tried in this test, the 404 alone means a missing disc. The others, 403
    // included, throw with their number, so that a refusal is not taken for a disc the database
    // lacks.
    for (const int status : {400, 403, 500, 599}) {
        s.server.serve(s.path, "no", "text/plain", status);
        try {
            accuraterip::fetch_database(kDisc, 5.0);
            ADD_FAILURE() << status << ": no error";
        } catch (const accuraterip::HttpStatusError& e) {
            EXPECT_EQ(e.status(), status);
            EXPECT_EQ(std::string(e.what()), "HTTP status " + std::to_string(status) + " for " + s.server.url(s.path));
        }
    }
    s.server.fault(s.path, Fault::Unavailable);
    EXPECT_THROW(accuraterip::fetch_database(kDisc, 5.0), accuraterip::HttpStatusError);
}

TEST(FetchDatabase, BrokenAnswersFailWithinTheTimeOut) {
    DatabaseServer s;
    // Far longer than the time-out of 1 s and the bound of 4 s, so a stalled answer can end in
    // time through the time-out only.
    s.server.set_delay(std::chrono::seconds(30));
    struct Case {
        Fault fault;
        bool parse_error;  // the answer arrives but is no database file
    } cases[] = {{Fault::Delay, false},         {Fault::CutOffBody, false}, {Fault::RedirectLoop, false},
                 {Fault::MalformedBody, true},  {Fault::BadEncoding, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(kerv_test::fault_name(c.fault));
        s.server.fault(s.path, c.fault);
        const auto start = std::chrono::steady_clock::now();
        if (c.parse_error) {
            EXPECT_THROW(accuraterip::fetch_database(kDisc, 1.0), std::invalid_argument);
        } else {
            EXPECT_THROW(accuraterip::fetch_database(kDisc, 1.0), HttpError);
        }
        // One second of time-out, and a margin for a loaded machine.
        EXPECT_LT(artest::seconds_since(start), 4.0);
    }
}

TEST(FetchDatabase, ACancelEndsAStalledDownloadWithinASecond) {
    DatabaseServer s;
    s.server.fault(s.path, Fault::Delay);
    std::atomic<bool> cancel{false};
    // A plain variable shared by two threads: the canceller writes it before it ends, and the test
    // reads it after join(), which orders the two.
    std::chrono::steady_clock::time_point cancelled_at;
    std::thread canceller([&] {
        while (s.server.count(s.path) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The request has reached the server by now; the pause lets the client settle into waiting
        // for the answer, so the cancel meets a stalled download.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancelled_at = std::chrono::steady_clock::now();
        cancel = true;
    });
    accuraterip::Network network;
    network.cancelled = [&] { return cancel.load(); };
    // The time-out of 60 s lies far beyond the bound below, and the exception type is the cancel's
    // own, so a time-out cannot pass for a cancel.
    EXPECT_THROW(accuraterip::fetch_database(kDisc, 60.0, network), HttpCancelled);
    canceller.join();
    // The session asks its check several times a second, even while the line is quiet.
    EXPECT_LT(artest::seconds_since(cancelled_at), 1.0);
}
