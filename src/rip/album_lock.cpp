#include "rip/album_lock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "core/kerv_hardening.h"

namespace fs = std::filesystem;

namespace rip_worker {

namespace {

[[noreturn]] void cannot_lock(const fs::path& album, int err) {
    throw kerv_hardening::PreflightError("Kerv could not lock the album folder \"" + album.string() +
                                         "\": " + std::strerror(err) + ".");
}

}  // namespace

AlbumLock::AlbumLock(const fs::path& album) : album_(album) {
    // The topmost missing folder: what the lock creates, and removes again when it stays empty.
    for (fs::path p = album; !p.empty() && p != p.root_path(); p = p.parent_path()) {
        std::error_code ec;
        if (fs::symlink_status(p, ec).type() != fs::file_type::not_found) break;
        created_ = p;
    }
    std::error_code ec;
    fs::create_directories(album, ec);
    if (ec) cannot_lock(album, ec.value());
    take();
}

AlbumLock::AlbumLock(const fs::path& album, Existing) : album_(album) { take(); }

std::unique_ptr<AlbumLock> AlbumLock::if_free(const fs::path& album) noexcept {
    try {
        return std::unique_ptr<AlbumLock>(new AlbumLock(album, Existing{}));
    } catch (...) {
        return nullptr;
    }
}

void AlbumLock::take() {
    const fs::path& album = album_;
    dir_ = ::open(album.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_ < 0) cannot_lock(album, errno);
    // A lock file that is removed between our open and our flock is no lock: take the one that
    // is there again until the locked file is the one at the name.
    for (int attempt = 0; fd_ < 0; ++attempt) {
        int fd = ::openat(dir_, LOCK_NAME, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) fd = ::openat(dir_, LOCK_NAME, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && attempt < 100) continue;
        if (fd < 0) {
            const int err = errno;
            ::close(dir_);
            dir_ = -1;
            cannot_lock(album, err);
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            ::close(fd);
            ::close(dir_);
            dir_ = -1;
            if (err == EWOULDBLOCK)
                throw kerv_hardening::PreflightError("The album folder \"" + album.string() +
                                                     "\" is in use by another rip. Wait until that rip ends, or "
                                                     "choose another output folder.");
            cannot_lock(album, err);
        }
        struct stat held {}, named {};
        if (::fstat(fd, &held) == 0 && ::fstatat(dir_, LOCK_NAME, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino && S_ISREG(held.st_mode)) {
            fd_ = fd;
        } else {
            ::close(fd);
            if (attempt >= 100) {
                ::close(dir_);
                dir_ = -1;
                cannot_lock(album, EAGAIN);
            }
        }
    }
}

AlbumLock::~AlbumLock() {
    // The name goes while the lock is still held, so that no other rip locks the file we remove.
    ::unlinkat(dir_, LOCK_NAME, 0);
    ::close(fd_);
    ::close(dir_);
    if (created_.empty()) return;
    for (fs::path p = album_;; p = p.parent_path()) {
        std::error_code ec;
        if (!fs::remove(p, ec) || ec) break;  // a folder that holds anything stays
        if (p == created_) break;
    }
}

}  // namespace rip_worker
