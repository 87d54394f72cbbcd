// A complete archive stays as it was until a complete new one replaces it. The program is killed
// at every point of a re-rip where a kill can fall: while each track is read, after each track is
// committed, after each album document, and at each step of the swap. The kill is real: the
// re-rip runs in a child process that ends with _exit at that point, so none of the rip's own
// clean-up runs. After each kill the archive is byte for byte the old one, or (once the swap had
// put the whole new archive in place) the new one; the library audit finds it intact at once; and
// the next re-rip completes with exactly the new archive and nothing of the killed run, no staging
// and no aside folder.
//
// The same holds for a re-rip that fails or is aborted, under every shape of naming template:
// album folders of their own, the output folder itself, a disc folder below the album, and a
// compilation whose tracks lie in several folders.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/fsutil.h"
#include "core/kerv_archive.h"
#include "output/checkpoint.h"
#include "rip/album_lock.h"
#include "rip/library_audit.h"
#include "rip/rerip.h"
#include "rip_worker_fixture.h"

using kerv_core::RipState;
using nlohmann::json;
using riptest::PortableData;
using riptest::RipWorkerTest;
namespace fs = std::filesystem;

namespace {

using Files = std::map<std::string, std::string>;

// Every file under `dir` by its path relative to it, the lock file of a killed rip left aside
// (it locks nothing once its process is gone).
Files files_under(const fs::path& dir) {
    Files out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_directory() || e.path().filename() == rip_worker::AlbumLock::LOCK_NAME) continue;
        out[fs::relative(e.path(), dir).generic_string()] = e.is_regular_file() ? kerv::fsutil::read_file(e.path()) : "";
    }
    return out;
}

std::set<std::string> names_of(const Files& files) {
    std::set<std::string> out;
    for (const auto& [name, bytes] : files) out.insert(name);
    return out;
}

bool any_name_with(const fs::path& dir, const std::string& part) {
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.path().filename().string().find(part) != std::string::npos) return true;
    return false;
}

kerv_archive::LibraryScanReport audit(const fs::path& root) {
    library_audit::AuditJob job(root);
    job.run();
    auto report = job.take_report();
    EXPECT_TRUE(report.has_value());
    return report.value_or(kerv_archive::LibraryScanReport{});
}

void copy_tree(const fs::path& from, const fs::path& to) {
    fs::remove_all(to);
    fs::create_directories(to);
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

json unstable(int track) {
    return json::array({{{"kind", "unstable"}, {"lba", track * 300 + 140}, {"count", 10}, {"seed", 5}}});
}

class ReRipKillTest : public RipWorkerTest {
protected:
    // Runs a rip in a child process that dies (_exit) at the `kill_at`-th point it reaches
    // (counted from 0; -1: never). Gives the points it reached.
    std::vector<std::string> rip_in_child(int kill_at) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            std::mutex mutex;
            int seen = 0;
            auto point = [&](const std::string& name) {
                std::lock_guard<std::mutex> lock(mutex);
                const std::string line = name + "\n";
                (void)!::write(fds[1], line.data(), line.size());
                if (seen++ == kill_at) ::_exit(0);
            };
            rip_worker::set_step_hook(point);
            std::atomic<bool> track_started{false};
            std::atomic<int> track{0};
            recorder.on_eta = [&](const std::string&) {
                ++track;
                track_started = true;
            };
            recorder.on_progress = [&] {
                if (track_started.exchange(false)) point("reading track " + std::to_string(track.load()));
            };
            recorder.on_announce = [&](const std::string& m) {
                if (m.starts_with("Track ") && m.find(" completed.") != std::string::npos)
                    point(m.substr(0, m.find(" completed.")));
            };
            run();
            ::_exit(state() == RipState::COMPLETE ? 0 : 3);
        }
        ::close(fds[1]);
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
        ::close(fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
        std::vector<std::string> points;
        for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
            points.push_back(text.substr(at, nl - at));
        return points;
    }

    void expect_intact(const fs::path& root, int tracks) {
        const auto report = audit(root);
        EXPECT_EQ(report.manifests, 1);
        EXPECT_EQ(report.verified, tracks);
        EXPECT_EQ(report.invalid, 0);
        EXPECT_EQ(report.missing, 0);
    }

    // Nothing of the program's own is left beside the archive: no staging or aside folder, no
    // journal, no temporary file, no swap waiting in the data folder.
    void expect_nothing_left(const fs::path& root, const PortableData& data) {
        for (const char* part : {"Kerv re-rip", ".part", ".tmp", ".staged"})
            EXPECT_FALSE(any_name_with(root, part)) << part;
        EXPECT_FALSE(fs::exists(root / rip_checkpoint::CHECKPOINT_NAME));
        const fs::path pending = data.program.path() / "data" / rip_worker::PENDING_SWAPS_FOLDER;
        EXPECT_TRUE(!fs::exists(pending) || fs::is_empty(pending));
    }
};

}  // namespace

