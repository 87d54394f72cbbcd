// Shows the metadata lookup's progress dialog, for the accessibility harness (atspi_check.py)
// to inspect over AT-SPI.
//
//   lookup_demo progress [--exit-after SECONDS]
//
// progress  the modeless "Looking up CD metadata" dialog over a plain frame, in the MusicBrainz
//           stage; Cancel only reports that it was pressed (there is no lookup behind it)
// The program ends by itself after --exit-after seconds (default 120) in case nobody ends it.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/timer.h>

#include "app/lookup_progress.h"
#include "gui/accessibility.h"

namespace {

class DemoApp : public wxApp {
public:
    bool OnInit() override {
        name_message_boxes_by_title();  // as the main window does: boxes and dialogs as such
        if (argc < 2 || argv[1] != "progress") return usage();
        long exit_after = 120;
        for (int i = 2; i < argc; ++i) {
            const wxString a = argv[i];
            if (a == "--exit-after" && i + 1 < argc) argv[++i].ToLong(&exit_after);
            else return usage();
        }
        watchdog_.Bind(wxEVT_TIMER, [](wxTimerEvent&) { std::_Exit(0); });
        watchdog_.StartOnce(static_cast<int>(exit_after * 1000));

        frame_ = new wxFrame(nullptr, wxID_ANY, "Kerv lookup demo", wxPoint(0, 0), wxSize(400, 300));
        frame_->Show();
        // Opened once the frame is up, as the Lookup command opens it over the main window.
        show_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
            auto* dialog = new MetadataLookupProgressDialog(frame_, [] {
                std::printf("lookup cancel requested\n");
                std::fflush(stdout);
            });
            dialog->set_status("Querying MusicBrainz for this disc...", 30);
            dialog->Show();
            dialog->Raise();
        });
        show_.StartOnce(300);
        return true;
    }

private:
    bool usage() {
        std::fprintf(stderr, "usage: lookup_demo progress [--exit-after SECONDS]\n");
        return false;
    }

    wxFrame* frame_ = nullptr;
    wxTimer watchdog_;
    wxTimer show_;
};

}  // namespace

wxIMPLEMENT_APP(DemoApp);
