// Start-up of the audio library: where its files live, which add-ons are loaded, in which
// order, and the plug-in registry `sound_lib::plugins`.
//
// The library folder is "sound_lib/lib/x64" (a 64-bit process) or "sound_lib/lib/x86" under the
// program's folder; a library named n is the file "lib" + n + ".so" there. Every function that
// needs the folder takes the program's folder as a parameter whose default is the folder of the
// running executable, so tests can point it at a copy in a temporary folder.
//
// Start-up order (startup()):
//   1. "bass", through the audio-library binding pybass; it must load;
//   2. the add-on registration modules, in this order: "bassopus", "basscd" (pybass_cda),
//      "basswma", "bass_aac", "bass_alac", "bassflac", "bassmidi", "basswebm" (pybass_webm).
//      Each file is loaded (a missing or unloadable one ends start-up with an error naming it)
//      and registered with the audio library as a plug-in (a refused registration is silent);
//   3. the MIDI stream module (midi.h) binds the calls of "bassmidi";
//   4. the playback plug-ins of PLUGIN_FILES: "basshls" must load and register ("Missing BASS
//      plugin: {}" with the file's full path when it is missing, BassError when refused), the
//      six others are registered when present.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cd/pybass.h"

namespace sound_lib {

namespace midi {
struct Binding;
}

// The folder of the running executable (absolute); the current folder when it cannot be found.
std::filesystem::path program_directory();

// The 32-bit and 64-bit library folders under the program's folder.
std::filesystem::path x86_path(const std::filesystem::path& program_dir = program_directory());
std::filesystem::path x64_path(const std::filesystem::path& program_dir = program_directory());

// The add-ons that the registration modules load, in start-up order.
inline constexpr std::array<const char*, 8> EXTERNAL_ADDONS = {
    "bassopus", "basscd", "basswma", "bass_aac", "bass_alac", "bassflac", "bassmidi", "basswebm"};

namespace external {
// Loads the library file of add-on `name` from `library_dir` (throws kerv::OsError naming the
// file when it is missing or cannot be loaded) and registers the same file with the audio
// library as a plug-in, ignoring the result. Returns the file's path.
std::filesystem::path register_addon(const std::string& name,
                                     const std::filesystem::path& library_dir,
                                     const pybass::Bass& bass);
}  // namespace external

namespace plugins {

// One optional playback add-on: its file on each system, empty where the system has none.
struct PluginFile {
    const char* name;
    const char* windows_file;
    const char* linux_file;
    const char* macos_file;
};

// The playback add-ons in loading order.
inline constexpr std::array<PluginFile, 7> PLUGIN_FILES = {{
    {"basshls", "basshls.dll", "libbasshls.so", "libbasshls.dylib"},
    {"basswv", "basswv.dll", "libbasswv.so", "libbasswv.dylib"},
    {"bassape", "bassape.dll", "libbassape.so", "libbassape.dylib"},
    {"bass_ac3", "bass_ac3.dll", "libbass_ac3.so", ""},
    {"bass_mpc", "bass_mpc.dll", "libbass_mpc.so", "libbass_mpc.dylib"},
    {"bass_tta", "bass_tta.dll", "libbass_tta.so", "libbass_tta.dylib"},
    {"bass_spx", "bass_spx.dll", "libbass_spx.so", "libbass_spx.dylib"},
}};

// The running system's platform name: "Linux".
std::string current_system();

// x64_path in a 64-bit process, else x86_path.
std::filesystem::path library_directory(const std::filesystem::path& program_dir = program_directory());

// The add-on's file for `system` ("Windows", "Linux" or "Darwin") in the library folder, or
// nullopt when the table has no entry for the name or no file for the system.
std::optional<std::filesystem::path> plugin_path(std::string_view name,
                                                 const std::filesystem::path& program_dir = program_directory(),
                                                 std::string_view system = current_system());

// The plug-in handles of one audio library (the process-wide one is owned by the start-up
// state). Not thread-safe: used during start-up only.
class Registry {
public:
    Registry(std::shared_ptr<const pybass::Bass> bass, std::filesystem::path program_dir,
             std::string system = current_system());

