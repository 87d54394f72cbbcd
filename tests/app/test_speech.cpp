// The speech output: transcript lines, speech-dispatcher through a stand-in service on a local
// socket (one that dies under the program, one that never answers), a missing speech library,
// and a private instance of the real speech-dispatcher with a second client standing for the
// screen reader.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <future>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/kerv_process.h"
#include "fake_speechd.h"
#include "test_util.h"
#include "gui/speech.h"

namespace {

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

using fake_speechd::FakeDispatcher;
using fake_speechd::Mode;
using namespace std::chrono_literals;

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
    // The tests never reach the user's speech-dispatcher and never start one.
    ScopedEnv speechd_address{"SPEECHD_ADDRESS", address.c_str()};
    ScopedEnv no_autospawn{"KERV_SPEECH_AUTOSPAWN", "0"};
    ScopedEnv no_log{"KERV_SPEECH_LOG", nullptr};
    ScopedEnv real_library{"KERV_SPEECH_LIBRARY", nullptr};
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

// With no service at the address (and autospawn off) the speaker connects in the background,
// finds nothing and stays silent; no service is started.
TEST_F(SpeechTest, WithoutDaemonTheSpeakerIsSilentAndStartsNoService) {
    auto speaker = create_speaker();
    ASSERT_NE(speaker, nullptr);
    EXPECT_NO_THROW(speaker->speak("Nobody hears this.", true));
    EXPECT_TRUE(speaker->drain(10s));
    EXPECT_NO_THROW(speaker->speak("Nor this.", false));
    EXPECT_TRUE(speaker->drain(10s));
    EXPECT_FALSE(std::filesystem::exists(socket_path));
}

// Without the speech library the program says nothing: there is a speaker only for the
// transcript, and the service is never contacted.
TEST_F(SpeechTest, WithoutTheSpeechLibraryOnlyTheTranscriptIsWritten) {
    ScopedEnv missing("KERV_SPEECH_LIBRARY", "libkerv-no-such-speech-library.so.2");
    FakeDispatcher daemon(socket_path, Mode::answer);
    EXPECT_EQ(create_speaker(), nullptr);

    ScopedEnv log("KERV_SPEECH_LOG", log_path.c_str());
    auto speaker = create_speaker();
    ASSERT_NE(speaker, nullptr);
    speaker->speak("Drive refreshed.", true);
    EXPECT_TRUE(speaker->drain(10s));
    EXPECT_EQ(read_file(log_path), "1\tDrive refreshed.\n");
    EXPECT_EQ(daemon.accepted(), 0);
}

TEST_F(SpeechTest, UnopenableTranscriptWithoutLibraryGivesNoSpeaker) {
    ScopedEnv missing("KERV_SPEECH_LIBRARY", "libkerv-no-such-speech-library.so.2");
    const auto bad = dir.path() / "missing-folder" / "speech.log";
    ScopedEnv log("KERV_SPEECH_LOG", bad.c_str());
    EXPECT_EQ(create_speaker(), nullptr);
}

// A service that accepts and never answers (or stops answering once asked to speak) holds back
// neither the creation of the speaker, nor speak(), nor its destruction; the transcript is
// complete.
TEST_F(SpeechTest, AServiceThatNeverAnswersBlocksNothing) {
    for (const Mode mode : {Mode::silent, Mode::hang_on_speak}) {
        SCOPED_TRACE(mode == Mode::silent ? "silent" : "hangs on SPEAK");
        std::filesystem::remove(socket_path);
        std::filesystem::remove(log_path);
        ScopedEnv log("KERV_SPEECH_LOG", log_path.c_str());
        FakeDispatcher daemon(socket_path, mode);

        std::promise<void> returned;
        std::thread program([&] {
            auto speaker = create_speaker();
            if (speaker) {
                daemon.wait_until_accepted();
                speaker->speak("First.", true);
                speaker->speak("Second.", false);
                if (mode == Mode::hang_on_speak)
                    daemon.wait_for([](const auto& commands, const auto&) {
                        return std::find(commands.begin(), commands.end(), "SPEAK") != commands.end();
                    });
                speaker->speak("Third.", true);
            }
            speaker.reset();
            returned.set_value();
        });
        const bool prompt = returned.get_future().wait_for(20s) == std::future_status::ready;
        daemon.hang_up();  // frees a call that is stuck for good, so the thread can be joined
        program.join();
        EXPECT_TRUE(prompt) << "the program waited for the speech service";
        EXPECT_EQ(daemon.accepted(), 1);
        EXPECT_EQ(read_file(log_path), "1\tFirst.\n0\tSecond.\n1\tThird.\n");
    }
}

// The number of commands that begin with `head`.
long count_commands(const std::vector<std::string>& commands, const std::string& head) {
    return std::count_if(commands.begin(), commands.end(), [&](const std::string& c) { return c.rfind(head, 0) == 0; });
}

// Every message goes at priority "message", which the screen reader's speech does not cancel.
void expect_priority_message(const std::vector<std::string>& commands) {
    for (size_t i = 0; i < commands.size(); ++i) {
        if (commands[i] != "SPEAK") continue;
        ASSERT_GT(i, 0u);
        EXPECT_EQ(commands[i - 1], "SET SELF PRIORITY MESSAGE");
    }
}

// Waits until the stand-in has been given `n` messages to speak.
bool spoken_count(FakeDispatcher& daemon, size_t n) {
    return daemon.wait_for([n](const auto&, const auto& spoken) { return spoken.size() >= n; });
}

// The voice gets one message at a time, the next only once the service reports the last one
// ended. What waits meanwhile is merged: a step overtaken by a later message is left out, the
// rest is said as one message. An outcome goes at once, behind the one message being spoken,
// ahead of the news that waited.
TEST_F(SpeechTest, OneMessageAtATimeStepsOvertakenOutcomeAtOnce) {
    FakeDispatcher daemon(socket_path, Mode::answer);
    daemon.hold_voice();
    auto speaker = create_speaker();
    ASSERT_NE(speaker, nullptr);

    speaker->speak("Track 1 of 3 completed. ARCHIVE VERIFIED", false);
    ASSERT_TRUE(spoken_count(daemon, 1));
    speaker->speak_as("Verifying track 2 of 3.", SpeechKind::step, false);
    speaker->speak("Track 2 of 3 completed. ARCHIVE VERIFIED", false);
    speaker->speak_as("Verifying track 3 of 3.", SpeechKind::step, false);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(daemon.spoken().size(), 1u) << "a second message was handed over while the first was spoken";
    daemon.end_speaking();
    ASSERT_TRUE(spoken_count(daemon, 2));
    EXPECT_EQ(daemon.spoken().back(), "Track 2 of 3 completed. ARCHIVE VERIFIED. Verifying track 3 of 3.");
    daemon.end_speaking();

    daemon.hold_voice();
    speaker->speak("Track 3 of 3 completed. ARCHIVE VERIFIED", false);
    ASSERT_TRUE(spoken_count(daemon, 3));
    speaker->speak("Warning: a second verdict waits.", false);
    speaker->speak_as("Calculating ReplayGain.", SpeechKind::step, false);
    speaker->speak_as("Rip completed. 3/3 tracks are verified.", SpeechKind::outcome, false);
    ASSERT_TRUE(spoken_count(daemon, 4)) << "the outcome waited for the voice";
    EXPECT_EQ(daemon.spoken().back(), "Rip completed. 3/3 tracks are verified. Warning: a second verdict waits.");
    const auto commands = daemon.commands();
    EXPECT_EQ(count_commands(commands, "CANCEL"), 0) << "a verdict was cut off";
    expect_priority_message(commands);
}

// An outcome cuts off a step being spoken: the task it was part of is over.
TEST_F(SpeechTest, AnOutcomeCutsOffAStep) {
    FakeDispatcher daemon(socket_path, Mode::answer);
    daemon.hold_voice();
    auto speaker = create_speaker();
    ASSERT_NE(speaker, nullptr);
    speaker->speak_as("Preparing secure rip and calculating disc information.", SpeechKind::step, false);
    ASSERT_TRUE(spoken_count(daemon, 1));
    speaker->speak_as("Rip completed.", SpeechKind::outcome, false);
    ASSERT_TRUE(spoken_count(daemon, 2));
    const auto commands = daemon.commands();
    const auto cancel = std::find(commands.begin(), commands.end(), "CANCEL SELF");
    ASSERT_NE(cancel, commands.end());
    EXPECT_LT(cancel - commands.begin(), std::find(commands.rbegin(), commands.rend(), "SPEAK").base() - commands.begin());
    EXPECT_EQ(daemon.spoken().back(), "Rip completed.");
}

// An interrupting message goes ahead of what waits. It cuts off a step being said (CANCEL self:
// never the screen reader's speech), never news: a verdict being said is left to end.
TEST_F(SpeechTest, AnInterruptCutsOffAStepNeverNews) {
    FakeDispatcher daemon(socket_path, Mode::answer);
    daemon.hold_voice();
    auto speaker = create_speaker();
    ASSERT_NE(speaker, nullptr);

    speaker->speak_as("Verifying track 2 of 3.", SpeechKind::step, false);
    ASSERT_TRUE(spoken_count(daemon, 1));
    speaker->speak("Cancelling the current rip.", true);
    ASSERT_TRUE(spoken_count(daemon, 2));
    auto commands = daemon.commands();
    const auto cancel = std::find(commands.begin(), commands.end(), "CANCEL SELF");
    ASSERT_NE(cancel, commands.end());
    EXPECT_LT(cancel - commands.begin(), std::find(commands.rbegin(), commands.rend(), "SPEAK").base() - commands.begin());
    EXPECT_EQ(daemon.spoken().back(), "Cancelling the current rip.");
    daemon.end_speaking();

    daemon.hold_voice();
    speaker->speak("Track 1 of 3 completed. ARCHIVE VERIFIED", false);
    ASSERT_TRUE(spoken_count(daemon, 3));
    speaker->speak("Cancelling the current rip.", true);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(count_commands(daemon.commands(), "CANCEL"), 1) << "the verdict was cut off";
    EXPECT_EQ(daemon.spoken().size(), 3u);
    daemon.end_speaking();
    ASSERT_TRUE(spoken_count(daemon, 4));
    EXPECT_EQ(daemon.spoken().back(), "Cancelling the current rip.");
    commands = daemon.commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "CANCEL SELF"), count_commands(commands, "CANCEL"));
    expect_priority_message(commands);
}

