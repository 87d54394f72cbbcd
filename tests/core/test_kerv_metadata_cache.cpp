/*
 * Exercises a disc metadata cache and its artwork store against real files. The fixture points
 * APPDATA at a temporary folder, and the cache root is derived from it at each call, so tests
 * share no files. Ids are turned into file names by _safe_key; save adds its own keys to the
 * payload and load accepts a file only if it passes strict checks. Loading answers bad or absent
 * data with nothing, while save throws; the artwork functions answer refused input with nothing as
 * well.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/errors.h"
#include "core/fsutil.h"
#include "core/kerv_metadata_cache.h"
#include "test_util.h"

namespace fs = std::filesystem;
namespace mc = kerv_metadata_cache;
using nlohmann::json;

namespace {

// Every test gets its own data folder, so the cache root lies in a fresh temporary folder.
class MetadataCache : public ::testing::Test {
protected:
    // Declared before appdata, whose initializer reads its path: members are built in declaration
    // order and destroyed in reverse, so swapping the two would read an unbuilt object.
    TempDir data;
    ScopedEnv appdata{"APPDATA", data.path().c_str()};

    fs::path root() const { return mc::cache_root(); }
    fs::path art() const { return mc::cache_root() / "artwork"; }

    // Both paths are resolved first, so links and ".." parts cannot hide an escape, and the last
    // part need not exist. From folder /t/c, the path /t/x becomes "../x" and counts as outside;
    // the folder itself becomes "." and counts as inside.
    static bool inside(const fs::path& p, const fs::path& folder) {
        fs::path rel = fs::weakly_canonical(p).lexically_relative(fs::weakly_canonical(folder));
        return !rel.empty() && *rel.begin() != "..";
    }
};

// Folders are not counted, and a starting folder that is absent or cannot be opened sets ec and
// gives 0 instead of throwing.
int file_count(const fs::path& dir) {
    int n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file()) ++n;
    return n;
}

}  // namespace

TEST(MetadataCacheSafeKey, Table) {
    struct Case {
        json key;
        std::string want;
    };
    // Letters, numbers, ".", "-" and "_" survive, and each other character becomes one "_". A null
    // key gives an empty name and a number its decimal text. The split literal ends the hex escape
    // before "b", which is itself a hex digit, and the explicit length 3 carries the NUL byte into
    // the string.
    const Case cases[] = {
        {"xyKd8qA0c_lrMpD0XY9Kx.oTj7g-", "xyKd8qA0c_lrMpD0XY9Kx.oTj7g-"},
        {"0f4b8c1e-2d8a-4f0e-9a55-3c6f1e2d9b10", "0f4b8c1e-2d8a-4f0e-9a55-3c6f1e2d9b10"},
        {"a/b:c\\d e", "a_b_c_d_e"},
        {"Björk", "Björk"},
        {"東京 ２０２０", "東京_２０２０"},        // letters and full-width digits are kept
        {"Ⅻ½", "Ⅻ½"},                      // numbers that are not decimal digits too
        {"a\u0301", "a_"},                 // a combining accent is one character, one "_"
        {"é€", "é_"},                      // one code point of several bytes gives one "_"
        {"../../etc/passwd", ".._.._etc_passwd"},
        {std::string("a\xFF\xFE" "b"), "a__b"},      // each invalid byte gives one "_"
        {std::string("a\0b", 3), "a_b"},
        {json(), ""},
        {"", ""},
        {42, "42"},
    };
    for (const auto& c : cases) EXPECT_EQ(mc::_safe_key(c.key), c.want) << c.key.dump();
}

// A null id maps to the bare name ".json". metadata_path itself does not refuse it; load and save
// do.
TEST_F(MetadataCache, CacheRootIsCreatedUnderTheDataFolder) {
    fs::path r = root();
    EXPECT_TRUE(fs::is_directory(r));
    EXPECT_EQ(r.filename(), "metadata-cache");
    EXPECT_TRUE(inside(r, data.path()));
    EXPECT_EQ(mc::metadata_path("abc"), r / "abc.json");
    EXPECT_EQ(mc::metadata_path(json()), r / ".json");
}

TEST_F(MetadataCache, LoadOfUnsavedDiscGivesNothing) {
    EXPECT_EQ(mc::load("never-saved"), std::nullopt);
}

// The payload brings its own schema and disc_id, which save must overrule: 99 becomes 1 and
// "other" becomes "disc-1". Of its five keys two are overwritten and cached_at is added, which
// makes six.
TEST_F(MetadataCache, SaveThenLoadRoundTrip) {
    json payload = {
        {"source", "MusicBrainz"},
        {"album", {{"disctitle", "Homogenic"}, {"discartist", "Björk"}, {"discnumber", 1}, {"compilation", false}}},
        {"tracks", json::array({{{"track_index", 0}, {"title", "Hunter"}}})},
        {"schema", 99},
        {"disc_id", "other"},
    };
    fs::path written = mc::save("disc-1", payload);
    EXPECT_EQ(written, mc::metadata_path("disc-1"));
    EXPECT_FALSE(fs::exists(written.string() + ".tmp"));

    auto got = mc::load("disc-1");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ((*got)["schema"], 1);
    EXPECT_EQ((*got)["disc_id"], "disc-1");
    // Asserted first because get<double>() throws on a value that is not a number. The lower bound
    // below fits a time in seconds since the Unix epoch.
    ASSERT_TRUE((*got)["cached_at"].is_number());
    EXPECT_GT((*got)["cached_at"].get<double>(), 1.6e9);
    EXPECT_EQ((*got)["source"], "MusicBrainz");
    EXPECT_EQ((*got)["album"], payload["album"]);
    EXPECT_EQ((*got)["tracks"], payload["tracks"]);
    EXPECT_EQ(got->size(), 6u);
}

TEST_F(MetadataCache, StoredFormIsSortedIndentedUnescapedWithoutFinalLineEnd) {
    json payload = {
        {"tracks", json::array({{{"title", "Jóga"}, {"artist", "Björk"}}})},
        {"source", "CD-TEXT"},
        {"album", {{"zeta", 1}, {"alpha", "ä"}}},
    };
    fs::path p = mc::save("d", payload);
    std::string text = kerv::fsutil::read_file(p);

    // Replace the time stamp, whatever its digits, to compare the whole text.
    const std::string tag = "\"cached_at\": ";
    // The stamp ends at the next comma and line break, which exist because disc_id sorts after
    // cached_at. With the tag at 50 and 13 characters long, a stamp of "1.5" starts at 63 and ends
    // at 66, so 66 - 50 - 13 = 3 characters are replaced.
    size_t at = text.find(tag);
    ASSERT_NE(at, std::string::npos);
    size_t end = text.find(",\n", at);
    ASSERT_NE(end, std::string::npos);
    text.replace(at + tag.size(), end - at - tag.size(), "T");

    const std::string want =
        "{\n"
        "  \"album\": {\n"
        "    \"alpha\": \"ä\",\n"
        "    \"zeta\": 1\n"
        "  },\n"
        "  \"cached_at\": T,\n"
        "  \"disc_id\": \"d\",\n"
        "  \"schema\": 1,\n"
        "  \"source\": \"CD-TEXT\",\n"
        "  \"tracks\": [\n"
        "    {\n"
        "      \"artist\": \"Björk\",\n"
        "      \"title\": \"Jóga\"\n"
        "    }\n"
        "  ]\n"
        "}";
    EXPECT_EQ(text, want);
}

// A null payload is treated as an empty object, unlike other values that are not objects, which
// save refuses.
TEST_F(MetadataCache, SaveWithNullPayloadWritesOnlyTheOwnKeys) {
    mc::save("d", json());
    auto got = mc::load("d");
    ASSERT_TRUE(got.has_value());
    std::vector<std::string> keys;
    for (auto it = got->begin(); it != got->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"cached_at", "disc_id", "schema"}));
}

TEST_F(MetadataCache, SaveReplacesTheEarlierFile) {
    mc::save("d", {{"source", "GnuDB/CDDB"}});
    mc::save("d", {{"source", "MusicBrainz"}});
    EXPECT_EQ((*mc::load("d"))["source"], "MusicBrainz");
}

// The files are written directly, past save, which would not produce them. Several would slip
// through a looser reader: get<int>() turns 1.5 into 1, and the JSON library skips a leading
// byte-order mark by itself. The deeply nested text is balanced and has schema 1, so its depth
// alone is the reason for refusal.
TEST_F(MetadataCache, MalformedFilesGiveNothing) {
    struct Case {
        const char* what;
        std::string text;
    };
    const Case cases[] = {
        {"list", "[1, 2]"},
        {"number", "1"},
        {"text", "\"schema\""},
        {"broken JSON", "{\"schema\": 1,"},
        {"empty file", ""},
        {"schema 2", "{\"schema\": 2}"},
        {"schema word", "{\"schema\": \"one\"}"},
        {"schema as text digit", "{\"schema\": \"1\"}"},
        {"schema fraction", "{\"schema\": 1.5}"},
        {"schema true", "{\"schema\": true}"},
        {"no schema", "{\"source\": \"MusicBrainz\"}"},
        {"byte-order mark", "\xEF\xBB\xBF{\"schema\": 1}"},
        {"invalid UTF-8", "{\"schema\": 1, \"source\": \"\xC3\x28\"}"},
        {"invalid UTF-8 outside strings", "{\"schema\": 1}\xFF"},
        {"nested 100000 levels deep", "{\"schema\": 1, \"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}"},
    };
    for (const auto& c : cases) {
        kerv::fsutil::atomic_write(mc::metadata_path("bad"), c.text, false);
        EXPECT_EQ(mc::load("bad"), std::nullopt) << c.what;
    }
    // The same file with a good schema does load, so the cases above fail for their own reason.
    kerv::fsutil::atomic_write(mc::metadata_path("bad"), "{\"schema\": 1}", false);
    EXPECT_TRUE(mc::load("bad").has_value());
}

// A read that fails is treated like an absent file, so the caller sees a plain cache miss.
TEST_F(MetadataCache, UnreadableCacheFileGivesNothing) {
    fs::create_directories(mc::metadata_path("dir"));  // a folder where the file should be
    EXPECT_EQ(mc::load("dir"), std::nullopt);
}

TEST_F(MetadataCache, EmptyDiscIdIsNeverLoadedOrSaved) {
    // A stray ".json" (an empty key's file name) must not be taken for any disc.
    kerv::fsutil::atomic_write(mc::metadata_path(""), "{\"schema\": 1}", false);
    EXPECT_EQ(mc::load(""), std::nullopt);
    EXPECT_EQ(mc::load(json()), std::nullopt);

    // The stray file has to go first, so that the final count of 0 shows the refused saves wrote
    // nothing.
    fs::remove(mc::metadata_path(""));
    EXPECT_THROW(mc::save("", {{"source", "CD-TEXT"}}), std::invalid_argument);
    EXPECT_THROW(mc::save(json(), json()), std::invalid_argument);
    EXPECT_EQ(file_count(root()), 0);
}

TEST_F(MetadataCache, NonObjectPayloadIsRefused) {
    EXPECT_THROW(mc::save("d", json::array({1})), std::invalid_argument);
    EXPECT_FALSE(fs::exists(mc::metadata_path("d")));
}

// A file cannot replace a folder. Where load hides such a problem, save reports it, so the caller
// knows nothing was stored.
TEST_F(MetadataCache, SaveFailureReachesTheCaller) {
    fs::create_directories(mc::metadata_path("d"));  // the target name is taken by a folder
    EXPECT_THROW(mc::save("d", json()), kerv::OsError);
}

// Separators become "_", so "../../etc/passwd" is stored as ".._.._etc_passwd.json", one plain
// name in the root. Even ".." is harmless once the suffix is added: "...json" is an ordinary file
// name. The stored disc_id keeps the id as it was given.
TEST_F(MetadataCache, HostileIdsStayInsideTheCache) {
    const char* ids[] = {"../../etc/passwd", "/etc/passwd", "..\\..\\x", "..", ".", "a/../../b"};
    for (const char* id : ids) {
        fs::path p = mc::save(id, json());
        EXPECT_TRUE(inside(p, root())) << id << " -> " << p;
        EXPECT_EQ(p.parent_path(), root()) << id;
        ASSERT_TRUE(mc::load(id).has_value()) << id;
        EXPECT_EQ((*mc::load(id))["disc_id"], id);

        auto art = mc::save_artwork(id, "img", "png");
        ASSERT_TRUE(art.has_value()) << id;
        // The local variable art hides the fixture's method, hence this->.
        EXPECT_EQ(art->parent_path(), this->art()) << id;
        EXPECT_EQ(mc::load_artwork(id)->first, "img");
    }
    // Nothing was written anywhere but the cache.
    EXPECT_EQ(file_count(data.path()), file_count(root()));
}

// Leading dots are dropped, so ".jpg" and "..png" work like the bare words. Asking for a path
// creates the artwork folder but not the image.
TEST_F(MetadataCache, ArtworkPathWithExtension) {
    auto p = mc::artwork_path("rel", ".jpg");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p, art() / "rel.jpg");
    EXPECT_TRUE(fs::is_directory(art()));
    EXPECT_FALSE(fs::exists(*p));
    EXPECT_EQ(mc::artwork_path("rel", "..png"), art() / "rel.png");
    // Capitals are accepted; the name is always lower case so the reader finds the file.
    EXPECT_EQ(mc::artwork_path("rel", "JPG"), art() / "rel.jpg");
}

// After the dots are dropped and capitals lowered, the extension must be exactly jpg or png:
// "jpeg" and "png " with its space are refused. Comparing the whole word also keeps separators out
// of the file name.
TEST_F(MetadataCache, ArtworkPathRefusesOtherExtensionsAndEmptyIds) {
    for (const char* ext : {"gif", "jpeg", "jpg/../../x", "/jpg", "png ", ".", "exe"})
        EXPECT_EQ(mc::artwork_path("rel", std::string(ext)), std::nullopt) << ext;
    EXPECT_EQ(mc::artwork_path("", "jpg"), std::nullopt);
    EXPECT_EQ(mc::artwork_path(json(), "jpg"), std::nullopt);
    EXPECT_EQ(mc::artwork_path(""), std::nullopt);
}

// Without an extension the call searches for a stored image instead of building a name, and an
// empty extension means the same. The png is saved first to show that it is found alone; once a
// jpg exists beside it, the jpg wins.
TEST_F(MetadataCache, ArtworkPathWithoutExtensionFindsJpgThenPng) {
    EXPECT_EQ(mc::artwork_path("rel"), std::nullopt);
    mc::save_artwork("rel", "P", "png");
    EXPECT_EQ(mc::artwork_path("rel"), art() / "rel.png");
    EXPECT_EQ(mc::artwork_path("rel", ""), art() / "rel.png");
    mc::save_artwork("rel", "J", "jpg");
    EXPECT_EQ(mc::artwork_path("rel"), art() / "rel.jpg");
    // A folder of the jpg name is not an image.
    fs::create_directories(art() / "other.jpg");
    EXPECT_EQ(mc::artwork_path("other"), std::nullopt);
}

TEST_F(MetadataCache, ArtworkRoundTripPrefersJpg) {
    // Both strings contain NUL bytes, so the length of 10 is given; a plain literal would be cut
    // at the first one, and the round trip would not test binary data.
    std::string png("\x89PNG\r\n\x1a\n\0\0", 10);
    std::string jpg("\xFF\xD8\xFF\xE0\0\x10JFIF", 10);
    ASSERT_EQ(mc::save_artwork("rel", png, "png"), art() / "rel.png");
    auto got = mc::load_artwork("rel");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->first, png);
    EXPECT_EQ(got->second, "png");

    // The png stays in the folder, so this load has to choose between two images. The extension it
    // returns is lower case and has no dot, whatever spelling was saved.
    ASSERT_EQ(mc::save_artwork("rel", jpg, ".JPG"), art() / "rel.jpg");
    got = mc::load_artwork("rel");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->first, jpg);
    EXPECT_EQ(got->second, "jpg");
    EXPECT_FALSE(fs::exists(art() / "rel.jpg.tmp"));
}

TEST_F(MetadataCache, LoadArtworkOfUnknownOrEmptyReleaseGivesNothing) {
    EXPECT_EQ(mc::load_artwork("unknown"), std::nullopt);
    EXPECT_EQ(mc::load_artwork(""), std::nullopt);
    EXPECT_EQ(mc::load_artwork(json()), std::nullopt);
}

// Each case breaks one rule: no data, no release id, or an extension other than jpg and png; "..."
// has nothing left once its dots are dropped. The final count covers the whole data folder, so a
// leftover temporary file would be noticed too.
TEST_F(MetadataCache, SaveArtworkRefusals) {
    struct Case {
        json release;
        std::string data;
        std::string ext;
    };
    const Case cases[] = {
        {"rel", "", "jpg"},
        {"rel", "x", ""},
        {"", "x", "jpg"},
        {json(), "x", "jpg"},
        {"rel", "x", "gif"},
        {"rel", "x", "../../x"},
        {"rel", "x", "..."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mc::save_artwork(c.release, c.data, c.ext), std::nullopt) << c.release << " " << c.ext;
    EXPECT_EQ(file_count(data.path()), 0);
}
