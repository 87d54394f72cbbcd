// The library audit without its windows: the dialog's rows and summary from a real scan, the
// scan as a job on a worker thread (progress, cancel, its end reported once), and a library
// holding a named pipe and links to /dev/zero, which must neither hang the scan nor fill memory.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/kerv_archive.h"
#include "library_fixture.h"
#include "rip/library_audit.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using library_fixture::entry;
using library_fixture::write;
using library_fixture::write_manifest;
using Rows = std::vector<std::vector<std::string>>;

// Runs the job on a thread of its own, as the audit command does, and waits for it for at most
// `limit`. False when it has not ended by then (the thread is left behind).
bool run_bounded(const std::shared_ptr<library_audit::AuditJob>& job,
                 std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ended = done->get_future();
    std::thread([job, done] {
        job->run();
        done->set_value();
    }).detach();
    return ended.wait_for(limit) == std::future_status::ready;
}

struct HookReset {
    ~HookReset() { library_audit::set_scan_hook({}); }
};

TEST(LibraryAudit, TrackNumbersAreWrittenWithAtLeastTwoDigits) {
    const struct {
        ordered_json value;
        const char* shown;
    } cases[] = {
        {3, "03"},     {123, "123"}, {0, "00"},   {nullptr, "00"}, {"", "00"},   {"7", "07"},
        {"x7", "00"},  {2.9, "02"},  {-1, "-1"},  {1e300, "00"},   {true, "00"}, {ordered_json::array(), "00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(library_audit::track_text(c.value), c.shown);
    }
}

TEST(LibraryAudit, ReportsAnIntactAChangedAndAMissingFile) {
    TempDir library;
    const fs::path album = library.path() / "Artist" / "Album";
    write(album / "01 Intact.flac", "the first track");
    write(album / "02 Changed.flac", "the second track");
    write(album / "03 Missing.flac", "the third track");
    write_manifest(album, "Blue Album",
                   {entry(album, 1, "01 Intact.flac"), entry(album, 2, "02 Changed.flac"),
                    entry(album, 3, "03 Missing.flac")});
    write(album / "02 Changed.flac", "the second track, re-encoded");
    fs::remove(album / "03 Missing.flac");

    auto job = std::make_shared<library_audit::AuditJob>(library.path());
    ASSERT_TRUE(run_bounded(job));
    const auto report = job->take_report();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(library_audit::audit_rows(*report), (Rows{{"Blue Album", "01", "01 Intact.flac", "VERIFIED"},
                                                        {"Blue Album", "02", "02 Changed.flac", "CHANGED / CORRUPT"},
                                                        {"Blue Album", "03", "03 Missing.flac", "MISSING"}}));
    EXPECT_EQ(library_audit::summary_text(*report),
              "1 album manifest(s) checked. 1 track file(s) verified; 1 changed or invalid; 1 missing.");
    const auto progress = job->progress();
    EXPECT_EQ(progress.manifests, 1);
    EXPECT_EQ(progress.files, 2);  // the count before the last file; that one is looked at next
    EXPECT_GE(progress.folders, 3);
}

TEST(LibraryAudit, AnEmptyFolderGivesNoRowsAndFourZeros) {
    TempDir library;
    auto job = std::make_shared<library_audit::AuditJob>(library.path());
    ASSERT_TRUE(run_bounded(job));
    const auto report = job->take_report();
    ASSERT_TRUE(report.has_value());
    EXPECT_TRUE(library_audit::audit_rows(*report).empty());
    EXPECT_EQ(library_audit::summary_text(*report),
              "0 album manifest(s) checked. 0 track file(s) verified; 0 changed or invalid; 0 missing.");
}

// A named pipe in a track file's place or in a manifest's, and links to /dev/zero for both: the
// scan reads none of them (a pipe would block an ordinary open for ever, /dev/zero never ends)
// and reports each.
TEST(LibraryAudit, APipeOrALinkToDevZeroNeitherHangsNorFillsMemory) {
    TempDir library;
    const fs::path album = library.path() / "Album";
    write(album / "01.flac", "one");
    write(album / "02.flac", "two");
    write(album / "03.flac", "three");
    write_manifest(album, "Hostile", {entry(album, 1, "01.flac"), entry(album, 2, "02.flac"), entry(album, 3, "03.flac")});
    fs::remove(album / "02.flac");
    ASSERT_EQ(mkfifo((album / "02.flac").c_str(), 0600), 0);
    fs::remove(album / "03.flac");
    fs::create_symlink("/dev/zero", album / "03.flac");

    fs::create_directories(library.path() / "Pipe");
    ASSERT_EQ(mkfifo((library.path() / "Pipe" / kerv_archive::MANIFEST_NAME).c_str(), 0600), 0);
    fs::create_directories(library.path() / "Zero");
    fs::create_symlink("/dev/zero", library.path() / "Zero" / kerv_archive::MANIFEST_NAME);

    auto job = std::make_shared<library_audit::AuditJob>(library.path());
    ASSERT_TRUE(run_bounded(job)) << "the scan hung";
    const auto report = job->take_report();
    ASSERT_TRUE(report.has_value());
    Rows rows = library_audit::audit_rows(*report);
    std::sort(rows.begin(), rows.end());  // sibling folders come in the file system's order
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"Hostile", "01", "01.flac", "VERIFIED"}));
    EXPECT_EQ(rows[1], (std::vector<std::string>{"Hostile", "02", "02.flac", "MISSING"}));
    EXPECT_EQ(rows[2], (std::vector<std::string>{"Hostile", "03", "03.flac", "MISSING"}));
    for (int i : {3, 4}) {
        SCOPED_TRACE(rows[i][0]);
        EXPECT_EQ(rows[i][1], "00");
        EXPECT_EQ(rows[i][2], kerv_archive::MANIFEST_NAME);
        EXPECT_EQ(rows[i][3].rfind("MANIFEST ERROR: Not a regular file: '", 0), 0u) << rows[i][3];
    }
    EXPECT_EQ(rows[3][0], "Pipe");
    EXPECT_EQ(rows[4][0], "Zero");
    EXPECT_EQ(library_audit::summary_text(*report),
              "3 album manifest(s) checked. 1 track file(s) verified; 2 changed or invalid; 2 missing.");
}

