/*
 * Tests what a rip depends on before it starts, and words the system error that ends one. The
 * folder check makes a real write, and the space check scales the track bytes by output format and
 * compares them with the volume's free blocks. The ffmpeg check is split: the constructor starts
 * the run and finish() waits for it, so the caller can work in between, while verify_ffmpeg_works
 * does both in one call. Once finish() has settled a result, it is kept and given again on later
 * calls.
 */
#include "core/kerv_hardening.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <fcntl.h>
#include <initializer_list>
#include <random>
#include <sys/statvfs.h>
#include <system_error>
#include <unistd.h>

#include "core/errors.h"
#include "core/fsutil.h"
#include "core/kerv_process.h"

namespace fs = std::filesystem;

namespace kerv_hardening {
namespace {

// The absolute, lexically normal form; an empty path is the current folder.
fs::path absolute_form(const fs::path& path) {
    // Works on the text alone: "/a/b/../c/" becomes "/a/c/" and, after the next line, "/a/c".
    // Symbolic links are not resolved. The root has no file name either, so it is left out of the
    // trimming.
    fs::path p = fs::absolute(path.empty() ? fs::path(".") : path).lexically_normal();
    if (!p.has_filename() && p != p.root_path()) p = p.parent_path();  // drop a trailing "/"
    return p;
}

std::string random_hex() {
    std::random_device rd;
    const uint64_t v = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    // Sixteen hex digits for the 64 bits, plus the closing NUL.
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

[[noreturn]] void not_writable(int err, const fs::path& probe) {
    throw PreflightError("The output directory is not writable: " +
                         std::string(kerv::OsError::from_errno(err, probe.string()).what()));
}

// Removes the probe when it goes out of scope, whatever happened; a failed removal is silent.
struct ProbeRemover {
    // Only a reference, so the path must be declared before the remover and stay unchanged while
    // it lives.
    const fs::path& probe;
    ~ProbeRemover() { ::unlink(probe.c_str()); }
};

// Writes the probe's content through `fd`, the descriptor of its exclusive creation, and closes
// it: the probe is never opened again by its name, which by then may name something else.
void write_probe(int fd, const fs::path& probe) {
    std::string_view rest = WRITE_TEST_CONTENT;
    while (!rest.empty()) {
        // A write may take fewer bytes than asked: if 3 of the 4 go out, the next round sends the
        // last one.
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of 0 bytes sets no errno, so EIO stands in for it. The value is saved before
            // close, which may overwrite errno.
            int e = n < 0 ? errno : EIO;
            ::close(fd);
            not_writable(e, probe);
        }
        rest.remove_prefix(static_cast<size_t>(n));
    }
    (void)::fsync(fd);  // a file system that refuses to commit to the device still passes
    // Some file systems report a failed write only at close, so its result counts as part of the
    // test.
    if (::close(fd) != 0) not_writable(errno, probe);
}

bool contains(const std::string& haystack, std::string_view needle) {
    return haystack.find(needle) != std::string::npos;
}

}  // namespace

std::string require_executable(const std::optional<std::string>& path, const std::string& label) {
    std::error_code ec;
    // With the error_code overload a path that cannot be examined counts as missing instead of
    // throwing a filesystem error.
    if (!path || path->empty() || !fs::is_regular_file(*path, ec))
        throw PreflightError(label + " is missing. Kerv cannot rip until it is installed or bundled correctly.");
    return *path;
}

fs::path verify_writable_directory(const fs::path& path) {
    const fs::path root = absolute_form(path);
    try {
        kerv::fsutil::make_dirs(root);
    } catch (const kerv::OsError& e) {
        throw PreflightError("The output directory could not be created: " + std::string(e.what()));
    }

    // Exclusive creation under a random name: never reuses a file, never meets another writer.
    fs::path probe;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        probe = root / (std::string(WRITE_TEST_PREFIX) + random_hex());
        fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Only a name already taken is tried again, for attempts 0 to 7; a ninth collision, or any
        // other error at once, ends the check.
        if (fd < 0 && !(errno == EEXIST && attempt < 8)) not_writable(errno, probe);
    }
    // Set up only after the open succeeded, so a file that belongs to someone else is never
    // unlinked. From here the probe goes away even when write_probe throws.
    ProbeRemover remover{probe};
    write_probe(fd, probe);
    return root;
}

