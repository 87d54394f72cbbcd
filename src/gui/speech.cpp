#include "gui/speech.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

// Types and declarations only: the library itself is loaded at run time.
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

// libspeechd's calls, looked up in the library loaded at run time. The library stays loaded
// until the process ends.
struct SpeechdCalls {
    decltype(&spd_open2) open2 = nullptr;
    decltype(&spd_say) say = nullptr;
    decltype(&spd_cancel) cancel = nullptr;
    decltype(&spd_close) close = nullptr;
};

constexpr const char* kSpeechdLibrary = "libspeechd.so.2";

// Loads libspeechd (or the file named by KERV_SPEECH_LIBRARY). A missing library or call is a
// diagnostic line on standard output and no speech-dispatcher for this speaker.
std::optional<SpeechdCalls> load_speechd() {
    const char* name = std::getenv("KERV_SPEECH_LIBRARY");
    if (!name || !*name) name = kSpeechdLibrary;
    dlerror();
    void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        std::printf("Speech: %s could not be loaded (%s); the program runs without speech.\n", name,
                    why ? why : "unknown error");
        std::fflush(stdout);
        return std::nullopt;
    }
    SpeechdCalls calls;
    calls.open2 = reinterpret_cast<decltype(calls.open2)>(dlsym(handle, "spd_open2"));
    calls.say = reinterpret_cast<decltype(calls.say)>(dlsym(handle, "spd_say"));
    calls.cancel = reinterpret_cast<decltype(calls.cancel)>(dlsym(handle, "spd_cancel"));
    calls.close = reinterpret_cast<decltype(calls.close)>(dlsym(handle, "spd_close"));
    if (!calls.open2 || !calls.say || !calls.cancel || !calls.close) {
        std::printf("Speech: %s lacks the calls of libspeechd; the program runs without speech.\n", name);
        std::fflush(stdout);
        return std::nullopt;
    }
    return calls;
}

bool autospawn_wanted() {
    const char* value = std::getenv("KERV_SPEECH_AUTOSPAWN");
    return !(value && std::string(value) == "0");
}

using Clock = std::chrono::steady_clock;

struct Message {
    std::string text;
    bool interrupt;
};

// What the GUI thread and the speech worker share. The worker holds the mutex only to take
// a message or to record an outcome, never during a call into libspeechd, so speak() never
// waits for the service.
struct SpeechChannel {
    enum class Phase { connecting, ready, gone };

    // At most this many messages wait; when more come, the two oldest are merged into one
    // (read one after the other), so none is lost. An interrupting message replaces all of
    // them (they would be cancelled by it anyway).
    static constexpr size_t kQueueLimit = 32;

    std::mutex mutex;
    std::condition_variable work;     // the worker waits here for messages
    std::condition_variable settled;  // drain() waits here
    std::deque<Message> queue;
    Phase phase = Phase::connecting;
    Clock::time_point connect_started = Clock::now();
    bool busy = false;     // the worker is handing a message to the service
    bool closing = false;  // the speaker is gone: the worker closes and ends

    bool idle() const { return phase != Phase::connecting && queue.empty() && !busy; }
};

// The speech worker: connects, then speaks what is queued until the speaker goes or the
// connection fails. Runs on its own detached thread; it owns the connection.
class DispatcherWorker {
public:
    DispatcherWorker(std::shared_ptr<SpeechChannel> channel, SpeechdCalls calls, bool autospawn)
        : channel_(std::move(channel)), calls_(calls), autospawn_(autospawn) {}

    void run() {
        connect();
        {
            std::lock_guard lock(channel_->mutex);
            if (!conn_ || channel_->closing) {
                channel_->phase = SpeechChannel::Phase::gone;
                channel_->queue.clear();
            } else {
                channel_->phase = SpeechChannel::Phase::ready;
            }
            channel_->settled.notify_all();
        }
        while (conn_) {
            Message message;
            {
                std::unique_lock lock(channel_->mutex);
                channel_->work.wait(lock, [this] { return channel_->closing || !channel_->queue.empty(); });
                if (channel_->closing) break;
                message = std::move(channel_->queue.front());
                channel_->queue.pop_front();
                channel_->busy = true;
            }
            const bool ok = say(message);
            std::lock_guard lock(channel_->mutex);
            channel_->busy = false;
            if (!ok) {
                channel_->phase = SpeechChannel::Phase::gone;
                channel_->queue.clear();
            }
            channel_->settled.notify_all();
            if (!ok) break;
        }
        close();
    }

private:
    static constexpr time_t kReplyTimeoutSeconds = 2;

