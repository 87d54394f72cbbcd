/*
 * Turns the CD add-on's exported C calls into a Binding of callable members and hands one such
 * binding to the whole process. Data flows from the loaded file through typed function pointers
 * into small lambdas that turn integer results into bool and returned text pointers into owned
 * strings. The extras are then layered on top by set_extras, which reads members filled before it,
 * so it has to run last. setup_process does this once under a mutex and stores the result in a
 * shared holder, from which get and instance read.
 */
#include "cd/pycda.h"

#include <cstring>
#include <mutex>
#include <stdexcept>

#include "cd/dynlib.h"
#include "cd/process_wide.h"
#include "cd/sound_lib.h"

namespace pycda {

// Copies the texts into owned strings. A null text pointer becomes an empty string, because
// building a std::string from null is undefined behaviour.
CdInfo CdInfo::from_record(const BASS_CD_INFO& r) {
    CdInfo i;
    i.vendor = r.vendor ? r.vendor : "";
    i.product = r.product ? r.product : "";
    i.rev = r.rev ? r.rev : "";
    i.letter = r.letter;
    i.rwflags = r.rwflags;
    i.canopen = r.canopen != 0;
    i.canlock = r.canlock != 0;
    i.maxspeed = r.maxspeed;
    i.cache = r.cache;
    i.cdtext = r.cdtext != 0;
    return i;
}

// The text pointers come from c_str(), so the record may be used only while this CdInfo lives and
// its strings stay unchanged. Calling this on a temporary leaves dangling pointers once the full
// expression ends.
BASS_CD_INFO CdInfo::record() const {
    BASS_CD_INFO r{};
    r.vendor = vendor.c_str();
    r.product = product.c_str();
    r.rev = rev.c_str();
    r.letter = letter;
    r.rwflags = rwflags;
    r.canopen = canopen;
    r.canlock = canlock;
    r.maxspeed = maxspeed;
    r.cache = cache;
    r.cdtext = cdtext;
    return r;
}

// Walks the block text by text. For "TITLE0=A\0TITLE1=B\0" the first text spans 0 to 8 with "=" at
// 6, giving TITLE0 → A; the next starts at 9 and ends at 17, and at = 18 equals the size, which
// ends the loop.
CdText parse_cdtext(const std::string& block) {
    CdText out;
    size_t at = 0;
    while (at < block.size()) {
        size_t end = block.find('\0', at);
        // A last text without its NUL runs to the end of the block; at then becomes size + 1 and
        // the loop stops.
        if (end == std::string::npos) end = block.size();
        if (end == at) break;  // the empty text ends the block
        std::string entry = block.substr(at, end - at);
        size_t eq = entry.find('=');
        // Splitting at the first "=" keeps later ones in the value: "TITLE1=a=b" gives "a=b".
        // Requiring eq > 0 drops entries with an empty tag, such as "=x".
        if (eq != std::string::npos && eq > 0) out[entry.substr(0, eq)] = entry.substr(eq + 1);
        at = end + 1;
    }
    return out;
}

// Can be called again at any time to regroup the extras. An extra ends up on only if it was asked
// for and what it is built on is present; otherwise its members are emptied and its flag in
// extras_ is cleared, so extras() tells what is really offered.
void Binding::set_extras(const Extras& extras) {
    extras_ = extras;

    // The raw export lives in its own member, so switching c2 off empties StreamCreateEx without
    // losing the pointer, and a later call can switch it on again.
    if (extras.c2 && stream_create_ex_raw_) {
        StreamCreateEx = stream_create_ex_raw_;
        BASS_CD_C2ERRORS_opt = BASS_CD_C2ERRORS;
        BASS_CD_DATA_C2_opt = BASS_CD_DATA_C2;
    } else {
        extras_.c2 = false;
        StreamCreateEx = nullptr;
        BASS_CD_C2ERRORS_opt.reset();
        BASS_CD_DATA_C2_opt.reset();
    }

    // This selector is a plain constant that depends on no export, so its flag needs no downgrade.
    if (extras.pregap_selector) BASS_CD_TRACK_PREGAP_opt = BASS_CD_TRACK_PREGAP;
    else BASS_CD_TRACK_PREGAP_opt.reset();

    // The lambda captures a copy of GetInfo rather than this, so it stays valid if the Binding is
    // copied or moved. Replacing GetInfo later does not reach get_info until set_extras runs
    // again.
    auto getinfo = GetInfo;
    if (extras.info && getinfo) {
        get_info = [getinfo](DWORD drive) -> std::optional<CdInfo> {
            BASS_CD_INFO record{};
            if (!getinfo(drive, &record)) return std::nullopt;
            return CdInfo::from_record(record);
        };
        RWFLAG_READSUBCHANNEL = RWFLAG_READSUBCHAN;
    } else {
        extras_.info = false;
        get_info = nullptr;
        RWFLAG_READSUBCHANNEL.reset();
    }

    auto getid = GetID;
    if (extras.ids && getid) {
        get_id = getid;
        // The 0-based track is added to the selector: track 2 asks for 0x100 + 2 = 0x102. The
        // pycda:: prefix is needed because the member ISRC, an optional, hides the constant inside
        // this class.
        get_isrc = [getid](DWORD drive, DWORD track) { return getid(drive, pycda::ISRC + track); };
    } else {
        extras_.ids = false;
        get_id = nullptr;
        get_isrc = nullptr;
    }

    // Depends on GetID itself, not on the ids extra, so CD-Text can be offered while get_id and
    // get_isrc are off.
    if (extras.cdtext && getid) {
        get_cdtext = [getid](DWORD drive) -> CdText {
            auto block = getid(drive, pycda::TEXT);
            if (!block) return {};
            return parse_cdtext(*block);
        };
    } else {
        extras_.cdtext = false;
        get_cdtext = nullptr;
    }
}

namespace {

[[noreturn]] void missing_export(const dynlib::Library& lib, const char* name) {
    throw std::runtime_error("The CD library " + lib.file().string() + " lacks the call " + name);
}

// Resolves an export or throws, so a null pointer never gets into a binding and a missing call
// shows up during setup instead of at its first use.
template <typename Fn>
Fn require(const dynlib::Library& lib, const char* name) {
    void* sym = lib.symbol(name);
    if (!sym) missing_export(lib, name);
    return reinterpret_cast<Fn>(sym);
}

// Gives null when the export is absent; the caller must test the result before wrapping it.
template <typename Fn>
Fn optional_export(const dynlib::Library& lib, const char* name) {
    return reinterpret_cast<Fn>(lib.symbol(name));
}

// The text the add-on returns for a GetID selector: NUL-ended, except for CD-Text, whose block
// of NUL-ended texts ends with an empty text.
std::string id_text(const char* p, DWORD id) {
    if (id != pycda::TEXT) return std::string(p);
    // Steps over one text and its NUL at a time until an empty text. For "A=1\0B=2\0\0" n goes 0,
    // 4, 8 and stops there, so 8 bytes are copied: both inner NULs, but not the final one.
    size_t n = 0;
    while (p[n] != '\0') n += std::strlen(p + n) + 1;
    return std::string(p, n);
}

// A function-local static is built on first use, and C++ makes that thread-safe, so it does not
// depend on the initialization order of other globals.
kerv_cd_detail::ProcessWide<Binding>& holder() {
    static kerv_cd_detail::ProcessWide<Binding> h("The CD library");
    return h;
}

}  // namespace

// Takes both the pointer type and the looked-up string from one name, so the two cannot drift
// apart.
#define KERV_REQUIRE(name) require<decltype(&::name)>(lib, #name)

std::shared_ptr<Binding> setup(const std::filesystem::path& library_dir, const pybass::Bass& bass,
                               const Extras& extras) {
    // 1. Load the add-on's file.
    const std::filesystem::path file = library_dir / pybass::library_file_name("basscd");
    dynlib::Library lib = dynlib::Library::open(file);

    // 2. Register the same file as a plug-in of the audio library; the result does not matter.
    if (bass.BASS_PluginLoad) bass.BASS_PluginLoad(file.c_str(), 0);

    // 3. Bind the operations by name; every one of them must be there.
    auto b = std::make_shared<Binding>();
    b->library_file = file;

    // All required pointers are resolved before the members are filled, so a missing export throws
    // and the unfinished binding is dropped.
    auto get_info = KERV_REQUIRE(BASS_CD_GetInfo);
    auto get_speed = KERV_REQUIRE(BASS_CD_GetSpeed);
    auto door = KERV_REQUIRE(BASS_CD_Door);
    auto is_open = KERV_REQUIRE(BASS_CD_DoorIsOpen);
    auto is_locked = KERV_REQUIRE(BASS_CD_DoorIsLocked);
    auto is_ready = KERV_REQUIRE(BASS_CD_IsReady);
    auto set_interface = KERV_REQUIRE(BASS_CD_SetInterface);
    auto set_offset = KERV_REQUIRE(BASS_CD_SetOffset);
    auto set_speed = KERV_REQUIRE(BASS_CD_SetSpeed);
    auto release = KERV_REQUIRE(BASS_CD_Release);
    auto get_id = KERV_REQUIRE(BASS_CD_GetID);
    auto get_toc = KERV_REQUIRE(BASS_CD_GetTOC);
    auto get_tracks = KERV_REQUIRE(BASS_CD_GetTracks);
    auto get_track_length = KERV_REQUIRE(BASS_CD_GetTrackLength);
    auto get_track_pregap = KERV_REQUIRE(BASS_CD_GetTrackPregap);
    auto stream_create = KERV_REQUIRE(BASS_CD_StreamCreate);
    auto stream_create_file = KERV_REQUIRE(BASS_CD_StreamCreateFile);
    auto stream_get_track = KERV_REQUIRE(BASS_CD_StreamGetTrack);
    auto stream_set_track = KERV_REQUIRE(BASS_CD_StreamSetTrack);
    auto analog_get_position = KERV_REQUIRE(BASS_CD_Analog_GetPosition);
    auto analog_is_active = KERV_REQUIRE(BASS_CD_Analog_IsActive);
    auto analog_play = KERV_REQUIRE(BASS_CD_Analog_Play);
    auto analog_play_file = KERV_REQUIRE(BASS_CD_Analog_PlayFile);
    auto analog_stop = KERV_REQUIRE(BASS_CD_Analog_Stop);

    // The wrappers capture the C pointer by value and turn the integer result into bool. Calls
    // whose result is a number or a handle are mostly assigned directly.
    b->GetInfo = [get_info](DWORD drive, BASS_CD_INFO* info) { return get_info(drive, info) != 0; };
    b->GetSpeed = get_speed;
    b->Door = [door](DWORD drive, DWORD action) { return door(drive, action) != 0; };
    b->IsOpen = [is_open](DWORD drive) { return is_open(drive) != 0; };
    b->IsLocked = [is_locked](DWORD drive) { return is_locked(drive) != 0; };
    b->IsReady = [is_ready](DWORD drive) { return is_ready(drive) != 0; };
    b->SetInterface = set_interface;
    b->SetOffset = [set_offset](DWORD drive, int offset) { return set_offset(drive, offset) != 0; };
    b->SetSpeed = [set_speed](DWORD drive, DWORD speed) { return set_speed(drive, speed) != 0; };
    b->Release = [release](DWORD drive) { return release(drive) != 0; };
    // The null check must come before id_text, which reads through the pointer at once.
    b->GetID = [get_id](DWORD drive, DWORD id) -> std::optional<std::string> {
        const char* p = get_id(drive, id);
        if (!p) return std::nullopt;
        return id_text(p, id);
    };
    b->GetTOC = [get_toc](DWORD drive, DWORD mode, BASS_CD_TOC* toc) {
        return get_toc(drive, mode, toc) != 0;
    };
    b->GetTracks = get_tracks;
    b->GetTrackLength = get_track_length;
    b->GetTrackPregap = get_track_pregap;
    b->StreamCreate = stream_create;
    b->StreamCreateFile = [stream_create_file](const std::string& f, DWORD flags) {
        return stream_create_file(f.c_str(), flags);
    };
    b->StreamGetTrack = stream_get_track;
    b->StreamSetTrack = [stream_set_track](HSTREAM h, DWORD track) {
        return stream_set_track(h, track) != 0;
    };
    b->Analog_GetPosition = analog_get_position;
    b->Analog_IsActive = analog_is_active;
    b->Analog_Play = [analog_play](DWORD drive, DWORD track, DWORD pos) {
        return analog_play(drive, track, pos) != 0;
    };
    b->Analog_PlayFile = [analog_play_file](const std::string& f, DWORD pos) {
        return analog_play_file(f.c_str(), pos);
    };
    b->Analog_Stop = [analog_stop](DWORD drive) { return analog_stop(drive) != 0; };

    // Optional exports of our add-on.
    if (auto ex = optional_export<decltype(&::BASS_CD_StreamCreateEx)>(lib, "BASS_CD_StreamCreateEx"))
        b->stream_create_ex_raw_ = ex;
    // When an optional export is absent its member stays an empty std::function. Calling that
    // throws std::bad_function_call, so callers test the member first.
    if (auto notify = optional_export<decltype(&::BASS_CD_SetMediaNotify)>(lib, "BASS_CD_SetMediaNotify"))
        b->SetMediaNotify = [notify](CDMEDIAPROC* proc, void* user) { return notify(proc, user) != 0; };
    if (auto problem = optional_export<decltype(&::BASS_CD_GetProblem)>(lib, "BASS_CD_GetProblem"))
        b->GetProblem = [problem](DWORD drive) -> std::optional<std::string> {
            const char* p = problem(drive);
            if (!p) return std::nullopt;
            return std::string(p);
        };

    if (auto generation =
            optional_export<decltype(&::BASS_CD_GetMediaGeneration)>(lib, "BASS_CD_GetMediaGeneration"))
        b->GetMediaGeneration = generation;

    // Must follow the assignments above: set_extras looks at GetInfo, GetID and the raw C2 export,
    // and would switch the extras off if they were still empty.
    b->set_extras(extras);
    return b;
}

#undef KERV_REQUIRE

// The mutex is held across check, setup and install, so two threads cannot both set up a binding.
// A throw installs nothing, and the next call tries again.
const Binding& setup_process(const Extras& extras) {
    static std::mutex m;
    std::lock_guard lock(m);
    // An installed binding is returned as it is; the extras passed by a later call are ignored.
    if (auto cur = instance()) return *cur;
    const sound_lib::AudioLibrary* audio = sound_lib::instance();
    if (!audio || !audio->bass) throw std::logic_error("The audio library is not loaded");
    set_instance(setup(audio->directory, *audio->bass, extras));
    return get();
}

const Binding& get() { return holder().get(); }

std::shared_ptr<const Binding> instance() { return holder().shared(); }

// Does not take the mutex of setup_process. A binding installed here beforehand makes
// setup_process return it without loading anything.
void set_instance(std::shared_ptr<const Binding> binding) { holder().set(std::move(binding)); }

}  // namespace pycda
