// The cover art: the download from a loopback Cover Art Archive with its faults, the background
// fetch into `g` and the artwork store, and the cover file beside the audio files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/fsutil.h"
#include "core/kerv_metadata_cache.h"
#include "core/wxg.h"
#include "loopback/loopback_server.h"
#include "metadata/album_state.h"
#include "metadata/cover_art.h"
#include "net/http_session.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
constexpr const char* RELEASE = "0a1b2c3d-4e5f-4a6b-8c7d-9e8f7a6b5c4d";
constexpr const char* OTHER = "11111111-2222-4333-8444-555555555555";
// The JPEG marker followed by filler: the tests need only bytes that are recognised by their
// start, not a picture that can be decoded.
const std::string JPEG = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(150000, 'j');
const std::string PNG = std::string("\x89PNG\r\n\x1A\n", 8) + std::string(500, 'p');

// The path of a release's 500-pixel front image, which the tests use both to set up answers and to
// count requests.
std::string front(const char* release) { return std::string("/release/") + release + "/front-500"; }

// A loopback archive, a private data folder and a reset album.
class CoverFixture : public ::testing::Test {
protected:
    CoverFixture() : env_url("KERV_COVERART_URL", http.url("/").c_str()) {}
    void SetUp() override { album_state::reset_metadata_defaults(); }
    void TearDown() override {
        // The hooks hold a pointer to this fixture, so a download still running must end before
        // the members are destroyed. TearDown runs ahead of the destructor, and the wait comes
        // before the reset so that nothing late lands in the cleared album.
        ASSERT_TRUE(cover_art::wait_for_download(std::chrono::seconds(30)));
        album_state::reset_metadata_defaults();
    }
    // Hooks that record what the window would show and say.
    cover_art::ArtworkHooks hooks() {
        // Locked because the download calls these hooks from its own thread while the test reads
        // the lists.
        return {[this](const std::string& t) { std::lock_guard l(m); status.push_back(t); },
                [this](const std::string& t) { std::lock_guard l(m); spoken.push_back(t); }};
    }
    // Returns a copy made under the lock, so that the caller can look at it without holding `m`.
    std::vector<std::string> statuses() { std::lock_guard l(m); return status; }
    std::vector<std::string> speech() { std::lock_guard l(m); return spoken; }

    // The order of these members matters: `env_url` is built from this server's address and
    // `appdata` from the path of `data`, so each source has to stand above its user.
    kerv_test::LoopbackServer http;
    ScopedEnv env_url;
    TempDir data;
    // Gives every test a new, empty artwork store, so a cover saved by one test cannot answer the
    // lookup of another.
    ScopedEnv appdata{"APPDATA", data.path().c_str()};
    HttpSession session;
    std::mutex m;
    std::vector<std::string> status, spoken;
};

TEST_F(CoverFixture, TheImagesKindComesFromItsBytesAndTheRequestNamesTheProgram) {
    http.serve(front(RELEASE), JPEG, "image/png");  // a header that lies
    auto image = cover_art::fetch_cover_art(session, RELEASE, "me@example.org");
    ASSERT_TRUE(image);
    // The server called it a PNG, yet the extension follows the leading FF D8 FF of the body.
    EXPECT_EQ(image->ext, "jpg");
    EXPECT_EQ(image->bytes, JPEG);
    EXPECT_EQ(http.requests().back().header("User-Agent"), "KervCDVizoro/1.0 (me@example.org)");

    http.serve(front(RELEASE), PNG, "application/octet-stream");
    image = cover_art::fetch_cover_art(session, RELEASE, "me@example.org");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->ext, "png");
}

