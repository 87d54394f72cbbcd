// Whole rips through the real program, driven from the keyboard only, as a blind user would:
// F5 reads the disc, Ctrl+Return opens the pre-rip review, Enter starts the rip, and the rip
// results dialog ends it. The program runs on a virtual disc of four tracks in a drive whose read
// offset (+6) the loopback offset page names, against a loopback AccurateRip database made from
// the disc's own audio. Then the album on the disk is checked: every FLAC decodes to exactly its
// track of the image, the manifest's SHA-256 sums are the files', the rip log, cue sheet and
// archaeology report are there, and the speech transcript holds the rip's announcements.
//
// Keys go through xdotool to the focused window, under the window manager that scripts/test
// starts (scripts/with-wm); without a display the tests are skipped.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <fcntl.h>
#include <sys/wait.h>

#include "child_processes.h"
#include "discmaker/discmaker.h"
#include "e2e_support.h"
#include "output/checkpoint.h"

namespace {

using namespace e2e;

constexpr int kTracks = 4;
constexpr int kSectors = 300;
constexpr int kReadOffset = 6;

class RipEndToEnd : public KeyboardSession {
protected:
    void SetUp() override {
        KeyboardSession::SetUp();
        if (IsSkipped()) return;
        discmaker::make_disc(discmaker::simple_disc(kTracks, kSectors, 11), dir_.path() / "disc");
        bin_ = dir_.path() / "disc" / "disc.bin";
        set_drive(0);

        // The offset page names the virtual drive; the database holds the disc's own sums.
        serve_offset_page(kReadOffset);
        ar_entry_ = serve_accuraterip(kTracks, kSectors, read_file(bin_));
    }

    // The drive holding the disc; `sector_ms` slows its reads down, `faults` change what they
    // return.
    void set_drive(double sector_ms, const json& faults = json::array()) {
        discmaker::DriveSpec drive;
        drive.read_offset = kReadOffset;
        drive.sector_ms = sector_ms;
        drive.faults = faults;
        drive.disc = dir_.path() / "disc" / "disc.cue";
        discmaker::write_drives_file(drives_file(), {drive});
    }

    int64_t track_bytes() const { return int64_t{kSectors} * 2352; }
    std::string image_track(int i) const {
        const std::string all = read_file(bin_);
        return all.substr(static_cast<size_t>(i * track_bytes()), static_cast<size_t>(track_bytes()));
    }

    // The album under `music`: four FLACs with exactly the image's audio, the manifest's sums,
    // the rip log, the cue sheet and the archaeology report.
    void check_album(const fs::path& music) {
        const auto flacs = files_ending(music, ".flac");
        ASSERT_EQ(flacs.size(), size_t{kTracks});
        for (int i = 0; i < kTracks; ++i) {
            SCOPED_TRACE(flacs[i].string());
            EXPECT_TRUE(decode(flacs[i]) == image_track(i)) << "the file is not the track's audio";
        }
        const fs::path album = flacs.front().parent_path();
        const json manifest = json::parse(read_file(album / "Kerv Archive Manifest.json"));
        ASSERT_EQ(manifest["tracks"].size(), size_t{kTracks});
        for (int i = 0; i < kTracks; ++i) EXPECT_EQ(manifest["tracks"][i]["sha256"], sha256_hex(flacs[i]));
        EXPECT_TRUE(fs::is_regular_file(album / "Kerv CD Rip.log"));
        EXPECT_TRUE(fs::is_regular_file(album / "Kerv CD Rip.cue"));
        EXPECT_TRUE(fs::is_regular_file(album / "Kerv Disc Archaeology.txt"));
        EXPECT_TRUE(files_ending(music, ".part").empty());
    }

    // Two sectors in the middle of track 2 that read wrong on the listed reads (every read when
    // `reads` is empty).
    static json unstable_track_2(const std::vector<int>& reads) {
        json fault = {{"kind", "unstable"}, {"lba", kSectors + 100}, {"count", 2}, {"seed", 3}};
        if (!reads.empty()) fault["reads"] = reads;
        return json::array({fault});
    }

    fs::path bin_;
    std::string ar_entry_;  // the disc's entry in the loopback AccurateRip database
};

}  // namespace

