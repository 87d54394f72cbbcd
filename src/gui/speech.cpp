#include "gui/speech.h"

#include <algorithm>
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
#include <vector>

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
    decltype(&spd_set_notification_on) set_notification_on = nullptr;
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
    calls.set_notification_on =
        reinterpret_cast<decltype(calls.set_notification_on)>(dlsym(handle, "spd_set_notification_on"));
    if (!calls.open2 || !calls.say || !calls.cancel || !calls.close || !calls.set_notification_on) {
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
    SpeechKind kind = SpeechKind::news;
    bool interrupt = false;
    Clock::time_point given{};
};

// A step is handed to the voice only once it has waited this long: the message that overtakes
// it (a track's verdict after its "matched AccurateRip") often comes a moment later.
constexpr auto kStepSettle = std::chrono::milliseconds(300);

// The message handed to the voice and not yet reported spoken or cancelled.
struct Spoken {
    std::vector<Message> parts;  // the messages it was made of
    size_t id = 0;               // the service's id for it; 0 until the service has answered
    Clock::time_point deadline;  // taken as spoken then, when no event has said so
    bool cut = false;            // the speaker cancelled it: its news waits again
};

// One message of the voice made of everything that waits: what interrupts first, then the
// outcomes, then the rest in the order given. Each part ends as a sentence.
std::string utterance_of(const std::vector<Message>& parts) {
    std::string text;
    for (const auto& part : parts) {
        if (!text.empty()) {
            const char last = text.back();
            if (last != '.' && last != '!' && last != '?' && last != ':' && last != ';') text += '.';
            text += ' ';
        }
        text += part.text;
    }
    return text;
}

int rank(const Message& m) { return m.interrupt ? 0 : m.kind == SpeechKind::outcome ? 1 : 2; }

// When a message handed to the voice counts as spoken without an event saying so. With events
// this only guards against one that never comes (generous: a slow voice, the screen reader's
// speech ahead of it); without them it paces the messages at an ordinary rate.
Clock::duration spoken_within(const std::string& text, bool events) {
    using std::chrono::milliseconds;
    const auto characters = static_cast<long>(text.size());
    return events ? milliseconds(20000 + 300 * characters) : milliseconds(500 + 70 * characters);
}

// What the GUI thread and the speech worker share. The worker holds the mutex only to take
// a message or to record an outcome, never during a call into libspeechd, so speak() never
// waits for the service. libspeechd's event thread records the ends it reports here too.
struct SpeechChannel {
    enum class Phase { connecting, ready, gone };

    // At most this many messages wait; when more come, the two oldest are merged into one
    // (read one after the other), so none is lost.
    static constexpr size_t kQueueLimit = 64;

    std::mutex mutex;
    std::condition_variable work;     // the worker waits here for messages and events
    std::condition_variable settled;  // drain() waits here
    std::deque<Message> queue;        // waiting for the voice
    // With the voice, oldest first: one message, and an outcome given while it is spoken.
    std::deque<Spoken> voice;
    Phase phase = Phase::connecting;
    Clock::time_point connect_started = Clock::now();
    Clock::time_point quiet_until{};  // the user's last key, plus kYieldAfterKey
    bool events = false;              // the service reports the ends of our messages
    bool cancel_wanted = false;       // what is with the voice is to be cancelled
    bool busy = false;                // the worker is in a call to the service
    bool closing = false;             // the speaker is gone: the worker closes and ends
    std::deque<size_t> ended_early;   // ends reported before the service's answer gave the id
    size_t requeued = 0;              // messages put back at the head since the last hand-over

    bool idle() const { return phase != Phase::connecting && queue.empty() && !busy; }

    bool only_steps_with_voice() const {
        for (const auto& spoken : voice)
            for (const auto& part : spoken.parts)
                if (part.kind != SpeechKind::step) return false;
        return !voice.empty();
    }
    bool outcome_waits() const {
        return std::any_of(queue.begin(), queue.end(), [](const Message& m) { return m.kind == SpeechKind::outcome; });
    }

    // The service reports the end of message `id` (mutex held).
    void ended(size_t id, bool cancelled) {
        for (size_t i = 0; i < voice.size(); ++i) {
            if (voice[i].id == id) return finish(i, cancelled);
            if (voice[i].id == 0) {
                ended_early.push_back(id);
                if (ended_early.size() > 16) ended_early.pop_front();
                return;
            }
        }
    }

