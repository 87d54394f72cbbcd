// Whole rips without a window, through the real CD layer on virtual discs, the real ffmpeg and
// the loopback AccurateRip server: the album is verified end to end (files, manifest, documents,
// announcements), and every way a rip can end is checked for its state, its user text, what it
// leaves on the disk and the drive it hands back (door unlocked, maximum speed).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <stdexcept>

#include "core/fsutil.h"
#include "core/kerv_archive.h"
#include "core/kerv_hardening.h"
#include "core/kerv_paths.h"
#include "core/kerv_process.h"
#include "output/checkpoint.h"
#include "rip/album_lock.h"
#include "rip/disc_check.h"
#include "rip/folder_archive.h"
#include "rip/output_plan.h"
#include "rip/rip_run.h"
#include "child_processes.h"
#include "rip_worker_fixture.h"

using kerv_core::RipState;
using nlohmann::json;
using riptest::DiscSetup;
using riptest::PortableData;
using riptest::RipWorkerTest;
namespace fs = std::filesystem;

namespace {

constexpr const char* kCleanLabel = "SECURE: repeat-read checksum matched; accepted read C2 clean";

json read_json(const fs::path& file) { return json::parse(kerv::fsutil::read_file(file)); }

std::vector<std::string> read_lines(const fs::path& file) {
    std::vector<std::string> lines;
    std::string text = kerv::fsutil::read_file(file), line;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line.push_back(c);
        }
    }
    return lines;
}

bool contains(const std::vector<std::string>& lines, const std::string& l) {
    return std::find(lines.begin(), lines.end(), l) != lines.end();
}

// An unstable fault on 10 sectors in the middle of track `track` (0-based) of 300-sector tracks.
json unstable(int track, std::optional<std::vector<int>> reads) {
    json f = {{"kind", "unstable"}, {"lba", track * 300 + 140}, {"count", 10}, {"seed", 5}};
    if (reads) f["reads"] = *reads;
    return f;
}

// Puts the shell script `script` as `program` in the folder `bin` and that folder first on the
// search path, while the returned object lives: the rip runs the stand-in instead of the program.
[[nodiscard]] ScopedEnv stand_in(const TempDir& bin, const std::string& program, const std::string& script) {
    std::ofstream(bin.path() / program) << "#!/bin/sh\n" << script;
    fs::permissions(bin.path() / program, fs::perms::owner_all);
    const std::string path = bin.path().string() + ":" + std::getenv("PATH");
    return ScopedEnv("PATH", path.c_str());
}

// An ffmpeg script that runs the `real` one, and on track 2's run (known by its title) then runs
// `after` on its output "$out" (the file's descriptor, "/proc/self/fd/N", open in this shell as
// well) and exits 0.
std::string ffmpeg_then_on_track_2(const fs::path& real, const std::string& after) {
    return "case \"$*\" in *'title=Song 2 '*) for a; do out=\"$a\"; done\n"
           "  '" + real.string() + "' \"$@\" || exit $?\n"
           "  " + after + "; exit 0;;\nesac\n"
           "exec '" + real.string() + "' \"$@\"\n";
}

}  // namespace

// A 4-track disc in a drive whose read offset (6) the offset page names, with a database file made
// from the disc's own audio: every track takes the AccurateRip shortcut, every file decodes to
// exactly the image's audio, the manifest's sums match the files and every document is there.
TEST_F(RipWorkerTest, ASecureRipOfAnAlbumTheDatabaseConfirms) {
    load({});
    run();

    ASSERT_EQ(state(), RipState::COMPLETE) << frame_.rip_error().value_or("");
    EXPECT_EQ(frame_.ripprocess.load(), 100);
    EXPECT_EQ(frame_.rip_error(), std::nullopt);
    EXPECT_EQ(frame_.rip_summary(), "4/4 tracks are AccurateRip archive-verified; 0/4 passed Kerv secure repeat-read "
                                    "verification.");

    const auto results = frame_.rip_results();
    ASSERT_EQ(results.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i]["track"], i + 1);
        EXPECT_EQ(results[i]["archive_status"], "ARCHIVE VERIFIED");
        EXPECT_EQ(results[i]["accuraterip"], "AccurateRip: VERIFIED (confidence 7)");
        EXPECT_EQ(results[i]["local"], "ACCURATERIP: externally verified on first pass");
        EXPECT_EQ(results[i]["path"], track_file(i).string());
        EXPECT_TRUE(decode(track_file(i)) == image_track(i));
    }

    // The manifest's SHA-256 of every track is the file's.
    const json manifest = read_json(*frame_.archive_manifest_path());
    ASSERT_EQ(manifest["tracks"].size(), 4u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(manifest["tracks"][i]["sha256"], rip_checkpoint::_sha256_file(track_file(i)));
    EXPECT_EQ(fs::path(*frame_.archive_manifest_path()), album_dir() / "Kerv Archive Manifest.json");
    EXPECT_TRUE(fs::is_regular_file(album_dir() / "Kerv CD Rip.cue"));
    EXPECT_TRUE(fs::is_regular_file(album_dir() / "Kerv Disc Archaeology.txt"));
    EXPECT_EQ(g.cue_sheet_path, (album_dir() / "Kerv CD Rip.cue").string());

    // The rip log: header, preparation blocks, the track blocks, the documents; the manifest line last.
    ASSERT_EQ(frame_.rip_log_path(), (album_dir() / "Kerv CD Rip.log").string());
    const auto log = read_lines(*frame_.rip_log_path());
    ASSERT_GT(log.size(), 20u);
    EXPECT_EQ(log[0], "Kerv CD Vizoro secure rip log");
    EXPECT_EQ(log[2], "Album: Test Album");
    EXPECT_EQ(log[5], "Mode: secure (repeat-read + C2 when available)");
    EXPECT_TRUE(contains(log, "Preflight: ffmpeg OK"));
    EXPECT_TRUE(contains(log, "AccurateRip disc ID: " + disc_->text()));
    EXPECT_TRUE(contains(log, "Drive read offset: +6 samples"));
    EXPECT_TRUE(contains(log, "AccurateRip status: ready"));
    EXPECT_TRUE(contains(log, "Track 04: Song 4"));
    EXPECT_EQ(log.back(), "Archive manifest: " + *frame_.archive_manifest_path());

    // Announcements, in their order.
    const std::vector<std::string> expected = {
        "Preparing secure rip and calculating disc information.",
        "Track 1 of 4 matched AccurateRip on the first read. No second full read was needed.",
        "Track 1 of 4 completed. ARCHIVE VERIFIED",
        "Track 4 of 4 completed. ARCHIVE VERIFIED",
        "Calculating ReplayGain. This does not alter the audio samples.",
    };
    size_t at = 0;
    for (const auto& m : recorder.announcements)
        if (at < expected.size() && m == expected[at]) ++at;
    EXPECT_EQ(at, expected.size()) << "missing: " << (at < expected.size() ? expected[at] : "");
    EXPECT_EQ(recorder.etas.front(), "Ripping track 1 of 4...");
    EXPECT_EQ(recorder.gauge_resets, 4);

    // The checkpoint is gone, the drive unlocked and at its maximum speed, nothing half-written left.
    EXPECT_FALSE(fs::exists(rip_checkpoint::_rip_checkpoint_path()));
    EXPECT_FALSE(door_locked());
    EXPECT_EQ(drive_speed(), 7056u);
    EXPECT_TRUE(part_files(out_.path()).empty());

    // The session went through the states in order and never verified.
    std::vector<std::string> states;
    const auto snapshot = frame_.rip_session()->snapshot();
    for (const auto& e : snapshot["events"]) states.push_back(e["state"]);
    EXPECT_EQ(states, (std::vector<std::string>{"idle", "preparing", "ripping", "finalizing", "complete"}));
}

// No database entry, and an unstable region on the first read of track 2: the verification read
// disagrees, the block rescue re-reads the region and sides with the second pass, the track is
// read once more and the file holds the true audio.
TEST_F(RipWorkerTest, AnUnstableFirstReadIsRescuedFromTheSecondPass) {
    riptest::DiscSetup s;
    s.in_database = false;
    s.faults = json::array({unstable(1, std::vector<int>{1})});
    load(s);
    run();

    ASSERT_EQ(state(), RipState::COMPLETE) << frame_.rip_error().value_or("");
    const auto results = frame_.rip_results();
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[1]["rescue"]["decision"], "second");
    EXPECT_GT(results[1]["rescue"]["targeted_reads"].get<int>(), 0);
    EXPECT_NE(results[1]["rescue"]["unstable_ranges"], "none");
    EXPECT_EQ(results[1]["local"], kCleanLabel);
    EXPECT_EQ(results[1]["archive_status"], "SECURE (local)");
    EXPECT_EQ(results[1]["accuraterip"], "AccurateRip: disc not in AccurateRip database");
    EXPECT_EQ(results[0]["rescue"]["decision"], "whole-track consensus");
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(decode(track_file(i)) == image_track(i)) << i;
    EXPECT_TRUE(recorder.said("Verifying track 2 of 4."));
    EXPECT_TRUE(recorder.said("Re-ripping track 2 from the accepted secure audio consensus."));
    EXPECT_EQ(frame_.rip_summary(), "0/4 tracks are AccurateRip archive-verified; 4/4 passed Kerv secure repeat-read "
                                    "verification.");
    const auto log = read_lines(*frame_.rip_log_path());
    EXPECT_TRUE(contains(log, "  Adaptive decision: second"));
}

// A disc without titles (no CD-Text, no lookup) names each track "Track 01" alike in its file
// name, its title tag, its record and the cue sheet.
TEST_F(RipWorkerTest, UntitledTracksAreNamedAndTaggedAlike) {
    load({});
    for (auto& t : g.tracks) t["title"] = "";
    g.tracks[1]["title"] = "  ";
    run();
    ASSERT_EQ(state(), RipState::COMPLETE) << frame_.rip_error().value_or("");
    const auto results = frame_.rip_results();
    ASSERT_EQ(results.size(), 4u);
    const std::string cue = read_all(album_dir() / "Kerv CD Rip.cue");
    for (int i = 0; i < 4; ++i) {
        char title[16];
        std::snprintf(title, sizeof title, "Track %02d", i + 1);
        const std::string name = std::string(title).substr(6) + " - " + title + ".flac";
        SCOPED_TRACE(name);
        EXPECT_EQ(results[i]["path"], (album_dir() / name).string());
        EXPECT_EQ(results[i]["title"], title);
        const auto probe = kerv_process::run({"ffprobe", "-v", "error", "-show_entries", "format_tags=title", "-of",
                                              "default=nw=1:nk=1", (album_dir() / name).string()});
        EXPECT_EQ(probe.stdout_text, std::string(title) + "\n");
        EXPECT_NE(cue.find("FILE \"" + name + "\""), std::string::npos) << cue;
        EXPECT_NE(cue.find("TITLE \"" + std::string(title) + "\""), std::string::npos) << cue;
    }
}

// A folder that holds a track's file name stops the rip at that track with a sentence of the
// program's own, naming the folder; the folder and what it holds stay, and no ".part" is left.
TEST_F(RipWorkerTest, AFolderAtATrackNameFailsWithASentence) {
    load({});
    const fs::path folder = track_file(1);
    fs::create_directories(folder);
    std::ofstream(folder / "keep.txt") << "mine";
    run();

    ASSERT_EQ(state(), RipState::FAILED);
    EXPECT_EQ(frame_.rip_error(), "Track 2 could not be saved: a folder already has its file name, " +
                                      folder.string() + ". Move or rename that folder, then rip again.");
    EXPECT_EQ(read_all(folder / "keep.txt"), "mine");
    EXPECT_TRUE(part_files(out_.path()).empty());
    EXPECT_TRUE(fs::is_regular_file(track_file(0)));
}

