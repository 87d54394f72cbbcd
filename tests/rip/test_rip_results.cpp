// The RipResult records and the rip-log blocks of every road a track can take, as golden texts:
// the AccurateRip shortcut, the secure path (agreed, rescued with ranges, unresolved and settled
// by a third read, no C2 reporting), normal mode and the resume skip; the stored form of a
// record and its way back through the checkpoint.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "output/checkpoint.h"
#include "output/encode_test_util.h"
#include "output/g_state.h"
#include "rip/rip_records.h"

using nlohmann::ordered_json;
using namespace rip_records;
using secure_read::PassRecord;
namespace fs = std::filesystem;

namespace {

// Result label handed to the secure builders as evidence. It comes back word for word as the
// record's "local" member and as the block's "Result:" line, so a change here must be made in the
// golden texts too.
constexpr const char* kClean = "SECURE: repeat-read checksum matched; accepted read C2 clean";
// The counterpart for a drive without C2 reporting. The unresolved-rescue case pairs it with a
// false C2 flag, which gives "unsupported" in the record and "C2 reporting: no" in the block.
constexpr const char* kNoC2 = "SECURE: repeat-read checksum matched; drive has no C2 reporting";

// The output check that facts() uses unless a case brings its own. The 17 in the status is plain
// text, apart from the two tag counters, which the secure and normal blocks print as "Tags
// verified: 17/17"; a new count has to be set in both places and in the goldens.
verify_output::OutputCheck ffprobe_check() {
    verify_output::OutputCheck c;
    c.status = "VERIFIED: codec, audio format, duration and 17 tag(s)";
    c.method = "ffprobe";
    c.tags_checked = 17;
    c.tags_verified = 17;
    c.artwork = "embedded + sidecar verified";
    return c;
}

// Builds the per-track input shared by records and blocks. The path takes the number unpadded, so
// facts(1, "Intro") gives ".../1 - Intro.flac", while the block's heading pads it to "Track 01".
TrackFacts facts(int64_t display_number, const std::string& title, bool pre_emphasis = false,
                 verify_output::OutputCheck check = ffprobe_check()) {
    TrackFacts f;
    f.display_number = display_number;
    f.title = title;
    // 1234800 bytes are 525 CD sectors of 2352 bytes, 7 seconds at 75 sectors a second. The passes
    // below carry the same byte count, so their telemetry fits it: 7 seconds read in 2.5 is 2.8x.
    f.track_length = 1234800;
    f.path = "/music/Artist/Album/" + std::to_string(display_number) + " - " + title + ".flac";
    f.pre_emphasis = pre_emphasis;
    f.output_check = std::move(check);
    return f;
}

// The committed pass of most cases; `c2` sets the error frames left on this pass alone, not the
// total over the passes. The v2 sum 0x0000FFFF is there to show that leading zeros are printed, as
// "0000FFFF".
PassRecord first_pass(int64_t c2 = 0) {
    PassRecord p;
    p.crc32 = 0x1A2B3C4D;
    p.arv1 = 0xDEADBEEF;
    p.arv2 = 0x0000FFFF;
    p.bytes = 1234800;
    p.c2_error_frames = c2;
    // In order: seconds, bytes, average speed, peak speed. The block prints them as "2.80x
    // average, 3.46x peak sampled, 2.50s", so the peak of 3.456 also pins the rounding to two
    // decimals.
    p.telemetry = {2.5, 1234800, 2.8, 3.456};
    return p;
}

// The final re-read of a track whose second pass won.
PassRecord final_pass() {
    // Checksum, v1 sum and telemetry all differ from first_pass(), so a block or record built from
    // the wrong pass shows at once. The v2 sum is left unset and is printed as eight dashes.
    PassRecord p;
    p.crc32 = 0x0BADF00D;
    p.arv1 = 0x00000001;
    p.bytes = 1234800;
    p.temp_path = std::nullopt;
    p.telemetry = {7.0, 1234800, 1.0, 4.0};
    return p;
}

// Leaves the decision optional because "no decision" can arrive in two ways, as std::nullopt or as
// an empty string. The cases pass both and expect "whole-track consensus" for either.
block_rescue::RescueVerdict verdict(std::string ranges, int64_t reads, std::optional<std::string> decision) {
    block_rescue::RescueVerdict v;
    v.ranges = std::move(ranges);
    v.targeted_reads = reads;
    v.decision = std::move(decision);
    return v;
}

// Ends every element with a line break, the last one too. A block closes with an empty element,
// which becomes the blank line between tracks: {"a", ""} gives "a\n\n", hence the lone "\n" at the
// end of each golden text.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// A suite of its own, because GoogleTest does not let one suite mix TEST and TEST_F, and the
// RipResults tests use plain TEST. The round trip below sets the global `g`, so it runs on the
// fixture for that state.
class CheckpointRecords : public GStateTest {};

// One row of the golden table. The record and the block come from separate closures that each
// build their inputs anew, so a change to a case's input usually has to be made in both.
struct Golden {
    const char* name;
    std::function<RipResult()> record;
    std::function<std::vector<std::string>()> block;
    // Compared as text with the compact dump, so the order of the members and the absence of a
    // member count as much as the values.
    const char* record_json;
    const char* block_text;
};

}  // namespace

