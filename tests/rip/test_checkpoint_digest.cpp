// The checkpoint saved after every track keeps the digests of the files it hashed while they stay
// as they were; a file that changes in any way is hashed again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/fsutil.h"
#include "core/wxg.h"
#include "output/checkpoint.h"
#include "output/naming.h"
#include "test_util.h"

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

std::string stored_digest() {
    const auto doc = json::parse(kerv::fsutil::read_file(rip_checkpoint::_rip_checkpoint_path()));
    return doc["completed"][0]["sha256"].get<std::string>();
}

}  // namespace

// Written anew with other bytes of the same size, or another file renamed over it: the next
// checkpoint holds the digest of what the file now holds. The file is first left to settle so
// that its digest is kept between the saves.
TEST(CheckpointDigest, AFileChangedBetweenTwoSavesIsHashedAgain) {
    for (const bool rename_over : {false, true}) {
        SCOPED_TRACE(rename_over ? "renamed over" : "written anew");
        TempDir out;
        std::string saved_dir = g.outputdir;
        g.outputdir = out.path().string();
        const fs::path file = out.path() / "01 - Song.flac";
        std::ofstream(file, std::ios::binary) << std::string(100000, 'a');
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        ordered_json result = {{"track", 1}, {"path", file.string()}};
        output_files::RipFacts facts;

        rip_checkpoint::_save_rip_checkpoint(facts, {result});
        EXPECT_EQ(stored_digest(), rip_checkpoint::_sha256_file(file));
        rip_checkpoint::_save_rip_checkpoint(facts, {result});  // from what is kept
        EXPECT_EQ(stored_digest(), rip_checkpoint::_sha256_file(file));

        if (rename_over) {
            const fs::path other = out.path() / "other";
            std::ofstream(other, std::ios::binary) << std::string(100000, 'b');
            fs::rename(other, file);
        } else {
            std::ofstream(file, std::ios::binary | std::ios::in) << "b";
        }
        rip_checkpoint::_save_rip_checkpoint(facts, {result});
        EXPECT_EQ(stored_digest(), rip_checkpoint::_sha256_file(file));
        EXPECT_EQ(fs::file_size(file), 100000u);
        g.outputdir = saved_dir;
    }
}