TEST_F(RipEndToEnd, TheKeyboardRipsAWholeDiscIntoAVerifiedAlbum) {
    const fs::path music = dir_.path() / "Music";
    auto program = start(dir_.path() / "data", music);
    ASSERT_NO_FATAL_FAILURE(start_rip(*program));
    ASSERT_TRUE(window_shown("^Kerv CD Rip results$", 180)) << "no results dialog; the program said:\n"
                                                             << program->output();

    check_album(music);
    EXPECT_FALSE(fs::exists(music / rip_checkpoint::CHECKPOINT_NAME));
    for (const char* m : {"Preparing secure rip and calculating disc information.",
                          "Track 1 of 4 matched AccurateRip on the first read. No second full read was needed.",
                          "Track 1 of 4 completed. ARCHIVE VERIFIED", "Track 4 of 4 completed. ARCHIVE VERIFIED",
                          "Calculating ReplayGain. This does not alter the audio samples."})
        EXPECT_TRUE(said(m)) << "not spoken: " << m << "\n" << read_file(speech_log());

    // Enter closes the results.
    ASSERT_TRUE(keys("^Kerv CD Rip results$", "Return"));
    EXPECT_TRUE(program->terminate());
}

// An enhanced CD: the four audio tracks, then a data track. The refresh lists the audio tracks,
// the rip reads them alone and the database, which knows the disc by its audio tracks and the
// data track's lead-out, verifies every one of them, the fourth as the disc's last.
TEST_F(RipEndToEnd, AnEnhancedCdRipsItsAudioTracksVerified) {
    discmaker::DiscSpec enhanced = discmaker::simple_disc(kTracks, kSectors, 11);
    discmaker::TrackSpec data = discmaker::audio_track(200);
    data.data = true;
    enhanced.tracks.push_back(data);
    discmaker::make_disc(enhanced, dir_.path() / "disc");
    ar_entry_ = serve_accuraterip(kTracks, kSectors, read_file(bin_), 200);

    const fs::path music = dir_.path() / "Music";
    auto program = start(dir_.path() / "data", music);
    ASSERT_NO_FATAL_FAILURE(start_rip(*program));
    ASSERT_TRUE(window_shown("^Kerv CD Rip results$", 180)) << "no results dialog; the program said:\n"
                                                             << program->output();

    check_album(music);
    for (const char* m : {"Track 1 of 4 completed. ARCHIVE VERIFIED", "Track 4 of 4 completed. ARCHIVE VERIFIED"})
        EXPECT_TRUE(said(m)) << "not spoken: " << m << "\n" << read_file(speech_log());
    const std::string spoken = read_file(speech_log());
    EXPECT_EQ(spoken.find("of 5"), std::string::npos) << spoken;
    EXPECT_EQ(spoken.find("mismatch"), std::string::npos) << spoken;
    const fs::path album = files_ending(music, ".flac").front().parent_path();
    const std::string archaeology = read_file(album / "Kerv Disc Archaeology.txt");
    EXPECT_NE(archaeology.find("Data tracks: 5\r\n"), std::string::npos) << archaeology;
    ASSERT_TRUE(keys("^Kerv CD Rip results$", "Return"));
    EXPECT_TRUE(program->terminate());
}