// Pins the full output of each road. The rows also show how archive_status is chosen: a confirmed
// sum gives "ARCHIVE VERIFIED"; a mismatch gives a warning, worded differently in secure and
// normal mode; a skipped check or an unlisted disc falls back to "SECURE (local)" or "RIPPED
// (unverified)".
TEST(RipResults, GoldenRecordsAndLogBlocks) {
    const Golden cases[] = {
        {"AccurateRip shortcut, drive with C2",
         [] { return shortcut_result(facts(1, "Intro", true), first_pass(), true, {"AccurateRip: VERIFIED (confidence 5)", 5}); },
         [] { return shortcut_block(facts(1, "Intro", true), first_pass(), true, {"AccurateRip: VERIFIED (confidence 5)", 5}); },
         R"J({"track":1,"title":"Intro","archive_status":"ARCHIVE VERIFIED","accuraterip":"AccurateRip: VERIFIED (confidence 5)","accuraterip_confidence":5,"local":"ACCURATERIP: externally verified on first pass","c2":"clean","output_integrity":"VERIFIED: codec, audio format, duration and 17 tag(s)","rescue":{"unstable_ranges":"none","targeted_reads":0,"decision":"AccurateRip first-pass match"},"pre_emphasis":true,"crc32":"1A2B3C4D","path":"/music/Artist/Album/1 - Intro.flac"})J",
         "Track 01: Intro\n"
         "  PCM bytes: 1234800\n"
         "  Accepted CRC32: 1A2B3C4D\n"
         "  C2 reporting: yes\n"
         "  Accepted-pass C2 error frames: 0\n"
         "  AccurateRip v1: DEADBEEF\n"
         "  AccurateRip v2: 0000FFFF\n"
         "  AccurateRip: VERIFIED (confidence 5)\n"
         "  Secure optimization: independent AccurateRip match accepted without redundant whole-track reread\n"
         "  Output integrity: VERIFIED: codec, audio format, duration and 17 tag(s)\n"
         "  Result: ACCURATERIP: externally verified on first pass\n"
         "\n"},
        {"AccurateRip shortcut, drive without C2, no v2 sum",
         [] {
             // Works on a copy of the pass so that its v2 sum can be dropped. The record has no
             // member for the AccurateRip sums, so the loss shows in the block alone, as
             // "AccurateRip v2: --------".
             PassRecord p = first_pass();
             p.arv2.reset();
             // With the C2 flag false the record says "unsupported" rather than "clean", although
             // the pass reports zero error frames: a zero from a drive that cannot report C2 is no
             // evidence. The block still prints the zero next to "C2 reporting: no".
             return shortcut_result(facts(12, "X"), p, false, {"AccurateRip: VERIFIED (confidence 200)", 200});
         },
         [] {
             PassRecord p = first_pass();
             p.arv2.reset();
             p.bytes = 1234000;  // the pass's own count, not the track length
             return shortcut_block(facts(12, "X"), p, false, {"AccurateRip: VERIFIED (confidence 200)", 200});
         },
         R"J({"track":12,"title":"X","archive_status":"ARCHIVE VERIFIED","accuraterip":"AccurateRip: VERIFIED (confidence 200)","accuraterip_confidence":200,"local":"ACCURATERIP: externally verified on first pass","c2":"unsupported","output_integrity":"VERIFIED: codec, audio format, duration and 17 tag(s)","rescue":{"unstable_ranges":"none","targeted_reads":0,"decision":"AccurateRip first-pass match"},"pre_emphasis":false,"crc32":"1A2B3C4D","path":"/music/Artist/Album/12 - X.flac"})J",
         "Track 12: X\n"
         "  PCM bytes: 1234000\n"
         "  Accepted CRC32: 1A2B3C4D\n"
         "  C2 reporting: no\n"
         "  Accepted-pass C2 error frames: 0\n"
         "  AccurateRip v1: DEADBEEF\n"
         "  AccurateRip v2: --------\n"
         "  AccurateRip: VERIFIED (confidence 200)\n"
         "  Secure optimization: independent AccurateRip match accepted without redundant whole-track reread\n"
         "  Output integrity: VERIFIED: codec, audio format, duration and 17 tag(s)\n"
         "  Result: ACCURATERIP: externally verified on first pass\n"
         "\n"},
        {"secure, first and second agree, AccurateRip confirms the committed pass",
         [] {
             // Positional fields: result label, accepted checksum (equal to the pass's CRC32), C2
             // reporting, C2 frames over all passes, rescue verdict, drive speed before the first
             // pass, automatic speed reduction. An empty verdict means no rescue took place and
             // yields "none", 0 and "whole-track consensus".
             SecureEvidence e{kClean, 0x1A2B3C4D, true, 0, {}, 40.0, false};
             return secure_result(facts(2, "Second", true), first_pass(), e, {"AccurateRip: VERIFIED (confidence 12)", 12});
         },
         [] {
             SecureEvidence e{kClean, 0x1A2B3C4D, true, 0, {}, 40.0, false};
             return secure_block(facts(2, "Second", true), first_pass(), e, {"AccurateRip: VERIFIED (confidence 12)", 12});
         },
         R"J({"track":2,"title":"Second","archive_status":"ARCHIVE VERIFIED","accuraterip":"AccurateRip: VERIFIED (confidence 12)","accuraterip_confidence":12,"local":"SECURE: repeat-read checksum matched; accepted read C2 clean","c2":"clean","output_integrity":"VERIFIED: codec, audio format, duration and 17 tag(s)","rescue":{"unstable_ranges":"none","targeted_reads":0,"decision":"whole-track consensus"},"pre_emphasis":true,"crc32":"1A2B3C4D","path":"/music/Artist/Album/2 - Second.flac"})J",
         "Track 02: Second\n"
         "  PCM bytes: 1234800\n"
         "  Drive speed reported before first pass: 40.00x\n"
         "  BASSCD automatic speed reduction: disabled\n"
         "  First-pass read: 2.80x average, 3.46x peak sampled, 2.50s\n"
         "  Accepted CRC32: 1A2B3C4D\n"
         "  C2 reporting: yes\n"
         "  Accepted-pass C2 error frames: 0\n"
         "  C2 error frames observed across all passes: 0\n"
         "  Adaptive rescue unstable regions: none\n"
         "  Adaptive targeted reads: 0\n"
         "  Adaptive decision: whole-track consensus\n"
         "  AccurateRip v1: DEADBEEF\n"
         "  AccurateRip v2: 0000FFFF\n"
         "  AccurateRip: VERIFIED (confidence 12)\n"
         "  Output integrity: VERIFIED: codec, audio format, duration and 17 tag(s)\n"
         "  Output verifier: ffprobe\n"
         "  Tags verified: 17/17\n"
         "  Artwork: embedded + sidecar verified\n"
         "  Result: SECURE: repeat-read checksum matched; accepted read C2 clean\n"
         "\n"},
        {"secure, rescued: the blocks voted for the second pass, the final re-read is committed",
         [] {
             // The total of 3 C2 frames belongs to the earlier passes; the committed re-read has
             // none. The record's "c2" follows the committed pass and stays "clean", while the
             // block prints both numbers, 0 and 3. The two std::nullopt values become "not
             // reported" and "not queryable".
             SecureEvidence e{kClean, 0x0BADF00D, true, 3,
                              verdict("0:01.706-0:02.133, 1:00.000-1:00.426", 5, "second"), std::nullopt,
                              std::nullopt};
             // Local agreement does not outweigh the database: the label says SECURE, yet the
             // mismatch text turns archive_status into a warning.
             return secure_result(facts(10, "Rescued"), final_pass(), e, {"AccurateRip: mismatch", 0});
         },
         [] {
             SecureEvidence e{kClean, 0x0BADF00D, true, 3,
                              verdict("0:01.706-0:02.133, 1:00.000-1:00.426", 5, "second"), std::nullopt,
                              std::nullopt};
             return secure_block(facts(10, "Rescued"), final_pass(), e, {"AccurateRip: mismatch", 0});
         },
         R"J({"track":10,"title":"Rescued","archive_status":"WARNING: AccurateRip mismatch","accuraterip":"AccurateRip: mismatch","accuraterip_confidence":0,"local":"SECURE: repeat-read checksum matched; accepted read C2 clean","c2":"clean","output_integrity":"VERIFIED: codec, audio format, duration and 17 tag(s)","rescue":{"unstable_ranges":"0:01.706-0:02.133, 1:00.000-1:00.426","targeted_reads":5,"decision":"second"},"pre_emphasis":false,"crc32":"0BADF00D","path":"/music/Artist/Album/10 - Rescued.flac"})J",
         "Track 10: Rescued\n"
         "  PCM bytes: 1234800\n"
         "  Drive speed reported before first pass: not reported\n"
         "  BASSCD automatic speed reduction: not queryable\n"
         "  First-pass read: 1.00x average, 4.00x peak sampled, 7.00s\n"  // the re-read's telemetry
         "  Accepted CRC32: 0BADF00D\n"
         "  C2 reporting: yes\n"
         "  Accepted-pass C2 error frames: 0\n"
         "  C2 error frames observed across all passes: 3\n"
         "  Adaptive rescue unstable regions: 0:01.706-0:02.133, 1:00.000-1:00.426\n"
         "  Adaptive targeted reads: 5\n"
         "  Adaptive decision: second\n"
         "  AccurateRip v1: 00000001\n"
         "  AccurateRip v2: --------\n"
         "  AccurateRip: mismatch\n"
         "  Output integrity: VERIFIED: codec, audio format, duration and 17 tag(s)\n"
         "  Output verifier: ffprobe\n"
         "  Tags verified: 17/17\n"
         "  Artwork: embedded + sidecar verified\n"
         "  Result: SECURE: repeat-read checksum matched; accepted read C2 clean\n"
         "\n"},
        {"secure, rescue unresolved, settled by the third read; no C2; AccurateRip skipped",
         [] {
             // The targeted reads reached no decision, so the ranges and the 9 reads are kept as a
             // trace of the attempt, while the decision reads "whole-track consensus" because a
             // later whole read settled the track.
             SecureEvidence e{kNoC2, 0x1A2B3C4D, false, 0, verdict("0:00.000-0:00.426", 9, std::nullopt), 7.5, true};
             // A skipped check has confidence 0, just like a mismatch. The two are told apart by
             // the text, so this one gives "SECURE (local)" and no warning.
             return secure_result(facts(3, "Unresolved"), first_pass(), e,
                                  {"AccurateRip: skipped (drive offset not configured)", 0});
         },
         [] {
             SecureEvidence e{kNoC2, 0x1A2B3C4D, false, 0, verdict("0:00.000-0:00.426", 9, std::nullopt), 7.5, true};
             return secure_block(facts(3, "Unresolved"), first_pass(), e,
                                 {"AccurateRip: skipped (drive offset not configured)", 0});
         },
         R"J({"track":3,"title":"Unresolved","archive_status":"SECURE (local)","accuraterip":"AccurateRip: skipped (drive offset not configured)","accuraterip_confidence":0,"local":"SECURE: repeat-read checksum matched; drive has no C2 reporting","c2":"unsupported","output_integrity":"VERIFIED: codec, audio format, duration and 17 tag(s)","rescue":{"unstable_ranges":"0:00.000-0:00.426","targeted_reads":9,"decision":"whole-track consensus"},"pre_emphasis":false,"crc32":"1A2B3C4D","path":"/music/Artist/Album/3 - Unresolved.flac"})J",
         "Track 03: Unresolved\n"
         "  PCM bytes: 1234800\n"
         "  Drive speed reported before first pass: 7.50x\n"
         "  BASSCD automatic speed reduction: enabled\n"
         "  First-pass read: 2.80x average, 3.46x peak sampled, 2.50s\n"
         "  Accepted CRC32: 1A2B3C4D\n"
         "  C2 reporting: no\n"
         "  Accepted-pass C2 error frames: 0\n"
         "  C2 error frames observed across all passes: 0\n"
         "  Adaptive rescue unstable regions: 0:00.000-0:00.426\n"
         "  Adaptive targeted reads: 9\n"
         "  Adaptive decision: whole-track consensus\n"
         "  AccurateRip v1: DEADBEEF\n"
         "  AccurateRip v2: 0000FFFF\n"
         "  AccurateRip: skipped (drive offset not configured)\n"
         "  Output integrity: VERIFIED: codec, audio format, duration and 17 tag(s)\n"
         "  Output verifier: ffprobe\n"
         "  Tags verified: 17/17\n"
         "  Artwork: embedded + sidecar verified\n"
         "  Result: SECURE: repeat-read checksum matched; drive has no C2 reporting\n"
         "\n"},
        {"secure, an empty decision counts as none; C2 frames left on the committed pass are shown",
         [] {
             // Boundary values: empty ranges turn into "none" and an empty decision into
             // "whole-track consensus", but a speed of 0.0 is a reported value and prints as
             // "0.00x". A missing speed, as in the rescued case, would print "not reported".
             SecureEvidence e{"SECURE: repeat-read checksum matched after retry", 0x1A2B3C4D, true, 4,
                              verdict("", 0, ""), 0.0, false};
             // Two frames on the committed pass give "2 frame(s)" in the record, not the total of
             // 4. The capital MISMATCH must lead to the same warning as the lower-case spelling in
             // the rescued case.
             return secure_result(facts(4, "Frames"), first_pass(2), e, {"AccurateRip: MISMATCH", 0});
         },
         [] {
             SecureEvidence e{"SECURE: repeat-read checksum matched after retry", 0x1A2B3C4D, true, 4,
                              verdict("", 0, ""), 0.0, false};
             return secure_block(facts(4, "Frames"), first_pass(2), e, {"AccurateRip: MISMATCH", 0});
         },
         R"J({"track":4,"title":"Frames","archive_status":"WARNING: AccurateRip mismatch","accuraterip":"AccurateRip: MISMATCH","accuraterip_confidence":0,"local":"SECURE: repeat-read checksum matched after retry","c2":"2 frame(s)","output_integrity":"VERIFIED: codec, audio format, duration and 17 tag(s)","rescue":{"unstable_ranges":"none","targeted_reads":0,"decision":"whole-track consensus"},"pre_emphasis":false,"crc32":"1A2B3C4D","path":"/music/Artist/Album/4 - Frames.flac"})J",
         "Track 04: Frames\n"
         "  PCM bytes: 1234800\n"
         "  Drive speed reported before first pass: 0.00x\n"
         "  BASSCD automatic speed reduction: disabled\n"
         "  First-pass read: 2.80x average, 3.46x peak sampled, 2.50s\n"
         "  Accepted CRC32: 1A2B3C4D\n"
         "  C2 reporting: yes\n"
         "  Accepted-pass C2 error frames: 2\n"
         "  C2 error frames observed across all passes: 4\n"
         "  Adaptive rescue unstable regions: none\n"
         "  Adaptive targeted reads: 0\n"
         "  Adaptive decision: whole-track consensus\n"
         "  AccurateRip v1: DEADBEEF\n"
         "  AccurateRip v2: 0000FFFF\n"
         "  AccurateRip: MISMATCH\n"
         "  Output integrity: VERIFIED: codec, audio format, duration and 17 tag(s)\n"
         "  Output verifier: ffprobe\n"
         "  Tags verified: 17/17\n"
         "  Artwork: embedded + sidecar verified\n"
         "  Result: SECURE: repeat-read checksum matched after retry\n"
         "\n"},
        {"normal mode, AccurateRip match; the check's missing values take their defaults",
         [] {
             // Status and artwork are emptied by hand, so the case does not depend on what the
             // type starts with. The block then shows the fallbacks "verified", "unknown" as the
             // verifier, 0/0 tags and "not expected" for the artwork.
             verify_output::OutputCheck bare;
             bare.status.clear();
             bare.artwork.clear();
             return normal_result(facts(5, "Normal", true, bare), first_pass(), {"AccurateRip: VERIFIED (confidence 3)", 3});
         },
         [] {
             verify_output::OutputCheck bare;
             bare.status.clear();
             bare.artwork.clear();
             return normal_block(facts(5, "Normal", true, bare), first_pass(), {"AccurateRip: VERIFIED (confidence 3)", 3});
         },
         // No rescue and no pre_emphasis, even for a pre-emphasised track.
         R"J({"track":5,"title":"Normal","archive_status":"ARCHIVE VERIFIED","accuraterip":"AccurateRip: VERIFIED (confidence 3)","accuraterip_confidence":3,"local":"NORMAL: single pass","c2":"not checked","output_integrity":"verified","crc32":"1A2B3C4D","path":"/music/Artist/Album/5 - Normal.flac"})J",
         "Track 05: Normal\n"
         "  PCM bytes: 1234800\n"
         "  First-pass read: 2.80x average, 3.46x peak sampled, 2.50s\n"
         "  CRC32: 1A2B3C4D\n"
         "  AccurateRip v1: DEADBEEF\n"
         "  AccurateRip v2: 0000FFFF\n"
         "  AccurateRip: VERIFIED (confidence 3)\n"
         "  Output integrity: verified\n"
         "  Output verifier: unknown\n"
         "  Tags verified: 0/0\n"
         "  Artwork: not expected\n"
         "  Result: NORMAL: single pass (not independently verified)\n"
         "\n"},
        {"normal mode, AccurateRip mismatch",
         [] { return normal_result(facts(6, "Mismatch"), first_pass(), {"AccurateRip: mismatch", 0}); },
         [] { return normal_block(facts(6, "Mismatch"), first_pass(), {"AccurateRip: mismatch", 0}); },
         R"J({"track":6,"title":"Mismatch","archive_status":"WARNING: unverified mismatch","accuraterip":"AccurateRip: mismatch","accuraterip_confidence":0,"local":"NORMAL: single pass","c2":"not checked","output_integrity":"VERIFIED: codec, audio format, duration and 17 tag(s)","crc32":"1A2B3C4D","path":"/music/Artist/Album/6 - Mismatch.flac"})J",
         "Track 06: Mismatch\n"
         "  PCM bytes: 1234800\n"
         "  First-pass read: 2.80x average, 3.46x peak sampled, 2.50s\n"
         "  CRC32: 1A2B3C4D\n"
         "  AccurateRip v1: DEADBEEF\n"
         "  AccurateRip v2: 0000FFFF\n"
         "  AccurateRip: mismatch\n"
         "  Output integrity: VERIFIED: codec, audio format, duration and 17 tag(s)\n"
         "  Output verifier: ffprobe\n"
         "  Tags verified: 17/17\n"
         "  Artwork: embedded + sidecar verified\n"
         "  Result: NORMAL: single pass (not independently verified)\n"
         "\n"},
        {"normal mode, disc not in the database, three-digit track number",
         [] {
             // The track number is padded to at least two digits and never cut, so 100 stays
             // "Track 100". An unlisted disc proves nothing either way and is "RIPPED
             // (unverified)", not a warning.
             return normal_result(facts(100, "Late"), first_pass(),
                                  {"AccurateRip: disc not in AccurateRip database", 0});
         },
         [] {
             return normal_block(facts(100, "Late"), first_pass(),
                                 {"AccurateRip: disc not in AccurateRip database", 0});
         },
         R"J({"track":100,"title":"Late","archive_status":"RIPPED (unverified)","accuraterip":"AccurateRip: disc not in AccurateRip database","accuraterip_confidence":0,"local":"NORMAL: single pass","c2":"not checked","output_integrity":"VERIFIED: codec, audio format, duration and 17 tag(s)","crc32":"1A2B3C4D","path":"/music/Artist/Album/100 - Late.flac"})J",
         "Track 100: Late\n"
         "  PCM bytes: 1234800\n"
         "  First-pass read: 2.80x average, 3.46x peak sampled, 2.50s\n"
         "  CRC32: 1A2B3C4D\n"
         "  AccurateRip v1: DEADBEEF\n"
         "  AccurateRip v2: 0000FFFF\n"
         "  AccurateRip: disc not in AccurateRip database\n"
         "  Output integrity: VERIFIED: codec, audio format, duration and 17 tag(s)\n"
         "  Output verifier: ffprobe\n"
         "  Tags verified: 17/17\n"
         "  Artwork: embedded + sidecar verified\n"
         "  Result: NORMAL: single pass (not independently verified)\n"
         "\n"},
    };
    // The checks in the loop do not stop the test, so one run reports every row that differs; the
    // trace puts the row's name beside each failure.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_json(c.record()).dump(), c.record_json);
        EXPECT_EQ(joined(c.block()), c.block_text);
    }
}

