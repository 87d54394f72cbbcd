// The media auto-refresh in a real main frame over virtual drives: a disc put into the drives
// file is refreshed and announced once the drive has settled, a removal shows the idle state,
// and nothing rebuilds the track list while a rip or a lookup runs.
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/media_refresh.h"
#include "test_mywin_util.h"
#include "test_options_dialogs.h"
#include "gui/speech.h"

namespace {

namespace fs = std::filesystem;
using media_refresh::DBT_DEVICEARRIVAL;
using media_refresh::DBT_DEVICEREMOVECOMPLETE;
using mywin_test::drive_with;
using mywin_test::rows_of;
using options_test::BusyWorker;

const std::vector<std::string> IDLE_ROWS = {"CD drive detected: D",
                                            "Insert a disc, wait for the drive to settle, then choose Refresh."};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The speech output writing its transcript to a file while the object lives. Its speech
// address is a socket in the test's folder where nothing listens, and no service is started.
class SpeechTranscript {
public:
    SpeechTranscript() : env_("KERV_SPEECH_LOG", (dir_.path() / "speech.log").c_str()) {
        saved_ = std::move(_accessible_speaker);
        _accessible_speaker = create_speaker();
    }
    ~SpeechTranscript() { _accessible_speaker = std::move(saved_); }
    std::string text() const { return read_file(dir_.path() / "speech.log"); }

private:
    TempDir dir_;
    ScopedEnv address_{"SPEECHD_ADDRESS", ("unix_socket:" + (dir_.path() / "no-speech.sock").string()).c_str()};
    ScopedEnv no_autospawn_{"KERV_SPEECH_AUTOSPAWN", "0"};
    ScopedEnv env_;
    std::unique_ptr<Speaker> saved_;
};

// A device-change record of drive D, decoded by the frame as if the system had sent it.
void device_change(Mywin* frame, std::int64_t code, int letter = 'D' - 'A', bool media = true) {
    const auto record = media_refresh::volume_record(letter, media);
    frame->_handle_device_change(code, reinterpret_cast<std::uintptr_t>(&record));
    gui_test::flush_events();
}

std::optional<std::string> last_announcement(Mywin* frame) {
    if (!frame->_last_accessible_announcement) return std::nullopt;
    return frame->_last_accessible_announcement->second;
}

TEST(MediaAutoRefresh, ADiscPutIntoTheDriveIsRefreshedAndAnnouncedAndItsRemovalShowsTheIdleState) {
    mywin_test::Drives drives;
    drives.set({drive_with(std::nullopt)});
    SpeechTranscript speech;
    mywin_test::Frame frame;
    ASSERT_NE(frame->_wndproc_ref, nullptr) << "no media event source started";
    ASSERT_TRUE(gui_test::activate(frame.frame.get()));  // speech needs the keyboard focus

    drives.set({drive_with(drives.disc("eleven", 11))});
    const std::string announced = "0\tCD detected and refreshed. 11 audio tracks found.\n";
    ASSERT_TRUE(gui_test::wait_until([&] { return speech.text().find(announced) != std::string::npos; }, 20000))
        << speech.text();
    EXPECT_EQ(g.tracks.size(), 11u);
    EXPECT_EQ(rows_of(frame->tracks).size(), 11u);
    EXPECT_EQ(rows_of(frame->drive).front(), "Drive letter: D");
    EXPECT_FALSE(frame->_media_refresh_pending);

    // Taking the disc out: the idle rows, an empty list, the records kept, nothing said.
    const std::string said_before = speech.text();
    drives.set({drive_with(std::nullopt)});
    ASSERT_TRUE(gui_test::wait_until([&] { return rows_of(frame->drive) == IDLE_ROWS; }, 20000));
    EXPECT_TRUE(rows_of(frame->tracks).empty());
    EXPECT_EQ(g.tracks.size(), 11u);
    gui_test::flush_events();
    EXPECT_EQ(speech.text(), said_before);
}

// The CD add-on takes the media registration, so the frame starts no udev monitor of its own:
// with a real drive both would report the same disc change. One change, one refresh, one
// announcement.
TEST(MediaAutoRefresh, OneDiscChangeIsReportedOnce) {
    mywin_test::Drives drives;
    drives.set({drive_with(std::nullopt)});
    SpeechTranscript speech;
    mywin_test::Frame frame;
    auto sources = std::static_pointer_cast<media_refresh::DeviceChangeSources>(frame->_wndproc_ref);
    ASSERT_NE(sources, nullptr);
    EXPECT_TRUE(sources->addon_active());
    EXPECT_FALSE(sources->udev_active());
    ASSERT_TRUE(gui_test::activate(frame.frame.get()));

    drives.set({drive_with(drives.disc("two", 2))});
    const std::string announced = "CD detected and refreshed. 2 audio tracks found.";
    ASSERT_TRUE(gui_test::wait_until([&] { return speech.text().find(announced) != std::string::npos; }, 20000));
    const std::string text = speech.text();
    size_t said = 0;
    for (size_t at = text.find(announced); at != std::string::npos; at = text.find(announced, at + 1)) ++said;
    EXPECT_EQ(said, 1u) << text;
    EXPECT_FALSE(frame->_media_refresh_pending);
}

TEST(MediaAutoRefresh, AnArrivalWaitsWithARowAndEachArrivalRestartsTheTimer) {
    mywin_test::Drives drives;
    drives.set({drive_with(drives.disc("three", 3))});
    mywin_test::Frame frame;
    device_change(frame.frame.get(), DBT_DEVICEARRIVAL);
    device_change(frame.frame.get(), DBT_DEVICEARRIVAL);
    EXPECT_TRUE(frame->_media_refresh_pending);
    EXPECT_TRUE(frame->_media_refresh_timer->IsRunning());
    EXPECT_TRUE(frame->_media_refresh_timer->IsOneShot());
    EXPECT_EQ(frame->_media_refresh_timer->GetInterval(), 1800);
    const auto rows = rows_of(frame->drive);
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[rows.size() - 1], "CD media detected. Waiting for the drive to settle...");
    EXPECT_EQ(rows[rows.size() - 2], "CD media detected. Waiting for the drive to settle...");

