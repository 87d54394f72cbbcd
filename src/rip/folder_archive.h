// What an album folder already holds of an earlier rip: nothing, the archive of this disc, or
// the archive of another disc. A rip never replaces the files of another disc: it refuses to
// start when the album folder holds another disc's manifest, or when the output folder's
// checkpoint belongs to another disc whose finished tracks lie in the album folder.
//
// Stored files are read as every stored file is (regular files only, opened without following
// a link and without blocking, bounded in size); one that cannot be read or understood counts as
// another disc's, since nothing shows that it is this disc's.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace rip_worker {

// What tells one disc from another, as this rip knows it. Empty members are unknown.
struct DiscMarks {
    std::string musicbrainz_disc_id;      // g.musicbrainz_discid
    std::string accuraterip_disc_id;      // the AccurateRip disc ID text
    nlohmann::json toc_entries;           // `toc_entries` of the disc's features (a list)
    std::vector<std::int64_t> track_lengths;  // bytes per track, list order
};

struct FolderArchive {
    enum class Holds { nothing, this_disc, another_disc, unreadable };
    Holds holds = Holds::nothing;
    std::string disc_id;  // the other disc's ID, when the file names one
    std::string why;      // why an unreadable file could not be used
};

// The archive manifest in `album`, compared with `ours`: the same disc when every disc ID and
// table of contents that both name agree and at least one of them is named by both.
FolderArchive manifest_in_folder(const std::filesystem::path& album, const DiscMarks& ours);

// The sentence that stops a rip into `album`, or nullopt when the rip may go on: the album
// folder's manifest is another disc's (or unreadable), or the checkpoint at `checkpoint` belongs
// to another disc and lists a finished track inside `album`.
std::optional<std::string> foreign_archive(const std::filesystem::path& album, const std::filesystem::path& checkpoint,
                                           const DiscMarks& ours);

}  // namespace rip_worker