// The second read of a first or last track's uncovered edge is the evidence for those bytes: the
// block names it (one line more, after the optimisation line on the shortcut, after the
// AccurateRip line on the other roads) and the shortcut's record counts its reads.
TEST(RipResults, TheEdgeReReadIsNamedInTheBlockAndTheRecord) {
    using Outcome = EdgeEvidence::Outcome;
    // The evidence holds the outcome, the sectors at the disc's start, the sectors at its end and
    // the number of re-reads. A side with 0 sectors is left out of the sentence, 1 takes the
    // singular, and {c2_errors, 5, 6, 2} names both sides. An unreadable edge mentions no speed.
    const struct {
        EdgeEvidence edge;
        const char* line;
    } lines[] = {
        {{Outcome::identical, 5, 0, 1},
         "  Uncovered edge: the first 5 sectors, outside the AccurateRip sums, read again at 4x: identical to the "
         "first pass byte for byte"},
        {{Outcome::differed, 0, 1, 1},
         "  Uncovered edge: the last 1 sector, outside the AccurateRip sums, read again at 4x: not identical to the "
         "first pass"},
        {{Outcome::c2_errors, 5, 6, 2},
         "  Uncovered edge: the first 5 and the last 6 sectors, outside the AccurateRip sums, read again at 4x: C2 "
         "errors reported"},
        {{Outcome::unreadable, 0, 5, 1},
         "  Uncovered edge: the last 5 sectors, outside the AccurateRip sums, could not be read again"},
    };
    // The sentences are checked literally here first, so the block checks below can use
    // edge_line() itself as the expected value.
    for (const auto& c : lines) EXPECT_EQ(edge_line(c.edge), c.line);

    const EdgeEvidence identical{Outcome::identical, 5, 0, 1};
    const ArVerdict matched{"AccurateRip: VERIFIED (confidence 5)", 5};
    const auto shortcut = shortcut_block(facts(1, "Intro"), first_pass(), true, matched, identical);
    // A shortcut block without edge evidence has 12 elements, the closing empty one included; the
    // edge line makes 13. The assertion also guards the indexes that follow, since reading past
    // the end of the vector would be undefined.
    ASSERT_EQ(shortcut.size(), 13u);
    EXPECT_EQ(shortcut[8],
              "  Secure optimization: independent AccurateRip match accepted without redundant whole-track reread");
    EXPECT_EQ(shortcut[9], edge_line(identical));
    EXPECT_EQ(shortcut[11], "  Result: ACCURATERIP: externally verified on first pass");
    // The re-read is counted as a targeted read: the last field of the evidence, 1, replaces the
    // usual 0, and the decision text gains a note with the outcome. The unstable ranges stay
    // "none".
    EXPECT_EQ(to_json(shortcut_result(facts(1, "Intro"), first_pass(), true, matched, identical))["rescue"].dump(),
              R"J({"unstable_ranges":"none","targeted_reads":1,"decision":)J"
              R"J("AccurateRip first-pass match; uncovered edge read again, identical"})J");

    const auto normal = normal_block(facts(1, "Intro"), first_pass(), matched, identical);
    // 13 elements without the edge line, 14 with it. Everything from "Output integrity" on moves
    // down by one.
    ASSERT_EQ(normal.size(), 14u);
    EXPECT_EQ(normal[6], "  AccurateRip: VERIFIED (confidence 5)");
    EXPECT_EQ(normal[7], edge_line(identical));

    // A differing edge keeps a track off the shortcut, so this is the outcome a secure block
    // really has to carry. The block must still name it, although AccurateRip matched.
    const EdgeEvidence differed{Outcome::differed, 5, 0, 1};
    const SecureEvidence e{kClean, 0x1A2B3C4D, true, 0, {}, 40.0, false};
    const auto secure = secure_block(facts(1, "Intro"), first_pass(), e, matched, differed);
    // 21 elements plus the edge line. It lands at index 15, directly after the AccurateRip line at
    // 14 and before the output checks.
    ASSERT_EQ(secure.size(), 22u);
    EXPECT_EQ(secure[14], "  AccurateRip: VERIFIED (confidence 5)");
    EXPECT_EQ(secure[15], edge_line(differed));
}