// The points are shared out among three tests (each takes every third), so that they run side
// by side.
class ReRipKillAtEachPoint : public ReRipKillTest, public ::testing::WithParamInterface<int> {};

TEST_P(ReRipKillAtEachPoint, LeavesOneWholeArchive) {
    const size_t shard = static_cast<size_t>(GetParam()), shards = 3;
    PortableData data;
    load({.tracks = 2, .hidden = 150, .pre_emphasis_track = 2});
    run();
    ASSERT_EQ(state(), RipState::COMPLETE) << frame_.rip_error().value_or("");
    const Files archive = files_under(out_.path());
    ASSERT_TRUE(archive.count("Test Artist/Test Album/Hidden audio/00 - Hidden track before Track 1.flac"));
    ASSERT_TRUE(archive.count("Test Artist/Test Album/Playback - de-emphasized/02 - Song 2 - de-emphasized.flac"));
    TempDir saved;
    copy_tree(out_.path(), saved.path());

    // A whole re-rip, to learn its points and its archive.
    const std::vector<std::string> points = rip_in_child(-1);
    const std::set<std::string> new_names = names_of(files_under(out_.path()));
    EXPECT_EQ(new_names, names_of(archive));
    expect_intact(out_.path(), 2);
    expect_nothing_left(out_.path(), data);
    const auto complete = std::find(points.begin(), points.end(), "swap: complete");
    ASSERT_NE(complete, points.end());
    for (const char* point : {"reading track 1", "Track 1 of 2", "reading track 2", "Track 2 of 2",
                              "document: ReplayGain", "document: hidden track", "document: de-emphasized copies",
                              "document: cue sheet", "document: disc archaeology report", "document: rip log",
                              "document: archive manifest", "swap: journal written"})
        EXPECT_NE(std::find(points.begin(), points.end(), point), points.end()) << point;

    for (size_t k = shard; k < points.size(); k += shards) {
        SCOPED_TRACE("killed at " + points[k]);
        copy_tree(saved.path(), out_.path());
        rip_in_child(static_cast<int>(k));
        const bool replaced = k >= static_cast<size_t>(complete - points.begin());

        // The audit at once: the archive is whole (a swap cut short is settled first).
        expect_intact(out_.path(), 2);
        Files now = files_under(out_.path());
        std::erase_if(now, [](const auto& f) { return f.first.starts_with("Test Artist/Test Album (Kerv re-rip)/") ||
                                                        f.first == rip_checkpoint::CHECKPOINT_NAME; });
        if (!replaced) {
            EXPECT_TRUE(now == archive) << "the archive changed";
        } else {
            EXPECT_EQ(names_of(now), new_names);
        }
        EXPECT_FALSE(any_name_with(out_.path(), rip_worker::ASIDE_PREFIX));

        // The next re-rip completes with exactly the new archive.
        recorder.on_announce = nullptr;
        recorder.on_eta = nullptr;
        recorder.on_progress = nullptr;
        run();
        ASSERT_EQ(state(), RipState::COMPLETE) << frame_.rip_error().value_or("");
        EXPECT_EQ(names_of(files_under(out_.path())), new_names);
        expect_intact(out_.path(), 2);
        expect_nothing_left(out_.path(), data);
    }
}

INSTANTIATE_TEST_SUITE_P(Shares, ReRipKillAtEachPoint, ::testing::Values(0, 1, 2));

