#include "stream_core.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "bass_addon.h"
#include "disc_core.h"

namespace cdcore {
namespace {

std::mutex& streams_mutex() {
    static auto* m = new std::mutex;  // never destroyed: streams may outlive statics
    return *m;
}
std::map<HSTREAM, Stream*>& streams() {
    static auto* m = new std::map<HSTREAM, Stream*>;
    return *m;
}

int64_t source_read(void* ctx, void* buffer, DWORD length, int* error) {
    Stream& c = *static_cast<Stream*>(ctx);
    std::lock_guard lk(c.m);
    if (c.pending_error) {
        *error = c.pending_error;
        c.pending_error = 0;
        return -1;
    }
    if (c.pos >= c.length) return 0;
    return c.read_more(buffer, std::min<QWORD>(length, c.length - c.pos), error);
}

BOOL source_seek(void* ctx, QWORD pos, int* error) {
    Stream& c = *static_cast<Stream*>(ctx);
    std::lock_guard lk(c.m);
    if (pos > c.length) {
        *error = BASS_ERROR_POSITION;
        return 0;
    }
    // The kept sectors only serve a read that goes on where the last one stopped: a sector read
    // again after a seek is a new read of the disc, which counts and may fail.
    if (pos != c.pos) c.drop_cache();
    c.pos = pos;
    c.pending_error = 0;
    return 1;
}

QWORD source_length(void* ctx) {
    Stream& c = *static_cast<Stream*>(ctx);
    std::lock_guard lk(c.m);
    return c.length;
}

// The audio library frees the stream. One that is not listed yet is deleted by its creator.
void source_free(void* ctx) {
    auto* c = static_cast<Stream*>(ctx);
    std::lock_guard lk(streams_mutex());
    if (!c->listed) {
        c->freed = true;
        return;
    }
    streams().erase(c->handle);
    delete c;
}

}  // namespace

void Stream::start_at(DWORD drive_index, DWORD track_index, uint64_t disc_generation, int64_t first, QWORD bytes) {
    drive = drive_index;
    track = track_index;
    generation = disc_generation;
    first_lba = first;
    length = bytes;
    pos = 0;
    pending_error = 0;
    drop_cache();
}

int64_t deliver(Stream& c, void* buffer, const unsigned char* data, QWORD avail, QWORD want, int code, int* error) {
    const QWORD skip = c.pos % vcd::kSectorBytes;
    QWORD got = want;
    if (code) {
        got = avail > skip ? std::min(want, avail - skip) : 0;
        if (got == 0) {
            *error = code;
            return -1;
        }
        c.pending_error = code;
    }
    std::memcpy(buffer, data + skip, got);
    c.pos += got;
    return static_cast<int64_t>(got);
}

HSTREAM publish(std::unique_ptr<Stream> stream, DWORD flags) {
    Stream* raw = stream.release();
    KervStreamSource src{raw, 44100, 2, source_read, source_seek, source_length, source_free};
    HSTREAM h = BASS_Kerv_StreamCreateSource(&src, flags & ~DWORD(BASS_CD_C2ERRORS));
    std::lock_guard slk(streams_mutex());
    if (!h || raw->freed) {  // creation failed (error set), or the stream is already gone
        delete raw;
        return h;
    }
    std::lock_guard lk(raw->m);
    raw->handle = h;
    raw->listed = true;
    streams()[h] = raw;
    return h;
}

DWORD get_track(HSTREAM handle) {
    std::lock_guard slk(streams_mutex());
    auto it = streams().find(handle);
    if (it == streams().end()) {
        BASS_Kerv_SetError(BASS_ERROR_HANDLE);
        return kAllOnes;
    }
    std::lock_guard lk(it->second->m);
    BASS_Kerv_SetError(BASS_OK);
    return (it->second->drive << 16) | (it->second->track & 0xFFFF);
}

BOOL set_track(HSTREAM handle, DWORD track) {
    {
        std::lock_guard slk(streams_mutex());
        auto it = streams().find(handle);
        if (it == streams().end()) {
            BASS_Kerv_SetError(BASS_ERROR_HANDLE);
            return 0;
        }
        Stream& c = *it->second;
        std::lock_guard lk(c.m);
        if (int code = c.retarget(track)) {
            BASS_Kerv_SetError(code);
            return 0;
        }
    }
    // Let the audio library start again from the new track's first byte.
    return BASS_ChannelSetPosition(handle, 0, BASS_POS_BYTE);
}

}  // namespace cdcore
