// Hostile stand-ins for the files the program reads, made at test time, and a watch that keeps
// a reader stuck on a named pipe from hanging the suite.
#pragma once

#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace hostile {

namespace fs = std::filesystem;

inline void write_text(const fs::path& p, const std::string& text) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << p;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

// One kind of file that a store must refuse without hanging, crashing or filling memory.
struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool fifo = false;     // a named pipe: reading it would block
    bool folder = false;   // a folder of that name
};

// Text that would be a stored record (an object with `"schema": 1`) but for one fault.
inline std::string deep_nesting() {
    return "{\"schema\": 1, \"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
}

// The table shared by the stores. Every case is malformed for each of them.
inline std::vector<Case> cases() {
    auto text = [](std::string t) { return [t](const fs::path& p) { write_text(p, t); }; };
    return {
        {"named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, true},
        {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }, false, true},
        {"sparse file of 100 MiB", [](const fs::path& p) {
             write_text(p, "{\"schema\": 1, \"x\": \"");
             fs::resize_file(p, 100u * 1024u * 1024u);
         }},
        {"number too large for a double", text(R"({"schema": 1, "drive_offsets": {"x|y": 1e400}})")},
        {"negative number too large", text(R"({"schema": 1, "drive": -1e400})")},
        {"nesting too deep", text(deep_nesting())},
        {"truncated", text(R"({"schema": 1, "drive": 2, "outputdir": "/mu)")},
        {"not an object", text(R"([{"schema": 1}])")},
        {"byte-order mark", text("\xEF\xBB\xBF{\"schema\": 1}")},
        {"invalid UTF-8 in a string", text("{\"schema\": 1, \"x\": \"\xC3(\"}")},
        {"empty file", text("")},
    };
}

// While it lives, watches a call that must not block on the named pipe `path`: when the call
// still runs after `patience`, the watch opens the pipe's writing end and closes it again, so a
// reader stuck in open() or read() gets end-of-file, and `fired()` tells that it had to.
class PipeWatch {
public:
    explicit PipeWatch(fs::path path, std::chrono::milliseconds patience = std::chrono::seconds(3))
        : path_(std::move(path)), thread_([this, patience] { watch(patience); }) {}
    ~PipeWatch() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    PipeWatch(const PipeWatch&) = delete;
    PipeWatch& operator=(const PipeWatch&) = delete;

    bool fired() {
        std::lock_guard<std::mutex> lock(mutex_);
        return fired_;
    }

private:
    void watch(std::chrono::milliseconds patience) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (cv_.wait_for(lock, patience, [this] { return done_; })) return;
        while (!done_) {
            // Succeeds only while a reader has the pipe open (or waits in open()).
            int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                fired_ = true;
                ::close(fd);
            }
            cv_.wait_for(lock, std::chrono::milliseconds(50), [this] { return done_; });
        }
    }

    fs::path path_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    bool fired_ = false;
    std::thread thread_;
};

// Runs `call` on a file made by `c` at `path`, failing the test when it had to be freed from a
// named pipe.
template <typename F>
void without_blocking(const Case& c, const fs::path& path, F&& call) {
    if (!c.fifo) {
        call();
        return;
    }
    PipeWatch watch(path);
    call();
    EXPECT_FALSE(watch.fired()) << "the read blocked on the named pipe " << path;
}

}  // namespace hostile