// A key of the user's yields the voice: our message with the voice is cancelled, nothing is
// handed over until the keys have rested for kYieldAfterKey, and then news is said again whole;
// a step is not.
TEST_F(SpeechTest, AKeyYieldsTheVoiceAndNewsIsSaidAgain) {
    FakeDispatcher daemon(socket_path, Mode::answer);
    daemon.hold_voice();
    auto speaker = create_speaker();
    ASSERT_NE(speaker, nullptr);

    const std::string verdict = "Track 1 of 3 completed. ARCHIVE VERIFIED";
    speaker->speak(verdict, false);
    ASSERT_TRUE(spoken_count(daemon, 1));
    const auto key = std::chrono::steady_clock::now();
    speaker->user_acted();
    ASSERT_TRUE(daemon.wait_for([](const auto& commands, const auto&) {
        return std::find(commands.begin(), commands.end(), "CANCEL SELF") != commands.end();
    }));
    ASSERT_TRUE(spoken_count(daemon, 2));
    EXPECT_GE(std::chrono::steady_clock::now() - key, kYieldAfterKey - 100ms);
    EXPECT_EQ(daemon.spoken(), (std::vector<std::string>{verdict, verdict}));
    daemon.end_speaking();

    daemon.hold_voice();
    speaker->speak_as("Verifying track 2 of 3.", SpeechKind::step, false);
    ASSERT_TRUE(spoken_count(daemon, 3));
    speaker->user_acted();
    ASSERT_TRUE(daemon.wait_for([](const auto& commands, const auto&) {
        return std::count(commands.begin(), commands.end(), "CANCEL SELF") == 2;
    })) << testing::PrintToString(daemon.commands()) << testing::PrintToString(daemon.spoken());
    std::this_thread::sleep_for(kYieldAfterKey + 500ms);
    EXPECT_EQ(daemon.spoken().size(), 3u) << "a step cut off by a key was said again";
}

