// Checks a rip must pass before the first sector is read, and the sentences that turn
// operating-system failures into something a user can act on. Every check returns a value or
// throws PreflightError with one finished English sentence; nothing here shows, logs or speaks.
#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kerv_process {
class ChildProcess;
}

namespace kerv_hardening {

class PreflightError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct FreeSpaceCheck {
    long long required = 0;   // bytes the rip needs
    long long available = 0;  // free bytes found on the volume
    bool operator==(const FreeSpaceCheck&) const = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(FreeSpaceCheck, required, available)

inline constexpr long long DEFAULT_SAFETY_BYTES = 268435456;  // 256 MiB on top of every estimate
inline constexpr double WAV_FACTOR = 2.15;
inline constexpr double FLAC_FACTOR = 1.65;
inline constexpr double OTHER_FACTOR = 1.35;
inline constexpr long long BYTES_PER_GB = 1073741824;
// How long the encoder check may take: as long as the encoder itself is given to take a chunk of
// audio (two minutes). On a slow or memory-starved machine ffmpeg's start alone can take more
// than ten seconds, and the rip must not fail for that when its encodes would have succeeded.
inline constexpr std::chrono::milliseconds FFMPEG_PROBE_TIMEOUT{120000};
inline constexpr std::string_view WRITE_TEST_PREFIX = ".kerv-write-test-";
inline constexpr std::string_view WRITE_TEST_CONTENT = "KERV";

// Track byte lengths as the CD library reports them; an absent or negative entry counts as 0,
// and no list at all as an empty one.
using TrackLengths = std::optional<std::vector<std::optional<long long>>>;

// Returns `path` unchanged when it names an existing regular file (a folder does not count);
// else throws "<label> is missing. Kerv cannot rip until it is installed or bundled correctly."
std::string require_executable(const std::optional<std::string>& path, const std::string& label);

// Makes the folder (with its parents) and proves it writable with a probe file that is always
// removed again. Returns the folder as an absolute, lexically normal path (a relative path is
// taken from the current folder; an empty one is the current folder).
std::filesystem::path verify_writable_directory(const std::filesystem::path& path);

// Bytes free to this user on the volume that holds `path`. Throws kerv::OsError.
long long free_bytes(const std::filesystem::path& path);

long long estimate_pcm_bytes(const TrackLengths& track_lengths);

long long required_free_bytes(const TrackLengths& track_lengths,
                              const std::optional<std::string>& output_format,
                              long long safety_bytes = DEFAULT_SAFETY_BYTES);

// Compares what the rip needs with free_bytes(path); throws PreflightError when short.
FreeSpaceCheck verify_free_space(const std::filesystem::path& path, const TrackLengths& track_lengths,
                                 const std::optional<std::string>& output_format);
// The same decision for a free-space figure already known.
FreeSpaceCheck verify_free_space(long long available, const TrackLengths& track_lengths,
                                 const std::optional<std::string>& output_format);

// Runs "<ffmpeg> -hide_banner -version". A bare name is found by kerv_process::find_program
// (the "ffmpeg" folder beside the program, then PATH; never the working folder), checked there
// and run by the absolute path found. True on exit status 0; PreflightError when the program
// is missing or fails; kerv::TimeoutError (not a PreflightError) when it outlives `timeout`;
// kerv::OsError when it cannot be started.
bool verify_ffmpeg_works(const std::optional<std::string>& ffmpeg,
                         std::chrono::milliseconds timeout = FFMPEG_PROBE_TIMEOUT);

// The same check without waiting for it: the constructor finds and checks the program at once
// (PreflightError when it is missing, kerv::OsError when it cannot be started) and starts its
// version run; finish() waits for that run's end. A rip so goes on preparing (and reading) while
// ffmpeg answers, however slow the machine. The time-out counts from the start of the run. The
// run never outlives the object: the destructor stops and reaps one still going. Start, finish
// and destroy it on one thread (a child ends with the thread that started it, kerv_process.h).
class FfmpegCheck {
public:
    explicit FfmpegCheck(const std::optional<std::string>& ffmpeg);
    ~FfmpegCheck();
    FfmpegCheck(const FfmpegCheck&) = delete;
    FfmpegCheck& operator=(const FfmpegCheck&) = delete;

    // True once the run has exited with status 0 (at once when it already did). Otherwise as
    // verify_ffmpeg_works: PreflightError "ffmpeg is present but could not start successfully.",
    // kerv::TimeoutError "<program> did not finish within <n> seconds." once `timeout` has passed
    // since the start (the run is then stopped). `stop`, asked every 50 ms while the run goes on,
    // ends the wait with kerv::InterruptedError (the run is stopped). A second call gives the
    // first call's answer without waiting again.
    bool finish(std::chrono::milliseconds timeout = FFMPEG_PROBE_TIMEOUT, const std::function<bool()>& stop = {});

    // True when the run has ended and finish() would not wait (for callers that only want a
    // result already there).
    bool ended();

private:
    std::string program_;
    std::unique_ptr<kerv_process::ChildProcess> child_;
    std::chrono::steady_clock::time_point started_;
    std::optional<std::string> failure_;  // the first finish()'s error text, once known
    bool timed_out_ = false;
    bool settled_ = false;
};

// The user's sentence for an error that ended a rip. Never throws.
std::string classify_os_error(const std::exception& exc);

}  // namespace kerv_hardening
