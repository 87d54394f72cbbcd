// Exceptions shared by every subsystem. Each carries the finished English sentence that the
// caller may show to the user unchanged.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace kerv {

// A failure reported by the operating system: errno, and optionally a platform error code
// (the Windows system error numbers that the error sentences are keyed on; Linux leaves it empty).
class OsError : public std::runtime_error {
public:
    OsError(int err, std::string message, std::optional<int> platform_code = std::nullopt,
            std::string filename = {})
        : std::runtime_error(std::move(message)), errno_(err), platform_code_(platform_code),
          filename_(std::move(filename)) {}

    // The message is "<strerror>: '<path>'" (the path part only when one is given).
    static OsError from_errno(int err, const std::string& path = {});

    int err() const noexcept { return errno_; }
    std::optional<int> platform_code() const noexcept { return platform_code_; }
    const std::string& filename() const noexcept { return filename_; }

private:
    int errno_;
    std::optional<int> platform_code_;
    std::string filename_;
};

// What the program calls an I/O error: a file that could not be read or written for a reason
// other than the operating system's (short read, malformed data that must not be ignored).
class IoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A long operation noticed that the user cancelled it. Always a cancel, never a failure.
class InterruptedError : public std::runtime_error {
public:
    InterruptedError() : std::runtime_error("Rip aborted by user") {}
    explicit InterruptedError(const std::string& message) : std::runtime_error(message) {}
};

// A child process ran longer than it was allowed to.
class TimeoutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace kerv
