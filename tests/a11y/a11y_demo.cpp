// A small program that shows the window layer's controls and prompts, for the accessibility
// harness (atspi_check.py) to inspect over AT-SPI.
//
//   a11y_demo SCENE [--screenshot FILE] [--exit-after SECONDS]
//
// SCENE is one of:
//   frame   a frame with one control of every kind the program uses, each named
//   menu    the list chooser (menu) over three editions
//   menu-long  the same over three editions described at length, as MusicBrainz releases are
//   format  the output-format chooser
//   drive   the drive chooser over two drives
//   ask     the text prompt, owned by the frame
//   ask-long  the text prompt with the long question of "Set name format."
//   faulty  a frame with the faults the harness must find: a button and a text field without
//           names, a focusable panel without a name, a button that Tab never reaches, and a
//           client area named like its frame
// A prompt is opened again whenever it closes, so it stays on screen until the program is
// ended. --screenshot saves a PNG of the scene once it is drawn. The program ends by itself
// after --exit-after seconds (default 120) in case nobody ends it.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtk/gtk.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dataview.h>
#include <wx/frame.h>
#include <wx/listbox.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include "app/prompts.h"
#include "demo_shot.h"
#include "gui/accessibility.h"

namespace {

const char* const kFrameTitle = "Kerv accessibility demo";

// The frame: one control of each kind, each with its accessible name.
class DemoFrame : public wxFrame {
public:
    DemoFrame() : wxFrame(nullptr, wxID_ANY, kFrameTitle, wxPoint(20, 20), wxSize(640, 560)) {
        auto* panel = new wxPanel(this);
        set_accessible_name(panel, "Main panel");
        auto* sizer = new wxBoxSizer(wxVERTICAL);

        auto* drive_caption = new wxStaticText(panel, wxID_ANY, "Drive Information.");
        auto* drive = new wxDataViewListCtrl(panel, wxID_ANY, wxDefaultPosition, wxSize(-1, 90));
        drive->AppendTextColumn("Drive Information.", wxDATAVIEW_CELL_INERT,
                                wxCOL_WIDTH_AUTOSIZE);
        for (const char* row : {"Drive letter: D", "Drive Name: Virtual drive"}) {
            wxVector<wxVariant> v;
            v.push_back(wxVariant(row));
            drive->AppendItem(v);
        }
        set_accessible_name(drive, "Drive Information.");

        auto* refresh = new wxButton(panel, wxID_ANY, "Refresh.");
        set_accessible_name(refresh, "Refresh.");

        auto* title_caption = new wxStaticText(panel, wxID_ANY, "Album title:");
        auto* title = new wxTextCtrl(panel, wxID_ANY, "Unknown Album");
        set_accessible_name(title, "Album title");

        auto* status = new wxTextCtrl(panel, wxID_ANY, "Ready.", wxDefaultPosition,
                                      wxSize(-1, 60), wxTE_MULTILINE | wxTE_READONLY);
        set_accessible_name(status, "Status");

        wxArrayString formats;
        for (const auto f : OUTPUT_FORMAT_CHOICES) formats.Add(wxString(f.data(), f.size()));
        auto* format = new wxChoice(panel, wxID_ANY, wxDefaultPosition, wxDefaultSize, formats);
        format->SetSelection(1);
        set_accessible_name(format, "Output format");

        auto* secure = new wxCheckBox(panel, wxID_ANY, "Secure ripping (recommended)");
        set_accessible_name(secure, "Secure ripping (recommended)");

        wxArrayString drives;
        drives.Add("D:");
        drives.Add("E:");
        auto* drive_list = new wxListBox(panel, wxID_ANY, wxDefaultPosition, wxSize(-1, 60),
                                         drives);
        set_accessible_name(drive_list, "Drives");

        // A panel labelled by its caption, holding a control of its own.
        auto* art_panel = new wxPanel(panel);
        auto* art_caption = new wxStaticText(art_panel, wxID_ANY, "Cover art");
        auto* art_status = new wxTextCtrl(art_panel, wxID_ANY, "No cover art.", wxDefaultPosition,
                                          wxDefaultSize, wxTE_READONLY);
        set_accessible_name(art_status, "Cover art status");
        set_accessible_name(art_panel, "Cover art");
        auto* art_sizer = new wxBoxSizer(wxHORIZONTAL);
        art_sizer->Add(art_caption, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
        art_sizer->Add(art_status, 1, wxALL, 5);
        art_panel->SetSizer(art_sizer);

        for (wxWindow* w : std::initializer_list<wxWindow*>{
                 drive_caption, drive, refresh, title_caption, title, status, format, secure,
                 drive_list, art_panel})
            sizer->Add(w, 0, wxEXPAND | wxALL, 4);
        panel->SetSizer(sizer);
        drive->SetFocus();
    }
};

// A button left out of the keyboard's Tab order.
class UntabbableButton : public wxButton {
public:
    using wxButton::wxButton;
    bool AcceptsFocusFromKeyboard() const override { return false; }
};

// The faults of the "faulty" scene, one of each kind, so the harness's own test can see it
// report them.
class FaultyFrame : public wxFrame {
public:
    FaultyFrame()
        : wxFrame(nullptr, wxID_ANY, "Kerv accessibility demo (faulty)", wxPoint(20, 20),
                  wxSize(400, 300)) {
        // The frame's client area named like the frame: its name would be said twice.
        if (GtkWidget* client = GetConnectWidget(); client && client != GetHandle())
            atk_object_set_name(gtk_widget_get_accessible(client), "Kerv accessibility demo (faulty)");
        auto* panel = new wxPanel(this);
        set_accessible_name(panel, "Faults");
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        auto* named = new wxButton(panel, wxID_ANY, "Named");
        set_accessible_name(named, "Named");
        sizer->Add(named, 0, wxALL, 4);
        sizer->Add(new wxButton(panel, wxID_ANY, ""), 0, wxALL, 4);  // no label, no name
        sizer->Add(new wxTextCtrl(panel, wxID_ANY, "unnamed field"), 0, wxALL | wxEXPAND, 4);
        sizer->Add(new wxPanel(panel, wxID_ANY, wxDefaultPosition, wxSize(60, 20)), 0, wxALL, 4);
        auto* hidden = new UntabbableButton(panel, wxID_ANY, "Hidden from Tab");
        set_accessible_name(hidden, "Hidden from Tab");
        sizer->Add(hidden, 0, wxALL, 4);
        panel->SetSizer(sizer);
        named->SetFocus();
    }
};

void save_screenshot(const std::string& path) {
    wxWindow* shown = nullptr;
    for (wxWindow* w : wxTopLevelWindows)
        if (w->IsShown()) shown = w;  // the last one shown is on top
    if (!shown) return;
    demo_shot::save_rect(shown->GetScreenRect(), path);
}

// The longest question the program asks in its text prompt (the name format's).
const char* const kLongQuestion =
    "Filename/folder template. Available tokens: %albumartist, %artist, %album, %year, %genre, "
    "%discnum, %disctotal, %discdir, %tracknum, %name. %discdir is empty for single-disc "
    "releases and creates a CD N folder for multi-disc releases.";

class DemoApp : public wxApp {
public:
    bool OnInit() override {
        name_message_boxes_by_title();  // as the main window does: boxes and dialogs as such
        wxInitAllImageHandlers();
        if (argc < 2) return usage();
        scene_ = argv[1].utf8_string();
        long exit_after = 120;
        for (int i = 2; i < argc; ++i) {
            const wxString a = argv[i];
            if (a == "--screenshot" && i + 1 < argc) screenshot_ = argv[++i].utf8_string();
            else if (a == "--exit-after" && i + 1 < argc) argv[++i].ToLong(&exit_after);
            else return usage();
        }
        if (scene_ != "frame" && scene_ != "menu" && scene_ != "menu-long" && scene_ != "format" &&
            scene_ != "drive" && scene_ != "ask" && scene_ != "ask-long" && scene_ != "faulty")
            return usage();

        watchdog_.Bind(wxEVT_TIMER, [](wxTimerEvent&) { std::_Exit(0); });
        watchdog_.StartOnce(static_cast<int>(exit_after * 1000));

        if (scene_ == "faulty") {
            (new FaultyFrame())->Show();
            return true;
        }
        auto* frame = new DemoFrame();
        frame->Show();
        set_main_frame_window(frame);
        if (!screenshot_.empty()) {
            shot_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { save_screenshot(screenshot_); });
            shot_.StartOnce(1500);
        }
        if (scene_ != "frame") CallAfter([this] { run_prompt(); });
        return true;
    }

private:
    bool usage() {
        std::fprintf(stderr,
                     "usage: a11y_demo frame|menu|menu-long|format|drive|ask|ask-long|faulty [--screenshot FILE] "
                     "[--exit-after SECONDS]\n");
        return false;
    }

