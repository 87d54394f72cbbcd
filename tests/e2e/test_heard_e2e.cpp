// The program as a blind user hears it: the real program driven from the keyboard, with Orca
// running, both speaking through a private speech-dispatcher whose only voice writes down when
// each message begins and when it has been spoken to the end. The transcript (KERV_SPEECH_LOG)
// tells what the program sent; the recorder tells what was heard, and when. A message cancelled
// while it waited or while it was spoken has no DONE after its BEGIN; a dropped one has no BEGIN.
//
// The voice "speaks" each message for 0.06 s a character (about 175 words a minute), at least
// 0.3 s, so that the program's messages and Orca's queue and compete for the voice as they do
// with a real synthesiser at an ordinary rate. Times are seconds of /proc/uptime, the clock the
// recorder and the test's key presses both read. Without speech-dispatcher or Orca
// (scripts/setup installs both) the tests are skipped.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/kerv_process.h"
#include "discid.h"
#include "discmaker/discmaker.h"
#include "e2e_support.h"

namespace {

using namespace e2e;

constexpr int kTracks = 3;
constexpr int kSectors = 300;
constexpr int kReadOffset = 6;

// The voice's rate: seconds a character, and the shortest message.
constexpr double kSecondsPerCharacter = 0.06;
constexpr double kShortestMessage = 0.3;

// Seconds since boot: the clock of the recorder's lines and of the test's key presses.
double uptime() {
    std::ifstream in("/proc/uptime");
    double seconds = 0;
    in >> seconds;
    return seconds;
}

// One message as the recorder wrote it: its text, when it began and, when it was spoken to the
// end, when it ended.
struct Utterance {
    std::string who;  // "program" or "orca"
    std::string text;
    double begin = 0;
    std::optional<double> done;
    bool whole() const { return done.has_value(); }
};

// One message the program sent, with the time the test first saw it in the transcript.
struct Sent {
    std::string text;
    double at = 0;
};

// Whitespace runs become one space (the recorder's shell folds them), and every character outside
// ASCII becomes "?" (the voice gets its text in Latin-1, with "?" for what Latin-1 lacks): a text
// from the program and the same text as the recorder wrote it compare equal.
std::string comparable(const std::string& text, bool utf8) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (!utf8 || (c & 0xC0) == 0xC0) {
            out += '?';  // a Latin-1 byte, or the first byte of a UTF-8 sequence
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

class HeardWithOrca : public KeyboardSession {
protected:
    void SetUp() override {
        KeyboardSession::SetUp();
        if (IsSkipped()) return;
        if (!shell("command -v speech-dispatcher >/dev/null"))
            GTEST_SKIP() << "speech-dispatcher is not installed (scripts/setup installs it)";
        if (!shell("command -v orca >/dev/null")) GTEST_SKIP() << "Orca is not installed (scripts/setup installs it)";
        // Orca runs once per user: it refuses to start beside another, and the user's own must never be
        // replaced by a test.
        if (shell("pgrep -u \"$(id -u)\" -x orca >/dev/null"))
            GTEST_SKIP() << "another Orca of this user is running; Orca starts only once per user";
        ASSERT_NO_FATAL_FAILURE(start_speech_service());
        ASSERT_NO_FATAL_FAILURE(start_orca());
        program_env_ = {"SPEECHD_ADDRESS=unix_socket:" + socket_path().string(), "KERV_SPEECH_AUTOSPAWN=0"};

        discmaker::make_disc(discmaker::simple_disc(kTracks, kSectors, 11), dir_.path() / "disc");
        discmaker::DriveSpec drive;
        drive.read_offset = kReadOffset;
        drive.disc = dir_.path() / "disc" / "disc.cue";
        discmaker::write_drives_file(drives_file(), {drive});
        serve_offset_page(kReadOffset);
        serve_accuraterip(kTracks, kSectors, read_file(dir_.path() / "disc" / "disc.bin"));
    }
    void TearDown() override {
        stop_watching();
        orca_.terminate();
        speech_service_.terminate();
    }

    fs::path socket_path() const { return dir_.path() / "speechd.sock"; }
    fs::path said_log() const { return dir_.path() / "said.log"; }

    // speech-dispatcher on a socket of the test's own, with the recorder as its voice: one module
    // for the program's messages and one for everybody else's (Orca's). Both take each message
    // whole: no splitting at punctuation ("`" stands in for a delimiter no message has), no length
    // limit.
    void start_speech_service() {
        const fs::path conf = dir_.path() / "speechd";
        fs::create_directories(conf / "modules");
        fs::create_directories(dir_.path() / "speechd-logs");
        std::ofstream(conf / "speechd.conf") << "Timeout 0\n"
                                                "LogLevel 3\n"
                                                "AudioOutputMethod \"alsa\"\n"
                                                "AudioALSADevice \"null\"\n"
                                                "AddModule \"orca\" \"sd_generic\" \"orca.conf\"\n"
                                                "AddModule \"program\" \"sd_generic\" \"program.conf\"\n"
                                                "DefaultModule orca\n"
                                                "BeginClient \"*:kerv-cd-vizoro:*\"\n"
                                                "DefaultModule program\n"
                                                "EndClient\n";
        // The voice: notes the time, who speaks (the program or Orca: speech-dispatcher gives each
        // client a module of its own), its own pid and the text, sleeps as long as the text takes
        // to say, and notes the end. sd_generic stops it when the message is cancelled, so a cut
        // message has no DONE. The text comes whole as one argument, its line breaks as spaces.
        const fs::path voice = dir_.path() / "say.sh";
        std::ofstream(voice) << "#!/bin/sh\n"
                                "log=$1; who=$2; rate=$3; least=$4\n"
                                "text=$(printf '%s' \"$5\" | tr '\\n\\r\\t' '   ')\n"
                                "read up rest < /proc/uptime\n"
                                "printf '%s BEGIN %s %s %s\\n' \"$up\" \"$who\" \"$$\" \"$text\" >> \"$log\"\n"
                                "sleep \"$(awk -v n=\"${#text}\" -v r=\"$rate\" -v m=\"$least\" "
                                "'BEGIN { d = n * r; if (d < m) d = m; printf \"%.2f\", d }')\"\n"
                                "read up rest < /proc/uptime\n"
                                "printf '%s DONE %s %s %s\\n' \"$up\" \"$who\" \"$$\" \"$text\" >> \"$log\"\n";
        fs::permissions(voice, fs::perms::owner_all);
        for (const std::string who : {"program", "orca"})
            std::ofstream(conf / "modules" / (who + ".conf"))
                << "GenericExecuteSynth \"" << voice.string() << " " << said_log().string() << " " << who << " "
                << kSecondsPerCharacter << " " << kShortestMessage << " '$DATA'\"\n"
                << "GenericMaxChunkLength 100000\n"
                << "GenericDelimiters \"`\"\n"
                << "AddVoice \"en\" \"MALE1\" \"recorder\"\n";
        kerv_process::ChildOptions options;
        options.feed_stdin = false;
        options.capture_stderr = false;
        speech_service_.start({"speech-dispatcher", "-s", "-t", "0", "-c", "unix_socket", "-S",
                               socket_path().string(), "-C", conf.string(), "-L", (dir_.path() / "speechd-logs").string(),
                               "-P", (dir_.path() / "speechd.pid").string()},
                              options);
        ASSERT_TRUE(until(10s, [&] { return fs::exists(socket_path()) || !speech_service_.running(); }));
        ASSERT_TRUE(speech_service_.running()) << "the private speech-dispatcher did not start";
    }

    // Orca with preferences of its own, speaking through the private service. It is ready once
    // it is registered on AT-SPI and has said that the screen reader is on.
    void start_orca() {
        fs::create_directories(dir_.path() / "orca");
        ScopedEnv address("SPEECHD_ADDRESS", ("unix_socket:" + socket_path().string()).c_str());
        kerv_process::ChildOptions options;
        options.feed_stdin = false;
        options.capture_stderr = false;
        orca_.start({"/bin/sh", "-c",
                     "exec orca -u " + quoted((dir_.path() / "orca").string()) + " >" +
                         quoted((dir_.path() / "orca.log").string()) + " 2>&1"},
                    options);
        ASSERT_TRUE(until(60s, [&] { return heard_whole("Screen reader on.", "orca"); }))
            << "Orca did not start speaking:\n" << read_file(dir_.path() / "orca.log") << read_file(said_log());
        ASSERT_TRUE(until(60s, [&] {
            return shell("/usr/bin/python3 -c \"import pyatspi, sys; "
                         "sys.exit(0 if any(a is not None and a.name == 'orca' for a in pyatspi.Registry.getDesktop(0)) "
                         "else 1)\" 2>/dev/null");
        })) << "Orca is not registered on AT-SPI";
    }

    // Polls `done` until it holds or `limit` has passed.
    template <class Done>
    static bool until(std::chrono::seconds limit, Done done) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (done()) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(50ms);
        }
    }

