// What the calls of both CD backends (virtual drives and libcdio) share: the error helpers, the
// media events, and what the table of contents, the disc identifiers, CD-Text and a stream's
// place are made of once a backend knows its disc's tracks.
//
// The templates take a backend's own disc and track records. A track has `number`, `data`,
// `pre`, `dcp`, `four_channel`, `start` (INDEX 01) and `end` (exclusive, where its audio stops);
// for CD-Text also `title` and `performer`. A disc has `tracks` (at least one), and for CD-Text
// `title`, `performer` and `genre`.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bass_addon.h"
#include "disc.h"
#include "discid.h"
#include "kerv_bass.h"

namespace cdcore {

constexpr DWORD kAllOnes = 0xFFFFFFFFu;
constexpr DWORD kMinSpeed = 176;  // KB/s: 1x, the slowest speed a drive is set to

// Sets the calling thread's last error and answers `value`.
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

// ---- Table of contents ----

template <class T>
uint8_t adrcon(const T& t) {
    return static_cast<uint8_t>(0x10 | (t.pre ? BASS_CD_TOC_CON_PRE : 0) | (t.dcp ? BASS_CD_TOC_CON_COPY : 0) |
                                (t.data ? BASS_CD_TOC_CON_DATA : 0) | (t.four_channel ? 8 : 0));
}

// One entry: its LBA, or with `time` the hours, minutes, seconds and frames of its absolute time.
void set_entry(BASS_CD_TOC_TRACK& e, uint8_t adr, int number, int64_t lba, bool time);

// The table of contents of BASS_CD_GetTOC modes 0 and BASS_CD_TOC_TIME: every track, then the
// lead-out at `leadout`.
template <class Tracks>
void list_tracks(BASS_CD_TOC& out, const Tracks& tracks, int64_t leadout, bool time) {
    int n = 0;
    for (const auto& t : tracks) set_entry(out.tracks[n++], adrcon(t), t.number, t.start, time);
    set_entry(out.tracks[n++], static_cast<uint8_t>(0x10 | (tracks.back().data ? BASS_CD_TOC_CON_DATA : 0)),
              BASS_CD_TOC_LEADOUT, leadout, time);
    out.first = static_cast<uint8_t>(tracks.front().number);
    out.last = static_cast<uint8_t>(tracks.back().number);
    out.size = static_cast<uint16_t>(n * sizeof(BASS_CD_TOC_TRACK));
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

}  // namespace cdcore
