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
 * drives come from udev in the program). `drive` is the add-on's drive index, `letter` 0..25 or
 * -1, `arrived` 1 for an arrival, 0 for a removal. Called on the add-on's own watcher thread. */
typedef void(CDMEDIAPROC)(DWORD drive, int letter, int arrived, void* user);

/* ---- Records ---- */
typedef struct {
    const char* vendor;  /* byte texts owned by the add-on, valid until the next GetInfo */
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

#ifdef __cplusplus
}
#endif

#endif /* KERV_BASS_H */
