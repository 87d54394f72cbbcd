// The library audit without its windows: the rows and summary the archive audit dialog shows,
// and the scan as a job that runs on a worker thread while the GUI thread shows its progress and
// may cancel it.
//
// The walk and the hashing are kerv_archive::scan_library; nothing here changes a setting. The
// one thing the audit writes is the end of a re-rip's swap that a killed program left half done
// in an album folder (rerip.h): it is settled, old or new archive, before that folder is read.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/kerv_archive.h"

namespace library_audit {

// The track number of a row as the dialog shows it: "%02d" of the row's `track` read as a whole
// number; absent, empty, zero and unreadable values give "00", and 123 stays "123".
std::string track_text(const nlohmann::ordered_json& track);

// One dialog row per report row, in the report's order: album, track, file, result.
std::vector<std::vector<std::string>> audit_rows(const kerv_archive::LibraryScanReport& report);

// "%d album manifest(s) checked. %d track file(s) verified; %d changed or invalid; %d missing."
std::string summary_text(const kerv_archive::LibraryScanReport& report);

// The progress line of a running scan, e.g. "Checked 12 track file(s) in 3 album manifest(s);
// 40 folder(s) searched."
std::string progress_text(const kerv_archive::ScanProgress& progress);

// Replaces what the scan calls on its thread before each folder and track file, after the job's
// own progress and cancel check (tests: a hook that blocks shows that the window stays
// responsive). An empty function removes it. Set it before a scan starts.
void set_scan_hook(kerv_archive::ScanObserver hook);

// One scan of one folder, shared between the worker thread that runs it and the GUI thread that
// watches it. All members are safe to call from any thread.
class AuditJob {
public:
    explicit AuditJob(std::filesystem::path root);
    AuditJob(const AuditJob&) = delete;
    AuditJob& operator=(const AuditJob&) = delete;

    const std::filesystem::path& root() const { return root_; }

    // Runs the scan on the calling thread (the worker) and keeps its outcome: the report, or the
    // error that stopped it, or nothing when it was cancelled. Then calls the listener, if one is
    // still set. Never throws. Call once.
    void run();

    // Asks the scan to stop before the next folder or track file. A read already under way (a
    // slow network file) finishes first; the outcome is then dropped.
    void cancel();
    bool cancelled() const { return cancelled_.load(); }

    // True once run() has kept its outcome.
    bool finished() const;
    // Waits until run() has kept its outcome, at most `limit`; gives finished().
    bool wait_finished(std::chrono::milliseconds limit) const;
    // How far the scan has come.
    kerv_archive::ScanProgress progress() const;
    // The outcome, once finished: the report (nullopt when cancelled); the scan's error, if it
    // failed, is thrown again here.
    std::optional<kerv_archive::LibraryScanReport> take_report();

    // Called on the worker thread when run() ends, under the job's lock: whoever set it can
    // clear it (set_listener({})) before it goes away and is then never called again. The
    // listener must only post (CallAfter) and return.
    void set_listener(std::function<void()> listener);

private:
    const std::filesystem::path root_;
    std::atomic<bool> cancelled_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable ended_;
    kerv_archive::ScanProgress progress_;
    bool finished_ = false;
    std::optional<kerv_archive::LibraryScanReport> report_;
    std::exception_ptr error_;
    std::function<void()> listener_;
};

}  // namespace library_audit
