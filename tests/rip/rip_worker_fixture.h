// A whole rip without a window: a virtual drive holding a disc made at test time, the loopback
// server as the drive-offset page and the AccurateRip database (serving a database file made from
// the disc's own audio), an output folder, and the shared record `g` set up as a drive refresh
// and a lookup leave it. The worker runs on the test's thread with recorders for its
// announcements and panel texts.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cd/cd_test_util.h"
#include "core/kerv_paths.h"
#include "core/kerv_process.h"
#include "core/wxg.h"
#include "loopback/loopback_server.h"
#include "output/naming.h"
#include "reading/accuraterip.h"
#include "reading/accuraterip_db.h"
#include "reading/ar_test_util.h"
#include "rip/rip_worker.h"
#include "test_util.h"

namespace riptest {

namespace fs = std::filesystem;

// What the worker showed and said, in order.
struct Recorder {
    std::mutex mutex;
    std::vector<std::string> announcements;
    std::vector<std::string> etas;
    std::vector<std::string> speeds;
    int gauge_resets = 0;
    int64_t progress_calls = 0;
    // Runs at every announcement (after it is recorded); a test may throw or cancel from here.
    std::function<void(const std::string&)> on_announce;
    // Runs at every progress report of a whole-track pass.
    std::function<void()> on_progress;
    // Runs when the loop shows a track's remaining-time text, before the track's disc is checked.
    std::function<void(const std::string&)> on_eta;

    rip_worker::RipUi ui() {
        rip_worker::RipUi u;
        u.announce = [this](const std::string& m) {
            {
                // Two threads of the rip may announce at the same time.
                std::lock_guard<std::mutex> lock(mutex);
                announcements.push_back(m);
            }
            if (on_announce) on_announce(m);
        };
        u.track_progress = [this](int64_t, int64_t, double, double) {
            ++progress_calls;
            if (on_progress) on_progress();
        };
        u.set_eta = [this](const std::string& m) {
            etas.push_back(m);
            if (on_eta) on_eta(m);
        };
        u.set_speedstatus = [this](const std::string& m) { speeds.push_back(m); };
        u.reset_track_gauge = [this] { ++gauge_resets; };
        return u;
    }
    bool said(const std::string& m) const {
        return std::find(announcements.begin(), announcements.end(), m) != announcements.end();
    }
};

// Keeps every member of `g` that a rip reads or writes, and puts them back.
class SavedRipState {
public:
    SavedRipState() { reset(); }
    ~SavedRipState() { reset(); }
    static void reset() {
        g.drive = 0;
        g.outputdir.clear();
        g.outputformat = "flac";
        g.outputname = output_naming::DEFAULT_TEMPLATE;
        g.reset_album_fields();
        g.tracks.clear();
        g.stop = 0;
        g.secure_rip.reset();
        g.accuraterip_enabled.reset();
        g.drive_offsets.reset();
        g.info.reset();
        g.metadata_source.reset();
        g.disc_features.reset();
        g.htoa_report.reset();
        g.deemphasis_report.reset();
        g.replaygain_report.reset();
        g.cue_sheet_path.reset();
        g.disc_archaeology_path.reset();
        g.clear_cover_art();
    }
};

// The program's data folder in a folder of the test's own (portable mode) while the object lives.
struct PortableData {
    TempDir program;
    PortableData() {
        std::ofstream(program.path() / "portable.ini") << "";
        kerv_paths::set_executable_dir_override(program.path());
    }
    ~PortableData() { kerv_paths::set_executable_dir_override(std::nullopt); }
    fs::path rip_log() const { return program.path() / "data" / "Rip logs" / "Kerv CD Rip.log"; }
};

struct DiscSetup {
    int tracks = 4;
    int sectors = 300;
    std::optional<int> last_sectors;  // the last track's length when it differs
    int read_offset = 6;
    int hidden = 0;            // sectors of hidden audio before track 1
    nlohmann::json faults = nlohmann::json::array();
    bool in_database = true;   // the database holds the disc's own sums
    bool offset_listed = true; // the offset page names the drive
    int data_sectors = 0;      // above 0: a data track of this length follows the audio (an enhanced CD)
    std::string name = "disc"; // the image's file name: another name is another disc in the drive
    int pre_emphasis_track = 0;  // above 0: this track (1-based) is recorded with pre-emphasis
    double gain = 1.0;         // the image's audio times this, clipped at full scale (a loud master)
};

class RipWorkerTest : public ::testing::Test {
protected:
    static constexpr const char* kOffsets = "/driveoffsets.htm";

