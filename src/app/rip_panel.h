// The rip panel that replaces the main panel while a rip runs, the texts of its progress
// callback, and the link through which the rip thread posts to the main frame.
//
// The panel has no static labels: five controls in one row (disc gauge, track gauge, the
// requested-speed field, the status field and "Abort."), each with an accessible name, each
// reached by Tab in that order. GUI thread only, except RipUiLink::post.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/panel.h>
#include <wx/textctrl.h>

class Mywin;

// A gauge that the keyboard reaches: a screen-reader user tabs to it to hear how far the rip is.
class FocusGauge : public wxGauge {
public:
    FocusGauge(wxWindow* parent, int range);
    bool AcceptsFocus() const override { return IsShown() && IsEnabled(); }
    bool AcceptsFocusFromKeyboard() const override { return AcceptsFocus(); }
};

// A read-only multi-line field that says it takes the focus from the keyboard.
class FocusText : public wxTextCtrl {
public:
    FocusText(wxWindow* parent, const wxString& value, const wxSize& size, long style);
    bool AcceptsFocusFromKeyboard() const override { return IsShown() && IsEnabled(); }
};

class RipPanel : public wxPanel {
public:
    // Builds the panel and its five controls as a child of `parent`, hidden until shown, with the
    // keyboard focus on the disc gauge. "Abort." runs `on_abort`.
    RipPanel(wxWindow* parent, std::function<void()> on_abort);

    FocusGauge* pprogress = nullptr;   // "CD Progress."
    FocusGauge* pprogress2 = nullptr;  // "Track progress."
    wxTextCtrl* speedstatus = nullptr; // "CD drive requested speed"
    FocusText* eta = nullptr;          // "Rip status and estimated time"
    wxButton* abort = nullptr;         // "Abort."
};

namespace rip_panel {

// The track gauge's value for `done` of `total` bytes: the whole part of done / total × 100
// (0 when total is 0), clamped to 0..100.
int track_percent(std::int64_t done, std::int64_t total);

// The speed line "Reading at %.1fx CD speed; average %.1fx. Track %d%% complete.", or none when
// both speeds are 0.
std::optional<std::string> speed_line(double instant_x, double average_x, int percent);

}  // namespace rip_panel

// What the rip thread keeps of the main frame: post() queues a call for the GUI thread while the
// frame lives and does nothing once cut() ran (the frame's destruction). The lock keeps a post
// from racing the cut, so nothing is ever queued on a destroyed frame.
class RipUiLink {
public:
    explicit RipUiLink(Mywin* frame) : frame_(frame) {}
    // Any thread. `call` runs later on the GUI thread with the frame, unless the frame is being
    // destroyed by then.
    void post(std::function<void(Mywin&)> call);
    void cut();

private:
    std::mutex lock_;
    Mywin* frame_;
};

// A member of the frame: cuts its link when the frame goes.
class RipUiLinkGuard {
public:
    explicit RipUiLinkGuard(std::shared_ptr<RipUiLink> link) : link_(std::move(link)) {}
    RipUiLinkGuard(const RipUiLinkGuard&) = delete;
    RipUiLinkGuard& operator=(const RipUiLinkGuard&) = delete;
    ~RipUiLinkGuard() { link_->cut(); }

private:
    std::shared_ptr<RipUiLink> link_;
};
