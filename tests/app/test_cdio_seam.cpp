// The program over the CD add-on's libcdio backend, through its image seam (KERV_CDIO_IMAGES
// set, KERV_VIRTUAL_CD unset): the drive list of a real main frame shows the image drive with
// its letter, and a whole rip by the rip worker gives files that decode bit-exact to the
// image's audio of every track.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cd/cd_test_util.h"
#include "cd/drives.h"
#include "core/kerv_process.h"
#include "loopback/loopback_server.h"
#include "reading/accuraterip.h"
#include "reading/ar_test_util.h"
#include "rip/rip_worker.h"
#include "test_mywin_util.h"

namespace {

namespace fs = std::filesystem;
using mywin_test::rows_of;

constexpr int kTracks = 3;
constexpr int kSectors = 250;
constexpr int64_t kTrackBytes = int64_t{kSectors} * 2352;

// A disc made by the disc maker, listed as the one drive of the seam while the object lives.
class SeamDrive {
public:
    SeamDrive() {
        mywin_test::start_libraries();
        cue_ = discmaker::make_disc(discmaker::simple_disc(kTracks, kSectors, 23), dir_.path() / "album");
        seam_.emplace("KERV_CDIO_IMAGES", cue_.c_str());
    }
    ~SeamDrive() {
        seam_.emplace("KERV_CDIO_IMAGES", "");
        pycda::get().IsReady(0);  // the add-on lets go of the image before its folder goes
    }
    fs::path bin() const { return fs::path(cue_).replace_extension(".bin"); }
    std::string track_audio(int i) const { return cdtest::file_bytes(bin(), i * kTrackBytes, kTrackBytes); }

private:
    TempDir dir_;
    fs::path cue_;
    ScopedEnv no_virtual_{"KERV_VIRTUAL_CD", nullptr};
    std::optional<ScopedEnv> seam_;
};

std::string decode(const fs::path& file) {
    const auto r = kerv_process::run({"ffmpeg", "-v", "error", "-i", file.string(), "-f", "s16le", "-ac", "2", "-ar",
                                      "44100", "-"});
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    return r.stdout_text;
}

TEST(CdioSeam, TheDriveListShowsTheImageDriveAndItsTracks) {
    SeamDrive seam;
    mywin_test::Frame frame;
    // The idle state already names the seam's drive letter, not the machine's /dev/sr*.
    EXPECT_EQ(rows_of(frame->drive).front(), "CD drive detected: D");
    frame->refreshh(nullptr);
    const auto rows = rows_of(frame->drive);
    ASSERT_GE(rows.size(), 3u);
    EXPECT_EQ(rows[0], "Drive letter: D");
    EXPECT_EQ(rows[1], "Drive Name: CUE IMAGE");
    EXPECT_EQ(rows[2], "Drive Manufacturer: libcdio");
    EXPECT_EQ(rows_of(frame->tracks), (std::vector<std::string>{"Track 1", "Track 2", "Track 3"}));
    ASSERT_EQ(g.tracks.size(), size_t{kTracks});
    EXPECT_EQ(g.tracks[2]["length_bytes"], kTrackBytes);
}

TEST(CdioSeam, ARipOfTheImageDecodesBitExact) {
    SeamDrive seam;
    kerv_test::LoopbackServer server;
    ScopedEnv db("KERV_ACCURATERIP_URL", server.url("/accuraterip/").c_str());
    ScopedEnv offsets("KERV_AR_OFFSETS_URL", server.url("/driveoffsets.htm").c_str());
    TempDir out, appdata;
    ScopedEnv data("APPDATA", appdata.path().c_str());

    // The offset page names the image drive with offset 0 (its reads are exact); the database
    // holds the disc's own sums, so every track is confirmed on its first read.
    server.serve("/driveoffsets.htm", "<table><tr><td>libcdio - CUE IMAGE</td><td>+0</td><td>3</td><td>100%</td></tr></table>",
                 "text/html");
    std::vector<int64_t> starts;
    for (int i = 0; i < kTracks; ++i) starts.push_back(150 + int64_t{i} * kSectors);
    const auto disc = accuraterip::make_disc_id(starts, starts, 150 + int64_t{kTracks} * kSectors);
    std::vector<accuraterip::DatabaseTrack> sums;
    for (int i = 0; i < kTracks; ++i) {
        accuraterip::Checksummer ar(i + 1, kTracks, kTrackBytes);
        ar.update(seam.track_audio(i));
        sums.push_back({5, ar.digest().first, 0});
    }
    server.serve(artest::dbar_path(disc), artest::block(disc, sums), "application/octet-stream");

    // The shared record as the program's refresh and a lookup leave it, from the layer's answers.
    const pycda::Binding& cd = pycda::get();
    const auto drive_list = drives::get_bass_cd_drives();
    ASSERT_EQ(drive_list.size(), 1u);
    g.reset_album_fields();
    g.drive = drive_list[0].index;
    g.info = drive_list[0].info.record();
    g.outputdir = out.path().string();
    g.outputformat = "flac";
    g.disctitle = "Seam Album";
    g.discartist = "Seam Artist";
    g.tracks.clear();
    const DWORD count = cd.GetTracks(0);
    ASSERT_EQ(count, DWORD{kTracks});
    for (DWORD i = 0; i < count; ++i) {
        wxg::TrackRecord t = wxg::TrackRecord::object();
        t["track_index"] = i;
        t["title"] = "Song " + std::to_string(i + 1);
        t["album"] = "Seam Album";
        t["artist"] = "";
        t["genre"] = "";
        t["year"] = "";
        t["length_bytes"] = int64_t{cd.GetTrackLength(0, i)};
        g.tracks.push_back(t);
    }

    rip_worker::RipFrame frame;
    std::vector<std::string> said;
    rip_worker::RipUi ui;
    ui.announce = [&](const std::string& m) { said.push_back(m); };
    ui.track_progress = [](int64_t, int64_t, double, double) {};
    ui.set_eta = [](const std::string&) {};
    ui.set_speedstatus = [](const std::string&) {};
    ui.reset_track_gauge = [] {};
    rip_worker::run_rip(frame, ui);

    ASSERT_EQ(frame.rip_session()->state.load(), kerv_core::RipState::COMPLETE) << frame.rip_error().value_or("");
    const auto results = frame.rip_results();
    ASSERT_EQ(results.size(), size_t{kTracks});
    for (int i = 0; i < kTracks; ++i) {
        SCOPED_TRACE(i);
        const fs::path file = results[size_t(i)]["path"].get<std::string>();
        EXPECT_EQ(file.extension(), ".flac");
        const std::string pcm = decode(file);
        EXPECT_EQ(pcm.size(), size_t(kTrackBytes));
        EXPECT_TRUE(pcm == seam.track_audio(i)) << "the FLAC does not decode to the image's audio";
    }
    g.tracks.clear();
    g.reset_album_fields();
    g.outputdir.clear();
}

}  // namespace
