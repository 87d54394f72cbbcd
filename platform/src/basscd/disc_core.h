// What the calls of both CD backends (virtual drives and libcdio) share: the error helpers, the
// start of every call, the media events, and what the table of contents, the disc identifiers,
// CD-Text and a new stream are made of once a backend knows its disc's tracks. How a backend
// finds its drives and discs, and reads them, stays its own.
//
// The templates take a backend's own disc and track records. A track has `number`, `data`,
// `pre`, `dcp`, `four_channel`, `start` (INDEX 01) and `end` (exclusive, where its audio stops);
// for CD-Text also `title` and `performer`. A disc has `tracks` (at least one), and for CD-Text
// `title`, `performer` and `genre`.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bass_addon.h"
#include "disc.h"
#include "discid.h"
#include "kerv_bass.h"
#include "stream_core.h"

namespace cdcore {

constexpr DWORD kAllOnes = 0xFFFFFFFFu;
constexpr DWORD kMinSpeed = 176;  // KB/s: 1x, the slowest speed a drive is set to

using kerv_addon::fail;
using kerv_addon::ok;

// Every call of a backend starts with this: the backend's lock, its drives brought up to date
// (`ensure_loaded`), and the drive the call names, or null with BASS_ERROR_DEVICE past the last.
// A backend's own Call adds how it finds the drive's disc.
template <class State, State& (*state)(), void (*ensure_loaded)(State&)>
struct CallBase {
    State& s = state();
    std::unique_lock<std::mutex> lk{s.m};
    CallBase() { ensure_loaded(s); }
    auto* drive(DWORD index) {
        using Drive = decltype(s.drives[index].get());
        if (index >= s.drives.size()) return fail(BASS_ERROR_DEVICE, Drive{nullptr});
        return s.drives[index].get();
    }
};

// Track index `t` of a disc found by a call, or null: no disc (its look-up has set the error),
// or BASS_ERROR_CDTRACK past the last track.
template <class Disc>
auto* track_of(Disc* disc, DWORD t) {
    using Track = decltype(&disc->tracks[t]);
    if (!disc) return Track{nullptr};
    if (t >= disc->tracks.size()) return fail(BASS_ERROR_CDTRACK, Track{nullptr});
    return &disc->tracks[t];
}

// ---- Media events ----

struct Event {
    DWORD drive;
    int letter;
    int arrived;
};

// Hands the queued events to the program's callback, one at a time and without the lock held
// (the callback may call back into the add-on). `s` has `events`, `proc`, `user` and `stop`;
// the callback is read again for every event, so one that was unset meanwhile is not called.
template <class State>
void send_events(State& s, std::unique_lock<std::mutex>& lk) {
    while (!s.events.empty() && !s.stop) {
        Event ev = s.events.front();
        s.events.pop_front();
        CDMEDIAPROC* proc = s.proc;
        void* user = s.user;
        if (!proc) continue;
        lk.unlock();
        proc(ev.drive, ev.letter, ev.arrived, user);
        lk.lock();
    }
}

// Waits for a stopped watcher thread to end; when the library is unloaded from the watcher's own
// callback, the thread cannot wait for itself and is let go instead.
void join_watcher(std::thread& watcher);

// Stops the watcher when the library is unloaded: no media callback from then on. `wake` gets
// the watcher out of its wait (called under the lock).
template <class State, class Wake>
void stop_watcher(State& s, Wake wake) {
    {
        std::lock_guard lk(s.m);
        s.stop = true;
        s.proc = nullptr;
        wake();
    }
    join_watcher(s.watcher);
}

// ---- Table of contents ----

template <class T>
uint8_t adrcon(const T& t) {
    return static_cast<uint8_t>(0x10 | (t.pre ? BASS_CD_TOC_CON_PRE : 0) | (t.dcp ? BASS_CD_TOC_CON_COPY : 0) |
                                (t.data ? BASS_CD_TOC_CON_DATA : 0) | (t.four_channel ? 8 : 0));
}

// One entry: its LBA, or with `time` the hours, minutes, seconds and frames of its absolute time.
void set_entry(BASS_CD_TOC_TRACK& e, uint8_t adr, int number, int64_t lba, bool time);

// BASS_CD_GetTOC of a disc with the lead-out at `leadout`. Modes 0 and BASS_CD_TOC_TIME list
// every track and then the lead-out; BASS_CD_TOC_INDEX + n lists the indexes of track index n,
// which `indexes(track)` gives (vcd::Index, in increasing order, at least one).
template <class Tracks, class Indexes>
BOOL table_of_contents(const Tracks& tracks, int64_t leadout, DWORD mode, BASS_CD_TOC* toc, Indexes indexes) {
    if (!toc) return fail(BASS_ERROR_ILLPARAM, BOOL{0});
    BASS_CD_TOC out{};
    int n = 0;
    if ((mode & 0xFF00) == BASS_CD_TOC_INDEX) {
        const DWORD t = mode & 0xFF;
        if (t >= tracks.size()) return fail(BASS_ERROR_CDTRACK, BOOL{0});
        const auto& tr = tracks[t];
        const std::vector<vcd::Index> list = indexes(tr);
        for (const vcd::Index& i : list) set_entry(out.tracks[n++], adrcon(tr), i.number, i.lba, false);
        out.first = static_cast<uint8_t>(list.front().number);
        out.last = static_cast<uint8_t>(list.back().number);
    } else if (mode == 0 || mode == BASS_CD_TOC_TIME) {
        const bool time = mode == BASS_CD_TOC_TIME;
        for (const auto& t : tracks) set_entry(out.tracks[n++], adrcon(t), t.number, t.start, time);
        set_entry(out.tracks[n++], static_cast<uint8_t>(0x10 | (tracks.back().data ? BASS_CD_TOC_CON_DATA : 0)),
                  BASS_CD_TOC_LEADOUT, leadout, time);
        out.first = static_cast<uint8_t>(tracks.front().number);
        out.last = static_cast<uint8_t>(tracks.back().number);
    } else {
        return fail(BASS_ERROR_ILLPARAM, BOOL{0});
    }
    out.size = static_cast<uint16_t>(n * sizeof(BASS_CD_TOC_TRACK));
    *toc = out;
    return ok(BOOL{1});
}

// The pregap of track index `track` in sectors: track 1's runs from absolute 00:00:00, the
// others' from their INDEX 00 (`index0`, -1 when there is none).
int64_t pregap_sectors(DWORD track, int64_t start, int64_t index0);

// ---- Identifiers and CD-Text ----

// Data tracks after the audio form a second session (an enhanced CD): the index of the last
// track of the audio session (the last track when every track is data).
template <class Tracks>
int last_audio_session_track(const Tracks& tracks) {
    const int k = static_cast<int>(tracks.size()) - 1;
    int j = k;
    while (j >= 0 && tracks[size_t(j)].data) --j;
    return j >= 0 ? j : k;
}

// The CDDB query text of BASS_CDID_CDDB: every track, with the disc's lead-out.
template <class Tracks>
std::string cddb_of(const Tracks& tracks, int64_t leadout) {
    std::vector<int64_t> offsets;
    for (const auto& t : tracks) offsets.push_back(t.start + vcd::kLeadIn);
    return vcd::cddb_query(leadout + vcd::kLeadIn, offsets);
}

// The MusicBrainz disc ID: the audio session only, its lead-out where its last track ends.
template <class Tracks>
std::string musicbrainz_of(const Tracks& tracks) {
    const int last = last_audio_session_track(tracks);
    std::vector<int64_t> offsets;
    for (int k = 0; k <= last; ++k) offsets.push_back(tracks[size_t(k)].start + vcd::kLeadIn);
    return vcd::musicbrainz_id(tracks[0].number, tracks[size_t(last)].number, tracks[size_t(last)].end + vcd::kLeadIn,
                               offsets);
}

// The BASS_CDID_TEXT list: "TITLE0=…", "PERFORMER0=…", "GENRE0=…", then each track's TITLEn and
// PERFORMERn, each ended by a NUL; empty values are left out. The list's own end is the NUL
// that ends the text handed out.
std::string cdtext_tag(const char* name, int number, const std::string& value);
template <class Disc>
std::string cdtext_list(const Disc& disc) {
    std::string text = cdtext_tag("TITLE", 0, disc.title) + cdtext_tag("PERFORMER", 0, disc.performer) +
                       cdtext_tag("GENRE", 0, disc.genre);
    for (const auto& t : disc.tracks)
        text += cdtext_tag("TITLE", t.number, t.title) + cdtext_tag("PERFORMER", t.number, t.performer);
    return text;
}

// ---- Streams ----

// Where a stream of a track (or of the first pregap) lies: its first sector's LBA and its bytes.
struct Span {
    int64_t first_lba = 0;
    QWORD length = 0;
};

// The span of track index `track` (or BASS_CD_TRACK_PREGAP, the audio before track 1 from
// absolute 00:00:00): 0, or BASS_ERROR_CDTRACK past the last track, BASS_ERROR_NOTAUDIO for a
// data track.
template <class Tracks>
int track_span(const Tracks& tracks, DWORD track, Span& out) {
    if (track == BASS_CD_TRACK_PREGAP) {
        if (tracks[0].data) return BASS_ERROR_NOTAUDIO;
        out = {-vcd::kLeadIn, static_cast<QWORD>(vcd::kLeadIn + tracks[0].start) * vcd::kSectorBytes};
        return 0;
    }
    if (track >= tracks.size()) return BASS_ERROR_CDTRACK;
    const auto& t = tracks[track];
    if (t.data) return BASS_ERROR_NOTAUDIO;
    out = {t.start, static_cast<QWORD>(t.end - t.start) * vcd::kSectorBytes};
    return 0;
}

// BASS_CD_StreamCreateEx of a backend. Subchannel data is not offered. C2 records need a
// callback and a drive that reads them (`reads_c2(drive)`); then `aim(call, stream, drive,
// track)` points the new stream at its track, all under one call's lock, and the stream goes to
// the audio library once the lock is let go.
template <class S, class Call, class ReadsC2, class Aim>
HSTREAM create_stream(DWORD drive, DWORD track, DWORD flags, CDDATAPROC* proc, void* user, ReadsC2 reads_c2,
                      Aim aim) {
    if (flags & (BASS_CD_SUBCHANNEL | BASS_CD_SUBCHANNEL_NOHW)) return fail(BASS_ERROR_NOTAVAIL, HSTREAM{0});
    auto c = std::make_unique<S>();
    {
        Call call;
        if (flags & BASS_CD_C2ERRORS) {
            auto* d = call.drive(drive);
            if (!d) return 0;
            if (!proc) return fail(BASS_ERROR_ILLPARAM, HSTREAM{0});
            if (!reads_c2(*d)) return fail(BASS_ERROR_NOTAVAIL, HSTREAM{0});
            c->proc = proc;
            c->user = user;
        }
        if (int code = aim(call, *c, drive, track)) return fail(code, HSTREAM{0});
    }
    return publish(std::move(c), flags);
}

}  // namespace cdcore