    // The voice is done with message `i` (mutex held). News the speaker cut off waits again,
    // ahead of what came since, in the order it was given; a step that was cut off is not said
    // again.
    void finish(size_t i, bool cancelled) {
        Spoken& spoken = voice[i];
        if (cancelled && spoken.cut) {
            for (auto& part : spoken.parts)
                if (part.kind != SpeechKind::step) queue.insert(queue.begin() + static_cast<long>(requeued++), std::move(part));
        }
        voice.erase(voice.begin() + static_cast<long>(i));
        work.notify_all();
        settled.notify_all();
    }
};

// libspeechd reports its events without a pointer of ours: the channels that listen to it.
std::mutex& listeners_mutex() {
    static std::mutex mutex;
    return mutex;
}
std::vector<std::weak_ptr<SpeechChannel>>& listeners() {
    static std::vector<std::weak_ptr<SpeechChannel>> channels;
    return channels;
}

// On libspeechd's event thread: a message was spoken to its end or cancelled. Message ids are
// the service's own, so each channel looks for its own message among them.
void on_speech_event(size_t msg_id, size_t, SPDNotificationType type) {
    if (type != SPD_EVENT_END && type != SPD_EVENT_CANCEL) return;
    std::vector<std::shared_ptr<SpeechChannel>> channels;
    {
        std::lock_guard lock(listeners_mutex());
        auto& all = listeners();
        std::erase_if(all, [](const auto& weak) { return weak.expired(); });
        for (const auto& weak : all)
            if (auto channel = weak.lock()) channels.push_back(std::move(channel));
    }
    for (const auto& channel : channels) {
        std::lock_guard lock(channel->mutex);
        channel->ended(msg_id, type == SPD_EVENT_CANCEL);
    }
}

// The speech worker: connects, then hands the voice what waits, one message at a time, until
// the speaker goes or the connection fails. Runs on its own detached thread; it owns the
// connection.
class DispatcherWorker {
public:
    DispatcherWorker(std::shared_ptr<SpeechChannel> channel, SpeechdCalls calls, bool autospawn)
        : channel_(std::move(channel)), calls_(calls), autospawn_(autospawn) {}

    void run() {
        connect();
        auto& ch = *channel_;
        {
            std::lock_guard lock(ch.mutex);
            if (!conn_ || ch.closing) {
                ch.phase = SpeechChannel::Phase::gone;
                ch.queue.clear();
            } else {
                ch.phase = SpeechChannel::Phase::ready;
                ch.events = events_;
            }
            ch.settled.notify_all();
        }
        while (conn_ && step()) {
        }
        close();
    }

private:
    static constexpr time_t kSendTimeoutSeconds = 2;

    // Waits for the next thing to do and does it; false when the worker is to end.
    bool step() {
        auto& ch = *channel_;
        std::unique_lock lock(ch.mutex);
        for (;;) {
            if (ch.closing) return false;
            const auto now = Clock::now();
            if (ch.cancel_wanted) {
                ch.cancel_wanted = false;
                if (!ch.voice.empty()) return cancel(lock);
            }
            if (!ch.voice.empty() && now >= ch.voice.front().deadline) {
                ch.finish(0, false);  // no event came: taken as spoken
                continue;
            }
            // One message at a time; an outcome goes at once, behind at most the one being
            // spoken, so that it is heard before what the screen reader reads of the window
            // that opens with it.
            const bool voice_free = ch.voice.empty() || (ch.voice.size() == 1 && ch.outcome_waits());
            auto ready = ch.quiet_until;
            if (!ch.queue.empty() && ch.queue.back().kind == SpeechKind::step)
                ready = std::max(ready, ch.queue.back().given + kStepSettle);
            if (voice_free && !ch.queue.empty() && now >= ready) return say(lock);
            auto wake = Clock::time_point::max();
            if (!ch.voice.empty()) wake = ch.voice.front().deadline;
            if (voice_free && !ch.queue.empty()) wake = std::min(wake, ready);
            if (wake == Clock::time_point::max()) ch.work.wait(lock);
            else ch.work.wait_until(lock, wake);
        }
    }

    // Hands the voice everything that waits, as one message.
    bool say(std::unique_lock<std::mutex>& lock) {
        auto& ch = *channel_;
        Spoken spoken;
        spoken.parts.assign(std::make_move_iterator(ch.queue.begin()), std::make_move_iterator(ch.queue.end()));
        ch.queue.clear();
        ch.requeued = 0;
        std::stable_sort(spoken.parts.begin(), spoken.parts.end(),
                         [](const Message& a, const Message& b) { return rank(a) < rank(b); });
        const std::string text = utterance_of(spoken.parts);
        spoken.deadline = Clock::now() + spoken_within(text, ch.events);
        ch.voice.push_back(std::move(spoken));
        ch.ended_early.clear();
        ch.busy = true;
        lock.unlock();
        int id = -1;
        {
            // Priority "message": not cancelled by the screen reader's own messages (see speech.h).
            SigpipeGuard guard;
            id = calls_.say(conn_, SPD_MESSAGE, text.c_str());
        }
        lock.lock();
        ch.busy = false;
        if (id < 0) return give_up();
        // Nothing but the worker removes a message whose id is not known yet.
        const size_t last = ch.voice.size() - 1;
        ch.voice[last].id = static_cast<size_t>(id);
        if (std::find(ch.ended_early.begin(), ch.ended_early.end(), ch.voice[last].id) != ch.ended_early.end())
            ch.finish(last, false);
        ch.ended_early.clear();
        ch.settled.notify_all();
        return true;
    }