    RipWorkerTest()
        : db_env_("KERV_ACCURATERIP_URL", server_.url("/accuraterip/").c_str()),
          offsets_env_("KERV_AR_OFFSETS_URL", server_.url(kOffsets).c_str()) {
        cdtest::RealLibs::get();
    }

    // The disc in the drive, the server's answers and `g` as after a refresh and a lookup.
    void load(const DiscSetup& s) {
        setup_ = s;
        discmaker::DriveSpec drive;
        drive.read_offset = s.read_offset;
        drive.faults = s.faults;
        discmaker::DiscSpec spec = discmaker::simple_disc(s.tracks, s.sectors, 11);
        spec.hidden_audio_sectors = s.hidden;
        spec.name = s.name;
        if (s.pre_emphasis_track > 0) spec.tracks.at(s.pre_emphasis_track - 1).pre_emphasis = true;
        if (s.last_sectors) spec.tracks.back().sectors = *s.last_sectors;
        if (s.data_sectors > 0) {
            discmaker::TrackSpec data = discmaker::audio_track(s.data_sectors);
            data.data = true;
            spec.tracks.push_back(data);
        }
        drive_ = drive;
        cue_ = cdtest::one_drive(drives_, spec, drive);
        bin_ = fs::path(cue_).replace_extension(".bin");
        if (s.gain != 1.0) louder(s.gain);
        // The AccurateRip identity: the audio tracks' starts, every track's start for the FreeDB
        // id, the disc's lead-out (after a data track, when there is one).
        std::vector<int64_t> starts;
        for (int i = 0; i < s.tracks; ++i) starts.push_back(150 + s.hidden + start_sector(i));
        const int64_t audio_end = 150 + s.hidden + start_sector(s.tracks - 1) + track_sectors(s.tracks - 1);
        std::vector<int64_t> all = starts;
        if (s.data_sectors > 0) all.push_back(audio_end);
        disc_ = accuraterip::make_disc_id(starts, all, audio_end + s.data_sectors);

        const std::string row = "<tr><td>KERV - VIRTUAL CD</td><td>" + std::string(s.read_offset >= 0 ? "+" : "") +
                                std::to_string(s.read_offset) + "</td><td>12</td><td>100%</td></tr>";
        server_.serve(kOffsets, "<table>" + (s.offset_listed ? row : std::string()) + "</table>", "text/html");
        if (s.in_database) {
            std::vector<accuraterip::DatabaseTrack> rows;
            for (int i = 0; i < s.tracks; ++i) rows.push_back({7, sums(i).first, 0});
            server_.serve(artest::dbar_path(*disc_), artest::block(*disc_, rows), "application/octet-stream");
        } else {
            server_.fault(artest::dbar_path(*disc_), kerv_test::Fault::NotFound);
        }
        refresh();
    }

    // Every sample of the image (audio only: no data track) times `gain`, clipped.
    void louder(double gain) {
        ASSERT_EQ(setup_.data_sectors, 0);
        std::string image = read_all(bin_);
        for (size_t i = 0; i + 1 < image.size(); i += 2) {
            const auto v = static_cast<int16_t>(static_cast<uint16_t>(static_cast<unsigned char>(image[i]) |
                                                                      static_cast<unsigned char>(image[i + 1]) << 8));
            const auto out = static_cast<uint16_t>(
                static_cast<int16_t>(std::clamp<double>(std::lrint(v * gain), -32768.0, 32767.0)));
            image[i] = static_cast<char>(out & 0xff);
            image[i + 1] = static_cast<char>(out >> 8);
        }
        std::ofstream(bin_, std::ios::binary | std::ios::trunc) << image;
    }

