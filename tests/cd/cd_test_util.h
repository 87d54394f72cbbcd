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
#include "virtual_drives.h"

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

using ::VirtualDrives;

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