// Cancel while the scan is held inside a folder: the scan stops there, gives no report, and the
// listener hears of its end once. The folders after it are never looked at.
TEST(LibraryAudit, ACancelledScanStopsAndGivesNoReport) {
    HookReset reset;
    TempDir library;
    library_fixture::one_track_albums(library.path(), {"A", "B", "C"});
    std::atomic<bool> entered{false}, release{false};
    std::atomic<int> calls{0};
    library_audit::set_scan_hook([&](const kerv_archive::ScanProgress& at) {
        ++calls;
        if (at.files == 0 && at.at.filename() == "01.flac") {  // the first track file
            entered = true;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    auto job = std::make_shared<library_audit::AuditJob>(library.path());
    std::atomic<int> heard{0};
    job->set_listener([&] { ++heard; });
    auto done = std::async(std::launch::async, [job] { job->run(); });
    for (int i = 0; i < 3000 && !entered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(entered);
    EXPECT_FALSE(job->finished());
    EXPECT_EQ(job->progress().manifests, 1);
    job->cancel();
    const int calls_at_cancel = calls;
    release = true;
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(job->finished());
    EXPECT_TRUE(job->cancelled());
    EXPECT_FALSE(job->take_report().has_value());
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(calls, calls_at_cancel);  // nothing was looked at after the cancel
}

// A failure of the scan itself (not of one manifest) reaches the caller, who says so.
TEST(LibraryAudit, AFailureOfTheScanItselfIsGivenToTheCaller) {
    HookReset reset;
    TempDir library;
    library_audit::set_scan_hook([](const kerv_archive::ScanProgress&) { throw std::runtime_error("the disk went away"); });
    auto job = std::make_shared<library_audit::AuditJob>(library.path());
    ASSERT_TRUE(run_bounded(job));
    EXPECT_TRUE(job->finished());
    try {
        job->take_report();
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "the disk went away");
    }
}

// The observer sees the walk in order, and its stop is not taken for a broken manifest.
TEST(LibraryAudit, TheScanObserverSeesFoldersAndFilesAndCanStopTheScan) {
    TempDir library;
    const fs::path album = library.path() / "Album";
    write(album / "01.flac", "one");
    write(album / "02.flac", "two");
    write_manifest(album, "Album", {entry(album, 1, "01.flac"), entry(album, 2, "02.flac")});

    std::vector<std::string> seen;
    kerv_archive::scan_library(library.path(), [&](const kerv_archive::ScanProgress& p) {
        seen.push_back(p.at.filename().string() + " " + std::to_string(p.folders) + "/" +
                       std::to_string(p.manifests) + "/" + std::to_string(p.files));
    });
    const std::string root = library.path().filename().string();
    EXPECT_EQ(seen, (std::vector<std::string>{root + " 0/0/0", "Album 1/0/0", "01.flac 2/1/0", "02.flac 2/1/1"}));

    EXPECT_THROW(kerv_archive::scan_library(library.path(),
                                            [](const kerv_archive::ScanProgress& p) {
                                                if (p.files == 1) throw kerv::InterruptedError("stop");
                                            }),
                 kerv::InterruptedError);
}

}  // namespace
