// The media auto-refresh without a window: decoding of device-change records, the settle logic
// on a simulated clock, udev events, and the hand-over of the CD add-on's notifications.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/media_refresh.h"

namespace {

using namespace media_refresh;

// Device-change records travel as integer addresses, so a record passed this way must outlive the
// decoding call. A null pointer takes the same path in the no-record row below.
std::uintptr_t address_of(const void* record) { return reinterpret_cast<std::uintptr_t>(record); }

// ---- Decoding ----

TEST(DeviceChangeDecoding, OnlyMediaChangesOnCdLettersCount) {
    // Letters are counted from A as 0, so D is 3, E is 4 and F is 5. The same number is the
    // letter's bit in the unit mask.
    const auto d = 'D' - 'A', e = 'E' - 'A', f = 'F' - 'A';
    DEV_BROADCAST_VOLUME both = volume_record(d, true);
    // The mask now holds bits 3 and 4, that is 0x18, so a decoder that looked at the lowest bit
    // alone would miss E.
    both.dbcv_unitmask |= 1u << e;
    DEV_BROADCAST_VOLUME interface_record = volume_record(d, true);
    // The drive bit and the media flag stay as in an accepted record, which leaves the device type
    // as the one reason to reject it.
    interface_record.dbcv_devicetype = 5;  // a device interface, not a volume
    const DEV_BROADCAST_VOLUME arrival_d = volume_record(d, true);
    const DEV_BROADCAST_VOLUME drive_only = volume_record(d, false);
    const DEV_BROADCAST_VOLUME usb_stick = volume_record(f, true);

    // The first row is the accepted arrival, and the rejected rows differ from it in a single
    // respect: letter, media flag, record type, event code or missing record. A failure therefore
    // points at one condition.
    struct Case {
        const char* name;
        std::int64_t code;
        const void* record;
        Action expected;
    } cases[] = {
        {"disc inserted in D", DBT_DEVICEARRIVAL, &arrival_d, Action::schedule_refresh},
        {"disc removed from D", DBT_DEVICEREMOVECOMPLETE, &arrival_d, Action::show_idle},
        {"mask with D and E, only E a CD drive", DBT_DEVICEARRIVAL, &both, Action::schedule_refresh},
        {"USB stick on F", DBT_DEVICEARRIVAL, &usb_stick, Action::none},
        {"CD drive attached (no media flag)", DBT_DEVICEARRIVAL, &drive_only, Action::none},
        {"not a volume record", DBT_DEVICEARRIVAL, &interface_record, Action::none},
        {"other event code", 0x0007, &arrival_d, Action::none},
        {"no record", DBT_DEVICEARRIVAL, nullptr, Action::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The row's name selects the CD letters: the text "only E" gives E, and the other rows get
        // D. Renaming that row would silently turn it into a plain match on D.
        const std::vector<std::string> cds = std::string(c.name).find("only E") != std::string::npos
                                                 ? std::vector<std::string>{"E"}
                                                 : std::vector<std::string>{"D"};
        // The CD letters come from a callback and not from a ready list, which is what lets the
        // next test make the query itself fail.
        EXPECT_EQ(decode_device_change(c.code, address_of(c.record), [&] { return cds; }), c.expected);
    }
}

// The exception from the drive query has to be absorbed by the decoder and end as no action. The
// record is a media arrival on D, so nothing but the failed query can be the cause.
TEST(DeviceChangeDecoding, AFailingDriveQueryPostsNothing) {
    const DEV_BROADCAST_VOLUME record = volume_record(3, true);
    EXPECT_EQ(decode_device_change(DBT_DEVICEARRIVAL, address_of(&record),
                                   []() -> std::vector<std::string> { throw std::runtime_error("no drives"); }),
              Action::none);
}

TEST(DeviceChangeDecoding, RecordLayoutIsTheBroadcastOne) {
    // Letter 25 is Z, the highest one. Its bit lies in the last byte of the four-byte mask: 25 = 3
    // * 8 + 1, so byte 12 + 3 = 15 holds 1 << 1 = 0x02 in little-endian order.
    const DEV_BROADCAST_VOLUME record = volume_record(25, true);
    unsigned char bytes[sizeof record];
    std::memcpy(bytes, &record, sizeof record);
    EXPECT_EQ(sizeof record, 20u);
    EXPECT_EQ(bytes[4], DBT_DEVTYP_VOLUME);                // dbcv_devicetype at offset 4
    EXPECT_EQ(bytes[15], 0x02);                            // bit 25 of the unit mask at offset 12
    EXPECT_EQ(bytes[16], DBTF_MEDIA);                      // flags at offset 16
    // The index -1 is also what optical_letter returns when it has no letter to give. It must
    // produce an empty mask, which names no drive, and must not reach a shift by a negative count.
    EXPECT_EQ(volume_record(-1, true).dbcv_unitmask, 0u);  // a drive without a letter
}

// ---- The settle logic on a simulated clock ----

class SimulatedFrame : public Host {
public:
    // The fields down to tracks_left_out are inputs that a test sets, before or during a run.
    // Those from the clock on hold the simulated time and record what the settle logic did.
    bool rip = false;
    bool lookup = false;
    bool pending_flag = false;
    std::size_t tracks_found = 11;
    bool refresh_throws = false;
    std::string layer_problem;  // what the CD layer tells after the refresh
    std::string tracks_left_out;  // the refresh's sentence on tracks it left out

    // Milliseconds. The clock moves in run_until and nowhere else, so the tests need no real
    // waiting.
    int now = 0;
    // Empty means the timer is stopped. There is room for a single deadline, so a restart replaces
    // the earlier one and two arrivals cannot lead to two ticks.
    std::optional<int> deadline;  // the one-shot timer
    int waiting_rows = 0;
    std::vector<int> refreshed_at;
    std::vector<std::string> announced;
    std::vector<std::string> errors;

    bool rip_running() override { return rip; }
    bool lookup_running() override { return lookup; }
    // Handed out by reference: the settle logic sets and clears the flag in the frame itself and
    // keeps no copy that could drift from it.
    bool& pending() override { return pending_flag; }
    void restart_settle_timer(int ms) override { deadline = now + ms; }
    void stop_settle_timer() override { deadline.reset(); }
    void append_waiting_row() override { ++waiting_rows; }
    std::size_t refresh() override {
        // The time is noted before the possible throw, so a failed refresh still counts as an
        // attempt.
        refreshed_at.push_back(now);
        if (refresh_throws) throw std::runtime_error("drive not ready");
        return tracks_found;
    }
    std::string problem() override { return layer_problem; }
    std::string left_out() override { return tracks_left_out; }
    void announce(const std::string& message) override { announced.push_back(message); }
    void report_error(const std::string& message) override { errors.push_back(message); }

    // Lets the clock run to `time`, firing the timer when it comes due.
    void run_until(int time) {
        // A deadline equal to the target time fires too; tests that run exactly to SETTLE_MS
        // depend on this.
        while (deadline && *deadline <= time) {
            now = *deadline;
            // The deadline is cleared before the tick, as a one-shot timer would be. Clearing it
            // afterwards would wipe out a restart made inside the tick, and not clearing it would
            // loop forever.
            deadline.reset();
            tick(*this);
        }
        // The clock ends at the requested time even if nothing fired, so a later schedule counts
        // its settle time from there.
        now = time;
    }
};

TEST(MediaSettle, EachArrivalRestartsTheFullSettleTimeAndOneRefreshFollows) {
    SimulatedFrame frame;
    schedule(frame);  // at 0 ms
    frame.run_until(1000);
    // The first arrival set the deadline to 1800. This one moves it to 1000 + 1800 = 2800, the
    // time of the one refresh expected below.
    schedule(frame);  // at 1000 ms
    frame.run_until(10000);
    // The waiting row is added per arrival, while the refresh and its announcement happen once for
    // both.
    EXPECT_EQ(frame.waiting_rows, 2);
    EXPECT_EQ(frame.refreshed_at, std::vector<int>{2800});
    EXPECT_EQ(frame.announced, std::vector<std::string>{"CD detected and refreshed. 11 audio tracks found."});
    EXPECT_FALSE(frame.pending_flag);
}

TEST(MediaSettle, TheOutcomeDecidesTheAnnouncement) {
    const std::string denied = "CD drive: /dev/sr0: no permission to use this CD drive.";
    struct Case {
        const char* name;
        std::size_t found;
        bool throws;
        std::string expected;
        std::size_t errors;
        // The last two columns default to empty, so rows without an extra sentence can leave them
        // out.
        std::string problem = {};
        std::string left_out = {};
    } cases[] = {
        {"one track", 1, false, "CD detected and refreshed. 1 audio tracks found.", 0},
        {"no audio track", 0, false,
         "CD media changed, but Kerv could not read an audio disc yet. Use Refresh if needed.", 0},
        {"refresh fails", 0, true,
         "CD media changed, but automatic refresh failed. Use Refresh when the drive is ready.", 1},
        // The CD layer's sentence of why there is no disc follows in the same announcement.
        {"no audio track, the layer tells why", 0, false,
         "CD media changed, but Kerv could not read an audio disc yet. Use Refresh if needed. " + denied, 0, denied},
        {"tracks found, a stale problem is not told", 3, false, "CD detected and refreshed. 3 audio tracks found.", 0,
         denied},
        // A track the list left out follows the count: "3 tracks" of a 4-track disc is not news
        // enough on its own.
        {"a track left out", 3, false,
         "CD detected and refreshed. 3 audio tracks found. Track 2 of the disc has no length the drive can report "
         "and is left out of the list.",
         0, {}, "Track 2 of the disc has no length the drive can report and is left out of the list."},
    };
    // A fresh frame per row keeps the recorded refreshes and announcements from adding up across
    // rows.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedFrame frame;
        frame.tracks_found = c.found;
        frame.refresh_throws = c.throws;
        frame.layer_problem = c.problem;
        frame.tracks_left_out = c.left_out;
        schedule(frame);
        frame.run_until(SETTLE_MS);
        // One attempt and one announcement are expected in every row, the throwing one included: a
        // failure is not retried, and extra sentences join the same message.
        EXPECT_EQ(frame.refreshed_at.size(), 1u);
        EXPECT_EQ(frame.announced, std::vector<std::string>{c.expected});
        // The number of reported errors is compared, not their text.
        EXPECT_EQ(frame.errors.size(), c.errors);
    }
}

TEST(MediaSettle, AnArrivalDuringARipIsDroppedForGood) {
    SimulatedFrame frame;
    frame.rip = true;
    // With a rip running, schedule adds no waiting row and leaves nothing pending, so there is
    // nothing to resume when the rip ends at 1000.
    schedule(frame);
    frame.run_until(1000);
    frame.rip = false;  // the rip ends before the settle time would have
    frame.run_until(60000);
    EXPECT_EQ(frame.waiting_rows, 0);
    EXPECT_FALSE(frame.pending_flag);
    EXPECT_TRUE(frame.refreshed_at.empty());
    EXPECT_TRUE(frame.announced.empty());
}

TEST(MediaSettle, APendingRefreshNeverRunsUnderARip) {
    // The rip command cancels it when it starts...
    SimulatedFrame started;
    schedule(started);
    started.run_until(500);
    started.rip = true;
    cancel(started);
    // Cancelling has to stop the timer as well as the pending refresh; here it comes at 500, well
    // before the deadline of 1800.
    EXPECT_FALSE(started.deadline);
    started.run_until(60000);
    EXPECT_TRUE(started.refreshed_at.empty());

    // ...and a tick that still comes while a rip runs drops it in silence.
    SimulatedFrame ticked;
    schedule(ticked);
    // The rip starts without a cancel, so the timer still fires at 1800 and the tick itself has to
    // notice the rip. It clears the pending flag without refreshing or announcing.
    ticked.rip = true;
    ticked.run_until(60000);
    EXPECT_TRUE(ticked.refreshed_at.empty());
    EXPECT_TRUE(ticked.announced.empty());
    EXPECT_FALSE(ticked.pending_flag);
}

TEST(MediaSettle, ALookupInProgressRefusesTheRefresh) {
    SimulatedFrame frame;
    frame.lookup = true;
    // Unlike a rip, a lookup gets an answer: the user hears LOOKUP_RUNNING. The pending flag is
    // cleared all the same, so the refresh is not taken up again when the lookup ends.
    schedule(frame);
    frame.run_until(SETTLE_MS);
    EXPECT_TRUE(frame.refreshed_at.empty());
    EXPECT_EQ(frame.announced, std::vector<std::string>{LOOKUP_RUNNING});
    EXPECT_FALSE(frame.pending_flag);
}

TEST(MediaSettle, ATickWithoutAPendingArrivalDoesNothing) {
    SimulatedFrame frame;
    // The tick is called directly with the pending flag unset. The flag decides whether a tick
    // does anything, so a late timer event after a cancel is harmless.
    tick(frame);
    EXPECT_TRUE(frame.refreshed_at.empty());
    EXPECT_TRUE(frame.announced.empty());
}

// ---- udev ----

TEST(UdevEvents, MediaChangesOfOpticalDrivesBecomeVolumeRecords) {
    // The two booleans in the event say whether it is a media change and whether a medium is
    // present. For a media change the second picks arrival or removal. A drive being added or
    // removed also gives a record, but without the media flag, which decode_device_change ignores.
    struct Case {
        UdevEvent event;
        std::optional<std::int64_t> code;
        bool media;
    } cases[] = {
        {{"change", "sr0", true, true}, DBT_DEVICEARRIVAL, true},
        {{"change", "sr0", true, false}, DBT_DEVICEREMOVECOMPLETE, true},
        {{"change", "sr0", false, true}, std::nullopt, false},  // not a media change
        {{"add", "sr1", false, false}, DBT_DEVICEARRIVAL, false},
        {{"remove", "sr1", false, false}, DBT_DEVICEREMOVECOMPLETE, false},
        {{"change", "sda", true, true}, std::nullopt, false},
        {{"bind", "sr0", true, true}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event.action + " " + c.event.sysname);
        // The letter index is supplied by the caller and does not depend on the device name: sr0
        // and sr1 both yield bit 4 here.
        const auto change = device_change_from_udev(c.event, 4);
        // This must stop the test on a mismatch, because the lines below dereference both
        // optionals.
        ASSERT_EQ(change.has_value(), c.code.has_value());
        if (!change) continue;
        EXPECT_EQ(change->event_code, *c.code);
        EXPECT_EQ(change->record.dbcv_unitmask, 1u << 4);
        EXPECT_EQ(change->record.dbcv_flags, c.media ? DBTF_MEDIA : 0);
    }
}

TEST(UdevEvents, OpticalDrivesTakeLettersFromDInOrder) {
    const std::vector<std::string> devices = {"/dev/sr0", "/dev/sr1", "/dev/sr10"};
    EXPECT_EQ(optical_letter("/dev/sr0", devices), 3);
    // The position in the list counts, not the number in the name: sr10 is third, so it gets 3 + 2
    // = 5, the letter F.
    EXPECT_EQ(optical_letter("/dev/sr10", devices), 5);
    EXPECT_EQ(optical_letter("/dev/sr2", devices), -1);
    std::vector<std::string> many;
    for (int i = 0; i < 30; ++i) many.push_back("/dev/sr" + std::to_string(i));
    // D to Z is 23 letters. Position 22 gives 3 + 22 = 25, which is Z; position 23 would go past Z
    // and gets -1.
    EXPECT_EQ(optical_letter("/dev/sr22", many), 25);
    EXPECT_EQ(optical_letter("/dev/sr23", many), -1);
}

// ---- The CD add-on's notification ----

TEST(DeviceChangeSourcesTest, AddOnEventsArriveThroughThePostedQueueWhileTheSourcesLive) {
    // These locals are declared outside the block below because the sources call set_notify once
    // more when they are destroyed, and a queued call is run after that.
    CDMEDIAPROC* registered = nullptr;
    int registrations = 0;
    auto set_notify = [&](CDMEDIAPROC* proc, void*) {
        registered = proc;
        ++registrations;
        return true;
    };
    // Posted calls wait here until the test runs them, which makes the hand-over between the two
    // threads visible without real threads.
    std::vector<std::function<void()>> queue;
    std::vector<std::pair<std::int64_t, DEV_BROADCAST_VOLUME>> delivered;
    {
        DeviceChangeSources sources(
            [&](std::int64_t code, const DEV_BROADCAST_VOLUME& record) { delivered.emplace_back(code, record); },
            [&](std::function<void()> call) { queue.push_back(std::move(call)); });
        ASSERT_TRUE(sources.start_addon(set_notify));
        ASSERT_NE(registered, nullptr);

        registered(0, 'D' - 'A', 0, nullptr);  // on the add-on's thread: only queued
        // The third argument tells whether a disc is present: 0 arrives as a removal and 1 as an
        // arrival.
        registered(0, 'D' - 'A', 1, nullptr);
        EXPECT_TRUE(delivered.empty());
        for (auto& call : queue) call();  // the GUI thread's turn
        // Without this, the calls already run would run again at the end and spoil the final
        // count.
        queue.clear();
        ASSERT_EQ(delivered.size(), 2u);
        EXPECT_EQ(delivered[0].first, DBT_DEVICEREMOVECOMPLETE);
        EXPECT_EQ(delivered[1].first, DBT_DEVICEARRIVAL);
        EXPECT_EQ(delivered[1].second.dbcv_unitmask, 1u << 3);
        EXPECT_EQ(delivered[1].second.dbcv_flags, DBTF_MEDIA);

        registered(0, 'D' - 'A', 1, nullptr);  // queued, but the sources go before it runs
    }
    EXPECT_EQ(registered, nullptr);  // withdrawn from the add-on
    // One call to register and one with a null procedure to withdraw.
    EXPECT_EQ(registrations, 2);
    // The leftover call outlives the sources it was posted for. It must recognise that they are
    // gone and deliver nothing, so the count stays at 2.
    for (auto& call : queue) call();
    EXPECT_EQ(delivered.size(), 2u);
}

// The add-on reports real drives from a udev monitor of its own: where it takes the
// registration, the program starts no second monitor, so one disc change is one record.
TEST(DeviceChangeSourcesTest, OneSourceOfMediaEvents) {
    struct Case {
        const char* name;
        bool has_addon;
        bool accepts;
        bool addon_active;
        bool udev_tried;
    } cases[] = {
        {"the add-on takes the registration", true, true, true, false},
        {"the add-on refuses it", true, false, false, true},
        {"no add-on notification", false, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared ahead of the sources, because their destruction withdraws the registration and
        // so writes to this variable.
        CDMEDIAPROC* registered = nullptr;
        std::vector<std::function<void()>> queue;
        int delivered = 0;
        DeviceChangeSources sources([&](std::int64_t, const DEV_BROADCAST_VOLUME&) { ++delivered; },
                                    [&](std::function<void()> call) { queue.push_back(std::move(call)); });
        // Left empty when there is no add-on notification; start then has to go on to udev.
        DeviceChangeSources::SetMediaNotify notify;
        if (c.has_addon)
            notify = [&](CDMEDIAPROC* proc, void*) {
                // A null procedure is a withdrawal and is recorded even by an add-on that refuses
                // registrations.
                if (c.accepts || !proc) registered = proc;
                return c.accepts;
            };
        const std::string failure = sources.start(notify);
        // An active monitor and a failure text both prove that udev was tried. Where the add-on
        // accepted, neither may be present.
        EXPECT_EQ(sources.addon_active(), c.addon_active);
        // udev may be missing on a build machine: then its failure is what start() tells.
        EXPECT_EQ(sources.udev_active() || !failure.empty(), c.udev_tried) << failure;
        if (c.accepts) {
            EXPECT_TRUE(failure.empty());
            // The procedure is non-null just in the accepting row, hence the condition around this
            // call.
            registered(0, 'D' - 'A', 1, nullptr);  // one disc change
            for (auto& call : queue) call();
            EXPECT_EQ(delivered, 1);
        }
    }
}

TEST(DeviceChangeSourcesTest, ARefusedRegistrationLeavesTheSourceInactive) {
    DeviceChangeSources sources([](std::int64_t, const DEV_BROADCAST_VOLUME&) {}, [](std::function<void()>) {});
    // The refusal must show both in the return value and in addon_active, since start relies on
    // udev in that case.
    EXPECT_FALSE(sources.start_addon([](CDMEDIAPROC*, void*) { return false; }));
    EXPECT_FALSE(sources.addon_active());
}

}  // namespace
