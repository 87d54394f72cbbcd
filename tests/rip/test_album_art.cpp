// The cover sidecar beside the track files: written once per folder and extension from the cover
// in `g`, never over something already there, nothing at all without a cover; and the picture
// each track embeds is always the cover in `g`.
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
    album_art::CoverFiles covers;
    EXPECT_EQ(covers.ensure(track), std::nullopt);
    EXPECT_FALSE(fs::exists(dir.path() / "Artist"));
}

TEST(EnsureAlbumArt, WrittenOnceAndNeverOverAnExistingFile) {
    CoverReset reset;
    TempDir dir;
    const fs::path album = dir.path() / "Artist" / "Album";
    album_art::CoverFiles covers;
    g.set_cover_art("JPEG BYTES", "jpg");
    EXPECT_EQ(covers.ensure(album / "01 - A.flac"), (album / "cover.jpg").string());
    EXPECT_EQ(kerv::fsutil::read_file(album / "cover.jpg"), "JPEG BYTES");

    // A later track of the folder finds it, even when the cover in `g` has changed meanwhile; the
    // track embeds the cover in `g`, from a private copy.
    g.set_cover_art("OTHER JPEG", "jpg");
    const auto embedded = covers.ensure(album / "02 - B.flac");
    ASSERT_TRUE(embedded);
    EXPECT_NE(*embedded, (album / "cover.jpg").string());
    EXPECT_EQ(kerv::fsutil::read_file(*embedded), "OTHER JPEG");
    EXPECT_EQ(kerv::fsutil::read_file(album / "cover.jpg"), "JPEG BYTES");

    // Another extension gets a file of its own beside it.
    g.set_cover_art("PNG BYTES", "png");
    EXPECT_EQ(covers.ensure(album / "03 - C.flac"), (album / "cover.png").string());
    EXPECT_EQ(kerv::fsutil::read_file(album / "cover.png"), "PNG BYTES");
    EXPECT_EQ(kerv::fsutil::read_file(album / "cover.jpg"), "JPEG BYTES");

    // A link that points nowhere counts as present: nothing is written through it.
    fs::create_symlink(dir.path() / "elsewhere.jpg", dir.path() / "cover.jpg");
    g.set_cover_art("JPEG BYTES", "jpg");
    const auto linked = covers.ensure(dir.path() / "00 - X.flac");
    ASSERT_TRUE(linked);
    EXPECT_EQ(kerv::fsutil::read_file(*linked), "JPEG BYTES");
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere.jpg"));
    for (const auto& e : fs::directory_iterator(album)) EXPECT_FALSE(e.path().string().ends_with(".tmp"));
}

// A cover another release left in the folder (or the user's own picture) is never what a track
// embeds: it stays as it is, with a note, and the tracks get this rip's image; in a folder of
// this disc's own earlier archive this rip's image replaces it. The private copy goes with the
// object.
TEST(EnsureAlbumArt, AStaleSidecarIsNeverEmbedded) {
    CoverReset reset;
    for (const bool own_archive : {false, true}) {
        SCOPED_TRACE(own_archive);
        TempDir dir;
        { std::ofstream(dir.path() / "cover.jpg") << "ANOTHER RELEASE"; }
        g.set_cover_art("THIS RELEASE", "jpg");
        std::string copy;
        {
            album_art::CoverFiles covers;
            covers.replace_sidecar = own_archive;
            const auto embedded = covers.ensure(dir.path() / "01 - A.flac");
            ASSERT_TRUE(embedded);
            EXPECT_EQ(kerv::fsutil::read_file(*embedded), "THIS RELEASE");
            EXPECT_EQ(covers.ensure(dir.path() / "02 - B.flac"), embedded);
            EXPECT_EQ(kerv::fsutil::read_file(dir.path() / "cover.jpg"), own_archive ? "THIS RELEASE" : "ANOTHER RELEASE");
            EXPECT_EQ(covers.notes().size(), own_archive ? 0u : 1u);
            copy = *embedded;
        }
        if (!own_archive) {
            EXPECT_FALSE(fs::exists(copy));
        }
    }
}

TEST(EnsureAlbumArt, AFolderThatCannotBeMadeFailsTheTrack) {
    CoverReset reset;
    TempDir dir;
    { std::ofstream(dir.path() / "Artist") << "a file where the folder should be"; }
    g.set_cover_art("JPEG BYTES", "jpg");
    album_art::CoverFiles covers;
    EXPECT_THROW(covers.ensure(dir.path() / "Artist" / "Album" / "01 - A.flac"), std::exception);
}
