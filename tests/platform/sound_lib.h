// Loads our audio library and CD add-on from the sound_lib folder with dlopen, as the program
// does, and binds every exported call by name.
#pragma once

#include <dlfcn.h>

#include <string>

#include <gtest/gtest.h>

#include "kerv_bass.h"

// Gives tests a table of function pointers to the audio library and its CD add-on, typed from the
// declarations in the header. The first call of get() creates the single instance and runs load(),
// which opens the base library, then the add-on, and only then fills the pointers through bind().
// Load and lookup problems become non-fatal test failures in whichever test made that first call.
#define KERV_CALL(name) decltype(&::name) name = nullptr

struct SoundLib {
    void* bass = nullptr;
    void* cd = nullptr;

    // The member has the same name as the global function and hides it inside the struct, so the
    // macro writes ::name to take its type from the header. The pointer stays null until load()
    // binds it.
    KERV_CALL(BASS_Init);
    KERV_CALL(BASS_Free);
    KERV_CALL(BASS_GetVersion);
    KERV_CALL(BASS_ErrorGetCode);
    KERV_CALL(BASS_SetConfig);
    KERV_CALL(BASS_GetConfig);
    KERV_CALL(BASS_PluginLoad);
    KERV_CALL(BASS_PluginFree);
    KERV_CALL(BASS_StreamCreateFile);
    KERV_CALL(BASS_StreamFree);
    KERV_CALL(BASS_ChannelGetData);
    KERV_CALL(BASS_ChannelGetLength);
    KERV_CALL(BASS_ChannelGetPosition);
    KERV_CALL(BASS_ChannelSetPosition);
    KERV_CALL(BASS_ChannelPlay);
    KERV_CALL(BASS_ChannelStop);
    KERV_CALL(BASS_ChannelIsActive);
    KERV_CALL(BASS_ChannelSetAttribute);
    KERV_CALL(BASS_ChannelGetAttribute);

    KERV_CALL(BASS_CD_GetInfo);
    KERV_CALL(BASS_CD_GetSpeed);
    KERV_CALL(BASS_CD_SetSpeed);
    KERV_CALL(BASS_CD_Door);
    KERV_CALL(BASS_CD_DoorIsOpen);
    KERV_CALL(BASS_CD_DoorIsLocked);
    KERV_CALL(BASS_CD_IsReady);
    KERV_CALL(BASS_CD_SetInterface);
    KERV_CALL(BASS_CD_SetOffset);
    KERV_CALL(BASS_CD_Release);
    KERV_CALL(BASS_CD_GetID);
    KERV_CALL(BASS_CD_GetTOC);
    KERV_CALL(BASS_CD_GetTracks);
    KERV_CALL(BASS_CD_GetTrackLength);
    KERV_CALL(BASS_CD_GetTrackPregap);
    KERV_CALL(BASS_CD_StreamCreate);
    KERV_CALL(BASS_CD_StreamCreateEx);
    KERV_CALL(BASS_CD_StreamCreateFile);
    KERV_CALL(BASS_CD_StreamGetTrack);
    KERV_CALL(BASS_CD_StreamSetTrack);
    KERV_CALL(BASS_CD_Analog_GetPosition);
    KERV_CALL(BASS_CD_Analog_IsActive);
    KERV_CALL(BASS_CD_Analog_Play);
    KERV_CALL(BASS_CD_Analog_PlayFile);
    KERV_CALL(BASS_CD_Analog_Stop);
    KERV_CALL(BASS_CD_SetMediaNotify);
    KERV_CALL(BASS_CD_GetProblem);

    // path("basscd") gives the folder followed by "/libbasscd.so". The slash makes dlopen open
    // exactly that file instead of searching the system's library paths.
    static std::string path(const std::string& name) { return std::string(KERV_SOUND_LIB_DIR) + "/lib" + name + ".so"; }

    // The process-wide instance: loaded once, never unloaded (as in the program).
    static SoundLib& get() {
        // The initialiser runs once even with several threads. A failed load is not retried: later
        // callers get the same instance with its null pointers and no new failure message.
        static SoundLib* lib = [] {
            auto* l = new SoundLib;
            l->load();
            return l;
        }();
        return *lib;
    }

private:
    // F is deduced from the member, so the cast gives the address the header's signature; dlsym
    // itself checks no types. A missing name leaves fn null and binding continues, so one run
    // lists all missing exports.
    template <typename F>
    static void bind(void* lib, const char* name, F& fn) {
        fn = reinterpret_cast<F>(dlsym(lib, name));
        if (!fn) ADD_FAILURE() << "missing export " << name;
    }
    void load();
};

