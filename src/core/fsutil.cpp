#include "core/fsutil.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/errors.h"

namespace kerv {

OsError OsError::from_errno(int err, const std::string& path) {
    std::string msg = std::strerror(err);
    if (!path.empty()) msg += ": '" + path + "'";
    return OsError(err, msg, std::nullopt, path);
}

namespace fsutil {
namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

OsError not_regular(const std::filesystem::path& path) {
    return OsError(EINVAL, "Not a regular file: '" + path.string() + "'", std::nullopt, path.string());
}

OsError too_large(const std::filesystem::path& path, std::size_t max_bytes) {
    return OsError(EFBIG, "File too large (more than " + std::to_string(max_bytes) + " bytes): '" + path.string() + "'",
                   std::nullopt, path.string());
}

// A fresh, unpredictable part for a temporary file's name.
std::string random_part() {
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937_64 gen{std::random_device{}()};
    std::string out(12, ' ');
    for (char& c : out) c = kAlphabet[gen() % (sizeof kAlphabet - 1)];
    return out;
}

}  // namespace

std::string read_file(const std::filesystem::path& path, std::size_t max_bytes, Links links) {
    Fd f;
    // Non-blocking, so that a named pipe cannot hold the open; a terminal never becomes ours.
    f.fd = ::open(path.c_str(),
                  O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (links == Links::refuse ? O_NOFOLLOW : 0));
    if (f.fd < 0) throw OsError::from_errno(errno, path.string());
    struct stat st{};
    if (::fstat(f.fd, &st) != 0) throw OsError::from_errno(errno, path.string());
    if (S_ISDIR(st.st_mode)) throw OsError::from_errno(EISDIR, path.string());
    // Judged on the opened descriptor: swapping the name for something else after a check
    // cannot get a pipe or a device read.
    if (!S_ISREG(st.st_mode)) throw not_regular(path);
    const auto stated = static_cast<std::uint64_t>(st.st_size < 0 ? 0 : st.st_size);
    if (stated > max_bytes) throw too_large(path, max_bytes);

    std::string out;
    out.reserve(static_cast<std::size_t>(stated));
    char buf[65536];
    for (;;) {
        // One byte beyond the bound tells a file that grew past it from one that ends there.
        std::size_t room = max_bytes - out.size();  // never negative: more throws below
        if (room < sizeof buf) ++room;
        ssize_t n = ::read(f.fd, buf, std::min(sizeof buf, room));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OsError::from_errno(errno, path.string());
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > max_bytes) throw too_large(path, max_bytes);
    }
    // Files of the kernel's own state no size and are read to their end; a file that ends
    // before the size it had is cut short and must not pass for a whole one.
    if (out.size() < stated)
        throw OsError(EIO,
                      "The file ended early (" + std::to_string(out.size()) + " of " + std::to_string(stated) +
                          " bytes read): '" + path.string() + "'",
                      std::nullopt, path.string());
    return out;
}

std::optional<std::string> try_read_file(const std::filesystem::path& path, std::size_t max_bytes) {
    try {
        return read_file(path, max_bytes);
    } catch (const OsError&) {
        return std::nullopt;
    }
}

void atomic_write(const std::filesystem::path& path, std::string_view data, bool sync) {
    // A name of its own, created exclusively: O_EXCL never opens an existing file or follows a
    // symbolic link, so nothing planted beside the target is truncated or written through.
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        tmp = path.string() + "." + random_part() + ".tmp";
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && !(errno == EEXIST && attempt < 16)) throw OsError::from_errno(errno, tmp);
    }
    // From here on the temporary file goes again on any failure.
    auto fail = [&tmp](int err, const std::string& where) -> OsError {
        ::unlink(tmp.c_str());
        return OsError::from_errno(err, where);
    };
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            throw fail(e, tmp);
        }
        done += static_cast<size_t>(n);
    }
    if (sync) (void)::fsync(fd);  // a file system that refuses the sync is not an error
    if (::close(fd) != 0) throw fail(errno, tmp);
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw fail(errno, path.string());
}

