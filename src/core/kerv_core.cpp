/*
 * Moves a rip through a fixed table of allowed state changes and logs each accepted step. A target
 * given as text is parsed first and then takes the same path as an enum target: lock, check
 * against the table, record the event, publish the state. Track progress is written under that
 * lock and snapshot reads under it, so its detail and events belong to one moment. The cancel flag
 * stays outside the lock, so a cancel request never waits for a transition.
 */
#include "core/kerv_core.h"

#include <chrono>
#include <ostream>

namespace kerv_core {

// These texts are also what parse_rip_state searches, so changing one changes the accepted input,
// the error messages and the snapshot together.
std::string_view to_text(RipState state) noexcept {
    switch (state) {
        case RipState::IDLE: return "idle";
        case RipState::REVIEW: return "review";
        case RipState::PREPARING: return "preparing";
        case RipState::RIPPING: return "ripping";
        case RipState::VERIFYING: return "verifying";
        case RipState::FINALIZING: return "finalizing";
        case RipState::COMPLETE: return "complete";
        case RipState::ABORTED: return "aborted";
        case RipState::FAILED: return "failed";
    }
    return "";  // not a member
}

RipState parse_rip_state(std::string_view text) {
    for (RipState s : ALL_RIP_STATES)
        if (to_text(s) == text) return s;
    throw std::invalid_argument("'" + std::string(text) + "' is not a valid RipState");
}

std::ostream& operator<<(std::ostream& out, RipState state) { return out << to_text(state); }

// The three end states lead back to a new start, so one session can serve several rips. PREPARING
// has no way back to IDLE except through ABORTED or FAILED.
const std::map<RipState, std::set<RipState>> _ALLOWED = {
    {RipState::IDLE, {RipState::REVIEW, RipState::PREPARING}},
    {RipState::REVIEW, {RipState::PREPARING, RipState::IDLE}},
    {RipState::PREPARING, {RipState::RIPPING, RipState::ABORTED, RipState::FAILED}},
    {RipState::RIPPING, {RipState::VERIFYING, RipState::FINALIZING, RipState::ABORTED, RipState::FAILED}},
    {RipState::VERIFYING, {RipState::RIPPING, RipState::FINALIZING, RipState::ABORTED, RipState::FAILED}},
    {RipState::FINALIZING, {RipState::COMPLETE, RipState::ABORTED, RipState::FAILED}},
    {RipState::COMPLETE, {RipState::IDLE, RipState::REVIEW, RipState::PREPARING}},
    {RipState::ABORTED, {RipState::IDLE, RipState::REVIEW, RipState::PREPARING}},
    {RipState::FAILED, {RipState::IDLE, RipState::REVIEW, RipState::PREPARING}},
};

const std::set<RipState> _TERMINAL = {RipState::COMPLETE, RipState::ABORTED, RipState::FAILED};

// The system clock can be set back, so timestamps need not rise from event to event; the order of
// the vector is the real order.
double wall_clock_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

RipSession::RipSession() {
    events.push_back(LifecycleEvent{.state = RipState::IDLE, .detail = "Session created"});
}

void RipSession::transition(std::string_view new_state, std::string_view detail) {
    transition(parse_rip_state(new_state), detail);  // an unknown text fails before the lock
}

void RipSession::transition(RipState new_state, std::string_view detail) {
    std::lock_guard guard(_lock);
    const RipState current = state.load();
    // Must come before the table lookup: no row lists its own state, so a repeated state would be
    // thrown out as invalid.
    if (new_state == current) {
        if (!detail.empty()) {
            this->detail = std::string(detail);
            events.push_back(LifecycleEvent{.state = new_state, .detail = this->detail});
        }
        return;
    }
    auto row = _ALLOWED.find(current);
    if (row == _ALLOWED.end() || !row->second.contains(new_state)) {
        throw std::runtime_error("Invalid Kerv rip transition: " + std::string(to_text(current)) +
                                 " -> " + std::string(to_text(new_state)));
    }
    // Build everything that can fail (allocation) before the first assignment.
    LifecycleEvent event{.state = new_state, .detail = std::string(detail)};
    std::string new_detail(detail);
    // If growing the vector fails here, detail and state are still untouched; the two steps that
    // follow cannot throw.
    events.push_back(std::move(event));
    this->detail = std::move(new_detail);
    state.store(new_state);  // last: a reader of `state` then finds the event recorded
}

bool RipSession::terminal() const noexcept { return _TERMINAL.contains(state.load()); }

void RipSession::set_track(std::optional<int> track, std::optional<int> total, std::string_view detail) {
    std::lock_guard guard(_lock);
    // Track and total are two separate stores, so a reader without the lock can meet the new track
    // beside the old total.
    current_track.store(track.value_or(0));
    if (total) total_tracks.store(*total);
    if (!detail.empty()) this->detail = std::string(detail);
}

nlohmann::ordered_json RipSession::snapshot() const {
    std::lock_guard guard(_lock);
    nlohmann::ordered_json evs = nlohmann::ordered_json::array();
    for (const auto& e : events) {
        evs.push_back(nlohmann::ordered_json{
            {"state", to_text(e.state)}, {"timestamp", e.timestamp}, {"detail", e.detail}});
    }
    return nlohmann::ordered_json{
        {"state", to_text(state.load())},
        {"current_track", current_track.load()},
        {"total_tracks", total_tracks.load()},
        {"detail", detail},
        {"cancelled", cancelled()},
        {"events", std::move(evs)},
    };
}

}  // namespace kerv_core
