// Helpers of the CD layer's tests: the real audio library and CD add-on of the build, loaded once
// per test process, and virtual drives holding discs made at test time.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cd/pybass.h"
#include "cd/pycda.h"
#include "cd/sound_lib.h"
#include "discmaker/discmaker.h"
#include "test_util.h"

namespace cdtest {

inline std::filesystem::path program_dir() { return KERV_TEST_PROGRAM_DIR; }

// The build's audio library and CD add-on, started once and installed as the process-wide
// bindings. The audio library is initialised without an output device (decode streams only).
struct RealLibs {
    std::shared_ptr<sound_lib::AudioLibrary> audio;
    std::shared_ptr<pycda::Binding> cd;

    static RealLibs& get() {
        static RealLibs* libs = [] {
            auto* l = new RealLibs;
            l->audio = sound_lib::startup(program_dir());
            l->cd = pycda::setup(l->audio->directory, *l->audio->bass);
            l->audio->bass->BASS_Init(0, 44100, 0, nullptr, nullptr);
            pybass::set_instance(l->audio->bass);
            pycda::set_instance(l->cd);
            return l;
        }();
        pybass::set_instance(libs->audio->bass);
        pycda::set_instance(libs->cd);
        return *libs;
    }
    const pybass::Bass& bass() const { return *audio->bass; }
};

// A temporary folder holding discs and a drives file that KERV_VIRTUAL_CD names while the
// object lives. The add-on takes the file in at its next call (set() rewrites it whole).
class VirtualDrives {
public:
    explicit VirtualDrives(std::vector<discmaker::DriveSpec> drives = {}) : file_(dir_.path() / "drives.json") {
        discmaker::write_drives_file(file_, drives);
        env_.emplace("KERV_VIRTUAL_CD", file_.c_str());
    }
    ~VirtualDrives() {
        env_.reset();
        // Let the add-on drop the drives file before its folder goes away.
        if (auto cd = pycda::instance(); cd && cd->IsReady) cd->IsReady(0);
    }
    VirtualDrives(const VirtualDrives&) = delete;
    VirtualDrives& operator=(const VirtualDrives&) = delete;

    // Makes a disc in its own folder and returns the cue sheet's path.
    std::filesystem::path make_disc(const discmaker::DiscSpec& spec) {
        return discmaker::make_disc(spec, dir_.path() / spec.name);
    }
    void set(const std::vector<discmaker::DriveSpec>& drives) { discmaker::write_drives_file(file_, drives); }
    const std::filesystem::path& dir() const { return dir_.path(); }

private:
    TempDir dir_;
    std::filesystem::path file_;
    std::optional<ScopedEnv> env_;
};

// One drive holding `spec`, with the drive's other settings from `drive`.
inline std::filesystem::path one_drive(VirtualDrives& v, const discmaker::DiscSpec& spec,
                                       discmaker::DriveSpec drive = {}) {
    auto cue = v.make_disc(spec);
    drive.disc = cue;
    v.set({drive});
    return cue;
}

// Bytes [offset, offset + length) of a file; bytes before the start or past the end read as 0.
inline std::string file_bytes(const std::filesystem::path& file, int64_t offset, int64_t length) {
    std::string out(static_cast<size_t>(length), '\0');
    std::ifstream in(file, std::ios::binary);
    const int64_t size = static_cast<int64_t>(std::filesystem::file_size(file));
    const int64_t from = std::max<int64_t>(offset, 0);
    const int64_t to = std::min<int64_t>(offset + length, size);
    if (to > from) {
        in.seekg(from);
        in.read(out.data() + (from - offset), to - from);
    }
    return out;
}

}  // namespace cdtest
