// A batch of three discs archived in one run of the real program, from the keyboard only: batch
// archive mode is switched on in the Options menu, and each disc is put in by rewriting the
// drives file, read with F5, named from its CD-Text by the lookup (Ctrl+L; the online services
// answer "not found"), reviewed and ripped. The first two complete and are ejected with "Ready
// for the next CD"; the third reads differently every time, so its rip fails: it is neither
// recorded nor ejected, and the batch session file lists only the first two.
//
// Each disc has a layout of its own, so each has its own disc ID (a shared one would make the
// metadata cache answer the second lookup with the first disc's names), its own number of tracks
// (so the automatic refresh after each swap is told apart by what it says) and its own album
// folder, named after its CD-Text album title.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "discmaker/discmaker.h"
#include "e2e_support.h"

namespace {

using namespace e2e;
using nlohmann::ordered_json;

constexpr int kReadOffset = 6;

struct Disc {
    std::string name, album, artist;
    int tracks, sectors;
    uint32_t seed;
    bool unreadable;  // an unstable sector on every read: the rip cannot verify it
};

const Disc kDiscs[] = {
    {"harbour", "Harbour Lights", "Kerv Quartet", 3, 240, 21, false},
    {"winter", "Winter Roads", "Kerv Quartet", 2, 330, 22, false},
    {"scratched", "Scratched Copy", "Kerv Trio", 4, 120, 23, true},
};

class BatchEndToEnd : public KeyboardSession {
protected:
    void SetUp() override {
        KeyboardSession::SetUp();
        if (IsSkipped()) return;
        serve_offset_page(kReadOffset);
        for (const Disc& d : kDiscs) {
            discmaker::DiscSpec spec = discmaker::simple_disc(d.tracks, d.sectors, d.seed);
            spec.name = d.name;
            spec.title = d.album;
            spec.performer = d.artist;
            for (int i = 0; i < d.tracks; ++i) spec.tracks[size_t(i)].title = d.album + " part " + std::to_string(i + 1);
            const fs::path cue = discmaker::make_disc(spec, dir_.path() / d.name);
            if (!d.unreadable) serve_accuraterip(d.tracks, d.sectors, read_file(cue.parent_path() / (d.name + ".bin")));
        }
    }

    // The drive with disc `d` in it, as a user swapping discs would leave it.
    void insert(const Disc& d) {
        discmaker::DriveSpec drive;
        drive.read_offset = kReadOffset;
        drive.disc = dir_.path() / d.name / (d.name + ".cue");
        if (d.unreadable) drive.faults = json::array({{{"kind", "unstable"}, {"lba", 40}, {"count", 2}, {"seed", 5}}});
        discmaker::write_drives_file(drives_file(), {drive});
    }

    // A disc put in while the program runs: the program refreshes the drive by itself once it has
    // settled, and says so. Waiting for that keeps the automatic refresh from coming after the
    // lookup and replacing the names it found.
    void insert_and_wait(const Disc& d) {
        insert(d);
        const std::string refreshed = "CD detected and refreshed. " + std::to_string(d.tracks) + " audio tracks found.";
        ASSERT_TRUE(said(refreshed, 30s)) << "no automatic refresh; spoken:\n" << read_file(speech_log());
    }

    // F5, then Ctrl+L until the lookup names the disc from its CD-Text ("No disc" means the
    // refresh has not listed the tracks yet: it is closed and the shortcut pressed again).
    void read_and_name(const Program& program, const Disc& d) {
        ASSERT_TRUE(main_keys(program, "F5"));
        bool named = false;
        for (int attempt = 0; attempt < 10 && !named; ++attempt) {
            std::this_thread::sleep_for(500ms);
            ASSERT_TRUE(main_keys(program, "ctrl+l"));
            if (window_shown("^Disc identified$", 30)) named = true;
            else if (window_shown("^No disc$", 1)) keys("^No disc$", "Return");
        }
        ASSERT_TRUE(named) << "the lookup never named " << d.album << "; the program said:\n" << program.output();
        const auto text = box_text(program, "Disc identified");
        ASSERT_TRUE(text.has_value());
        EXPECT_NE(text->find("Metadata loaded from CD-TEXT: " + d.album + " by " + d.artist + "."), std::string::npos)
            << *text;
        ASSERT_TRUE(keys("^Disc identified$", "Return"));
    }
};

}  // namespace

