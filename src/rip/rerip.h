// A re-rip of a disc whose complete archive lies in the album folder: the new rip works in a
// staging folder beside it, and only when it has everything does it replace the old archive as a
// whole. A failed, aborted or killed re-rip leaves the old archive byte for byte as it was, and
// its own files (its rip log, the tracks a resume takes over) in the staging folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace rip_worker {

inline constexpr const char* STAGING_SUFFIX = " (Kerv re-rip)";

// The staging folder of `album`: the sibling "<album> (Kerv re-rip)", or "Kerv re-rip" inside the
// output root when the album folder is the root itself (nothing goes outside the chosen folder).
std::filesystem::path staging_folder(const std::filesystem::path& album, const std::filesystem::path& root);

// Creates the staging folder, without following a link. One that an interrupted re-rip left (a
// real folder) is taken again, so that its tracks resume. Throws kerv_hardening::PreflightError
// with a sentence when it cannot be made.
void make_staging(const std::filesystem::path& staging);

// The names of the old archive's files in `album`: what its manifest lists (tracks, cue sheet,
// report, hidden track, de-emphasised copies, ReplayGain report) and the album documents.
std::vector<std::string> archive_file_names(const std::filesystem::path& album);

// Moves the files of `staging` into `album` in place of the old archive. First every old file
// (the names in `old_names`, and any file that a staged file would replace) goes into a new hidden
// folder in `album`, then every staged file comes in. A step that fails puts everything back
// where it was and throws kerv::OsError. undo() does the same later; finish() removes the old
// files and the (then empty) staging folder. An object that goes without finish() undoes.
class ArchiveSwap {
public:
    ArchiveSwap(std::filesystem::path album, std::filesystem::path staging, std::vector<std::string> old_names);
    ~ArchiveSwap();
    ArchiveSwap(const ArchiveSwap&) = delete;
    ArchiveSwap& operator=(const ArchiveSwap&) = delete;

    void swap();
    void undo() noexcept;
    void finish() noexcept;

private:
    std::filesystem::path album_, staging_, aside_;
    std::vector<std::string> old_names_;
    std::vector<std::string> set_aside_;  // old files now in aside_
    std::vector<std::string> moved_in_;   // staged files now in album_
};

// Settles a swap that a killed program left half done in `album` (a hidden aside folder is still
// there). When the new manifest was written, the new archive is whole and the old files go;
// otherwise every file the swap had moved in goes back to `staging` (where the checkpoint looks
// for it) and every old file back into `album`, so the old archive is whole again. Returns a line
// for the rip log for each aside folder settled; throws kerv::OsError when a move fails.
std::vector<std::string> recover_interrupted_swap(const std::filesystem::path& album,
                                                  const std::filesystem::path& staging);

// `text` with every path inside `from` made the same path inside `to`.
std::string rebased(const std::string& text, const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace rip_worker