    void run_prompt() {
        if (scene_ == "menu")
            menu("MusicBrainz found several editions. Which release is this disc?",
                 {"First edition", "Second edition", "Third edition"});
        else if (scene_ == "menu-long")
            menu("MusicBrainz found several editions. Which release is this disc?",
                 {"The Complete String Quartets, Volume Two (Remastered Anniversary Edition); by The Aurora Quartet "
                  "and Friends; date 2004-09-27; country GB; barcode 5099751234567; status Official; packaging "
                  "Jewel Case; label Northern Lights Recordings; catalog NLR 2004-2; disc 2/3",
                  "The Complete String Quartets, Volume Two; by The Aurora Quartet; date 1998; country DE; barcode "
                  "4006381234565; status Official; packaging Digipak; label Aurora Klassik; catalog AK 98-02; "
                  "disc 2/3",
                  "The Complete String Quartets; by The Aurora Quartet; date 1998; country US; status Promotion"});
        else if (scene_ == "format")
            choose_format();
        else if (scene_ == "drive")
            choose_drive({"D: (Virtual drive)", "E: (Second drive)"});
        else if (scene_ == "ask-long")
            ask(kLongQuestion, "%albumartist\\%album\\%tracknum %name");
        else
            ask("Please enter the new disc title.", "Unknown Album");
        CallAfter([this] { run_prompt(); });  // keep it on screen
    }

    std::string scene_;
    std::string screenshot_;
    wxTimer watchdog_;
    wxTimer shot_;
};

}  // namespace

wxIMPLEMENT_APP(DemoApp);