// The first read of the disc's first two sectors, or of its last three, comes back wrong: the
// AccurateRip sums leave those frames out, so the database still matches the first pass. The
// program reads the edge again before it takes the match, finds it differs, and settles the track
// on the secure path: the album is exactly the disc's audio, and no track is verified with wrong
// audio in it.
TEST_F(RipEndToEnd, AWrongFirstReadAtTheDiscsEdgeIsNeverVerified) {
    struct Case {
        const char* name;
        int lba;
        int count;
        const char* rescued;  // the track read again from the consensus
    };
    const Case cases[] = {
        {"the disc's first sectors", 0, 2, "Re-ripping track 1 from the accepted secure audio consensus."},
        {"the disc's last sectors", kTracks * kSectors - 3, 3,
         "Re-ripping track 4 from the accepted secure audio consensus."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(speech_log());
        set_drive(0, json::array({{{"kind", "unstable"}, {"lba", c.lba}, {"count", c.count}, {"reads", {1}},
                                   {"seed", 5}}}));
        const fs::path music = dir_.path() / ("Music-" + std::to_string(c.lba));
        auto program = start(dir_.path() / ("data-" + std::to_string(c.lba)), music);
        ASSERT_NO_FATAL_FAILURE(start_rip(*program));
        ASSERT_TRUE(window_shown("^Kerv CD Rip results$", 240)) << "no results dialog; the program said:\n"
                                                                 << program->output();
        check_album(music);
        EXPECT_TRUE(said(c.rescued)) << read_file(speech_log());
        ASSERT_TRUE(keys("^Kerv CD Rip results$", "Return"));
        EXPECT_TRUE(program->terminate());
    }
}

// Abort from the keyboard in the middle of the rip: Tab from the disc gauge to "Abort.", Space.
// The rip ends ABORTED with its message, and the tracks done so far stay in the checkpoint.
TEST_F(RipEndToEnd, AbortInTheMiddleKeepsTheCheckpoint) {
    set_drive(400);  // about 10 ms a sector at the drive's maximum speed
    const fs::path music = dir_.path() / "Music";
    auto program = start(dir_.path() / "data", music);
    ASSERT_NO_FATAL_FAILURE(start_rip(*program));
    ASSERT_TRUE(said("Track 1 of 4 completed. ARCHIVE VERIFIED", 120s)) << read_file(speech_log());
    ASSERT_TRUE(main_keys(*program, "Tab Tab Tab Tab space"));

    ASSERT_TRUE(window_shown("^Information\\.$", 60)) << "no abort message; the program said:\n"
                                                           << program->output() << "\nspoken:\n"
                                                           << read_file(speech_log());
    EXPECT_TRUE(said("Cancelling the current rip after the active read operation stops."));
    EXPECT_FALSE(window_shown("^Kerv CD Rip results$", 1));
    EXPECT_TRUE(fs::is_regular_file(music / rip_checkpoint::CHECKPOINT_NAME));
    EXPECT_LT(files_ending(music, ".flac").size(), size_t{kTracks});
    EXPECT_TRUE(files_ending(music, ".part").empty());
    ASSERT_TRUE(keys("^Information\\.$", "Return"));
    EXPECT_TRUE(program->terminate());
}

// The window closed in the middle of the rip, from the window manager (Alt+F4) or by the
// terminate signal, and once more right after: the program says that it is stopping the rip,
// stops it as Abort does, and only then ends, with status 0 and no message box left to answer.
// No ".part" file is left, and the tracks done so far stay in the checkpoint.
TEST_F(RipEndToEnd, ClosingTheWindowDuringARipStopsTheRipFirst) {
    struct Case {
        const char* way;
        bool signal;  // the terminate signal, else Alt+F4 in the main window
    } cases[] = {{"Alt+F4", false}, {"terminate signal", true}};
    set_drive(400);  // about 10 ms a sector at the drive's maximum speed
    for (const Case& c : cases) {
        SCOPED_TRACE(c.way);
        fs::remove(speech_log());
        const std::string name = c.signal ? "signal" : "key";
        const fs::path music = dir_.path() / ("Music-" + name);
        auto program = start(dir_.path() / ("data-" + name), music);
        ASSERT_NO_FATAL_FAILURE(start_rip(*program));
        ASSERT_TRUE(said("Track 1 of 4 completed. ARCHIVE VERIFIED", 120s)) << read_file(speech_log());
        ASSERT_TRUE(files_ending(music, "Kerv Archive Manifest.json").empty()) << "the rip ended before the close";
        for (int request = 0; request < 2; ++request) {
            // The second request may find the program already gone.
            if (c.signal) {
                ::kill(program->pid(), SIGTERM);
            } else if (!main_keys(*program, "alt+F4")) {
                ASSERT_GT(request, 0) << "Alt+F4 did not reach the window";
            }
        }

        const auto status = program->wait_for_exit(60s);
        ASSERT_TRUE(status.has_value()) << "still running a minute after the close:\n" << program->output();
        ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
        EXPECT_EQ(WEXITSTATUS(*status), 0);
        EXPECT_TRUE(said("Stopping the rip before closing.")) << read_file(speech_log());
        EXPECT_TRUE(files_ending(music, ".part").empty());
        EXPECT_TRUE(fs::is_regular_file(music / rip_checkpoint::CHECKPOINT_NAME));
        const auto flacs = files_ending(music, ".flac");
        EXPECT_GE(flacs.size(), size_t{1});
        EXPECT_LT(flacs.size(), size_t{kTracks});
    }
}

// The program killed (SIGKILL) in the middle of a rip and started again on the same disc: the
// second rip resumes the tracks the first committed, and the album is byte for byte the album of
// a rip that was never interrupted.
TEST_F(RipEndToEnd, AKilledRipResumesToTheSameFiles) {
    const fs::path whole = dir_.path() / "Whole";
    {
        auto program = start(dir_.path() / "data-whole", whole);
        ASSERT_NO_FATAL_FAILURE(start_rip(*program));
        ASSERT_TRUE(window_shown("^Kerv CD Rip results$", 180)) << program->output();
        program->terminate();
    }
    fs::remove(speech_log());

    set_drive(400);
    const fs::path music = dir_.path() / "Music";
    {
        auto program = start(dir_.path() / "data", music);
        ASSERT_NO_FATAL_FAILURE(start_rip(*program));
        ASSERT_TRUE(said("Track 2 of 4 completed. ARCHIVE VERIFIED", 120s)) << read_file(speech_log());
        program->kill_now();
    }
    ASSERT_TRUE(fs::is_regular_file(music / rip_checkpoint::CHECKPOINT_NAME));

    set_drive(0);
    auto program = start(dir_.path() / "data", music);
    ASSERT_NO_FATAL_FAILURE(start_rip(*program));
    ASSERT_TRUE(window_shown("^Kerv CD Rip results$", 180)) << program->output();
    const std::string log = read_file(files_ending(music, "Kerv CD Rip.log").at(0));
    EXPECT_NE(log.find("Track 01: resumed from checkpoint; existing file SHA-256 verified."), std::string::npos) << log;
    EXPECT_NE(log.find("Track 02: resumed from checkpoint; existing file SHA-256 verified."), std::string::npos) << log;
    check_album(music);

    const auto a = files_ending(whole, ".flac"), b = files_ending(music, ".flac");
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].filename(), b[i].filename());
        EXPECT_TRUE(read_file(a[i]) == read_file(b[i])) << b[i] << " differs from the uninterrupted rip's";
    }
    program->terminate();
}

