// The per-rip AccurateRip context: the disc identity from the table of contents, the drive's
// offset (settings, offset page, refused, unknown), the database record, the verdict texts; on a
// scripted drive, and end to end on virtual discs against the loopback server.
#include <gtest/gtest.h>

#include <zlib.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <tuple>

#include "ar_test_util.h"
#include "cd/cd_test_util.h"
#include "cd/kerv_disc.h"
#include "core/errors.h"
#include "core/wxg.h"
#include "loopback/loopback_server.h"
#include "reading/ar_context.h"
#include "test_util.h"

using accuraterip::AccurateRipContext;
using accuraterip::DatabaseResponse;
using accuraterip::DatabaseTrack;
using accuraterip::DiscId;
using kerv_test::Fault;
using kerv_test::LoopbackServer;
using secure_read::PassRecord;

namespace {

// Keeps the members of `g` that the preparation reads and writes, and puts them back.
class SavedG {
public:
    // The initializers copy the values first and the body clears them after, so a test begins with
    // nothing stored: no switch, no offsets, no abort. An unset switch counts as on, which is why
    // the tests of the lookups need not set it.
    SavedG()
        : enabled_(g.accuraterip_enabled), offsets_(g.drive_offsets), info_(g.info), drive_(g.drive),
          stop_(g.stop.load()) {
        g.accuraterip_enabled.reset();
        g.drive_offsets.reset();
        g.info.reset();
        g.drive = 0;
        g.stop = 0;
    }
    // Runs also when a test leaves early through a failed ASSERT or an exception, so later tests
    // in the same process meet g as it was.
    ~SavedG() {
        g.accuraterip_enabled = enabled_;
        g.drive_offsets = offsets_;
        g.info = info_;
        g.drive = drive_;
        g.stop = stop_;
    }

private:
    std::optional<bool> enabled_;
    std::optional<std::map<std::string, int>> offsets_;
    std::optional<BASS_CD_INFO> info_;
    int drive_;
    int stop_;
};

BASS_CD_TOC_TRACK entry(int track, DWORD lba, bool data = false) {
    BASS_CD_TOC_TRACK e{};
    e.track = static_cast<uint8_t>(track);
    // The low four bits hold the track's control flags, and 4 marks data: an audio entry gets
    // 0x10, a data entry 0x14.
    e.adrcon = static_cast<uint8_t>(0x10 | (data ? 4 : 0));
    // Counted from 0 at the start of the program area; the disc ids are made from starts 150
    // sectors higher, so 14850 here is 15000 there.
    e.lba = lba;
    return e;
}

// A drive whose table of contents, track count, last track length, offset answers and identity
// the test scripts.
struct ScriptedDrive {
    pybass::Bass bass;
    pycda::Binding cd;
    // By default three audio tracks and the lead-out, track 170 (0xAA), at the end of the list.
    // Tests that need a table without a lead-out rely on it being last and take it off with
    // pop_back().
    std::vector<BASS_CD_TOC_TRACK> entries{entry(1, 0), entry(2, 14850), entry(3, 29850), entry(170, 44850)};
    bool toc_fails = false;
    int error = 0;
    int64_t tracks = 3;      // GetTracks; -2: raises
    DWORD last_length = 0;   // GetTrackLength of the last track
    bool refuse_offsets = false;  // SetOffset refuses every offset but 0
    bool offset_raises = false;
    int toc_reads = 0;
    std::vector<int> offsets_set;

    // The functions capture this, so a ScriptedDrive must stay where it was built; a copy's
    // functions would still work on the original's members.
    ScriptedDrive() {
        bass.BASS_ErrorGetCode = [this] { return error; };
        cd.GetTOC = [this](DWORD, DWORD mode, BASS_CD_TOC* toc) {
            ++toc_reads;
            // Mode 0 asks for plain sector numbers, as the id sums need. The check runs on each
            // read of the table.
            EXPECT_EQ(mode, 0u);
            if (toc_fails) {
                error = 12;
                return false;
            }
            *toc = BASS_CD_TOC{};
            const size_t n = std::min<size_t>(entries.size(), 100);
            for (size_t i = 0; i < n; ++i) toc->tracks[i] = entries[i];
            toc->size = static_cast<uint16_t>(n * sizeof(BASS_CD_TOC_TRACK));
            return true;
        };
        cd.GetTracks = [this](DWORD) -> DWORD {
            if (tracks == -2) throw std::runtime_error("no drive");
            // -1 becomes 0xFFFFFFFF, the library's value for a failed call.
            return static_cast<DWORD>(tracks);
        };
        cd.GetTrackLength = [this](DWORD, DWORD) -> DWORD { return last_length; };
        cd.SetOffset = [this](DWORD, int offset) {
            if (offset_raises) throw std::runtime_error("the drive went away");
            offsets_set.push_back(offset);
            // Offset 0 goes through even then, since the preparation falls back to it after a
            // refusal.
            return !(refuse_offsets && offset != 0);
        };
        cd.get_info = [](DWORD) {
            pycda::CdInfo info;
            // The stored offsets know this drive as "alpha|drive x1": trimmed, lower case, vendor
            // and product joined by a bar. The offset page writes it "Alpha - Drive X1", so both
            // spellings must lead to the same drive.
            info.vendor = " Alpha ";
            info.product = "Drive X1";
            return std::optional<pycda::CdInfo>(info);
        };
    }
};

const DiscId kDisc = artest::example_disc();  // what ScriptedDrive's table gives

std::string offset_page(const std::string& rows) { return "<table>" + rows + "</table>"; }
// The first cell names the drive as vendor, hyphen, product; the second is the signed offset in
// samples. The last two cells are the same for each row.
std::string offset_row(const std::string& drive, const std::string& offset) {
    return "<tr><td>" + drive + "</td><td>" + offset + "</td><td>12</td><td>100%</td></tr>";
}

// The loopback server as the offset page and the database.
struct ArServer {
    // One server plays both hosts, so an empty log proves that neither was asked. It stands first
    // because both variables are built from its URL.
    LoopbackServer server;
    ScopedEnv db_env, offsets_env;
    static constexpr const char* offsets = "/driveoffsets.htm";
    ArServer()
        : db_env("KERV_ACCURATERIP_URL", server.url("/accuraterip/").c_str()),
          offsets_env("KERV_AR_OFFSETS_URL", server.url(offsets).c_str()) {}
};

PassRecord pass_with(std::optional<uint32_t> arv1, std::optional<uint32_t> arv2) {
    PassRecord p;
    p.arv1 = arv1;
    p.arv2 = arv2;
    return p;
}

}  // namespace

