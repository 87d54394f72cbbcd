// The disc a rip was prepared for, and the check that it is still the disc in the drive.
//
// The preparation records the disc's identity once: its table of contents (track count, each
// entry's start, the lead-out), each track's length as the drive reports it, its disc ID and
// catalog number, and the layer's count of media changes when the CD library offers one. Before
// each track, before a read track is handed to its commit, and before the finalisation, the rip
// reads them again: anything different, or a drive that no longer reports a disc, means the disc
// was changed (or taken out), and the rip fails with DISC_CHANGED_TEXT before anything of the other
// disc is committed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cd/pycda.h"
#include "core/errors.h"

namespace rip_worker {

inline constexpr const char* DISC_CHANGED_TEXT =
    "The disc in the drive was changed during the rip. Insert the original disc and rip again; Kerv resumes "
    "after the tracks it has already finished.";

struct DiscIdentity {
    bool present = false;                       // the drive reported a disc and its table
    int64_t track_count = 0;
    std::vector<std::array<int64_t, 3>> toc;    // (track number, control bits, LBA), lead-out included
    std::vector<int64_t> lengths;               // bytes of each track; -1 where the drive has none
    std::optional<std::string> disc_id;         // the MusicBrainz disc ID
    std::optional<std::string> catalog;         // the UPC/EAN
    std::optional<uint64_t> media_changes;      // the layer's count of insertions and removals
    bool operator==(const DiscIdentity&) const = default;
};

// What the drive reports now. Never throws: whatever cannot be read stays empty, and a drive
// without a disc (or without a table of contents) gives `present` false.
DiscIdentity read_disc_identity(const pycda::Binding& cd, DWORD drive);

// The rip's failure when the disc in the drive is not the prepared one.
class DiscChanged : public kerv::IoError {
public:
    DiscChanged() : kerv::IoError(DISC_CHANGED_TEXT) {}
};

// Throws DiscChanged unless what the drive reports now is what `prepared` recorded.
void check_same_disc(const DiscIdentity& prepared, const pycda::Binding& cd, DWORD drive);

}  // namespace rip_worker