TEST_F(CoverFixture, NoImageForFaultsPagesAndIdsThatAreNotReleases) {
    using kerv_test::Fault;
    http.set_delay(std::chrono::seconds(30));
    for (const Fault fault : {Fault::NotFound, Fault::Unavailable, Fault::Delay, Fault::CutOffBody,
                              Fault::RedirectLoop, Fault::MalformedBody, Fault::BadEncoding}) {
        SCOPED_TRACE(kerv_test::fault_name(fault));
        http.fault(front(RELEASE), fault);
        const auto start = std::chrono::steady_clock::now();
        // The final 1 limits the wait, so the answer held back for 30 seconds fails well inside
        // the 10 allowed.
        EXPECT_FALSE(cover_art::fetch_cover_art(session, RELEASE, "c", 1));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
    // The truncated one stops before the marker's third byte. The last starts as a valid JPEG and
    // is three bytes over the limit, so its size alone rules it out.
    const std::vector<std::pair<const char*, std::string>> bodies = {
        {"html page", "<!DOCTYPE html><html><body>Not found</body></html>"},
        {"empty", ""},
        {"truncated jpeg", "\xFF\xD8"},
        {"over the bound", std::string("\xFF\xD8\xFF", 3) + std::string(cover_art::MAX_IMAGE_BYTES, 'x')},
    };
    for (const auto& [name, body] : bodies) {
        SCOPED_TRACE(name);
        http.serve(front(RELEASE), body, "image/jpeg");
        EXPECT_FALSE(cover_art::fetch_cover_art(session, RELEASE, "c"));
    }

    // The faults and bodies above did send requests; the log is emptied so that the check after
    // the loop counts only the bad ids.
    http.clear_log();
    // In turn: empty, a path, a valid id with a path behind it, one digit short, underscores for
    // hyphens, and a last character that is not hex.
    for (const char* id : {"", "../../etc/passwd", "0a1b2c3d-4e5f-4a6b-8c7d-9e8f7a6b5c4d/../x",
                           "0a1b2c3d-4e5f-4a6b-8c7d-9e8f7a6b5c4", "0a1b2c3d_4e5f_4a6b_8c7d_9e8f7a6b5c4d",
                           "0a1b2c3d-4e5f-4a6b-8c7d-9e8f7a6b5c4g"}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(cover_art::fetch_cover_art(session, id, "c"));
        // A bad id is refused in the call itself, with no thread started, yet the status hook
        // still hears of it.
        EXPECT_EQ(cover_art::start_artwork_fetch(id, "disc", nullptr, "c", hooks()),
                  cover_art::FetchStart::NotAvailable);
    }
    EXPECT_TRUE(http.requests().empty());
    EXPECT_EQ(statuses().back(), "Artwork: not available");
}

TEST_F(CoverFixture, ADownloadFillsTheAlbumTheStoreAndTheStatusAndIsAnnounced) {
    g.musicbrainz_releaseid = RELEASE;
    http.serve(front(RELEASE), JPEG, "image/jpeg");
    auto shared = std::make_shared<HttpSession>();
    EXPECT_EQ(cover_art::start_artwork_fetch(RELEASE, "disc", shared, "c", hooks()),
              cover_art::FetchStart::Started);
    // The cover and the second status come from the background thread, so they may be checked only
    // after this wait.
    ASSERT_TRUE(cover_art::wait_for_download(std::chrono::seconds(30)));
    ASSERT_TRUE(g.cover_art());
    EXPECT_EQ(g.cover_art()->bytes, JPEG);
    EXPECT_EQ(g.cover_art()->ext, "jpg");
    const auto texts = statuses();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "Artwork: downloading in background...");
    EXPECT_TRUE(texts[1].starts_with("Artwork: downloaded in ")) << texts[1];
    // The body is 4 + 150000 bytes; 150004 / 1024 is about 146.5, shown as 146.
    EXPECT_TRUE(texts[1].ends_with(" seconds (146 KB)")) << texts[1];
    EXPECT_EQ(speech(), std::vector<std::string>{"Cover artwork finished downloading in the background."});
    const auto stored = kerv_metadata_cache::load_artwork(RELEASE);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->first, JPEG);

    // The next album with the same release takes it from the store, without a request.
    album_state::reset_metadata_defaults();
    http.clear_log();
    // The cached cover is in `g` when the call returns, so no wait is needed here, unlike after
    // Started.
    EXPECT_EQ(cover_art::start_artwork_fetch(RELEASE, "disc", shared, "c", hooks()),
              cover_art::FetchStart::FromCache);
    EXPECT_TRUE(http.requests().empty());
    ASSERT_TRUE(g.cover_art());
    EXPECT_EQ(statuses().back(), "Artwork: loaded from local cache");
    // Still the one announcement from the download: a cover from the store changes the status but
    // is not spoken.
    EXPECT_EQ(speech().size(), 1u);
}

