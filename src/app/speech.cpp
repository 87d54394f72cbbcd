#include "app/speech.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <libspeechd.h>

std::unique_ptr<Speaker> _accessible_speaker;

void ignore_sigpipe() {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
}

namespace {

// Keeps a SIGPIPE raised by a write in this scope from ending the process, even when nobody
// called ignore_sigpipe(): the signal is blocked for this thread and, when the write raised
// it, taken off the pending set before the old mask comes back.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask_);
    }
    ~SigpipeGuard() {
        if (!was_pending_) {
            sigset_t pending;
            sigemptyset(&pending);
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                sigset_t pipe_only;
                sigemptyset(&pipe_only);
                sigaddset(&pipe_only, SIGPIPE);
                const timespec no_wait{0, 0};
                while (sigtimedwait(&pipe_only, nullptr, &no_wait) == -1 && errno == EINTR) {
                }
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t old_mask_{};
    bool was_pending_ = false;
};

// The transcript file named by KERV_SPEECH_LOG, open for appending.
class SpeechLog {
public:
    explicit SpeechLog(const char* path)
        : fd_(::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666)) {
        if (fd_ < 0)
            std::fprintf(stderr, "Speech transcript %s cannot be opened; it is not written.\n",
                         path);
    }
    ~SpeechLog() {
        if (fd_ >= 0) ::close(fd_);
    }
    SpeechLog(const SpeechLog&) = delete;
    SpeechLog& operator=(const SpeechLog&) = delete;

    bool ok() const { return fd_ >= 0; }

    void write_line(const std::string& text, bool interrupt) {
        if (fd_ < 0) return;
        const std::string line = speech_log_line(text, interrupt) + "\n";
        SigpipeGuard guard;  // the transcript may be a pipe
        const char* p = line.data();
        size_t left = line.size();
        while (left > 0) {
            const ssize_t n = ::write(fd_, p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;  // a failing transcript does not stop speech
            }
            p += n;
            left -= static_cast<size_t>(n);
        }
    }

private:
    int fd_;
};

// One connection to speech-dispatcher. Replies are awaited at most kReplyTimeoutSeconds, so a
// daemon that hangs cannot freeze the window for long. A connection that fails once (the
// daemon died, hung or refused the message) is closed and speech-dispatcher is given up for
// the rest of the run: a reconnect could block on a half-dead daemon.
class DispatcherConnection {
public:
    ~DispatcherConnection() { close(); }

    bool open() {
        SigpipeGuard guard;
        char* error = nullptr;
        conn_ = spd_open2("kerv-cd-vizoro", "main", nullptr, SPD_MODE_SINGLE, nullptr, 1, &error);
        std::free(error);
        if (!conn_) return false;
        const timeval limit{kReplyTimeoutSeconds, 0};
        setsockopt(conn_->socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(conn_->socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        return true;
    }

    void say(const std::string& text, bool interrupt) {
        if (!conn_) return;
        SigpipeGuard guard;
        const bool ok = (!interrupt || spd_cancel(conn_) == 0) &&
                        spd_say(conn_, SPD_TEXT, text.c_str()) >= 0;
        if (!ok) close();
    }

private:
    static constexpr time_t kReplyTimeoutSeconds = 2;

    void close() {
        if (!conn_) return;
        SigpipeGuard guard;
        spd_close(conn_);
        conn_ = nullptr;
    }

    SPDConnection* conn_ = nullptr;
};

class SystemSpeaker final : public Speaker {
public:
    SystemSpeaker(std::unique_ptr<DispatcherConnection> dispatcher, std::unique_ptr<SpeechLog> log)
        : dispatcher_(std::move(dispatcher)), log_(std::move(log)) {}

    void speak(const std::string& text, bool interrupt) override {
        std::lock_guard lock(mutex_);
        if (log_) log_->write_line(text, interrupt);
        if (dispatcher_) dispatcher_->say(text, interrupt);
    }

private:
    std::mutex mutex_;
    std::unique_ptr<DispatcherConnection> dispatcher_;
    std::unique_ptr<SpeechLog> log_;
};

}  // namespace

std::string speech_log_line(const std::string& text, bool interrupt) {
    std::string line = interrupt ? "1\t" : "0\t";
    line.reserve(text.size() + 2);
    for (const char c : text) {
        switch (c) {
            case '\\': line += "\\\\"; break;
            case '\n': line += "\\n"; break;
            case '\r': line += "\\r"; break;
            case '\t': line += "\\t"; break;
            default: line += c;
        }
    }
    return line;
}

std::unique_ptr<Speaker> create_speaker() {
    try {
        std::unique_ptr<SpeechLog> log;
        if (const char* path = std::getenv("KERV_SPEECH_LOG"); path && *path) {
            log = std::make_unique<SpeechLog>(path);
            if (!log->ok()) log.reset();
        }
        auto dispatcher = std::make_unique<DispatcherConnection>();
        if (!dispatcher->open()) dispatcher.reset();
        if (!dispatcher && !log) return nullptr;
        return std::make_unique<SystemSpeaker>(std::move(dispatcher), std::move(log));
    } catch (...) {
        return nullptr;
    }
}
