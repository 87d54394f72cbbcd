// The rip checkpoint: save, load, clear, and what a later rip may take over.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/fsutil.h"
#include "core/kerv_archive.h"
#include "g_state.h"
#include "output/checkpoint.h"
#include "output/naming.h"
#include "test_util.h"

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace rip_checkpoint;

namespace {

std::string read_text(const fs::path& p) { return kerv::fsutil::read_file(p); }

void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

std::vector<std::int64_t> keys(const std::map<std::int64_t, ordered_json>& m) {
    std::vector<std::int64_t> out;
    for (const auto& [k, v] : m) out.push_back(k);
    return out;
}

// A rip of a four-track disc into a fresh output folder. rip(i) stands for a track that was read,
// verified and moved into place: its file exists at this run's path and its result is recorded.
class Checkpoint : public GStateTest {
public:
    TempDir dir;
    output_files::RipFacts facts;
    std::vector<ordered_json> results;
    std::string paths_ext = "flac";

    void SetUp() override {
        GStateTest::SetUp();
        g.outputdir = (dir.path() / "lib").string();
        g.disctitle = "B";
        g.discartist = "A";
        g.musicbrainz_discid = "mb-disc-id";
        set_tracks({"One", "Two", "Three", "Four"});
        facts.accuraterip_disc_id = "004-0001a2b3-0004c5d6-2d0a6e04";
        facts.track_lengths = {1058400, 2116800, 3175200, 4233600};
    }

    std::vector<fs::path> paths(const std::string& ext = "flac") const {
        std::vector<fs::path> out;
        for (std::size_t i = 0; i < g.tracks.size(); ++i) out.push_back(output_naming::track_output_path(i, ext));
        return out;
    }

    void rip(std::size_t i) {
        const fs::path path = paths()[i];
        write_text(path, "audio of track " + std::to_string(i + 1));
        ordered_json r = ordered_json::object();
        r["track"] = i + 1;
        r["title"] = g.tracks[i]["title"];
        r["archive_status"] = "SECURE (local)";
        r["accuraterip"] = "not in database";
        r["accuraterip_confidence"] = 0;
        r["local"] = "SECURE: repeat-read checksum matched";
        r["c2"] = "clean";
        r["output_integrity"] = "verified";
        r["crc32"] = "1A2B3C4D";
        r["path"] = path.string();
        results.push_back(r);
        _save_rip_checkpoint(facts, results);
    }

    std::map<std::int64_t, ordered_json> load() const { return _load_rip_checkpoint(facts, paths()); }

    ordered_json stored() const { return ordered_json::parse(read_text(_rip_checkpoint_path())); }
    void store(const ordered_json& doc) const { write_text(_rip_checkpoint_path(), doc.dump(2)); }
};

}  // namespace

TEST_F(Checkpoint, InterruptedAfterTrackTwoResumesTracksOneAndTwo) {
    rip(0);
    rip(1);
    // The rip is cut off here; the next one starts with the same disc and settings.
    const auto resumed = load();
    ASSERT_EQ(keys(resumed), (std::vector<std::int64_t>{0, 1}));
    // Each stored result comes back whole, its members in their own order.
    EXPECT_EQ(resumed.at(0).dump(), results[0].dump());
    EXPECT_EQ(resumed.at(1).dump(), results[1].dump());
}

TEST_F(Checkpoint, AChangedOrMissingFileIsReadAgain) {
    rip(0);
    rip(1);
    rip(2);
    write_text(paths()[1], "audio of track 2, changed");
    fs::remove(paths()[2]);
    EXPECT_EQ(keys(load()), (std::vector<std::int64_t>{0}));
}