// A service slow to answer while the rip announces verdict after verdict: everything that waits
// is spoken in the end, in order, however long the queue grew; nothing is left out.
TEST_F(SpeechTest, AQueueThatGrowsLongIsMergedNeverDropped) {
    FakeDispatcher daemon(socket_path, Mode::answer);
    daemon.hold();
    auto speaker = create_speaker();
    ASSERT_NE(speaker, nullptr);
    ASSERT_TRUE(daemon.wait_until_accepted());
    std::string all;
    for (int i = 1; i <= 40; ++i) {
        const std::string text = "Track " + std::to_string(i) + " of 40 completed.";
        speaker->speak(text, false);
        all += (all.empty() ? "" : " ") + text;
    }
    daemon.release();
    ASSERT_TRUE(speaker->drain(10s));
    std::string spoken;
    for (const auto& text : daemon.spoken()) spoken += (spoken.empty() ? "" : " ") + text;
    EXPECT_EQ(spoken, all);
    const auto commands = daemon.commands();
    EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                            [](const std::string& c) { return c.rfind("CANCEL", 0) == 0; }),
              0);
}

TEST_F(SpeechTest, DaemonDyingUnderTheProgramOnlyEndsSpeech) {
    // With the default SIGPIPE action a write to the dead socket would end this process.
    ScopedSigpipe default_action(SIG_DFL);
    ScopedEnv log("KERV_SPEECH_LOG", log_path.c_str());
    std::unique_ptr<Speaker> speaker;
    {
        FakeDispatcher daemon(socket_path, Mode::die_after_handshake);
        speaker = create_speaker();
        ASSERT_NE(speaker, nullptr);
        ASSERT_TRUE(daemon.wait_until_dead());
        speaker->speak("Cut off here.", true);
        EXPECT_TRUE(speaker->drain(10s));
    }
    speaker->speak("Still alive.", false);
    speaker->speak("And again.", true);
    EXPECT_TRUE(speaker->drain(10s));
    EXPECT_EQ(read_file(log_path), "1\tCut off here.\n0\tStill alive.\n1\tAnd again.\n");
}

