// Non-blocking, bounded reads of the virtual drives' files.
#include "regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vcd {

int open_regular(const std::filesystem::path& path, std::string& fault) {
    // O_NONBLOCK only matters for what is not a regular file: open returns at once and fstat
    // tells what it is.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        fault = std::strerror(errno);
        return -1;
    }
    struct stat st{};
    if (fstat(fd, &st) != 0) {
        fault = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        fault = "not a regular file";
        ::close(fd);
        return -1;
    }
    // Back to ordinary reads: a regular file never blocks, and the flag means nothing to pread.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

std::optional<std::string> read_regular(const std::filesystem::path& path, size_t limit, std::string& fault) {
    int fd = open_regular(path, fault);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            fault = std::strerror(errno);
            ::close(fd);
            return std::nullopt;
        }
        if (r == 0) break;
        // The size was not trusted up front: the file may grow while it is read.
        if (out.size() + size_t(r) > limit) {
            fault = limit % (size_t{1} << 20) == 0 ? "larger than " + std::to_string(limit >> 20) + " MiB"
                                                   : "larger than " + std::to_string(limit) + " bytes";
            ::close(fd);
            return std::nullopt;
        }
        out.append(buf, size_t(r));
    }
    ::close(fd);
    return out;
}

}  // namespace vcd
