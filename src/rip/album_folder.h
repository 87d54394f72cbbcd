// The one owner of a rip's album folder: everything the rip asks about where its files go and
// whose files a folder holds.
//
// - The lock: no other rip writes into the album folder while this one runs (album_lock.h).
// - A swap a killed re-rip left half done in the album folder is settled first (rerip.h).
// - Whose it is: every folder the rip will write into (the album folder and every track's
//   folder) must hold nothing of another disc, by the record in that folder (folder_archive.h).
// - Where the files go: into their folders directly, or, when the album folder holds this disc's
//   complete archive, into a staging folder that mirrors them ("<album> (Kerv re-rip)"), from
//   which the swap puts the whole new archive in place at the end.
// - The record: each file is noted in its folder's record before it is committed there, so the
//   folder always says whose it is and which names are the program's.
// - The clean-up: the temporary names of the files this rip plans are removed, no other name;
//   the staging folder keeps only the files a resume takes over.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "rip/album_lock.h"
#include "rip/folder_archive.h"
#include "rip/output_plan.h"

namespace rip_worker {

class AlbumFolder {
public:
    // Takes the album folder `album` of a rip whose files are `planned` (final paths) into the
    // output folder `root`, for the disc `marks`. Throws
    // kerv_hardening::PreflightError when another rip holds the folder or a folder holds another
    // disc's files, kerv::IoError when an interrupted swap cannot be settled.
    AlbumFolder(const std::filesystem::path& root, const std::filesystem::path& album,
                const std::vector<PlannedFile>& planned, const DiscMarks& marks);
    AlbumFolder(const AlbumFolder&) = delete;
    AlbumFolder& operator=(const AlbumFolder&) = delete;

    // The lines for the rip log that taking the folder gave (a settled swap, the re-rip's note).
    const std::vector<std::string>& log_lines() const { return lines_; }

    const std::filesystem::path& album() const { return album_; }
    // True when the rip builds its archive in the staging folder.
    bool staged() const { return staged_; }
    const std::filesystem::path& staging() const { return staging_; }

    // Where the rip writes the file whose final path is `final_path` (the same path unless staged).
    std::filesystem::path where(const std::filesystem::path& final_path) const;
    // The final path of a file the rip wrote at `written`.
    std::filesystem::path final_of(const std::filesystem::path& written) const;
    // `text` with every path where the rip writes made its final path.
    std::string final_text(const std::string& text) const;

    // Notes the file about to be committed at `written` in its folder's record (written before the
    // file, so that a folder never holds a file of the rip without saying whose it is). Safe to
    // call from two threads. Throws kerv::OsError.
    void claim(const std::filesystem::path& written);

    // Removes the temporary files of the rip's planned names that a run cut short left.
    void remove_leftovers() const;

    // Staged: the files of earlier runs in the staging folder go, except those a resume takes over
    // (`resumed`: where the rip writes them).
    void keep_only(const std::vector<std::filesystem::path>& resumed);

    // Where a failed rip's log goes: the folder of the rip's own documents.
    std::filesystem::path log_folder() const { return where(album_); }

    // Staged: the new archive replaces the old one (swap_archive). Throws kerv::IoError.
    void swap_in();

    // Not staged, at the end of a complete rip: what an earlier, unfinished run of this disc left
    // in the rip's folders under names this rip did not use (other titles, another template) goes,
    // so the folders hold this archive and nothing of a failed run; each record then lists the
    // files there. `files`: the rip's track files; the rest is what the rip claimed. Never throws.
    void tidy_in_place(const std::vector<std::filesystem::path>& files) noexcept;

private:
    // The files of this disc's archive in `folder` (its documents and what its manifest names).
    void old_archive_in(const std::filesystem::path& folder, std::vector<std::filesystem::path>& old) const;

    std::filesystem::path root_, album_, base_, staging_;
    DiscMarks marks_;
    bool staged_ = false;
    std::vector<PlannedFile> planned_;
    std::unique_ptr<AlbumLock> lock_;
    std::vector<std::string> lines_;
    mutable std::mutex mutex_;
    std::map<std::filesystem::path, std::set<std::string>> records_;  // folder -> recorded names
    std::set<std::filesystem::path> written_;                          // records this rip has written
    std::map<std::filesystem::path, std::set<std::string>> claimed_;  // folder -> names claimed by this rip
};

}  // namespace rip_worker