// ---- The real speech-dispatcher ----

// The path of speech-dispatcher on PATH, or empty when speech-dispatcher is not installed.
std::filesystem::path find_speech_dispatcher() {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / "speech-dispatcher";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// Waits at most `limit` until `done` holds.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A second client of the service, speaking as a screen reader does: priority "message".
class ScreenReaderClient {
public:
    explicit ScreenReaderClient(const std::filesystem::path& socket_path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        const timeval limit{10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (connected_) command("SET SELF CLIENT_NAME test:screen-reader:main");
    }
    ~ScreenReaderClient() { ::close(fd_); }

    // True when the service queued the text.
    bool say(const std::string& text) {
        return connected_ && command("SET SELF PRIORITY MESSAGE").rfind("202", 0) == 0 &&
               command("SPEAK").rfind("230", 0) == 0 && command(text + "\r\n.").rfind("225", 0) == 0;
    }

private:
    // Sends one command and returns the last line of its reply ("NNN text").
    std::string command(const std::string& line) {
        const std::string out = line + "\r\n";
        if (::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return "";
        std::string reply_line;
        char c;
        while (::read(fd_, &c, 1) == 1) {
            if (c == '\r') continue;
            if (c != '\n') {
                reply_line += c;
                continue;
            }
            if (reply_line.size() > 3 && reply_line[3] == ' ') return reply_line;
            reply_line.clear();
        }
        return "";
    }

    int fd_ = -1;
    bool connected_ = false;
};

// A private speech-dispatcher: its own configuration, socket, pid file and logs under the
// test's folder, and as its only voice sd_generic running a shell command that stands for a
// synthesiser taking two seconds per message (each message whole: never split into sentences). The command appends the message to `started`
// when it begins and to `finished` once it has been spoken to the end; a message that is
// cancelled while it is spoken has its command killed and never reaches `finished`.
class RealSpeechDispatcherTest : public SpeechTest {
protected:
    void SetUp() override {
        const auto program = find_speech_dispatcher();
        if (program.empty()) GTEST_SKIP() << "speech-dispatcher is not installed";
        const auto conf = dir.path() / "conf";
        std::filesystem::create_directories(conf / "modules");
        std::filesystem::create_directories(dir.path() / "logs");
        std::ofstream(conf / "speechd.conf") << "Timeout 0\n"
                                                "LogLevel 5\n"
                                                "AudioOutputMethod \"alsa\"\n"
                                                "AudioALSADevice \"null\"\n"
                                                "AddModule \"voice\" \"sd_generic\" \"voice.conf\"\n"
                                                "DefaultModule voice\n";
        std::ofstream(conf / "modules" / "voice.conf")
            << "GenericExecuteSynth \"said='$DATA'; echo $said >> " << started.string()
            << "; sleep 2; echo $said >> " << finished.string() << "\"\n"
            << "GenericMaxChunkLength 100000\n"
            << "GenericDelimiters \"`\"\n"
            << "AddVoice \"en\" \"MALE1\" \"voice\"\n";
        kerv_process::ChildOptions options;
        options.feed_stdin = false;
        options.capture_stderr = false;
        service.start({program.string(), "-s", "-t", "0", "-c", "unix_socket", "-S", socket_path.string(), "-C",
                       conf.string(), "-L", (dir.path() / "logs").string(), "-l", "5", "-P",
                       (dir.path() / "speechd.pid").string()},
                      options);
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(socket_path) || !service_running(); }));
        ASSERT_TRUE(service_running()) << "the private speech-dispatcher did not start";
    }
    void TearDown() override { service.terminate(); }

    bool service_running() {
        service.wait(0ms);
        return service.running();
    }
    std::string service_log() { return read_file(dir.path() / "logs" / "speech-dispatcher.log"); }
    // The service's log lines that say which message was queued at which priority.
    std::string queued_lines() {
        std::istringstream log(service_log());
        std::string line, out;
        while (std::getline(log, line))
            if (line.find("Queueing message") != std::string::npos) out += line + "\n";
        return out;
    }
    bool has_line(const std::filesystem::path& file, const std::string& line) {
        return ("\n" + read_file(file)).find("\n" + line + "\n") != std::string::npos;
    }

    std::filesystem::path started = dir.path() / "started";
    std::filesystem::path finished = dir.path() / "finished";
    kerv_process::ChildProcess service;
};

