/* Records, constants and exported calls of our MIDI add-on (libbassmidi.so): sound fonts and
 * MIDI streams rendered by FluidSynth. Like kerv_bass.h, the program reads this header only for
 * layouts, constants and call types; it loads the add-on with dlopen/dlsym. */
#ifndef KERV_BASSMIDI_H
#define KERV_BASSMIDI_H

#include "kerv_bass.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef DWORD HSOUNDFONT;

/* One sound font applied to a stream: `preset` -1 = every preset of the font, `bank` then added
 * to the font's bank numbers (0 = the font's own banks); `preset` 0 or more = only that preset of
 * the font's bank 0, answering at bank `bank`, program `preset`. */
typedef struct {
    HSOUNDFONT font;
    int preset;
    int bank;
} BASS_MIDI_FONT;

/* Events of BASS_MIDI_StreamEvent (`param` as described). */
#define MIDI_EVENT_NOTE 1     /* LOBYTE = key 0..127, HIBYTE = velocity 0..127 (0 = release) */
#define MIDI_EVENT_PROGRAM 2  /* instrument 0..127 */
#define MIDI_EVENT_BANK 3     /* bank 0..16383 */
#define MIDI_EVENT_VOLUME 4   /* channel volume 0..127 */
#define MIDI_EVENT_PAN 5      /* 0 = left, 64 = centre, 127 = right */
#define MIDI_EVENT_NOTESOFF 6 /* releases every sounding note of the channel; param ignored */
#define MIDI_EVENT_SOUNDOFF 7 /* silences the channel at once; param ignored */

/* Receives the bytes of a URL stream as they arrive; NULL buffer at the end. */
typedef void(DOWNLOADPROC)(const void* buffer, DWORD length, void* user);

/* Loads a SoundFont 2 file (a path; BASS_UNICODE is accepted and ignored: paths are bytes).
 * 0 with BASS_ERROR_FILEOPEN (missing, unreadable, not a regular file) or BASS_ERROR_FILEFORM
 * (not a SoundFont). */
KERV_BASS_EXPORT HSOUNDFONT BASS_MIDI_FontInit(const void* file, DWORD flags);
KERV_BASS_EXPORT BOOL BASS_MIDI_FontFree(HSOUNDFONT handle);
/* volume >= 0 (1 = as recorded). Streams whose first font this is follow the change. */
KERV_BASS_EXPORT BOOL BASS_MIDI_FontSetVolume(HSOUNDFONT handle, float volume);
KERV_BASS_EXPORT float BASS_MIDI_FontGetVolume(HSOUNDFONT handle); /* -1 on failure */

/* A stream driven by events only (endless; no length). channels: MIDI channels, 1..64.
 * Output: 16-bit stereo at `freq` (0 = 44100). */
KERV_BASS_EXPORT HSTREAM BASS_MIDI_StreamCreate(DWORD channels, DWORD flags, DWORD freq);
/* A Standard MIDI File (format 0 or 1) from a path (mem FALSE) or from memory (copied). */
KERV_BASS_EXPORT HSTREAM BASS_MIDI_StreamCreateFile(BOOL mem, const void* file, QWORD offset, QWORD length,
                                                    DWORD flags, DWORD freq);
/* MIDI files from the network are not offered: 0 with BASS_ERROR_NOTAVAIL. */
KERV_BASS_EXPORT HSTREAM BASS_MIDI_StreamCreateURL(const char* url, DWORD offset, DWORD flags,
                                                   DOWNLOADPROC* proc, void* user, DWORD freq);
/* Replaces the stream's fonts; the first entry wins where two fonts have the same preset. */
KERV_BASS_EXPORT BOOL BASS_MIDI_StreamSetFonts(HSTREAM handle, const BASS_MIDI_FONT* fonts, DWORD count);
KERV_BASS_EXPORT BOOL BASS_MIDI_StreamEvent(HSTREAM handle, DWORD chan, DWORD event, DWORD param);

#ifdef __cplusplus
}
#endif

#endif /* KERV_BASSMIDI_H */
