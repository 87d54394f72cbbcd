// A strict reader of Standard MIDI Files (formats 0 and 1): the channel events of every track
// merged in time order, each placed at its sample frame for a given output rate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kerv_midi {

struct SmfEvent {
    uint64_t frame;   // sample frame at which the event sounds
    uint8_t status;   // 0x80..0xEF (channel message)
    uint8_t data1;
    uint8_t data2;
};

struct SmfSong {
    std::vector<SmfEvent> events;  // in time order; events at one time keep the file's order
    uint64_t end_frame = 0;        // the last event of any track (end-of-track included)
};

// Parses `bytes` and places its events at `freq` frames per second. nullopt when the data is
// not a well-formed MIDI file (wrong header, truncated chunk or event, bad running status,
// format 2, no tracks, a time division of 0); `why` then says what was wrong.
std::optional<SmfSong> parse_smf(std::string_view bytes, uint32_t freq, std::string* why = nullptr);

}  // namespace kerv_midi
