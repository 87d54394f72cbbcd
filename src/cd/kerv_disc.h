// Physical facts of the disc in a drive: audio and data tracks, pre-emphasis, the table of
// contents, pregaps and the hidden-track possibility, index points, ISRC, UPC, CD-Text and the
// drive's subchannel capability.
//
// The inspection depends on nothing but the CD binding it is handed, so it runs against fakes.
// Each fact is gathered in its own step; a failing step leaves its fields at their defaults (or
// as far as it got) and the other steps go on. Optional binding operations are used only when
// the binding offers them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cd/pycda.h"
#include "core/wxg.h"

namespace kerv_disc {

// One entry of the table of contents.
struct TocEntry {
    int track = 0;    // 1..99, or 170 for the lead-out
    int adrcon = 0;   // ADR and control byte as the drive reports it
    int64_t lba = 0;  // start address in sectors
    bool operator==(const TocEntry&) const = default;
};

// One index point of a track.
struct IndexEntry {
    int index = 0;    // the index number
    int64_t lba = 0;  // the index point's address in sectors
    bool operator==(const IndexEntry&) const = default;
};

// The first track's pregap runs from absolute 00:00:00 to its INDEX 01 and so always starts with
// the lead-in: 150 sectors, two seconds, which are never audio of the disc. Hidden audio is what
// the pregap holds beyond them.
inline constexpr int64_t LEAD_IN_BYTES = 352800;

struct DiscFeatures {
    std::vector<int> pre_emphasis_tracks;           // disc track numbers, table order
    std::map<int, int64_t> pregap_bytes;            // track_index → pregap bytes (> 0)
    bool htoa_possible = false;                     // the first pregap is longer than the lead-in
    int64_t htoa_pregap_bytes = 0;                  // pregap of the first listed track
    std::vector<TocEntry> toc_entries;              // LBA table, lead-out included, ≤ 100
    std::map<int, std::vector<IndexEntry>> indexes; // track_index → index points
    std::map<int, std::string> isrc;                // track_index → ISRC
    std::string upc;
    pycda::CdText cdtext;
    bool mixed_mode = false;
    std::vector<int> data_tracks;                   // disc track numbers, table order
    std::vector<int> audio_tracks;
    std::optional<bool> subchannel_available;

    // The record with its keys in the order above; map keys as decimal text, none as null.
    nlohmann::ordered_json to_json() const;
    // Reads a record written by to_json(); missing keys keep their defaults.
    static DiscFeatures from_json(const nlohmann::json& j);
    bool operator==(const DiscFeatures&) const = default;
};

// Text of an optional byte string: empty for none, UTF-8 with invalid bytes replaced.
std::string _text(const std::optional<std::string>& value);

// Inspects the disc in `drive` through `binding`. `tracks`: the track records of the disc in
// hand (null counts as none); of each only `track_index` is read, and a record without it
// stands for the track at its list position. A list entry that is not an object, or a
// `track_index` that is not a whole number, throws std::invalid_argument.
DiscFeatures inspect_disc_features(const pycda::Binding& binding, int drive,
                                   const std::vector<wxg::TrackRecord>* tracks);
DiscFeatures inspect_disc_features(const pycda::Binding& binding, int drive,
                                   const std::vector<wxg::TrackRecord>& tracks);

// The same through the process-wide binding.
DiscFeatures inspect_disc_features(int drive, const std::vector<wxg::TrackRecord>& tracks);

// The CD library's 0-based numbers of the tracks that the disc's table of contents marks as data
// (entry i of the table is track i), in table order. Empty when the table cannot be read or the
// binding offers no way to read it; never throws.
std::vector<int64_t> data_track_indexes(const pycda::Binding& binding, int drive);

}  // namespace kerv_disc