    // Loads and registers one add-on: its existing handle when it was loaded before; 0 when it is
    // not loaded and not required. Required: throws kerv::IoError "Missing BASS plugin: {}" (the
    // path, or the name when the system has no file) or BassError with the library's code.
    HPLUGIN load_plugin(std::string_view name, bool required = false);

    // load_plugin for every name of PLUGIN_FILES in order, required exactly for the names in
    // `required` (names not in the table are ignored). Returns name → handle (0: not loaded).
    std::map<std::string, HPLUGIN> load_playback_plugins(const std::set<std::string>& required = {});

    // Frees every registered plug-in and forgets them.
    void unload_plugins();

    // `_plugin_handles`: name → handle of every successful load.
    const std::map<std::string, HPLUGIN>& handles() const noexcept { return handles_; }
    // Names whose file was handed to the audio library, in order.
    const std::vector<std::string>& attempts() const noexcept { return attempts_; }

private:
    std::shared_ptr<const pybass::Bass> bass_;
    std::filesystem::path program_dir_;
    std::string system_;
    std::map<std::string, HPLUGIN> handles_;
    std::vector<std::string> attempts_;
};

}  // namespace plugins

// What start-up loaded.
struct AudioLibrary {
    std::filesystem::path program_dir;
    std::filesystem::path directory;              // the library folder
    std::shared_ptr<const pybass::Bass> bass;
    std::vector<std::string> load_order;          // library files and plug-ins, in loading order
    std::unique_ptr<plugins::Registry> plugins;
    std::map<std::string, HPLUGIN> plugin_results;  // what load_playback_plugins returned
    std::shared_ptr<const midi::Binding> midi;      // the MIDI module's calls
};

// Runs the start-up steps above against the program folder `program_dir` and returns what was
// loaded. Throws (kerv::OsError, kerv::IoError, pybass::BassError, std::runtime_error) when a
// step fails; start-up must then end. Sets no process-wide state.
std::shared_ptr<AudioLibrary> startup(const std::filesystem::path& program_dir = program_directory());

// The process-wide start-up: the first call runs startup(program_dir) and makes its audio
// library the process-wide pybass binding; later calls return the same state. Rethrows the
// first call's failure on every later call.
AudioLibrary& setup(const std::filesystem::path& program_dir = program_directory());
// The process-wide state, or null before setup().
AudioLibrary* instance();

// The library files to ship with a build: one (destination folder, file names) pair, the
// destination "sound_lib/lib/x64" (x86 in a 32-bit process) and the "*.so" files of the
// package folder `package_dir`'s "lib/x64" (or "lib/x86") folder, sorted. Used by packaging
// only, never at run time.
std::vector<std::pair<std::filesystem::path, std::vector<std::string>>> find_datafiles(
    const std::filesystem::path& package_dir);

// What open_output opened.
struct OutputOpened {
    bool sound = true;     // false: no sound device could be opened; the library runs without one
    int device_error = 0;  // the library's error code for the refused device (when `sound` is false)
};

// Opens the audio output on the system's default device at 44100 Hz: BASS_SetConfig switches
// BASS_CONFIG_DEV_DEFAULT on, then BASS_Init(-1, 44100, 0, no window, no class). When the device
// cannot be opened (a machine without a sound device, a sound server that does not answer), the
// library is started without one instead, BASS_Init(0, 44100, ...) ("no sound"): the CD and
// decode streams work, nothing can be heard. Throws BassError with the library's code only when
// that fails too.
OutputOpened open_output(const pybass::Bass& bass);

namespace plugins {
// The process-wide registry's operations (setup() must have run).
HPLUGIN load_plugin(std::string_view name, bool required = false);
std::map<std::string, HPLUGIN> load_playback_plugins(const std::set<std::string>& required = {});
void unload_plugins();
}  // namespace plugins

}  // namespace sound_lib