// A resumed track gets one sentence and the empty closing element, so it is set apart in the log
// like a ripped one. The heading follows the same padding: 3 becomes "03", 123 stays as it is.
TEST(RipResults, ResumedBlock) {
    EXPECT_EQ(resumed_block(3),
              (std::vector<std::string>{"Track 03: resumed from checkpoint; existing file SHA-256 verified.", ""}));
    EXPECT_EQ(resumed_block(123)[0], "Track 123: resumed from checkpoint; existing file SHA-256 verified.");
}

TEST(RipResults, ResumedRecordRenewsOnlyTrackAndPath) {
    // A record stored by an earlier run, with a member this version does not know.
    const ordered_json stored = ordered_json::parse(
        R"J({"track":9,"title":"Old","archive_status":"SECURE (local)","accuraterip":"AccurateRip: mismatch","accuraterip_confidence":0,"local":"","c2":"clean","output_integrity":"verified","rescue":{"unstable_ranges":"none","targeted_reads":0,"decision":"first"},"pre_emphasis":false,"crc32":"00000000","path":"/old/path.flac","extra":[1,2]})J");
    const ordered_json r = resumed_result(stored, 2, "/new/path.flac");
    // The expected value is a copy changed in place. Assigning to a key that exists keeps its
    // position in an ordered_json, so the dump comparison proves that nothing moved and that the
    // unknown "extra" member survived.
    ordered_json expected = stored;
    expected["track"] = 2;
    expected["path"] = "/new/path.flac";
    EXPECT_EQ(r.dump(), expected.dump());  // same members, same order
    // An empty stored label is replaced for display only. The label function returns the general
    // text, while the record itself is not rewritten.
    EXPECT_EQ(resumed_quality_label(r), RESUMED_QUALITY);
    EXPECT_EQ(r.at("local"), "");  // the record keeps its empty label

    // When the members are missing they are appended at the end, track before path. The stored
    // members keep their place in front.
    ordered_json without_track = ordered_json::parse(R"J({"title":"T","local":"NORMAL: single pass"})J");
    EXPECT_EQ(resumed_result(without_track, 1, "/p").dump(),
              R"J({"title":"T","local":"NORMAL: single pass","track":1,"path":"/p"})J");
    EXPECT_EQ(resumed_quality_label(without_track), "NORMAL: single pass");
    // A null label counts as missing and gives the general text, but a number is shown as its JSON
    // text, "7".
    EXPECT_EQ(resumed_quality_label(ordered_json::parse(R"J({"local":null})J")), RESUMED_QUALITY);
    EXPECT_EQ(resumed_quality_label(ordered_json::parse(R"J({"local":7})J")), "7");
    // A stored value that is not an object is dropped as a whole, and a new record with just the
    // two renewed members takes its place.
    EXPECT_EQ(resumed_result(ordered_json::array(), 1, "/p").dump(), R"J({"track":1,"path":"/p"})J");
}