// A region that reads differently every time: three whole reads of track 1 disagree and the rip
// fails with the sentence that names them; no track file, no ".part", no album documents, the
// rip log holds the failure line and the checkpoint of nothing committed is not written.
TEST_F(RipWorkerTest, AnAlwaysUnstableTrackFailsTheRipAndLeavesNoHalfAlbum) {
    riptest::DiscSetup s;
    s.in_database = false;
    s.faults = json::array({unstable(0, std::nullopt)});
    load(s);
    run();

    ASSERT_EQ(state(), RipState::FAILED);
    const std::string error = frame_.rip_error().value_or("");
    EXPECT_TRUE(error.starts_with("Track 1 could not be read consistently after secure rescue (CRC32 ")) << error;
    EXPECT_TRUE(error.ends_with(").")) << error;
    EXPECT_EQ(detail(), error);
    EXPECT_TRUE(part_files(out_.path()).empty());
    EXPECT_FALSE(fs::exists(track_file(0)));
    EXPECT_FALSE(fs::exists(album_dir() / "Kerv Archive Manifest.json"));
    EXPECT_FALSE(fs::exists(album_dir() / "Kerv CD Rip.cue"));
    ASSERT_EQ(frame_.rip_log_path(), (album_dir() / "Kerv CD Rip.log").string());
    const auto log = read_lines(*frame_.rip_log_path());
    EXPECT_EQ(log.back(), "FAILED: " + error);
    EXPECT_FALSE(door_locked());
    EXPECT_EQ(drive_speed(), 7056u);
    EXPECT_TRUE(frame_.rip_results().empty());
}

// A track whose stream delivers less than the table of contents gives it is a failed read, on
// whichever pass it happens (every pass, or only the verification read, or only the final re-read
// of a secure track), even when AccurateRip cannot see the missing end of the last track. The
// rip fails with the early-end sentence; the tracks before stay committed, and nothing of the
// short track is left.
TEST_F(RipWorkerTest, AShortReadOfATrackIsAFailedReadOnEveryPass) {
    const json short_track2 = {{"kind", "short"}, {"track", 2}, {"bytes", 2000}};
    struct Case {
        const char* name;
        bool in_database;
        json faults;                 // from the start
        const char* add_short_when;  // an announcement after which track 2 reads short; nullptr: never
        int short_track;             // 1-based
        size_t committed;
    } cases[] = {
        {"last track, every pass, in the database", true,
         json::array({{{"kind", "short"}, {"track", 4}, {"bytes", 2000}}}), nullptr, 4, 3},
        {"middle track, every pass, not in the database", false, json::array({short_track2}), nullptr, 2, 1},
        {"only the verification read", false, json::array(), "Verifying track 2 of 4.", 2, 1},
        {"only the final re-read", false, json::array({unstable(1, std::vector<int>{1})}),
         "Re-ripping track 2 from the accepted secure audio consensus.", 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        riptest::DiscSetup s;
        s.in_database = c.in_database;
        s.faults = c.faults;
        load(s);
        TempDir out;
        g.outputdir = out.path().string();
        recorder.on_announce = [&](const std::string& m) {
            if (c.add_short_when && m == c.add_short_when) {
                json faults = c.faults;
                faults.push_back(short_track2);
                set_drive(faults);
            }
        };
        run();
        recorder.on_announce = nullptr;

        ASSERT_EQ(state(), RipState::FAILED);
        EXPECT_EQ(frame_.rip_error(), "CD stream ended early (703600/705600 bytes)");
        const auto results = frame_.rip_results();
        EXPECT_EQ(results.size(), c.committed);
        for (const auto& r : results) EXPECT_NE(r["track"], c.short_track);
        const fs::path album = out.path() / "Test Artist" / "Test Album";
        for (int i = 0; i < 4; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "%02d - Song %d.flac", i + 1, i + 1);
            EXPECT_EQ(fs::exists(album / name), static_cast<size_t>(i) < c.committed) << name;
        }
        EXPECT_TRUE(part_files(out.path()).empty());
        EXPECT_FALSE(fs::exists(album / "Kerv Archive Manifest.json"));
    }
}

// The disc in the drive is not the prepared one any more: swapped for a disc of the same table
// of contents (other audio), taken out before a track or during one, or swapped after the last
// track. The rip fails with the changed-disc sentence before anything of the other disc (or of
// the disc's absence) is committed; the tracks finished before stay, and no album document is
// written.
TEST_F(RipWorkerTest, ADiscChangedDuringTheRipFailsItAndKeepsNothingOfTheOtherDisc) {
    load({});
    // Same track count, starts and lengths, other audio.
    discmaker::DiscSpec twin = discmaker::simple_disc(4, 300, 99);
    twin.name = "twin";
    const fs::path twin_cue = drives_.make_disc(twin);
    struct Case {
        const char* name;
        std::function<void()> arrange;
        size_t committed;
    } cases[] = {
        {"swapped before track 2",
         [&] {
             recorder.on_eta = [&](const std::string& m) {
                 if (m.starts_with("Ripping track 2 of 4")) set_drive(json::array(), twin_cue);
             };
         },
         1},
        {"taken out before track 3",
         [&] {
             recorder.on_eta = [&](const std::string& m) {
                 if (m.starts_with("Ripping track 3 of 4")) set_drive(json::array(), fs::path());
             };
         },
         2},
        {"taken out while track 2 is read",
         [&] {
             int calls = 0;
             recorder.on_progress = [&, calls]() mutable {
                 if (++calls == 2) set_drive(json::array(), fs::path());
             };
         },
         1},
        {"swapped after the last track",
         [&] {
             recorder.on_announce = [&](const std::string& m) {
                 if (m.starts_with("Track 4 of 4 completed.")) set_drive(json::array(), twin_cue);
             };
         },
         4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_drive(json::array());
        refresh();
        TempDir out;
        g.outputdir = out.path().string();
        c.arrange();
        run();
        recorder.on_eta = nullptr;
        recorder.on_progress = nullptr;
        recorder.on_announce = nullptr;

        ASSERT_EQ(state(), RipState::FAILED);
        EXPECT_EQ(frame_.rip_error(), rip_worker::DISC_CHANGED_TEXT);
        EXPECT_EQ(frame_.rip_results().size(), c.committed);
        const fs::path album = out.path() / "Test Artist" / "Test Album";
        for (int i = 0; i < 4; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "%02d - Song %d.flac", i + 1, i + 1);
            const fs::path file = album / name;
            if (static_cast<size_t>(i) < c.committed) {
                EXPECT_TRUE(decode(file) == image_track(i)) << name;
            } else {
                EXPECT_FALSE(fs::exists(file)) << name;
            }
        }
        EXPECT_TRUE(part_files(out.path()).empty());
        EXPECT_FALSE(fs::exists(album / "Kerv Archive Manifest.json"));
        EXPECT_FALSE(fs::exists(album / "Kerv CD Rip.cue"));
        const auto log = read_lines(album / "Kerv CD Rip.log");
        EXPECT_EQ(log.back(), std::string("FAILED: ") + rip_worker::DISC_CHANGED_TEXT);
        EXPECT_FALSE(door_locked());
    }
}

// An abort after track 2: ABORTED with the cancel text, no rip log, the two committed files and
// the checkpoint kept; the next rip of the disc resumes them and the album it leaves is
// byte-identical to one ripped without a break, even with a ".part" file a killed run left.
TEST_F(RipWorkerTest, AnAbortKeepsTheCheckpointAndTheNextRipResumesToTheSameFiles) {
    load({});
    // The uninterrupted rip, into a folder of its own.
    TempDir whole;
    g.outputdir = whole.path().string();
    run();
    ASSERT_EQ(state(), RipState::COMPLETE) << frame_.rip_error().value_or("");
    const fs::path whole_album = whole.path() / "Test Artist" / "Test Album";

    // The interrupted rip: the abort command's two steps when track 2 is done.
    g.outputdir = out_.path().string();
    recorder.on_announce = [this](const std::string& m) {
        if (m.starts_with("Track 2 of 4 completed.")) {
            g.stop = 1;
            frame_.rip_session()->request_cancel();
        }
    };
    run();
    ASSERT_EQ(state(), RipState::ABORTED);
    EXPECT_EQ(detail(), "Rip cancelled by user");
    EXPECT_EQ(frame_.rip_error(), std::nullopt);
    EXPECT_EQ(frame_.ripprocess.load(), 50);
    EXPECT_TRUE(fs::exists(track_file(0)));
    EXPECT_TRUE(fs::exists(track_file(1)));
    EXPECT_FALSE(fs::exists(track_file(2)));
    EXPECT_FALSE(fs::exists(album_dir() / "Kerv CD Rip.log"));
    EXPECT_TRUE(fs::exists(rip_checkpoint::_rip_checkpoint_path()));
    EXPECT_FALSE(door_locked());
    EXPECT_EQ(drive_speed(), 7056u);

    // What a killed run leaves behind: a half-written ".part" of the track it was on.
    { std::ofstream(track_file(2).string() + ".part") << "half a track"; }

    g.stop = 0;
    recorder.on_announce = nullptr;
    recorder.announcements.clear();
    run();
    ASSERT_EQ(state(), RipState::COMPLETE) << frame_.rip_error().value_or("");
    EXPECT_TRUE(recorder.said("An interrupted rip was found. Kerv verified 2 completed track file(s) and will resume "
                              "the remaining tracks."));
    EXPECT_TRUE(recorder.said("Track 1 of 4 was already completed and passed checkpoint verification; skipping it."));
    EXPECT_FALSE(recorder.said("Track 1 of 4 completed. ARCHIVE VERIFIED"));
    EXPECT_TRUE(recorder.said("Track 3 of 4 completed. ARCHIVE VERIFIED"));
    const auto log = read_lines(*frame_.rip_log_path());
    EXPECT_TRUE(contains(log, "Resume checkpoint: 2 previously completed track(s) verified by SHA-256."));
    EXPECT_TRUE(contains(log, "Track 02: resumed from checkpoint; existing file SHA-256 verified."));
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(read_all(track_file(i)) == read_all(whole_album / track_file(i).filename()));
    }
    EXPECT_EQ(frame_.rip_results().size(), 4u);
    EXPECT_EQ(frame_.rip_summary(), "4/4 tracks are AccurateRip archive-verified; 0/4 passed Kerv secure repeat-read "
                                    "verification.");
    EXPECT_TRUE(part_files(out_.path()).empty());
    EXPECT_FALSE(fs::exists(rip_checkpoint::_rip_checkpoint_path()));
}

namespace {

size_t thread_count() {
    size_t n = 0;
    for (auto it = fs::directory_iterator("/proc/self/task"); it != fs::directory_iterator(); ++it) ++n;
    return n;
}

}  // namespace

