/*
 * Loads the audio library into a record of callable members, holds the process-wide record, and
 * turns error codes into exceptions with readable text. load() only builds a record;
 * set_instance() must publish it before get() or instance() can hand it out.
 */
#include "cd/pybass.h"


#include "cd/dynlib.h"
#include "cd/process_wide.h"

namespace pybass {

// A code outside the list, including the -1 used when no error call is bound, gives "unknown
// error".
std::string error_description(int code) {
    switch (code) {
        case 0: return "no error";
        case 1: return "out of memory";
        case 2: return "the file could not be opened";
        case 3: return "no usable output driver";
        case 5: return "invalid handle";
        case 6: return "sample format not supported";
        case 7: return "invalid position";
        case 8: return "the audio library has not been initialised";
        case 12: return "no disc in the drive";
        case 13: return "no such track";
        case 14: return "already initialised";
        case 17: return "not an audio track";
        case 19: return "illegal type";
        case 20: return "illegal parameter";
        case 23: return "illegal device number";
        case 37: return "not available";
        case 38: return "not a decoding channel";
        case 41: return "file format not supported";
        case 45: return "the stream has ended";
        default: return "unknown error";
    }
}

// The number comes first in the message, so BassError(5) reads "5, invalid handle", and code()
// returns the bare number.
BassError::BassError(int code)
    : std::runtime_error(std::to_string(code) + ", " + error_description(code)), code_(code) {}

std::string library_file_name(const std::string& name) { return "lib" + name + ".so"; }

namespace {

// Binds `member` to the export of the same type that the header declares for `name`.
template <typename Fn, typename Member>
void bind_export(const dynlib::Library& lib, const char* name, Member& member) {
    void* sym = lib.symbol(name);
    // One missing export ends the whole load, so a caller never receives a partly filled record.
    if (!sym) {
        throw std::runtime_error("The audio library " + lib.file().string() + " lacks the call " +
                                 name);
    }
    member = reinterpret_cast<Fn>(sym);
}

// Turns one name into the symbol text, the declared function type and the member to fill, so all
// three must be spelled alike. It relies on locals named lib and b.
#define KERV_BIND(name) bind_export<decltype(&::name)>(lib, #name, b->name)

// A local static is built on first use, so the holder is ready even when other static objects call
// in early, and its construction is thread-safe.
kerv_cd_detail::ProcessWide<Bass>& holder() {
    static kerv_cd_detail::ProcessWide<Bass> h("The audio library");
    return h;
}

}  // namespace

std::shared_ptr<Bass> load(const std::filesystem::path& library_dir) {
    dynlib::Library lib = dynlib::Library::open(library_dir / library_file_name("bass"));
    auto b = std::make_shared<Bass>();
    b->library_file = lib.file();
    KERV_BIND(BASS_Init);
    KERV_BIND(BASS_Free);
    KERV_BIND(BASS_SetConfig);
    KERV_BIND(BASS_GetConfig);
    KERV_BIND(BASS_ErrorGetCode);
    KERV_BIND(BASS_PluginLoad);
    KERV_BIND(BASS_PluginFree);
    KERV_BIND(BASS_GetVersion);
    KERV_BIND(BASS_StreamCreateFile);
    KERV_BIND(BASS_StreamFree);
    KERV_BIND(BASS_ChannelGetData);
    KERV_BIND(BASS_ChannelGetLength);
    KERV_BIND(BASS_ChannelGetPosition);
    KERV_BIND(BASS_ChannelSetPosition);
    KERV_BIND(BASS_ChannelPlay);
    KERV_BIND(BASS_ChannelStop);
    KERV_BIND(BASS_ChannelIsActive);
    KERV_BIND(BASS_ChannelSetAttribute);
    return b;
}

#undef KERV_BIND

// Reads an atomic pointer without locking. The reference stays valid after a later set_instance()
// because the holder keeps replaced records.
const Bass& get() { return holder().get(); }

// Takes the holder's lock and gives shared ownership; it returns null where get() would throw.
std::shared_ptr<const Bass> instance() { return holder().shared(); }

// Passing null clears the current record, so get() throws again, while earlier records stay alive.
void set_instance(std::shared_ptr<const Bass> bass) { holder().set(std::move(bass)); }

}  // namespace pybass