    // A removal meanwhile shows the idle state but leaves the refresh pending.
    device_change(frame.frame.get(), DBT_DEVICEREMOVECOMPLETE);
    EXPECT_EQ(rows_of(frame->drive), IDLE_ROWS);
    EXPECT_TRUE(frame->_media_refresh_pending);
    EXPECT_TRUE(frame->_media_refresh_timer->IsRunning());

    // Changes that are not a disc in a CD drive do nothing.
    frame->_cancel_media_autorefresh();
    device_change(frame.frame.get(), DBT_DEVICEARRIVAL, 'F' - 'A');         // a USB stick
    device_change(frame.frame.get(), DBT_DEVICEARRIVAL, 'D' - 'A', false);  // the drive itself
    EXPECT_FALSE(frame->_media_refresh_pending);
    EXPECT_EQ(rows_of(frame->drive), IDLE_ROWS);
}

// The user presses Refresh before the drive has settled and looks the disc up: the automatic
// refresh that was still pending must not list the disc again over the lookup's names. A
// Refresh that found no track leaves the automatic one due.
TEST(MediaAutoRefresh, TheUsersOwnRefreshOfTheDiscTakesThePendingOneAndKeepsWhatFollowed) {
    mywin_test::Drives drives;
    drives.set({drive_with(std::nullopt)});
    mywin_test::Frame frame;
    wxCommandEvent command(wxEVT_BUTTON);

    // The disc goes in; the user's Refresh comes before the settle time is over.
    drives.set({drive_with(drives.disc("three", 3))});
    ASSERT_TRUE(gui_test::wait_until([&] { return frame->_media_refresh_pending; }, 20000));
    frame->refreshh(&command);
    EXPECT_EQ(g.tracks.size(), 3u);
    EXPECT_FALSE(frame->_media_refresh_pending);
    EXPECT_FALSE(frame->_media_refresh_timer->IsRunning());
    g.disctitle = "Looked up";  // what a lookup writes meanwhile
    g.tracks[0]["title"] = "First song";
    gui_test::wait_until([] { return false; }, 2500);  // past the settle time
    EXPECT_EQ(g.disctitle, "Looked up");
    EXPECT_EQ(g.tracks[0]["title"], "First song");

    // A Refresh that finds no disc yet leaves the automatic one due.
    drives.set({drive_with(std::nullopt)});
    ASSERT_TRUE(gui_test::wait_until([&] { return rows_of(frame->drive) == IDLE_ROWS; }, 20000));
    device_change(frame.frame.get(), DBT_DEVICEARRIVAL);
    ASSERT_TRUE(frame->_media_refresh_pending);
    frame->refreshh(&command);
    EXPECT_TRUE(g.tracks.empty());
    EXPECT_TRUE(frame->_media_refresh_pending);
    EXPECT_TRUE(frame->_media_refresh_timer->IsRunning());
}