TEST_F(Checkpoint, NothingResumesForAnotherDiscOrChangedSettings) {
    struct Case {
        const char* what;
        std::function<void(Checkpoint&)> change;
        std::vector<std::int64_t> expected;
    } cases[] = {
        {"nothing changed", [](Checkpoint&) {}, {0, 1}},
        {"album title", [](Checkpoint&) { g.disctitle = "B (Remaster)"; }, {}},
        {"album artist", [](Checkpoint&) { g.discartist = "Z"; }, {}},
        {"MusicBrainz disc ID", [](Checkpoint&) { g.musicbrainz_discid = "other"; }, {}},
        {"AccurateRip switched off", [](Checkpoint& t) { t.facts.accuraterip_disc_id.reset(); }, {}},
        {"track count", [](Checkpoint&) { g.tracks.push_back(g.tracks.back()); }, {}},
        // Same placeholders and track count, another disc: the track lengths differ (D11).
        {"a track length", [](Checkpoint& t) { t.facts.track_lengths[3] += 2352; }, {}},
        // Another format gives every track another path (D11).
        {"output format", [](Checkpoint& t) { t.paths_ext = "mp3"; }, {}},
        // Another output folder: the stored files are not where this run writes.
        {"name template", [](Checkpoint&) { g.outputname = "%album\\%tracknum %name"; }, {}},
        // A renamed track is read again under its new name; the others keep their files.
        {"one track title", [](Checkpoint&) { g.tracks[0]["title"] = "Uno"; }, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Checkpoint::reset();
        g.outputdir = (dir.path() / c.what).string();
        g.disctitle = "B";
        g.discartist = "A";
        g.musicbrainz_discid = "mb-disc-id";
        set_tracks({"One", "Two", "Three", "Four"});
        facts.accuraterip_disc_id = "004-0001a2b3-0004c5d6-2d0a6e04";
        facts.track_lengths = {1058400, 2116800, 3175200, 4233600};
        paths_ext = "flac";
        results.clear();
        rip(0);
        rip(1);
        c.change(*this);
        EXPECT_EQ(keys(_load_rip_checkpoint(facts, paths(paths_ext))), c.expected);
    }
}

// D11: a checkpoint edited to point at another file with the right content resumes nothing for
// that track.
TEST_F(Checkpoint, OnlyTheFileAtThisRunsPathIsTakenOver) {
    rip(0);
    rip(1);
    const fs::path elsewhere = dir.path() / "lib" / "copy.flac";
    fs::copy_file(paths()[0], elsewhere);
    ordered_json doc = stored();
    doc["completed"][0]["result"]["path"] = elsewhere.string();
    store(doc);
    EXPECT_EQ(keys(load()), (std::vector<std::int64_t>{1}));

    // Nor a track this run does not have.
    doc = stored();
    doc["completed"][0]["track_index"] = 7;
    doc["completed"][0]["result"]["path"] = paths()[0].string();
    store(doc);
    EXPECT_EQ(keys(load()), (std::vector<std::int64_t>{1}));
}

TEST_F(Checkpoint, AMalformedCheckpointResumesNothing) {
    rip(0);
    rip(1);
    const ordered_json good = stored();
    auto with = [&](const std::function<void(ordered_json&)>& edit) {
        ordered_json doc = good;
        edit(doc);
        return doc.dump(2);
    };
    std::string deep;
    for (int i = 0; i < 1000; ++i) deep += "[";
    for (int i = 0; i < 1000; ++i) deep += "]";
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"not JSON", "{\"schema\": "},
        {"empty", ""},
        {"top level is a list", "[" + good.dump() + "]"},
        {"byte-order mark", "\xEF\xBB\xBF" + good.dump()},
        {"not UTF-8", with([](ordered_json& d) { d["x"] = "é"; }) + "\xff"},
        {"number beyond a double", with([](ordered_json& d) { d["completed"][0]["track_index"] = 0; }).replace(0, 1, "{\"n\": 1e400,")},
        {"nested too deep", "{\"identity\": " + deep + "}"},
        {"no identity", with([](ordered_json& d) { d.erase("identity"); })},
        {"identity is text", with([](ordered_json& d) { d["identity"] = "004-0001a2b3"; })},
        {"completed is an object", with([](ordered_json& d) { d["completed"] = ordered_json::object({{"0", 1}}); })},
        {"an entry is not an object", with([](ordered_json& d) { d["completed"].push_back(1); })},
        {"a track index is not a number", with([](ordered_json& d) { d["completed"][1]["track_index"] = "two"; })},
        {"a track index is a list", with([](ordered_json& d) { d["completed"][1]["track_index"] = ordered_json::array({1}); })},
        {"a result is a list", with([](ordered_json& d) { d["completed"][1]["result"] = ordered_json::array({1}); })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_text(_rip_checkpoint_path(), c.text);
        EXPECT_TRUE(load().empty());
    }
}

TEST_F(Checkpoint, SomethingElseInItsPlaceIsNeverRead) {
    rip(0);
    const fs::path path = _rip_checkpoint_path();

    fs::remove(path);
    EXPECT_TRUE(load().empty());  // no checkpoint

    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);  // a named pipe must not hold the rip
    EXPECT_TRUE(load().empty());
    fs::remove(path);

    fs::create_symlink("/dev/zero", path);
    EXPECT_TRUE(load().empty());
    fs::remove(path);

    fs::create_directory(path);
    EXPECT_TRUE(load().empty());
    fs::remove(path);

    // Larger than any checkpoint: refused by its size, not read.
    { std::ofstream(path, std::ios::binary) << "{"; }
    fs::resize_file(path, MAX_CHECKPOINT_BYTES + 1);
    EXPECT_TRUE(load().empty());
}

TEST_F(Checkpoint, WhatALaterRipStillAccepts) {
    rip(0);
    rip(1);
    rip(2);
    ordered_json doc = stored();
    doc["schema"] = "something else";  // not compared
    std::string upper = doc["completed"][0]["sha256"].get<std::string>();
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    doc["completed"][0]["sha256"] = upper;  // letter case of the digest does not matter
    // Of two entries for one position the later counts.
    ordered_json again = doc["completed"][1];
    again["result"]["title"] = "the later one";
    doc["completed"].push_back(again);
    // An empty result names no file: that entry is passed over, the others stand.
    doc["completed"].push_back(ordered_json{{"track_index", 3}, {"sha256", "00"}, {"result", ""}});
    // A result without a track number is stored as position -1 and never resumed.
    doc["completed"][2]["track_index"] = -1;
    // The member order of an entry does not matter; nor does that of the identity.
    ordered_json identity = ordered_json::object();
    for (auto it = doc["identity"].rbegin(); it != doc["identity"].rend(); ++it) identity[it.key()] = it.value();
    doc["identity"] = identity;
    store(doc);

    const auto resumed = load();
    ASSERT_EQ(keys(resumed), (std::vector<std::int64_t>{0, 1}));
    EXPECT_EQ(resumed.at(1)["title"], "the later one");

    doc["completed"] = nullptr;  // counts as no entries
    store(doc);
    EXPECT_TRUE(load().empty());
}