    // Cancels our own speech with the voice (CANCEL self: never the screen reader's).
    bool cancel(std::unique_lock<std::mutex>& lock) {
        auto& ch = *channel_;
        for (auto& spoken : ch.voice) spoken.cut = true;
        ch.busy = true;
        lock.unlock();
        bool ok = false;
        {
            SigpipeGuard guard;
            ok = calls_.cancel(conn_) == 0;
        }
        lock.lock();
        ch.busy = false;
        if (!ok) return give_up();
        // Without events nothing will report the cancel: it is done.
        if (!ch.events)
            while (!ch.voice.empty()) ch.finish(0, true);
        ch.settled.notify_all();
        return true;
    }

    // The connection failed: speech-dispatcher is given up for the rest of the run.
    bool give_up() {
        auto& ch = *channel_;
        ch.phase = SpeechChannel::Phase::gone;
        ch.queue.clear();
        ch.voice.clear();
        ch.settled.notify_all();
        return false;
    }

    void connect() {
        SigpipeGuard guard;
        char* error = nullptr;
        // Threaded: libspeechd reads the service's replies and events on a thread of its own,
        // which reports the ends of our messages.
        conn_ = calls_.open2("kerv-cd-vizoro", "main", nullptr, SPD_MODE_THREADED, nullptr, autospawn_ ? 1 : 0,
                             &error);
        std::free(error);
        if (!conn_) return;
        // A write gives up after a while. Replies are read by libspeechd's thread, which takes
        // a read that times out for a broken connection, so reads get no limit.
        const timeval limit{kSendTimeoutSeconds, 0};
        setsockopt(conn_->socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        {
            std::lock_guard lock(listeners_mutex());
            listeners().push_back(channel_);
        }
        conn_->callback_end = on_speech_event;
        conn_->callback_cancel = on_speech_event;
        events_ = calls_.set_notification_on(conn_, SPD_END) == 0 && calls_.set_notification_on(conn_, SPD_CANCEL) == 0;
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
    bool events_ = false;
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

    void speak(const std::string& text, bool interrupt) override { speak_as(text, SpeechKind::news, interrupt); }

    void speak_as(const std::string& text, SpeechKind kind, bool interrupt) override {
        {
            std::lock_guard lock(log_mutex_);
            if (log_) log_->write_line(text, interrupt);
        }
        if (!channel_) return;
        std::lock_guard lock(channel_->mutex);
        auto& ch = *channel_;
        if (ch.phase == SpeechChannel::Phase::gone) return;
        if (ch.phase == SpeechChannel::Phase::connecting && Clock::now() - ch.connect_started >= kConnectLimit) {
            ch.queue.clear();  // the connection is overdue: nothing waits for it
            return;
        }
        // A later message overtakes every step that still waits.
        std::erase_if(ch.queue, [](const Message& m) { return m.kind == SpeechKind::step; });
        // A step being spoken is wrong once an interrupting message or an outcome comes; news
        // is not.
        if ((interrupt || kind == SpeechKind::outcome) && ch.only_steps_with_voice()) ch.cancel_wanted = true;
        if (ch.queue.size() >= SpeechChannel::kQueueLimit) {
            Message oldest = std::move(ch.queue.front());
            ch.queue.pop_front();
            Message& next = ch.queue.front();
            next.text = utterance_of({oldest, next});
            next.interrupt = next.interrupt || oldest.interrupt;
            if (oldest.kind == SpeechKind::outcome) next.kind = SpeechKind::outcome;
        }
        ch.queue.push_back(Message{text, kind, interrupt, Clock::now()});
        ch.work.notify_all();
    }

    void user_acted() override {
        if (!channel_) return;
        std::lock_guard lock(channel_->mutex);
        channel_->quiet_until = Clock::now() + kYieldAfterKey;
        if (!channel_->voice.empty()) channel_->cancel_wanted = true;
        channel_->work.notify_all();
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