// No AccurateRip entry, and the first read of two sectors of track 2 comes back wrong: the second
// full read differs from the first, the block rescue settles on the second, the track is read once
// more from that consensus, and the album is still exactly the disc's audio.
TEST_F(RipEndToEnd, AnUnstableFirstReadIsRescuedWithoutAccurateRip) {
    server_.remove(ar_entry_);
    set_drive(0, unstable_track_2({1}));
    const fs::path music = dir_.path() / "Music";
    auto program = start(dir_.path() / "data", music);
    ASSERT_NO_FATAL_FAILURE(start_rip(*program));
    ASSERT_TRUE(window_shown("^Kerv CD Rip results$", 240)) << "no results dialog; the program said:\n"
                                                             << program->output();

    check_album(music);
    const std::string log = read_file(files_ending(music, "Kerv CD Rip.log").at(0));
    const size_t track_2 = log.find("Track 02");
    ASSERT_NE(track_2, std::string::npos) << log;
    EXPECT_NE(log.find("Adaptive decision: second", track_2), std::string::npos) << log;
    EXPECT_EQ(log.find("Adaptive decision: second"), log.rfind("Adaptive decision: second")) << "only track 2";
    EXPECT_TRUE(said("Re-ripping track 2 from the accepted secure audio consensus.")) << read_file(speech_log());
    EXPECT_FALSE(fs::exists(music / rip_checkpoint::CHECKPOINT_NAME));
    ASSERT_TRUE(keys("^Kerv CD Rip results$", "Return"));
    EXPECT_TRUE(program->terminate());
}