long long free_bytes(const fs::path& path) {
    const fs::path p = absolute_form(path);
    struct statvfs st{};
    // The path must already exist, so a new output folder has to be made first, as
    // verify_writable_directory does. Block counts are in units of f_frsize, not f_bsize.
    if (::statvfs(p.c_str(), &st) != 0) throw kerv::OsError::from_errno(errno, p.string());
    // The blocks available to an unprivileged user, not those kept back for root.
    return static_cast<long long>(st.f_bavail) * static_cast<long long>(st.f_frsize);
}

long long estimate_pcm_bytes(const TrackLengths& track_lengths) {
    long long total = 0;
    if (!track_lengths) return 0;
    // Lengths of 1000, none, -5 and 2000 add up to 3000.
    for (const auto& length : *track_lengths)
        if (length && *length > 0) total += *length;
    return total;
}

long long required_free_bytes(const TrackLengths& track_lengths, const std::optional<std::string>& output_format,
                              long long safety_bytes) {
    const long long pcm = estimate_pcm_bytes(track_lengths);
    std::string fmt = output_format.value_or("");
    std::transform(fmt.begin(), fmt.end(), fmt.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    double factor = OTHER_FACTOR;
    // A substring is enough, so "FLAC (level 8)" matches after lowering. "wav" is tested first, so
    // a text naming both gets the larger factor.
    if (contains(fmt, "wav")) factor = WAV_FACTOR;
    else if (contains(fmt, "flac")) factor = FLAC_FACTOR;
    // For 700,000,000 PCM bytes as WAV this is 1,505,000,000 + 268,435,456 = 1,773,435,456 with
    // the default margin. Without tracks only the margin remains.
    return static_cast<long long>(static_cast<double>(pcm) * factor) + safety_bytes;
}

FreeSpaceCheck verify_free_space(long long available, const TrackLengths& track_lengths,
                                 const std::optional<std::string>& output_format) {
    const long long needed = required_free_bytes(track_lengths, output_format);
    // Exactly the needed amount passes. Both figures are rounded to two decimals in the message,
    // so a shortage of a few bytes can show the same number twice.
    if (available < needed) {
        char buf[256];
        std::snprintf(buf, sizeof buf,
                      "Not enough free disk space. Kerv wants at least %.2f GB free for this rip including "
                      "temporary-file safety margin, but only %.2f GB is available.",
                      static_cast<double>(needed) / static_cast<double>(BYTES_PER_GB),
                      static_cast<double>(available) / static_cast<double>(BYTES_PER_GB));
        throw PreflightError(buf);
    }
    return FreeSpaceCheck{needed, available};
}

FreeSpaceCheck verify_free_space(const fs::path& path, const TrackLengths& track_lengths,
                                 const std::optional<std::string>& output_format) {
    return verify_free_space(free_bytes(path), track_lengths, output_format);
}

bool verify_ffmpeg_works(const std::optional<std::string>& ffmpeg, std::chrono::milliseconds timeout) {
    FfmpegCheck check(ffmpeg);
    // Never false: finish() either returns true or throws.
    return check.finish(timeout);
}

FfmpegCheck::FfmpegCheck(const std::optional<std::string>& ffmpeg) {
    // Found once, the way a run finds it, and run by the path found: the check and the run can
    // never look at two different programs.
    std::optional<std::string> found;
    if (ffmpeg && !ffmpeg->empty())
        if (std::optional<fs::path> p = kerv_process::find_program(*ffmpeg)) found = p->string();
    // When the search finds nothing, `found` is still empty and this throws the "missing" error
    // before any child is created.
    program_ = require_executable(found, "ffmpeg");
    kerv_process::ChildOptions options;
    options.feed_stdin = false;
    options.capture_stdout = false;
    options.capture_stderr = false;
    child_ = std::make_unique<kerv_process::ChildProcess>();
    // Taken before the start, so the time spent launching the program counts towards the time-out.
    started_ = std::chrono::steady_clock::now();
    child_->start({program_, "-hide_banner", "-version"}, options);
}

FfmpegCheck::~FfmpegCheck() {
    // An exception leaving a destructor would end the program, so a failed terminate is swallowed.
    try {
        if (child_) child_->terminate();
    } catch (...) {
        // The child's own destructor kills and reaps it in any case.
    }
}

// Says only that the run is over, not that it succeeded; finish() can still throw afterwards.
bool FfmpegCheck::ended() { return settled_ || child_->wait(std::chrono::milliseconds(0)); }

bool FfmpegCheck::finish(std::chrono::milliseconds timeout, const std::function<bool()>& stop) {
    if (!settled_) {
        constexpr std::chrono::milliseconds poll{50};
        const auto deadline = started_ + timeout;
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            // Rounded up so that a remainder of 0.4 ms waits 1 ms instead of spinning on zero
            // waits. It is negative when finish() is called after the deadline; the wait is then
            // 0, and a run that has already ended is still judged by its exit code.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
            if (child_->wait(std::max(std::chrono::milliseconds(0), std::min(poll, left)))) break;
            // Asked before the deadline is tested, so a stop wins when both fall in the same
            // round.
            if (stop && stop()) {
                child_->terminate();
                throw kerv::InterruptedError();
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                child_->terminate();
                timed_out_ = true;
                break;
            }
        }
        settled_ = true;
        if (timed_out_) {
            const long long ms = timeout.count();
            char buf[64];
            // 120000 ms gives "120 seconds.", 1500 gives "1.5 seconds." and 1000 gives "1 second."
            if (ms % 1000 == 0) std::snprintf(buf, sizeof buf, "%lld", ms / 1000);
            else std::snprintf(buf, sizeof buf, "%.3g", static_cast<double>(ms) / 1000.0);
            failure_ = program_ + " did not finish within " + buf + (ms == 1000 ? " second." : " seconds.");
        } else if (child_->exit_code() != 0) {
            failure_ = "ffmpeg is present but could not start successfully.";
        }
    }
    // A time-out fills failure_ too, so it must be tested first or it would surface as a
    // PreflightError.
    if (timed_out_) throw kerv::TimeoutError(*failure_);
    if (failure_) throw PreflightError(*failure_);
    return true;
}