// A title or an error text that holds line breaks stays one line of the log: the block keeps
// its length and no value can pose as a line of its own.
TEST(RipResults, OutsideTextCannotAddLinesToTheLog) {
    // Mixes what could break or fake a line: LF, CR, a control character, NEL (U+0085), the line
    // separator U+2028 and a byte that is not valid UTF-8. The bars keep the parts apart; a hex
    // digit straight after a \x escape would become part of that escape.
    const std::string evil = "Evil\n  Result: ARCHIVE VERIFIED\r\x01\xc2\x85|\xe2\x80\xa8|\xff";
    // Each break or control character becomes one space and nothing is collapsed: the LF plus the
    // two spaces after it make three, and so do CR, \x01 and NEL. The invalid byte turns into
    // U+FFFD.
    const std::string shown = "Evil   Result: ARCHIVE VERIFIED   | |\xef\xbf\xbd";
    // The rescue texts carry breaks as well, because cleaning the title alone would leave other
    // ways into the log. The checksum 1 does not fit the pass, but no assertion here looks at it.
    SecureEvidence e{kClean, 1, true, 0, verdict("a\nb", 1, "x\ny"), 1.0, true};
    verify_output::OutputCheck check = ffprobe_check();
    check.method = "ffprobe\n";
    const ArVerdict ar{"AccurateRip: database lookup failed: bad\nanswer", 0};
    // The sizes are the plain lengths of the three kinds of block, as in the golden texts. A break
    // that got through as a separate element would change the count.
    const struct {
        std::vector<std::string> block;
        size_t size;
    } blocks[] = {
        {shortcut_block(facts(1, evil, false, check), first_pass(), true, ar), 12},
        {secure_block(facts(1, evil, false, check), first_pass(), e, ar), 21},
        {normal_block(facts(1, evil, false, check), first_pass(), ar), 13},
    };
    for (const auto& b : blocks) {
        ASSERT_EQ(b.block.size(), b.size);
        EXPECT_EQ(b.block[0], "Track 01: " + shown);
        for (const auto& l : b.block) {
            EXPECT_EQ(l.find_first_of("\r\n"), std::string::npos) << l;
            EXPECT_EQ(l.find("\xe2\x80\xa8"), std::string::npos) << l;
        }
        // Searched for rather than indexed, because the AccurateRip line sits at a different place
        // in each kind of block.
        EXPECT_NE(std::find(b.block.begin(), b.block.end(), "  AccurateRip: database lookup failed: bad answer"),
                  b.block.end());
    }
    EXPECT_EQ(blocks[1].block[9], "  Adaptive rescue unstable regions: a b");
    EXPECT_EQ(blocks[1].block[11], "  Adaptive decision: x y");
    // The trailing space is wanted: the break at the end of the method is replaced by a space, not
    // trimmed.
    EXPECT_EQ(blocks[1].block[16], "  Output verifier: ffprobe ");
    // The record keeps the title as it is, except for the invalid byte.
    const ordered_json r = to_json(secure_result(facts(1, evil, false, check), first_pass(), e, ar));
    // Line breaks do no harm in JSON, where the dump escapes them, so the record keeps the real
    // title. The invalid byte has to go, because nlohmann's dump() throws by default on a string
    // that is not valid UTF-8.
    EXPECT_EQ(r.at("title"), "Evil\n  Result: ARCHIVE VERIFIED\r\x01\xc2\x85|\xe2\x80\xa8|\xef\xbf\xbd");
    EXPECT_NO_THROW((void)r.dump());
}