// Two sectors of track 2 read differently every time: the rip fails with "Rip failed" and the
// reason. Track 1, completed before, stays with its checkpoint entry for the next rip to resume;
// nothing of track 2 is left, no ".part" file, and none of the album's documents, only the rip log
// ending in the failure.
TEST_F(RipEndToEnd, ATrackThatNeverReadsTheSameFailsTheRip) {
    set_drive(0, unstable_track_2({}));
    const fs::path music = dir_.path() / "Music";
    auto program = start(dir_.path() / "data", music);
    ASSERT_NO_FATAL_FAILURE(start_rip(*program));
    ASSERT_TRUE(window_shown("^Rip failed$", 240)) << "the rip did not fail; the program said:\n" << program->output();

    const auto text = box_text(*program, "Rip failed");
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find("Kerv could not complete the rip."), std::string::npos) << *text;
    EXPECT_NE(text->find("Track 2 could not be read consistently after secure rescue"), std::string::npos) << *text;
    EXPECT_FALSE(window_shown("^Kerv CD Rip results$", 1));

    const auto flacs = files_ending(music, ".flac");
    ASSERT_EQ(flacs.size(), 1u);
    EXPECT_TRUE(decode(flacs[0]) == image_track(0));
    EXPECT_TRUE(files_ending(music, ".part").empty());
    const fs::path album = flacs[0].parent_path();
    for (const char* document : {"Kerv Archive Manifest.json", "Kerv CD Rip.cue", "Kerv Disc Archaeology.txt"})
        EXPECT_FALSE(fs::exists(album / document)) << document;
    const std::string log = read_file(album / "Kerv CD Rip.log");
    EXPECT_NE(log.find("FAILED: Track 2 could not be read consistently after secure rescue"), std::string::npos) << log;

    const json checkpoint = json::parse(read_file(music / rip_checkpoint::CHECKPOINT_NAME));
    ASSERT_EQ(checkpoint["completed"].size(), 1u) << checkpoint.dump(2);
    EXPECT_EQ(checkpoint["completed"][0]["track_index"], 0);
    ASSERT_TRUE(keys("^Rip failed$", "Return"));
    EXPECT_TRUE(program->terminate());
}

// A second disc without titles names its album as the first did: the rip stops before it reads,
// the failure box says that the folder holds another disc's archive, and every file of the first
// disc's album stays byte for byte.
TEST_F(RipEndToEnd, ASecondUntitledDiscLeavesTheFirstDiscsArchiveAlone) {
    const fs::path music = dir_.path() / "Music";
    {
        auto program = start(dir_.path() / "data", music);
        ASSERT_NO_FATAL_FAILURE(start_rip(*program));
        ASSERT_TRUE(window_shown("^Kerv CD Rip results$", 180)) << "no results dialog; the program said:\n"
                                                                 << program->output();
        ASSERT_TRUE(keys("^Kerv CD Rip results$", "Return"));
        EXPECT_TRUE(program->terminate());
    }
    const auto flacs = files_ending(music, ".flac");
    ASSERT_EQ(flacs.size(), size_t{kTracks});
    const fs::path album = flacs.front().parent_path();
    auto snapshot = [&album] {
        std::map<std::string, std::string> files;
        for (const auto& e : fs::recursive_directory_iterator(album))
            if (e.is_regular_file()) files[e.path().string()] = read_file(e.path());
        return files;
    };
    const auto first = snapshot();

    discmaker::make_disc(discmaker::simple_disc(kTracks, kSectors + 20, 12), dir_.path() / "other");
    discmaker::DriveSpec drive;
    drive.read_offset = kReadOffset;
    drive.disc = dir_.path() / "other" / "disc.cue";
    discmaker::write_drives_file(drives_file(), {drive});
    auto program = start(dir_.path() / "data", music);
    ASSERT_NO_FATAL_FAILURE(start_rip(*program));
    ASSERT_TRUE(window_shown("^Rip failed$", 120)) << "the rip was not refused; the program said:\n"
                                                   << program->output();
    const auto text = box_text(*program, "Rip failed");
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find("The folder \"" + album.string() + "\" already holds the archive of another disc"),
              std::string::npos)
        << *text;
    EXPECT_NE(text->find("Kerv does not replace it. Rename or move that folder, or choose another output folder."),
              std::string::npos)
        << *text;
    EXPECT_TRUE(snapshot() == first);
    ASSERT_TRUE(keys("^Rip failed$", "Return"));
    EXPECT_TRUE(program->terminate());
}

