// What the CD streams of both backends (virtual drives and libcdio) share: the stream's place
// and length, the error it owes its next read, seeking, the audio library's callbacks, and the
// one list of live streams that BASS_CD_StreamGetTrack and BASS_CD_StreamSetTrack look in. How a
// stream fetches its sectors, and what it keeps of them, is the backend's.
#pragma once

#include <memory>
#include <mutex>

#include "kerv_bass.h"

namespace cdcore {

// One CD stream. The audio library calls one source callback at a time; every field is read
// and written under `m`, the list fields (`handle`, `listed`, `freed`) under the list's lock too.
struct Stream {
    std::mutex m;
    DWORD drive = 0, track = 0;
    uint64_t generation = 0;  // the drive's disc this stream was made for
    int64_t first_lba = 0;    // LBA of the stream's first sector
    QWORD length = 0;         // bytes
    QWORD pos = 0;
    int pending_error = 0;    // a read that failed after delivering bytes owes this to the next
    CDDATAPROC* proc = nullptr;  // C2 records, with `user`
    void* user = nullptr;
    HSTREAM handle = 0;
    bool listed = false, freed = false;

    virtual ~Stream() = default;
    // Points the stream at a track of the drive's disc `generation` (a new stream, or one that
    // moves to another track), from its start, with nothing kept from an earlier read.
    void start_at(DWORD drive_index, DWORD track_index, uint64_t disc_generation, int64_t first, QWORD bytes);
    // Reads `want` bytes (1 to length - pos) from `pos` into `buffer`; the bytes delivered, or -1
    // with `*error` set. A failure after some bytes delivers them and sets `pending_error`.
    virtual int64_t read_more(void* buffer, QWORD want, int* error) = 0;
    // Forgets the sectors kept from the last read: after a seek, a sector read again is a new
    // read of the disc.
    virtual void drop_cache() = 0;
    // Points the stream at `track` of its drive's current disc, from its start; 0, or the error
    // code with the stream left as it was.
    virtual int retarget(DWORD track) = 0;
};

// The end of a read of `want` bytes from `pos`: `data` holds the stream's bytes from the start of
// the sector at `pos`, `avail` of them good. With `code` 0 all `want` are there and delivered;
// after a failure (`code`) the good bytes past `pos` are delivered and the failure is owed to
// the next read, or, when there are none, the read fails now with `*error`. The bytes delivered,
// or -1. Never passes a failed read off as silence.
int64_t deliver(Stream& c, void* buffer, const unsigned char* data, QWORD avail, QWORD want, int code, int* error);

// Hands a stream to the audio library (flags without BASS_CD_C2ERRORS) and lists it: the handle,
// or 0 with the library's error set.
HSTREAM publish(std::unique_ptr<Stream> stream, DWORD flags);

// BASS_CD_StreamGetTrack and BASS_CD_StreamSetTrack over the listed streams; an unknown handle
// fails with BASS_ERROR_HANDLE.
DWORD get_track(HSTREAM handle);
BOOL set_track(HSTREAM handle, DWORD track);

}  // namespace cdcore
