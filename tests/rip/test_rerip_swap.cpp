// A re-rip's swap killed at each of its steps and settled afterwards: before the journal says the
// new archive is complete, the old archive comes back whole and the new files go back to the
// staging folder (where a resume takes them over); after it, the new archive stays and nothing of
// the old one, of the staging folder or of the journal is left. The kill is a real one: the swap
// runs in a child process that ends with _exit at the step, so nothing of the swap's own clean-up
// runs.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <map>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/fsutil.h"
#include "rip/library_audit.h"
#include "rip/rerip.h"
#include "rip_worker_fixture.h"
#include "test_util.h"

using riptest::PortableData;
namespace fs = std::filesystem;

namespace {

using Files = std::map<std::string, std::string>;

// Every regular file under `folder`, by its path relative to it (the album's lock and the hidden
// record left aside).
Files files_in(const fs::path& folder) {
    Files out;
    if (!fs::exists(folder)) return out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file() && e.path().filename() != ".Kerv Rip.lock" && e.path().filename() != ".Kerv Disc.json")
            out[e.path().lexically_relative(folder).generic_string()] = kerv::fsutil::read_file(e.path());
    return out;
}

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    kerv::fsutil::atomic_write(p, text, false);
}

// Runs `body` in a child process that dies (_exit) when the swap reaches step `kill_at` (counted
// from 0); gives the steps the child saw. With kill_at -1 the child runs to the end.
std::vector<std::string> in_child(const std::function<void()>& body, int kill_at) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        int seen = 0;
        rip_worker::set_step_hook([&](const std::string& step) {
            const std::string line = step + "\n";
            (void)!::write(pipe_fds[1], line.data(), line.size());
            if (seen++ == kill_at) ::_exit(0);
        });
        try {
            body();
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::vector<std::string> steps;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        steps.push_back(text.substr(at, nl - at));
    return steps;
}

struct Archive {
    TempDir root;
    fs::path album = root.path() / "Artist" / "Album";
    fs::path other = root.path() / "Guest" / "Album";  // a track of a compilation in another folder
    fs::path staging = rip_worker::staging_folder(album, root.path());
    const Files old_album = {{"Kerv Archive Manifest.json", R"({"tracks": []})"},
                             {"Kerv CD Rip.cue", "old cue"},
                             {"01 - One.flac", "old one"},
                             {"02 - Two.flac", "old two"},
                             {"Hidden audio/00 - Hidden.flac", "old hidden"}};
    const Files old_other = {{"03 - Three.flac", "old three"}};
    // The new archive as the staging folder holds it, mirroring the output folder.
    const Files staged = {{"Artist/Album/01 - One.flac", "new one"},
                          {"Artist/Album/02 - Deux.flac", "new two"},
                          {"Artist/Album/Kerv Archive Manifest.json.staged", "{\"new\": true}"},
                          {"Artist/Album/Kerv CD Rip.cue", "new cue"},
                          {"Artist/Album/Playback - de-emphasized/02 - Deux - de-emphasized.flac", "new copy"},
                          {"Guest/Album/03 - Three.flac", "new three"},
                          {"Other/Album/04 - Four.flac", "new four"}};

    Archive() {
        for (const auto& [name, text] : old_album) write(album / name, text);
        for (const auto& [name, text] : old_other) write(other / name, text);
        for (const auto& [name, text] : staged) write(staging / name, text);
    }

    rip_worker::SwapPlan plan() const {
        rip_worker::SwapPlan p;
        p.root = root.path();
        p.album = album;
        p.staging = staging;
        p.disc.accuraterip_disc_id = "004-aaaa";
        for (const auto& [name, text] : old_album) p.old_files.push_back(album / name);
        for (const auto& [name, text] : old_other) p.old_files.push_back(other / name);
        p.old_files.push_back(album / "Kerv CD Rip.log");  // listed, but not there: nothing to set aside
        for (const auto& [name, text] : staged) {
            std::string final_name = name;
            if (final_name.ends_with(".staged")) final_name.resize(final_name.size() - 7);
            p.new_files.emplace_back(staging / name, root.path() / final_name);
        }
        return p;
    }