TEST(CrcText, EightUpperCaseDigits) {
    EXPECT_EQ(accuraterip::_crc_text(std::nullopt), "--------");
    EXPECT_EQ(accuraterip::_crc_text(0), "00000000");
    EXPECT_EQ(accuraterip::_crc_text(255), "000000FF");
    // The argument is wider than a checksum, and its low 32 bits count: -1 prints as FFFFFFFF, and
    // 0x1'0000'0001 two lines down loses its top bit and prints as 1 with leading zeros.
    EXPECT_EQ(accuraterip::_crc_text(-1), "FFFFFFFF");
    EXPECT_EQ(accuraterip::_crc_text(0x22C9AB25), "22C9AB25");
    EXPECT_EQ(accuraterip::_crc_text(0x1'0000'0001LL), "00000001");
}

TEST(QualityLabel, FirstMatchingRowWins) {
    // Without a repeated match the label is UNVERIFIED whatever C2 says. With one, a drive that
    // cannot report C2 keeps its own label even at a count of 7, because the count then means
    // nothing; on a reporting drive, 0 errors or 3 decide between the clean read and the retry.
    struct Case {
        bool c2_supported;
        int64_t c2_errors;
        bool repeated;
        const char* label;
    } cases[] = {
        {true, 0, true, "SECURE: repeat-read checksum matched; accepted read C2 clean"},
        {false, 0, true, "SECURE: repeat-read checksum matched; drive has no C2 reporting"},
        {false, 7, true, "SECURE: repeat-read checksum matched; drive has no C2 reporting"},
        {true, 3, true, "SECURE: repeat-read checksum matched after retry"},
        {true, 0, false, "UNVERIFIED"},
        {false, 9, false, "UNVERIFIED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(accuraterip::_quality_label(c.c2_supported, c.c2_errors, c.repeated), c.label);
    }
}

TEST(ArTrackResult, VerdictTexts) {
    // One block with rows for two tracks. The second has confidence 0, so a sum equal to its
    // 0xBBBB must still read as a mismatch.
    const std::vector<DatabaseResponse> record{{{{5, 0xAAAA, 0}, {0, 0xBBBB, 0}}}};
    AccurateRipContext ready;
    ready.offset = 6;
    ready.disc = kDisc;
    ready.responses = record;
    ready.status = "ready";
    AccurateRipContext disabled;  // as a switched-off rip leaves it
    AccurateRipContext no_offset = ready;
    no_offset.offset.reset();
    no_offset.responses.reset();
    no_offset.status = "drive offset not configured";
    AccurateRipContext not_in_db = ready;
    not_in_db.responses.reset();
    not_in_db.status = "disc not in AccurateRip database";
    // Without a status text the verdict falls back to wording of its own, "disc not in database".
    AccurateRipContext no_status = not_in_db;
    no_status.status.clear();
    // A record without blocks is not a missing record: it is compared, nothing fits, and the track
    // reads as a mismatch.
    AccurateRipContext empty_record = ready;
    empty_record.responses = std::vector<DatabaseResponse>{};
    AccurateRipContext zero_row = ready;  // the row of a track the sums cannot cover
    zero_row.responses = std::vector<DatabaseResponse>{{{{7, 0, 0}}}};
    // A span that ends where it begins says that no frame was summed. Two sums of 0 would then
    // match a row of 0 by accident, with confidence 7 here, so the span has to overrule the match;
    // the same zeros over bytes 0 to 40000 are silence and may verify.
    auto spanning = [](PassRecord p, int64_t begin, int64_t end) {
        p.ar_span = std::make_pair(begin, end);
        return p;
    };

    struct Case {
        const char* name;
        const AccurateRipContext* ctx;
        int64_t index;
        PassRecord pass;
        std::pair<std::string, int> verdict;
    } cases[] = {
        {"no context", nullptr, 0, pass_with(0xAAAA, 1), {"AccurateRip: skipped (not configured)", 0}},
        {"disabled", &disabled, 0, pass_with(0xAAAA, 1), {"AccurateRip: skipped (disabled)", 0}},
        {"no offset", &no_offset, 0, pass_with(0xAAAA, 1),
         {"AccurateRip: skipped (drive offset not configured)", 0}},
        {"not in database", &not_in_db, 0, pass_with(0xAAAA, 1),
         {"AccurateRip: disc not in AccurateRip database", 0}},
        {"no record and no status", &no_status, 0, pass_with(0xAAAA, 1), {"AccurateRip: disc not in database", 0}},
        {"verified by v1", &ready, 0, pass_with(0xAAAA, 1), {"AccurateRip: VERIFIED (confidence 5)", 5}},
        {"verified by v2", &ready, 0, pass_with(1, 0xAAAA), {"AccurateRip: VERIFIED (confidence 5)", 5}},
        {"no sums", &ready, 0, pass_with(std::nullopt, std::nullopt), {"AccurateRip: mismatch", 0}},
        {"confidence 0", &ready, 1, pass_with(0xBBBB, 0xBBBB), {"AccurateRip: mismatch", 0}},
        {"beyond the rows", &ready, 2, pass_with(0xAAAA, 0xAAAA), {"AccurateRip: mismatch", 0}},
        {"empty record", &empty_record, 0, pass_with(0xAAAA, 0xAAAA), {"AccurateRip: mismatch", 0}},
        {"sums of nothing against a row of 0", &zero_row, 0, spanning(pass_with(0, 0), 11756, 11756),
         {"AccurateRip: skipped (track too short for AccurateRip)", 0}},
        {"covered silence against a row of 0", &zero_row, 0, spanning(pass_with(0, 0), 0, 40000),
         {"AccurateRip: VERIFIED (confidence 7)", 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(accuraterip::_ar_track_result(c.ctx, c.index, c.pass), c.verdict);
    }
}

// The bytes a match cannot vouch for, from the Checksummer of the pass, and the verdict of a
// match whose edge nothing confirmed.
TEST(ArUncovered, TheDiscsEdgesAndTracksTooShortToSum) {
    using Ranges = std::vector<std::pair<int64_t, int64_t>>;
    // Feeds a whole track through the running sums of a pass, with the track's number counted from
    // 1. The bytes are not zero, so the sum of 0 checked below means that nothing was summed.
    const auto pass_of = [](int64_t track_no, int64_t tracks, int64_t bytes) {
        secure_read::PassSums sums(track_no, tracks, bytes);
        sums.update(std::string(static_cast<size_t>(bytes), '\x01'));
        PassRecord p;
        std::tie(p.arv1, p.arv2) = sums.accuraterip();
        p.ar_span = sums.accuraterip_span();
        return p;
    };
    // AccurateRip leaves out the first 2,939 frames of the first track and the last 2,940 of the
    // last track; at 4 bytes a frame that is 11756 and 11760 bytes. A last track of 2,941 frames
    // keeps one, so bytes 4 to 11764 are open. An only track of 5,879 frames loses 2,939 + 2,940,
    // which is all of it, and the two touching ranges come back as one.
    struct Case {
        const char* name;
        int64_t track_no, tracks, bytes;
        Ranges uncovered;
    } cases[] = {
        {"middle track", 2, 3, 705600, {}},
        {"first track", 1, 3, 705600, {{0, 11756}}},
        {"last track", 3, 3, 705600, {{705600 - 11760, 705600}}},
        {"only track", 1, 1, 705600, {{0, 11756}, {705600 - 11760, 705600}}},
        {"last track of 2,940 frames", 3, 3, 11760, {{0, 11760}}},
        {"last track of 2,941 frames", 3, 3, 11764, {{4, 11764}}},
        {"only track of 5,879 frames", 1, 1, 23516, {{0, 23516}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(accuraterip::_ar_uncovered(pass_of(c.track_no, c.tracks, c.bytes), c.bytes), c.uncovered);
    }
    EXPECT_EQ(pass_of(3, 3, 11760).arv1, 0u);
    EXPECT_TRUE(accuraterip::_ar_uncovered(pass_with(1, 2), 705600).empty());  // no sums, nothing to vouch for
    // The text names the confidence of the match, but the number handed on is 0, so the track does
    // not count as verified.
    EXPECT_EQ(accuraterip::_ar_edge_unconfirmed(7),
              std::make_pair(std::string("AccurateRip: matched except the uncovered edge (confidence 7)"), 0));
}

TEST(TocForAccurateRip, DiscIdentityOnTheAbsoluteScale) {
    {
        // Track 1 at LBA 0 is absolute sector 150: the worked example's disc.
        ScriptedDrive d;
        const auto [disc, mixed] = accuraterip::_toc_for_accuraterip(d.cd, d.bass, 0);
        // Starts 0, 14850 and 29850 and lead-out 44850 add up to 89550, id 1 = 0x15dce. Id 2
        // weights them by track number, with 0 counted as 1 and the lead-out as track 4: 1 + 29700
        // + 89550 + 179400 = 298651 = 0x48e9b. The FreeDB id 08025603 holds the digit sum of the
        // starts 2, 200 and 400 s (8), the length 44850 / 75 = 598 s (0x256) and the 3 tracks.
        EXPECT_EQ(disc.text(), "003-00015dce-00048e9b-08025603");
        EXPECT_FALSE(mixed);
    }
    {
        // Enhanced CD: the data track counts for the FreeDB id only; entries after the lead-out
        // are not looked at.
        ScriptedDrive d;
        // The lead-out ends the search, so the audio entry at 4000 behind it must not become a
        // track.
        d.entries = {entry(1, 0), entry(2, 1000), entry(3, 2000, true), entry(170, 3000), entry(4, 4000)};
        const auto [disc, mixed] = accuraterip::_toc_for_accuraterip(d.cd, d.bass, 0);
        // Absolute starts, 150 more than in the table. The first list leaves out the data track at
        // 2150, the second keeps it, and both go with the lead-out at 3150.
        const std::vector<int64_t> audio{150, 1150}, all{150, 1150, 2150};
        EXPECT_EQ(disc, accuraterip::make_disc_id(audio, all, 3150));
        EXPECT_TRUE(mixed);
        EXPECT_EQ(accuraterip::toc_identity(d.cd, d.bass, 0).audio_tracks, (std::vector<int64_t>{0, 1}));
        // What the track list and the rip leave out: the data track, by its 0-based number.
        EXPECT_EQ(kerv_disc::data_track_indexes(d.cd, 0), std::vector<int64_t>{2});
        d.toc_fails = true;
        EXPECT_TRUE(kerv_disc::data_track_indexes(d.cd, 0).empty());
    }
    {
        // A data track first: the audio tracks are the CD library's tracks 1 and 2.
        ScriptedDrive d;
        d.entries = {entry(1, 0, true), entry(2, 1000), entry(3, 2000), entry(170, 3000)};
        const accuraterip::TocIdentity toc = accuraterip::toc_identity(d.cd, d.bass, 0);
        // The numbers are positions in the table counted from 0, data tracks included; counting
        // the audio tracks alone would give 0 and 1 and point the rip at the data track.
        EXPECT_EQ(toc.audio_tracks, (std::vector<int64_t>{1, 2}));
        EXPECT_EQ(toc.disc.tracks, 2);
        EXPECT_EQ(kerv_disc::data_track_indexes(d.cd, 0), std::vector<int64_t>{0});
    }
    {
        // No lead-out entry: the last start plus the last track's sectors, a part sector as one.
        ScriptedDrive d;
        d.entries = {entry(1, 0), entry(2, 1000)};
        d.tracks = 2;
        // One byte over 500 sectors has to count as sector 501, which puts the lead-out at 1150 +
        // 501 = 1651. Rounding down would give 1650 and another disc id.
        d.last_length = 2352 * 500 + 1;
        const auto [disc, mixed] = accuraterip::_toc_for_accuraterip(d.cd, d.bass, 0);
        const std::vector<int64_t> starts{150, 1150};
        EXPECT_EQ(disc, accuraterip::make_disc_id(starts, starts, 1150 + 501));
    }
    {
        // Only the first 100 entries count, whatever the entry count says.
        ScriptedDrive d;
        d.entries.clear();
        for (int i = 0; i < 100; ++i) d.entries.push_back(entry(i + 1, static_cast<DWORD>(i * 100)));
        // The claimed 150 exceeds the table's 100 places, and following it would read beyond the
        // struct. The 100 entries hold no lead-out, so the last track's length of 100 sectors has
        // to close the disc.
        d.cd.toc_entry_count = [](const BASS_CD_TOC&) { return 150; };
        d.tracks = 100;
        d.last_length = 2352 * 100;
        const auto [disc, mixed] = accuraterip::_toc_for_accuraterip(d.cd, d.bass, 0);
        EXPECT_EQ(disc.tracks, 100);
    }
}

TEST(TocForAccurateRip, TablesThatGiveNoIdentity) {
    // Which of the two messages appears depends on how far the fallback gets: without a usable
    // track count there is no last track to ask, and with one it is the length of that track that
    // is missing.
    const std::string no_leadout = "CD TOC did not contain a lead-out entry";
    const std::string no_length = "CD TOC did not contain a lead-out entry and final track length was unavailable";
    struct Case {
        const char* name;
        std::function<void(ScriptedDrive&)> setup;
        std::string error;
    } cases[] = {
        {"the table cannot be read", [](ScriptedDrive& d) { d.toc_fails = true; },
         "Could not read LBA TOC for AccurateRip (BASS error 12)"},
        {"only data tracks",
         [](ScriptedDrive& d) { d.entries = {entry(1, 0, true), entry(170, 1000)}; }, "CD TOC contains no audio tracks"},
        {"empty table", [](ScriptedDrive& d) { d.entries.clear(); }, "CD TOC contains no audio tracks"},
        {"no lead-out, track count fails",
         [](ScriptedDrive& d) {
             d.entries.pop_back();
             d.tracks = -1;
         },
         no_leadout},
        {"no lead-out, track count raises",
         [](ScriptedDrive& d) {
             d.entries.pop_back();
             d.tracks = -2;
         },
         no_leadout},
        {"no lead-out, no tracks",
         [](ScriptedDrive& d) {
             d.entries.pop_back();
             d.tracks = 0;
         },
         no_leadout},
        {"no lead-out, length fails",
         [](ScriptedDrive& d) {
             d.entries.pop_back();
             d.last_length = 0xFFFFFFFFu;
         },
         no_length},
        {"no lead-out, length 0", [](ScriptedDrive& d) { d.entries.pop_back(); }, no_length},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDrive d;
        c.setup(d);
        try {
            accuraterip::_toc_for_accuraterip(d.cd, d.bass, 0);
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

// ---- The preparation on a scripted drive ----

TEST(PrepareAccurateRip, SwitchedOffReadsNothing) {
    SavedG saved;
    ArServer s;
    ScriptedDrive d;
    g.accuraterip_enabled = false;
    const AccurateRipContext ctx = accuraterip::prepare_accuraterip(d.cd, d.bass, 0);
    EXPECT_FALSE(ctx.enabled);
    EXPECT_EQ(ctx.offset, std::nullopt);
    EXPECT_EQ(ctx.disc, std::nullopt);
    EXPECT_EQ(ctx.responses, std::nullopt);
    EXPECT_EQ(ctx.status, "disabled");
    EXPECT_FALSE(ctx.mixed);
    EXPECT_EQ(d.toc_reads, 0);
    EXPECT_TRUE(s.server.requests().empty());
    // Without a known offset the drive reads with offset 0, set explicitly.
    EXPECT_EQ(d.offsets_set, std::vector<int>{0});
    EXPECT_EQ(accuraterip::_ar_track_result(&ctx, 0, pass_with(1, 2)).first, "AccurateRip: skipped (disabled)");
}

TEST(PrepareAccurateRip, OffsetAndDatabaseOutcomes) {
    const std::string db_path = artest::dbar_path(kDisc);
    const std::string record = artest::block(kDisc, {{5, 0xAAAA, 0}, {6, 0xBBBB, 0}, {7, 0xCCCC, 0}});
    const std::string alpha_page = offset_page(offset_row("Alpha - Drive X1", "+6"));
    enum class Db { Record, Empty, Short, HeaderOnly, PartialBlock, Missing, Unavailable, Junk };
    // The steps depend on each other. A plausible stored offset is used without asking the page;
    // otherwise the page is asked and a plausible answer is stored. The offset is then set on the
    // drive, and the database is asked only with an offset in force. So 20000 in the settings
    // costs one page request and is replaced by 6, +12000 on the page counts as no answer, and a
    // drive that refuses 6 gets 0 and no lookup, while the stored 6 stays.
    struct Case {
        const char* name;
        std::optional<int> stored;          // g.drive_offsets["alpha|drive x1"]
        std::optional<std::string> page;    // nullopt: the page answers 503
        Db db;
        bool refuse = false;
        // The expected beginning of the status. What follows can hold the full request address or
        // the exact parse error.
        std::string status;
        std::optional<int> offset;
        std::optional<size_t> blocks;       // size of `responses`
        std::vector<int> offsets_set;
        size_t page_requests, db_requests;
        std::optional<int> stored_after;
    } cases[] = {
        {"offset from the page", std::nullopt, alpha_page, Db::Record, false, "ready", 6, 1, {6}, 1, 1, 6},
        {"offset 0 in the settings: no lookup", 0, alpha_page, Db::Record, false, "ready", 0, 1, {0}, 0, 1, 0},
        {"implausible stored offset: the page is asked", 20000, alpha_page, Db::Record, false, "ready", 6, 1, {6}, 1,
         1, 6},
        {"page without the drive", std::nullopt, offset_page(offset_row("Beta - Drive Y", "+6")), Db::Record, false,
         "drive offset not configured", std::nullopt, std::nullopt, {0}, 1, 0, std::nullopt},
        {"only an implausible offset on the page", std::nullopt, offset_page(offset_row("Alpha - Drive X1", "+12000")),
         Db::Record, false, "drive offset not configured", std::nullopt, std::nullopt, {0}, 1, 0, std::nullopt},
        {"page fails", std::nullopt, std::nullopt, Db::Record, false, "offset lookup failed: HTTP status 503 for ",
         std::nullopt, std::nullopt, {0}, 1, 0, std::nullopt},
        {"drive refuses the offset", 6, alpha_page, Db::Record, true, "BASSCD rejected drive offset 6", std::nullopt,
         std::nullopt, {6, 0}, 0, 0, 6},
        {"disc not in the database", 6, alpha_page, Db::Missing, false, "disc not in AccurateRip database", 6,
         std::nullopt, {6}, 0, 1, 6},
        {"database fails", 6, alpha_page, Db::Unavailable, false, "database lookup failed: HTTP status 503 for ", 6,
         std::nullopt, {6}, 0, 1, 6},
        {"database answers junk", 6, alpha_page, Db::Junk, false, "database lookup failed: AccurateRip response ", 6,
         std::nullopt, {6}, 0, 1, 6},
        // An answer without a single row is no record: the disc is not in the database (matched
        // against nothing, every bit-exact track would read as a mismatch).
        {"empty record", 6, alpha_page, Db::Empty, false, "disc not in AccurateRip database", 6, std::nullopt, {6}, 0,
         1, 6},
        {"a body shorter than a header", 6, alpha_page, Db::Short, false, "disc not in AccurateRip database", 6,
         std::nullopt, {6}, 0, 1, 6},
        {"the disc's header without a whole row", 6, alpha_page, Db::HeaderOnly, false,
         "disc not in AccurateRip database", 6, std::nullopt, {6}, 0, 1, 6},
        // A block cut off after its first rows is a failed lookup, never a record to match.
        {"a block cut off after a whole one", 6, alpha_page, Db::PartialBlock, false,
         "database lookup failed: truncated AccurateRip response tracks", 6, std::nullopt, {6}, 0, 1, 6},
    };
    ArServer s;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Inside the loop, because an offset found in one case is stored in g and would spare the
        // next its page request.
        SavedG saved;
        s.server.clear_log();
        ScriptedDrive d;
        d.refuse_offsets = c.refuse;
        // The second key belongs to another drive and shows that storing a new offset adds to the
        // map instead of replacing it.
        if (c.stored) g.drive_offsets = std::map<std::string, int>{{"alpha|drive x1", *c.stored}, {"other|x", 3}};
        if (c.page) s.server.serve(s.offsets, *c.page, "text/html");
        else s.server.fault(s.offsets, Fault::Unavailable);
        switch (c.db) {
            case Db::Record: s.server.serve(db_path, record, "application/octet-stream"); break;
            case Db::Empty: s.server.serve(db_path, "", "application/octet-stream"); break;
            case Db::Short: s.server.serve(db_path, record.substr(0, 5), "application/octet-stream"); break;
            case Db::HeaderOnly: s.server.serve(db_path, record.substr(0, 13 + 8), "application/octet-stream"); break;
            case Db::PartialBlock:
                // A whole block of 40 bytes, then 26 bytes: the header, one row and 4 bytes of the
                // next. The good first block must not be used on its own.
                s.server.serve(db_path, record + record.substr(0, 13 + 9 + 4), "application/octet-stream");
                break;
            case Db::Missing: s.server.fault(db_path, Fault::NotFound); break;
            case Db::Unavailable: s.server.fault(db_path, Fault::Unavailable); break;
            case Db::Junk: s.server.fault(db_path, Fault::MalformedBody); break;
        }

        const AccurateRipContext ctx = accuraterip::prepare_accuraterip(d.cd, d.bass, 0);
        EXPECT_TRUE(ctx.enabled);
        EXPECT_EQ(ctx.disc, std::optional<DiscId>(kDisc));
        EXPECT_FALSE(ctx.mixed);
        EXPECT_EQ(ctx.status.substr(0, c.status.size()), c.status) << ctx.status;
        EXPECT_EQ(ctx.offset, c.offset);
        EXPECT_EQ(ctx.responses ? std::optional<size_t>(ctx.responses->size()) : std::nullopt, c.blocks);
        EXPECT_EQ(d.offsets_set, c.offsets_set);
        EXPECT_EQ(s.server.count(s.offsets), c.page_requests);
        EXPECT_EQ(s.server.count(db_path), c.db_requests);
        const auto& stored = g.drive_offsets;
        const bool has = stored && stored->count("alpha|drive x1");
        EXPECT_EQ(has ? std::optional<int>(stored->at("alpha|drive x1")) : std::nullopt,
                  c.stored_after);
        if (c.stored) {
            EXPECT_EQ(stored->at("other|x"), 3);  // other drives' offsets stay
        }
        for (const auto& r : s.server.requests()) EXPECT_EQ(r.header("User-Agent"), "KervCDVizoro/1.0");
    }
}

TEST(PrepareAccurateRip, AnOffsetFoundOnlineIsAskedOncePerProgramRun) {
    SavedG saved;
    ArServer s;
    s.server.serve(s.offsets, offset_page(offset_row("Alpha - Drive X1", "-12")), "text/html");
    s.server.fault(artest::dbar_path(kDisc), Fault::NotFound);
    ScriptedDrive d;
    // The first call stores the offset in g.drive_offsets and the second finds it there. The 404
    // of the database does not take it away again.
    EXPECT_EQ(accuraterip::prepare_accuraterip(d.cd, d.bass, 0).offset, -12);
    EXPECT_EQ(accuraterip::prepare_accuraterip(d.cd, d.bass, 0).offset, -12);
    EXPECT_EQ(s.server.count(s.offsets), 1u);
    EXPECT_EQ(g.drive_offsets, (std::map<std::string, int>{{"alpha|drive x1", -12}}));
}

TEST(PrepareAccurateRip, ErrorsOfTheDriveReachTheCaller) {
    SavedG saved;
    ArServer s;
    // A stored offset takes the preparation past the page and on to SetOffset, where the exception
    // waits.
    g.drive_offsets = std::map<std::string, int>{{"alpha|drive x1", 6}};
    ScriptedDrive d;
    d.offset_raises = true;
    // An exception from the drive goes through, unlike a refused offset, which becomes a status
    // text and lets the rip go on.
    EXPECT_THROW(accuraterip::prepare_accuraterip(d.cd, d.bass, 0), std::runtime_error);
    ScriptedDrive no_toc;
    no_toc.toc_fails = true;
    EXPECT_THROW(accuraterip::prepare_accuraterip(no_toc.cd, no_toc.bass, 0), kerv::IoError);
    EXPECT_TRUE(s.server.requests().empty());
}

TEST(PrepareAccurateRip, AStalledDatabaseEndsAtTheTimeOut) {
    SavedG saved;
    ArServer s;
    s.server.fault(artest::dbar_path(kDisc), Fault::Delay);
    g.drive_offsets = std::map<std::string, int>{{"alpha|drive x1", 6}};
    ScriptedDrive d;
    const auto start = std::chrono::steady_clock::now();
    const AccurateRipContext ctx = accuraterip::prepare_accuraterip(d.cd, d.bass, 0);
    EXPECT_LT(artest::seconds_since(start), accuraterip::DEFAULT_TIMEOUT_S + 3.0);
    EXPECT_EQ(ctx.status.rfind("database lookup failed: ", 0), 0u) << ctx.status;
    // A failed database lookup leaves the offset in force, so the rip still reads with the
    // correction.
    EXPECT_EQ(ctx.offset, 6);
    EXPECT_EQ(ctx.responses, std::nullopt);
}

TEST(PrepareAccurateRip, ACancelEndsTheLookupAsAnAbort) {
    SavedG saved;
    ArServer s;
    s.server.fault(s.offsets, Fault::Delay);
    ScriptedDrive d;
    std::atomic<bool> stop{false};
    std::chrono::steady_clock::time_point stopped_at;
    // Waits until the page request has come in, so the stop meets a running lookup. stopped_at is
    // written before the flag and read after join(), so it needs no lock.
    std::thread stopper([&] {
        while (s.server.count(s.offsets) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stopped_at = std::chrono::steady_clock::now();
        stop = true;
    });
    try {
        // No offset is stored, so the preparation goes to the stalled page. The stop arrives there
        // through the callback and must come out as an abort, not as an "offset lookup failed"
        // status that lets the rip go on.
        accuraterip::prepare_accuraterip(d.cd, d.bass, 0, [&] { return stop.load(); });
        ADD_FAILURE() << "no abort";
    } catch (const kerv::InterruptedError& e) {
        EXPECT_EQ(std::string(e.what()), "Rip aborted by user");
    }
    stopper.join();
    EXPECT_LT(artest::seconds_since(stopped_at), 1.5);

    // The abort flag of the rip stops it before any request.
    g.stop = 1;
    s.server.clear_log();
    // No callback is passed, so g.stop alone has to end it.
    EXPECT_THROW(accuraterip::prepare_accuraterip(d.cd, d.bass, 0), kerv::InterruptedError);
    EXPECT_TRUE(s.server.requests().empty());
}

// ---- End to end on virtual discs ----

namespace {

constexpr int kTracks = 3;
constexpr int kSectors = 300;
constexpr int64_t kTrackBytes = int64_t{kSectors} * 2352;

uint32_t crc(std::string_view s) {
    return static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(s.data()), s.size()));
}

// A virtual drive ("KERV", "VIRTUAL CD") whose published read offset is `read_offset`, holding a
// disc of three tracks, with the loopback server as the offset page and the database.
struct VirtualRip {
    // Declared first and so destroyed last: g gets its old values back after the virtual drives
    // and the server are gone.
    SavedG saved;
    ArServer s;
    VirtualDrives v;
    std::filesystem::path bin;
    DiscId disc;

    explicit VirtualRip(int read_offset) {
        cdtest::RealLibs::get();
        discmaker::DriveSpec drive;
        drive.read_offset = read_offset;
        bin = cdtest::one_drive(v, discmaker::simple_disc(kTracks, kSectors, 7), drive).replace_extension(".bin");
        // Absolute starts 150, 450 and 750 with the lead-out at 1050. The same list serves twice
        // because the disc has no data track.
        const std::vector<int64_t> starts{150, 150 + kSectors, 150 + 2 * kSectors};
        disc = accuraterip::make_disc_id(starts, starts, 150 + kTracks * kSectors);
    }
    std::string path() const { return artest::dbar_path(disc); }
    // The track's bytes as the image holds them, shifted by `samples` (zeros beyond the image).
    std::string image_track(int i, int samples = 0) const {
        // Four bytes a sample: 30 samples move the window back by 120 bytes, and for track 0 it
        // then begins at -120, where zeros stand in.
        return cdtest::file_bytes(bin, i * kTrackBytes - int64_t{samples} * 4, kTrackBytes);
    }
    // (ARv1, ARv2) of the track's true audio.
    std::pair<uint32_t, uint32_t> sums(int i) const {
        // Made from the image and not from a read, so a wrong offset cannot slip into both sides
        // of the comparison. The number is counted from 1, and with the track count it tells the
        // summing which edges to leave out.
        accuraterip::Checksummer ar(i + 1, kTracks, kTrackBytes);
        ar.update(image_track(i));
        return ar.digest();
    }
    static PassRecord read(int i) {
        // The index counts from 0 for the drive, and i + 1 numbers the same track for AccurateRip.
        return secure_read::read_track_checksum(0, static_cast<DWORD>(i), pycda::get().GetTrackLength(0, i), {}, true,
                                                {}, i + 1, kTracks);
    }
};

}  // namespace

TEST(VirtualAccurateRip, ADatabaseFileOfTheDiscsOwnAudioVerifiesEveryTrack) {
    VirtualRip r(30);
    // The +6 belongs to another drive; taking the first row instead of matching the name would set
    // the wrong offset.
    r.s.server.serve(r.s.offsets,
                     offset_page(offset_row("LITE-ON - LTR-48246S", "+6") + offset_row("KERV - VIRTUAL CD", "+30")),
                     "text/html");
    // Block 1 holds the v1 sums, block 2 the v2 sums (one of them with confidence 0).
    std::vector<DatabaseTrack> v1_rows, v2_rows;
    const int v1_conf[kTracks] = {3, 4, 5}, v2_conf[kTracks] = {10, 0, 2};
    for (int i = 0; i < kTracks; ++i) {
        v1_rows.push_back({v1_conf[i], r.sums(i).first, 0x450});
        v2_rows.push_back({v2_conf[i], r.sums(i).second, 0x450});
    }
    r.s.server.serve(r.path(), artest::block(r.disc, v1_rows) + artest::block(r.disc, v2_rows),
                     "application/octet-stream");

    const AccurateRipContext ctx = accuraterip::prepare_accuraterip(0);
    EXPECT_EQ(ctx.status, "ready");
    EXPECT_EQ(ctx.offset, 30);
    EXPECT_EQ(ctx.disc, std::optional<DiscId>(r.disc));
    EXPECT_EQ(r.s.server.count(r.path()), 1u);
    EXPECT_EQ(g.drive_offsets, (std::map<std::string, int>{{"kerv|virtual cd", 30}}));

    // The higher confidence of the two blocks wins for each track: 3 against 10 gives 10 through
    // v2, 4 against 0 gives 4 through v1, and 5 against 2 gives 5 through v1, although v2 stands
    // in the later block.
    const int expected[kTracks] = {10, 4, 5};
    for (int i = 0; i < kTracks; ++i) {
        SCOPED_TRACE(i);
        const PassRecord pass = VirtualRip::read(i);
        EXPECT_EQ(pass.crc32, crc(r.image_track(i)));  // the offset was applied: reads are exact
        EXPECT_EQ(accuraterip::_ar_track_result(&ctx, i, pass),
                  std::make_pair("AccurateRip: VERIFIED (confidence " + std::to_string(expected[i]) + ")",
                                 expected[i]));
    }
}

TEST(VirtualAccurateRip, ADiscTheDatabaseLacks) {
    VirtualRip r(0);
    // An offset of +0 is a known offset: the preparation goes on to the database, unlike for a
    // drive the page lacks.
    r.s.server.serve(r.s.offsets, offset_page(offset_row("KERV - VIRTUAL CD", "+0")), "text/html");
    const AccurateRipContext ctx = accuraterip::prepare_accuraterip(0);
    EXPECT_EQ(ctx.status, "disc not in AccurateRip database");
    EXPECT_EQ(ctx.offset, 0);
    EXPECT_EQ(r.s.server.count(r.path()), 1u);  // the 404 came from the disc's own address
    for (int i = 0; i < kTracks; ++i)
        EXPECT_EQ(accuraterip::_ar_track_result(&ctx, i, VirtualRip::read(i)),
                  std::make_pair(std::string("AccurateRip: disc not in AccurateRip database"), 0));
}

TEST(VirtualAccurateRip, AnUnknownOffsetSwitchesTheComparisonOffForTheWholeRip) {
    VirtualRip r(30);
    // The row names this drive and its right offset, but with the mark behind the name it must not
    // count as an answer.
    r.s.server.serve(r.s.offsets, offset_page(offset_row("KERV - VIRTUAL CD [Purged]", "+30")), "text/html");
    // The record would verify each track at confidence 9, so the skipped verdict comes from the
    // missing offset and not from a missing record.
    r.s.server.serve(r.path(), artest::block(r.disc, {{9, r.sums(0).first, 0}, {9, r.sums(1).first, 0},
                                                      {9, r.sums(2).first, 0}}),
                     "application/octet-stream");
    // An earlier rip left the right offset on the drive; this rip must not inherit it.
    ASSERT_TRUE(pycda::get().SetOffset(0, 30));

    const AccurateRipContext ctx = accuraterip::prepare_accuraterip(0);
    EXPECT_EQ(ctx.status, "drive offset not configured");
    EXPECT_EQ(ctx.offset, std::nullopt);
    EXPECT_EQ(ctx.responses, std::nullopt);
    EXPECT_EQ(r.s.server.count(r.path()), 0u);
    EXPECT_FALSE(g.drive_offsets && g.drive_offsets->count("kerv|virtual cd"));
    for (int i = 0; i < kTracks; ++i) {
        SCOPED_TRACE(i);
        const PassRecord pass = VirtualRip::read(i);
        // Offset 0 was set: the drive reads 30 samples early, as it does uncorrected.
        EXPECT_EQ(pass.crc32, crc(r.image_track(i, 30)));
        EXPECT_EQ(accuraterip::_ar_track_result(&ctx, i, pass),
                  std::make_pair(std::string("AccurateRip: skipped (drive offset not configured)"), 0));
    }
}

TEST(VirtualAccurateRip, AnEnhancedCdIsMixed) {
    SavedG saved;
    ArServer s;
    s.server.serve(s.offsets, offset_page(offset_row("KERV - VIRTUAL CD", "+0")), "text/html");
    cdtest::RealLibs::get();
    VirtualDrives v;
    // Two audio tracks of 300 sectors and a data track of 400: starts 150, 450 and 750, lead-out
    // 750 + 400 = 1150.
    discmaker::DiscSpec enhanced = discmaker::simple_disc(2, 300);
    discmaker::TrackSpec data = discmaker::audio_track(400);
    data.data = true;
    enhanced.tracks.push_back(data);
    cdtest::one_drive(v, enhanced);
    const AccurateRipContext ctx = accuraterip::prepare_accuraterip(0);
    EXPECT_TRUE(ctx.mixed);
    const std::vector<int64_t> audio{150, 450}, all{150, 450, 750};
    EXPECT_EQ(ctx.disc, std::optional<DiscId>(accuraterip::make_disc_id(audio, all, 1150)));
    EXPECT_EQ(ctx.status, "disc not in AccurateRip database");
    // AccurateRip's list holds the two audio tracks; the second is its last.
    EXPECT_EQ(ctx.audio_tracks, (std::vector<int64_t>{0, 1}));
    // A place is an index from 0 and the number of audio tracks. Physical track 1 is {1, 2}, the
    // last place, so AccurateRip treats it as a last track although data follows it on the disc.
    EXPECT_EQ(accuraterip::ar_track_place(&ctx, 1), (accuraterip::ArTrackPlace{1, 2}));
    EXPECT_EQ(accuraterip::ar_track_place(&ctx, 2), std::nullopt);
}

// AccurateRip numbers a track by its place among the disc's audio tracks: a track that the list
// leaves out moves nothing, a data track (first or last) is no place, and without a table of
// contents (AccurateRip switched off) there are no places.
TEST(ArTrackPlace, ByPlaceAmongTheAudioTracks) {
    AccurateRipContext enhanced;
    enhanced.disc = kDisc;
    enhanced.audio_tracks = {0, 1, 2};  // physical track 3 holds data
    AccurateRipContext data_first = enhanced;
    data_first.audio_tracks = {1, 2, 3};  // physical track 0 holds data
    AccurateRipContext disabled;
    disabled.audio_tracks = {0, 1, 2};  // not set without a disc; ignored all the same
    struct Case {
        const char* name;
        const AccurateRipContext* ctx;
        int64_t physical;
        std::optional<accuraterip::ArTrackPlace> place;
    } cases[] = {
        {"first", &enhanced, 0, accuraterip::ArTrackPlace{0, 3}},
        {"after a track the list left out", &enhanced, 2, accuraterip::ArTrackPlace{2, 3}},
        {"the data track", &enhanced, 3, std::nullopt},
        {"first audio track after a data track", &data_first, 1, accuraterip::ArTrackPlace{0, 3}},
        {"last audio track after a data track", &data_first, 3, accuraterip::ArTrackPlace{2, 3}},
        {"beyond the table", &enhanced, 7, std::nullopt},
        {"no table", &disabled, 0, std::nullopt},
        {"no context", nullptr, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A physical number that is not in the list has no place, whether it is the data track (3)
        // or lies beyond the table (7).
        EXPECT_EQ(accuraterip::ar_track_place(c.ctx, c.physical), c.place);
    }
}
