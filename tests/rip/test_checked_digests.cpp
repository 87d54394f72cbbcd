// The checkpoint and the manifest take each track file's SHA-256 from the check that read it whole
// and found it good (and, after the ReplayGain re-tag, from the check of the tagged copy), not
// from a read of their own: what they record is what was checked. So the manifest of a rip holds
// what a read of the finished files gives, and a file changed after its check is no longer taken
// for checked: the audit finds it changed, the next rip reads the track again.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "core/fsutil.h"
#include "core/kerv_archive.h"
#include "output/checkpoint.h"
#include "output/manifest.h"
#include "rip/rerip.h"
#include "rip_worker_fixture.h"

using kerv_core::RipState;
using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

struct DigestCase {
    const char* what;
    const char* format;
    const char* ext;
    std::string fake;  // shell lines before the real ffmpeg
};

void PrintTo(const DigestCase& c, std::ostream* os) { *os << c.what; }

class CheckedDigestTest : public riptest::RipWorkerTest, public ::testing::WithParamInterface<DigestCase> {
protected:
    void TearDown() override {
        rip_worker::set_step_hook({});
        riptest::RipWorkerTest::TearDown();
    }
};

class CheckedDigestChangeTest : public riptest::RipWorkerTest {
protected:
    void TearDown() override {
        rip_worker::set_step_hook({});
        riptest::RipWorkerTest::TearDown();
    }
};

// Changes one byte in the middle of the file, keeping its size and its name.
void flip_middle(const fs::path& path) {
    std::string bytes = kerv::fsutil::read_file(path);
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::vector<ordered_json> manifest_tracks(const fs::path& manifest) {
    const auto doc = ordered_json::parse(kerv::fsutil::read_file(manifest));
    return doc["tracks"].get<std::vector<ordered_json>>();
}

}  // namespace

// FLAC (every file re-tagged: the copies' digests), WAV (never re-tagged: the decodes' digests),
// MP3 (decoded by ffmpeg: read again), and an MP3 rip whose re-tag of track 2 ffmpeg refuses.
// The manifest's track entries are those of a manifest written by reading every file, and the
// audit verifies every file.
TEST_P(CheckedDigestTest, TheManifestHoldsWhatAReadOfTheFilesGives) {
    const DigestCase& c = GetParam();
    load({});
    g.outputformat = c.format;
    TempDir bin;
    const std::string real = kerv_process::find_program("ffmpeg")->string();
    std::ofstream(bin.path() / "ffmpeg") << "#!/bin/sh\n" << c.fake << "exec '" << real << "' \"$@\"\n";
    ::chmod((bin.path() / "ffmpeg").c_str(), 0755);
    ScopedEnv path("PATH", (bin.path().string() + ":" + std::getenv("PATH")).c_str());
    run();
    ASSERT_EQ(state(), RipState::COMPLETE) << frame_.rip_error().value_or("");

    const fs::path manifest = album_dir() / kerv_archive::MANIFEST_NAME;
    const auto tracks = manifest_tracks(manifest);
    ASSERT_EQ(tracks.size(), 4u);
    const fs::path read = archive_manifest::write_archive_manifest(album_dir(), frame_.rip_results(), {}, {},
                                                                   "read.json");
    EXPECT_EQ(tracks, manifest_tracks(read));
    fs::remove(read);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(fs::path(tracks[i]["file_name"].get<std::string>()).extension(), std::string(".") + c.ext);
        EXPECT_EQ(tracks[i]["sha256"], kerv_archive::sha256_file(frame_.rip_results()[i]["path"].get<std::string>()));
    }
    for (const auto& row : kerv_archive::revalidate_manifest(manifest))
        EXPECT_EQ(row["status"], kerv_archive::STATUS_VERIFIED) << row.dump();
}

// A track file changed after its check (here between the rip log and the manifest, the last of
// the documents): the manifest keeps the digest of what was checked, and the audit finds the file
// changed, where a read of the file would have vouched for what the check never saw. (An MP3
// file's check is ffmpeg's decode, which does not give the bytes it read: it is read again.)
TEST_F(CheckedDigestChangeTest, AFileChangedAfterItsCheckIsFoundChanged) {
    for (const char* ext : {"flac", "wav"}) {
        SCOPED_TRACE(ext);
        load({});
        g.outputformat = ext;
        const fs::path changed = album_dir() / (std::string("02 - Song 2.") + ext);
        rip_worker::set_step_hook([&changed](const std::string& step) {
            if (step == "document: rip log") flip_middle(changed);
        });
        run();
        rip_worker::set_step_hook({});
        ASSERT_EQ(state(), RipState::COMPLETE) << frame_.rip_error().value_or("");
        const auto rows = kerv_archive::revalidate_manifest(album_dir() / kerv_archive::MANIFEST_NAME);
        ASSERT_EQ(rows.size(), 4u);
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(rows[i]["status"], i == 1 ? kerv_archive::STATUS_CHANGED : kerv_archive::STATUS_VERIFIED)
                << rows[i].dump();
        }
        fs::remove_all(out_.path() / "Test Artist");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, CheckedDigestTest,
    ::testing::Values(DigestCase{"flac", "flac", "flac", ""}, DigestCase{"wav", "wav", "wav", ""},
                      DigestCase{"mp3", "mp3 (320)", "mp3", ""},
                      DigestCase{"mp3, a re-tag refused", "mp3 (320)", "mp3",
                                 "case \"$*\" in *'02 - Song 2.mp3'*REPLAYGAIN_TRACK_GAIN=*) exit 1;; esac\n"}),
    [](const auto& info) {
        std::string name;
        for (const char ch : std::string(info.param.what))
            if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
        return name;
    });

// The checkpoint saved after a track takes the digest its check gave: a file changed after the
// check (its digest no longer that of its bytes) is not resumed, where one unchanged is.
TEST(CheckpointDigest, AFileChangedAfterItsCheckIsNotResumed) {
    TempDir out;
    const std::string saved_dir = g.outputdir;
    g.outputdir = out.path().string();
    std::vector<ordered_json> results;
    std::vector<fs::path> paths;
    std::map<std::string, std::string> checked;
    for (int i = 1; i <= 2; ++i) {
        const fs::path file = out.path() / ("0" + std::to_string(i) + " - Song.flac");
        std::ofstream(file, std::ios::binary) << std::string(100000, static_cast<char>('a' + i));
        checked[file.string()] = kerv_archive::sha256_file(file);  // what its check read
        results.push_back({{"track", i}, {"path", file.string()}});
        paths.push_back(file);
    }
    flip_middle(paths[1]);
    output_files::RipFacts facts;
    rip_checkpoint::_save_rip_checkpoint(facts, results, &checked);
    const auto resumed = rip_checkpoint::_load_rip_checkpoint(facts, paths);
    EXPECT_EQ(resumed.size(), 1u);
    EXPECT_EQ(resumed.count(0), 1u);
    EXPECT_EQ(resumed.count(1), 0u);
    rip_checkpoint::_clear_rip_checkpoint();
    g.outputdir = saved_dir;
}