// The first pass reads ahead of the encoder on a thread of its own, and the next track's encoder
// is started while a track is encoded (track 3's ".part" file is there while track 2 is read).
// An abort while track 2 is read and encoded, and a read error in the middle of track 2, end the
// rip as they did when the reads and the encoder took turns (ABORTED without a log, or FAILED with
// the drive's own error; track 1 kept, no ".part" file), and no thread and no child process of
// the rip is left when it has ended.
TEST_F(RipWorkerTest, TheReadAheadEndsWithTheRip) {
    const struct {
        const char* name;
        bool abort;
        json faults;
    } cases[] = {
        {"abort during track 2", true, json::array()},
        // Track 2's sectors 1500-2999: the error sits in its third chunk, on every read.
        {"read error in track 2", false, json::array({{{"kind", "error"}, {"lba", 2500}, {"count", 1}, {"code", 37}}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        riptest::DiscSetup s;
        s.sectors = 1500;  // four chunks a track
        s.faults = c.faults;
        load(s);
        TempDir out;
        g.outputdir = out.path().string();
        int64_t progress = 0;
        bool next_encoder_waits = false;
        const fs::path album = out.path() / "Test Artist" / "Test Album";
        recorder.on_progress = [&] {
            // Track 1's pass reports four chunks; the fifth is track 2's first.
            if (++progress == 5) {
                next_encoder_waits = fs::exists(album / "03 - Song 3.flac.part");
                if (c.abort) {
                    g.stop = 1;
                    frame_.rip_session()->request_cancel();
                }
            }
        };
        const size_t threads_before = thread_count();
        run();
        recorder.on_progress = nullptr;
        g.stop = 0;
        if (c.abort) {
            ASSERT_EQ(state(), RipState::ABORTED);
            EXPECT_EQ(detail(), "Rip cancelled by user");
        } else {
            ASSERT_EQ(state(), RipState::FAILED);
            EXPECT_EQ(frame_.rip_error(), "BASS CD read failed (error 37)");
        }
        EXPECT_EQ(thread_count(), threads_before);
        EXPECT_TRUE(next_encoder_waits);
        EXPECT_TRUE(child_processes::of_this_process().empty());
        EXPECT_TRUE(fs::exists(album / "01 - Song 1.flac"));
        EXPECT_FALSE(fs::exists(album / "02 - Song 2.flac"));
        EXPECT_TRUE(part_files(out.path()).empty());
        EXPECT_FALSE(fs::exists(album / "Kerv Archive Manifest.json"));
    }
}

// What runs cut short left under the temporary names of this rip's own files (a document's
// half-written replacement, a ".part" track, a ReplayGain copy, the scan's list, a checkpoint's
// replacement) is gone after the next rip into the folder. Temporary names of files this rip does
// not plan stay: the album folder may be the output folder itself, where a browser's unfinished
// "Some Song.mp3.part" is none of the rip's business; so do a user's files with names alike, and a
// link at such a name with its target.
TEST_F(RipWorkerTest, TheNextRipRemovesLeftoversOfItsOwnTemporaryNames) {
    load({});
    run();
    ASSERT_EQ(state(), RipState::COMPLETE) << frame_.rip_error().value_or("");
    TempDir elsewhere;
    const fs::path victim = elsewhere.path() / "victim";
    { std::ofstream(victim) << "keep me"; }
    const fs::path hidden = album_dir() / "Hidden audio";
    fs::create_directories(hidden);
    const std::vector<fs::path> own = {
        album_dir() / "Kerv Archive Manifest.json.q1W2e3R4t5Y6.tmp",
        album_dir() / "03 - Song 3.flac.part",
        album_dir() / "01 - Song 1.flac.replaygain.flac",
        album_dir() / ".kerv_replaygain_concat.txt",
        album_dir() / "Kerv CD Rip.cue.A1b2C3d4E5f6.tmp",
        out_.path() / ".Kerv Rip Checkpoint.json.Zz9Yy8Xx7Ww6.tmp",
    };
    const std::vector<fs::path> users = {
        album_dir() / "notes.tmp",
        album_dir() / "mix.part",
        album_dir() / "Kerv Rip Manifest.json.backup.tmp",
        album_dir() / "Some Song.mp3.part",
        album_dir() / "07 - Another Song.flac.part",
        album_dir() / "Other.json.q1W2e3R4t5Y6.tmp",
        hidden / "00 - Hidden track before Track 1.flac.A1b2C3d4E5f6.tmp",  // no hidden track on this disc
        out_.path() / "other.json.Zz9Yy8Xx7Ww6.tmp",  // the output folder holds other albums' work
    };
    for (const auto& p : own) std::ofstream(p) << "left over";
    for (const auto& p : users) std::ofstream(p) << "the user's";
    fs::create_symlink(victim, album_dir() / "04 - Song 4.flac.part");

    run();
    ASSERT_EQ(state(), RipState::COMPLETE) << frame_.rip_error().value_or("");
    for (const auto& p : own) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
    for (const auto& p : users) EXPECT_EQ(read_all(p), "the user's") << p;
    EXPECT_TRUE(fs::is_symlink(album_dir() / "04 - Song 4.flac.part"));
    EXPECT_TRUE(read_all(victim) == "keep me");
}

// Track 2's file fails its check while track 3 is already being read: the rip fails with the
// check's sentence, as if the tracks had been taken one at a time. Track 1 stays committed and in
// the checkpoint; nothing of tracks 2 and 3 is left, neither file nor ".part", and nothing after
// track 1 was announced as completed.
TEST_F(RipWorkerTest, AFileCheckThatFailsWhileTheNextTrackIsReadFailsTheRip) {
    load({});
    TempDir bin;
    const auto real = kerv_process::find_program("ffmpeg");
    ASSERT_TRUE(real);
    // Track 2's encoder overwrites the file's FLAC marker once done.
    const ScopedEnv env = stand_in(bin, "ffmpeg", ffmpeg_then_on_track_2(*real, "printf JUNK 1<>\"$out\""));
    run();

    ASSERT_EQ(state(), RipState::FAILED);
    EXPECT_EQ(frame_.rip_error(), "Encoded output could not be read: it is not a FLAC file (it does not begin with the "
                                  "FLAC stream marker).");
    EXPECT_TRUE(fs::exists(track_file(0)));
    EXPECT_FALSE(fs::exists(track_file(1)));
    EXPECT_FALSE(fs::exists(track_file(2)));
    EXPECT_TRUE(part_files(out_.path()).empty());
    EXPECT_TRUE(child_processes::of_this_process().empty());
    EXPECT_EQ(frame_.rip_results().size(), 1u);
    EXPECT_TRUE(recorder.said("Track 1 of 4 completed. ARCHIVE VERIFIED"));
    for (const auto& m : recorder.announcements) {
        EXPECT_FALSE(m.starts_with("Track 2 of 4 completed")) << m;
        EXPECT_FALSE(m.starts_with("Track 3 of 4")) << m;
    }
    const json checkpoint = read_json(rip_checkpoint::_rip_checkpoint_path());
    EXPECT_EQ(checkpoint.dump().find("02 - Song 2"), std::string::npos);
    EXPECT_NE(checkpoint.dump().find("01 - Song 1"), std::string::npos);
    EXPECT_FALSE(door_locked());
    EXPECT_EQ(drive_speed(), 7056u);
}

// A FLAC rip checks every file in the program: with ffprobe on the search path, not one run of it
// (which would note itself), and the rip log names the in-process reader and the embedded cover,
// compared with the sidecar byte for byte. (Normal mode: every track block shows its verifier.)
TEST_F(RipWorkerTest, AFlacRipChecksItsFilesWithoutFfprobe) {
    load({});
    g.secure_rip = false;
    const fs::path jpg = out_.path() / "made.jpg";
    const auto made = kerv_process::run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=blue:s=16x16",
                                         "-frames:v", "1", jpg.string()});
    ASSERT_EQ(made.exit_code, 0) << made.stderr_text;
    g.set_cover_art(kerv::fsutil::read_file(jpg), "jpg");
    fs::remove(jpg);
    TempDir bin;
    const auto real = kerv_process::find_program("ffprobe");
    ASSERT_TRUE(real);
    const ScopedEnv env = stand_in(bin, "ffprobe",
                                   "echo \"$*\" >> '" + (bin.path() / "ran").string() + "'\nexec '" +
                                       real->string() + "' \"$@\"\n");
    run();
    g.clear_cover_art();

    ASSERT_EQ(state(), RipState::COMPLETE) << frame_.rip_error().value_or("");
    EXPECT_FALSE(fs::exists(bin.path() / "ran")) << "ffprobe ran";
    const auto log = read_lines(*frame_.rip_log_path());
    EXPECT_EQ(std::count(log.begin(), log.end(), "  Output verifier: in-process FLAC reader"), 4);
    EXPECT_EQ(std::count(log.begin(), log.end(), "  Artwork: embedded + sidecar verified"), 4);
}

// The encoder leaves track 2's file cut to half and exits 0 without a word, as it does when the disk
// fills at its final flush: the file still probes as whole (its header has the full length), but
// it does not decode to the audio that was read. The rip fails with the comparison's sentence and
// track 2 is never committed.
TEST_F(RipWorkerTest, AnEncodedFileThatDoesNotDecodeToTheReadAudioFailsTheRip) {
    load({});
    TempDir bin;
    const auto real = kerv_process::find_program("ffmpeg");
    ASSERT_TRUE(real);
    const ScopedEnv env = stand_in(
        bin, "ffmpeg",
        ffmpeg_then_on_track_2(*real, "/usr/bin/truncate -s $(( $(/usr/bin/stat -L -c %s \"$out\") / 2 )) \"$out\""));
    run();

    ASSERT_EQ(state(), RipState::FAILED);
    const std::string error = frame_.rip_error().value_or("");
    EXPECT_TRUE(error.starts_with("Encoded file failed full decode verification: the FLAC stream lost sync after "))
        << error;
    EXPECT_TRUE(fs::exists(track_file(0)));
    EXPECT_FALSE(fs::exists(track_file(1)));
    EXPECT_TRUE(part_files(out_.path()).empty());
    EXPECT_EQ(frame_.rip_results().size(), 1u);
    EXPECT_NE(frame_.rip_results()[0]["output_integrity"].get<std::string>().find(" and decoded audio (CRC32 "),
              std::string::npos);
    for (const auto& m : recorder.announcements) EXPECT_FALSE(m.starts_with("Track 2 of 4 completed")) << m;
}

namespace {

struct LossyFault {
    const char* name;
    const char* format;  // the output-format setting
    const char* ext;
    const char* fault;   // "silence", "another track" or "a frame short"
};

void PrintTo(const LossyFault& c, std::ostream* os) { *os << c.name; }

class LossyCheckTest : public RipWorkerTest, public ::testing::WithParamInterface<LossyFault> {};

}  // namespace

// A stand-in encoder writes track 2 wrong, a well-formed file of the right length and tags that
// ffmpeg decodes without a word: silence, another track's audio (track 1's, read from the image),
// or the audio without its last MP3 frame. The check compares the decoded file with the audio that
// was read, so the rip fails with its sentence and track 2 is never committed; track 1's record
// says what was compared.
TEST_P(LossyCheckTest, AFileThatIsNotTheReadAudioFailsTheRip) {
    const LossyFault& c = GetParam();
    DiscSetup s;
    s.tracks = 2;
    load(s);
    g.secure_rip = false;
    g.outputformat = c.format;
    TempDir bin;
    const fs::path other = bin.path() / "other.raw";
    std::ofstream(other, std::ios::binary) << image_track(0);
    const auto real = kerv_process::find_program("ffmpeg");
    ASSERT_TRUE(real);
    // Track 2's run, known by its title: its arguments are rebuilt one by one, the change put in
    // before the last three (the container and the output, "-f <container> /proc/self/fd/N"), or
    // the input "-" replaced by the other track once the audio given has been taken.
    std::string change, drain;
    if (std::string(c.fault) == "silence") change = "[ $i -eq $((n - 2)) ] && set -- \"$@\" -af volume=0\n";
    else if (std::string(c.fault) == "a frame short")
        change = "[ $i -eq $((n - 2)) ] && set -- \"$@\" -af atrim=end_sample=" +
                 std::to_string(track_bytes(1) / 4 - 1152) + "\n";
    else {
        change = "[ \"$prev\" = -i ] && [ \"$a\" = - ] && a='" + other.string() + "'\n";
        drain = "/bin/cat > /dev/null\n";
    }
    const ScopedEnv env = stand_in(bin, "ffmpeg",
                                   "case \"$*\" in *'title=Song 2 '*) ;; *) exec '" + real->string() +
                                       "' \"$@\";; esac\n" + drain + "n=$#; i=0; prev=\n" +
                                       "for a do\n  i=$((i + 1))\n  " + change +
                                       "  set -- \"$@\" \"$a\"; shift; prev=$a\ndone\n" + "exec '" +
                                       real->string() + "' \"$@\"\n");
    run();

    ASSERT_EQ(state(), RipState::FAILED);
    const std::string error = frame_.rip_error().value_or("");
    if (std::string(c.fault) == "a frame short")
        EXPECT_EQ(error, "Encoded audio length mismatch: expected 176400 samples, decoded 175248 samples");
    else
        EXPECT_TRUE(error.starts_with("Encoded audio does not match the accepted audio: the waveform below 3 kHz "
                                      "strays from the accepted audio at 0.0 s (its error is "))
            << error;
    EXPECT_TRUE(fs::exists(album_dir() / (std::string("01 - Song 1.") + c.ext)));
    EXPECT_FALSE(fs::exists(album_dir() / (std::string("02 - Song 2.") + c.ext)));
    EXPECT_TRUE(part_files(out_.path()).empty());
    ASSERT_EQ(frame_.rip_results().size(), 1u);
    EXPECT_TRUE(frame_.rip_results()[0]["output_integrity"].get<std::string>().ends_with(
        " and decoded audio (176400 samples; lossy, compared with the accepted audio by the waveform below 3 kHz "
        "and the level below 13 kHz of every 93 ms block)"))
        << frame_.rip_results()[0]["output_integrity"];
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LossyCheckTest,
    ::testing::Values(LossyFault{"Mp3Silence", "mp3 (128)", "mp3", "silence"},
                      LossyFault{"Mp3AnotherTrack", "mp3 (320)", "mp3", "another track"},
                      LossyFault{"Mp3AFrameShort", "mp3 (128)", "mp3", "a frame short"},
                      LossyFault{"OggSilence", "ogg", "ogg", "silence"},
                      LossyFault{"OggAnotherTrack", "ogg", "ogg", "another track"},
                      LossyFault{"OggAFrameShort", "ogg", "ogg", "a frame short"}),
    [](const auto& info) { return std::string(info.param.name); });

// A stage that throws while the drive reads at 4x with its door locked: the rip fails with the
// error's text, and the clean-up still unlocks the door and sets the maximum speed back.
TEST_F(RipWorkerTest, AThrowingStageStillUnlocksTheDoorAndRestoresTheSpeed) {
    riptest::DiscSetup s;
    s.in_database = false;
    // Reads 1 and 2 of the region differ from each other and from the truth: the rescue cannot
    // decide, so a third read at 4x follows.
    s.faults = json::array({unstable(0, std::vector<int>{1, 2})});
    load(s);
    bool locked_during_rip = false;
    recorder.on_progress = [&] {
        locked_during_rip = locked_during_rip || door_locked();
        if (drive_speed() == 706) throw std::runtime_error("The rip panel went away.");
    };
    run();
    ASSERT_EQ(state(), RipState::FAILED);
    EXPECT_EQ(frame_.rip_error(), "The rip panel went away.");
    EXPECT_TRUE(recorder.said("Track 1 needs another secure read because the reads did not fully agree or the kept "
                              "pass reported C2 errors."));
    EXPECT_TRUE(locked_during_rip);
    EXPECT_FALSE(door_locked());
    EXPECT_EQ(drive_speed(), 7056u);
    EXPECT_TRUE(part_files(out_.path()).empty());
}

// AccurateRip's sums leave out the first 2,939 frames of the disc's first track and the last 2,940
// of its last, so a first read wrong only there still matches the database. The blocks holding
// those frames are read again before the shortcut is taken; here they differ, the secure path
// settles the track and the file holds the true audio, verified by the repeat read and then by
// the database.
struct EdgeFault {
    const char* name;
    json fault;
    int track;  // 0-based track the fault lies in
};
void PrintTo(const EdgeFault& f, std::ostream* os) { *os << f.name; }

class RipWorkerEdgeTest : public RipWorkerTest, public ::testing::WithParamInterface<EdgeFault> {};

TEST_P(RipWorkerEdgeTest, AFirstReadWrongWhereTheDatabaseCannotSeeIsReadAgainAndMended) {
    riptest::DiscSetup s;
    s.faults = json::array({GetParam().fault});
    load(s);
    run();

    ASSERT_EQ(state(), RipState::COMPLETE) << frame_.rip_error().value_or("");
    const auto results = frame_.rip_results();
    ASSERT_EQ(results.size(), 4u);
    const int t = GetParam().track;
    EXPECT_EQ(results[t]["local"], kCleanLabel);
    EXPECT_EQ(results[t]["archive_status"], "ARCHIVE VERIFIED");
    EXPECT_EQ(results[t]["accuraterip"], "AccurateRip: VERIFIED (confidence 7)");
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(decode(track_file(i)) == image_track(i)) << i;
    EXPECT_TRUE(recorder.said("Verifying track " + std::to_string(t + 1) + " of 4."));
    EXPECT_EQ(drive_speed(), 7056u);
}

INSTANTIATE_TEST_SUITE_P(
    Edges, RipWorkerEdgeTest,
    ::testing::Values(
        // The issue's cases: two sectors at the very start of the disc, and the disc's last three.
        EdgeFault{"DiscStart", {{"kind", "unstable"}, {"lba", 0}, {"count", 2}, {"seed", 3}, {"reads", {1}}}, 0},
        EdgeFault{"DiscEnd", {{"kind", "unstable"}, {"lba", 1197}, {"count", 3}, {"seed", 3}, {"reads", {1}}}, 3},
        // A C2 flag on the first read of an uncovered sector: no shortcut either.
        EdgeFault{"C2AtDiscStart", {{"kind", "c2"}, {"lba", 1}, {"count", 1}, {"reads", {1}}}, 0}),
    [](const ::testing::TestParamInfo<EdgeFault>& info) { return std::string(info.param.name); });

// The second read of the edge blocks is made for the disc's first and last track only: sectors
// that read wrong on their second read anywhere in the middle tracks are never read twice (those
// tracks keep the plain shortcut), while at both edges the wrong second read sends the track to
// the secure path, whose later reads agree with the first.
TEST_F(RipWorkerTest, OnlyTheFirstAndLastTrackHaveTheirEdgeReadAgain) {
    riptest::DiscSetup s;
    const auto second_read_wrong = [](int lba, int count) {
        return json{{"kind", "unstable"}, {"lba", lba}, {"count", count}, {"seed", 9}, {"reads", {2}}};
    };
    s.faults = json::array({second_read_wrong(0, 32), second_read_wrong(300, 600), second_read_wrong(1188, 12)});
    load(s);
    run();

    ASSERT_EQ(state(), RipState::COMPLETE) << frame_.rip_error().value_or("");
    const auto results = frame_.rip_results();
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0]["local"], kCleanLabel);
    EXPECT_EQ(results[1]["local"], "ACCURATERIP: externally verified on first pass");
    EXPECT_EQ(results[2]["local"], "ACCURATERIP: externally verified on first pass");
    EXPECT_EQ(results[3]["local"], kCleanLabel);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(results[i]["archive_status"], "ARCHIVE VERIFIED") << i;
        EXPECT_TRUE(decode(track_file(i)) == image_track(i)) << i;
    }
    EXPECT_FALSE(recorder.said("Verifying track 2 of 4."));
    EXPECT_FALSE(recorder.said("Verifying track 3 of 4."));
    EXPECT_EQ(frame_.rip_summary(), "4/4 tracks are AccurateRip archive-verified; 2/4 passed Kerv secure repeat-read "
                                    "verification.");
}

