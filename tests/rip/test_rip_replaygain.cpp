// ReplayGain in whole rips: the track files are measured from the decode that checks them while
// the rip goes on, and what the rip reports and tags is what ffmpeg's filter measures on the
// finished files; a rip that is aborted or fails leaves no child running and nothing of it on the
// disk.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "core/fsutil.h"
#include "output/checkpoint.h"
#include "output/cue_sheet.h"
#include "output/replaygain.h"
#include "child_processes.h"
#include "rip_worker_fixture.h"

using kerv_core::RipState;
using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// An unstable fault on 10 sectors in the middle of track `track` (0-based) of 300-sector tracks.
json unstable(int track, std::optional<std::vector<int>> reads) {
    json f = {{"kind", "unstable"}, {"lba", track * 300 + 140}, {"count", 10}, {"seed", 5}};
    if (reads) f["reads"] = *reads;
    return f;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

using child_processes::pids_in;

struct FormatCase {
    const char* format;  // the output-format setting
    const char* ext;
    bool reread;         // track 2's first read is unstable: it is read again and ripped anew
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.format; }

class RipReplayGainTest : public riptest::RipWorkerTest, public ::testing::WithParamInterface<FormatCase> {};

struct EndCase {
    const char* what;
    bool abort;  // else track 3 can never be read consistently and the rip fails
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.what; }

class RipReplayGainEndTest : public riptest::RipWorkerTest, public ::testing::WithParamInterface<EndCase> {};

}  // namespace

// The report and the tags hold the figures of the finished files: each file as ffmpeg's filter
// measures it on its own (exactly: an MP3 file is measured from the float samples its decode
// gives, as the filter reads them) and the album as the filter measures all of them through the concat
// demuxer, within 0.01 dB. A re-ripped track is measured as the file finally committed. No ffmpeg
// run is started to measure anything: the decode that checks each file serves.
TEST_P(RipReplayGainTest, TheFiguresAreThoseOfTheFinishedFiles) {
    const FormatCase& c = GetParam();
    riptest::DiscSetup s;
    if (c.reread) {
        s.in_database = false;
        s.faults = json::array({unstable(1, std::vector<int>{1})});
    }
    load(s);
    g.outputformat = c.format;
    TempDir tmp, bin;
    ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
    const fs::path runs = bin.path() / "runs";
    const std::string real = kerv_process::find_program("ffmpeg")->string();
    std::ofstream(bin.path() / "ffmpeg") << "#!/bin/sh\necho \"$*\" >> '" << runs.string() << "'\nexec '" << real
                                         << "' \"$@\"\n";
    ::chmod((bin.path() / "ffmpeg").c_str(), 0755);
    std::optional<ScopedEnv> path;
    path.emplace("PATH", (bin.path().string() + ":" + std::getenv("PATH")).c_str());
    run();
    path.reset();
    std::vector<std::string> measuring;
    {
        std::ifstream in(runs);
        for (std::string line; std::getline(in, line);)
            if (line.find("-af replaygain") != std::string::npos || line.find("concat") != std::string::npos)
                measuring.push_back(line);
    }
    EXPECT_TRUE(measuring.empty()) << measuring.size() << " runs, the first: " << measuring.front();

    ASSERT_EQ(state(), RipState::COMPLETE) << frame_.rip_error().value_or("");
    if (c.reread) {
        EXPECT_TRUE(recorder.said("Re-ripping track 2 from the accepted secure audio consensus."));
    }
    ASSERT_TRUE(g.replaygain_report);
    const ordered_json& rg = *g.replaygain_report;
    ASSERT_EQ(rg["status"], "measured") << rg.dump();
    const auto results = frame_.rip_results();
    ASSERT_EQ(results.size(), 4u);
    ASSERT_EQ(rg["tracks"].size(), 4u);
    std::vector<fs::path> files;
    std::string list;
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        files.emplace_back(results[i]["path"].get<std::string>());
        EXPECT_EQ(files.back().extension(), std::string(".") + c.ext);
        const auto own = replaygain::_scan_replaygain_input({"-i", files.back().string()});
        ASSERT_TRUE(own);
        EXPECT_EQ(rg["tracks"][i]["measurement"], replaygain::to_json(*own));
        EXPECT_EQ(rg["tracks"][i]["tagged"], std::string(c.ext) != "wav");
    }
    const fs::path list_file = tmp.path() / "list.txt";
    std::ofstream(list_file) << *replaygain::_concat_list_text(files);
    const auto album = replaygain::_scan_replaygain_input(replaygain::_album_scan_args(list_file));
    fs::remove(list_file);
    ASSERT_TRUE(album);
    ASSERT_TRUE(rg["album"].is_object());
    EXPECT_NEAR(double(rg["album"]["gain_db"]), album->gain_db, 0.01 + 1e-9);
    EXPECT_NEAR(double(rg["album"]["peak"]), album->peak, 1e-4);

    // Nothing of the measuring is left: no pipe folder, no copy, no concat list.
    EXPECT_TRUE(names_in(tmp.path()).empty());
    for (const auto& name : names_in(album_dir())) {
        EXPECT_EQ(name.find(".replaygain."), std::string::npos) << name;
        EXPECT_NE(name, ".kerv_replaygain_concat.txt");
    }
    EXPECT_TRUE(child_processes::of_this_process().empty());
}

