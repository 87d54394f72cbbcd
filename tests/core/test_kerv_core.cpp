/*
 * Checks the state machine of a rip session and the error classes beside it. A second copy of the
 * transition table drives a walk over all pairs of states: path_to() gives a legal route from
 * IDLE, bring_to() plays it on a fresh session, and the next move is then accepted, ignored or
 * refused as the table says. The tests after that settle details, track numbers, the cancel flag
 * and the snapshot. One test runs a writer, a reader and the main thread on one session, and its
 * closing look at the event list needs both threads joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

#include "core/kerv_core.h"

using namespace kerv_core;

namespace {

// The table of allowed changes, written out again so that the module's table is checked against it.
const std::map<RipState, std::set<RipState>> kExpectedTable = {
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

// A way from IDLE to every state through allowed transitions.
std::vector<RipState> path_to(RipState target) {
    using S = RipState;
    // There is no default label, so a compiler that warns about unhandled enumerators can point at
    // a state added later. Each route leaves out IDLE, where a new session already is.
    switch (target) {
        case S::IDLE: return {};
        case S::REVIEW: return {S::REVIEW};
        case S::PREPARING: return {S::PREPARING};
        case S::RIPPING: return {S::PREPARING, S::RIPPING};
        case S::VERIFYING: return {S::PREPARING, S::RIPPING, S::VERIFYING};
        case S::FINALIZING: return {S::PREPARING, S::RIPPING, S::FINALIZING};
        case S::COMPLETE: return {S::PREPARING, S::RIPPING, S::FINALIZING, S::COMPLETE};
        case S::ABORTED: return {S::PREPARING, S::ABORTED};
        case S::FAILED: return {S::PREPARING, S::FAILED};
    }
    // Reached only by a value without a case. The empty route leaves the session in IDLE, so the
    // check in bring_to() then fails instead of a wrong state being tested.
    return {};
}

// A session brought to `state`, its last step carrying the detail "on the way".
void bring_to(RipSession& s, RipState state) {
    // IDLE has no steps, so such a session keeps its empty detail and its single creation event.
    // COMPLETE takes four steps, going from RIPPING straight to FINALIZING, and ends with five
    // events.
    for (RipState step : path_to(state)) s.transition(step, "on the way");
    // A fatal check leaves only this helper, not the calling test, which carries on with its own
    // checks.
    ASSERT_EQ(s.state.load(), state);
}

}  // namespace

// ---- RipState ----

TEST(RipState, TextValuesInDeclarationOrder) {
    const char* texts[] = {"idle", "review", "preparing", "ripping", "verifying",
                           "finalizing", "complete", "aborted", "failed"};
    // Fatal, because the loop below uses the same index for texts, which has nine entries.
    ASSERT_EQ(ALL_RIP_STATES.size(), 9u);
    for (size_t i = 0; i < ALL_RIP_STATES.size(); ++i) {
        // The numeric values have to run from 0 to 8 in the order of the list; a reordered or
        // inserted enumerator shows up here.
        EXPECT_EQ(static_cast<size_t>(ALL_RIP_STATES[i]), i);
        EXPECT_EQ(to_text(ALL_RIP_STATES[i]), texts[i]);
        EXPECT_EQ(parse_rip_state(texts[i]), ALL_RIP_STATES[i]);
    }
}

// Text can stand on either side of the comparison, the match is exact in case, and an atomic state
// can be compared without an explicit load.
TEST(RipState, ComparesEqualToItsOwnText) {
    EXPECT_TRUE(RipState::IDLE == "idle");
    EXPECT_TRUE("complete" == RipState::COMPLETE);
    EXPECT_TRUE(RipState::IDLE != "review");
    EXPECT_FALSE(RipState::FAILED == "Failed");
    std::atomic<RipState> a{RipState::RIPPING};
    EXPECT_TRUE(a == "ripping");
}

// Parsing wants the exact lower-case text: neither capitals nor an empty string are mapped to some
// default state.
TEST(RipState, UnknownTextIsRefused) {
    EXPECT_THROW(parse_rip_state("IDLE"), std::invalid_argument);
    EXPECT_THROW(parse_rip_state(""), std::invalid_argument);
    EXPECT_THROW(parse_rip_state("done"), std::invalid_argument);
}

TEST(RipState, TablesMatchThePart) {
    EXPECT_EQ(_ALLOWED, kExpectedTable);
    // No state lists itself as a target. Staying in the same state is handled apart from the
    // table, so an entry for it would blur the two rules.
    for (RipState s : ALL_RIP_STATES) EXPECT_FALSE(_ALLOWED.at(s).contains(s)) << s;
    // Terminal does not mean final: the table still lets these three states go on to IDLE, REVIEW
    // or PREPARING for another run.
    EXPECT_EQ(_TERMINAL, (std::set<RipState>{RipState::COMPLETE, RipState::ABORTED, RipState::FAILED}));
}

// ---- A new session ----

TEST(RipSession, NewSession) {
    RipSession s;
    EXPECT_EQ(s.state.load(), RipState::IDLE);
    ASSERT_EQ(s.events.size(), 1u);
    EXPECT_EQ(s.events[0].state, RipState::IDLE);
    // The creation text belongs to the event alone; the session's own detail starts out empty, as
    // checked below.
    EXPECT_EQ(s.events[0].detail, "Session created");
    EXPECT_EQ(s.current_track, 0);
    EXPECT_EQ(s.total_tracks, 0);
    EXPECT_EQ(s.detail, "");
    EXPECT_FALSE(s.cancelled());
    EXPECT_FALSE(s.terminal());
}

TEST(RipSession, EventTimestampIsTheWallClock) {
    // Read before the session exists, since the constructor already records an event. The two
    // readings thus enclose every time stamp, provided the system clock is not set back in
    // between.
    double before = wall_clock_seconds();
    RipSession s;
    s.transition(RipState::PREPARING);
    double after = wall_clock_seconds();
    EXPECT_GT(before, 1.6e9);  // seconds since 1970, not some monotonic clock
    for (const auto& e : s.events) {
        EXPECT_GE(e.timestamp, before);
        EXPECT_LE(e.timestamp, after);
    }
    EXPECT_LE(s.events[0].timestamp, s.events[1].timestamp);
}

// ---- Every (from, to) pair against the table ----

TEST(RipSession, AllEightyOnePairsFollowTheTable) {
    // Of the 81 pairs, 9 stay in the same state, 27 are in the table (2+2+3+4+4+3+3+3+3) and the
    // other 45 must be refused.
    int checked = 0;
    for (RipState from : ALL_RIP_STATES) {
        for (RipState to : ALL_RIP_STATES) {
            SCOPED_TRACE(std::string(to_text(from)) + " -> " + std::string(to_text(to)));
            // A new session for each pair, so that no events, detail or state carry over from the
            // pair before.
            RipSession s;
            bring_to(s, from);
            // Taken after the route has been played, so the checks below measure the one
            // transition under test.
            const size_t events_before = s.events.size();
            const std::string detail_before = s.detail;
            if (from == to) {
                // The same state: accepted without an event when no detail is given...
                EXPECT_NO_THROW(s.transition(to));
                EXPECT_EQ(s.state.load(), from);
                // Staying put without a detail leaves everything alone, the old detail included,
                // whereas a real change of state without a detail clears it.
                EXPECT_EQ(s.events.size(), events_before);
                EXPECT_EQ(s.detail, detail_before);
                // ...and with one event and the new detail when a detail is given.
                EXPECT_NO_THROW(s.transition(to, "again"));
                EXPECT_EQ(s.state.load(), from);
                ASSERT_EQ(s.events.size(), events_before + 1);
                EXPECT_EQ(s.events.back().state, from);
                EXPECT_EQ(s.events.back().detail, "again");
                EXPECT_EQ(s.detail, "again");
            } else if (kExpectedTable.at(from).contains(to)) {
                EXPECT_NO_THROW(s.transition(to));
                EXPECT_EQ(s.state.load(), to);
                ASSERT_EQ(s.events.size(), events_before + 1);
                EXPECT_EQ(s.events.back().state, to);
                EXPECT_EQ(s.events.back().detail, "");
                // The route left "on the way" here, and a move without a detail has to wipe it, or
                // the text of an earlier step would appear to describe the new state.
                EXPECT_EQ(s.detail, "");
                EXPECT_EQ(s.terminal(), _TERMINAL.contains(to));
            } else {
                try {
                    // Passes a detail although the move is refused: code that stored the detail
                    // before checking the table would be caught by the comparison with
                    // detail_before.
                    s.transition(to, "refused");
                    ADD_FAILURE() << "no exception";
                } catch (const std::runtime_error& e) {
                    EXPECT_EQ(std::string(e.what()), "Invalid Kerv rip transition: " +
                                                         std::string(to_text(from)) + " -> " +
                                                         std::string(to_text(to)));
                }
                // A refusal must leave state, events and detail as they were. The lock is tried
                // from a second thread because a lock still held by this one would make that
                // thread wait; such a fault shows as a test that hangs in join().
                EXPECT_EQ(s.state.load(), from);
                EXPECT_EQ(s.events.size(), events_before);
                EXPECT_EQ(s.detail, detail_before);
                // The lock is free again: another thread can take it.
                std::thread([&] { s.set_track(1); }).join();
            }
            ++checked;
        }
    }
    // Shows that the loops really covered 9 times 9 pairs, which a shorter list of states would
    // not.
    EXPECT_EQ(checked, 81);
}

// ---- Edge cases ----

TEST(RipSession, IdleToRippingIsRefusedWithTheExactMessage) {
    RipSession s;
    try {
        s.transition(RipState::RIPPING);
        // Ends the test at once if nothing was thrown.
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid Kerv rip transition: idle -> ripping");
    }
    EXPECT_EQ(s.state.load(), RipState::IDLE);
    // Just the creation event: a refused attempt is not logged in the session.
    EXPECT_EQ(s.events.size(), 1u);
}

TEST(RipSession, SameStateWithAndWithoutDetail) {
    RipSession s;
    // Valid although the table does not list IDLE under IDLE. With no detail the call does
    // nothing, so the event count stays at 1 and reaches 2 only with "Waiting".
    s.transition(RipState::IDLE);
    EXPECT_EQ(s.events.size(), 1u);
    EXPECT_EQ(s.detail, "");
    s.transition(RipState::IDLE, "Waiting");
    EXPECT_EQ(s.detail, "Waiting");
    ASSERT_EQ(s.events.size(), 2u);
    EXPECT_EQ(s.events[1].state, RipState::IDLE);
    EXPECT_EQ(s.events[1].detail, "Waiting");
}

TEST(RipSession, CompleteToCompleteWithDetailAddsAnEvent) {
    RipSession s;
    bring_to(s, RipState::COMPLETE);
    size_t n = s.events.size();
    // A finished session can still take a remark without leaving its state. It has five events at
    // this point, one for creation and four for the route, and this makes six.
    s.transition(RipState::COMPLETE, "Log written");
    EXPECT_EQ(s.state.load(), RipState::COMPLETE);
    EXPECT_EQ(s.events.size(), n + 1);
    EXPECT_EQ(s.detail, "Log written");
}

TEST(RipSession, TextTargetIsAccepted) {
    RipSession s;
    // A text target has to parse first and then obeys the same table as an enumerator.
    s.transition("preparing");
    EXPECT_EQ(s.state.load(), RipState::PREPARING);
    EXPECT_EQ(s.events.back().state, RipState::PREPARING);
    s.transition(std::string("ripping"), "Track 1");
    EXPECT_EQ(s.state.load(), "ripping");
    EXPECT_EQ(s.detail, "Track 1");
}

TEST(RipSession, UnknownTextTargetChangesNothing) {
    RipSession s;
    s.transition(RipState::PREPARING, "Checks");
    // Unknown text raises invalid_argument, which does not derive from runtime_error, so a caller
    // can tell a misspelt state from a move the table forbids. Both calls fail before anything is
    // stored.
    EXPECT_THROW(s.transition("PREPARING"), std::invalid_argument);
    EXPECT_THROW(s.transition("bogus", "x"), std::invalid_argument);
    EXPECT_EQ(s.state.load(), RipState::PREPARING);
    EXPECT_EQ(s.events.size(), 2u);
    EXPECT_EQ(s.detail, "Checks");
}

TEST(RipSession, TransitionWithoutDetailClearsTheDetail) {
    RipSession s;
    s.transition(RipState::PREPARING, "Preflight");
    EXPECT_EQ(s.detail, "Preflight");
    // Leaving out the detail means an empty one here, not "keep the old one".
    s.transition(RipState::RIPPING);
    EXPECT_EQ(s.detail, "");
    EXPECT_EQ(s.events.back().detail, "");
}

TEST(RipSession, AbortAndFailOnlyFromPreparingOnwards) {
    for (RipState end : {RipState::ABORTED, RipState::FAILED}) {
        RipSession s;
        // IDLE and REVIEW have nothing running that could be aborted or could fail. The same
        // session is used on after each refusal, which shows that an exception does not spoil it.
        EXPECT_THROW(s.transition(end), std::runtime_error);
        s.transition(RipState::REVIEW);
        EXPECT_THROW(s.transition(end), std::runtime_error);
        s.transition(RipState::PREPARING);
        EXPECT_NO_THROW(s.transition(end));
        EXPECT_TRUE(s.terminal());
    }
}

TEST(RipSession, FailedToPreparingIsAccepted) {
    RipSession s;
    bring_to(s, RipState::FAILED);
    EXPECT_TRUE(s.terminal());
    s.transition(RipState::PREPARING);
    EXPECT_EQ(s.state.load(), RipState::PREPARING);
    // terminal() follows the present state and does not latch, so it turns false once a new run
    // begins.
    EXPECT_FALSE(s.terminal());
}

TEST(RipSession, RequestCancelTwice) {
    RipSession s;
    s.transition(RipState::PREPARING);
    s.request_cancel();
    // A second request changes nothing. Cancelling only raises a flag: the state stays and no
    // event is added, so the move to ABORTED has to be made separately.
    s.request_cancel();
    EXPECT_TRUE(s.cancelled());
    EXPECT_EQ(s.state.load(), RipState::PREPARING);
    EXPECT_EQ(s.events.size(), 2u);
    // The flag stays set through later transitions.
    s.transition(RipState::ABORTED);
    EXPECT_TRUE(s.cancelled());
}

TEST(RipSession, SetTrack) {
    RipSession s;
    s.set_track(2, 12, "Reading track 2");
    EXPECT_EQ(s.current_track, 2);
    EXPECT_EQ(s.total_tracks, 12);
    EXPECT_EQ(s.detail, "Reading track 2");

    // An omitted total has to be told apart from a total of 0, which is a real value in the call
    // further down; using 0 as the sign for "not given" would break one of the two.
    s.set_track(3);  // the track alone: total and detail stay
    EXPECT_EQ(s.current_track, 3);
    EXPECT_EQ(s.total_tracks, 12);
    EXPECT_EQ(s.detail, "Reading track 2");

    s.set_track(std::nullopt);  // an absent track gives 0
    EXPECT_EQ(s.current_track, 0);
    EXPECT_EQ(s.total_tracks, 12);

    s.set_track(4, 0);  // a given zero total is taken
    EXPECT_EQ(s.total_tracks, 0);

    EXPECT_EQ(s.events.size(), 1u);  // no event, no state change
    EXPECT_EQ(s.state.load(), RipState::IDLE);
}

TEST(RipSession, SnapshotAfterTwoTransitions) {
    RipSession s;
    s.transition(RipState::PREPARING, "Preflight");
    s.transition("ripping");
    s.set_track(1, 9, "Track 1");
    s.request_cancel();
    // The ordered JSON type keeps keys in the order they were inserted, which is what makes the
    // key lists below worth comparing.
    nlohmann::ordered_json snap = s.snapshot();

    std::vector<std::string> keys;
    for (auto it = snap.begin(); it != snap.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"state", "current_track", "total_tracks", "detail",
                                              "cancelled", "events"}));
    EXPECT_EQ(snap["state"], "ripping");
    EXPECT_EQ(snap["current_track"], 1);
    EXPECT_EQ(snap["total_tracks"], 9);
    EXPECT_EQ(snap["detail"], "Track 1");
    EXPECT_EQ(snap["cancelled"], true);
    const auto& evs = snap["events"];
    // Creation and two transitions make three events; set_track() and request_cancel() add none.
    ASSERT_EQ(evs.size(), 3u);
    const char* states[] = {"idle", "preparing", "ripping"};
    // The last event keeps its empty detail although the session's own detail is "Track 1":
    // set_track() changes the session and not the events already recorded.
    const char* details[] = {"Session created", "Preflight", ""};
    for (size_t i = 0; i < 3; ++i) {
        std::vector<std::string> ekeys;
        for (auto it = evs[i].begin(); it != evs[i].end(); ++it) ekeys.push_back(it.key());
        EXPECT_EQ(ekeys, (std::vector<std::string>{"state", "timestamp", "detail"}));
        EXPECT_EQ(evs[i]["state"], states[i]);
        EXPECT_TRUE(evs[i]["timestamp"].is_number_float());
        EXPECT_DOUBLE_EQ(evs[i]["timestamp"].get<double>(), s.events[i].timestamp);
        EXPECT_EQ(evs[i]["detail"], details[i]);
    }
    // A copy: later changes do not reach it.
    s.transition(RipState::FAILED);
    EXPECT_EQ(snap["state"], "ripping");
    EXPECT_EQ(snap["events"].size(), 3u);
}

// ---- Threads ----

TEST(RipSession, ConcurrentReadersSeeConsistentState) {
    RipSession s;
    std::atomic<bool> done{false};
    std::atomic<long> reads{0};
    std::atomic<bool> reader_started{false};
    const std::set<std::string> texts = {"idle", "review", "preparing", "ripping", "verifying",
                                         "finalizing", "complete", "aborted", "failed"};

    std::thread writer([&] {
        using S = RipState;
        // Without this the writer could be done before the reader first runs.
        while (!reader_started) std::this_thread::yield();
        for (int round = 0; round < 300; ++round) {
            // Legal in every round: the first one starts from IDLE, and later ones from COMPLETE
            // or FAILED, which both lead to PREPARING.
            s.transition(S::PREPARING, "Preflight");
            s.transition(S::RIPPING);
            for (int t = 1; t <= 5; ++t) {
                // Track numbers stay within 1 to 5, which together with the initial 0 gives the
                // range the reader checks.
                s.set_track(t, 5, "Track " + std::to_string(t));
                s.transition(S::VERIFYING, "Re-read");
                s.transition(S::RIPPING);
            }
            s.transition(S::FINALIZING);
            // Rounds 0, 3, 6 and so on end in FAILED, so restarting is exercised from both
            // outcomes.
            s.transition(round % 3 == 0 ? S::FAILED : S::COMPLETE, "Done");
        }
        done = true;
    });

    std::thread reader([&] {
        size_t last_events = 0;
        // Set before the first pass, as the writer spins until it sees this flag.
        reader_started = true;
        // Checks the flag at the end, so at least one pass runs even if the writer is done by
        // then; the check on reads relies on that.
        do {
            // Direct reads without the lock.
            RipState st = s.state.load();
            EXPECT_TRUE(texts.contains(std::string(to_text(st))));
            (void)s.terminal();
            int track = s.current_track;
            EXPECT_GE(track, 0);
            EXPECT_LE(track, 5);
            (void)s.cancelled();

            // A snapshot is one consistent picture.
            auto snap = s.snapshot();
            const auto& evs = snap["events"];
            ASSERT_FALSE(evs.empty());
            // Holds only if state and events are copied under the same lock. With two separate
            // reads the writer could make a transition in between, and the last event would no
            // longer fit the state.
            EXPECT_EQ(snap["state"], evs.back()["state"]);
            // Nothing removes events, not even a new run, so the count can only grow from one
            // snapshot to the next.
            EXPECT_GE(evs.size(), last_events);
            last_events = evs.size();
            ++reads;
        } while (!done);
    });

    // The GUI thread's part: read the state and finally cancel.
    while (!done) {
        (void)s.state.load();
        std::this_thread::yield();
    }
    // Comes after the writer's last transition, while the reader may still be taking snapshots.
    s.request_cancel();
    // Both threads must end before the event list is read directly below, since that access takes
    // no lock.
    writer.join();
    reader.join();

    EXPECT_GT(reads.load(), 0);
    EXPECT_TRUE(s.cancelled());
    // Each round adds 2 events at the start, 5 times 2 in the track loop and 2 at the end, 14 in
    // all; 300 rounds and the creation event give 4201.
    EXPECT_EQ(s.events.size(), 1u + 300u * (2 + 5 * 2 + 2));
    EXPECT_EQ(s.state.load(), RipState::COMPLETE);  // round 299: 299 % 3 != 0
}

// ---- The error family ----

template <class E>
void expect_error_class(std::string_view category) {
    // These two are settled at compile time: a class outside the family stops the build and not
    // just the test.
    static_assert(std::is_base_of_v<KervError, E>);
    static_assert(std::is_base_of_v<std::exception, E>);
    EXPECT_EQ(E::category, category);
    try {
        throw E("The drive went away.");
    } catch (const KervError& e) {
        EXPECT_STREQ(e.what(), "The drive went away.");
        // Asked through a reference to the base class, so the answer must come from the thrown
        // type: a DiscError has to say "CD drive/read error" and not "Kerv error".
        EXPECT_EQ(e.category_text(), category);
    }
}

TEST(KervError, CategoriesAndMessages) {
    // The base class can go through the same template, because is_base_of is true for a class and
    // itself.
    expect_error_class<KervError>("Kerv error");
    expect_error_class<DiscError>("CD drive/read error");
    expect_error_class<EncodingError>("Audio encoding error");
    expect_error_class<VerificationError>("Rip verification error");
    expect_error_class<MetadataError>("Metadata error");
    expect_error_class<OutputError>("Output/library error");
    expect_error_class<CancelledError>("Cancelled");
    // The subclasses derive directly from KervError (not from one another).
    EXPECT_FALSE((std::is_base_of_v<DiscError, CancelledError>));
}
