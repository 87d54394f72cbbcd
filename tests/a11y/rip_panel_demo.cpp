// Shows the rip panel in a frame, as the Rip command shows it in the main window while a rip
// runs, for the accessibility harness (atspi_check.py) to inspect over AT-SPI.
//
//   rip_panel_demo [--exit-after SECONDS]
//
// The panel shows a rip in its second track; "Abort." prints "abort requested" on standard output
// and says the cancelling sentence in the status field (there is no rip behind it). The program
// ends by itself after --exit-after seconds (default 120) in case nobody ends it.
#include <cstdio>
#include <cstdlib>

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/timer.h>

#include "app/rip_panel.h"
#include "gui/accessibility.h"

namespace {

class DemoApp : public wxApp {
public:
    bool OnInit() override {
        long exit_after = 120;
        for (int i = 1; i < argc; ++i) {
            const wxString a = argv[i];
            if (a == "--exit-after" && i + 1 < argc) {
                argv[++i].ToLong(&exit_after);
            } else {
                std::fprintf(stderr, "usage: rip_panel_demo [--exit-after SECONDS]\n");
                return false;
            }
        }
        watchdog_.Bind(wxEVT_TIMER, [](wxTimerEvent&) { std::_Exit(0); });
        watchdog_.StartOnce(static_cast<int>(exit_after * 1000));

        auto* frame = new wxFrame(nullptr, wxID_ANY, "Kerv rip panel demo");
        set_accessible_name(frame, "Kerv rip panel demo");
        RipPanel* panel = nullptr;
        panel = new RipPanel(frame, [&panel_ref = panel_] {
            std::printf("abort requested\n");
            std::fflush(stdout);
            if (panel_ref)
                panel_ref->eta->ChangeValue("Cancelling the current rip after the active read operation stops.");
        });
        panel_ = panel;
        panel->pprogress->SetValue(25);
        panel->pprogress2->SetValue(60);
        panel->speedstatus->ChangeValue("Drive speed requested: maximum (reported 40.0x).");
        panel->eta->ChangeValue("Reading at 38.2x CD speed; average 36.9x. Track 60% complete.");
        // As the main window shows it: the panel fitted, the frame fitted to it and centred.
        frame->SetSizer(new wxBoxSizer(wxVERTICAL));
        frame->GetSizer()->Add(panel, 1, wxEXPAND);
        panel->Show();
        panel->Fit();
        frame->Fit();
        frame->Centre();
        frame->Show();
        panel->pprogress->SetFocus();
        return true;
    }

private:
    RipPanel* panel_ = nullptr;
    wxTimer watchdog_;
};

}  // namespace

wxIMPLEMENT_APP(DemoApp);
