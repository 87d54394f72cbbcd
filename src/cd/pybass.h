// The program's binding of the audio library "bass" (libbass.so), loaded with dlopen from the
// audio library's folder.
//
// A binding is a record of callable members named after the library's exports. The real
// binding fills every member from the loaded library; a test may build a record of its own and
// leave members empty: an empty member means "the library does not offer this call", and the
// callers that treat a call as optional check for that.
//
// The process-wide binding is set once by start-up (sound_lib::setup) and lives as long as the
// process; `instance()` hands it out.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <kerv_bass.h>

namespace pybass {

using ::DWORD;
using ::HPLUGIN;
using ::HSTREAM;
using ::QWORD;

// An error reported by the audio library: the message is "%d, %s" with the code and its
// description.
class BassError : public std::runtime_error {
public:
    explicit BassError(int code);
    int code() const noexcept { return code_; }

private:
    int code_;
};

// A short English description of an error code of the audio library or its CD add-on.
std::string error_description(int code);

struct Bass {
    // The library file the calls come from (empty for a binding made by a test).
    std::filesystem::path library_file;

    std::function<BOOL(int device, DWORD freq, DWORD flags, void* win, const void* clsid)> BASS_Init;
    std::function<BOOL()> BASS_Free;
    std::function<BOOL(DWORD option, DWORD value)> BASS_SetConfig;
    std::function<DWORD(DWORD option)> BASS_GetConfig;
    std::function<int()> BASS_ErrorGetCode;
    std::function<HPLUGIN(const char* file, DWORD flags)> BASS_PluginLoad;
    std::function<BOOL(HPLUGIN handle)> BASS_PluginFree;
    std::function<DWORD()> BASS_GetVersion;
    std::function<HSTREAM(BOOL mem, const void* file, QWORD offset, QWORD length, DWORD flags)>
        BASS_StreamCreateFile;
    std::function<BOOL(HSTREAM handle)> BASS_StreamFree;
    std::function<DWORD(DWORD handle, void* buffer, DWORD length)> BASS_ChannelGetData;
    std::function<QWORD(DWORD handle, DWORD mode)> BASS_ChannelGetLength;
    std::function<QWORD(DWORD handle, DWORD mode)> BASS_ChannelGetPosition;
    std::function<BOOL(DWORD handle, QWORD pos, DWORD mode)> BASS_ChannelSetPosition;
    std::function<BOOL(DWORD handle, BOOL restart)> BASS_ChannelPlay;
    std::function<BOOL(DWORD handle)> BASS_ChannelStop;
    std::function<DWORD(DWORD handle)> BASS_ChannelIsActive;
    std::function<BOOL(DWORD handle, DWORD attrib, float value)> BASS_ChannelSetAttribute;
};

// The file name of the library named `name` on this system: "lib" + name + ".so".
std::string library_file_name(const std::string& name);

// Loads "bass" from `library_dir` and binds every call above. Throws kerv::OsError when the file
// is missing or cannot be loaded, std::runtime_error naming the call when an export is missing.
std::shared_ptr<Bass> load(const std::filesystem::path& library_dir);

// The process-wide binding; throws std::logic_error before start-up has set it.
const Bass& get();
std::shared_ptr<const Bass> instance();  // null before start-up
void set_instance(std::shared_ptr<const Bass> bass);

}  // namespace pybass
