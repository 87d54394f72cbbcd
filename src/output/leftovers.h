// What a run cut short leaves in an album folder under the program's own temporary names, and
// its removal by the next rip into that folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace leftovers {

// True when `name` is one of the program's own temporary names:
// - "<name>.<12 letters or digits>.tmp", a file being replaced in one step (fsutil::atomic_write:
//   the manifest, the rip log, the cue sheet, the checkpoint, the cover ...);
// - "<track>.<ext>.part", a track being encoded (ext one of flac, mp3, ogg, wav);
// - "<track>.<ext>.replaygain.<ext>", a track's ReplayGain copy (ext one of flac, mp3, ogg,
//   the same twice);
// - ".kerv_replaygain_concat.txt", the album's list for the ReplayGain scan.
bool is_own_temporary_name(std::string_view name);

// Removes, in `folder` only (no sub-folder is entered), every regular file whose name is one of
// the program's own temporary names, and gives the names removed. A symbolic link, a folder or
// anything else under such a name is left alone, as is every other name. With `only_prefix`,
// only names that also begin with it are removed. A folder that cannot be opened (missing, or a
// symbolic link itself) gives an empty list; no file-system error is thrown.
std::vector<std::string> remove_own_temporary_files(const std::filesystem::path& folder,
                                                    std::string_view only_prefix = {});

}  // namespace leftovers