INSTANTIATE_TEST_SUITE_P(Formats, RipReplayGainTest,
                         ::testing::Values(FormatCase{"flac", "flac", true}, FormatCase{"wav", "wav", false},
                                           FormatCase{"mp3 (320)", "mp3", false}),
                         [](const auto& info) { return std::string(info.param.ext); });

// A loud master (the disc's audio four times louder, clipped): a lossy file's decode goes past
// full scale, and its peak is measured there, as ffmpeg's filter measures it, not cut at 1.0. In
// every format each track and the album agree with the filter within 0.001 of full scale and
// 0.01 dB.
class RipLoudReplayGainTest : public riptest::RipWorkerTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(RipLoudReplayGainTest, PeaksPastFullScaleAreMeasured) {
    const FormatCase& c = GetParam();
    riptest::DiscSetup s;
    s.tracks = 2;
    s.gain = 4;
    load(s);
    g.secure_rip = false;
    g.outputformat = c.format;
    run();
    ASSERT_EQ(state(), RipState::COMPLETE) << frame_.rip_error().value_or("");
    ASSERT_TRUE(g.replaygain_report);
    const ordered_json& rg = *g.replaygain_report;
    ASSERT_EQ(rg["status"], "measured") << rg.dump();
    const auto results = frame_.rip_results();
    std::vector<fs::path> files;
    double loudest = 0;
    for (size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(i);
        files.emplace_back(results[i]["path"].get<std::string>());
        const auto own = replaygain::_scan_replaygain_input({"-i", files.back().string()});
        ASSERT_TRUE(own);
        EXPECT_NEAR(double(rg["tracks"][i]["measurement"]["gain_db"]), own->gain_db, 0.01 + 1e-9);
        EXPECT_NEAR(double(rg["tracks"][i]["measurement"]["peak"]), own->peak, 0.001);
        loudest = std::max(loudest, own->peak);
    }
    // The lossy decodes do go past full scale; the 16-bit files reach it.
    if (std::string(c.ext) == "mp3" || std::string(c.ext) == "ogg") EXPECT_GT(loudest, 1.001);
    else EXPECT_NEAR(loudest, 1.0, 0.001);
    // The filter over the album, each file decoded on its own and the audio joined by the concat
    // filter (the concat demuxer would decode the second Ogg file with the first one's headers).
    std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-nostdin"};
    std::string graph;
    for (size_t i = 0; i < files.size(); ++i) {
        argv.insert(argv.end(), {"-i", files[i].string()});
        graph += "[" + std::to_string(i) + ":a:0]";
    }
    graph += "concat=n=" + std::to_string(files.size()) + ":v=0:a=1,replaygain";
    argv.insert(argv.end(), {"-filter_complex", graph, "-f", "null", "-"});
    const auto scan = kerv_process::run(argv);
    ASSERT_EQ(scan.exit_code, 0) << scan.stderr_text;
    const auto album = replaygain::_parse_replaygain_output(scan.stderr_text);
    ASSERT_TRUE(album);
    EXPECT_NEAR(double(rg["album"]["gain_db"]), album->gain_db, 0.01 + 1e-9);
    EXPECT_NEAR(double(rg["album"]["peak"]), album->peak, 0.001);
}

INSTANTIATE_TEST_SUITE_P(Formats, RipLoudReplayGainTest,
                         ::testing::Values(FormatCase{"flac", "flac", false}, FormatCase{"wav", "wav", false},
                                           FormatCase{"mp3 (128)", "mp3", false},
                                           FormatCase{"mp3 (320)", "mp3", false}, FormatCase{"ogg", "ogg", false}),
                         [](const auto& info) {
                             std::string name = info.param.format;
                             std::erase_if(name, [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); });
                             return name;
                         });

