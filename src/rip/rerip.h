// A re-rip of a disc whose complete archive lies in the album folder: the new rip builds its
// whole archive (tracks, hidden track, de-emphasised copies, cover, cue sheet, reports, log and
// manifest) in a staging folder beside it, and only then does the swap put it in place of the old
// archive: a few renames under a journal. A failed, aborted or killed re-rip leaves the old
// archive byte for byte as it was.
//
// The journal, ".Kerv re-rip swap.json" in the album folder, is written (and forced to the disk)
// before anything moves. It lists every old file the swap sets aside (into a hidden folder in the
// album folder) and every new file it moves in. Once every new file is in, the journal is marked
// complete in one rename: that is the moment the new archive replaces the old. Whoever finds a
// journal later (the next rip into the album folder, the library audit, the next start of the
// program) settles it: before that moment every file goes back where it was (the old archive
// whole in the album folder, the new files in the staging folder, where a resume takes them
// over); after it the old files and the staging folder go. Either way never a mix, and only the
// names the journal lists are touched.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "rip/folder_archive.h"

namespace rip_worker {

inline constexpr const char* STAGING_SUFFIX = " (Kerv re-rip)";
inline constexpr const char* SWAP_JOURNAL_NAME = ".Kerv re-rip swap.json";
inline constexpr const char* ASIDE_PREFIX = ".Kerv re-rip aside.";
// The new manifest's name while it waits in the staging folder: under its own name it would pass
// for an archive of its own in the library audit.
inline constexpr const char* STAGED_MANIFEST_NAME = "Kerv Archive Manifest.json.staged";
// The list of swaps under way, in the program's data folder: what the next start settles.
inline constexpr const char* PENDING_SWAPS_FOLDER = "Re-rip swaps";

// The staging folder of `album`: the sibling "<album> (Kerv re-rip)", or "Kerv re-rip" inside the
// output root when the album folder is the root itself (nothing goes outside the chosen folder).
std::filesystem::path staging_folder(const std::filesystem::path& album, const std::filesystem::path& root);

// Creates `folder` below `base` (which exists), each missing level with mkdir and each level
// entered only when it is a real folder, never a link. Throws kerv::OsError (ELOOP for a link,
// ENOTDIR for a file in the way).
void make_own_folders(const std::filesystem::path& base, const std::filesystem::path& folder);

// True when every folder strictly between `base` and `file` is a real folder, not a link: the
// program's own sub-folders of an album folder are never gone through when a link was put there.
bool no_link_between(const std::filesystem::path& base, const std::filesystem::path& file);

// What one swap does. Every path is absolute and lies inside `root`.
struct SwapPlan {
    std::filesystem::path root;     // the output folder
    std::filesystem::path album;    // the album folder: the journal's and the aside folder's place
    std::filesystem::path staging;  // the staging folder
    DiscMarks disc;                 // whose archive it is (the folder records after the swap)
    std::vector<std::filesystem::path> old_files;  // the old archive's files (those that exist are set aside)
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> new_files;  // staged -> final
};

// The whole swap, from the journal to the removal of the old files and the staging folder. On a
// failure before the new archive is complete, everything goes back where it was and
// kerv::IoError says so in a sentence of its own (the journal stays for the next start only when
// even that failed). A failure after that moment does not fail the swap: the next settle ends it.
void swap_archive(const SwapPlan& plan);

// Settles the journal in `album`, if there is one (the caller holds the album lock): returns one
// line for the rip log, empty when there was nothing to settle. Throws kerv::IoError with a
// sentence when a journal cannot be settled (then it stays).
std::vector<std::string> settle_swap(const std::filesystem::path& album);

// settle_swap when no rip holds the album folder; never throws. True when a journal was settled.
bool settle_swap_when_free(const std::filesystem::path& album) noexcept;

// Settles every swap the data folder's list names (the program's start). Never throws.
void settle_pending_swaps() noexcept;

// `text` with every path inside `from` made the same path inside `to`.
std::string rebased(const std::string& text, const std::filesystem::path& from, const std::filesystem::path& to);

// Tests: called with the name of each step of a re-rip's documents and swap, where a kill may
// fall ("document: cue sheet", "swap: set aside 01 - A.flac", ...). Empty: nothing is called.
void set_step_hook(std::function<void(const std::string&)> hook);
void reached_step(const std::string& step);

}  // namespace rip_worker