// A last track of 2,940 frames: AccurateRip sums nothing of it, and the database's row for it (0,
// the sum of nothing) would match any audio. It is never verified by AccurateRip: in secure mode
// the repeat read vouches for it, in normal mode nothing does.
TEST_F(RipWorkerTest, ALastTrackTooShortForAccurateRipIsNeverVerifiedByIt) {
    riptest::DiscSetup s;
    s.tracks = 3;
    s.last_sectors = 5;
    load(s);
    ASSERT_EQ(sums(2), (std::pair<uint32_t, uint32_t>{0, 0}));
    run();

    ASSERT_EQ(state(), RipState::COMPLETE) << frame_.rip_error().value_or("");
    auto results = frame_.rip_results();
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[2]["accuraterip"], "AccurateRip: skipped (track too short for AccurateRip)");
    EXPECT_EQ(results[2]["accuraterip_confidence"], 0);
    EXPECT_EQ(results[2]["local"], kCleanLabel);
    EXPECT_EQ(results[2]["archive_status"], "SECURE (local)");
    EXPECT_TRUE(decode(track_file(2)) == image_track(2));
    EXPECT_EQ(results[0]["archive_status"], "ARCHIVE VERIFIED");
    EXPECT_EQ(frame_.rip_summary(), "2/3 tracks are AccurateRip archive-verified; 1/3 passed Kerv secure repeat-read "
                                    "verification.");

    g.secure_rip = false;
    TempDir normal;
    g.outputdir = normal.path().string();
    run();
    ASSERT_EQ(state(), RipState::COMPLETE) << frame_.rip_error().value_or("");
    results = frame_.rip_results();
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[2]["accuraterip"], "AccurateRip: skipped (track too short for AccurateRip)");
    EXPECT_EQ(results[2]["archive_status"], "RIPPED (unverified)");
    EXPECT_EQ(frame_.rip_summary(), "3 tracks ripped; 2/3 AccurateRip verified.");
}

// Failures of the preparation: each ends in FAILED with its sentence and a log of what was
// gathered, written where the rip would have written it.
TEST_F(RipWorkerTest, PreparationFailuresAndTheirLogs) {
    load({});
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string error;
    } cases[] = {
        {"no output folder", [] { g.outputdir.clear(); }, "Choose an output directory before ripping."},
        {"no tracks", [] { g.tracks.clear(); }, "There are no audio tracks to rip."},
        {"a track without length",
         [] {
             g.tracks[2]["track_index"] = 40;  // no such track on the disc
         },
         "The CD drive stopped responding while Kerv was checking track 3."},
        // A reason without a full stop of its own gets one before the sentence on the log.
        {"a format the encoder does not know", [] { g.outputformat = "ape"; }, "Unsupported output format: ape"},
    };
    PortableData data;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        refresh();
        TempDir cwd;
        ScopedCwd in(cwd.path());
        c.arrange();
        run();
        ASSERT_EQ(state(), RipState::FAILED);
        // Nothing in the output folder is the refused rip's: its log goes to the data folder, and
        // the sentence says where.
        const std::string stop = c.error.ends_with('.') ? "" : ".";
        EXPECT_EQ(frame_.rip_error(), c.error + stop + " The rip log is in \"" + data.rip_log().string() + "\".");
        const auto log = read_lines(data.rip_log());
        EXPECT_EQ(log.back(), "FAILED: " + c.error);
        EXPECT_TRUE(fs::is_empty(cwd.path()));
        EXPECT_TRUE(fs::is_empty(out_.path()));
        EXPECT_FALSE(door_locked());
    }
}

// A stand-in ffmpeg in a folder put first on PATH: its version run ("-hide_banner -version") runs
// `version` (shell code) instead; every other run is the real program's.
class EncoderStandIn {
public:
    explicit EncoderStandIn(const std::string& version) {
        const auto real = kerv_process::find_program("ffmpeg");
        EXPECT_TRUE(real);
        {
            std::ofstream script(bin_.path() / "ffmpeg");
            script << "#!/bin/sh\nif [ \"$*\" = '-hide_banner -version' ]; then\n" << version << "\nfi\nexec '"
                   << (real ? real->string() : std::string("ffmpeg")) << "' \"$@\"\n";
        }
        fs::permissions(bin_.path() / "ffmpeg", fs::perms::owner_all);
        path_.emplace("PATH", (bin_.path().string() + ":" + std::getenv("PATH")).c_str());
    }
private:
    TempDir bin_;
    std::optional<ScopedEnv> path_;
};

