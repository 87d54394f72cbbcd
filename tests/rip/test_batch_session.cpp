// The batch session file without the window: the exact text of a first and a second record, the
// counts, stored keys kept in their place, a failed disc, a stored file that cannot be used or
// comes from another library (moved aside byte for byte, a fresh session holding the new disc),
// a write that fails (nothing half-written, nothing thrown) and the report's failed discs.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/hostile_files.h"
#include "rip/batch_session.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using TimePoint = std::chrono::system_clock::time_point;
using namespace batch_session;

// 2026-12-17T07:15:00Z plus `micros`.
TimePoint at(long long micros) {
    return TimePoint(std::chrono::microseconds(1797491700LL * 1000000 + micros));
}

// A clock that gives `first`, then one microsecond more at every reading.
Clock ticking(long long first = 0) {
    auto next = std::make_shared<long long>(first);
    return [next] { return at((*next)++); };
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const fs::path& p, const std::string& text) { hostile::write_text(p, text); }

ordered_json result(const std::string& status) { return {{"track", 1}, {"archive_status", status}}; }

// Every name in `dir`, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class BatchSessionRecord : public testing::Test {
protected:
    CompletedDisc disc(const std::string& album, std::vector<ordered_json> results = {}) const {
        return {album, "Zaz", std::move(results), (music() / "Zaz" / album / "Kerv Archive Manifest.json").string()};
    }
    fs::path music() const { return dir_.path() / "Music"; }
    fs::path file() const { return music() / kFileName; }

    TempDir dir_;
};