    void connect() {
        SigpipeGuard guard;
        char* error = nullptr;
        conn_ = calls_.open2("kerv-cd-vizoro", "main", nullptr, SPD_MODE_SINGLE, nullptr, autospawn_ ? 1 : 0,
                             &error);
        std::free(error);
        if (!conn_) return;
        const timeval limit{kReplyTimeoutSeconds, 0};
        setsockopt(conn_->socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(conn_->socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }

    // Priority "message": not cancelled by the screen reader's own messages (see speech.h).
    bool say(const Message& message) {
        SigpipeGuard guard;
        return (!message.interrupt || calls_.cancel(conn_) == 0) &&
               calls_.say(conn_, SPD_MESSAGE, message.text.c_str()) >= 0;
    }

    void close() {
        if (!conn_) return;
        SigpipeGuard guard;
        calls_.close(conn_);
        conn_ = nullptr;
    }

    std::shared_ptr<SpeechChannel> channel_;
    SpeechdCalls calls_;
    bool autospawn_;
    SPDConnection* conn_ = nullptr;
};

// Starts the worker with every signal blocked, so that the process's signals always reach the
// GUI thread and a write to a dead service never raises SIGPIPE there. Throws
// std::system_error when no thread can be made.
void start_worker(std::shared_ptr<SpeechChannel> channel, const SpeechdCalls& calls) {
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    try {
        std::thread([worker = DispatcherWorker(std::move(channel), calls, autospawn_wanted())]() mutable {
            worker.run();
        }).detach();
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

class SystemSpeaker final : public Speaker {
public:
    SystemSpeaker(std::shared_ptr<SpeechChannel> channel, std::unique_ptr<SpeechLog> log)
        : channel_(std::move(channel)), log_(std::move(log)) {}

    // The worker may be stuck in a call that never returns: it is told to end, never waited
    // for. It holds the channel itself.
    ~SystemSpeaker() override {
        if (!channel_) return;
        std::lock_guard lock(channel_->mutex);
        channel_->closing = true;
        channel_->queue.clear();
        channel_->work.notify_all();
    }

    void speak(const std::string& text, bool interrupt) override {
        {
            std::lock_guard lock(log_mutex_);
            if (log_) log_->write_line(text, interrupt);
        }
        if (!channel_) return;
        std::lock_guard lock(channel_->mutex);
        auto& ch = *channel_;
        if (ch.phase == SpeechChannel::Phase::gone) return;
        if (ch.phase == SpeechChannel::Phase::connecting &&
            Clock::now() - ch.connect_started >= kConnectLimit) {
            ch.queue.clear();  // the connection is overdue: nothing waits for it
            return;
        }
        if (interrupt) ch.queue.clear();
        if (ch.queue.size() >= SpeechChannel::kQueueLimit) {
            Message oldest = std::move(ch.queue.front());
            ch.queue.pop_front();
            ch.queue.front().text = oldest.text + " " + ch.queue.front().text;
            ch.queue.front().interrupt = oldest.interrupt;
        }
        ch.queue.push_back(Message{text, interrupt});
        ch.work.notify_one();
    }

    bool drain(std::chrono::milliseconds limit) override {
        if (!channel_) return true;
        std::unique_lock lock(channel_->mutex);
        return channel_->settled.wait_for(lock, limit, [this] { return channel_->idle(); });
    }

private:
    std::shared_ptr<SpeechChannel> channel_;  // null without speech-dispatcher
    std::mutex log_mutex_;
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
        std::shared_ptr<SpeechChannel> channel;
        if (const auto calls = load_speechd()) {
            channel = std::make_shared<SpeechChannel>();
            try {
                start_worker(channel, *calls);
            } catch (const std::exception& error) {
                std::printf("Speech: no thread for speech-dispatcher (%s); the program runs without speech.\n",
                            error.what());
                std::fflush(stdout);
                channel.reset();
            }
        }
        if (!channel && !log) return nullptr;
        return std::make_unique<SystemSpeaker>(std::move(channel), std::move(log));
    } catch (...) {
        return nullptr;
    }
}
