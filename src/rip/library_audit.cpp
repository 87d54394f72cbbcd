/*
 * Runs one library scan on a worker thread and turns its report into table rows and sentences.
 * AuditJob::run hands scan_library a callback that publishes progress, checks for cancelling,
 * settles a half-done swap and calls the hook; throwing from that callback is what stops the scan.
 * The outcome, the progress and the listener share the job's mutex, while the cancel flag is
 * atomic so that it can be set without waiting. The hook is shared by the whole process and has
 * its own mutex.
 */
#include "rip/library_audit.h"

#include <cmath>
#include <cstdio>
#include <utility>

#include "core/errors.h"
#include "core/wxg.h"
#include "output/json_values.h"
#include "rip/rerip.h"

#include <sys/stat.h>

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace library_audit {
namespace {

// Guards scan_hook, which one thread may replace while another starts a scan.
std::mutex hook_mutex;
kerv_archive::ScanObserver scan_hook;

kerv_archive::ScanObserver current_hook() {
    std::lock_guard<std::mutex> lock(hook_mutex);
    return scan_hook;
}

std::string member_text(const ordered_json& row, const char* key) {
    if (!row.is_object()) return {};
    const auto it = row.find(key);
    return it == row.end() ? std::string() : wxg::_text(*it);
}

// The whole-number value of a stored member (see output_files::whole_number_of); a truth
// value does not count as a number here.
std::optional<long long> whole_number(const ordered_json& value) {
    // Without this check a stored true or false would be left to whole_number_of to interpret.
    if (value.is_boolean()) return std::nullopt;
    return output_files::whole_number_of(value);
}

std::string printed(const char* format, long long a, long long b, long long c, long long d) {
    char buf[256];
    std::snprintf(buf, sizeof buf, format, a, b, c, d);
    return buf;
}

}  // namespace

std::string track_text(const ordered_json& track) {
    char buf[32];
    // The width is a minimum: 7 gives "07", 123 stays "123", and a value that is no whole number
    // falls back to 0 and gives "00".
    std::snprintf(buf, sizeof buf, "%02lld", whole_number(track).value_or(0));
    return buf;
}

std::vector<std::vector<std::string>> audit_rows(const kerv_archive::LibraryScanReport& report) {
    std::vector<std::vector<std::string>> rows;
    rows.reserve(report.rows.size());
    for (const auto& row : report.rows) {
        const auto track = row.is_object() ? row.find("track") : row.end();
        // A row without a track, or one that is no object, passes a null value on and so still
        // gets its "00" cell; no report row is dropped.
        rows.push_back({member_text(row, "album"), track_text(track == row.end() ? ordered_json() : *track),
                        member_text(row, "file_name"), member_text(row, "status")});
    }
    return rows;
}

std::string summary_text(const kerv_archive::LibraryScanReport& report) {
    return printed("%lld album manifest(s) checked. %lld track file(s) verified; %lld changed or invalid; "
                   "%lld missing.",
                   report.manifests, report.verified, report.invalid, report.missing);
}

std::string progress_text(const kerv_archive::ScanProgress& progress) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "Checked %lld track file(s) in %lld album manifest(s); %lld folder(s) searched.",
                  static_cast<long long>(progress.files), static_cast<long long>(progress.manifests),
                  static_cast<long long>(progress.folders));
    return buf;
}

void set_scan_hook(kerv_archive::ScanObserver hook) {
    std::lock_guard<std::mutex> lock(hook_mutex);
    scan_hook = std::move(hook);
}

AuditJob::AuditJob(fs::path root) : root_(std::move(root)) {}

void AuditJob::run() {
    // The hook is copied once, so replacing it later does not affect a scan already running.
    const kerv_archive::ScanObserver hook = current_hook();
    std::optional<kerv_archive::LibraryScanReport> report;
    std::exception_ptr error;
    try {
        report = kerv_archive::scan_library(root_, [this, &hook](const kerv_archive::ScanProgress& now) {
            {
                // The lock ends with this block, so progress() stays available to the GUI thread
                // while the settling or the hook below takes its time.
                std::lock_guard<std::mutex> lock(mutex_);
                progress_ = now;
            }
            if (cancelled_.load()) throw kerv::InterruptedError("Archive audit cancelled");
            // A re-rip killed while it replaced an archive left a journal in the album folder: it
            // is settled before the folder is read, so the album is seen whole, old or new (unless
            // a rip holds the folder right now).
            struct stat st {};
            if (::lstat((now.at / rip_worker::SWAP_JOURNAL_NAME).c_str(), &st) == 0)
                rip_worker::settle_swap_when_free(now.at);
            if (hook) hook(now);
            // Checked again because the hook may have blocked for long, and a cancel during that
            // time has to take effect before the next read.
            if (cancelled_.load()) throw kerv::InterruptedError("Archive audit cancelled");
        });
    } catch (const kerv::InterruptedError&) {
        report.reset();
    } catch (...) {
        error = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // A cancel can arrive after the last check, when the scan has already ended with a report or
    // an error; it still wins as long as it comes before this point.
    if (cancelled_.load()) {  // a cancelled scan's outcome is nobody's business
        report.reset();
        error = nullptr;
    }
    report_ = std::move(report);
    error_ = error;
    // Set under the same lock as the report and the error, so a thread that sees finished_ true
    // sees the complete outcome too.
    finished_ = true;
    ended_.notify_all();
    if (listener_) {
        try {
            // The mutex is held here and is not recursive: a listener that called finished(),
            // progress() or take_report() on this job would deadlock. What it throws is dropped,
            // as the outcome is already kept.
            listener_();
        } catch (...) {
        }
    }
}

void AuditJob::cancel() { cancelled_.store(true); }

bool AuditJob::finished() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
}

bool AuditJob::wait_finished(std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return ended_.wait_for(lock, limit, [this] { return finished_; });
}

kerv_archive::ScanProgress AuditJob::progress() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return progress_;
}

std::optional<kerv_archive::LibraryScanReport> AuditJob::take_report() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (error_) std::rethrow_exception(error_);
    // Moves the report out, so only the first call gets its contents. Before the end this gives
    // nullopt, just as a cancelled scan does; ask finished() first to tell them apart.
    return std::move(report_);
}

void AuditJob::set_listener(std::function<void()> listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = std::move(listener);
}

}  // namespace library_audit
