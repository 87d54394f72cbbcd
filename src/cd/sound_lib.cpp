/*
 * Finds the library folder, loads the audio library with its add-ons and plug-ins in a fixed
 * order, and opens the sound output. startup builds a self-contained AudioLibrary, and setup runs
 * it once, remembers either the result or the failure, and publishes the audio and MIDI bindings.
 * The plug-in Registry inside that state caches handles by name, and the free functions in plugins
 * forward to it. These therefore need a successful setup first.
 */
#include "cd/sound_lib.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <system_error>
#include <unistd.h>

#include "cd/dynlib.h"
#include "cd/midi.h"
#include "cd/pybass_cda.h"
#include "cd/pybass_webm.h"
#include "core/errors.h"

namespace sound_lib {

namespace fs = std::filesystem;

// Reads the link that Linux keeps to the running executable. The error_code overloads keep both
// lookups from throwing on file-system errors; if the fallback fails too, the path is empty.
fs::path program_directory() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && !exe.empty()) return exe.parent_path();
    return fs::current_path(ec);
}

fs::path x86_path(const fs::path& program_dir) { return program_dir / "sound_lib" / "lib" / "x86"; }
fs::path x64_path(const fs::path& program_dir) { return program_dir / "sound_lib" / "lib" / "x64"; }

namespace external {

// open comes first because it throws for a missing or unloadable file, so such a file never gets
// as far as BASS_PluginLoad.
fs::path register_addon(const std::string& name, const fs::path& library_dir,
                        const pybass::Bass& bass) {
    const fs::path file = library_dir / pybass::library_file_name(name);
    dynlib::Library::open(file);
    if (bass.BASS_PluginLoad) bass.BASS_PluginLoad(file.c_str(), 0);
    return file;
}

}  // namespace external

namespace plugins {

std::string current_system() { return "Linux"; }

fs::path library_directory(const fs::path& program_dir) {
    // Pointer size tells the width of this process, not of the machine: a 32-bit build on a 64-bit
    // system uses x86.
    return sizeof(void*) == 8 ? x64_path(program_dir) : x86_path(program_dir);
}

// Any system other than "Windows" or "Darwin" gets the Linux file. An empty table entry means no
// file: "bass_ac3" on "Darwin" gives nullopt, while on "Linux" it gives libbass_ac3.so in the
// library folder.
std::optional<fs::path> plugin_path(std::string_view name, const fs::path& program_dir,
                                    std::string_view system) {
    for (const PluginFile& p : PLUGIN_FILES) {
        if (name != p.name) continue;
        const char* file = system == "Windows" ? p.windows_file
                           : system == "Darwin" ? p.macos_file
                                                : p.linux_file;
        if (!file || !*file) return std::nullopt;
        return library_directory(program_dir) / file;
    }
    return std::nullopt;
}

Registry::Registry(std::shared_ptr<const pybass::Bass> bass, fs::path program_dir, std::string system)
    : bass_(std::move(bass)), program_dir_(std::move(program_dir)), system_(std::move(system)) {}

// Only successes are cached. After a failure, a later call for the same name checks the file and
// tries again.
HPLUGIN Registry::load_plugin(std::string_view name, bool required) {
    const std::string key(name);
    if (auto it = handles_.find(key); it != handles_.end()) return it->second;

    const std::optional<fs::path> path = plugin_path(name, program_dir_, system_);
    std::error_code ec;
    // With ec, a path that cannot be examined counts as missing instead of throwing a filesystem
    // error.
    if (!path || !fs::is_regular_file(*path, ec)) {
        if (required)
            throw kerv::IoError("Missing BASS plugin: " + (path ? path->string() : key));
        return 0;
    }

    // Recorded before the load, so a refused plug-in is listed too, while one without a file is
    // not.
    attempts_.push_back(key);
    const HPLUGIN handle = bass_->BASS_PluginLoad(path->c_str(), 0);
    if (handle == 0) {
        // Read straight after the failed load, since a further library call could replace the
        // code.
        const int code = bass_->BASS_ErrorGetCode();
        if (required) throw pybass::BassError(code);
        return 0;
    }
    handles_[key] = handle;
    return handle;
}

std::map<std::string, HPLUGIN> Registry::load_playback_plugins(const std::set<std::string>& required) {
    std::map<std::string, HPLUGIN> results;
    // Each table name gets an entry, 0 for an optional plug-in that did not load. If a required
    // one throws, the map is lost, but handles gained earlier stay in handles_.
    for (const PluginFile& p : PLUGIN_FILES) results[p.name] = load_plugin(p.name, required.contains(p.name));
    return results;
}

void Registry::unload_plugins() {
    for (const auto& [name, handle] : handles_)
        if (handle != 0 && bass_->BASS_PluginFree) bass_->BASS_PluginFree(handle);
    // Without this, load_plugin would return freed handles from the cache. attempts_ is kept as a
    // record.
    handles_.clear();
}

}  // namespace plugins

