// What the CD layer cannot serve reaches the window, not only the error output: a refused drives
// file and a refused disc are shown where the drive list is refreshed and spoken.
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/media_refresh.h"
#include "test_mywin_util.h"

namespace {

namespace fs = std::filesystem;
using mywin_test::MessageBoxes;
using mywin_test::rows_of;

std::optional<std::string> last_announcement(Mywin* frame) {
    if (!frame->_last_accessible_announcement) return std::nullopt;
    return frame->_last_accessible_announcement->second;
}

// The user's Refresh command.
void user_refresh(Mywin* frame) {
    wxCommandEvent event(wxEVT_BUTTON, frame->refreshb->GetId());
    event.SetEventObject(frame->refreshb);
    frame->refreshh(&event);
    gui_test::flush_events();
}

// A media arrival in drive D: the automatic refresh becomes due.
void media_arrival(Mywin* frame) {
    const auto record = media_refresh::volume_record('D' - 'A', true);
    frame->_handle_device_change(media_refresh::DBT_DEVICEARRIVAL, reinterpret_cast<std::uintptr_t>(&record));
    gui_test::flush_events();
}

// The settle timer's tick: the due automatic refresh runs.
void settle_tick(Mywin* frame) {
    ASSERT_TRUE(frame->_media_refresh_pending);
    wxTimerEvent tick(*frame->_media_refresh_timer);
    frame->_on_media_refresh_timer(tick);
}

// Counts how often the drives are listed while it lives: it stands in for the process-wide CD
// binding, and every listing starts by asking for drive 0's information.
class CountedListings {
public:
    CountedListings() : real_(pycda::instance()) {
        auto counted = std::make_shared<pycda::Binding>(*real_);
        auto count = count_;
        if (counted->get_info) {
            counted->get_info = [inner = counted->get_info, count](DWORD drive) {
                if (drive == 0) ++*count;
                return inner(drive);
            };
        } else {
            counted->GetInfo = [inner = counted->GetInfo, count](DWORD drive, BASS_CD_INFO* info) {
                if (drive == 0) ++*count;
                return inner(drive, info);
            };
        }
        pycda::set_instance(counted);
    }
    ~CountedListings() { pycda::set_instance(real_); }
    CountedListings(const CountedListings&) = delete;
    CountedListings& operator=(const CountedListings&) = delete;
    int listings() const { return *count_; }

private:
    std::shared_ptr<const pycda::Binding> real_;
    std::shared_ptr<int> count_ = std::make_shared<int>(0);
};

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// Two drives claim the letter D: the layer lists no drive and says why.
TEST(CdProblems, ARefusedDrivesFileIsToldInTheIdleStateAndByRefresh) {
    mywin_test::Drives drives;
    const fs::path file = drives.dir() / "drives.json";
    write(file, R"({"drives": [{"letter": "D"}, {"letter": "D"}]})");
    const std::string sentence =
        "virtual CD: " + file.string() + ": malformed drives file: drive 2: letter \"D\" is already drive 1's";

    mywin_test::Frame frame;
    EXPECT_EQ(rows_of(frame->drive), (std::vector<std::string>{"No CD drive detected.", sentence}));

    MessageBoxes boxes;
    user_refresh(frame.frame.get());
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].title, "No CD drive");
    EXPECT_EQ(boxes.shown[0].message.rfind("Kerv cannot see any CD drives.\n\n", 0), 0u) << boxes.shown[0].message;
    EXPECT_TRUE(boxes.shown[0].message.ends_with("\n\n" + sentence)) << boxes.shown[0].message;

    // An automatic refresh still due says it in its own announcement, and shows no message.
    frame->_media_refresh_pending = true;
    settle_tick(frame.frame.get());
    EXPECT_EQ(last_announcement(frame.frame.get()), std::string(media_refresh::NO_AUDIO_DISC) + " " + sentence);
    EXPECT_EQ(boxes.shown.size(), 1u);
}

// A disc whose cue sheet asks for a gap the image does not hold: the drive is listed, the disc
// refused; the sentence is the last drive row, spoken after Refresh and in the automatic
// refresh's announcement.
TEST(CdProblems, ARefusedDiscIsShownAndAnnounced) {
    mywin_test::Drives drives;
    const fs::path cue = drives.dir() / "gap" / "disc.cue";
    write(cue, "FILE \"disc.bin\" BINARY\n TRACK 01 AUDIO\n  PREGAP 00:02:00\n  INDEX 01 00:00:00\n");
    write(cue.parent_path() / "disc.bin", std::string(20 * 2352, '\x01'));
    drives.set({mywin_test::drive_with(cue)});
    const std::string sentence =
        "virtual CD: " + cue.string() +
        ": track 01: PREGAP (a gap that is not in the image) is not supported; put the gap into the image and mark it "
        "with INDEX 00";

    mywin_test::Frame frame;
    MessageBoxes boxes;
    user_refresh(frame.frame.get());
    EXPECT_TRUE(boxes.shown.empty());
    const auto rows = rows_of(frame->drive);
    ASSERT_EQ(rows.size(), 10u);
    EXPECT_EQ(rows[0], "Drive letter: D");
    EXPECT_EQ(rows[9], sentence);
    EXPECT_TRUE(rows_of(frame->tracks).empty());
    EXPECT_EQ(last_announcement(frame.frame.get()), sentence);

    // The automatic refresh after a media change says it in its own announcement; the sentence
    // comes from the refresh's one listing of the drives.
    media_arrival(frame.frame.get());
    CountedListings counted;
    settle_tick(frame.frame.get());
    EXPECT_EQ(last_announcement(frame.frame.get()),
              std::string(media_refresh::NO_AUDIO_DISC) + " " + sentence);
    EXPECT_EQ(rows_of(frame->drive).back(), sentence);
    EXPECT_EQ(counted.listings(), 1);
}

}  // namespace
