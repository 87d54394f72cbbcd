// What a run cut short leaves in an album folder under the program's own temporary names, and
// its removal by the next rip into that folder. Only the temporary names of files that rip
// itself plans are removed: a folder the rip writes into may be the user's own (the output folder
// itself, when the naming template has no folder part), where another program's "Song.mp3.part"
// or "x.abcdefghijkl.tmp" is none of this program's business.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace leftovers {

// True when `name` is one of the program's own temporary names:
// - "<name>.<12 letters or digits>.tmp", a file being replaced in one step (fsutil::atomic_write:
//   the manifest, the rip log, the cue sheet, the checkpoint, the cover ...);
// - "<track>.<ext>.part", a track being encoded (ext one of flac, mp3, ogg, wav);
// - "<name>.part" for "<name>.flac", the hidden track or a de-emphasised copy being encoded
//   (temporary_file_of gives "<name>.flac"; is_own_temporary_name does not count it);
// - "<track>.<ext>.replaygain.<ext>", a track's ReplayGain copy (ext one of flac, mp3, ogg,
//   the same twice);
// - ".kerv_replaygain_concat.txt", the album's list for the ReplayGain scan.
bool is_own_temporary_name(std::string_view name);

// The name whose temporary file `name` is ("01 - A.flac" for "01 - A.flac.part"), when `name`
// is one of the program's own temporary names; nullopt otherwise (".kerv_replaygain_concat.txt"
// gives itself).
std::optional<std::string> temporary_file_of(std::string_view name);

// Removes, in `folder` only (no sub-folder is entered), every regular file whose name is one of
// the program's own temporary names of a name in `planned` (file names in that folder), and
// gives the names removed. A symbolic link, a folder or anything else under such a name is left
// alone, as is every other name. A folder that cannot be opened (missing, or a symbolic link
// itself) gives an empty list; no file-system error is thrown.
std::vector<std::string> remove_own_temporary_files(const std::filesystem::path& folder,
                                                    const std::set<std::string>& planned);

}  // namespace leftovers
