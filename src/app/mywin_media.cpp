// The main frame's media auto-refresh: device changes from the CD add-on and udev arrive as
// device-change records, a disc arrival refreshes the drive panel once the drive has settled,
// and a removal shows the idle drive state.
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include <wx/app.h>

#include "app/media_refresh.h"
#include "app/mywin.h"
#include "cd/drives.h"
#include "cd/pycda.h"
#include "core/wxg.h"
#include "gui/announce.h"

namespace {

// The frame as the settle logic sees it.
class FrameHost : public media_refresh::Host {
public:
    explicit FrameHost(Mywin& frame) : frame_(frame) {}

    bool rip_running() override { return frame_.rip_thread && frame_.rip_thread->is_alive(); }
    bool lookup_running() override { return frame_._lookup_running(); }
    bool& pending() override { return frame_._media_refresh_pending; }
    void restart_settle_timer(int ms) override {
        if (!frame_._media_refresh_timer) throw std::logic_error("the media timer does not exist");
        frame_._media_refresh_timer->Stop();
        frame_._media_refresh_timer->StartOnce(ms);
    }
    void stop_settle_timer() override {
        if (frame_._media_refresh_timer) frame_._media_refresh_timer->Stop();
    }
    void append_waiting_row() override {
        wxVector<wxVariant> row;
        row.push_back(wxVariant(wxString(media_refresh::WAITING_ROW)));
        frame_.drive->AppendItem(row);
    }
    std::size_t refresh() override {
        frame_.refreshh(nullptr);
        return g.tracks.size();
    }
    // What the refresh just heard: the drives are not listed a second time for it.
    std::string problem() override { return frame_._drive_problem; }
    std::string left_out() override { return frame_._tracks_left_out; }
    void announce(const std::string& message) override { _announce_accessible(&frame_, message, true); }
    void report_error(const std::string& message) override {
        std::fprintf(stderr, "%s\n", message.c_str());
        std::fflush(stderr);
    }

private:
    Mywin& frame_;
};

}  // namespace

void Mywin::_install_device_change_hook() {
    try {
        auto sources = std::make_shared<media_refresh::DeviceChangeSources>(
            // Runs on the GUI thread, and only while the frame (which owns the sources) exists.
            [this](std::int64_t event_code, const media_refresh::DEV_BROADCAST_VOLUME& record) {
                try {
                    _handle_device_change(event_code, reinterpret_cast<std::uintptr_t>(&record));
                } catch (const std::exception& error) {
                    std::printf("Kerv device-change notification error: %s\n", error.what());
                    std::fflush(stdout);
                }
            },
            [](std::function<void()> call) {
                if (wxAppConsole* app = wxTheApp) app->CallAfter(std::move(call));
            });

        media_refresh::DeviceChangeSources::SetMediaNotify set_media_notify;
        if (auto cd = pycda::instance()) set_media_notify = cd->SetMediaNotify;
        const std::string failure = sources->start(set_media_notify);
        if (!sources->addon_active() && !sources->udev_active()) {
            if (!failure.empty()) {
                std::printf("Kerv media auto-refresh unavailable: %s\n", failure.c_str());
                std::fflush(stdout);
            }
            return;
        }
        // The sources live as long as the frame; destroying them stops their threads.
        _wndproc_ref = std::move(sources);
    } catch (const std::exception& error) {
        std::printf("Kerv media auto-refresh unavailable: %s\n", error.what());
        std::fflush(stdout);
    }
}

void Mywin::_handle_device_change(std::int64_t event_code, std::uintptr_t lparam) {
    const auto action = media_refresh::decode_device_change(
        event_code, lparam, [] { return drives::get_cds(drives::get_drives()); });
    switch (action) {
        case media_refresh::Action::schedule_refresh:
            CallAfter([this] { _schedule_media_autorefresh(); });
            break;
        case media_refresh::Action::show_idle:
            CallAfter([this] { _show_idle_drive_state(); });
            break;
        case media_refresh::Action::none:
            break;
    }
}

void Mywin::_schedule_media_autorefresh() {
    FrameHost host(*this);
    media_refresh::schedule(host);
}

void Mywin::_on_media_refresh_timer(wxTimerEvent&) {
    FrameHost host(*this);
    media_refresh::tick(host);
}

void Mywin::_cancel_media_autorefresh() {
    FrameHost host(*this);
    media_refresh::cancel(host);
}

void Mywin::_media_refresh_after_user_refresh(std::size_t tracks_found) {
    FrameHost host(*this);
    media_refresh::user_refreshed(host, tracks_found);
}
