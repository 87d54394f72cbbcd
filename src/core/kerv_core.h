// The lifecycle of one rip: rip states, the allowed state changes, the thread-safe
// session that holds a rip's state and cancel flag, and the `KervError` family.
//
// No side effects on load; no window, drive, network or file system.
#pragma once

#include <array>
#include <atomic>
#include <iosfwd>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kerv_core {

// ---- Rip states ----

// Each member has a text value (to_text) and compares equal to it: `state == "idle"`.
enum class RipState { IDLE, REVIEW, PREPARING, RIPPING, VERIFYING, FINALIZING, COMPLETE, ABORTED, FAILED };

// The members in declaration order.
inline constexpr std::array<RipState, 9> ALL_RIP_STATES = {
    RipState::IDLE,     RipState::REVIEW,    RipState::PREPARING,
    RipState::RIPPING,  RipState::VERIFYING, RipState::FINALIZING,
    RipState::COMPLETE, RipState::ABORTED,   RipState::FAILED};

// The member's text value: "idle", "review", "preparing", ...
std::string_view to_text(RipState state) noexcept;

// The member whose text value is `text`. Throws std::invalid_argument for any other text.
RipState parse_rip_state(std::string_view text);

// A member equals its own text value (and, in C++20, `"idle" == state` and `!=` follow).
inline bool operator==(RipState state, std::string_view text) noexcept { return to_text(state) == text; }

// Writes the text value (readable test failures and log lines).
std::ostream& operator<<(std::ostream& out, RipState state);

// The allowed targets of each state (nine rows; no row lists its own state).
extern const std::map<RipState, std::set<RipState>> _ALLOWED;

// COMPLETE, ABORTED, FAILED.
extern const std::set<RipState> _TERMINAL;

// ---- Lifecycle events ----

// Seconds since the Unix epoch, from the wall clock.
double wall_clock_seconds();

struct LifecycleEvent {
    RipState state;
    double timestamp = wall_clock_seconds();  // taken when the event is created
    std::string detail;
};

// ---- The session ----

// The state and cancel flag of one rip. One re-entrant lock guards the changes of `state`,
// `detail`, `current_track`, `total_tracks` and `events` (transition, set_track, snapshot).
//
// Threads (D20): `state`, `current_track` and `total_tracks` are atomics, so any thread may read
// them directly without the lock and sees either the old or the new value; `cancelled()` and
// `request_cancel()` use an atomic flag. `detail` and `events` are read directly only by the
// thread that makes the transitions; other threads use snapshot().
class RipSession {
public:
    // A session in IDLE with one event (IDLE, "Session created").
    RipSession();
    RipSession(const RipSession&) = delete;
    RipSession& operator=(const RipSession&) = delete;

    // Moves to `new_state` and records the step. The same state as now is always accepted: with
    // a non-empty detail it sets `detail` and records an event, otherwise it does nothing. Any
    // other target must be allowed by _ALLOWED, or std::runtime_error
    // "Invalid Kerv rip transition: <from> -> <to>" is thrown and nothing changes. An accepted
    // change sets `detail` to the given detail ("" when none is given).
    void transition(RipState new_state, std::string_view detail = "");
    // The same with the target's text value; an unknown text throws std::invalid_argument
    // before anything is locked or changed.
    void transition(std::string_view new_state, std::string_view detail = "");

    // Sets the cancel flag (once; it is never cleared). No lock, no event, no state change.
    void request_cancel() noexcept { _cancel.store(true); }
    bool cancelled() const noexcept { return _cancel.load(); }
    // True when `state` is one of _TERMINAL. Takes no lock.
    bool terminal() const noexcept;

    // Records the current track (nullopt gives 0), the total when given (nullopt keeps it) and
    // the detail when not empty. No event; the state does not change.
    void set_track(std::optional<int> track, std::optional<int> total = std::nullopt,
                   std::string_view detail = "");

    // A copy of the session, keys in this order: state (text), current_track, total_tracks,
    // detail, cancelled, events (each: state (text), timestamp, detail).
    nlohmann::ordered_json snapshot() const;

    // Public fields; see the class comment for who may read which without the lock.
    std::atomic<RipState> state{RipState::IDLE};
    std::vector<LifecycleEvent> events;
    std::atomic<int> current_track{0};
    std::atomic<int> total_tracks{0};
    std::string detail;

private:
    mutable std::recursive_mutex _lock;
    std::atomic<bool> _cancel{false};
};

// ---- Errors the program can present cleanly to the user ----
// Each class carries a class-level text `category` and the message given when it is thrown.
// The program offers the family; no part of it throws or catches them yet.

class KervError : public std::runtime_error {
public:
    static constexpr std::string_view category = "Kerv error";
    using std::runtime_error::runtime_error;
    // The `category` of the thrown object's own class.
    virtual std::string_view category_text() const noexcept { return category; }
};

class DiscError : public KervError {
public:
    static constexpr std::string_view category = "CD drive/read error";
    using KervError::KervError;
    std::string_view category_text() const noexcept override { return category; }
};

class EncodingError : public KervError {
public:
    static constexpr std::string_view category = "Audio encoding error";
    using KervError::KervError;
    std::string_view category_text() const noexcept override { return category; }
};

class VerificationError : public KervError {
public:
    static constexpr std::string_view category = "Rip verification error";
    using KervError::KervError;
    std::string_view category_text() const noexcept override { return category; }
};

class MetadataError : public KervError {
public:
    static constexpr std::string_view category = "Metadata error";
    using KervError::KervError;
    std::string_view category_text() const noexcept override { return category; }
};

class OutputError : public KervError {
public:
    static constexpr std::string_view category = "Output/library error";
    using KervError::KervError;
    std::string_view category_text() const noexcept override { return category; }
};

class CancelledError : public KervError {
public:
    static constexpr std::string_view category = "Cancelled";
    using KervError::KervError;
    std::string_view category_text() const noexcept override { return category; }
};

}  // namespace kerv_core