    void refresh() {
        g.drive = 0;
        g.outputdir = out_.path().string();
        g.disctitle = "Test Album";
        g.discartist = "Test Artist";
        g.tracks.clear();
        // Every track whose length the drive reports, a data track too (as a list that holds
        // one); titled by the physical track.
        const int count = setup_.tracks + (setup_.data_sectors > 0 ? 1 : 0);
        for (int i = 0; i < count; ++i) {
            const DWORD length = pycda::get().GetTrackLength(0, static_cast<DWORD>(i));
            if (length == 0xFFFFFFFFu || length == 0) continue;
            wxg::TrackRecord t = wxg::TrackRecord::object();
            t["track_index"] = i;
            t["title"] = "Song " + std::to_string(i + 1);
            t["album"] = "Test Album";  // as a lookup leaves it
            t["artist"] = "";
            t["genre"] = "";
            t["year"] = "";
            t["length_bytes"] = int64_t{length};
            g.tracks.push_back(t);
        }
        BASS_CD_INFO info{};
        ASSERT_TRUE(pycda::get().GetInfo(0, &info));
        g.info = info;
    }

    int64_t track_sectors(int i) const {
        return i == setup_.tracks - 1 && setup_.last_sectors ? *setup_.last_sectors : setup_.sectors;
    }
    int64_t start_sector(int i) const { return int64_t{i} * setup_.sectors; }  // only the last may differ
    int64_t track_bytes(int i = 0) const { return track_sectors(i) * 2352; }

    // Rewrites the drives file while a rip may be running: the drive's faults, and its disc (the
    // cue sheet, an empty path for an empty drive). The layer takes it in at its next call.
    void set_drive(const nlohmann::json& faults, std::optional<fs::path> disc = std::nullopt) {
        discmaker::DriveSpec d = drive_;
        d.faults = faults;
        d.disc = disc ? (disc->empty() ? std::optional<fs::path>() : disc) : std::optional<fs::path>(cue_);
        drives_.set({d});
    }
    // The track's audio as the image holds it.
    std::string image_track(int i) const {
        return cdtest::file_bytes(bin_, (int64_t{setup_.hidden} + start_sector(i)) * 2352, track_bytes(i));
    }
    std::pair<uint32_t, uint32_t> sums(int i) const {
        accuraterip::Checksummer ar(i + 1, setup_.tracks, track_bytes(i));
        ar.update(image_track(i));
        return ar.digest();
    }

    rip_worker::RipUi& ui() {
        if (!ui_) ui_ = recorder.ui();
        return *ui_;
    }
    void run() { rip_worker::run_rip(frame_, ui()); }

    kerv_core::RipState state() const { return frame_.rip_session()->state.load(); }
    std::string detail() const { return frame_.rip_session()->snapshot()["detail"].get<std::string>(); }

    fs::path album_dir() const { return out_.path() / "Test Artist" / "Test Album"; }
    fs::path track_file(int i) const {
        char name[64];
        std::snprintf(name, sizeof name, "%02d - Song %d.flac", i + 1, i + 1);
        return album_dir() / name;
    }
    // The PCM that the file decodes to.
    static std::string decode(const fs::path& file) {
        const auto r = kerv_process::run({"ffmpeg", "-v", "error", "-i", file.string(), "-f", "s16le", "-ac", "2",
                                          "-ar", "44100", "-"});
        EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
        return r.stdout_text;
    }
    static std::string read_all(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Every file under `dir` whose name ends in ".part".
    static std::vector<fs::path> part_files(const fs::path& dir) {
        std::vector<fs::path> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it)
            if (it->path().string().ends_with(".part")) out.push_back(it->path());
        return out;
    }
    static bool door_locked() { return pycda::get().IsLocked(0); }
    static DWORD drive_speed() { return pycda::get().GetSpeed(0); }

    SavedRipState saved_;
    kerv_test::LoopbackServer server_;
    ScopedEnv db_env_, offsets_env_;
    VirtualDrives drives_;
    TempDir out_;
    DiscSetup setup_;
    fs::path cue_, bin_;
    discmaker::DriveSpec drive_;
    std::optional<accuraterip::DiscId> disc_;
    rip_worker::RipFrame frame_;
    Recorder recorder;

private:
    std::optional<rip_worker::RipUi> ui_;
};

}  // namespace riptest