namespace {

// The folder of `path`, opened for *at calls. A folder reached through a link the user made (an
// output folder on another disk, say) is followed like any folder, as the output path is; what
// must never be followed is a link at the file's own name, and every *at call below sees to that.
int open_folder(const std::filesystem::path& path, bool own = false) {
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (own ? O_NOFOLLOW : 0));
    if (fd < 0) throw OsError::from_errno(errno, folder.string());
    return fd;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

NewFile::NewFile(const std::filesystem::path& path, Folder folder) : path_(path), name_(path.filename().string()) {
    if (name_.empty() || name_ == "." || name_ == "..") throw OsError::from_errno(EINVAL, path.string());
    dir_ = open_folder(path, folder == Folder::own);
    // A leftover, or a link put in its place, goes; a folder stays (and fails the creation).
    if (::unlinkat(dir_, name_.c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM) {
        const int e = errno;
        ::close(dir_);
        throw OsError::from_errno(e, path.string());
    }
    int fd = ::openat(dir_, name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0 && fd < 3) {
        // A child gets it under the same number: keep it clear of its standard descriptors.
        const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        ::close(fd);
        if (high < 0) ::unlinkat(dir_, name_.c_str(), 0);
        fd = high;
    }
    if (fd < 0) {
        const int e = errno;
        ::close(dir_);
        throw OsError::from_errno(e, path.string());
    }
    fd_ = fd;
}

NewFile::~NewFile() {
    if (fd_ >= 0) ::close(fd_);
    if (dir_ >= 0) ::close(dir_);
}

std::string NewFile::child_path() const { return "/proc/self/fd/" + std::to_string(fd_); }

bool NewFile::named() const noexcept {
    struct stat mine{}, there{};
    return ::fstat(fd_, &mine) == 0 && ::fstatat(dir_, name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_file(mine, there);
}

void NewFile::commit(const std::string& target_name) {
    if (!named()) throw OsError::from_errno(ESTALE, path_.string());
    if (::renameat(dir_, name_.c_str(), dir_, target_name.c_str()) != 0)
        throw OsError::from_errno(errno, (path_.parent_path() / target_name).string());
    name_ = target_name;
    path_ = path_.parent_path() / target_name;
}

void NewFile::remove() noexcept {
    // A link put in the file's place goes too (the link, never its target); anything else that
    // took the name is not this file's to remove.
    struct stat there{};
    const bool link = ::fstatat(dir_, name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(there.st_mode);
    if (link || named()) ::unlinkat(dir_, name_.c_str(), 0);
}

void move_regular_file(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec) {
    ec.clear();
    int from_dir = -1, to_dir = -1;
    try {
        from_dir = open_folder(from);
        to_dir = open_folder(to);
    } catch (const OsError& e) {
        if (from_dir >= 0) ::close(from_dir);
        ec.assign(e.err(), std::generic_category());
        return;
    }
    const std::string from_name = from.filename().string(), to_name = to.filename().string();
    struct stat st{};
    int err = 0;
    if (::fstatat(from_dir, from_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) err = errno;
    else if (!S_ISREG(st.st_mode)) err = S_ISLNK(st.st_mode) ? ELOOP : EINVAL;
    else if (::fstatat(to_dir, to_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) err = EISDIR;
    else if (::renameat(from_dir, from_name.c_str(), to_dir, to_name.c_str()) != 0) err = errno;
    ::close(from_dir);
    ::close(to_dir);
    if (err != 0) ec.assign(err, std::generic_category());
}

std::string set_aside_suffix(const std::string& reason, std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    return "." + reason + "-" + stamp;
}

std::optional<std::filesystem::path> move_aside(const std::filesystem::path& file, const std::string& suffix,
                                                std::string& why) {
    const std::string base = file.string() + suffix;
    for (int n = 1; n <= 100; ++n) {
        const std::string target = n == 1 ? base : base + "-" + std::to_string(n);
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
        int err = errno;
        if (err == EEXIST) continue;
        if (err == EINVAL || err == ENOSYS) {
            // A file system without the no-replace rename: look first, then rename.
            std::error_code ec;
            if (std::filesystem::symlink_status(target, ec).type() != std::filesystem::file_type::not_found) continue;
            if (::rename(file.c_str(), target.c_str()) == 0) return target;
            err = errno;
        }
        why = std::strerror(err);
        return std::nullopt;
    }
    why = "every set-aside name is taken";
    return std::nullopt;
}

void make_own_folder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0777) == 0) return;
    const int err = errno;
    struct stat st{};
    if (err != EEXIST || ::lstat(folder.c_str(), &st) != 0) throw OsError::from_errno(err, folder.string());
    if (S_ISDIR(st.st_mode)) return;
    if (S_ISLNK(st.st_mode))
        throw OsError(ELOOP, "Kerv does not write its files through the link \"" + folder.string() +
                                 "\". Move or remove that link, then rip again.",
                      std::nullopt, folder.string());
    throw OsError::from_errno(ENOTDIR, folder.string());
}

void make_dirs(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) throw OsError(ec.value(), ec.message() + ": '" + path.string() + "'", std::nullopt, path.string());
    if (!std::filesystem::is_directory(path, ec))
        throw OsError::from_errno(EEXIST, path.string());
}

bool is_valid_utf8(std::string_view s) {
    size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t len;
        uint32_t cp;
        if (c < 0x80) { ++i; continue; }
        else if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
        else return false;
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

std::string write_temp_file(const std::string& prefix, std::string_view data) {
    std::string name = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    const int fd = ::mkstemp(name.data());
    if (fd < 0) throw kerv::OsError::from_errno(errno, name);
    std::string_view rest = data;
    int err = 0;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : EIO;
            break;
        }
        rest.remove_prefix(static_cast<size_t>(n));
    }
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
        ::unlink(name.c_str());
        throw kerv::OsError::from_errno(err, name);
    }
    return name;
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& file) {
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    FileStamp s;
    s.device = static_cast<std::uint64_t>(st.st_dev);
    s.inode = static_cast<std::uint64_t>(st.st_ino);
    s.size = static_cast<std::int64_t>(st.st_size);
    s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return s;
}

}  // namespace fsutil

}  // namespace kerv