// A re-rip of an archived disc killed (SIGKILL) while it writes its album documents (here: while
// the hidden track is encoded, after every track is done): the archive is byte for byte as it was,
// tracks, documents and manifest. The next start and rip of the disc completes the re-rip: the
// album then holds exactly the new archive, with no staging or aside folder and no temporary file.
TEST_F(RipEndToEnd, AReRipKilledWhileItWritesItsDocumentsLeavesTheArchive) {
    discmaker::DiscSpec spec = discmaker::simple_disc(kTracks, kSectors, 11);
    spec.hidden_audio_sectors = 150;
    const fs::path disc = dir_.path() / "hidden";
    discmaker::make_disc(spec, disc);
    discmaker::DriveSpec drive;
    drive.read_offset = kReadOffset;
    drive.disc = disc / "disc.cue";
    discmaker::write_drives_file(drives_file(), {drive});

    const fs::path music = dir_.path() / "Music";
    {
        auto program = start(dir_.path() / "data", music);
        ASSERT_NO_FATAL_FAILURE(start_rip(*program));
        ASSERT_TRUE(window_shown("^Kerv CD Rip results$", 180)) << program->output();
        ASSERT_TRUE(keys("^Kerv CD Rip results$", "Return"));
        EXPECT_TRUE(program->terminate());
    }
    auto snapshot = [&music] {
        std::map<std::string, std::string> files;
        for (const auto& e : fs::recursive_directory_iterator(music))
            if (e.is_regular_file() && e.path().filename() != ".Kerv Rip.lock")
                files[fs::relative(e.path(), music).string()] = read_file(e.path());
        return files;
    };
    const auto archive = snapshot();
    const auto names = [&archive] {
        std::set<std::string> out;
        for (const auto& [name, bytes] : archive) out.insert(name);
        return out;
    }();
    ASSERT_EQ(files_ending(music, "00 - Hidden track before Track 1.flac").size(), 1u);

    {
        const std::string real = kerv_process::find_program("ffmpeg")->string();
        TempDir bin;
        const fs::path pids = bin.path() / "pids";
        std::ofstream(bin.path() / "ffmpeg") << "#!/bin/sh\ncase \"$*\" in *'Hidden track before Track 1'*) echo $$ >> '"
                                             << pids.string() << "'; exec sleep 600;; esac\nexec '" << real
                                             << "' \"$@\"\n";
        ::chmod((bin.path() / "ffmpeg").c_str(), 0755);
        ScopedEnv path("PATH", (bin.path().string() + ":" + std::getenv("PATH")).c_str());
        auto program = start(dir_.path() / "data", music);
        ASSERT_NO_FATAL_FAILURE(start_rip(*program));
        const auto deadline = std::chrono::steady_clock::now() + 180s;
        while (child_processes::pids_in(pids).empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        ASSERT_FALSE(child_processes::pids_in(pids).empty()) << "the hidden track was never encoded:\n"
                                                             << program->output();
        program->kill_now();
        for (pid_t p : child_processes::pids_in(pids)) ::kill(p, SIGKILL);
    }
    auto now = snapshot();
    std::erase_if(now, [](const auto& f) {
        return f.first.find("(Kerv re-rip)") != std::string::npos || f.first == rip_checkpoint::CHECKPOINT_NAME;
    });
    EXPECT_TRUE(now == archive) << "the killed re-rip changed the archive";

    auto program = start(dir_.path() / "data", music);
    ASSERT_NO_FATAL_FAILURE(start_rip(*program));
    ASSERT_TRUE(window_shown("^Kerv CD Rip results$", 180)) << program->output();
    ASSERT_TRUE(keys("^Kerv CD Rip results$", "Return"));
    EXPECT_TRUE(program->terminate());
    std::set<std::string> after;
    for (const auto& [name, bytes] : snapshot()) after.insert(name);
    EXPECT_EQ(after, names);
    for (const char* part : {"Kerv re-rip", ".part", ".tmp", ".staged"})
        for (const auto& e : fs::recursive_directory_iterator(music))
            EXPECT_EQ(e.path().filename().string().find(part), std::string::npos) << e.path();
    const auto manifests = files_ending(music, "Kerv Archive Manifest.json");
    ASSERT_EQ(manifests.size(), 1u);
    const json manifest = json::parse(read_file(manifests[0]));
    ASSERT_EQ(manifest["tracks"].size(), size_t{kTracks});
    for (const auto& t : manifest["tracks"]) {
        const fs::path file = manifests[0].parent_path() / t["file_name"].get<std::string>();
        EXPECT_EQ(t["sha256"], sha256_hex(file)) << file;
        const int track = std::stoi(file.filename().string().substr(0, 2));
        const std::string image = read_file(disc / "disc.bin");
        const std::string audio = image.substr(static_cast<size_t>((150 + (track - 1) * kSectors) * 2352),
                                               static_cast<size_t>(track_bytes()));
        EXPECT_TRUE(decode(file) == audio) << file;
    }
}

// The program killed (SIGKILL) at each step that runs a child: while a track is read and encoded,
// during the ReplayGain re-tag (of MP3 files: the measuring, and a FLAC file's re-tag, need no
// child), while the hidden track is extracted
// and while a de-emphasised copy is made. The ffmpeg found on PATH turns the step's run into a long sleep,
// so the child is there when the program dies and would never end by itself: every process the
// program started ends within 10 s of its death.
TEST_F(RipEndToEnd, NoChildOutlivesAProgramKilledAtAnyStep) {
    struct Case {
        const char* step;
        const char* command;  // a shell pattern of the step's ffmpeg arguments
        int hidden_audio_sectors;
        bool pre_emphasis;  // track 2 is pre-emphasised
        const char* format = "flac";
    } cases[] = {
        {"reading and encoding a track", "*'-i - '*", 0, false},
        {"ReplayGain re-tag", "*REPLAYGAIN_TRACK_GAIN=*", 0, false, "mp3 (320)"},
        {"hidden track extraction", "*'Hidden track before Track 1'*", 150, false},
        {"de-emphasised copy", "*aemphasis=*", 0, true},
    };
    const std::string real = kerv_process::find_program("ffmpeg")->string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        TempDir bin;
        const fs::path pids = bin.path() / "pids";
        std::ofstream(bin.path() / "ffmpeg") << "#!/bin/sh\ncase \"$*\" in " << c.command << ") echo $$ >> '"
                                             << pids.string() << "'; exec sleep 600;; esac\nexec '" << real
                                             << "' \"$@\"\n";
        ::chmod((bin.path() / "ffmpeg").c_str(), 0755);
        ScopedEnv path("PATH", (bin.path().string() + ":" + std::getenv("PATH")).c_str());

        discmaker::DiscSpec spec = discmaker::simple_disc(kTracks, kSectors, 11);
        spec.hidden_audio_sectors = c.hidden_audio_sectors;
        spec.tracks[1].pre_emphasis = c.pre_emphasis;
        const fs::path disc = dir_.path() / ("disc-" + std::to_string(&c - cases));
        discmaker::make_disc(spec, disc);
        discmaker::DriveSpec drive;
        drive.read_offset = kReadOffset;
        drive.disc = disc / "disc.cue";
        discmaker::write_drives_file(drives_file(), {drive});

        const fs::path music = dir_.path() / ("Music-" + std::to_string(&c - cases));
        auto program = start(dir_.path() / ("data-" + std::to_string(&c - cases)), music, {{"outputformat", c.format}});
        ASSERT_NO_FATAL_FAILURE(start_rip(*program));
        const auto deadline = std::chrono::steady_clock::now() + 180s;
        while (child_processes::pids_in(pids).empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        ASSERT_FALSE(child_processes::pids_in(pids).empty()) << "the step never started:\n" << program->output();

        // Every process below the program, at the moment it dies.
        std::vector<pid_t> started;
        std::vector<pid_t> parents{program->pid()};
        while (!parents.empty()) {
            const pid_t parent = parents.back();
            parents.pop_back();
            for (pid_t child : child_processes::of(parent)) {
                started.push_back(child);
                parents.push_back(child);
            }
        }
        ASSERT_FALSE(started.empty());
        program->kill_now();

        const auto gone_by = std::chrono::steady_clock::now() + 10s;
        auto left = [&started] {
            std::vector<pid_t> out;
            for (pid_t p : started)
                if (child_processes::running(p)) out.push_back(p);
            return out;
        };
        while (!left().empty() && std::chrono::steady_clock::now() < gone_by) std::this_thread::sleep_for(20ms);
        for (pid_t p : left()) {
            ADD_FAILURE() << "still running: " << child_processes::command_line(p);
            ::kill(p, SIGKILL);
        }
    }
}

// The output folder's file system fills up during the last track: the rip fails with "Rip
// failed" (or, had everything fitted, completes whole), and nothing is left half-written — no
// ".part" or temporary file, every track file there decodes to exactly its track, and a manifest,
// if one was written, is whole and names the files as they are. The space left when the third
// track is done is none, the last track and a little, and two blocks short of the last track and
// the documents. Needs the right to mount a tmpfs (root,
// as CI runs); skipped otherwise.
TEST_F(RipEndToEnd, AFullDiskNearTheEndFailsTheRipAndLeavesNothingHalfWritten) {
    // What the album needs, block by block, from a rip into an ordinary folder.
    const fs::path whole = dir_.path() / "Whole";
    {
        auto program = start(dir_.path() / "data-whole", whole);
        ASSERT_NO_FATAL_FAILURE(start_rip(*program));
        ASSERT_TRUE(window_shown("^Kerv CD Rip results$", 180)) << program->output();
        program->terminate();
    }
    const auto kib = [](const fs::path& file) { return static_cast<int64_t>((fs::file_size(file) + 4095) / 4096 * 4); };
    const auto whole_flacs = files_ending(whole, ".flac");
    ASSERT_EQ(whole_flacs.size(), size_t{kTracks});
    int64_t documents_kib = 0;
    for (const auto& entry : fs::directory_iterator(whole_flacs[0].parent_path()))
        if (entry.is_regular_file() && entry.path().extension() != ".flac") documents_kib += kib(entry.path());
    const int64_t last_kib = kib(whole_flacs.back());

    set_drive(400);  // about 10 ms a sector: the last track takes seconds, the disk fills first
    const int64_t lefts[] = {0, last_kib + 8, last_kib + documents_kib - 8};
    for (const int64_t left : lefts) {
        SCOPED_TRACE("left after track 3: " + std::to_string(left) + " KiB");
        fs::remove(speech_log());
        const fs::path music = dir_.path() / ("Full-" + std::to_string(left));
        fs::create_directories(music);
        if (::mount("tmpfs", music.c_str(), "tmpfs", 0, "size=300m") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        struct Unmount {
            fs::path at;
            ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
        } unmount{music};

        auto program = start(dir_.path() / ("data-" + std::to_string(left)), music);
        ASSERT_NO_FATAL_FAILURE(start_rip(*program));
        ASSERT_TRUE(said("Track 3 of 4 completed. ARCHIVE VERIFIED", 120s)) << read_file(speech_log());
        {
            struct statvfs fsinfo {};
            ASSERT_EQ(::statvfs(music.c_str(), &fsinfo), 0);
            const int64_t free_kib = static_cast<int64_t>(fsinfo.f_bavail) * fsinfo.f_frsize / 1024;
            const int fd = ::open((music / "filler").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::fallocate(fd, 0, 0, (free_kib - left) * 1024), 0) << std::strerror(errno);
            ::close(fd);
        }
        ASSERT_FALSE(said("Track 4 of 4 completed. ARCHIVE VERIFIED")) << "the last track ended before the disk filled";

        const bool failed = window_shown("^Rip failed$", 180);
        if (failed) {
            const auto text = box_text(*program, "Rip failed");
            ASSERT_TRUE(text.has_value());
            EXPECT_NE(text->find("Kerv could not complete the rip."), std::string::npos) << *text;
        } else {
            ASSERT_TRUE(window_shown("^Kerv CD Rip results$", 1)) << "neither failed nor finished:\n"
                                                                 << program->output();
            ADD_FAILURE() << "the rip completed on a disk too small for it";
        }

        for (const char* leftover : {".part", ".tmp"}) EXPECT_TRUE(files_ending(music, leftover).empty()) << leftover;
        const auto flacs = files_ending(music, ".flac");
        for (const auto& flac : flacs) {
            const int track = std::stoi(flac.filename().string().substr(0, 2));
            EXPECT_TRUE(decode(flac) == image_track(track - 1)) << flac << " is not its track's audio";
        }
        for (const auto& manifest_file : files_ending(music, "Kerv Archive Manifest.json")) {
            const json manifest = json::parse(read_file(manifest_file));
            ASSERT_EQ(manifest["tracks"].size(), flacs.size());
            for (size_t i = 0; i < flacs.size(); ++i) EXPECT_EQ(manifest["tracks"][i]["sha256"], sha256_hex(flacs[i]));
        }
        ASSERT_TRUE(keys(failed ? "^Rip failed$" : "^Kerv CD Rip results$", "Return"));
        EXPECT_TRUE(program->terminate());
    }
}
