/* The interface between our audio library and its add-ons. Not part of the program's view of
 * the library: only the add-ons (libbasscd.so and the stub modules) include it. */
#ifndef KERV_BASS_ADDON_H
#define KERV_BASS_ADDON_H

#include "kerv_bass.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Every add-on exports `BASS_Kerv_PluginInfo`; BASS_PluginLoad refuses a file without it. */
typedef struct {
    const char* name; /* e.g. "basscd" */
    DWORD version;
} KervPluginInfo;
typedef const KervPluginInfo*(KervPluginInfoProc)(void);
#define KERV_PLUGIN_INFO_SYMBOL "BASS_Kerv_PluginInfo"

/* A source of 16-bit PCM that the audio library wraps into a stream. All callbacks run under
 * the stream's own lock, so a source never sees two calls at once. */
typedef struct {
    void* ctx;
    DWORD freq;  /* samples per second */
    DWORD chans; /* 1 or 2 */
    /* Fills at most `length` bytes and returns the count; 0 at the end of the source; -1 on
     * failure with *error set to the audio library's error code. */
    int64_t (*read)(void* ctx, void* buffer, DWORD length, int* error);
    /* Moves to byte `pos`; FALSE with *error set when refused. */
    BOOL (*seek)(void* ctx, QWORD pos, int* error);
    QWORD (*length)(void* ctx); /* bytes; all-ones when unknown */
    void (*free)(void* ctx);    /* called once when the stream is freed */
} KervStreamSource;

/* Makes a stream over `source` (copied); flags as for BASS_StreamCreateFile. 0 on failure, and
 * then `source->free` has already been called. */
KERV_BASS_EXPORT HSTREAM BASS_Kerv_StreamCreateSource(const KervStreamSource* source, DWORD flags);
/* Sets the calling thread's last error (BASS_OK for success). */
KERV_BASS_EXPORT void BASS_Kerv_SetError(int code);
/* Makes a configuration option known to BASS_SetConfig/BASS_GetConfig with its initial value. */
KERV_BASS_EXPORT void BASS_Kerv_RegisterConfig(DWORD option, DWORD initial);

#ifdef __cplusplus
}

namespace kerv_addon {

/* Sets the calling thread's last error and answers `value`: how an add-on's call ends. */
template <typename T>
T fail(int code, T value) {
    BASS_Kerv_SetError(code);
    return value;
}
template <typename T>
T ok(T value) {
    BASS_Kerv_SetError(BASS_OK);
    return value;
}

}  // namespace kerv_addon
#endif

#endif