TEST_F(Checkpoint, IsWrittenInItsDocumentedForm) {
    g.disctitle = "Été";
    facts.track_lengths = {1058400};
    set_tracks({"Ünïcode \"quoted\"\n"});
    const fs::path path = output_naming::track_output_path(0, "flac");
    write_text(path, "abc");
    ordered_json r = ordered_json::object();
    r["track"] = 1;
    r["title"] = g.tracks[0]["title"];
    r["path"] = path.string();
    r["rescue"] = ordered_json::object();
    const fs::path written = _save_rip_checkpoint(facts, {r});
    EXPECT_EQ(written, dir.path() / "lib" / ".Kerv Rip Checkpoint.json");

    const std::string expected =
        "{\r\n"
        "  \"schema\": \"kerv-rip-checkpoint-1\",\r\n"
        "  \"identity\": {\r\n"
        "    \"musicbrainz_disc_id\": \"mb-disc-id\",\r\n"
        "    \"accuraterip_disc_id\": \"004-0001a2b3-0004c5d6-2d0a6e04\",\r\n"
        "    \"album\": \"Été\",\r\n"
        "    \"album_artist\": \"A\",\r\n"
        "    \"track_count\": 1,\r\n"
        "    \"track_lengths\": [\r\n"
        "      1058400\r\n"
        "    ]\r\n"
        "  },\r\n"
        "  \"completed\": [\r\n"
        "    {\r\n"
        "      \"track_index\": 0,\r\n"
        "      \"sha256\": \"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\",\r\n"
        "      \"result\": {\r\n"
        "        \"track\": 1,\r\n"
        "        \"title\": \"Ünïcode \\\"quoted\\\"\\n\",\r\n"
        "        \"path\": \"" + path.string() + "\",\r\n"
        "        \"rescue\": {}\r\n"
        "      }\r\n"
        "    }\r\n"
        "  ]\r\n"
        "}";
    EXPECT_EQ(read_text(written), expected);

    // Results whose files do not exist give an empty list.
    r["path"] = (dir.path() / "gone.flac").string();
    ordered_json no_path = ordered_json::object({{"track", 2}});
    _save_rip_checkpoint(facts, {r, no_path});
    EXPECT_NE(read_text(written).find("\"completed\": []\r\n}"), std::string::npos);
}

TEST_F(Checkpoint, AFailedSaveKeepsThePreviousCheckpoint) {
    rip(0);
    const std::string before = read_text(_rip_checkpoint_path());
    ordered_json bad = results[0];
    bad["title"] = "not UTF-8 \xff";
    EXPECT_THROW(_save_rip_checkpoint(facts, {bad}), kerv::IoError);
    ordered_json no_number = results[0];
    no_number["track"] = "first";
    EXPECT_THROW(_save_rip_checkpoint(facts, {no_number}), std::invalid_argument);
    EXPECT_EQ(read_text(_rip_checkpoint_path()), before);
    EXPECT_EQ(keys(load()), (std::vector<std::int64_t>{0}));
    for (const auto& e : fs::directory_iterator(dir.path() / "lib"))
        EXPECT_EQ(e.path().extension(), e.is_directory() ? "" : ".json") << e.path();
}

TEST_F(Checkpoint, EmptyOutputFolderMeansTheWorkingFolder) {
    ScopedCwd cwd(dir.path());
    g.outputdir.clear();
    EXPECT_EQ(_rip_checkpoint_path(), fs::current_path() / ".Kerv Rip Checkpoint.json");
    rip(0);
    EXPECT_TRUE(fs::is_regular_file(dir.path() / ".Kerv Rip Checkpoint.json"));
    EXPECT_EQ(keys(load()), (std::vector<std::int64_t>{0}));
}

TEST_F(Checkpoint, ClearRemovesItAndNeverFails) {
    rip(0);
    _clear_rip_checkpoint();
    EXPECT_FALSE(fs::exists(_rip_checkpoint_path()));
    EXPECT_TRUE(fs::is_regular_file(paths()[0]));  // the track files stay
    EXPECT_NO_THROW(_clear_rip_checkpoint());      // already gone
    g.outputdir = (dir.path() / "no" / "such" / "folder").string();
    EXPECT_NO_THROW(_clear_rip_checkpoint());
}

TEST_F(Checkpoint, TheSha256IsTheArchivesOwn) {
    write_text(dir.path() / "abc", "abc");
    EXPECT_EQ(_sha256_file(dir.path() / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_THROW(_sha256_file(dir.path() / "missing"), kerv::OsError);
}