// Under every shape of template: a re-rip that fails, or is aborted, leaves the archive byte for
// byte as it was and the audit's view of it unchanged; a completed one leaves exactly the new
// archive and nothing of the runs before.
TEST_F(ReRipKillTest, AFailedOrAbortedReRipLeavesTheArchiveUnderEveryTemplate) {
    PortableData data;
    struct Case {
        const char* name_template;
        int disc_total = 1;
        bool compilation = false;  // each track by another artist
    } cases[] = {
        {"%albumartist\\%album\\%discdir%tracknum - %name"},
        {"%albumartist\\%album\\%discdir%tracknum - %name", 2},
        {"%tracknum - %name"},
        {"%artist\\%album\\%tracknum - %name", 1, true},
        {"%genre\\%album\\%name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name_template);
        fs::remove_all(out_.path());
        fs::create_directories(out_.path());
        load({.tracks = 3});
        auto titles = [&] {
            g.outputname = c.name_template;
            g.disctotal = c.disc_total;
            g.discnumber = 1;
            for (size_t i = 0; i < g.tracks.size(); ++i) {
                if (c.compilation) g.tracks[i]["artist"] = "Artist " + std::to_string(i + 1);
                g.tracks[i]["genre"] = "Jazz";
            }
        };
        titles();
        run();
        ASSERT_EQ(state(), RipState::COMPLETE) << frame_.rip_error().value_or("");
        const Files archive = files_under(out_.path());
        const auto before = audit(out_.path());
        auto unchanged = [&](const char* what) {
            SCOPED_TRACE(what);
            Files now = files_under(out_.path());
            std::erase_if(now, [](const auto& f) {
                return f.first.find("(Kerv re-rip)/") != std::string::npos || f.first.starts_with("Kerv re-rip/") ||
                       f.first == rip_checkpoint::CHECKPOINT_NAME;
            });
            EXPECT_TRUE(now == archive) << "the archive changed";
            const auto after = audit(out_.path());
            EXPECT_EQ(after.manifests, 1);
            EXPECT_EQ(after.verified, before.verified);
            EXPECT_EQ(after.missing, before.missing);
            EXPECT_EQ(after.invalid, 0);
        };

        // Failed on track 3 (never read the same twice), with other titles: other file names.
        refresh();
        titles();
        for (auto& t : g.tracks) t["title"] = "Other " + t["title"].get<std::string>();
        set_drive(unstable(2));
        run();
        ASSERT_EQ(state(), RipState::FAILED);
        unchanged("failed");

        // Aborted after track 1, with the first titles.
        refresh();
        titles();
        set_drive(json::array());
        recorder.on_announce = [this](const std::string& m) {
            if (m.starts_with("Track 1 of 3 completed.")) {
                g.stop = 1;
                frame_.rip_session()->request_cancel();
            }
        };
        run();
        recorder.on_announce = nullptr;
        g.stop = 0;
        ASSERT_EQ(state(), RipState::ABORTED);
        unchanged("aborted");

        // Complete: exactly the archive of this rip, nothing of the failed run's other names.
        run();
        ASSERT_EQ(state(), RipState::COMPLETE) << frame_.rip_error().value_or("");
        EXPECT_EQ(names_of(files_under(out_.path())), names_of(archive));
        const auto after = audit(out_.path());
        EXPECT_EQ(after.verified, before.verified);
        EXPECT_EQ(after.missing, before.missing);
        expect_nothing_left(out_.path(), data);
    }
}

// The template changed: the new album folder is another, but tracks 2 and 3 go into the folder of
// the complete archive. That archive stays as it was through a failed re-rip; the completed one
// replaces it whole: its old files go, and the new archive's manifest is the only one.
TEST_F(ReRipKillTest, AnArchiveInATracksFolderIsReplacedOnlyWhenComplete) {
    PortableData data;
    load({.tracks = 3});
    run();
    ASSERT_EQ(state(), RipState::COMPLETE) << frame_.rip_error().value_or("");
    const Files archive = files_under(out_.path());
    auto new_template = [this] {
        g.outputname = "%artist\\%album\\%tracknum %name";
        g.tracks[0]["artist"] = "Guest";
        g.tracks[1]["artist"] = "Test Artist";
        g.tracks[2]["artist"] = "Test Artist";
    };

    refresh();
    new_template();
    set_drive(unstable(2));
    run();
    ASSERT_EQ(state(), RipState::FAILED);
    Files now = files_under(out_.path());
    std::erase_if(now, [](const auto& f) {
        return f.first.find("(Kerv re-rip)/") != std::string::npos || f.first == rip_checkpoint::CHECKPOINT_NAME;
    });
    EXPECT_TRUE(now == archive) << "the archive changed";

    refresh();
    new_template();
    set_drive(json::array());
    run();
    ASSERT_EQ(state(), RipState::COMPLETE) << frame_.rip_error().value_or("");
    const std::set<std::string> names = names_of(files_under(out_.path()));
    for (const char* name : {"Guest/Test Album/01 Song 1.flac", "Test Artist/Test Album/02 Song 2.flac",
                             "Test Artist/Test Album/03 Song 3.flac", "Guest/Test Album/Kerv Archive Manifest.json"})
        EXPECT_TRUE(names.count(name)) << name;
    for (const char* name : {"Test Artist/Test Album/01 - Song 1.flac", "Test Artist/Test Album/Kerv Archive Manifest.json",
                             "Test Artist/Test Album/Kerv CD Rip.log"})
        EXPECT_FALSE(names.count(name)) << name;
    const auto report = audit(out_.path());
    EXPECT_EQ(report.manifests, 1);
    expect_nothing_left(out_.path(), data);
}