    Files old_state() const {
        Files out;
        for (const auto& [name, text] : old_album) out["Artist/Album/" + name] = text;
        for (const auto& [name, text] : old_other) out["Guest/Album/" + name] = text;
        return out;
    }
    Files new_state() const {
        Files out;
        for (const auto& [name, text] : staged) {
            std::string final_name = name;
            if (final_name.ends_with(".staged")) final_name.resize(final_name.size() - 7);
            out[final_name] = text;
        }
        return out;
    }
    // What the output folder holds but the staging folder.
    Files outside_staging() const {
        Files out;
        for (const auto& [name, text] : files_in(root.path()))
            if (!name.starts_with("Artist/Album (Kerv re-rip)/")) out[name] = text;
        return out;
    }
};

bool anything_named(const fs::path& root, const std::string& part) {
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.path().filename().string().find(part) != std::string::npos) return true;
    return false;
}

}  // namespace

TEST(ReRipSwap, AKillAtAnyStepIsSettledToTheOldOrTheNewArchive) {
    PortableData data;
    // The steps of a whole swap, once.
    std::vector<std::string> steps;
    {
        Archive a;
        steps = in_child([&a] { rip_worker::swap_archive(a.plan()); }, -1);
        EXPECT_EQ(a.outside_staging(), a.new_state());
        EXPECT_FALSE(fs::exists(a.staging));
        EXPECT_FALSE(anything_named(a.root.path(), ".Kerv re-rip"));
        // The folders' records now list the new files; a folder that lost its only file lost its record.
        EXPECT_EQ(rip_worker::recorded_names(a.album),
                  (std::set<std::string>{"01 - One.flac", "02 - Deux.flac", "Kerv Archive Manifest.json",
                                         "Kerv CD Rip.cue", "Playback - de-emphasized/02 - Deux - de-emphasized.flac"}));
        EXPECT_EQ(rip_worker::recorded_names(a.other), (std::set<std::string>{"03 - Three.flac"}));
        EXPECT_FALSE(fs::exists(a.album / "Hidden audio"));
    }
    ASSERT_GE(steps.size(), 12u);
    EXPECT_EQ(steps.front(), "swap: journal written");
    const auto complete = std::find(steps.begin(), steps.end(), "swap: complete");
    ASSERT_NE(complete, steps.end());

    for (size_t k = 0; k < steps.size(); ++k) {
        SCOPED_TRACE("killed at " + steps[k]);
        Archive a;
        const Files staged_before = files_in(a.staging);
        in_child([&a] { rip_worker::swap_archive(a.plan()); }, static_cast<int>(k));
        const bool new_one = k >= static_cast<size_t>(complete - steps.begin());

        // The audit reaches the album first: it settles the swap before it reads the manifest.
        library_audit::AuditJob job(a.root.path());
        job.run();
        ASSERT_TRUE(job.take_report().has_value());
        if (new_one) {
            EXPECT_EQ(a.outside_staging(), a.new_state());
            EXPECT_FALSE(fs::exists(a.staging));
        } else {
            EXPECT_EQ(a.outside_staging(), a.old_state());
            EXPECT_EQ(files_in(a.staging), staged_before);
            EXPECT_FALSE(fs::exists(a.root.path() / "Other"));  // made by the swap, removed again
        }
        EXPECT_FALSE(anything_named(a.root.path(), ".Kerv re-rip"));
        EXPECT_TRUE(fs::is_empty(data.program.path() / "data" / rip_worker::PENDING_SWAPS_FOLDER));
        // Settled once: nothing is left to do.
        EXPECT_TRUE(rip_worker::settle_swap(a.album).empty());
    }
}