TEST(BatchSessionTime, UtcFormLeavesOutZeroMicroseconds) {
    struct Case {
        long long micros;
        const char* text;
    } cases[] = {
        {0, "2026-12-17T07:15:00Z"},
        {1, "2026-12-17T07:15:00.000001Z"},
        {250000, "2026-12-17T07:15:00.250000Z"},
        {3000000, "2026-12-17T07:15:03Z"},
        {-1, "2026-12-17T07:14:59.999999Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(utc_text(at(c.micros)), c.text) << c.micros;
    EXPECT_EQ(set_aside_suffix(kMalformed, at(999999)), ".malformed-20261217T071500Z");
}

// The first record makes the folder and the file; the text is the file form exactly: indent 2,
// the keys in order, non-ASCII letters as they are, no line break at the end.
TEST_F(BatchSessionRecord, FirstAndSecondRecordGiveTheExactText) {
    const Clock clock = ticking(0);
    const Outcome first = record_completed(
        file(), disc("Été", {result("ARCHIVE VERIFIED"), result("WARNING: AccurateRip mismatch"), result("SECURE (local)")}),
        clock);
    EXPECT_TRUE(first.recorded);
    EXPECT_EQ(first.problem, "");
    EXPECT_TRUE(first.set_aside.empty());
    const std::string manifest = (music() / "Zaz" / "Été" / "Kerv Archive Manifest.json").string();
    const std::string entry1 =
        "    {\n"
        "      \"completed_utc\": \"2026-12-17T07:15:00.000001Z\",\n"
        "      \"album\": \"Été\",\n"
        "      \"artist\": \"Zaz\",\n"
        "      \"tracks\": 3,\n"
        "      \"accuraterip_verified\": 1,\n"
        "      \"warnings\": 1,\n"
        "      \"manifest\": \"" + manifest + "\"\n"
        "    }";
    EXPECT_EQ(read(file()), "{\n  \"started_utc\": \"2026-12-17T07:15:00Z\",\n  \"discs\": [\n" + entry1 + "\n  ]\n}");

    // The second appends, and the session keeps its start.
    const Outcome second = record_completed(file(), disc("B"), clock);
    EXPECT_TRUE(second.recorded);
    const ordered_json session = ordered_json::parse(read(file()));
    EXPECT_EQ(session["started_utc"], "2026-12-17T07:15:00Z");
    ASSERT_EQ(session["discs"].size(), 2u);
    EXPECT_EQ(session["discs"][1]["album"], "B");
    EXPECT_EQ(session["discs"][1]["tracks"], 0);
    EXPECT_EQ(session["discs"][1]["completed_utc"], "2026-12-17T07:15:00.000003Z");
    EXPECT_EQ(names_in(music()), (std::vector<std::string>{kFileName}));
}

// A gate that holds the recorder's thread inside a record until the test opens it.
class Gate {
public:
    void wait() {
        std::unique_lock lock(m_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    void wait_for_waiter() {
        std::unique_lock lock(m_);
        changed_.wait(lock, [this] { return waiting_ > 0; });
    }
    void open() {
        std::lock_guard lock(m_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

// The recorder writes on its own thread: record() returns while the first record is still held
// up, the records given meanwhile wait their turn, and the file holds them all, in the order
// given, once the recorder is idle.
TEST_F(BatchSessionRecord, TheRecorderWritesOffTheCallersThreadInTheOrderGiven) {
    Gate gate;
    std::thread::id writer;
    const Clock first_clock = [&, tick = ticking()] {
        writer = std::this_thread::get_id();
        gate.wait();
        return tick();
    };
    Recorder recorder;
    std::vector<std::shared_future<Outcome>> outcomes;
    outcomes.push_back(recorder.record(file(), disc("A"), first_clock));
    gate.wait_for_waiter();
    const std::vector<std::string> albums = {"B", "C", "D", "E"};
    for (const auto& album : albums) outcomes.push_back(recorder.record(file(), disc(album), ticking(100)));
    EXPECT_FALSE(fs::exists(file()));  // nothing is written while the first record is held up
    gate.open();
    recorder.wait_idle();
    EXPECT_NE(writer, std::this_thread::get_id());
    for (auto& outcome : outcomes) EXPECT_TRUE(outcome.get().recorded);
    const ordered_json session = ordered_json::parse(read(file()));
    std::vector<std::string> recorded;
    for (const auto& entry : session["discs"]) recorded.push_back(entry["album"]);
    EXPECT_EQ(recorded, (std::vector<std::string>{"A", "B", "C", "D", "E"}));
    EXPECT_EQ(names_in(music()), (std::vector<std::string>{kFileName}));
}

// A recorder that goes (the program ending) first writes every record it was given: the file is
// whole, with the last disc in it, when the recorder is gone.
TEST_F(BatchSessionRecord, ARecorderThatGoesFinishesItsRecords) {
    Gate gate;
    const Clock held = [&, tick = ticking()] {
        gate.wait();
        return tick();
    };
    std::shared_future<Outcome> last;
    {
        auto recorder = std::make_unique<Recorder>();
        recorder->record(file(), disc("A"), held);
        last = recorder->record(file(), disc("B"), ticking(100));
        gate.wait_for_waiter();
        std::thread opener([&] { gate.open(); });
        recorder.reset();  // waits for both records
        opener.join();
        ASSERT_EQ(last.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    }
    EXPECT_TRUE(last.get().recorded);
    const ordered_json session = ordered_json::parse(read(file()));
    ASSERT_EQ(session["discs"].size(), 2u);
    EXPECT_EQ(session["discs"][1]["album"], "B");
}

// Stored files that are sessions, with what the next record makes of them: other keys stay in
// their place, `discs` comes last when it was missing.
TEST_F(BatchSessionRecord, StoredKeysKeepTheirPlace) {
    struct Case {
        const char* name;
        std::string stored;
        std::vector<std::string> keys;
        size_t discs;
    } cases[] = {
        {"an extra key before the discs", R"({"note": "box 3", "started_utc": "s", "discs": []})",
         {"note", "started_utc", "discs"}, 1},
        {"an extra key after the discs", R"({"started_utc": "s", "discs": [{"album": "A"}], "zz": {"a": 1}})",
         {"started_utc", "discs", "zz"}, 2},
        {"no discs", R"({"zeta": 1, "alpha": 2})", {"zeta", "alpha", "discs"}, 1},
        {"failed discs kept", R"({"started_utc": "s", "discs": [], "failed_discs": [{"album": "F"}]})",
         {"started_utc", "discs", "failed_discs"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(music());
        write(file(), c.stored);
        const Outcome outcome = record_completed(file(), disc("New"), ticking());
        EXPECT_TRUE(outcome.recorded);
        EXPECT_TRUE(outcome.set_aside.empty());
        const ordered_json session = ordered_json::parse(read(file()));
        std::vector<std::string> keys;
        for (const auto& [key, value] : session.items()) keys.push_back(key);
        EXPECT_EQ(keys, c.keys);
        ASSERT_EQ(session["discs"].size(), c.discs);
        EXPECT_EQ(session["discs"].back()["album"], "New");
        EXPECT_EQ(names_in(music()), (std::vector<std::string>{kFileName}));
    }
    // Values the program does not know are written back as they were.
    write(file(), R"({"started_utc": "s", "discs": [], "zz": {"b": [1, 2.5, null, "ü"]}})");
    record_completed(file(), disc("New"), ticking());
    EXPECT_EQ(ordered_json::parse(read(file()))["zz"], ordered_json::parse(R"({"b": [1, 2.5, null, "ü"]})"));
}

// A stored file that cannot be used is moved aside as it is, under a name that says why and
// when, and a fresh session holds the new disc.
TEST_F(BatchSessionRecord, AnUnusableFileIsMovedAsideAndAFreshSessionBegins) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        const char* reason;
        bool fifo = false;
    };
    std::vector<Case> cases = {
        {"malformed JSON", [](const fs::path& p) { write(p, R"({"discs": [)"); }, kMalformed},
        {"not an object", [](const fs::path& p) { write(p, R"([{"album": "A"}])"); }, kMalformed},
        {"discs not a list", [](const fs::path& p) { write(p, R"({"discs": {"album": "A"}})"); }, kMalformed},
        {"discs null", [](const fs::path& p) { write(p, R"({"discs": null})"); }, kMalformed},
        {"failed discs not a list", [](const fs::path& p) { write(p, R"({"discs": [], "failed_discs": 3})"); },
         kMalformed},
        {"another library", [](const fs::path& p) {
             write(p, R"({"started_utc": "s", "discs": [{"album": "A", "manifest": "/elsewhere/A/Kerv Archive Manifest.json"},
                                                        {"album": "B", "manifest": ""}]})");
         }, kOtherLibrary},
    };
    for (const auto& h : hostile::cases()) {
        const char* reason = h.fifo || h.folder || std::string(h.name) == "link to /dev/zero" ||
                                     std::string(h.name).starts_with("sparse")
                                 ? kUnreadable
                                 : kMalformed;
        cases.push_back({h.name, h.make, reason, h.fifo});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(music());
        fs::create_directories(music());
        c.make(file());
        const fs::file_type type = fs::symlink_status(file()).type();
        const std::string before = type == fs::file_type::regular ? read(file()) : "";

        Outcome outcome;
        hostile::Case watch{"", {}, c.fifo};
        hostile::without_blocking(watch, file(), [&] { outcome = record_completed(file(), disc("New"), ticking()); });

        EXPECT_TRUE(outcome.recorded) << outcome.problem;
        const fs::path aside = file().string() + set_aside_suffix(c.reason, at(1));
        EXPECT_EQ(outcome.set_aside, aside);
        EXPECT_NE(outcome.problem.find(aside.string()), std::string::npos) << outcome.problem;
        // The old file as it was: same kind, same bytes.
        EXPECT_EQ(fs::symlink_status(aside).type(), type);
        if (type == fs::file_type::regular) {
            EXPECT_TRUE(read(aside) == before) << "the set-aside file changed";
        }
        if (type == fs::file_type::symlink) {
            EXPECT_EQ(fs::read_symlink(aside), "/dev/zero");
        }
        // The fresh session.
        const ordered_json session = ordered_json::parse(read(file()));
        EXPECT_EQ(session["started_utc"], "2026-12-17T07:15:00Z");
        ASSERT_EQ(session["discs"].size(), 1u);
        EXPECT_EQ(session["discs"][0]["album"], "New");
        EXPECT_EQ(names_in(music()).size(), 2u);
    }
}

// Two set-asides in the same second keep both old files.
TEST_F(BatchSessionRecord, ASetAsideNeverReplacesAnEarlierOne) {
    fs::create_directories(music());
    for (const char* text : {"first", "second", "third"}) {
        write(file(), text);
        EXPECT_TRUE(record_completed(file(), disc("A"), [] { return at(0); }).recorded);
    }
    const std::string base = file().string() + set_aside_suffix(kMalformed, at(0));
    EXPECT_EQ(read(base), "first");
    EXPECT_EQ(read(base + "-2"), "second");
    EXPECT_EQ(read(base + "-3"), "third");
}

// A session is of this library when any of its discs' manifests lies in the session's folder.
TEST_F(BatchSessionRecord, ASessionOfThisLibraryIsKept) {
    fs::create_directories(music());
    const std::string here = (music() / "A" / "Kerv Archive Manifest.json").string();
    for (const std::string& stored : {
             R"({"discs": [{"manifest": "/elsewhere/A/m.json"}, {"manifest": ")" + here + R"("}]})",
             std::string(R"({"discs": [{"manifest": ""}, {"album": "no manifest"}, 7]})"),
             std::string(R"({"discs": [{"manifest": "A/Kerv Archive Manifest.json"}]})"),
         }) {
        SCOPED_TRACE(stored);
        write(file(), stored);
        const Outcome outcome = record_completed(file(), disc("New"), ticking());
        EXPECT_TRUE(outcome.recorded);
        EXPECT_TRUE(outcome.set_aside.empty());
        EXPECT_EQ(names_in(music()), (std::vector<std::string>{kFileName}));
    }
}

TEST(BatchSessionLibrary, ManifestInsideTheFolder) {
    TempDir dir;
    const fs::path real = dir.path() / "real";
    fs::create_directories(real / "A");
    fs::create_directory_symlink(real, dir.path() / "link");
    struct Case {
        fs::path manifest, folder;
        bool inside;
    } cases[] = {
        {"/m/A/x.json", "/m", true},
        {"/m/A/x.json", "/m/", true},
        {"/m/./A/../B/x.json", "/m", true},
        {"/mx/A/x.json", "/m", false},
        {"/m/../n/x.json", "/m", false},
        {"/n/x.json", "/m", false},
        {"A/x.json", "/m", true},
        {real / "A" / "x.json", dir.path() / "link", true},
        {dir.path() / "link" / "A" / "x.json", real, true},
    };
    for (const auto& c : cases) EXPECT_EQ(lies_inside(c.manifest, c.folder), c.inside) << c.manifest << " in " << c.folder;
}

// When the old file cannot be moved aside nothing is written: it stays as it was, the disc is
// not recorded, and the reason is one line for the error stream.
TEST_F(BatchSessionRecord, AFileThatCannotBeMovedAsideIsLeftAlone) {
    fs::create_directories(music());
    write(file(), "{ broken");
    // Every name it could go to is taken.
    const std::string base = file().string() + set_aside_suffix(kMalformed, at(0));
    write(base, "x");
    for (int n = 2; n <= 100; ++n) write(base + "-" + std::to_string(n), "x");
    const auto names = names_in(music());
    const Outcome outcome = record_completed(file(), disc("New"), [] { return at(0); });
    EXPECT_FALSE(outcome.recorded);
    EXPECT_TRUE(outcome.set_aside.empty());
    EXPECT_NE(outcome.problem.find("could not be moved aside"), std::string::npos) << outcome.problem;
    EXPECT_EQ(outcome.problem.find('\n'), std::string::npos);
    EXPECT_EQ(read(file()), "{ broken");
    EXPECT_EQ(names_in(music()), names);
}

TEST_F(BatchSessionRecord, AFolderWithoutWriteAccessIsLeftAlone) {
    if (geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
    fs::create_directories(music());
    write(file(), "{ broken");
    fs::permissions(music(), fs::perms::owner_read | fs::perms::owner_exec);
    const Outcome outcome = record_completed(file(), disc("New"), ticking());
    fs::permissions(music(), fs::perms::owner_all);
    EXPECT_FALSE(outcome.recorded);
    EXPECT_EQ(read(file()), "{ broken");
    EXPECT_EQ(names_in(music()), (std::vector<std::string>{kFileName}));
}

// A write that fails leaves the stored file as it was and nothing beside it, and throws nothing.
TEST_F(BatchSessionRecord, AFailedWriteLeavesNothingHalfWritten) {
    // The folder is a file: it cannot be made.
    write(dir_.path() / "Music", "not a folder");
    Outcome outcome;
    EXPECT_NO_THROW(outcome = record_completed(file(), disc("New"), ticking()));
    EXPECT_FALSE(outcome.recorded);
    EXPECT_NE(outcome.problem.find("this disc was not recorded"), std::string::npos) << outcome.problem;
    EXPECT_EQ(read(dir_.path() / "Music"), "not a folder");

    if (geteuid() == 0) return;  // root writes into any folder
    fs::remove(dir_.path() / "Music");
    ASSERT_TRUE(record_completed(file(), disc("Old"), ticking()).recorded);
    const std::string stored = read(file());
    fs::permissions(music(), fs::perms::owner_read | fs::perms::owner_exec);
    outcome = record_completed(file(), disc("New"), ticking());
    fs::permissions(music(), fs::perms::owner_all);
    EXPECT_FALSE(outcome.recorded);
    EXPECT_EQ(read(file()), stored);
    EXPECT_EQ(names_in(music()), (std::vector<std::string>{kFileName}));
}

// The report's failed discs: after the disc lines, an empty line, the count and one line each;
// without failures the report is unchanged; a malformed list fails the report.
TEST(BatchSessionReport, FailedDiscsFollowTheArchivedOnes) {
    TempDir dir;
    const fs::path file = dir.path() / kFileName;
    const std::string head = "Batch archive session\r\nDiscs archived: 1\r\nTracks: 12\r\nAccurateRip verified: 10\r\n"
                             "Warnings: 1\r\n\r\n1. Zaz — Été; 12 tracks; 10 AccurateRip verified; 1 warnings";
    const std::string disc = R"({"album": "Été", "artist": "Zaz", "tracks": 12, "accuraterip_verified": 10, "warnings": 1})";
    struct Case {
        std::string failed;  // the failed_discs member, or empty for none
        std::string report;  // empty: the report fails
    } cases[] = {
        {"", head},
        {R"("failed_discs": [])", head},
        {R"("failed_discs": null)", head},
        {R"("failed_discs": [{"album": "Bad", "artist": "Zaz", "error": "Track 2 could not be read."}, {"error": "x"}])",
         head + "\r\n\r\nDiscs that failed: 2\r\n1. Zaz — Bad; Track 2 could not be read.\r\n2.  — ; x"},
        {R"("failed_discs": {"album": "Bad"})", ""},
        {R"("failed_discs": ["Bad"])", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failed);
        write(file, R"({"discs": [)" + disc + "]" + (c.failed.empty() ? "" : ", " + c.failed) + "}");
        if (c.report.empty()) EXPECT_THROW(report_text(file), std::exception);
        else EXPECT_EQ(report_text(file), c.report);
    }
}

// The report of `file` fails with exactly `error`, or, when `error` is empty, holds `line`.
void expect_report(const fs::path& file, const std::string& error, const std::string& line) {
    if (error.empty()) {
        const std::string report = report_text(file);
        EXPECT_NE(report.find(line), std::string::npos) << report;
        return;
    }
    try {
        report_text(file);
        ADD_FAILURE() << "the report was made";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), error);
    }
}

// Every count read back is a whole number from 0 to kMaxCount: anything beyond, in whichever
// form (beyond 64 bits, beyond a double, negative, as text), fails the report with the count
// named, instead of a sum that wraps round; the largest counts allowed still add up exactly.
TEST(BatchSessionReport, CountsOutOfRangeFailTheReport) {
    TempDir dir;
    const fs::path file = dir.path() / kFileName;
    struct Case {
        std::string count;
        std::string error;  // empty: the report reads it
    } cases[] = {
        {"9223372036854775807", "the count 9223372036854775807 is not between 0 and 1000000"},
        {"9223372036854775808", "the count 9223372036854775808 is not between 0 and 1000000"},
        {"18446744073709551615", "the count 18446744073709551615 is not between 0 and 1000000"},
        {"-1", "the count -1 is not between 0 and 1000000"},
        {"-9223372036854775808", "the count -9223372036854775808 is not between 0 and 1000000"},
        {"1000001", "the count 1000001 is not between 0 and 1000000"},
        {"1e300", "the count 1e+300 is not between 0 and 1000000"},
        {"-2.5", "the count -2.5 is not between 0 and 1000000"},
        {R"("99999999999999999999")", R"(the count "99999999999999999999" is not between 0 and 1000000)"},
        {R"("-1")", R"(the count "-1" is not between 0 and 1000000)"},
        {"1e400", "the file is not valid JSON: it holds a number too large to read"},
        {"1000000", ""},
        {"999999.9", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        write(file, R"({"discs": [{"tracks": 1000000, "accuraterip_verified": 5, "warnings": 0},
                                  {"tracks": 1000000, "accuraterip_verified": )" + c.count + R"(, "warnings": 1}]})");
        expect_report(file, c.error,
                      "\r\nTracks: 2000000\r\nAccurateRip verified: " +
                          std::string(c.count == "1000000" ? "1000005" : "1000004") + "\r\n");
    }
}

// A count that is no whole number fails the report with the count named; text may carry blanks
// and one sign around its digits, and the empty values count as 0.
TEST(BatchSessionReport, CountsThatAreNoWholeNumberFailTheReport) {
    TempDir dir;
    const fs::path file = dir.path() / kFileName;
    struct Case {
        std::string count;
        std::string error;  // empty: the report reads it as `expected`
        int expected = 0;
    } cases[] = {
        {R"("+-5")", R"(the count "+-5" is not a whole number)"},
        {R"("12abc")", R"(the count "12abc" is not a whole number)"},
        {R"("1.5")", R"(the count "1.5" is not a whole number)"},
        {"[1]", "the count [1] is not a number"},
        {R"({"n": 1})", R"(the count {"n":1} is not a number)"},
        {R"(" +7 ")", "", 7},
        {"true", "", 1},
        {"false", "", 0},
        {"null", "", 0},
        {R"("")", "", 0},
        {"[]", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        write(file, R"({"discs": [{"tracks": 1, "accuraterip_verified": )" + c.count + R"(, "warnings": 0}]})");
        expect_report(file, c.error, "\r\nAccurateRip verified: " + std::to_string(c.expected) + "\r\n");
    }
}

// A stored session holding a count out of range cannot be summed: the record step moves it aside
// as malformed, like any other unusable file, and a fresh session begins with the disc at hand.
TEST_F(BatchSessionRecord, ACountOutOfRangeSetsTheFileAside) {
    for (const char* count : {"9223372036854775807", "-1", R"("18446744073709551616")", "1e400"}) {
        SCOPED_TRACE(count);
        fs::remove_all(music());
        fs::create_directories(music());
        const std::string stored =
            std::string(R"({"started_utc": "s", "discs": [{"album": "Old", "tracks": )") + count + "}]}";
        write(file(), stored);
        const Outcome outcome = record_completed(file(), disc("New"), ticking());
        EXPECT_TRUE(outcome.recorded) << outcome.problem;
        const fs::path aside = file().string() + set_aside_suffix(kMalformed, at(1));
        EXPECT_EQ(outcome.set_aside, aside);
        EXPECT_EQ(read(aside), stored);
        const ordered_json session = ordered_json::parse(read(file()));
        ASSERT_EQ(session["discs"].size(), 1u);
        EXPECT_EQ(session["discs"][0]["album"], "New");
        EXPECT_NO_THROW(report_text(file()));
    }
}

}  // namespace