// On a slow machine ffmpeg may take more than ten seconds to answer its version run. The rip
// waits for it as long as it would wait for an encode, and meanwhile goes on preparing: the
// AccurateRip requests are made before the answer comes. The preflight's log lines keep their
// place.
TEST_F(RipWorkerTest, AnEncoderCheckSlowerThanTenSecondsDoesNotFailTheRip) {
    load({});
    TempDir marks;
    const fs::path answered = marks.path() / "answered";
    EncoderStandIn slow("/bin/sleep 11; : > '" + answered.string() + "'; exit 0");
    std::atomic<bool> asked_before_answer{false};
    const std::string page = "<table><tr><td>KERV - VIRTUAL CD</td><td>+6</td><td>12</td><td>100%</td></tr></table>";
    server_.handle(kOffsets, [&](const httplib::Request&, httplib::Response& r) {
        asked_before_answer = !fs::exists(answered);
        r.set_content(page, "text/html");
    });
    run();

    ASSERT_EQ(state(), RipState::COMPLETE) << frame_.rip_error().value_or("");
    EXPECT_TRUE(fs::exists(answered));
    EXPECT_TRUE(asked_before_answer) << "the preparation waited for the encoder check";
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(decode(track_file(i)) == image_track(i)) << i;
    const auto log = read_lines(*frame_.rip_log_path());
    ASSERT_GT(log.size(), 13u);
    EXPECT_TRUE(log[7].starts_with("BASSCD automatic speed reduction: ")) << log[7];
    EXPECT_EQ(log[8], "Preflight: ffmpeg OK");
    EXPECT_EQ(log[9], "Preflight: output directory writable");
    EXPECT_TRUE(log[10].starts_with("Preflight: free space ")) << log[10];
    EXPECT_EQ(log[11], "");
    EXPECT_EQ(log[12], "AccurateRip disc ID: " + disc_->text());
}

// An encoder that fails its version run fails the rip before anything is written, although the
// first track's read may have begun; a rip stopped while the check is awaited ends at once as
// cancelled. Either way the check's run is gone and the drive is handed back.
TEST_F(RipWorkerTest, TheEncoderCheckFailsOrIsAbandonedBeforeAnyTrack) {
    load({});
    struct Case {
        const char* name;
        std::string version;  // the stand-in's answer to the version run
        bool stop;            // the rip is stopped once its preparation is announced
        RipState state;
        std::optional<std::string> error;
    } cases[] = {
        {"fails", "exit 1", false, RipState::FAILED, "ffmpeg is present but could not start successfully."},
        {"stopped while awaited", "exec /bin/sleep 60", true, RipState::ABORTED, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        refresh();
        EncoderStandIn ffmpeg(c.version);
        recorder.on_announce = [&c](const std::string& m) {
            if (c.stop && m == "Preparing secure rip and calculating disc information.") g.stop = 1;
        };
        const auto start = std::chrono::steady_clock::now();
        run();
        recorder.on_announce = nullptr;
        g.stop = 0;

        EXPECT_EQ(state(), c.state);
        EXPECT_EQ(frame_.rip_error(), c.error);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        for (int i = 0; i < 4; ++i) EXPECT_FALSE(fs::exists(track_file(i))) << i;
        EXPECT_TRUE(part_files(out_.path()).empty());
        EXPECT_FALSE(fs::exists(out_.path() / "Kerv CD Rip.log"));
        EXPECT_TRUE(frame_.rip_results().empty());
        if (c.error) {
            ASSERT_EQ(frame_.rip_log_path(), (album_dir() / "Kerv CD Rip.log").string());
            const auto log = read_lines(*frame_.rip_log_path());
            EXPECT_FALSE(contains(log, "Preflight: ffmpeg OK"));
            EXPECT_EQ(log.back(), "FAILED: " + *c.error);
        }
        EXPECT_TRUE(child_processes::of_this_process().empty());
        EXPECT_FALSE(door_locked());
        EXPECT_EQ(drive_speed(), 7056u);
    }
}

// Normal mode: one pass per track, compared with the database only. With a cover in `g`, every
// file embeds it and the sidecar lies beside them.
TEST_F(RipWorkerTest, ANormalRipReadsEveryTrackOnce) {
    load({});
    g.secure_rip = false;
    const fs::path jpg = out_.path() / "made.jpg";
    const auto made = kerv_process::run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=red:s=16x16",
                                         "-frames:v", "1", jpg.string()});
    ASSERT_EQ(made.exit_code, 0) << made.stderr_text;
    g.set_cover_art(kerv::fsutil::read_file(jpg), "jpg");
    fs::remove(jpg);
    run();
    g.clear_cover_art();
    ASSERT_EQ(state(), RipState::COMPLETE) << frame_.rip_error().value_or("");
    // Where the database cannot see (the first track's start, the last track's end) the sectors
    // were read a second time and agreed, so every matching track is verified.
    EXPECT_EQ(frame_.rip_summary(), "4 tracks ripped; 4/4 AccurateRip verified.");
    const auto results = frame_.rip_results();
    ASSERT_EQ(results.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(results[i]["accuraterip"], "AccurateRip: VERIFIED (confidence 7)") << i;
        EXPECT_EQ(results[i]["archive_status"], "ARCHIVE VERIFIED") << i;
    }
    EXPECT_EQ(results[0]["local"], "NORMAL: single pass");
    EXPECT_EQ(results[0]["c2"], "not checked");
    EXPECT_FALSE(results[0].contains("rescue"));
    EXPECT_FALSE(recorder.said("Verifying track 1 of 4."));
    const auto log = read_lines(*frame_.rip_log_path());
    EXPECT_EQ(log[5], "Mode: normal single-pass");
    EXPECT_TRUE(contains(log, "  Result: NORMAL: single pass (not independently verified)"));
    EXPECT_TRUE(contains(log, "  Artwork: embedded + sidecar verified"));
    EXPECT_TRUE(fs::is_regular_file(album_dir() / "cover.jpg"));
}

namespace {

bool any_line_has(const std::vector<std::string>& lines, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

}  // namespace

// The two seconds of lead-in before track 1 are on every disc and are never hidden audio: an
// ordinary disc gets no hidden-audio warning, no "requires review" line and no hidden-track read.
TEST_F(RipWorkerTest, AnOrdinaryDiscGivesNoHiddenAudioWarning) {
    load({.tracks = 2});
    run();
    ASSERT_EQ(state(), RipState::COMPLETE) << frame_.rip_error().value_or("");
    for (const auto& m : recorder.announcements) {
        EXPECT_FALSE(m.starts_with("Possible hidden audio")) << m;
        EXPECT_FALSE(m.starts_with("Checking the audio before track 1")) << m;
    }
    const auto log = read_lines(*frame_.rip_log_path());
    EXPECT_FALSE(any_line_has(log, "requires review"));
    EXPECT_FALSE(any_line_has(log, "HTOA"));
    EXPECT_EQ(g.htoa_report->dump(), R"({"status":"not-present"})");
    EXPECT_FALSE(fs::exists(album_dir() / "Hidden audio"));
    EXPECT_EQ(kerv::fsutil::read_file(album_dir() / "Kerv CD Rip.cue").find("PREGAP"), std::string::npos);
}

// One second of hidden audio before track 1: the warning gives that second (not the lead-in's
// two on top), and the hidden track holds exactly the disc's audio before INDEX 01.
TEST_F(RipWorkerTest, HiddenAudioIsAnnouncedWithTheSecondsBeyondTheLeadIn) {
    load({.tracks = 2, .hidden = 75});
    run();
    ASSERT_EQ(state(), RipState::COMPLETE) << frame_.rip_error().value_or("");
    EXPECT_TRUE(recorder.said("Possible hidden audio before track 1: the pregap is 1.0 seconds. Kerv records this in "
                              "the CUE and archive manifest."));
    const auto log = read_lines(*frame_.rip_log_path());
    EXPECT_TRUE(contains(log, "Track 1 pregap: 1.000 seconds; hidden-track-one-audio is possible and requires review."));
    EXPECT_TRUE(contains(log, "HTOA: verified-audio"));
    const fs::path hidden = album_dir() / "Hidden audio" / "00 - Hidden track before Track 1.flac";
    EXPECT_TRUE(decode(hidden) == cdtest::file_bytes(bin_, 0, 75 * 2352));
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(decode(track_file(i)) == image_track(i));
}

// An enhanced CD: three audio tracks, then a data track. The list holds the data track too (as a
// refresh that could not tell it would leave it): the rip reads the three audio tracks only, and
// the database, which numbers the disc's audio tracks, verifies each of them, the third summed as
// the disc's last. The data track is in the log, the summary and the archaeology report, and no
// file, cue entry or text counts it as a track of the rip.
TEST_F(RipWorkerTest, AnEnhancedCdRipsItsAudioTracksVerified) {
    DiscSetup s;
    s.tracks = 3;
    s.data_sectors = 200;
    load(s);
    ASSERT_EQ(g.tracks.size(), 4u);
    run();

    ASSERT_EQ(state(), RipState::COMPLETE) << frame_.rip_error().value_or("");
    EXPECT_EQ(frame_.rip_summary(), "3/3 tracks are AccurateRip archive-verified; 0/3 passed Kerv secure repeat-read "
                                    "verification. Preservation notes: the disc contains a data session.");
    ASSERT_EQ(g.tracks.size(), 3u);
    const auto results = frame_.rip_results();
    ASSERT_EQ(results.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i]["archive_status"], "ARCHIVE VERIFIED");
        EXPECT_EQ(results[i]["accuraterip"], "AccurateRip: VERIFIED (confidence 7)");
        EXPECT_TRUE(decode(track_file(i)) == image_track(i));
    }
    std::vector<fs::path> flacs;
    for (const auto& e : fs::directory_iterator(album_dir()))
        if (e.path().extension() == ".flac") flacs.push_back(e.path());
    EXPECT_EQ(flacs.size(), 3u);

    const auto log = read_lines(*frame_.rip_log_path());
    EXPECT_TRUE(contains(log, "AccurateRip disc ID: " + disc_->text()));
    EXPECT_TRUE(contains(log, "Mixed/data-track TOC: yes"));
    EXPECT_TRUE(contains(log, "Data track: physical track 4 holds data, not audio; it is not ripped."));
    EXPECT_FALSE(contains(log, "Track 04: Song 4"));
    for (const auto& line : log) EXPECT_EQ(line.find("BASS error"), std::string::npos) << line;
    const auto archaeology = read_lines(album_dir() / "Kerv Disc Archaeology.txt");
    EXPECT_TRUE(contains(archaeology, "Mixed-mode disc: yes\r"));
    EXPECT_TRUE(contains(archaeology, "Audio tracks: 1, 2, 3\r"));
    EXPECT_TRUE(contains(archaeology, "Data tracks: 4\r"));
    const std::string cue = kerv::fsutil::read_file(album_dir() / "Kerv CD Rip.cue");
    EXPECT_NE(cue.find("TRACK 03 AUDIO"), std::string::npos);
    EXPECT_EQ(cue.find("TRACK 04"), std::string::npos);

    EXPECT_TRUE(recorder.said("Track 3 of 3 completed. ARCHIVE VERIFIED"));
    for (const auto& m : recorder.announcements) EXPECT_EQ(m.find(" of 4"), std::string::npos) << m;
    EXPECT_EQ(recorder.etas.front(), "Ripping track 1 of 3...");
}

