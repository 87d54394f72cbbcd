/* Records, constants and exported calls of our audio library (libbass.so) and its CD add-on
 * (libbasscd.so). The program never links these libraries: its bindings load them with
 * dlopen/dlsym and use this header only for the record layouts, constants and call types. */
#ifndef KERV_BASS_H
#define KERV_BASS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t DWORD;
typedef uint64_t QWORD;
typedef int BOOL;
typedef DWORD HSTREAM;
typedef DWORD HPLUGIN;

#define KERV_BASS_EXPORT __attribute__((visibility("default")))

/* ---- Error codes (BASS_ErrorGetCode) ---- */
#define BASS_OK 0
#define BASS_ERROR_MEM 1
#define BASS_ERROR_FILEOPEN 2
#define BASS_ERROR_DRIVER 3
#define BASS_ERROR_HANDLE 5
#define BASS_ERROR_FORMAT 6
#define BASS_ERROR_POSITION 7
#define BASS_ERROR_INIT 8
#define BASS_ERROR_ALREADY 14
#define BASS_ERROR_ILLTYPE 19
#define BASS_ERROR_ILLPARAM 20
#define BASS_ERROR_DEVICE 23
#define BASS_ERROR_NOTAVAIL 37
#define BASS_ERROR_DECODE 38
#define BASS_ERROR_FILEFORM 41
#define BASS_ERROR_ENDED 45
#define BASS_ERROR_UNKNOWN (-1)
/* CD add-on codes */
#define BASS_ERROR_NOCD 12
#define BASS_ERROR_CDTRACK 13
#define BASS_ERROR_NOTAUDIO 17

/* ---- Configuration ---- */
#define BASS_CONFIG_DEV_DEFAULT 36
#define BASS_CONFIG_CD_FREEOLD 0x10200
#define BASS_CONFIG_CD_RETRY 0x10201
#define BASS_CONFIG_CD_AUTOSPEED 0x10202
#define BASS_CONFIG_CD_SKIPERROR 0x10203
#define BASS_CONFIG_CD_CDDB_SERVER 0x10204
#define BASS_CONFIG_CD_READ 0x10205
#define BASS_CONFIG_CD_TIMEOUT 0x10206

/* ---- Stream flags and positions ---- */
#define BASS_STREAM_DECODE 0x200000
#define BASS_POS_BYTE 0
#define BASS_ATTRIB_VOL 2
#define BASS_ACTIVE_STOPPED 0
#define BASS_ACTIVE_PLAYING 1
#define BASS_CD_SUBCHANNEL 0x200
#define BASS_CD_SUBCHANNEL_NOHW 0x400
#define BASS_CD_C2ERRORS 0x800

/* ---- CD add-on constants ---- */
#define BASS_CD_IF_AUTO 0
#define BASS_CD_IF_SPTI 1
#define BASS_CD_IF_ASPI 2
#define BASS_CD_IF_WIO 3
#define BASS_CD_IF_LINUX 4

#define BASS_CD_RWFLAG_READCDR 1
#define BASS_CD_RWFLAG_READCDRW 2
#define BASS_CD_RWFLAG_READCDRW2 4
#define BASS_CD_RWFLAG_READDVD 8
#define BASS_CD_RWFLAG_READDVDR 0x10
#define BASS_CD_RWFLAG_READDVDRAM 0x20
#define BASS_CD_RWFLAG_READANALOG 0x10000
#define BASS_CD_RWFLAG_READM2F1 0x100000
#define BASS_CD_RWFLAG_READM2F2 0x200000
#define BASS_CD_RWFLAG_READMULTI 0x400000
#define BASS_CD_RWFLAG_READCDDA 0x1000000
#define BASS_CD_RWFLAG_READCDDASIA 0x2000000
#define BASS_CD_RWFLAG_READSUBCHAN 0x4000000
#define BASS_CD_RWFLAG_READSUBCHANDI 0x8000000
#define BASS_CD_RWFLAG_READC2 0x10000000
#define BASS_CD_RWFLAG_READISRC 0x20000000
#define BASS_CD_RWFLAG_READUPC 0x40000000

