// Test fixture of the virtual CD drives: discs made at test time, a drives file named by
// KERV_VIRTUAL_CD, and helpers that read streams of our CD add-on. CdBackends runs a test on
// both backends of the add-on: the virtual drives and the libcdio drives over a cue/bin image
// (KERV_CDIO_IMAGES).
#pragma once

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "discmaker/discmaker.h"
#include "sound_lib.h"
#include "test_util.h"

class VirtualCd : public ::testing::Test {
protected:
    SoundLib& L = SoundLib::get();
    TempDir dir;

    // The real-drive backend sees no drive unless a test lists images: the tests never touch
    // the machine's own drives.
    void SetUp() override { setenv("KERV_CDIO_IMAGES", "", 1); }

    void TearDown() override {
        L.BASS_CD_SetMediaNotify(nullptr, nullptr);
        unsetenv("KERV_VIRTUAL_CD");
        setenv("KERV_CDIO_IMAGES", "", 1);
        L.BASS_CD_GetTracks(0);  // drops this test's drives (and stops watching its file)
        unsetenv("KERV_CDIO_IMAGES");
    }

    std::filesystem::path drives_file() const { return dir.path() / "drives.json"; }

    // Writes the drives file and points KERV_VIRTUAL_CD at it.
    void use_drives(const std::vector<discmaker::DriveSpec>& drives) {
        discmaker::write_drives_file(drives_file(), drives);
        setenv("KERV_VIRTUAL_CD", drives_file().c_str(), 1);
    }
    void use_drives_text(const std::string& text) {
        std::ofstream(drives_file(), std::ios::binary) << text;
        setenv("KERV_VIRTUAL_CD", drives_file().c_str(), 1);
    }
    // One drive holding the disc (made under dir/<name>/).
    discmaker::DriveSpec drive_with(const discmaker::DiscSpec& disc, nlohmann::json faults = nlohmann::json::array()) {
        discmaker::DriveSpec d;
        d.disc = discmaker::make_disc(disc, dir.path() / disc.name);
        d.faults = std::move(faults);
        return d;
    }
    void use_disc(const discmaker::DiscSpec& disc, nlohmann::json faults = nlohmann::json::array()) {
        use_drives({drive_with(disc, std::move(faults))});
    }

    // The libcdio backend's drives: cue sheets or device nodes, in order from D.
    void use_images(const std::vector<std::string>& entries) {
        std::string list;
        for (const auto& e : entries) list += (list.empty() ? "" : ":") + e;
        unsetenv("KERV_VIRTUAL_CD");
        setenv("KERV_CDIO_IMAGES", list.c_str(), 1);
    }

    // The add-on's problem sentence of a drive (or BASS_CD_PROBLEM_DRIVES); "" for none, which
    // must come with error 37.
    std::string problem(DWORD drive) {
        const char* p = L.BASS_CD_GetProblem(drive);
        if (p) return p;
        EXPECT_EQ(L.BASS_ErrorGetCode(), BASS_ERROR_NOTAVAIL);
        return {};
    }
    // The one line of `err`, without its line end.
    static std::string only_line(const std::string& err) {
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        return err.substr(0, err.find('\n'));
    }

    static std::string slurp(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // Reads a decode stream to its end in chunks of `chunk` bytes; `error` gets the code that
    // ended it (45 at the ordinary end).
    std::string read_all(HSTREAM h, int& error, DWORD chunk = 10000) {
        std::string out, buf(chunk, '\0');
        for (;;) {
            DWORD got = L.BASS_ChannelGetData(h, buf.data(), chunk);
            if (got == 0xFFFFFFFFu) {
                error = L.BASS_ErrorGetCode();
                return out;
            }
            out.append(buf, 0, got);
        }
    }
    // The whole decode stream of a track (or the pregap selector); fails the test when the
    // stream cannot be opened or does not end with error 45.
    std::string read_track(DWORD track, DWORD drive = 0) {
        HSTREAM h = L.BASS_CD_StreamCreate(drive, track, BASS_STREAM_DECODE);
        EXPECT_NE(h, 0u) << "track " << track << " error " << L.BASS_ErrorGetCode();
        if (!h) return {};
        int error = 0;
        std::string pcm = read_all(h, error);
        EXPECT_EQ(error, BASS_ERROR_ENDED);
        L.BASS_StreamFree(h);
        return pcm;
    }
};

enum class Backend { Virtual, Cdio };

inline std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
    return info.param == Backend::Virtual ? "Virtual" : "Cdio";
}

class CdBackends : public VirtualCd, public ::testing::WithParamInterface<Backend> {
protected:
    bool cdio() const { return GetParam() == Backend::Cdio; }
    // One drive D holding the disc (made under dir/<name>/), on the backend under test.
    void use_disc(const discmaker::DiscSpec& disc) {
        if (!cdio()) return VirtualCd::use_disc(disc);
        use_images({discmaker::make_disc(disc, dir.path() / disc.name).string()});
    }
};