// The background runs of an aborted or failed MP3 rip hang here (the packet fingerprints): the
// rip still ends at once, with every one of them killed and reaped, no ReplayGain report, copy or
// concat list in the album folder and nothing in the temporary folder. The watchdog only ends runs
// that were not stopped, so that such a failure cannot hang the test. (A FLAC rip starts no
// background run at all.)
TEST_P(RipReplayGainEndTest, NoMeasuringChildOutlivesTheRip) {
    const EndCase& c = GetParam();
    riptest::DiscSetup s;
    if (!c.abort) {
        s.in_database = false;
        s.faults = json::array({unstable(2, std::nullopt)});
    }
    load(s);
    g.outputformat = "mp3 (320)";
    TempDir tmp, bin;
    const fs::path pids = bin.path() / "pids";
    const std::string real = kerv_process::find_program("ffmpeg")->string();
    std::ofstream(bin.path() / "ffmpeg") << "#!/bin/sh\ncase \"$*\" in *replaygain*|*streamhash*|*album.pcm*) echo $$ >> '"
                                         << pids.string() << "'; exec sleep 600;; esac\nexec '" << real
                                         << "' \"$@\"\n";
    ::chmod((bin.path() / "ffmpeg").c_str(), 0755);
    ScopedEnv path("PATH", (bin.path().string() + ":" + std::getenv("PATH")).c_str());
    ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
    if (c.abort) {
        recorder.on_announce = [this](const std::string& m) {
            if (m.starts_with("Track 2 of 4 completed.")) {
                g.stop = 1;
                frame_.rip_session()->request_cancel();
            }
        };
    }

    std::mutex m;
    std::condition_variable cv;
    bool done = false, killed_by_watchdog = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(m);
        if (!cv.wait_for(lock, std::chrono::seconds(120), [&] { return done; })) {
            killed_by_watchdog = true;
            for (pid_t p : pids_in(pids)) ::kill(p, SIGKILL);
        }
    });
    // The runs are over before the rip reports its end, not only once the worker returns.
    std::atomic<bool> finished{false}, alive_at_end{false};
    std::thread watcher([&] {
        while (!finished.load()) {
            const auto session = frame_.rip_session();
            const auto now = session ? session->state.load() : RipState::IDLE;
            if (now == RipState::ABORTED || now == RipState::FAILED) {
                for (pid_t p : pids_in(pids))
                    if (::kill(p, 0) == 0) alive_at_end = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    run();
    finished = true;
    watcher.join();
    {
        std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    cv.notify_all();
    watchdog.join();

    EXPECT_EQ(state(), c.abort ? RipState::ABORTED : RipState::FAILED) << frame_.rip_error().value_or("");
    EXPECT_TRUE(fs::exists(album_dir() / "02 - Song 2.mp3"));
    EXPECT_FALSE(killed_by_watchdog);
    EXPECT_FALSE(alive_at_end.load());
    EXPECT_FALSE(pids_in(pids).empty());  // the background runs had started
    for (pid_t p : pids_in(pids)) EXPECT_NE(::kill(p, 0), 0) << p;
    EXPECT_TRUE(child_processes::of_this_process().empty());
    EXPECT_TRUE(names_in(tmp.path()).empty());
    std::vector<std::string> want{".Kerv Disc.json", "01 - Song 1.mp3", "02 - Song 2.mp3"};
    if (!c.abort) want.push_back("Kerv CD Rip.log");
    EXPECT_EQ(names_in(album_dir()), want);
    EXPECT_FALSE(g.replaygain_report);
}

INSTANTIATE_TEST_SUITE_P(Ends, RipReplayGainEndTest,
                         ::testing::Values(EndCase{"aborted", true}, EndCase{"failed", false}),
                         [](const auto& info) { return std::string(info.param.what); });

// The rip log names every track file that ReplayGain could not tag, with the reason: an Ogg or a
// FLAC rip with a cover has every file tagged (the cover kept, nothing named); an MP3 file whose
// re-tag ffmpeg refuses is named with ffmpeg's own words while the others are tagged.
namespace {
class RipReplayGainLogTest : public riptest::RipWorkerTest {};
}  // namespace

TEST_F(RipReplayGainLogTest, TheRipLogNamesEveryFileLeftUntagged) {
    struct Case {
        const char* what;
        const char* format;
        std::string fake;  // shell lines before the real ffmpeg
        int tagged;
    } cases[] = {
        {"Ogg with a cover", "ogg", "", 4},
        {"FLAC with a cover", "flac", "", 4},
        {"a re-tag refused", "mp3 (320)",
         "case \"$*\" in *'02 - Song 2.mp3'*REPLAYGAIN_TRACK_GAIN=*) echo 'Could not write the copy' >&2; exit 1;; esac\n", 3},
    };
    const std::string real = kerv_process::find_program("ffmpeg")->string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        load({});
        g.outputformat = c.format;
        const fs::path png = out_.path() / "made.png";
        const auto made = kerv_process::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=red:s=16x16",
                                             "-frames:v", "1", png.string()});
        ASSERT_EQ(made.exit_code, 0) << made.stderr_text;
        g.set_cover_art(kerv::fsutil::read_file(png), "png");
        fs::remove(png);
        TempDir bin;
        std::ofstream(bin.path() / "ffmpeg") << "#!/bin/sh\n" << c.fake << "exec '" << real << "' \"$@\"\n";
        ::chmod((bin.path() / "ffmpeg").c_str(), 0755);
        ScopedEnv path("PATH", (bin.path().string() + ":" + std::getenv("PATH")).c_str());
        run();
        g.clear_cover_art();
        ASSERT_EQ(state(), RipState::COMPLETE) << frame_.rip_error().value_or("");

        std::ifstream in(*frame_.rip_log_path());
        std::vector<std::string> untagged;
        bool summary = false;
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line == "ReplayGain: measured; " + std::to_string(c.tagged) + " track file(s) tagged.") summary = true;
            if (line.starts_with("ReplayGain: not tagged: ")) untagged.push_back(line);
        }
        EXPECT_TRUE(summary);
        if (c.tagged == 4) {
            EXPECT_TRUE(untagged.empty()) << untagged.front();
            const auto cover = kerv_process::run({"ffmpeg", "-v", "error", "-i",
                                                  frame_.rip_results()[0]["path"].get<std::string>(), "-map", "0:v:0",
                                                  "-c", "copy", "-f", "image2pipe", "-"});
            EXPECT_FALSE(cover.stdout_text.empty()) << "the cover is lost";
        } else {
            ASSERT_EQ(untagged.size(), 1u);
            EXPECT_EQ(untagged[0], "ReplayGain: not tagged: " + frame_.rip_results()[1]["path"].get<std::string>() +
                                       ": ffmpeg could not copy it: Could not write the copy.");
        }
        fs::remove_all(out_.path() / "Test Artist");
    }
}