#define BASS_SYNC_CD_ERROR 1000
#define BASS_SYNC_CD_SPEED 1002

#define BASS_CD_DOOR_CLOSE 0
#define BASS_CD_DOOR_OPEN 1
#define BASS_CD_DOOR_LOCK 2
#define BASS_CD_DOOR_UNLOCK 3

#define BASS_CDID_UPC 1
#define BASS_CDID_CDDB 2
#define BASS_CDID_CDDB2 3
#define BASS_CDID_TEXT 4
#define BASS_CDID_CDPLAYER 5
#define BASS_CDID_MUSICBRAINZ 6
#define BASS_CDID_ISRC 0x100
#define BASS_CDID_CDDB_QUERY 0x200
#define BASS_CDID_CDDB_READ 0x201
#define BASS_CDID_CDDB_READ_CACHE 0x2FF

#define BASS_CD_TOC_TIME 0x100
#define BASS_CD_TOC_INDEX 0x200
#define BASS_CD_TOC_CON_PRE 1
#define BASS_CD_TOC_CON_COPY 2
#define BASS_CD_TOC_CON_DATA 4
#define BASS_CD_TOC_LEADOUT 0xAA

/* Track selector of the audio before track 1's INDEX 01 (the first track's pregap). */
#define BASS_CD_TRACK_PREGAP 0xFFFF

/* C2 error data: one 296-byte record per sector, byte 294 non-zero when any C2 bit is set,
 * delivered to a CDDATAPROC of a stream made by BASS_CD_StreamCreateEx with BASS_CD_C2ERRORS. */
#define BASS_CD_DATA_SUBCHANNEL 0
#define BASS_CD_DATA_C2 1
typedef void(CDDATAPROC)(HSTREAM handle, int pos, DWORD type, void* buffer, DWORD length, void* user);

/* Media change notification of our CD add-on (virtual drives watch their drives file; real
 * drives are watched through a udev monitor of the add-on's own). `drive` is the add-on's drive index, `letter` 0..25 or
 * -1, `arrived` 1 for an arrival, 0 for a removal. Called on the add-on's own watcher thread,
 * which the add-on joins when it is unloaded: the callback only hands the event on (it must not
 * wait for another thread). */
typedef void(CDMEDIAPROC)(DWORD drive, int letter, int arrived, void* user);

/* ---- Records ---- */
typedef struct {
    const char* vendor;  /* byte texts owned by the add-on, valid while it is loaded */
    const char* product;
    const char* rev;
    int letter; /* 0 = A ... 25 = Z; any other value: no letter */
    DWORD rwflags;
    BOOL canopen;
    BOOL canlock;
    DWORD maxspeed; /* KB/s */
    DWORD cache;    /* KB */
    BOOL cdtext;
} BASS_CD_INFO;

typedef struct {
    uint8_t res1;
    uint8_t adrcon;
    uint8_t track;
    uint8_t res2;
    union {
        DWORD lba;
        uint8_t hmsf[4];
    };
} BASS_CD_TOC_TRACK;

typedef struct {
    uint16_t size; /* bytes of entries that follow: size / sizeof(BASS_CD_TOC_TRACK) entries */
    uint8_t first;
    uint8_t last;
    BASS_CD_TOC_TRACK tracks[100];
} BASS_CD_TOC;


/* ---- Exported calls of the audio library (libbass.so) ---- */
#define BASS_ACTIVE_STALLED 2
#define BASS_ACTIVE_PAUSED 3
#define BASS_CONFIG_BUFFER 0
#define BASS_CONFIG_UPDATEPERIOD 1
#define BASS_SAMPLE_FLOAT 0x100
#define BASS_STREAM_AUTOFREE 0x40000
#define BASS_UNICODE 0x80000000u