// A track whose length the drive cannot report is left out of the list (tracks 1, 3 and 4 of 4).
// AccurateRip still numbers by the disc: track 3 is matched against the database's third row and
// track 4 is summed as the disc's last, so the bit-exact album is verified throughout, in secure
// and in normal mode.
TEST_F(RipWorkerTest, ATrackWithoutLengthDoesNotShiftTheAccurateRipNumbering) {
    for (const bool secure : {true, false}) {
        SCOPED_TRACE(secure ? "secure" : "normal");
        DiscSetup s;
        s.faults = json::array({{{"kind", "nolength"}, {"track", 2}}});
        load(s);
        g.secure_rip = secure;
        ASSERT_EQ(g.tracks.size(), 3u);
        run();
        ASSERT_EQ(state(), RipState::COMPLETE) << frame_.rip_error().value_or("");
        const auto results = frame_.rip_results();
        ASSERT_EQ(results.size(), 3u);
        const int physical[3] = {0, 2, 3};
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(results[i]["accuraterip"], "AccurateRip: VERIFIED (confidence 7)");
            EXPECT_TRUE(decode(results[i]["path"].get<std::string>()) == image_track(physical[i]));
        }
        EXPECT_EQ(frame_.rip_summary(), secure ? "3/3 tracks are AccurateRip archive-verified; 0/3 passed Kerv "
                                                 "secure repeat-read verification."
                                               : "3 tracks ripped; 3/3 AccurateRip verified.");
        const auto log = read_lines(*frame_.rip_log_path());
        for (const auto& line : log) EXPECT_EQ(line.find("mismatch"), std::string::npos) << line;
        // The disc's second track is in no file: the log says it was left out.
        EXPECT_EQ(std::count(log.begin(), log.end(),
                             "Left out: physical track 2 is not in the track list (the drive reported no length for "
                             "it); it is not ripped."),
                  1);
        fs::remove_all(album_dir());
    }
}

// The database answers 200 with a body that holds no row (nothing at all, or the disc's header
// alone): the disc is not in the database. No bit-exact track is called a mismatch; the secure
// reads settle each track.
TEST_F(RipWorkerTest, AnAnswerWithoutRowsIsNotInTheDatabase) {
    for (const bool header_only : {false, true}) {
        SCOPED_TRACE(header_only ? "header only" : "empty body");
        load({});
        const std::string body = header_only ? artest::header(disc_->tracks, disc_->id1, disc_->id2, disc_->cddb) : "";
        server_.serve(artest::dbar_path(*disc_), body, "application/octet-stream");
        run();
        ASSERT_EQ(state(), RipState::COMPLETE) << frame_.rip_error().value_or("");
        const auto results = frame_.rip_results();
        ASSERT_EQ(results.size(), 4u);
        for (const auto& r : results) {
            EXPECT_EQ(r["accuraterip"], "AccurateRip: disc not in AccurateRip database");
            EXPECT_EQ(r["local"], kCleanLabel);
        }
        EXPECT_EQ(frame_.rip_summary(), "0/4 tracks are AccurateRip archive-verified; 4/4 passed Kerv secure "
                                        "repeat-read verification.");
        const auto log = read_lines(*frame_.rip_log_path());
        EXPECT_TRUE(contains(log, "AccurateRip status: disc not in AccurateRip database"));
        for (const auto& line : log) EXPECT_EQ(line.find("mismatch"), std::string::npos) << line;
        fs::remove_all(album_dir());
    }
}

// The summary's counts and preservation notes.
TEST(RipSummary, CountsAndNotes) {
    using nlohmann::ordered_json;
    auto rec = [](const char* status) { return ordered_json{{"archive_status", status}}; };
    std::vector<ordered_json> twelve(9, rec("ARCHIVE VERIFIED"));
    twelve.push_back(rec("WARNING: AccurateRip mismatch"));
    twelve.push_back(rec("SECURE (local)"));
    twelve.push_back(rec("SECURE (local)"));
    const std::vector<std::string> secure_labels(12, kCleanLabel);
    EXPECT_EQ(rip_worker::rip_summary(true, 12, 9, secure_labels, twelve, ordered_json::object(), ordered_json()),
              "9/12 tracks are AccurateRip archive-verified; 12/12 passed Kerv secure repeat-read verification; 1 "
              "warning(s) need attention.");
    EXPECT_EQ(rip_worker::rip_summary(false, 8, 3, std::vector<std::string>(8, "NORMAL: single pass"),
                                      std::vector<ordered_json>(8, rec("RIPPED (unverified)")), ordered_json(),
                                      ordered_json()),
              "8 tracks ripped; 3/8 AccurateRip verified.");
    const ordered_json features = {{"pre_emphasis_tracks", {2, 3}}, {"mixed_mode", true}};
    // The note on the de-emphasised copies says what was made: all, some, or none.
    const ordered_json made = {{"status", "created"}, {"files", {{{"track", 2}}, {{"track", 3}}}}, {"failures", ordered_json::array()}};
    const ordered_json some = {{"status", "created"}, {"files", {{{"track", 2}}}}, {"failures", {{{"track", 3}}}}};
    const ordered_json none = {{"status", "failed"}, {"files", ordered_json::array()}, {"failures", {{{"track", 2}}}}};
    const std::pair<ordered_json, const char*> notes[] = {
        {made, "pre-emphasis was preserved and playback derivatives were created"},
        {some, "pre-emphasis was preserved; 1 of 2 playback derivatives were created"},
        {none, "pre-emphasis was preserved, but the playback derivatives could not be created"},
    };
    for (const auto& [report, note] : notes)
        EXPECT_EQ(rip_worker::rip_summary(false, 1, 0, {"RESUMED: previously verified"}, {rec("RIPPED (unverified)")},
                                          features, ordered_json{{"status", "verified-audio"}}, report),
                  "1 tracks ripped; 0/1 AccurateRip verified. Preservation notes: verified hidden audio before "
                  "track 1 was extracted; " + std::string(note) + "; the disc contains a data session.");
}

// A naming template without the track number and two tracks of one title (in any letter case,
// in any Unicode spelling a file system takes as the same name): the rip refuses to start, names
// the tracks and the template, and reads and writes nothing but its log.
TEST_F(RipWorkerTest, TracksThatWouldShareAFileStopTheRipBeforeItReads) {
    load({});
    PortableData data;
    const std::string album = "Test Artist/Test Album/";
    const auto pair = [&album](const std::string& a, const std::string& b, const std::string& how) {
        return "\"" + album + a + ".flac\" and \"" + album + b + ".flac\", " + how;
    };
    const std::string case_only = "which differ only in letter case";
    const std::string spelling = "which are the same name written with different Unicode characters";
    struct Case {
        std::string first_title;
        std::string fourth_title;
        std::string file;
    } cases[] = {
        {"Intro", "Intro", "\"Intro.flac\""},
        {"Intro", "intro", pair("Intro", "intro", case_only)},
        {"Caf\u00E9", "CAF\u00C9", pair("Caf\u00E9", "CAF\u00C9", case_only)},
        {"Caf\u00E9", "Cafe\u0301", pair("Caf\u00E9", "Cafe\u0301", spelling)},
        {"stra\u00DFe", "STRASSE", pair("stra\u00DFe", "STRASSE", case_only)},
        {"\uFB01le", "file", pair("\uFB01le", "file", spelling)},
        {"\u0131ntro", "Intro", pair("\u0131ntro", "Intro", case_only)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first_title + " / " + c.fourth_title);
        refresh();
        g.outputname = "%albumartist/%album/%name";
        g.tracks[0]["title"] = c.first_title;
        g.tracks[3]["title"] = c.fourth_title;
        recorder.progress_calls = 0;
        run();
        ASSERT_EQ(state(), RipState::FAILED);
        const std::string error = "Tracks 1 and 4 would be written to the same file (" + c.file +
                                  ") by the naming template \"%albumartist/%album/%name\". Change the template or the "
                                  "track titles so that every track has its own file name.";
        EXPECT_EQ(frame_.rip_error(), error + " The rip log is in \"" + data.rip_log().string() + "\".");
        EXPECT_EQ(recorder.progress_calls, 0);
        EXPECT_TRUE(frame_.rip_results().empty());
        EXPECT_TRUE(fs::is_empty(out_.path()));
        EXPECT_EQ(read_lines(data.rip_log()).back(), "FAILED: " + error);
        EXPECT_FALSE(door_locked());
    }
}

// The other files of a rip collide with a track or with each other as well; the sentence names
// both.
TEST(RipOutputPlan, EveryCollisionIsNamed) {
    using rip_worker::PlannedFile;
    using K = PlannedFile::Kind;
    const fs::path root = "/out";
    const fs::path album = root / "A" / "B";
    const PlannedFile t1{K::track, 1, {}, album / "Intro.flac"};
    const PlannedFile t2{K::track, 2, {}, root / "C" / "Intro.flac"};
    const PlannedFile d1{K::deemphasized_copy, 1, {}, album / "Playback - de-emphasized" / "Intro - de-emphasized.flac"};
    const PlannedFile d2{K::deemphasized_copy, 2, {}, album / "Playback - de-emphasized" / "Intro - de-emphasized.flac"};
    const PlannedFile hidden{K::hidden_track, 0, {}, album / "Hidden audio" / "00 - Hidden track before Track 1.flac"};
    const PlannedFile t3{K::track, 3, {}, album / "hidden AUDIO" / "00 - Hidden track before Track 1.flac"};
    const PlannedFile cue{K::document, 0, "the cue sheet", album / "Kerv CD Rip.cue"};
    const PlannedFile t4{K::track, 4, {}, album / "Kerv CD Rip.cue"};
    const std::string tail = " by the naming template \"T\". Change the template or the track titles so that every "
                             "track has its own file name.";
    struct Case {
        std::vector<PlannedFile> files;
        std::optional<std::string> sentence;
    } cases[] = {
        {{t1, t2, cue, hidden}, std::nullopt},
        {{t1, t2, d1, d2},
         "The de-emphasized copies of tracks 1 and 2 would be written to the same file (\"Intro - "
         "de-emphasized.flac\")" + tail},
        {{t1, hidden, t3},
         "The hidden track before track 1 and track 3 would be written to the same file (\"A/B/Hidden "
         "audio/00 - Hidden track before Track 1.flac\" and \"A/B/hidden AUDIO/00 - Hidden track before Track "
         "1.flac\", which differ only in letter case)" + tail},
        {{t1, cue, t4}, "The cue sheet and track 4 would be written to the same file (\"Kerv CD Rip.cue\")" + tail},
    };
    for (const Case& c : cases) EXPECT_EQ(rip_worker::output_collision(c.files, "T", root), c.sentence);

    // Names that only look alike fold apart and are both written.
    const PlannedFile resume_accented{K::track, 1, {}, album / "R\u00E9sum\u00E9.flac"};
    const PlannedFile resume_plain{K::track, 2, {}, album / "Resume.flac"};
    EXPECT_EQ(rip_worker::output_collision({resume_accented, resume_plain, t1}, "T", root), std::nullopt);
}

// A rip holds its album folder: a second rip into the folder while the first one holds it stops at
// once with the sentence and reads nothing; once the folder is free, the rip runs and leaves no
// lock file.
TEST_F(RipWorkerTest, ASecondRipIntoAnAlbumFolderInUseStopsAtOnce) {
    load({.tracks = 2});
    PortableData data;
    {
        rip_worker::AlbumLock first(album_dir());
        run();
        ASSERT_EQ(state(), RipState::FAILED);
        EXPECT_EQ(frame_.rip_error(), "The album folder \"" + album_dir().string() +
                                          "\" is in use by another rip. Wait until that rip ends, or choose another "
                                          "output folder. The rip log is in \"" + data.rip_log().string() + "\".");
        EXPECT_EQ(recorder.progress_calls, 0);
        EXPECT_TRUE(fs::exists(album_dir() / rip_worker::AlbumLock::LOCK_NAME));
    }
    EXPECT_FALSE(fs::exists(album_dir()));  // the lock's folders go when they stay empty
    run();
    ASSERT_EQ(state(), RipState::COMPLETE) << frame_.rip_error().value_or("");
    EXPECT_FALSE(fs::exists(album_dir() / rip_worker::AlbumLock::LOCK_NAME));
    EXPECT_TRUE(fs::is_regular_file(track_file(1)));
}

