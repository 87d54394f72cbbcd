// A virtual disc for the benchmarks that read one: made in a temporary folder, served by the
// build's stand-in CD add-on (KERV_VIRTUAL_CD), with the audio library started and the CD
// binding set up. The folder is removed when the object goes.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cd/pybass.h"
#include "cd/pycda.h"
#include "cd/sound_lib.h"
#include "discmaker/discmaker.h"

namespace bench {

// Starts the audio library and the CD binding as the program does and makes them the process's
// own (KERV_VIRTUAL_CD must already name the drives file). The bench runs from <build>/bench; the
// library folder hangs below <build>.
inline void start_audio(std::shared_ptr<sound_lib::AudioLibrary>& audio, std::shared_ptr<pycda::Binding>& cd) {
    audio = sound_lib::startup(sound_lib::program_directory().parent_path());
    cd = pycda::setup(audio->directory, *audio->bass);
    audio->bass->BASS_Init(0, 44100, 0, nullptr, nullptr);
    pybass::set_instance(audio->bass);
    pycda::set_instance(cd);
}

struct VirtualDisc {
    std::filesystem::path dir;
    std::shared_ptr<sound_lib::AudioLibrary> audio;
    std::shared_ptr<pycda::Binding> cd;
    std::vector<int64_t> lengths;  // each track's length in bytes, as the drive reports it

    // `tag` names the temporary folder; `spec` is the disc, with its name set.
    VirtualDisc(const std::string& tag, const discmaker::DiscSpec& spec) {
        std::string tmpl = (std::filesystem::temp_directory_path() / ("kerv-" + tag + "-XXXXXX")).string();
        if (!mkdtemp(tmpl.data())) std::abort();
        dir = tmpl;

        discmaker::DriveSpec drive;
        drive.sector_ms = 0;
        drive.disc = discmaker::make_disc(spec, dir);
        discmaker::write_drives_file(dir / "drives.json", {drive});
        setenv("KERV_VIRTUAL_CD", (dir / "drives.json").c_str(), 1);

        start_audio(audio, cd);
        for (DWORD t = 0; t < static_cast<DWORD>(spec.tracks.size()); ++t) lengths.push_back(cd->GetTrackLength(0, t));
    }
    ~VirtualDisc() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    VirtualDisc(const VirtualDisc&) = delete;
    VirtualDisc& operator=(const VirtualDisc&) = delete;
};

}  // namespace bench