TEST_F(BatchEndToEnd, ThreeDiscsInOneSessionByKeyboard) {
    const fs::path music = dir_.path() / "Music";
    insert(kDiscs[0]);
    auto program = start(dir_.path() / "data", music);

    // Options menu (F10 opens it with no item chosen), sixth item: "Batch archive mode: eject
    // after a successful disc".
    ASSERT_TRUE(main_keys(*program, "F10 Down Down Down Down Down Down Return"));
    ASSERT_TRUE(window_shown("^Batch archive mode$", 20)) << "the batch switch was not reached";
    const auto switched = box_text(*program, "Batch archive mode");
    ASSERT_TRUE(switched.has_value());
    EXPECT_NE(switched->find("Batch archive mode is now on."), std::string::npos) << *switched;
    ASSERT_TRUE(keys("^Batch archive mode$", "Return"));

    const std::string ejected =
        "Disc archived and ejected. Insert the next CD, then press F5 to refresh. Kerv will not start another rip "
        "until you review its metadata.";
    for (int i = 0; i < 2; ++i) {
        const Disc& d = kDiscs[i];
        SCOPED_TRACE(d.album);
        if (i > 0) {
            ASSERT_NO_FATAL_FAILURE(insert_and_wait(d));
        }
        ASSERT_NO_FATAL_FAILURE(read_and_name(*program, d));
        ASSERT_NO_FATAL_FAILURE(review_and_rip(*program));
        ASSERT_TRUE(window_shown("^Kerv CD Rip results$", 180)) << "no results dialog; the program said:\n"
                                                                 << program->output();
        ASSERT_TRUE(keys("^Kerv CD Rip results$", "Return"));
        const auto ready = box_text(*program, "Ready for the next CD");
        ASSERT_TRUE(ready.has_value()) << "no \"Ready for the next CD\"";
        EXPECT_NE(ready->find(ejected), std::string::npos) << *ready;
        ASSERT_TRUE(keys("^Ready for the next CD$", "Return"));
        // The album of this disc, in a folder of its own.
        EXPECT_EQ(files_ending(music / d.artist / d.album, ".flac").size(), size_t(d.tracks)) << [&] {
            std::string all;
            for (const auto& f : files_ending(music, "")) all += f.string() + "\n";
            return all;
        }();
    }

    // The third disc cannot be read the same way twice: the rip fails, and the disc stays in the drive.
    const Disc& bad = kDiscs[2];
    ASSERT_NO_FATAL_FAILURE(insert_and_wait(bad));
    ASSERT_NO_FATAL_FAILURE(read_and_name(*program, bad));
    ASSERT_NO_FATAL_FAILURE(review_and_rip(*program));
    ASSERT_TRUE(window_shown("^Rip failed$", 300)) << "the rip did not fail; the program said:\n" << program->output();
    const auto failed = box_text(*program, "Rip failed");
    ASSERT_TRUE(failed.has_value());
    EXPECT_NE(failed->find("Kerv could not complete the rip."), std::string::npos) << *failed;
    ASSERT_TRUE(keys("^Rip failed$", "Return"));
    EXPECT_FALSE(window_shown("^Ready for the next CD$", 3)) << "the failed disc was ejected";
    EXPECT_TRUE(files_ending(music, ".part").empty());

    // The session file: two archived discs, and nothing of the failed one.
    const ordered_json session = ordered_json::parse(read_file(music / "Kerv Batch Session.json"));
    ASSERT_EQ(session["discs"].size(), 2u) << session.dump(2);
    for (int i = 0; i < 2; ++i) {
        const ordered_json& entry = session["discs"][size_t(i)];
        EXPECT_EQ(entry["album"], kDiscs[i].album);
        EXPECT_EQ(entry["artist"], kDiscs[i].artist);
        EXPECT_EQ(entry["tracks"], kDiscs[i].tracks);
        EXPECT_EQ(entry["accuraterip_verified"], kDiscs[i].tracks);
        EXPECT_EQ(entry["warnings"], 0);
        EXPECT_TRUE(fs::is_regular_file(entry["manifest"].get<std::string>())) << entry.dump();
    }
    EXPECT_FALSE(session.contains("failed_discs")) << session.dump(2);
    EXPECT_TRUE(program->terminate());
}