// The lock file: one holder at a time, a stale file (left by a killed rip) is taken over, and a
// link planted at its name is neither followed nor taken.
TEST(AlbumLock, OneHolderAtATime) {
    TempDir dir;
    const fs::path album = dir.path() / "Artist" / "Album";
    const fs::path lock = album / rip_worker::AlbumLock::LOCK_NAME;
    {
        rip_worker::AlbumLock first(album);
        EXPECT_THROW(rip_worker::AlbumLock second(album), kerv_hardening::PreflightError);
        EXPECT_TRUE(fs::is_regular_file(lock));
    }
    EXPECT_FALSE(fs::exists(dir.path() / "Artist"));
    fs::create_directories(album);
    std::ofstream(lock) << "";
    { rip_worker::AlbumLock stale(album); }
    EXPECT_FALSE(fs::exists(lock));
    EXPECT_TRUE(fs::is_directory(album));  // it was there before the lock
    const fs::path victim = dir.path() / "victim";
    std::ofstream(victim) << "keep";
    fs::create_symlink(victim, lock);
    EXPECT_THROW(rip_worker::AlbumLock linked(album), kerv_hardening::PreflightError);
    EXPECT_EQ(fs::file_size(victim), 4u);
    EXPECT_TRUE(fs::is_symlink(lock));
}

namespace {

// Every file under `dir` (its lock file aside) with its bytes, by path relative to `dir`.
std::map<std::string, std::string> folder_bytes(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file() || e.path().filename() == rip_worker::AlbumLock::LOCK_NAME) continue;
        out[fs::relative(e.path(), dir).string()] = kerv::fsutil::read_file(e.path());
    }
    return out;
}

// `g` as a drive refresh leaves it for a disc without CD-Text and no lookup.
void untitled() {
    g.disctitle.clear();
    g.discartist.clear();
    for (auto& t : g.tracks) {
        t["title"] = "";
        t["album"] = "";
    }
}

}  // namespace

// Two discs without titles name their albums alike (here: the output folder itself): the second
// is refused before it reads, with the sentence that names the first disc, and the first disc's
// archive stays byte for byte; the refused rip's log goes to the data folder. The first disc's own
// re-rip goes on.
TEST_F(RipWorkerTest, ASecondUntitledDiscNeverReplacesTheFirstDiscsArchive) {
    PortableData data;
    load({.tracks = 2});
    untitled();
    run();
    ASSERT_EQ(state(), RipState::COMPLETE) << frame_.rip_error().value_or("");
    const fs::path album = fs::path(frame_.rip_results().at(0)["path"].get<std::string>()).parent_path();
    const std::string first_id = disc_->text();
    const auto before = folder_bytes(album);
    ASSERT_TRUE(before.count("Kerv Archive Manifest.json"));

    load({.tracks = 2, .sectors = 320, .name = "another"});
    untitled();
    const int64_t reads = recorder.progress_calls;
    run();
    ASSERT_EQ(state(), RipState::FAILED);
    EXPECT_EQ(frame_.rip_error(), "The folder \"" + album.string() + "\" already holds the archive of another disc "
                                  "(disc ID " + first_id + "). Kerv does not replace it. Rename or move that folder, or "
                                  "choose another output folder. The rip log is in \"" +
                                  data.rip_log().string() + "\".");
    EXPECT_EQ(recorder.progress_calls, reads);
    EXPECT_TRUE(folder_bytes(album) == before);
    EXPECT_FALSE(fs::exists(album / rip_worker::AlbumLock::LOCK_NAME));

    load({.tracks = 2});
    untitled();
    run();
    ASSERT_EQ(state(), RipState::COMPLETE) << frame_.rip_error().value_or("");
}

// Another disc's unfinished rip belongs to its disc by the record in its folder, not by the output
// folder's checkpoint: disc A fails at track 3 with two tracks kept; disc B, named alike, is refused;
// disc C is ripped elsewhere in the output folder (its checkpoint replaces A's); disc B is still
// refused and A's files stay byte for byte. Disc A's own rip then resumes nothing but goes on.
TEST_F(RipWorkerTest, AnotherDiscsUnfinishedRipIsKnownByItsFolder) {
    PortableData data;
    load({.tracks = 3, .faults = json::array({unstable(2, std::nullopt)})});
    untitled();
    run();
    ASSERT_EQ(state(), RipState::FAILED);
    const fs::path album = fs::path(frame_.rip_results().at(0)["path"].get<std::string>()).parent_path();
    // The untitled disc's album folder is the output folder itself: A's own files are those
    // directly in it, but the output folder's checkpoint.
    auto own_files = [](const fs::path& dir) {
        auto files = folder_bytes(dir);
        std::erase_if(files, [](const auto& f) {
            return f.first.find('/') != std::string::npos || f.first == rip_checkpoint::CHECKPOINT_NAME;
        });
        return files;
    };
    const auto unfinished = own_files(album);
    ASSERT_EQ(unfinished.size(), 4u);  // two tracks, the log, the record
    ASSERT_EQ(frame_.rip_results().size(), 2u);
    EXPECT_EQ(rip_worker::recorded_names(album).count("01 - Track 01.flac"), 1u);

    auto disc_b_refused = [&] {
        load({.tracks = 3, .sectors = 320, .name = "disc-b"});
        untitled();
        run();
        ASSERT_EQ(state(), RipState::FAILED);
        EXPECT_TRUE(frame_.rip_error().value_or("").starts_with("The folder \"" + album.string() +
                                                                "\" already holds the archive of another disc"))
            << frame_.rip_error().value_or("");
        EXPECT_TRUE(own_files(album) == unfinished);
    };
    disc_b_refused();

    load({.tracks = 2, .sectors = 310, .name = "disc-c"});
    g.disctitle = "Disc C";
    for (auto& t : g.tracks) t["album"] = "Disc C";
    run();
    ASSERT_EQ(state(), RipState::COMPLETE) << frame_.rip_error().value_or("");
    disc_b_refused();

    load({.tracks = 3});
    untitled();
    run();
    ASSERT_EQ(state(), RipState::COMPLETE) << frame_.rip_error().value_or("");
}

// A first rip that completes after an unfinished one of the same disc under other names (the
// titles changed in between) leaves its archive and nothing of the unfinished run: the names the
// program recorded for that run go, a file of the user's beside them stays.
TEST_F(RipWorkerTest, ACompleteRipLeavesNothingOfAnUnfinishedOne) {
    load({.tracks = 3, .faults = json::array({unstable(2, std::nullopt)})});
    for (auto& t : g.tracks) t["title"] = "Draft " + t["title"].get<std::string>();
    run();
    ASSERT_EQ(state(), RipState::FAILED);
    ASSERT_TRUE(fs::exists(album_dir() / "01 - Draft Song 1.flac"));
    std::ofstream(album_dir() / "notes.txt") << "the user's";

    refresh();
    set_drive(json::array());
    run();
    ASSERT_EQ(state(), RipState::COMPLETE) << frame_.rip_error().value_or("");
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(album_dir())) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{".Kerv Disc.json", "01 - Song 1.flac", "02 - Song 2.flac", "03 - Song 3.flac",
                                            "Kerv Archive Manifest.json", "Kerv CD Rip.cue", "Kerv CD Rip.log",
                                            "Kerv Disc Archaeology.txt", "Kerv ReplayGain.json", "notes.txt"}));
    EXPECT_EQ(rip_worker::recorded_names(album_dir()),
              (std::set<std::string>{"01 - Song 1.flac", "02 - Song 2.flac", "03 - Song 3.flac",
                                     "Kerv Archive Manifest.json", "Kerv CD Rip.cue", "Kerv CD Rip.log",
                                     "Kerv Disc Archaeology.txt", "Kerv ReplayGain.json"}));
}

// A rip refused before it starts (the album folder in use, two tracks at one file name) never
// replaces a file of the complete archive in its folder, its log included, even when that folder
// is the output folder itself: the refused rip's log goes to the data folder, and the sentence
// says where.
TEST_F(RipWorkerTest, ARefusedRipLeavesTheArchivesLogAlone) {
    PortableData data;
    load({.tracks = 2});
    g.outputname = "%tracknum - %name";
    run();
    ASSERT_EQ(state(), RipState::COMPLETE) << frame_.rip_error().value_or("");
    const auto archive = folder_bytes(out_.path());
    ASSERT_TRUE(archive.count("Kerv CD Rip.log"));
    struct Case {
        const char* name;
        std::function<std::unique_ptr<rip_worker::AlbumLock>()> arrange;
    } cases[] = {
        {"in use", [this] { return std::make_unique<rip_worker::AlbumLock>(out_.path()); }},
        {"two tracks at one name",
         [] {
             g.outputname = "%name";
             g.tracks[1]["title"] = g.tracks[0]["title"];
             return nullptr;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        refresh();
        g.outputname = "%tracknum - %name";
        const auto held = c.arrange();
        run();
        ASSERT_EQ(state(), RipState::FAILED);
        EXPECT_TRUE(frame_.rip_error().value_or("").ends_with(" The rip log is in \"" + data.rip_log().string() + "\"."))
            << frame_.rip_error().value_or("");
        EXPECT_TRUE(folder_bytes(out_.path()) == archive);
        EXPECT_EQ(read_lines(data.rip_log()).back().rfind("FAILED: ", 0), 0u);
    }
}

// A cover another release left in the album folder stays as it is, with a note in the log, and no
// track embeds it: the track carries the cover of this rip.
TEST_F(RipWorkerTest, AStaleCoverInTheFolderIsNeverEmbedded) {
    load({.tracks = 1});
    g.secure_rip = false;
    auto image = [this](const char* colour) {
        const fs::path jpg = out_.path() / (std::string(colour) + ".jpg");
        const auto made = kerv_process::run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                             std::string("color=c=") + colour + ":s=16x16", "-frames:v", "1",
                                             jpg.string()});
        EXPECT_EQ(made.exit_code, 0) << made.stderr_text;
        const std::string bytes = kerv::fsutil::read_file(jpg);
        fs::remove(jpg);
        return bytes;
    };
    const std::string ours = image("red"), stale = image("blue");
    fs::create_directories(album_dir());
    { std::ofstream(album_dir() / "cover.jpg", std::ios::binary) << stale; }
    g.set_cover_art(ours, "jpg");
    run();
    g.clear_cover_art();
    ASSERT_EQ(state(), RipState::COMPLETE) << frame_.rip_error().value_or("");
    const auto picture = kerv_process::run({"ffmpeg", "-v", "error", "-i", track_file(0).string(), "-an", "-c:v",
                                            "copy", "-f", "image2pipe", "-"});
    ASSERT_EQ(picture.exit_code, 0) << picture.stderr_text;
    EXPECT_TRUE(picture.stdout_text == ours);
    EXPECT_TRUE(read_all(album_dir() / "cover.jpg") == stale);
    EXPECT_TRUE(contains(read_lines(*frame_.rip_log_path()),
                         "Cover: " + (album_dir() / "cover.jpg").string() +
                             " was already there with another picture and was kept; the tracks carry this release's "
                             "cover."));
}

