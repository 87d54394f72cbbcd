// The real-drive backend of our CD add-on: optical drives (/dev/sr0, /dev/sr1, ...) through
// libcdio, with media events from libudev. It is in charge whenever KERV_VIRTUAL_CD is unset or
// empty; the exports in basscd.cpp hand every call over to it then.
//
// Test seam: KERV_CDIO_IMAGES (set, even empty) replaces the scan of /dev/sr* by a list of
// drives separated by ':'. An entry ending in ".cue" is a cue/bin image opened through libcdio's
// image driver; any other entry is taken as a device node. Image drives have no C2 pointers, no
// speed and no door (those calls answer BASS_ERROR_NOTAVAIL), as a drive without them would.
#pragma once

#include "kerv_bass.h"

namespace cdb {

// True when KERV_VIRTUAL_CD is unset or empty.
bool in_charge();

BOOL GetInfo(DWORD drive, BASS_CD_INFO* info);
DWORD GetSpeed(DWORD drive);
BOOL SetSpeed(DWORD drive, DWORD speed);
BOOL Door(DWORD drive, DWORD action);
BOOL DoorIsOpen(DWORD drive);
BOOL DoorIsLocked(DWORD drive);
BOOL IsReady(DWORD drive);
BOOL SetOffset(DWORD drive, int offset);
BOOL Release(DWORD drive);
const char* GetID(DWORD drive, DWORD id);
BOOL GetTOC(DWORD drive, DWORD mode, BASS_CD_TOC* toc);
DWORD GetTracks(DWORD drive);
DWORD GetTrackLength(DWORD drive, DWORD track);
DWORD GetTrackPregap(DWORD drive, DWORD track);
HSTREAM StreamCreate(DWORD drive, DWORD track, DWORD flags, CDDATAPROC* proc, void* user);
// The drive with this letter (0 = A), or -1.
int DriveOfLetter(int letter);
void SetMediaNotify(CDMEDIAPROC* proc, void* user);
// The drive's problem sentence (BASS_CD_GetProblem); real drives have no list-wide one.
const char* GetProblem(DWORD drive);
// BASS_CD_GetMediaGeneration: the drive's disc generation, after a look for a media change.
DWORD GetMediaGeneration(DWORD drive);

}  // namespace cdb