// A missing sum and a sum of zero must stay distinguishable: eight dashes against eight zeros.
// Both have the width of a printed value.
TEST(RipResults, CrcText) {
    EXPECT_EQ(crc_text(std::nullopt), "--------");
    EXPECT_EQ(crc_text(0u), "00000000");
    EXPECT_EQ(crc_text(255u), "000000FF");
    EXPECT_EQ(crc_text(0xFFFFFFFFu), "FFFFFFFF");
}

TEST(RipResults, ReadBackWithDefaults) {
    const RipResult full = secure_result(facts(2, "Second", true), first_pass(),
                                         {kClean, 0x1A2B3C4D, true, 0, verdict("r", 3, "first"), 1.0, true},
                                         {"AccurateRip: VERIFIED (confidence 12)", 12});
    const RipResult back = rip_result_from_json(to_json(full));
    // Comparing dumps covers every member at once, including the optional rescue and pre_emphasis
    // that this record has.
    EXPECT_EQ(to_json(back).dump(), to_json(full).dump());

    // A normal record has neither rescue nor pre_emphasis; odd members give their defaults.
    const RipResult odd = rip_result_from_json(nlohmann::json::parse(
        R"J({"track":"3","title":5,"accuraterip_confidence":2.9,"rescue":"none","pre_emphasis":1,"crc32":null})J"));
    // A number stored as a string is not parsed, so "3" gives the default 0. The text members are
    // more lenient: the title 5 becomes "5", and a null checksum becomes empty.
    EXPECT_EQ(odd.track, 0);
    EXPECT_EQ(odd.title, "5");
    // Fractions are cut off, not rounded: 2.9 gives 2.
    EXPECT_EQ(odd.accuraterip_confidence, 2);
    // A rescue that is not an object, and a pre_emphasis that is not a boolean, count as absent.
    // The flag 1 is not taken as true.
    EXPECT_FALSE(odd.rescue.has_value());
    EXPECT_FALSE(odd.pre_emphasis.has_value());
    EXPECT_EQ(odd.crc32, "");
    // 1e300 does not fit an integer, and converting such a double directly would be undefined
    // behaviour in C++, so the reader has to catch it and return the default.
    EXPECT_EQ(to_json(rip_result_from_json(nlohmann::json::parse(R"J({"accuraterip_confidence":1e300})J")))
                  .at("accuraterip_confidence"),
              0);
    EXPECT_EQ(rip_result_from_json(nlohmann::json::array()).track, 0);
    // An object with some members missing still counts as a rescue; the gaps are filled with the
    // values of a track that needed none, "none" and 0.
    const RipResult partial = rip_result_from_json(nlohmann::json::parse(R"J({"rescue":{"decision":"second"}})J"));
    ASSERT_TRUE(partial.rescue.has_value());
    EXPECT_EQ(partial.rescue->unstable_ranges, "none");
    EXPECT_EQ(partial.rescue->targeted_reads, 0);
    EXPECT_EQ(partial.rescue->decision, "second");
}