TEST_F(CoverFixture, OneDownloadAtATimeAndOneWithoutAnImageLeavesNothing) {
    // Keeps the first download busy for half a second, long enough for the second call to find it
    // running.
    http.set_delay(std::chrono::milliseconds(500));
    http.fault(front(RELEASE), kerv_test::Fault::Delay);  // answers 200 "late": not an image
    EXPECT_EQ(cover_art::start_artwork_fetch(RELEASE, "d", nullptr, "c", hooks()),
              cover_art::FetchStart::Started);
    EXPECT_EQ(cover_art::start_artwork_fetch(OTHER, "d", nullptr, "c", hooks()),
              cover_art::FetchStart::AlreadyRunning);
    ASSERT_TRUE(cover_art::wait_for_download(std::chrono::seconds(30)));
    // The refused call is dropped, not queued: even after the first download has ended, its
    // release was never asked for.
    EXPECT_EQ(http.count(front(OTHER)), 0u);
    EXPECT_EQ(g.cover_art(), nullptr);
    EXPECT_FALSE(kerv_metadata_cache::load_artwork(RELEASE));
    EXPECT_EQ(statuses(), std::vector<std::string>{"Artwork: downloading in background..."});
    EXPECT_TRUE(speech().empty());
}

TEST_F(CoverFixture, ADownloadWithoutAnImageSaysSoInTheStatus) {
    using kerv_test::Fault;
    struct Case {
        const char* name;
        // nullopt stands for a normal answer with `body`; otherwise the fault decides and `body`
        // is ignored.
        std::optional<Fault> fault;
        std::string body;
        const char* status;
    };
    // A 404 means that the release has no cover and is reported as such. Everything else,
    // including a 200 answer that is no image or is too large, counts as a failed download.
    const std::vector<Case> cases = {
        {"no cover (404)", Fault::NotFound, "", "Artwork: not available"},
        {"unavailable", Fault::Unavailable, "", "Artwork: download failed"},
        {"redirect loop", Fault::RedirectLoop, "", "Artwork: download failed"},
        {"cut-off body", Fault::CutOffBody, "", "Artwork: download failed"},
        {"html page", std::nullopt, "<html><body>Oops</body></html>", "Artwork: download failed"},
        {"over the bound", std::nullopt, std::string("\xFF\xD8\xFF", 3) + std::string(cover_art::MAX_IMAGE_BYTES, 'x'),
         "Artwork: download failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        album_state::reset_metadata_defaults();
        {
            // The lock needs its own block: the hook called by start_artwork_fetch takes the same
            // mutex, which is not recursive, so holding it any longer would deadlock.
            std::lock_guard l(m);
            status.clear();
        }
        if (c.fault) http.fault(front(RELEASE), *c.fault);
        else http.serve(front(RELEASE), c.body, "image/jpeg");
        EXPECT_EQ(cover_art::start_artwork_fetch(RELEASE, "d", nullptr, "c", hooks()),
                  cover_art::FetchStart::Started);
        ASSERT_TRUE(cover_art::wait_for_download(std::chrono::seconds(30)));
        EXPECT_EQ(statuses(), (std::vector<std::string>{"Artwork: downloading in background...", c.status}));
        EXPECT_EQ(g.cover_art(), nullptr);
        EXPECT_TRUE(speech().empty());
    }

    // A failure that ends after the album changed leaves the new album's status alone.
    std::promise<void> album_changed;
    // A shared_future can be copied, which the handler needs in order to be stored as a
    // std::function; a plain future can only be moved.
    std::shared_future<void> changed = album_changed.get_future().share();
    http.handle(front(RELEASE), [changed](const httplib::Request&, httplib::Response& r) {
        // Holds the 404 back until the test has changed the album, which fixes the order of events
        // without relying on a sleep.
        changed.wait();
        r.status = 404;
    });
    {
        std::lock_guard l(m);
        status.clear();
    }
    cover_art::start_artwork_fetch(RELEASE, "d", nullptr, "c", hooks());
    album_state::reset_metadata_defaults();
    // Must follow the reset: released earlier, the failure could still belong to the old album and
    // add its status line.
    album_changed.set_value();
    ASSERT_TRUE(cover_art::wait_for_download(std::chrono::seconds(30)));
    EXPECT_EQ(statuses(), std::vector<std::string>{"Artwork: downloading in background..."});
}

TEST_F(CoverFixture, ADownloadThatEndsAfterTheAlbumChangedIsCachedButNotShown) {
    http.handle(front(RELEASE), [](const httplib::Request&, httplib::Response& r) {
        // Gives the test time to reset the album before the image arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        r.set_content(JPEG, "image/jpeg");
    });
    EXPECT_EQ(cover_art::start_artwork_fetch(RELEASE, "d", nullptr, "c", hooks()),
              cover_art::FetchStart::Started);
    album_state::reset_metadata_defaults();  // a new lookup begins
    ASSERT_TRUE(cover_art::wait_for_download(std::chrono::seconds(30)));
    EXPECT_EQ(g.cover_art(), nullptr);
    // The store is keyed by release, so the image stays useful for a later lookup even though the
    // current album no longer wants it.
    EXPECT_TRUE(kerv_metadata_cache::load_artwork(RELEASE));
    EXPECT_TRUE(speech().empty());
}

TEST_F(CoverFixture, AStoreThatCannotBeWrittenReportsTheFailure) {
    http.serve(front(RELEASE), PNG, "image/png");
    const fs::path artwork = kerv_metadata_cache::cache_root() / "artwork";
    // Creates the parents too. Removing only the last folder then leaves a place for a plain file
    // of the same name, under which no artwork can be saved.
    fs::create_directories(artwork);
    fs::remove_all(artwork);
    kerv::fsutil::atomic_write(artwork, "a file where the folder belongs", false);
    EXPECT_EQ(cover_art::start_artwork_fetch(RELEASE, "d", nullptr, "c", hooks()),
              cover_art::FetchStart::Started);
    ASSERT_TRUE(cover_art::wait_for_download(std::chrono::seconds(30)));
    // An image that could not be stored is not shown either, although its download succeeded.
    EXPECT_EQ(g.cover_art(), nullptr);
    EXPECT_EQ(statuses().back(), "Artwork: download failed");
    EXPECT_TRUE(speech().empty());
}

TEST_F(CoverFixture, TheCoverFileIsWrittenOnceWholeAndNeverOverAnExistingOne) {
    const fs::path album = data.path() / "out" / "Artist" / "Album";
    // With no cover in `g` there is nothing to write, and the missing album folders are not
    // created as a side effect.
    EXPECT_FALSE(cover_art::ensure_album_art(album / "01 - One.flac"));
    EXPECT_FALSE(fs::exists(data.path() / "out"));

    g.set_cover_art(JPEG, "jpg");
    const auto cover = cover_art::ensure_album_art(album / "01 - One.flac");
    ASSERT_TRUE(cover);
    EXPECT_EQ(*cover, album / "cover.jpg");
    EXPECT_EQ(kerv::fsutil::read_file(*cover), JPEG);
    // Exactly one entry: the cover itself, with no temporary file left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(album), fs::directory_iterator()), 1);

    kerv::fsutil::atomic_write(*cover, "the user's own cover", false);
    // An existing file is returned as the cover and its content is not touched, whatever `g`
    // holds.
    EXPECT_EQ(cover_art::ensure_album_art(album / "02 - Two.flac"), album / "cover.jpg");
    EXPECT_EQ(kerv::fsutil::read_file(*cover), "the user's own cover");

    g.set_cover_art(PNG, "png");
    // The name follows the image's kind, so the cover.jpg already there does not stop a cover.png.
    EXPECT_EQ(cover_art::ensure_album_art(album / "03 - Three.flac"), album / "cover.png");
    EXPECT_EQ(kerv::fsutil::read_file(album / "cover.png"), PNG);

    // A dangling link in its place is left alone too.
    const fs::path other = data.path() / "other";
    fs::create_directories(other);
    // The link's target does not exist, so a test that follows links would call the name free, and
    // writing through it would create "nowhere".
    fs::create_symlink(data.path() / "nowhere", other / "cover.png");
    EXPECT_EQ(cover_art::ensure_album_art(other / "x.flac"), other / "cover.png");
    EXPECT_FALSE(fs::exists(data.path() / "nowhere"));

    ScopedCwd cwd(data.path());
    // A bare file name has no parent folder, so "." is used and the cover lands in the working
    // directory.
    EXPECT_EQ(cover_art::ensure_album_art("x.flac"), fs::path(".") / "cover.png");
    EXPECT_TRUE(fs::exists(data.path() / "cover.png"));
}

}  // namespace
