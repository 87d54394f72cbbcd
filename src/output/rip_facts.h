// What the checkpoint and the archive manifest need to know of a rip beyond the shared record
// `g`. The rip worker fills it from its AccurateRip context, the drive's identity and the CD
// library's track lengths; the output writers take nothing else from those modules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace output_files {

struct RipFacts {
    // The `text` of the DiscId held by the rip's AccurateRip context; nullopt when there is no
    // context, it holds no disc, or the text cannot be had.
    std::optional<std::string> accuraterip_disc_id;
    // The context's `offset`, the drive's read offset in samples; nullopt when it has none.
    std::optional<std::int64_t> accuraterip_offset;
    // The drive's (vendor, product) texts as `_drive_identity` gives them.
    std::pair<std::string, std::string> drive_identity;
    // The length in bytes of each track of `g.tracks`, in list order, as the CD library reports
    // it. Part of the checkpoint's identity (D11): two discs that share their placeholder titles
    // and track count still differ in their track lengths.
    std::vector<std::int64_t> track_lengths;
};

}  // namespace output_files