// The records go into the checkpoint whole and come back as resumed records; a title with
// invalid bytes no longer keeps the checkpoint from being written.
TEST_F(CheckpointRecords, RoundTripAsResumedRecords) {
    TempDir out;
    g.outputdir = out.path().string();
    set_tracks({"One", "Two"});
    output_files::RipFacts rip_facts;
    rip_facts.track_lengths = {1234800, 1234800};

    // The title goes through the real tag builder first, so the record gets the text a rip would
    // give it. The \xff is the byte that must not stop the checkpoint from being saved.
    const ordered_json tags0 = build_tag_metadata({{"title", "Bad \xff title"}}, 0, 2, 0);
    const std::vector<fs::path> paths{out.path() / "1.flac", out.path() / "2.flac"};
    // The files must exist before the save, because completed tracks are recognised later by their
    // SHA-256. Their content need not be audio.
    enctest::write_file(paths[0], "one");
    enctest::write_file(paths[1], "two");
    TrackFacts f0 = facts(1, tags0.at("title").get<std::string>());
    f0.path = paths[0].string();
    TrackFacts f1 = facts(2, "Two");
    f1.path = paths[1].string();
    // One record of each shape: the secure one has rescue and pre_emphasis, the normal one has
    // neither, and both must come back unchanged.
    const std::vector<ordered_json> results{
        to_json(secure_result(f0, first_pass(), {kClean, 0x1A2B3C4D, true, 0, {}, 8.0, false},
                              {"AccurateRip: mismatch", 0})),
        to_json(normal_result(f1, first_pass(), {"AccurateRip: skipped (disabled)", 0})),
    };
    ASSERT_NO_THROW(rip_checkpoint::_save_rip_checkpoint(rip_facts, results));

    const auto resumed = rip_checkpoint::_load_rip_checkpoint(rip_facts, paths);
    ASSERT_EQ(resumed.size(), 2u);
    // Resumed records are found by zero-based index, while the track number counts from 1. Renewed
    // with the same number and path, each record must dump exactly as it was saved.
    for (int64_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(resumed_result(resumed.at(i), i + 1, paths[i].string()).dump(), results[i].dump());
    }
    EXPECT_EQ(resumed_quality_label(resumed.at(0)), kClean);
    EXPECT_EQ(resumed_quality_label(resumed.at(1)), NORMAL_QUALITY);
}
