// The rip worker: one whole rip of the disc in `g.drive` into `g.outputdir`, from the preflight
// checks through the per-track read, verify, encode and commit loop to the album documents, the
// rip log and the summary. It ends in exactly one terminal state of its session: COMPLETE,
// ABORTED or FAILED.
//
// The worker touches no window. It reports through a RipFrame, whose values the main window
// polls, and through the RipUi callbacks, which the main window wires to the call-after queue
// (announcements, the remaining-time and speed texts, the track gauge). Tests pass recorders.
//
// Threads (D20): run_rip runs on the rip thread only. The frame's values may be read by any
// thread at any time: the session pointer and the texts and lists are guarded by the frame's
// lock, `ripprocess` and `oldhandle` are atomics. The worker writes every value the poll reads at
// a terminal state before it moves the session there: `rip_error` before FAILED; `rip_results`,
// `archive_manifest_path`, `rip_log_path` and `rip_summary` before COMPLETE. The stop test reads
// `g.stop` (an atomic) and the session's cancel flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <kerv_bass.h>
#include <nlohmann/json.hpp>

#include "core/kerv_core.h"
#include "reading/secure_read.h"

namespace rip_worker {

// What the worker reports, as the main frame holds it.
class RipFrame {
public:
    // The current rip's session; null before the first rip. The abort command calls
    // request_cancel() on it; the poll reads its state.
    std::shared_ptr<kerv_core::RipSession> rip_session() const;
    void set_rip_session(std::shared_ptr<kerv_core::RipSession> session);

    std::optional<std::string> rip_error() const;     // the user text of a failed rip
    void set_rip_error(std::optional<std::string> text);
    std::string rip_summary() const;                  // the summary of a complete rip
    void set_rip_summary(std::string text);
    // The `RipResult` records, one per finished track in track order (a copy).
    std::vector<nlohmann::ordered_json> rip_results() const;
    void set_rip_results(std::vector<nlohmann::ordered_json> results);
    void append_rip_result(nlohmann::ordered_json result);
    std::optional<std::string> rip_log_path() const;
    void set_rip_log_path(std::optional<std::string> path);
    std::optional<std::string> archive_manifest_path() const;
    void set_archive_manifest_path(std::optional<std::string> path);

    // Whole-disc progress in percent (0..100); the rip command sets it to 0 before the thread.
    std::atomic<int> ripprocess{0};
    // The decode stream the worker is encoding from, 0 when none. Whoever frees a stream takes
    // it with exchange(0) first, so the worker and the poll never free the same stream.
    std::atomic<HSTREAM> oldhandle{0};

private:
    mutable std::mutex lock_;
    std::shared_ptr<kerv_core::RipSession> session_;
    std::optional<std::string> rip_error_;
    std::string rip_summary_;
    std::vector<nlohmann::ordered_json> rip_results_;
    std::optional<std::string> rip_log_path_;
    std::optional<std::string> archive_manifest_path_;
};

// How the worker reaches the screen. Every member may be empty (nothing is shown). The worker
// never waits for them: the main window posts each through the call-after queue. An exception
// thrown by one of them fails the rip like any other error of the stage that called it. They may
// be called from two threads at once: a track's commit stage (its "completed" announcement) runs
// beside the next track's first pass (the progress, and the rare C2 retry announcement).
struct RipUi {
    // Shows and speaks a message (the main window's announcement with force true).
    std::function<void(const std::string&)> announce;
    // The per-track gauge and speed line during every whole-track pass: (bytes done, bytes to
    // read, instant speed, average speed).
    secure_read::ProgressCallback track_progress;
    // Plain sets of the rip panel's remaining-time and speed fields (no announcement).
    std::function<void(const std::string&)> set_eta;
    std::function<void(const std::string&)> set_speedstatus;
    // Puts the track gauge back to 0 when the loop takes the next track, and after the last.
    std::function<void()> reset_track_gauge;
};

// One rip, from the new session to the clean-up. Never throws: every failure becomes ABORTED or
// FAILED on the frame's session, with `rip_error` and the rip log file of Failure handling. The
// door is unlocked and the drive set back to its maximum speed after every outcome.
void run_rip(RipFrame& frame, const RipUi& ui);

// The worker's stop test: true when `g.stop` is 1 or the frame's current session is cancelled.
bool stop_requested(const RipFrame& frame);

}  // namespace rip_worker
