// A stand-in for speech-dispatcher speaking SSIP on a Unix socket, for the speech tests and the
// tests that start the real program.
#pragma once

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace fake_speechd {

// What the stand-in does with a client:
//  - answer: answers every command with success and records the commands and spoken texts;
//  - die_after_handshake: accepts one client, answers the client-name handshake, then closes
//    the connection and stops listening (the service has died: the next write meets a closed
//    socket);
//  - silent: accepts every client and never answers anything (a hung service);
//  - hang_on_speak: answers like `answer` until the first SPEAK, then never answers again.
// A client that asks for the events of its messages (SET SELF NOTIFICATION END/CANCEL on) is
// told at once that each message it speaks has ended, unless the voice is held (hold_voice()):
// then the last message stays "spoken" until end_speaking(), or until the client cancels it
// (CANCEL self), which is reported as its cancel.
enum class Mode { answer, die_after_handshake, silent, hang_on_speak };

class FakeDispatcher {
public:
    FakeDispatcher(const std::filesystem::path& socket_path, Mode mode) : mode_(mode) {
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_fd_, 4) != 0)
            std::abort();
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeDispatcher() {
        stopping_ = true;
        release();
        ::shutdown(listen_fd_, SHUT_RDWR);
        hang_up();
        if (thread_.joinable()) thread_.join();
        for (const int fd : clients_) ::close(fd);
        ::close(listen_fd_);
    }
    FakeDispatcher(const FakeDispatcher&) = delete;
    FakeDispatcher& operator=(const FakeDispatcher&) = delete;

    // While held, commands are read but neither recorded nor answered until release(): a
    // service that is slow to answer, so messages pile up on the client's side.
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }

    // While the voice is held, a message stays with the voice: no END event is sent for it.
    void hold_voice() {
        std::lock_guard lock(mutex_);
        voice_held_ = true;
    }
    // Releases the voice: the message with it has ended.
    void end_speaking() {
        std::lock_guard lock(mutex_);
        voice_held_ = false;
        if (speaking_ != 0) event(702, "END");
        speaking_ = 0;
    }
    // The id of the message with the voice while it is held, 0 for none.
    int speaking() const {
        std::lock_guard lock(mutex_);
        return speaking_;
    }

    // Ends every client connection: a client stuck waiting for an answer gets end of stream.
    void hang_up() {
        std::lock_guard lock(mutex_);
        for (const int fd : clients_) ::shutdown(fd, SHUT_RDWR);
    }

    std::vector<std::string> commands() const {
        std::lock_guard lock(mutex_);
        return commands_;
    }
    std::vector<std::string> spoken() const {
        std::lock_guard lock(mutex_);
        return spoken_;
    }
    int accepted() const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(clients_.size());
    }
    // Waits at most 10 seconds until `done(commands, spoken)` holds.
    template <typename Done>
    bool wait_for(Done done) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return done(commands_, spoken_); });
    }
    bool wait_until_dead() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return dead_; });
    }
    bool wait_until_accepted() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return !clients_.empty(); });
    }

private:
    static std::string upper(std::string s) {
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
        return s;
    }

    void serve() {
        while (!stopping_) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            {
                std::lock_guard lock(mutex_);
                clients_.push_back(fd);
                changed_.notify_all();
            }
            if (mode_ == Mode::die_after_handshake) ::shutdown(listen_fd_, SHUT_RDWR);
            handle(fd);
            if (mode_ == Mode::die_after_handshake) {
                ::shutdown(fd, SHUT_RDWR);
                std::lock_guard lock(mutex_);
                dead_ = true;
                changed_.notify_all();
                return;
            }
        }
    }

    // One line without its CR LF; false at the end of the stream.
    static bool read_line(int fd, std::string& line) {
        line.clear();
        char c;
        while (true) {
            const ssize_t n = ::read(fd, &c, 1);
            if (n <= 0) return false;
            if (c == '\n') break;
            line += c;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
    }

    static void reply(int fd, const std::string& text) {
        (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    }

    // An event about the message with the voice, to the client that asked for it (mutex held).
    void event(int code, const char* what) {
        if (event_fd_ < 0 || (code == 702 && !notify_end_) || (code == 703 && !notify_cancel_)) return;
        reply(event_fd_, std::to_string(code) + "-" + std::to_string(speaking_) + "\r\n" + std::to_string(code) +
                             "-1\r\n" + std::to_string(code) + " " + what + "\r\n");
    }

    void record(std::vector<std::string>& into, std::string text) {
        std::lock_guard lock(mutex_);
        into.push_back(std::move(text));
        changed_.notify_all();
    }

    void handle(int fd) {
        std::string line;
        while (read_line(fd, line)) {
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [this] { return !held_ || stopping_; });
            }
            const std::string cmd = upper(line);
            record(commands_, cmd);
            if (mode_ == Mode::silent) continue;
            if (cmd == "SPEAK") {
                if (mode_ == Mode::hang_on_speak) {
                    while (read_line(fd, line)) {
                    }
                    return;
                }
                reply(fd, "230 OK RECEIVING DATA\r\n");
                std::string text, data;
                while (read_line(fd, data) && data != ".") {
                    if (data.rfind("..", 0) == 0) data.erase(0, 1);
                    if (!text.empty()) text += "\n";
                    text += data;
                }
                // Recorded together with the voice's state: a test that sees the message sees it
                // with the voice.
                std::lock_guard lock(mutex_);
                spoken_.push_back(text);
                changed_.notify_all();
                const int id = ++last_id_;
                reply(fd, "225-" + std::to_string(id) + "\r\n225 OK MESSAGE QUEUED\r\n");
                event_fd_ = fd;
                speaking_ = id;
                if (!voice_held_) {
                    event(702, "END");
                    speaking_ = 0;
                }
            } else if (cmd.rfind("CANCEL", 0) == 0) {
                std::lock_guard lock(mutex_);
                reply(fd, "210 OK CANCELED\r\n");
                if (speaking_ != 0) event(703, "CANCELED");
                speaking_ = 0;
            } else if (cmd.rfind("SET SELF NOTIFICATION ", 0) == 0) {
                std::lock_guard lock(mutex_);
                const bool on = cmd.size() >= 3 && cmd.compare(cmd.size() - 3, 3, " ON") == 0;
                if (cmd.find(" END ") != std::string::npos || cmd.find(" ALL ") != std::string::npos) notify_end_ = on;
                if (cmd.find(" CANCEL ") != std::string::npos || cmd.find(" ALL ") != std::string::npos)
                    notify_cancel_ = on;
                reply(fd, "218 OK NOTIFICATION SET\r\n");
            } else if (cmd == "QUIT") {
                reply(fd, "231 HAPPY HACKING\r\n");
                return;
            } else {
                reply(fd, "208 OK\r\n");
                if (mode_ == Mode::die_after_handshake && cmd.rfind("SET SELF CLIENT_NAME", 0) == 0) return;
            }
        }
    }

    Mode mode_;
    int listen_fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool dead_ = false;
    bool held_ = false;
    bool voice_held_ = false;
    bool notify_end_ = false;
    bool notify_cancel_ = false;
    int event_fd_ = -1;
    int last_id_ = 0;
    int speaking_ = 0;
    std::vector<int> clients_;
    std::vector<std::string> commands_;
    std::vector<std::string> spoken_;
};

}  // namespace fake_speechd
