// The cover sidecar beside the track files: written once per folder and extension from the cover
// in `g`, never over something already there, nothing at all without a cover.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/fsutil.h"
#include "core/wxg.h"
#include "rip/album_art.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

struct CoverReset {
    CoverReset() { g.clear_cover_art(); }
    ~CoverReset() { g.clear_cover_art(); }
};

}  // namespace

TEST(EnsureAlbumArt, WithoutACoverNothingIsMade) {
    CoverReset reset;
    TempDir dir;
    const fs::path track = dir.path() / "Artist" / "Album" / "01 - A.flac";
    EXPECT_EQ(album_art::ensure_album_art(track), std::nullopt);
    EXPECT_FALSE(fs::exists(dir.path() / "Artist"));
}

TEST(EnsureAlbumArt, WrittenOnceAndNeverOverAnExistingFile) {
    CoverReset reset;
    TempDir dir;
    const fs::path album = dir.path() / "Artist" / "Album";
    g.set_cover_art("JPEG BYTES", "jpg");
    EXPECT_EQ(album_art::ensure_album_art(album / "01 - A.flac"), (album / "cover.jpg").string());
    EXPECT_EQ(kerv::fsutil::read_file(album / "cover.jpg"), "JPEG BYTES");

    // A later track of the folder finds it, even when the cover in `g` has changed meanwhile.
    g.set_cover_art("OTHER JPEG", "jpg");
    EXPECT_EQ(album_art::ensure_album_art(album / "02 - B.flac"), (album / "cover.jpg").string());
    EXPECT_EQ(kerv::fsutil::read_file(album / "cover.jpg"), "JPEG BYTES");

    // Another extension gets a file of its own beside it.
    g.set_cover_art("PNG BYTES", "png");
    EXPECT_EQ(album_art::ensure_album_art(album / "03 - C.flac"), (album / "cover.png").string());
    EXPECT_EQ(kerv::fsutil::read_file(album / "cover.png"), "PNG BYTES");
    EXPECT_EQ(kerv::fsutil::read_file(album / "cover.jpg"), "JPEG BYTES");

    // A link that points nowhere counts as present: nothing is written through it.
    fs::create_symlink(dir.path() / "elsewhere.jpg", dir.path() / "cover.jpg");
    g.set_cover_art("JPEG BYTES", "jpg");
    EXPECT_EQ(album_art::ensure_album_art(dir.path() / "00 - X.flac"), (dir.path() / "cover.jpg").string());
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere.jpg"));
    for (const auto& e : fs::directory_iterator(album)) EXPECT_FALSE(e.path().string().ends_with(".tmp"));
}

TEST(EnsureAlbumArt, AFolderThatCannotBeMadeFailsTheTrack) {
    CoverReset reset;
    TempDir dir;
    { std::ofstream(dir.path() / "Artist") << "a file where the folder should be"; }
    g.set_cover_art("JPEG BYTES", "jpg");
    EXPECT_THROW(album_art::ensure_album_art(dir.path() / "Artist" / "Album" / "01 - A.flac"), std::exception);
}