// Builds the lookup string from the member's own name, so the two cannot differ. A member declared
// with KERV_CALL but not listed in load() stays null without any report.
#define KERV_BIND(lib, name) bind(lib, #name, name)

inline void SoundLib::load() {
    // RTLD_NOW resolves undefined functions here, so a missing dependency shows up in dlerror()
    // rather than at a later call. RTLD_LOCAL keeps the exports out of the global scope.
    bass = dlopen(path("bass").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!bass) {
        ADD_FAILURE() << dlerror();
        return;
    }
    cd = dlopen(path("basscd").c_str(), RTLD_NOW | RTLD_LOCAL);
    // Returning here leaves the base library's pointers null too, although it did open, because
    // binding starts only after both handles exist.
    if (!cd) {
        ADD_FAILURE() << dlerror();
        return;
    }
    KERV_BIND(bass, BASS_Init);
    KERV_BIND(bass, BASS_Free);
    KERV_BIND(bass, BASS_GetVersion);
    KERV_BIND(bass, BASS_ErrorGetCode);
    KERV_BIND(bass, BASS_SetConfig);
    KERV_BIND(bass, BASS_GetConfig);
    KERV_BIND(bass, BASS_PluginLoad);
    KERV_BIND(bass, BASS_PluginFree);
    KERV_BIND(bass, BASS_StreamCreateFile);
    KERV_BIND(bass, BASS_StreamFree);
    KERV_BIND(bass, BASS_ChannelGetData);
    KERV_BIND(bass, BASS_ChannelGetLength);
    KERV_BIND(bass, BASS_ChannelGetPosition);
    KERV_BIND(bass, BASS_ChannelSetPosition);
    KERV_BIND(bass, BASS_ChannelPlay);
    KERV_BIND(bass, BASS_ChannelStop);
    KERV_BIND(bass, BASS_ChannelIsActive);
    KERV_BIND(bass, BASS_ChannelSetAttribute);
    KERV_BIND(bass, BASS_ChannelGetAttribute);
    KERV_BIND(cd, BASS_CD_GetInfo);
    KERV_BIND(cd, BASS_CD_GetSpeed);
    KERV_BIND(cd, BASS_CD_SetSpeed);
    KERV_BIND(cd, BASS_CD_Door);
    KERV_BIND(cd, BASS_CD_DoorIsOpen);
    KERV_BIND(cd, BASS_CD_DoorIsLocked);
    KERV_BIND(cd, BASS_CD_IsReady);
    KERV_BIND(cd, BASS_CD_SetInterface);
    KERV_BIND(cd, BASS_CD_SetOffset);
    KERV_BIND(cd, BASS_CD_Release);
    KERV_BIND(cd, BASS_CD_GetID);
    KERV_BIND(cd, BASS_CD_GetTOC);
    KERV_BIND(cd, BASS_CD_GetTracks);
    KERV_BIND(cd, BASS_CD_GetTrackLength);
    KERV_BIND(cd, BASS_CD_GetTrackPregap);
    KERV_BIND(cd, BASS_CD_StreamCreate);
    KERV_BIND(cd, BASS_CD_StreamCreateEx);
    KERV_BIND(cd, BASS_CD_StreamCreateFile);
    KERV_BIND(cd, BASS_CD_StreamGetTrack);
    KERV_BIND(cd, BASS_CD_StreamSetTrack);
    KERV_BIND(cd, BASS_CD_Analog_GetPosition);
    KERV_BIND(cd, BASS_CD_Analog_IsActive);
    KERV_BIND(cd, BASS_CD_Analog_Play);
    KERV_BIND(cd, BASS_CD_Analog_PlayFile);
    KERV_BIND(cd, BASS_CD_Analog_Stop);
    KERV_BIND(cd, BASS_CD_SetMediaNotify);
    KERV_BIND(cd, BASS_CD_GetProblem);
}