std::string classify_os_error(const std::exception& exc) {
    // Kept apart because the same number differs in meaning: an errno of 5 does not match the
    // platform code 5 below and falls through to the error's own text.
    std::optional<int> err;
    std::optional<int> code;
    if (const auto* os = dynamic_cast<const kerv::OsError*>(&exc)) {
        err = os->err();
        code = os->platform_code();
    } else if (const auto* sys = dynamic_cast<const std::system_error*>(&exc)) {
        // On this platform both categories carry plain errno values.
        const std::error_category& cat = sys->code().category();
        // Values from other categories are not errno numbers, so they stay unset and the error's
        // own text is returned.
        if (cat == std::generic_category() || cat == std::system_category()) err = sys->code().value();
    }
    auto errno_is = [&](int v) { return err && *err == v; };
    auto code_in = [&](std::initializer_list<int> values) {
        return code && std::find(values.begin(), values.end(), *code) != values.end();
    };
    if (errno_is(28) || code_in({112})) return "The destination ran out of disk space.";
    if (errno_is(13) || code_in({5})) return "Linux denied access to the destination.";
    if (errno_is(2) || code_in({2, 3})) return "A required file or destination disappeared during the rip.";
    if (code_in({21, 1117, 1167})) return "The CD drive or storage device stopped responding or was removed.";
    return exc.what();
}

}  // namespace kerv_hardening