/* device -1 = default output, 0 = no output (decode streams only); freq 44100. */
KERV_BASS_EXPORT BOOL BASS_Init(int device, DWORD freq, DWORD flags, void* win, const void* clsid);
KERV_BASS_EXPORT BOOL BASS_Free(void);
KERV_BASS_EXPORT DWORD BASS_GetVersion(void);
/* Last error of the calling thread; a successful call sets BASS_OK. */
KERV_BASS_EXPORT int BASS_ErrorGetCode(void);
KERV_BASS_EXPORT BOOL BASS_SetConfig(DWORD option, DWORD value);
KERV_BASS_EXPORT DWORD BASS_GetConfig(DWORD option); /* all-ones for an unknown option */
/* Loads an add-on file and registers it; 0 with error 2 (missing) or 41 (not an add-on). The
 * same file loaded twice gives the same handle. */
KERV_BASS_EXPORT HPLUGIN BASS_PluginLoad(const char* file, DWORD flags);
KERV_BASS_EXPORT BOOL BASS_PluginFree(HPLUGIN handle);
/* mem TRUE: `file` points to `length` bytes of an Ogg Vorbis file, which must stay valid
 * while the stream lives. mem FALSE: `file` is a path. 16-bit PCM at the file's rate. */
KERV_BASS_EXPORT HSTREAM BASS_StreamCreateFile(BOOL mem, const void* file, QWORD offset, QWORD length,
                                               DWORD flags);
KERV_BASS_EXPORT BOOL BASS_StreamFree(HSTREAM handle);
/* Decode streams: bytes written; all-ones at the end (error 45) or on failure (its code). */
KERV_BASS_EXPORT DWORD BASS_ChannelGetData(DWORD handle, void* buffer, DWORD length);
KERV_BASS_EXPORT QWORD BASS_ChannelGetLength(DWORD handle, DWORD mode);
KERV_BASS_EXPORT QWORD BASS_ChannelGetPosition(DWORD handle, DWORD mode);
KERV_BASS_EXPORT BOOL BASS_ChannelSetPosition(DWORD handle, QWORD pos, DWORD mode);
KERV_BASS_EXPORT BOOL BASS_ChannelPlay(DWORD handle, BOOL restart);
KERV_BASS_EXPORT BOOL BASS_ChannelStop(DWORD handle);
KERV_BASS_EXPORT DWORD BASS_ChannelIsActive(DWORD handle);
KERV_BASS_EXPORT BOOL BASS_ChannelSetAttribute(DWORD handle, DWORD attrib, float value);
KERV_BASS_EXPORT BOOL BASS_ChannelGetAttribute(DWORD handle, DWORD attrib, float* value);

/* ---- Exported calls of the CD add-on (libbasscd.so) ----
 * drive: 0-based drive index; track: 0-based physical track. Failures return 0/FALSE,
 * all-ones or NULL and set the audio library's last error. */
KERV_BASS_EXPORT BOOL BASS_CD_GetInfo(DWORD drive, BASS_CD_INFO* info);
KERV_BASS_EXPORT DWORD BASS_CD_GetSpeed(DWORD drive);               /* KB/s */
KERV_BASS_EXPORT BOOL BASS_CD_SetSpeed(DWORD drive, DWORD speed);   /* KB/s; all-ones = maximum */
KERV_BASS_EXPORT BOOL BASS_CD_Door(DWORD drive, DWORD action);
KERV_BASS_EXPORT BOOL BASS_CD_DoorIsOpen(DWORD drive);
KERV_BASS_EXPORT BOOL BASS_CD_DoorIsLocked(DWORD drive);
KERV_BASS_EXPORT BOOL BASS_CD_IsReady(DWORD drive);
KERV_BASS_EXPORT DWORD BASS_CD_SetInterface(DWORD iface);
KERV_BASS_EXPORT BOOL BASS_CD_SetOffset(DWORD drive, int offset);  /* samples */
KERV_BASS_EXPORT BOOL BASS_CD_Release(DWORD drive);
/* Text owned by the add-on (it stays valid while the add-on is loaded); NULL when absent.
 * BASS_CDID_TEXT: "TAG=value" strings, each NUL-terminated, ending with an empty string. */