// Any step may throw, and the partly filled AudioLibrary is then released with its shared_ptr.
// Nothing global is touched here; setup does that after success.
std::shared_ptr<AudioLibrary> startup(const fs::path& program_dir) {
    auto lib = std::make_shared<AudioLibrary>();
    lib->program_dir = program_dir;
    lib->directory = plugins::library_directory(program_dir);

    // 1. The audio library itself.
    std::shared_ptr<pybass::Bass> bass = pybass::load(lib->directory);
    lib->bass = bass;
    lib->load_order.push_back("bass");

    // 2. The add-on registration modules.
    for (const char* name : EXTERNAL_ADDONS) {
        const std::string n = name;
        // Two add-ons have setup modules of their own; the other six names take the generic path.
        if (n == "basscd") pybass_cda::setup(lib->directory, *bass);
        else if (n == "basswebm") pybass_webm::setup(lib->directory, *bass);
        else external::register_addon(n, lib->directory, *bass);
        lib->load_order.push_back(n);
    }

    // 3. The MIDI stream module.
    lib->midi = midi::load(lib->directory, *bass);

    // 4. The playback plug-ins: "basshls" required, the others when present.
    lib->plugins = std::make_unique<plugins::Registry>(bass, program_dir);
    lib->plugin_results = lib->plugins->load_playback_plugins({"basshls"});
    for (const std::string& name : lib->plugins->attempts()) lib->load_order.push_back(name);
    return lib;
}

namespace {

// Guards the two variables below. At most one of them is set: the library after success, the
// exception after failure.
std::mutex g_setup_mutex;
std::shared_ptr<AudioLibrary> g_library;
std::exception_ptr g_setup_failure;

}  // namespace

// Later calls ignore program_dir and get the first outcome. A failed start-up is not retried: the
// stored exception is rethrown.
AudioLibrary& setup(const fs::path& program_dir) {
    std::lock_guard lock(g_setup_mutex);
    if (g_library) return *g_library;
    if (g_setup_failure) std::rethrow_exception(g_setup_failure);
    try {
        g_library = startup(program_dir);
    } catch (...) {
        g_setup_failure = std::current_exception();
        throw;
    }
    // Published only after startup has succeeded. The mutex is still held here and during startup,
    // so code called from either must not call setup or instance, as std::mutex is not recursive.
    pybass::set_instance(g_library->bass);
    midi::set_binding(g_library->midi);
    return *g_library;
}

// The pointer is not owning; g_library keeps the object alive.
AudioLibrary* instance() {
    std::lock_guard lock(g_setup_mutex);
    return g_library.get();
}

std::vector<std::pair<fs::path, std::vector<std::string>>> find_datafiles(const fs::path& package_dir) {
    const char* arch = sizeof(void*) == 8 ? "x64" : "x86";
    std::vector<std::string> names;
    std::error_code ec;
    // A missing folder sets ec and gives an empty name list, not an exception. Only the last
    // extension counts, so "libx.so.1" is left out.
    for (fs::directory_iterator it(package_dir / "lib" / arch, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".so") names.push_back(it->path().filename().string());
    // Directory iteration has no defined order, so sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    return {{fs::path("sound_lib") / "lib" / arch, names}};
}

OutputOpened open_output(const pybass::Bass& bass) {
    bass.BASS_SetConfig(BASS_CONFIG_DEV_DEFAULT, 1);
    if (bass.BASS_Init(-1, 44100, 0, nullptr, nullptr)) return {};
    // Must be read before the second BASS_Init, which sets the error code anew.
    const int device_error = bass.BASS_ErrorGetCode();
    if (!bass.BASS_Init(0, 44100, 0, nullptr, nullptr)) throw pybass::BassError(bass.BASS_ErrorGetCode());
    return {false, device_error};
}

namespace plugins {

// instance() releases its mutex before returning, so work on the registry is not locked and
// callers must not run it concurrently.
static Registry& process_registry() {
    AudioLibrary* lib = instance();
    if (!lib || !lib->plugins) throw std::logic_error("The audio library is not loaded");
    return *lib->plugins;
}

HPLUGIN load_plugin(std::string_view name, bool required) {
    return process_registry().load_plugin(name, required);
}

std::map<std::string, HPLUGIN> load_playback_plugins(const std::set<std::string>& required) {
    return process_registry().load_playback_plugins(required);
}

void unload_plugins() { process_registry().unload_plugins(); }

}  // namespace plugins

}  // namespace sound_lib