// The ReplayGain re-tag rewrites every track file; a rip cut short after it (here the cue sheet
// cannot be written: a folder holds its name) keeps a checkpoint with the tagged files' digests,
// and the next rip resumes every track instead of reading the disc again.
namespace {
class RipReplayGainCheckpointTest : public riptest::RipWorkerTest {};
}  // namespace

TEST_F(RipReplayGainCheckpointTest, ARipCutShortAfterTheReTagResumesEveryTrack) {
    load({});
    const fs::path blocker = album_dir() / cue_sheet::CUE_SHEET_NAME;
    fs::create_directories(blocker / "x");
    run();
    ASSERT_EQ(state(), RipState::FAILED);
    const auto probe = kerv_process::run({"ffprobe", "-v", "error", "-show_entries", "format_tags", "-of", "json",
                                          track_file(0).string()});
    std::string tags = probe.stdout_text;
    for (char& ch : tags) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    ASSERT_NE(tags.find("REPLAYGAIN_TRACK_GAIN"), std::string::npos) << probe.stdout_text;

    const auto doc = json::parse(kerv::fsutil::read_file(rip_checkpoint::_rip_checkpoint_path()));
    ASSERT_EQ(doc["completed"].size(), 4u);
    for (const auto& entry : doc["completed"]) {
        const int i = entry["track_index"].get<int>();
        SCOPED_TRACE(i);
        EXPECT_EQ(entry["sha256"], rip_checkpoint::_sha256_file(track_file(i)));
    }

    fs::remove_all(blocker);
    run();
    ASSERT_EQ(state(), RipState::COMPLETE) << frame_.rip_error().value_or("");
    for (int i = 1; i <= 4; ++i)
        EXPECT_TRUE(recorder.said("Track " + std::to_string(i) +
                                  " of 4 was already completed and passed checkpoint verification; skipping it."))
            << i;
}