TEST(MediaAutoRefresh, AnArrivalDuringARipIsDropped) {
    mywin_test::Drives drives;
    drives.set({drive_with(drives.disc("three", 3))});
    mywin_test::Frame frame;
    const auto rows_before = rows_of(frame->drive);
    {
        BusyWorker rip("KervCDRip");
        frame->rip_thread = rip.thread;
        device_change(frame.frame.get(), DBT_DEVICEARRIVAL);
        EXPECT_FALSE(frame->_media_refresh_pending);
        EXPECT_FALSE(frame->_media_refresh_timer->IsRunning());
        EXPECT_EQ(rows_of(frame->drive), rows_before);
    }
    // Still nothing once the rip has ended: the arrival was dropped, not deferred.
    EXPECT_FALSE(frame->_media_refresh_pending);
    EXPECT_FALSE(frame->_media_refresh_timer->IsRunning());
    EXPECT_TRUE(g.tracks.empty());
}

TEST(MediaAutoRefresh, ARipStartingCancelsAPendingRefreshAndATickUnderARipRefreshesNothing) {
    mywin_test::Drives drives;
    drives.set({drive_with(drives.disc("three", 3))});
    mywin_test::Frame frame;
    wxTimerEvent tick(*frame->_media_refresh_timer);

    device_change(frame.frame.get(), DBT_DEVICEARRIVAL);
    ASSERT_TRUE(frame->_media_refresh_pending);
    frame->_cancel_media_autorefresh();  // what the rip command does as it starts
    EXPECT_FALSE(frame->_media_refresh_pending);
    EXPECT_FALSE(frame->_media_refresh_timer->IsRunning());

    device_change(frame.frame.get(), DBT_DEVICEARRIVAL);
    ASSERT_TRUE(frame->_media_refresh_pending);
    BusyWorker rip("KervCDRip");
    frame->rip_thread = rip.thread;
    frame->_on_media_refresh_timer(tick);
    EXPECT_FALSE(frame->_media_refresh_pending);
    EXPECT_TRUE(g.tracks.empty());
    EXPECT_EQ(last_announcement(frame.frame.get()), std::nullopt);
}

TEST(MediaAutoRefresh, ALookupInProgressRefusesTheAutomaticRefresh) {
    mywin_test::Drives drives;
    drives.set({drive_with(drives.disc("three", 3))});
    mywin_test::Frame frame;
    BusyWorker lookup("KervMetadataLookup");
    frame->_lookup_thread = lookup.thread;
    device_change(frame.frame.get(), DBT_DEVICEARRIVAL);
    wxTimerEvent tick(*frame->_media_refresh_timer);
    frame->_on_media_refresh_timer(tick);
    EXPECT_TRUE(g.tracks.empty());
    EXPECT_EQ(last_announcement(frame.frame.get()), std::string(media_refresh::LOOKUP_RUNNING));
}

TEST(MediaAutoRefresh, AnEmptyDriveIsAnnouncedAsNoAudioDisc) {
    mywin_test::Drives drives;
    drives.set({drive_with(std::nullopt)});
    mywin_test::Frame frame;
    device_change(frame.frame.get(), DBT_DEVICEARRIVAL);
    wxTimerEvent tick(*frame->_media_refresh_timer);
    frame->_on_media_refresh_timer(tick);
    EXPECT_EQ(last_announcement(frame.frame.get()),
              "CD media changed, but Kerv could not read an audio disc yet. Use Refresh if needed.");
}

}  // namespace