// What the album folder's manifest says of this rip's disc: the same disc only when a disc ID or
// the table of contents agrees and none differs; a manifest that cannot be read, whatever is at
// its name, counts as another disc's and is never waited on.
TEST(FolderArchive, WhatTheManifestInTheFolderSays) {
    using Holds = rip_worker::FolderArchive::Holds;
    const json toc = json::array({{{"track", 1}, {"adrcon", 16}, {"lba", 0}}, {{"track", 170}, {"adrcon", 16}, {"lba", 900}}});
    rip_worker::DiscMarks ours;
    ours.musicbrainz_disc_id = "MB-OURS";
    ours.accuraterip_disc_id = "002-aaaa";
    ours.toc_entries = toc;
    auto manifest = [&](const std::string& mb, const json& ar, const json& t) {
        return json{{"album", {{"musicbrainz_disc_id", mb}}}, {"drive", {{"accuraterip_disc_id", ar}}},
                    {"disc_features", {{"toc_entries", t}}}, {"tracks", json::array()}}
            .dump();
    };
    json other_toc = toc;
    other_toc[1]["lba"] = 901;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        Holds holds;
        std::string disc_id;
        std::string why = {};  // the reason an unreadable manifest gives; empty: not checked
    } cases[] = {
        {"no manifest", [](const fs::path&) {}, Holds::nothing, ""},
        {"this disc", [&](const fs::path& m) { std::ofstream(m) << manifest("MB-OURS", "002-aaaa", toc); }, Holds::this_disc, ""},
        {"this disc, no lookup then", [&](const fs::path& m) { std::ofstream(m) << manifest("", nullptr, toc); },
         Holds::this_disc, ""},
        {"another MusicBrainz disc", [&](const fs::path& m) { std::ofstream(m) << manifest("MB-OTHER", "002-aaaa", toc); },
         Holds::another_disc, "MB-OTHER"},
        {"another AccurateRip disc", [&](const fs::path& m) { std::ofstream(m) << manifest("", "002-bbbb", toc); },
         Holds::another_disc, "002-bbbb"},
        {"another table of contents", [&](const fs::path& m) { std::ofstream(m) << manifest("", nullptr, other_toc); },
         Holds::another_disc, ""},
        {"nothing to compare", [&](const fs::path& m) { std::ofstream(m) << manifest("", nullptr, json::array()); },
         Holds::another_disc, ""},
        {"not JSON", [](const fs::path& m) { std::ofstream(m) << "{garbage"; }, Holds::unreadable, ""},
        {"a list", [](const fs::path& m) { std::ofstream(m) << "[]"; }, Holds::unreadable, ""},
        {"a named pipe", [](const fs::path& m) { ASSERT_EQ(::mkfifo(m.c_str(), 0600), 0); }, Holds::unreadable, "",
         "it is not a regular file"},
        {"a link to a device", [](const fs::path& m) { fs::create_symlink("/dev/zero", m); }, Holds::unreadable, "",
         "it is a link"},
        {"a link to this disc's manifest", [&](const fs::path& m) {
             std::ofstream(m.string() + ".real") << manifest("MB-OURS", "002-aaaa", toc);
             fs::create_symlink(m.string() + ".real", m);
         }, Holds::unreadable, "", "it is a link"},
        {"a folder", [](const fs::path& m) { fs::create_directory(m); }, Holds::unreadable, "", "it is not a regular file"},
        {"too large", [](const fs::path& m) {
             std::ofstream(m) << "{}";
             fs::resize_file(m, kerv_archive::MAX_MANIFEST_BYTES + 1);
         }, Holds::unreadable, "", "it is too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.make(dir.path() / kerv_archive::MANIFEST_NAME);
        const auto found = rip_worker::manifest_in_folder(dir.path(), ours);
        EXPECT_EQ(found.holds, c.holds);
        EXPECT_EQ(found.disc_id, c.disc_id);
        if (c.holds == Holds::unreadable) {
            EXPECT_FALSE(found.why.empty());
            if (!c.why.empty()) EXPECT_EQ(found.why, c.why);
            const auto refusal = rip_worker::foreign_folder(dir.path(), ours);
            ASSERT_TRUE(refusal);
            EXPECT_TRUE(refusal->starts_with("The folder \"" + dir.path().string() +
                                             "\" holds an archive manifest that Kerv cannot read (" + found.why + ")"))
                << *refusal;
        }
    }
}

// The folder's own record says whose files it holds: another disc's record refuses the rip, this
// disc's lets it go on, and a disc ID from the record is shown bounded and cleaned.
TEST(FolderArchive, TheFoldersRecordSaysWhoseItIs) {
    TempDir dir;
    const fs::path album = dir.path() / "Unknown";
    fs::create_directories(album);
    std::ofstream(album / "01 - Track 01.flac") << "audio";
    rip_worker::DiscMarks ours;
    ours.accuraterip_disc_id = "002-aaaa";
    ours.track_lengths = {1000, 2000};
    auto record = [&](const std::string& ar, const std::vector<int64_t>& lengths) {
        rip_worker::DiscMarks theirs;
        theirs.accuraterip_disc_id = ar;
        theirs.track_lengths = lengths;
        rip_worker::write_folder_record(album, theirs, {"01 - Track 01.flac"});
        return rip_worker::foreign_folder(album, ours);
    };
    const std::string sentence = "The folder \"" + album.string() +
                                 "\" already holds the archive of another disc (disc ID 002-bbbb). Kerv does not "
                                 "replace it. Rename or move that folder, or choose another output folder.";
    EXPECT_EQ(record("002-bbbb", {1000, 2000}), sentence);
    EXPECT_EQ(record("002-aaaa", {1000, 2000}), std::nullopt);
    EXPECT_EQ(record("", {1000, 2000}), std::nullopt);
    EXPECT_TRUE(record("", {1000, 2001}));
    EXPECT_TRUE(record("", {}));  // nothing to compare: not known to be this disc's
    EXPECT_EQ(rip_worker::recorded_names(album), (std::set<std::string>{"01 - Track 01.flac"}));

    // A disc ID of a megabyte with control characters is shown cleaned and cut.
    const std::string huge = "004-\x1b[2J\n" + std::string(1 << 20, 'a');
    const auto refusal = record(huge, {1000, 2000});
    ASSERT_TRUE(refusal);
    EXPECT_EQ(*refusal, "The folder \"" + album.string() + "\" already holds the archive of another disc (disc ID 004-2J" +
                            std::string(58, 'a') + "...). Kerv does not replace it. Rename or move that folder, or "
                            "choose another output folder.");

    // A record that cannot be read counts as another disc's.
    fs::remove(album / rip_worker::FOLDER_RECORD_NAME);
    fs::create_symlink("/dev/zero", album / rip_worker::FOLDER_RECORD_NAME);
    EXPECT_EQ(rip_worker::foreign_folder(album, ours),
              "The folder \"" + album.string() + "\" holds a disc record that Kerv cannot read (it is a link), so it "
              "may be the archive of another disc. Kerv does not replace it. Rename or move that folder, or choose "
              "another output folder.");
}

// A re-rip of an archived disc works beside the archive: an aborted and a failed re-rip leave
// every file of the archive byte for byte as it was, the library audit finds it intact, and the
// failure names its log in the staging folder. The next re-rip resumes there, and once complete
// it replaces the archive as a whole and leaves no staging or aside folder.
TEST_F(RipWorkerTest, AReRipReplacesTheArchiveOnlyWhenComplete) {
    PortableData data;
    load({.tracks = 2});
    run();
    ASSERT_EQ(state(), RipState::COMPLETE) << frame_.rip_error().value_or("");
    const auto archive = folder_bytes(album_dir());
    const fs::path staging = album_dir().parent_path() / "Test Album (Kerv re-rip)";
    auto audit_intact = [this] {
        const auto report = kerv_archive::scan_library(album_dir());
        EXPECT_EQ(report.manifests, 1);
        EXPECT_EQ(report.verified, 2);
        EXPECT_EQ(report.invalid, 0);
        EXPECT_EQ(report.missing, 0);
    };

    // Aborted once track 1 is done.
    recorder.on_announce = [this](const std::string& m) {
        if (m.starts_with("Track 1 of 2 completed.")) {
            g.stop = 1;
            frame_.rip_session()->request_cancel();
        }
    };
    run();
    ASSERT_EQ(state(), RipState::ABORTED);
    EXPECT_TRUE(folder_bytes(album_dir()) == archive);
    audit_intact();
    EXPECT_TRUE(fs::is_regular_file(staging / track_file(0).filename()));

    // Failed on track 2, after track 1 resumed from the staging folder.
    g.stop = 0;
    recorder.on_announce = nullptr;
    set_drive(json::array({unstable(1, std::nullopt)}));
    run();
    ASSERT_EQ(state(), RipState::FAILED);
    const std::string error = frame_.rip_error().value_or("");
    EXPECT_TRUE(error.ends_with(" The rip log is in \"" + (staging / "Kerv CD Rip.log").string() + "\".")) << error;
    EXPECT_EQ(frame_.rip_log_path(), (staging / "Kerv CD Rip.log").string());
    EXPECT_TRUE(folder_bytes(album_dir()) == archive);
    audit_intact();

    // Complete: the track of the interrupted re-rip resumes, and the archive is replaced.
    set_drive(json::array());
    recorder.announcements.clear();
    run();
    ASSERT_EQ(state(), RipState::COMPLETE) << frame_.rip_error().value_or("");
    EXPECT_TRUE(recorder.said("An interrupted rip was found. Kerv verified 1 completed track file(s) and will resume "
                              "the remaining tracks."));
    audit_intact();
    EXPECT_FALSE(fs::exists(staging));
    for (const auto& e : fs::directory_iterator(album_dir()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".Kerv re-rip")) << e.path();
    const auto results = frame_.rip_results();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1]["path"], track_file(1).string());
    const json manifest = read_json(album_dir() / "Kerv Archive Manifest.json");
    EXPECT_EQ(manifest["tracks"][1]["path"], track_file(1).string());
    EXPECT_EQ(manifest["cue_sheet"], (album_dir() / "Kerv CD Rip.cue").string());
    EXPECT_EQ(frame_.rip_log_path(), (album_dir() / "Kerv CD Rip.log").string());
    EXPECT_EQ(kerv::fsutil::read_file(album_dir() / "Kerv ReplayGain.json").find(staging.string()), std::string::npos);
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(decode(track_file(i)) == image_track(i)) << i;
}

// The rip log comes before the manifest: the manifest is the album's last document, and the log
// names it.
TEST_F(RipWorkerTest, TheRipLogIsWrittenBeforeTheManifest) {
    load({.tracks = 1});
    fs::create_directories(album_dir());
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, album_dir().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
    run();
    ASSERT_EQ(state(), RipState::COMPLETE) << frame_.rip_error().value_or("");
    std::vector<std::string> names;
    alignas(inotify_event) char buf[65536];
    for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
        for (char* p = buf; p < buf + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            if (e->len > 0) names.emplace_back(e->name);
            p += sizeof(inotify_event) + e->len;
        }
    }
    ::close(watch);
    const auto log = std::find(names.begin(), names.end(), "Kerv CD Rip.log");
    const auto manifest = std::find(names.begin(), names.end(), "Kerv Archive Manifest.json");
    ASSERT_NE(log, names.end());
    ASSERT_NE(manifest, names.end());
    EXPECT_LT(log, manifest);
    EXPECT_EQ(read_lines(*frame_.rip_log_path()).back(),
              "Archive manifest: " + (album_dir() / "Kerv Archive Manifest.json").string());
}

// A failed rip whose folder cannot take its log writes it to the program's data folder and says
// where.
TEST_F(RipWorkerTest, AFailedRipLogThatCannotBeWrittenBesideTheRipGoesToTheDataFolder) {
    load({.tracks = 1});
    PortableData data;
    const fs::path elsewhere = data.rip_log();
    struct Case {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"the output folder is a file",
         [this] {
             const fs::path file = out_.path() / "not a folder";
             std::ofstream(file) << "x";
             g.outputdir = file.string();
         }},
        {"a folder at the log's name",
         [this] {
             fs::create_directories(out_.path() / "Kerv CD Rip.log");
             g.tracks.clear();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        refresh();
        fs::remove_all(data.program.path() / "data");
        c.arrange();
        run();
        ASSERT_EQ(state(), RipState::FAILED);
        const std::string error = frame_.rip_error().value_or("");
        EXPECT_TRUE(error.ends_with(" The rip log is in \"" + elsewhere.string() + "\".")) << error;
        EXPECT_EQ(frame_.rip_log_path(), elsewhere.string());
        const auto log = read_lines(elsewhere);
        ASSERT_FALSE(log.empty());
        EXPECT_TRUE(log.back().starts_with("FAILED: ")) << log.back();
    }
}
