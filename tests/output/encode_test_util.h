// Helpers of the encoder tests: a decode stream whose bytes the test scripts, a program folder
// whose "ffmpeg" folder holds stand-in programs, and digests of audio.
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/errors.h"
#include <nlohmann/json.hpp>

#include "cd/pybass.h"
#include "core/kerv_paths.h"
#include "core/kerv_process.h"
#include "test_util.h"

namespace enctest {

namespace fs = std::filesystem;

// One decode stream (handle 1) of the given bytes. `ends_at` >= 0 ends the data there while the
// length query still reports the whole; `fail_at` >= 0 makes the read that reaches it fail
// with error `fail_code`.
struct FakeStream {
    pybass::Bass bass;
    std::string pcm;
    int64_t ends_at = -1;
    int64_t fail_at = -1;
    int fail_code = 37;
    int64_t pos = 0;
    int error = 0;
    int freed = 0;

    explicit FakeStream(std::string bytes) : pcm(std::move(bytes)) {
        bass.BASS_ErrorGetCode = [this] { return error; };
        bass.BASS_StreamFree = [this](HSTREAM) {
            ++freed;
            return BOOL{1};
        };
        bass.BASS_ChannelGetLength = [this](DWORD, DWORD) -> QWORD { return static_cast<QWORD>(pcm.size()); };
        bass.BASS_ChannelGetData = [this](DWORD, void* buffer, DWORD length) -> DWORD {
            const int64_t end = ends_at >= 0 ? ends_at : static_cast<int64_t>(pcm.size());
            const int64_t n = std::min<int64_t>(length, end - pos);
            if (fail_at >= 0 && pos + n > fail_at) {
                error = fail_code;
                return 0xFFFFFFFFu;
            }
            if (n <= 0) {
                error = BASS_ERROR_ENDED;
                return 0xFFFFFFFFu;
            }
            std::memcpy(buffer, pcm.data() + pos, static_cast<size_t>(n));
            pos += n;
            return static_cast<DWORD>(n);
        };
    }
};

inline void write_file(const fs::path& p, const std::string& data, bool executable = false) {
    std::ofstream(p, std::ios::binary) << data;
    if (executable) fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A program folder for the life of the object: executable_dir() points at it, and its
// "ffmpeg" folder, where the program looks first, holds what the test puts there. With
// `hide_system`, PATH names only an empty folder, so nothing is found elsewhere.
class ProgramDir {
public:
    explicit ProgramDir(bool hide_system = false) {
        fs::create_directories(dir_.path() / "ffmpeg");
        fs::create_directories(dir_.path() / "empty");
        kerv_paths::set_executable_dir_override(dir_.path());
        if (hide_system) path_.emplace("PATH", (dir_.path() / "empty").c_str());
    }
    ~ProgramDir() { kerv_paths::set_executable_dir_override(std::nullopt); }
    ProgramDir(const ProgramDir&) = delete;
    ProgramDir& operator=(const ProgramDir&) = delete;

    // A shell script under the name `name` ("ffmpeg", "ffprobe"). Scripts use absolute paths for
    // the programs they run, since PATH may be hidden.
    fs::path script(const std::string& name, const std::string& body) {
        const fs::path p = dir_.path() / "ffmpeg" / name;
        write_file(p, "#!/bin/sh\n" + body, true);
        return p;
    }
    // The system's program under the name `name`.
    void system(const std::string& name) {
        fs::create_symlink("/usr/bin/" + name, dir_.path() / "ffmpeg" / name);
    }
    const fs::path& path() const { return dir_.path(); }

private:
    TempDir dir_;
    std::optional<ScopedEnv> path_;
};

// An "ffmpeg" that first does what a local writer racing the program would do: it puts a symbolic
// link to `victim` at `name` (in place of whatever is there), then runs the real ffmpeg with its
// arguments. Planted from inside the child's own run, the link is there whatever gap the program
// leaves between making the file and the child writing it, so no test depends on timing.
inline fs::path planting_ffmpeg(ProgramDir& dir, const fs::path& name, const fs::path& victim) {
    return dir.script("ffmpeg", "/bin/ln -sfn '" + victim.string() + "' '" + name.string() +
                                    "'\nexec /usr/bin/ffmpeg \"$@\"\n");
}

inline std::string md5_hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), digest, &n, EVP_md5(), nullptr);
    std::string out;
    char buf[3];
    for (unsigned int i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", digest[i]);
        out += buf;
    }
    return out;
}

// The MD5 of a file's first audio stream decoded to 16-bit little-endian PCM, by ffmpeg.
inline std::string decoded_md5(const fs::path& file) {
    const auto r = kerv_process::run({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-i", file.string(),
                                      "-map", "0:a:0", "-c:a", "pcm_s16le", "-f", "md5", "-"});
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    std::string out = r.stdout_text;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out.rfind("MD5=", 0) == 0 ? out.substr(4) : out;
}

// ffprobe's view of a file.
inline nlohmann::json probe(const fs::path& file) {
    const auto r = kerv_process::run(
        {"/usr/bin/ffprobe", "-v", "error", "-show_format", "-show_streams", "-of", "json", file.string()});
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    return nlohmann::json::parse(r.stdout_text);
}

// A small PNG (32 x 16, red), made by ffmpeg.
inline std::string small_png(const fs::path& at) {
    const auto r = kerv_process::run({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                                      "-i", "color=red:size=32x16", "-frames:v", "1", "-c:v", "png", "-f",
                                      "image2pipe", "-"});
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    write_file(at, r.stdout_text);
    return r.stdout_text;
}

inline bool exists(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0;
}

// The sentence of the kerv::IoError that `f` throws; a test failure when it throws anything else
// or nothing.
template <typename F>
std::string io_error(F&& f) {
    try {
        f();
    } catch (const kerv::IoError& e) {
        return e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "other exception: " << e.what();
        return {};
    }
    ADD_FAILURE() << "passed";
    return {};
}

}  // namespace enctest