// Our announcement is spoken to the end although the screen reader speaks while it is being
// spoken: it goes at priority "message" (2), which another client's "message" does not cancel.
TEST_F(RealSpeechDispatcherTest, AnnouncementIsNotCutOffByTheScreenReader) {
    auto speaker = create_speaker();
    ASSERT_NE(speaker, nullptr);
    speaker->speak("Three audio tracks found.", true);
    ASSERT_TRUE(eventually([&] { return has_line(started, "Three audio tracks found."); })) << queued_lines();

    ScreenReaderClient screen_reader(socket_path);
    ASSERT_TRUE(screen_reader.say("Track list table"));
    ASSERT_TRUE(eventually([&] { return has_line(finished, "Track list table"); }))
        << "started:\n" << read_file(started) << "finished:\n" << read_file(finished);

    EXPECT_EQ(read_file(finished), "Three audio tracks found.\nTrack list table\n");
    EXPECT_NE(service_log().find("Queueing message |Three audio tracks found.| with priority 2"),
              std::string::npos)
        << queued_lines();
}

// An interrupting announcement cancels our own step that waits in the service, never the screen
// reader's speech.
TEST_F(RealSpeechDispatcherTest, InterruptCancelsOnlyOurOwnSpeech) {
    auto speaker = create_speaker();
    ASSERT_NE(speaker, nullptr);
    ASSERT_TRUE(speaker->drain(10s));  // connected

    ScreenReaderClient screen_reader(socket_path);
    ASSERT_TRUE(screen_reader.say("Track list table"));
    ASSERT_TRUE(eventually([&] { return has_line(started, "Track list table"); })) << queued_lines();
    speaker->speak_as("Reading the disc.", SpeechKind::step, false);
    ASSERT_TRUE(eventually([&] { return queued_lines().find("|Reading the disc.|") != std::string::npos; }))
        << queued_lines();
    speaker->speak("Three audio tracks found.", true);
    ASSERT_TRUE(eventually([&] { return has_line(finished, "Three audio tracks found."); }))
        << "started:\n" << read_file(started) << "finished:\n" << read_file(finished);

    EXPECT_EQ(read_file(finished), "Track list table\nThree audio tracks found.\n");
}