KERV_BASS_EXPORT const char* BASS_CD_GetID(DWORD drive, DWORD id);
/* mode 0: LBA table with the lead-out entry 170; BASS_CD_TOC_INDEX + track: that track's
 * index points (entry `track` = index number). */
KERV_BASS_EXPORT BOOL BASS_CD_GetTOC(DWORD drive, DWORD mode, BASS_CD_TOC* toc);
KERV_BASS_EXPORT DWORD BASS_CD_GetTracks(DWORD drive);
KERV_BASS_EXPORT DWORD BASS_CD_GetTrackLength(DWORD drive, DWORD track);
KERV_BASS_EXPORT DWORD BASS_CD_GetTrackPregap(DWORD drive, DWORD track);
/* track may be BASS_CD_TRACK_PREGAP. flags: BASS_STREAM_DECODE for a decode stream. */
KERV_BASS_EXPORT HSTREAM BASS_CD_StreamCreate(DWORD drive, DWORD track, DWORD flags);
/* BASS_CD_C2ERRORS in flags: `proc` receives BASS_CD_DATA_C2 records inside each read. */
KERV_BASS_EXPORT HSTREAM BASS_CD_StreamCreateEx(DWORD drive, DWORD track, DWORD flags, CDDATAPROC* proc,
                                                void* user);
/* A ".cda" style file name "<letter>:...Track01.cda" or "track01.cda" of drive 0. */
KERV_BASS_EXPORT HSTREAM BASS_CD_StreamCreateFile(const char* file, DWORD flags);
KERV_BASS_EXPORT DWORD BASS_CD_StreamGetTrack(HSTREAM handle); /* LOWORD track, HIWORD drive */
KERV_BASS_EXPORT BOOL BASS_CD_StreamSetTrack(HSTREAM handle, DWORD track);
/* Analogue playback is not offered by virtual drives: these fail with BASS_ERROR_NOTAVAIL. */
KERV_BASS_EXPORT DWORD BASS_CD_Analog_GetPosition(DWORD drive);
KERV_BASS_EXPORT DWORD BASS_CD_Analog_IsActive(DWORD drive);
KERV_BASS_EXPORT BOOL BASS_CD_Analog_Play(DWORD drive, DWORD track, DWORD pos);
KERV_BASS_EXPORT DWORD BASS_CD_Analog_PlayFile(const char* file, DWORD pos);
KERV_BASS_EXPORT BOOL BASS_CD_Analog_Stop(DWORD drive);
/* Media arrival/removal notifications (NULL proc stops them). */
KERV_BASS_EXPORT BOOL BASS_CD_SetMediaNotify(CDMEDIAPROC* proc, void* user);
/* Why the add-on cannot serve drive `drive` (no permission to use the device, a disc or image
 * it refused), or, with BASS_CD_PROBLEM_DRIVES, why it lists no drive at all (a refused drives
 * file): the same sentence that went to the error output when the fault was met. NULL with
 * BASS_ERROR_NOTAVAIL while nothing is wrong. The text stays valid while the add-on is loaded;
 * any thread may ask. */
#define BASS_CD_PROBLEM_DRIVES 0xFFFFFFFFu
KERV_BASS_EXPORT const char* BASS_CD_GetProblem(DWORD drive);
/* A number that changes whenever the disc in drive `drive` is inserted, taken out or replaced
 * (noticed at the latest by this call), and stays the same while the same disc stays in:
 * a disc swapped for one with the same table of contents still changes it. All-ones with
 * BASS_ERROR_NOCD when the drive holds no disc. */
KERV_BASS_EXPORT DWORD BASS_CD_GetMediaGeneration(DWORD drive);

#ifdef __cplusplus
}
#endif

#endif /* KERV_BASS_H */
