// The speech output: transcript lines, speech-dispatcher through a stand-in daemon on a local
// socket, and a daemon that dies under the program.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "app/speech.h"
#include "test_util.h"

namespace {

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

// A stand-in for speech-dispatcher speaking SSIP on a Unix socket. It answers every command
// with success and records the commands and the spoken texts. With `die_after_handshake`, it
// accepts one client, answers the client-name handshake, and then closes the connection and
// stops listening: the daemon has died, and the client's next write meets a closed socket.
class FakeDispatcher {
public:
    FakeDispatcher(const std::filesystem::path& socket_path, bool die_after_handshake)
        : path_(socket_path), die_(die_after_handshake) {
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_fd_, 4) != 0)
            std::abort();
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeDispatcher() {
        stopping_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(listen_fd_);
    }

    std::vector<std::string> commands() const {
        std::lock_guard lock(mutex_);
        return commands_;
    }
    std::vector<std::string> spoken() const {
        std::lock_guard lock(mutex_);
        return spoken_;
    }
    // Waits until the daemon has closed its client connection.
    void wait_until_dead() {
        std::unique_lock lock(mutex_);
        dead_cv_.wait(lock, [this] { return dead_; });
    }

private:
    void serve() {
        while (!stopping_) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            if (die_) ::shutdown(listen_fd_, SHUT_RDWR);
            handle(fd);
            ::close(fd);
            if (die_) {
                std::lock_guard lock(mutex_);
                dead_ = true;
                dead_cv_.notify_all();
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

    void handle(int fd) {
        std::string line;
        while (read_line(fd, line)) {
            const std::string cmd = upper(line);
            {
                std::lock_guard lock(mutex_);
                commands_.push_back(cmd);
            }
            if (cmd == "SPEAK") {
                reply(fd, "230 OK RECEIVING DATA\r\n");
                std::string text, data;
                while (read_line(fd, data) && data != ".") {
                    if (data.rfind("..", 0) == 0) data.erase(0, 1);
                    if (!text.empty()) text += "\n";
                    text += data;
                }
                {
                    std::lock_guard lock(mutex_);
                    spoken_.push_back(text);
                }
                reply(fd, "225-1\r\n225 OK MESSAGE QUEUED\r\n");
            } else if (cmd.rfind("CANCEL", 0) == 0) {
                reply(fd, "210 OK CANCELED\r\n");
            } else if (cmd == "QUIT") {
                reply(fd, "231 HAPPY HACKING\r\n");
                return;
            } else {
                reply(fd, "208 OK\r\n");
                if (die_ && cmd.rfind("SET SELF CLIENT_NAME", 0) == 0) return;
            }
        }
    }

    std::string path_;
    bool die_;
    int listen_fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable dead_cv_;
    bool dead_ = false;
    std::vector<std::string> commands_;
    std::vector<std::string> spoken_;
};

// Restores the SIGPIPE disposition on scope exit.
class ScopedSigpipe {
public:
    explicit ScopedSigpipe(void (*handler)(int)) { old_ = std::signal(SIGPIPE, handler); }
    ~ScopedSigpipe() { std::signal(SIGPIPE, old_); }

private:
    void (*old_)(int);
};

class SpeechTest : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path socket_path = dir.path() / "speechd.sock";
    std::filesystem::path log_path = dir.path() / "speech.log";
    std::string address = "unix_socket:" + socket_path.string();
    // The tests never reach a real speech-dispatcher.
    ScopedEnv speechd_address{"SPEECHD_ADDRESS", address.c_str()};
    ScopedEnv no_log{"KERV_SPEECH_LOG", nullptr};
};

TEST(SpeechLogLine, InterruptFlagTabAndEscapedText) {
    struct Case {
        std::string text;
        bool interrupt;
        std::string line;
    } cases[] = {
        {"Ripping track 3 of 12.", true, "1\tRipping track 3 of 12."},
        {"queued", false, "0\tqueued"},
        {"two\nlines\r", true, "1\ttwo\\nlines\\r"},
        {"tab\there", false, "0\ttab\\there"},
        {"C:\\Music", true, "1\tC:\\\\Music"},
        {"Kerv CD Vizoro 1.0 \xE2\x80\x94 Dravell", false,
         "0\tKerv CD Vizoro 1.0 \xE2\x80\x94 Dravell"},
        {"", true, "1\t"},
    };
    for (const auto& c : cases) EXPECT_EQ(speech_log_line(c.text, c.interrupt), c.line) << c.text;
}

TEST_F(SpeechTest, TranscriptAppendsOneLinePerMessageAtOnce) {
    { std::ofstream(log_path) << "earlier\n"; }
    ScopedEnv log("KERV_SPEECH_LOG", log_path.c_str());
    auto speaker = create_speaker();
    ASSERT_NE(speaker, nullptr);
    speaker->speak("First message.", true);
    EXPECT_EQ(read_file(log_path), "earlier\n1\tFirst message.\n");
    speaker->speak("Second\tone", false);
    EXPECT_EQ(read_file(log_path), "earlier\n1\tFirst message.\n0\tSecond\\tone\n");
}

TEST_F(SpeechTest, WithoutDaemonOrTranscriptThereIsNoSpeaker) {
    EXPECT_EQ(create_speaker(), nullptr);
}

TEST_F(SpeechTest, UnopenableTranscriptWithoutDaemonGivesNoSpeaker) {
    const auto bad = dir.path() / "missing-folder" / "speech.log";
    ScopedEnv log("KERV_SPEECH_LOG", bad.c_str());
    EXPECT_EQ(create_speaker(), nullptr);
}

TEST_F(SpeechTest, SpeaksThroughSpeechDispatcherAndInterruptsWhenAsked) {
    FakeDispatcher daemon(socket_path, false);
    auto speaker = create_speaker();
    ASSERT_NE(speaker, nullptr);

    speaker->speak("Queued message.", false);
    const auto after_queued = daemon.commands();
    EXPECT_EQ(std::count_if(after_queued.begin(), after_queued.end(),
                            [](const std::string& c) { return c.rfind("CANCEL", 0) == 0; }),
              0);

    speaker->speak("Urgent message.", true);
    const auto all = daemon.commands();
    const std::vector<std::string> tail(all.begin() + static_cast<long>(after_queued.size()),
                                        all.end());
    const auto cancel = std::find_if(tail.begin(), tail.end(),
                                     [](const std::string& c) { return c.rfind("CANCEL", 0) == 0; });
    const auto speak = std::find(tail.begin(), tail.end(), "SPEAK");
    ASSERT_NE(cancel, tail.end());
    ASSERT_NE(speak, tail.end());
    EXPECT_LT(cancel - tail.begin(), speak - tail.begin());
    EXPECT_EQ(daemon.spoken(), (std::vector<std::string>{"Queued message.", "Urgent message."}));
}

TEST_F(SpeechTest, DaemonDyingUnderTheProgramOnlyEndsSpeech) {
    // With the default SIGPIPE action a write to the dead socket would end this process.
    ScopedSigpipe default_action(SIG_DFL);
    ScopedEnv log("KERV_SPEECH_LOG", log_path.c_str());
    std::unique_ptr<Speaker> speaker;
    {
        FakeDispatcher daemon(socket_path, true);
        speaker = create_speaker();
        ASSERT_NE(speaker, nullptr);
        daemon.wait_until_dead();
        speaker->speak("Cut off here.", true);
    }
    speaker->speak("Still alive.", false);
    speaker->speak("And again.", true);
    EXPECT_EQ(read_file(log_path), "1\tCut off here.\n0\tStill alive.\n1\tAnd again.\n");
}

}  // namespace