// Ours are paced by the voice: while one of our messages is spoken, the rest wait in the
// program, so the screen reader's message given meanwhile is heard next, not behind all of them.
TEST_F(RealSpeechDispatcherTest, TheScreenReaderWaitsBehindOneMessageOfOursAtMost) {
    auto speaker = create_speaker();
    ASSERT_NE(speaker, nullptr);
    ASSERT_TRUE(speaker->drain(10s));  // connected
    speaker->speak("Track 1 of 3 completed.", false);
    ASSERT_TRUE(eventually([&] { return has_line(started, "Track 1 of 3 completed."); })) << queued_lines();
    speaker->speak("Track 2 of 3 completed.", false);
    speaker->speak("Track 3 of 3 completed.", false);
    ScreenReaderClient screen_reader(socket_path);
    ASSERT_TRUE(screen_reader.say("Abort push button"));
    ASSERT_TRUE(eventually([&] { return has_line(finished, "Track 2 of 3 completed. Track 3 of 3 completed."); }))
        << "started:\n" << read_file(started) << "finished:\n" << read_file(finished);
    EXPECT_EQ(read_file(finished),
              "Track 1 of 3 completed.\nAbort push button\nTrack 2 of 3 completed. Track 3 of 3 completed.\n");
}

// A key of the user's while our message is spoken: ours is cut off at once and the screen
// reader's answer is heard; ours is said again, whole, afterwards.
TEST_F(RealSpeechDispatcherTest, AKeyLetsTheScreenReaderAnswerFirst) {
    auto speaker = create_speaker();
    ASSERT_NE(speaker, nullptr);
    ASSERT_TRUE(speaker->drain(10s));  // connected
    speaker->speak("Rip completed.", false);
    ASSERT_TRUE(eventually([&] { return has_line(started, "Rip completed."); })) << queued_lines();
    speaker->user_acted();
    ScreenReaderClient screen_reader(socket_path);
    ASSERT_TRUE(screen_reader.say("Open log push button"));
    ASSERT_TRUE(eventually([&] { return has_line(finished, "Rip completed."); }))
        << "started:\n" << read_file(started) << "finished:\n" << read_file(finished);
    EXPECT_EQ(read_file(started), "Rip completed.\nOpen log push button\nRip completed.\n");
    EXPECT_EQ(read_file(finished), "Open log push button\nRip completed.\n");
}

}  // namespace