// The start of the program settles a killed swap through the data folder's list; the next rip
// into the album does it through the journal alone.
TEST(ReRipSwap, TheNextStartSettlesAKilledSwap) {
    PortableData data;
    Archive a;
    in_child([&a] { rip_worker::swap_archive(a.plan()); }, 3);
    EXPECT_TRUE(fs::exists(a.album / rip_worker::SWAP_JOURNAL_NAME));
    rip_worker::settle_pending_swaps();
    EXPECT_FALSE(fs::exists(a.album / rip_worker::SWAP_JOURNAL_NAME));
    EXPECT_EQ(a.outside_staging(), a.old_state());
    EXPECT_TRUE(fs::is_empty(data.program.path() / "data" / rip_worker::PENDING_SWAPS_FOLDER));
}

// A swap that fails on its own (a folder in the way of a new file) puts everything back at once
// and says so in a sentence of its own.
TEST(ReRipSwap, AFailedSwapPutsEverythingBack) {
    PortableData data;
    Archive a;
    rip_worker::SwapPlan plan = a.plan();
    fs::create_directories(a.root.path() / "Other");
    std::ofstream(a.root.path() / "Other" / "Album") << "a file where a folder must be";
    const Files before = files_in(a.root.path());
    try {
        rip_worker::swap_archive(plan);
        ADD_FAILURE() << "the swap went through";
    } catch (const kerv::IoError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("Kerv could not put the new files in place of the archive in \"" +
                                                      a.album.string() + "\" ("))
            << e.what();
        EXPECT_TRUE(std::string(e.what()).ends_with("). The archive is as it was; the new files are in \"" +
                                                    a.staging.string() + "\"."))
            << e.what();
    }
    EXPECT_EQ(files_in(a.root.path()), before);
    EXPECT_FALSE(anything_named(a.root.path(), ".Kerv re-rip"));
}

// A journal whose paths leave the output folder, or that cannot be read, settles nothing: the
// folder stays as it is and the sentence says why.
TEST(ReRipSwap, AJournalThatCannotBeTrustedTouchesNothing) {
    TempDir root, elsewhere;
    const fs::path album = root.path() / "Album";
    write(album / "01 - One.flac", "one");
    write(elsewhere.path() / "keep", "keep");
    const std::string outside = fs::path("..").append("..").append(elsewhere.path().relative_path().string()).string();
    const char* journals[] = {"{garbage", "[]"};
    for (const std::string& text :
         {std::string(journals[0]), std::string(journals[1]),
          R"j({"album": "Album", "staging": "Album (Kerv re-rip)", "aside": "Album/.Kerv re-rip aside.x", "state": "swapping", "set_aside": [")j" +
              outside + R"j(/keep"], "moved_in": []})j",
          std::string(R"({"album": "Elsewhere", "staging": "s", "aside": "Elsewhere/.Kerv re-rip aside.x", "state": "swapping"})")}) {
        SCOPED_TRACE(text);
        write(album / rip_worker::SWAP_JOURNAL_NAME, text);
        try {
            rip_worker::settle_swap(album);
            ADD_FAILURE() << "settled";
        } catch (const kerv::IoError& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with("Kerv found an unfinished replacement of the archive in \"" +
                                                          album.string() + "\", but cannot read its journal"))
                << e.what();
        }
        EXPECT_EQ(kerv::fsutil::read_file(elsewhere.path() / "keep"), "keep");
        EXPECT_EQ(kerv::fsutil::read_file(album / "01 - One.flac"), "one");
        EXPECT_FALSE(rip_worker::settle_swap_when_free(album));
    }
}

// A link put at the name of the program's own sub-folder ("Hidden audio") is never gone through:
// the file of the same name where it points is neither set aside nor removed.
TEST(ReRipSwap, ALinkAtAnOwnSubFolderIsNeverGoneThrough) {
    PortableData data;
    Archive a;
    TempDir elsewhere;
    write(elsewhere.path() / "00 - Hidden.flac", "the user's");
    fs::remove_all(a.album / "Hidden audio");
    fs::create_directory_symlink(elsewhere.path(), a.album / "Hidden audio");
    rip_worker::swap_archive(a.plan());
    EXPECT_EQ(kerv::fsutil::read_file(elsewhere.path() / "00 - Hidden.flac"), "the user's");
    EXPECT_TRUE(fs::is_symlink(a.album / "Hidden audio"));
}
