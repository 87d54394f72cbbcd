// The lock a rip holds on its album folder, so that a second rip (of this program or of another
// one) never writes into a folder that a rip is writing: a lock file, ".Kerv Rip.lock", in the
// album folder, created by the rip without following a link and locked with flock(2) for as long
// as the lock object lives; then removed, with the album folder and the folders above it that the
// lock created, when they stayed empty. A lock file left by a rip that was killed is taken over:
// the lock lives only as long as the process that holds it.
#pragma once

#include <filesystem>
#include <memory>

namespace rip_worker {

class AlbumLock {
public:
    static constexpr const char* LOCK_NAME = ".Kerv Rip.lock";

    // Creates `album` (and the folders above it) when missing and locks it. Throws
    // kerv_hardening::PreflightError "The album folder "<album>" is in use by another rip. ..."
    // when another lock holds it, and with the reason when the lock cannot be taken.
    explicit AlbumLock(const std::filesystem::path& album);
    // The lock on the existing folder `album` when no rip holds it; null when one does, or when
    // the folder is missing or cannot take the lock. Never throws.
    static std::unique_ptr<AlbumLock> if_free(const std::filesystem::path& album) noexcept;
    ~AlbumLock();
    AlbumLock(const AlbumLock&) = delete;
    AlbumLock& operator=(const AlbumLock&) = delete;

private:
    struct Existing {};
    AlbumLock(const std::filesystem::path& album, Existing);
    void take();

    std::filesystem::path album_;
    std::filesystem::path created_;  // the topmost folder this lock created, empty when none
    int dir_ = -1;
    int fd_ = -1;
};

}  // namespace rip_worker
