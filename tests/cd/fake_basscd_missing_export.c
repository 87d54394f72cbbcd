/* A CD add-on for the binding's set-up test: it exports every call of the add-on but
 * BASS_CD_Analog_Stop. Every call fails. */
#include "kerv_bass.h"

/* Stands in for the CD add-on with stubs that ignore their arguments, keep no state and return a
   fixed failure value. Because one export is absent, a binding that looks up every call by name
   finds the others and fails on that one. The signatures follow kerv_bass.h, and a call added
   there needs a stub here too, or more than one export would be missing. */
BOOL BASS_CD_GetInfo(DWORD drive, BASS_CD_INFO* info) {
    (void)drive; (void)info; return 0;
}

/* All bits set is the error value where 0 could be a real answer. */
DWORD BASS_CD_GetSpeed(DWORD drive) {
    (void)drive; return 0xFFFFFFFFu;
}

BOOL BASS_CD_Door(DWORD drive, DWORD action) {
    (void)drive; (void)action; return 0;
}

BOOL BASS_CD_DoorIsOpen(DWORD drive) {
    (void)drive; return 0;
}

BOOL BASS_CD_DoorIsLocked(DWORD drive) {
    (void)drive; return 0;
}

BOOL BASS_CD_IsReady(DWORD drive) {
    (void)drive; return 0;
}

DWORD BASS_CD_SetInterface(DWORD iface) {
    (void)iface; return 0;
}

BOOL BASS_CD_SetOffset(DWORD drive, int offset) {
    (void)drive; (void)offset; return 0;
}

BOOL BASS_CD_SetSpeed(DWORD drive, DWORD speed) {
    (void)drive; (void)speed; return 0;
}

BOOL BASS_CD_Release(DWORD drive) {
    (void)drive; return 0;
}

const char* BASS_CD_GetID(DWORD drive, DWORD id) {
    (void)drive; (void)id; return 0;
}

BOOL BASS_CD_GetTOC(DWORD drive, DWORD mode, BASS_CD_TOC* toc) {
    (void)drive; (void)mode; (void)toc; return 0;
}

DWORD BASS_CD_GetTracks(DWORD drive) {
    (void)drive; return 0xFFFFFFFFu;
}

DWORD BASS_CD_GetTrackLength(DWORD drive, DWORD track) {
    (void)drive; (void)track; return 0xFFFFFFFFu;
}

DWORD BASS_CD_GetTrackPregap(DWORD drive, DWORD track) {
    (void)drive; (void)track; return 0xFFFFFFFFu;
}

/* Stream handles are never 0 on success, so 0 means that no stream was made. */
HSTREAM BASS_CD_StreamCreate(DWORD drive, DWORD track, DWORD flags) {
    (void)drive; (void)track; (void)flags; return 0;
}

HSTREAM BASS_CD_StreamCreateFile(const char* file, DWORD flags) {
    (void)file; (void)flags; return 0;
}

/* Tracks are counted from 0, so 0 would name the first track. */
DWORD BASS_CD_StreamGetTrack(HSTREAM handle) {
    (void)handle; return 0xFFFFFFFFu;
}

BOOL BASS_CD_StreamSetTrack(HSTREAM handle, DWORD track) {
    (void)handle; (void)track; return 0;
}

DWORD BASS_CD_Analog_GetPosition(DWORD drive) {
    (void)drive; return 0xFFFFFFFFu;
}

DWORD BASS_CD_Analog_IsActive(DWORD drive) {
    (void)drive; return 0;
}

BOOL BASS_CD_Analog_Play(DWORD drive, DWORD track, DWORD pos) {
    (void)drive; (void)track; (void)pos; return 0;
}

/* Success returns a drive number, and 0 is a valid drive. */
DWORD BASS_CD_Analog_PlayFile(const char* file, DWORD pos) {
    (void)file; (void)pos; return 0xFFFFFFFFu;
}
