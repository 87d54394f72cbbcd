// An audio library and CD binding of a test whose one track's PCM, length and failures the test
// scripts, for the cases the virtual drives cannot produce (a C2 stream that ends early, a
// library without a position call, readings in a chosen order).
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cd/pybass.h"
#include "cd/pycda.h"

namespace readingtest {

struct FakeCd {
    pybass::Bass bass;
    pycda::Binding cd;

    std::string pcm;                  // the track's bytes
    int64_t c2_ends_at = -1;          // >= 0: a C2 stream delivers only this many bytes
    int64_t plain_ends_at = -1;       // >= 0: a plain stream delivers only this many bytes
    int64_t reported_length = -1;     // >= 0: what the length query reports instead of pcm.size()
    bool refuse_seek = false;
    // Called before each stream's creation with its 0-based number; may change `pcm` so that
    // every stream reads other bytes.
    std::function<void(int)> before_open;

    int error = 0;
    int opened = 0;
    std::vector<bool> opened_with_c2;  // per stream
    std::vector<HSTREAM> freed;
    std::vector<DWORD> request_sizes;  // of every BASS_ChannelGetData

    struct Stream {
        std::string data;
        int64_t end = 0;
        int64_t pos = 0;
    };
    std::map<HSTREAM, Stream> streams;

    FakeCd() {
        bass.BASS_ErrorGetCode = [this] { return error; };
        bass.BASS_StreamFree = [this](HSTREAM h) {
            freed.push_back(h);
            streams.erase(h);
            return BOOL{1};
        };
        bass.BASS_ChannelGetLength = [this](DWORD, DWORD) -> QWORD {
            return static_cast<QWORD>(reported_length >= 0 ? reported_length : static_cast<int64_t>(pcm.size()));
        };
        bass.BASS_ChannelSetPosition = [this](DWORD h, QWORD pos, DWORD mode) -> BOOL {
            if (refuse_seek || mode != BASS_POS_BYTE || !streams.count(h)) return 0;
            streams[h].pos = static_cast<int64_t>(pos);
            return 1;
        };
        bass.BASS_ChannelGetData = [this](DWORD h, void* buffer, DWORD length) -> DWORD {
            request_sizes.push_back(length);
            Stream& s = streams.at(h);
            const int64_t n = std::min<int64_t>(length, s.end - s.pos);
            if (n <= 0) {
                error = BASS_ERROR_ENDED;
                return 0xFFFFFFFFu;
            }
            std::memcpy(buffer, s.data.data() + s.pos, static_cast<size_t>(n));
            s.pos += n;
            return static_cast<DWORD>(n);
        };
        cd.StreamCreate = [this](DWORD, DWORD, DWORD) -> HSTREAM { return open(false); };
        cd.BASS_CD_C2ERRORS_opt = 0x800;
        cd.BASS_CD_DATA_C2_opt = 1;
        cd.StreamCreateEx = [this](DWORD, DWORD, DWORD, CDDATAPROC*, void*) -> HSTREAM { return open(true); };
    }

    HSTREAM open(bool c2) {
        if (before_open) before_open(opened);
        const auto h = static_cast<HSTREAM>(++opened);
        opened_with_c2.push_back(c2);
        const int64_t ends_at = c2 ? c2_ends_at : plain_ends_at;
        streams[h] = {pcm, ends_at >= 0 ? std::min<int64_t>(ends_at, static_cast<int64_t>(pcm.size()))
                                        : static_cast<int64_t>(pcm.size()),
                      0};
        return h;
    }
};

}  // namespace readingtest
