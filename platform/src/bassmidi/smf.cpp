/*
 * Turns the bytes of a Standard MIDI File into channel events placed at output sample frames, plus
 * the frame where the song ends. The header is checked first; each track is then decoded into
 * tick-stamped records appended to one shared list, which is sorted by tick. A final walk over
 * that list applies tempo changes as it meets them and converts ticks to frames, so it depends on
 * the sort. Malformed input ends the parse with no song and, when the caller gave a place for it,
 * a reason.
 */
#include "smf.h"

#include <algorithm>

namespace kerv_midi {

namespace {

struct Reader {
    std::string_view d;
    size_t at = 0;

    // Written as a subtraction so that a huge length from the file cannot wrap the sum; it relies
    // on `at` never passing the end, so check here before moving `at` by hand.
    bool left(size_t n) const { return d.size() - at >= n; }
    bool u8(uint8_t& v) {
        if (!left(1)) return false;
        v = static_cast<uint8_t>(d[at++]);
        return true;
    }
    // Big-endian, for `n` up to 4. When too few bytes remain, neither `v` nor the position
    // changes.
    bool be(size_t n, uint32_t& v) {
        if (!left(n)) return false;
        v = 0;
        for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(d[at++]);
        return true;
    }
    // A variable-length quantity: at most four bytes (28 bits), as the format allows.
    bool vlq(uint32_t& v) {
        // Seven bits per byte, high bit set on all but the last: 0x81 0x48 gives (1 << 7) | 0x48 =
        // 200. A fourth byte that still has the high bit set fails.
        v = 0;
        for (int i = 0; i < 4; ++i) {
            uint8_t b;
            if (!u8(b)) return false;
            v = (v << 7) | (b & 0x7F);
            if (!(b & 0x80)) return true;
        }
        return false;
    }
};

struct Raw {
    uint64_t tick;
    uint32_t order;  // position in the file, to keep simultaneous events in file order
    uint8_t status, data1, data2;
    uint32_t tempo;  // non-zero: a tempo change (microseconds per quarter note)
};

bool fail(std::string* why, const char* what) {
    if (why) *why = what;
    return false;
}

// Appends to `out` and only ever raises `end_tick`, so calls for successive tracks build up one
// song. After a failure `out` may hold part of the track.
bool read_track(std::string_view chunk, std::vector<Raw>& out, uint32_t& order, uint64_t& end_tick,
                std::string* why) {
    Reader r{chunk};
    uint64_t tick = 0;
    uint8_t running = 0;
    while (r.left(1)) {
        uint32_t delta;
        if (!r.vlq(delta)) return fail(why, "a track ends inside an event time");
        tick += delta;
        uint8_t b;
        if (!r.u8(b)) return fail(why, "a track ends inside an event");
        if (b == 0xFF) {  // meta event
            uint8_t type;
            uint32_t len;
            if (!r.u8(type) || !r.vlq(len) || !r.left(len)) return fail(why, "a meta event is truncated");
            if (type == 0x51) {
                if (len != 3) return fail(why, "a tempo event is not three bytes long");
                uint32_t tempo = 0;
                // Cannot fail, as the length was checked above; it also moves past the data, which
                // the other branch does by hand.
                r.be(3, tempo);
                if (tempo == 0) return fail(why, "a tempo of zero");
                out.push_back({tick, order++, 0, 0, 0, tempo});
            } else {
                r.at += len;
            }
            // Meta events count too, so silence before the end-of-track mark is part of the song's
            // length.
            end_tick = std::max(end_tick, tick);
            if (type == 0x2F) break;  // end of track: anything after it is ignored
            continue;
        }
        if (b == 0xF0 || b == 0xF7) {  // system exclusive: skipped
            uint32_t len;
            if (!r.vlq(len) || !r.left(len)) return fail(why, "a system-exclusive event is truncated");
            r.at += len;
            // A data byte straight after this event is refused, whereas a meta event leaves the
            // running status in force.
            running = 0;
            end_tick = std::max(end_tick, tick);
            continue;
        }
        uint8_t status;
        uint8_t d1;
        if (b & 0x80) {
            if (b >= 0xF0) return fail(why, "a system message inside a track");
            status = b;
            if (!r.u8(d1)) return fail(why, "a channel event is truncated");
        } else {
            // A first byte below 0x80 is already data: after 0x90 60 100, the bytes 60 0 make
            // another 0x90 event.
            if (!running) return fail(why, "running status without a status byte");
            status = running;
            d1 = b;
        }
        running = status;
        uint8_t d2 = 0;
        const uint8_t kind = status & 0xF0;
        // Program change and channel pressure carry one data byte, so `d2` stays 0 for them.
        if (kind != 0xC0 && kind != 0xD0 && !r.u8(d2)) return fail(why, "a channel event is truncated");
        if ((d1 | d2) & 0x80) return fail(why, "a data byte above 127");
        out.push_back({tick, order++, status, d1, d2, 0});
        end_tick = std::max(end_tick, tick);
    }
    return true;
}

}  // namespace

std::optional<SmfSong> parse_smf(std::string_view bytes, uint32_t freq, std::string* why) {
    if (freq == 0) return fail(why, "no output rate"), std::nullopt;
    Reader r{bytes};
    uint32_t len, format, ntracks, division;
    if (bytes.substr(0, 4) != "MThd") return fail(why, "not a MIDI file"), std::nullopt;
    r.at = 4;
    // At least six bytes are assured here, so the three reads below cannot fail; a longer header
    // is skipped through `header_end`.
    if (!r.be(4, len) || len < 6 || !r.left(len)) return fail(why, "the header is truncated"), std::nullopt;
    const size_t header_end = r.at + len;
    r.be(2, format);
    r.be(2, ntracks);
    r.be(2, division);
    r.at = header_end;
    if (format > 1) return fail(why, "format 2 files are not played"), std::nullopt;
    if (ntracks == 0) return fail(why, "no tracks"), std::nullopt;
    // Either case would make `den` zero below: no ticks per quarter note, or no ticks per SMPTE
    // frame.
    if ((division & 0x7FFF) == 0 || ((division & 0x8000) && (division & 0xFF) == 0))
        return fail(why, "a time division of zero"), std::nullopt;

    std::vector<Raw> raw;
    uint32_t order = 0;
    uint64_t end_tick = 0;
    uint32_t found = 0;
    while (found < ntracks && r.left(8)) {
        std::string_view id = bytes.substr(r.at, 4);
        r.at += 4;
        r.be(4, len);
        if (!r.left(len)) return fail(why, "a chunk is truncated"), std::nullopt;
        std::string_view chunk = bytes.substr(r.at, len);
        r.at += len;
        if (id != "MTrk") continue;  // unknown chunks are skipped, as the format asks
        ++found;
        if (!read_track(chunk, raw, order, end_tick, why)) return std::nullopt;
    }
    if (found < ntracks) return fail(why, "fewer tracks than the header announces"), std::nullopt;

    // Stable, so events on the same tick stay in track order and then file order.
    std::stable_sort(raw.begin(), raw.end(), [](const Raw& a, const Raw& b) { return a.tick < b.tick; });

    // Time in seconds is num / den. Ticks per quarter note: each tick lasts tempo / (1e6 * division)
    // seconds, the tempo changing along the way (120 bpm until the first tempo event). SMPTE: a
    // fixed frames-per-second times ticks-per-frame.
    using u128 = unsigned __int128;
    const bool smpte = division & 0x8000;
    // The high byte is a negative frame rate: 0xE728 gives (256 - 231) * 40 = 1000 ticks per
    // second.
    const uint64_t den = smpte ? uint64_t(256 - ((division >> 8) & 0xFF)) * (division & 0xFF)
                               : uint64_t(1000000) * division;
    uint64_t tempo = smpte ? 1 : 500000;
    u128 num_at_last = 0;
    uint64_t tick_at_last = 0;
    // Needs a tick no earlier than `tick_at_last`, or the unsigned difference wraps. Rounds down:
    // with division 480 and the default tempo, tick 480 is 240000000 / 480000000 = 0.5 s, frame
    // 22050 at 44100 Hz.
    auto frame_of = [&](uint64_t tick) {
        u128 num = num_at_last + u128(tick - tick_at_last) * tempo;
        return static_cast<uint64_t>(num * freq / den);
    };
    SmfSong song;
    song.events.reserve(raw.size());
    for (const Raw& e : raw) {
        if (e.tempo) {
            if (!smpte) {
                // The time up to here must be added at the old tempo before it is replaced.
                // Keeping the undivided numerator stops rounding errors from piling up over many
                // tempo changes.
                num_at_last += u128(e.tick - tick_at_last) * tempo;
                tick_at_last = e.tick;
                tempo = e.tempo;
            }
            continue;
        }
        song.events.push_back({frame_of(e.tick), e.status, e.data1, e.data2});
    }
    song.end_frame = frame_of(std::max(end_tick, tick_at_last));
    return song;
}

}  // namespace kerv_midi