    // What the recorder wrote, message by message, in the order the messages began.
    std::vector<Utterance> heard() const {
        std::vector<Utterance> out;
        std::vector<std::string> pids;
        std::istringstream in(read_file(said_log()));
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            double at = 0;
            std::string what, who, pid;
            if (!(fields >> at >> what >> who >> pid)) continue;
            std::string text;
            std::getline(fields, text);
            if (!text.empty() && text.front() == ' ') text.erase(0, 1);
            if (what == "BEGIN") {
                out.push_back({who, text, at, std::nullopt});
                pids.push_back(pid);
            } else if (what == "DONE") {
                for (size_t i = out.size(); i-- > 0;)
                    if (pids[i] == pid) {
                        out[i].done = at;
                        break;
                    }
            }
        }
        return out;
    }
    // True when `who` said `text` to its end, alone.
    bool heard_whole(const std::string& text, const std::string& who = "orca") const {
        const std::string wanted = comparable(text, true);
        for (const auto& u : heard())
            if (u.who == who && u.whole() && comparable(u.text, false) == wanted) return true;
        return false;
    }
    // True when `who` said to its end a message that holds `part`.
    bool heard_within(const std::string& part, const std::string& who = "orca") const {
        return first_within(part, who, 0, true).has_value();
    }
    // The first message of `who` begun at `after` or later that holds `part` (spoken to its end
    // when `whole`), and when `part` began in it: the voice speaks at an even rate.
    std::optional<double> first_within(const std::string& part, const std::string& who, double after,
                                       bool whole = false) const {
        const std::string wanted = comparable(part, true);
        for (const auto& u : heard()) {
            if (u.who != who || u.begin < after || (whole && !u.whole())) continue;
            const std::string text = comparable(u.text, false);
            if (const size_t at = text.find(wanted); at != std::string::npos)
                return u.begin + static_cast<double>(at) * kSecondsPerCharacter;
        }
        return std::nullopt;
    }
    // When Orca began to answer the key `key` pressed at `after`: its echo of the key's name
    // (Orca's own preferences echo every key), the first thing it says for the key.
    std::optional<double> orca_answered(const std::string& key, double after) const {
        for (const auto& u : heard())
            if (u.who == "orca" && u.begin >= after && comparable(u.text, false) == key) return u.begin;
        return std::nullopt;
    }

    // The rip's steps: what it is doing now, overtaken by any later message while it waits for
    // the voice, and cut off by the end of the rip.
    static bool is_step(const std::string& text) {
        for (const char* head : {"Preparing secure rip", "Verifying track ", "Re-ripping track ", "Calculating ReplayGain",
                                 "Checking the audio before track 1", "Creating separate de-emphasized"})
            if (text.rfind(head, 0) == 0) return true;
        return text.find(" matched AccurateRip on the first read") != std::string::npos ||
               text.find(" seconds elapsed.") != std::string::npos;
    }

    // What the program sent to its speech output, message by message (the transcript).
    std::vector<std::string> sent() const {
        std::vector<std::string> out;
        for (const auto& line : transcript_lines(read_file(speech_log()))) out.push_back(line);
        return out;
    }
    static std::vector<std::string> transcript_lines(const std::string& file) {
        std::vector<std::string> out;
        std::istringstream in(file);
        for (std::string line; std::getline(in, line);) {
            if (in.eof()) break;  // a line not yet written to its end
            const size_t tab = line.find('\t');
            if (tab == std::string::npos) continue;
            std::string text;
            for (size_t i = tab + 1; i < line.size(); ++i) {
                if (line[i] != '\\' || i + 1 == line.size()) {
                    text += line[i];
                    continue;
                }
                const char e = line[++i];
                text += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
            }
            out.push_back(text);
        }
        return out;
    }

    // Notes when each message of the transcript appears (the program writes the line as it hands
    // the message to its speech output): the time a message was meant to be said.
    void watch_transcript() {
        watcher_ = std::thread([this] {
            size_t seen = 0;
            while (!stop_watching_) {
                const auto lines = transcript_lines(read_file(speech_log()));
                const double now = uptime();
                std::lock_guard lock(watched_mutex_);
                for (; seen < lines.size(); ++seen) watched_.push_back({lines[seen], now});
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    std::vector<Sent> sent_at() const {
        std::lock_guard lock(watched_mutex_);
        return watched_;
    }
    void stop_watching() {
        stop_watching_ = true;
        if (watcher_.joinable()) watcher_.join();
    }

    // The messages the program sent, steps aside, that the voice never said to their end (alone
    // or with others).
    std::vector<std::string> not_heard() const {
        std::vector<std::string> out;
        for (const auto& text : sent())
            if (!is_step(text) && !heard_within(text, "program")) out.push_back(text);
        return out;
    }

    // How many messages of the program's own the voice began between the moment each message was
    // sent and the moment it began to be said: the most any message waited. Steps that were
    // overtaken are never said.
    int longest_wait_in_messages(std::string& which) const {
        const auto said = heard();
        int most = 0;
        for (const auto& m : sent_at()) {
            const auto start = first_within(m.text, "program", m.at - 0.05);
            if (!start) continue;
            int before = 0;
            for (const auto& u : said)
                if (u.who == "program" && u.begin >= m.at - 0.05 && u.begin < *start - 0.01 &&
                    comparable(u.text, false).find(comparable(m.text, true)) == std::string::npos)
                    ++before;
            if (before > most) {
                most = before;
                which = m.text;
            }
        }
        return most;
    }

    // The program's messages that were cut off: each must hold only steps (cut by the end of the
    // rip) or have been with the voice when the user pressed a key at one of `keys`.
    std::vector<std::string> cut_off(const std::vector<double>& keys) const {
        std::vector<std::string> out;
        for (const auto& u : heard()) {
            if (u.who != "program" || u.whole()) continue;
            bool steps_only = true;
            const std::string text = comparable(u.text, false);
            for (const auto& m : sent())
                if (text.find(comparable(m, true)) != std::string::npos && !is_step(m)) steps_only = false;
            bool at_a_key = false;
            for (const double key : keys) at_a_key = at_a_key || u.begin <= key + 0.5;
            if (!steps_only && !at_a_key) out.push_back(u.text);
        }
        return out;
    }

    // What was sent and what was heard, with times.
    std::string report() const {
        std::ostringstream out;
        out << "sent:\n";
        for (const auto& m : sent_at()) out << m.at << " " << m.text << "\n";
        out << "heard:\n" << read_file(said_log());
        return out.str();
    }

    kerv_process::ChildProcess speech_service_;
    kerv_process::ChildProcess orca_;
    std::thread watcher_;
    std::atomic<bool> stop_watching_{false};
    mutable std::mutex watched_mutex_;
    std::vector<Sent> watched_;
};

std::string load() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// The whole keyboard rip of a three-track disc that reads fast, so the rip's messages come far
// faster than the voice can say them. Every verdict and the outcome with its summary are heard
// to their end, no message waits behind more than one of the program's own, and the outcome
// begins within 5 s of the rip's end, ahead of what Orca reads of the results dialog: its title
// and summary. Orca answers a Tab there at once. Then the archive audit of the same library,
// opened from the menu: Orca reads its title and its counts.
TEST_F(HeardWithOrca, AKeyboardRipIsHeardToItsOutcomeAndItsDialogsAreRead) {
    const fs::path music = dir_.path() / "Music";
    auto program = start(dir_.path() / "data", music);
    watch_transcript();
    ASSERT_NO_FATAL_FAILURE(start_rip(*program));
    ASSERT_TRUE(window_shown("^Kerv CD Rip results$", 180)) << program->output() << report();

    std::optional<Sent> outcome;
    ASSERT_TRUE(until(30s, [&] {
        for (const auto& m : sent_at())
            if (m.text.rfind("Rip completed. ", 0) == 0) outcome = m;
        return outcome.has_value();
    })) << report();
    const std::string summary = outcome->text.substr(std::string("Rip completed. ").size());
    EXPECT_NE(summary.find("3/3"), std::string::npos) << summary;
    EXPECT_TRUE(until(60s, [&] { return heard_within(outcome->text, "program"); })) << report();
    const auto outcome_start = first_within(outcome->text, "program", outcome->at - 0.05);
    ASSERT_TRUE(outcome_start.has_value()) << report();
    const double outcome_late = *outcome_start - outcome->at;
    EXPECT_LE(outcome_late, 5.0) << "the outcome began " << outcome_late << " s after the rip's end\n" << report();

    // The results dialog: Orca reads its title and the summary, which is no control of its own.
    EXPECT_TRUE(until(60s, [&] { return heard_within("Kerv CD Rip results"); })) << report();
    EXPECT_TRUE(until(60s, [&] { return heard_within(summary); })) << report();
    const double tab = uptime();
    ASSERT_TRUE(keys("^Kerv CD Rip results$", "Tab"));
    EXPECT_TRUE(until(20s, [&] { return orca_answered("tab", tab).has_value(); })) << report();
    const double tab_late = orca_answered("tab", tab).value_or(tab + 99) - tab;
    EXPECT_LE(tab_late, 3.0) << "Orca answered a Tab " << tab_late << " s late\n" << report();

    EXPECT_TRUE(until(60s, [&] { return not_heard().empty(); }))
        << "never spoken whole:\n" << testing::PrintToString(not_heard()) << "\n" << report();
    for (const char* verdict : {"Track 1 of 3 completed. ARCHIVE VERIFIED", "Track 2 of 3 completed. ARCHIVE VERIFIED",
                                "Track 3 of 3 completed. ARCHIVE VERIFIED"})
        EXPECT_TRUE(heard_within(verdict, "program")) << verdict << "\n" << report();
    std::string waited;
    EXPECT_LE(longest_wait_in_messages(waited), 1) << waited << "\n" << report();
    EXPECT_EQ(cut_off({tab}), std::vector<std::string>{}) << report();
    std::printf("Heard: the outcome began %.2f s after the rip's end; Orca answered a Tab in the results dialog "
                "after %.2f s (load %s).\n",
                outcome_late, tab_late, load().c_str());

    ASSERT_TRUE(keys("^Kerv CD Rip results$", "Escape"));

    // Options menu (F10), its eighth item, and the library chooser opens on the output folder.
    ASSERT_TRUE(main_keys(*program, "F10 Down Down Down Down Down Down Down Down Return"));
    ASSERT_TRUE(window_shown("^Choose a Kerv music library to revalidate$", 30)) << report();
    ASSERT_TRUE(keys("^Choose a Kerv music library to revalidate$", "ctrl+l"));
    ASSERT_TRUE(shell("xdotool type --delay 20 " + quoted(music.string())));
    ASSERT_TRUE(shell("xdotool key --delay 150 Return"));
    ASSERT_TRUE(window_shown("^Kerv archive revalidation$", 60)) << report();
    const std::string counts = "1 album manifest(s) checked. 3 track file(s) verified; 0 changed or invalid; 0 missing.";
    EXPECT_TRUE(until(30s, [&] { return heard_within("Kerv archive revalidation"); })) << report();
    EXPECT_TRUE(until(30s, [&] { return heard_within(counts); })) << report();
    EXPECT_TRUE(until(30s, [&] { return not_heard().empty(); }))
        << "never spoken whole:\n" << testing::PrintToString(not_heard()) << "\n" << report();
    ASSERT_TRUE(keys("^Kerv archive revalidation$", "Escape"));
    EXPECT_TRUE(program->terminate());
    if (std::getenv("HEARD_DEBUG")) std::printf("%s\n", report().c_str());
}

// Abort from the keyboard while the program is saying a saved track's verdict, on a drive slow
// enough to be stopped in the middle. The keys make the program yield the voice: Orca answers
// the first within 3 s. The verdict is heard whole all the same (said again once the keys
// rest), and so is the outcome, which names the tracks the aborted rip kept.
TEST_F(HeardWithOrca, AnAbortIsAnsweredAtOnceAndSaysWhichTracksWereKept) {
    discmaker::DriveSpec drive;
    drive.read_offset = kReadOffset;
    drive.sector_ms = 2000;  // about 50 ms a sector at full speed: some 15 s a track
    drive.disc = dir_.path() / "disc" / "disc.cue";
    discmaker::write_drives_file(drives_file(), {drive});
    const fs::path music = dir_.path() / "Music";
    auto program = start(dir_.path() / "data", music);
    watch_transcript();
    ASSERT_NO_FATAL_FAILURE(start_rip(*program));

    const std::string verdict = "Track 1 of 3 completed. ARCHIVE VERIFIED";
    ASSERT_TRUE(until(120s, [&] { return first_within(verdict, "program", 0).has_value(); })) << report();
    const double key = uptime();
    ASSERT_TRUE(main_keys(*program, "Tab Tab Tab Tab space"));
    ASSERT_TRUE(window_shown("^Information\\.$", 60)) << program->output() << report();
    EXPECT_TRUE(until(20s, [&] { return orca_answered("tab", key).has_value(); })) << report();
    const double key_late = orca_answered("tab", key).value_or(key + 99) - key;
    EXPECT_LE(key_late, 3.0) << "Orca answered a key " << key_late << " s late\n" << report();

    // Track 1, or tracks 1 and 2 when the second ended before the keys came through.
    std::string outcome;
    ASSERT_TRUE(until(30s, [&] {
        for (const auto& text : sent())
            if (text.rfind("CD ripping aborted by user.", 0) == 0) outcome = text;
        return !outcome.empty();
    })) << report();
    EXPECT_TRUE(outcome == "CD ripping aborted by user. Track 1 was completed and is kept: ARCHIVE VERIFIED." ||
                outcome == "CD ripping aborted by user. Tracks 1 and 2 were completed and are kept: ARCHIVE VERIFIED.")
        << outcome;
    EXPECT_TRUE(until(60s, [&] { return heard_within(outcome, "program"); })) << report();
    EXPECT_TRUE(until(60s, [&] { return heard_within(verdict, "program"); })) << report();
    EXPECT_TRUE(until(30s, [&] { return not_heard().empty(); }))
        << "never spoken whole:\n" << testing::PrintToString(not_heard()) << "\n" << report();
    std::printf("Heard: Orca answered the first key of the abort after %.2f s (load %s).\n", key_late, load().c_str());
    ASSERT_TRUE(keys("^Information\\.$", "Return"));
    EXPECT_TRUE(program->terminate());
    if (std::getenv("HEARD_DEBUG")) std::printf("%s\n", report().c_str());
}

// A lookup that MusicBrainz answers with one release: the cover arrives while "Disc identified"
// is still open, and "Cover artwork finished downloading in the background." is heard whole.
TEST_F(HeardWithOrca, ACoverDownloadedBehindTheLookupsBoxIsHeard) {
    const auto offsets = [] {
        std::vector<int64_t> out;
        for (int i = 0; i < kTracks; ++i) out.push_back(150 + int64_t{i} * kSectors);
        return out;
    }();
    const std::string disc_id = vcd::musicbrainz_id(1, kTracks, 150 + int64_t{kTracks} * kSectors, offsets);
    server_.serve("/ws/2/discid/" + disc_id,
                  read_file(fs::path(KERV_TEST_FIXTURES_DIR) / "musicbrainz" / "discid-single.json"),
                  "application/json");
    // The cover is held back until the box is shown, as a slow archive would.
    std::atomic<bool> box_shown{false};
    server_.handle("/coverart/release/7b87a9e2-5fef-4911-bf22-a27b02c7bff2/front-500",
                   [&box_shown](const httplib::Request&, httplib::Response& response) {
                       for (int waited = 0; !box_shown && waited < 60000; waited += 10)
                           std::this_thread::sleep_for(10ms);
                       response.set_content(std::string("\xFF\xD8\xFF\xE0", 4) + std::string(3000, 'j'),
                                            "image/jpeg");
                   });

    auto program = start(dir_.path() / "data", dir_.path() / "Music");
    ASSERT_TRUE(main_keys(*program, "F5"));
    // Ctrl+L until the lookup starts (the refresh may not have listed the disc yet).
    bool looking = false;
    for (int attempt = 0; attempt < 10 && !looking; ++attempt) {
        ASSERT_TRUE(main_keys(*program, "ctrl+l"));
        looking = window_shown("^(Looking up CD metadata|Disc identified)$", 3);
    }
    ASSERT_TRUE(looking) << "the lookup never started";
    ASSERT_TRUE(window_shown("^Disc identified$", 60)) << program->output() << report();
    box_shown = true;

    const std::string cover = "Cover artwork finished downloading in the background.";
    EXPECT_TRUE(until(60s, [&] { return heard_within(cover, "program"); })) << report();
    EXPECT_TRUE(until(30s, [&] { return not_heard().empty(); }))
        << "never spoken whole:\n" << testing::PrintToString(not_heard()) << "\n" << report();
    ASSERT_TRUE(keys("^Disc identified$", "Return"));
    EXPECT_TRUE(program->terminate());
}

}  // namespace
