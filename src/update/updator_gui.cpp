#include "update/updator.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <unistd.h>
#include <wx/button.h>
#include <wx/display.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/utils.h>

#include "gui/accessibility.h"
#include "gui/main_frame.h"
#include "net/endpoints.h"
#include "net/http_session.h"

namespace updator {

namespace {

std::function<bool()> g_rip_running;
std::function<bool(const std::string&)> g_page_opener;
std::function<bool(const std::string&)> g_installer_opener;
std::function<void(int)> g_process_exit;

wxString from_utf8(const std::string& text) { return wxString::FromUTF8(text.data(), text.size()); }

bool open_page(const std::string& url) {
    if (g_page_opener) return g_page_opener(url);
    return wxLaunchDefaultBrowser(from_utf8(url));
}

bool open_installer(const std::string& path) {
    if (g_installer_opener) return g_installer_opener(path);
    return wxLaunchDefaultApplication(from_utf8(path));
}

void end_process(int status) {
    if (g_process_exit) return g_process_exit(status);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

void message(const wxString& text, const wxString& caption, long icon) {
    wxMessageDialog box(nullptr, text, caption, wxOK | icon);
    box.ShowModal();
}

}  // namespace

void set_rip_running_check(std::function<bool()> check) { g_rip_running = std::move(check); }
bool rip_running() { return g_rip_running && g_rip_running(); }
void set_page_opener(std::function<bool(const std::string&)> opener) { g_page_opener = std::move(opener); }
void set_installer_opener(std::function<bool(const std::string&)> opener) { g_installer_opener = std::move(opener); }
void set_process_exit(std::function<void(int)> exit) { g_process_exit = std::move(exit); }
void reset_hooks() {
    g_rip_running = nullptr;
    g_page_opener = nullptr;
    g_installer_opener = nullptr;
    g_process_exit = nullptr;
}

void run(const std::string& title, const std::string& version, int portable) {
    check_update(title, version, static_cast<long>(::getpid()), portable);
}

void check_update(const std::string& title, const std::string& version, long pid, int portable) {
    new Updator(nullptr, title, version, pid, portable);
    std::thread([title, version] { check_thread(title, version); }).detach();
}

int show_update(const std::string& version, const std::string& newversion, const std::string& changes) {
    auto* dialog = new update_dlg(version, newversion, changes);
    int value = 0;
    try {
        dialog->ShowModal();
        value = dialog->GetValue();
    } catch (...) {
        dialog->Destroy();
        throw;
    }
    dialog->Destroy();
    return value;
}

// ---- The offer dialog ----

void ATextCtrl::SetLabel(const wxString& label) {
    SetName(label);
    set_accessible_name(this, label);
}

std::string offer_title(const std::string& version, const std::string& newversion) {
    // Only a signed statement that replaces the running version offers an older one: say so.
    if (is_dotted_version(version) && is_dotted_version(newversion) && compare_versions(newversion, version) < 0)
        return "An older version is available. You are running version " + version +
               ", which the publisher has withdrawn; version " + newversion +
               " is older and is now available for download.";
    return "A New version is available. You are running version " + version + " but version " + newversion +
           " is now available for download.";
}

update_dlg::update_dlg(const std::string& version, const std::string& newversion, const std::string& changes)
    : wxDialog(nullptr, wxID_ANY, wxString()) {
    auto* label = new wxStaticText(this, wxID_ANY, "Changes.");
    // The notes box asks for 900 x 800 but never more than most of the screen it is shown on,
    // so the buttons below it stay on screen.
    wxSize notes_size(900, 800);
    const int display = std::max(0, wxDisplay::GetFromPoint(wxGetMousePosition()));
    if (static_cast<unsigned>(display) < wxDisplay::GetCount()) {
        const wxRect area = wxDisplay(static_cast<unsigned>(display)).GetClientArea();
        notes_size.x = std::min(notes_size.x, area.width * 9 / 10);
        notes_size.y = std::min(notes_size.y, area.height * 6 / 10);
    }
    t1 = new ATextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, notes_size, wxTE_MULTILINE | wxTE_READONLY);

    const wxString heading = from_utf8(offer_title(version, newversion));
    SetName(heading);
    SetTitle(heading);
    set_accessible_name(this, heading);

    t1->SetLabel("Changes.");
    t1->SetFocus();
    t1->SetValue(from_utf8(displayable_notes(changes)));
    t1->SetInsertionPoint(0);

    update_button = new wxButton(this, wxID_ANY, "Update now.");
    update_button->Bind(wxEVT_BUTTON, &update_dlg::positive, this);
    skip_button = new wxButton(this, wxID_ANY, "Skip.");
    skip_button->Bind(wxEVT_BUTTON, &update_dlg::negative, this);
    subscribe_button = new wxButton(this, wxID_ANY, "Subscribe to the updates and new releases newsletter.");
    subscribe_button->Bind(wxEVT_BUTTON, &update_dlg::subscribe, this);

    // Escape answers as the close box does: "Skip.". (The dialog has no Cancel button for wx to
    // find.)
    Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& event) {
        if (event.GetKeyCode() != WXK_ESCAPE || event.HasModifiers()) return event.Skip();
        wxCommandEvent skip;
        negative(skip);
    });

    // Only the notes box grows. Were every row to grow alike, fitting the dialog would make each
    // of the five rows as tall as the notes box, and the buttons would fall off any screen.
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    for (wxWindow* w : std::initializer_list<wxWindow*>{label, t1, update_button, skip_button, subscribe_button})
        sizer->Add(w, w == t1 ? 1 : 0, wxEXPAND | wxALL, 5);
    SetSizerAndFit(sizer);
    CentreOnScreen();
}

void update_dlg::positive(wxCommandEvent& event) {
    value = 2;
    endit(event);
}

void update_dlg::negative(wxCommandEvent& event) {
    value = 0;
    endit(event);
}

void update_dlg::subscribe(wxCommandEvent&) {
    open_page(newsletter_url(kerv::endpoints().update));
    t1->SetFocus();
}

void update_dlg::endit(wxCommandEvent&) { EndModal(1); }

// ---- The polling frame and download window ----

namespace {
// A gauge takes no keyboard focus in the toolkit; the download window's gauge does (see
// runstuff).
class FocusableGauge : public wxGauge {
public:
    using wxGauge::wxGauge;
    bool AcceptsFocus() const override { return true; }
    bool AcceptsFocusFromKeyboard() const override { return true; }
};
}  // namespace

Updator::Updator(wxWindow* parent, const std::string& title_, const std::string& version_, long pid_, int portable_)
    : wxFrame(parent, wxID_ANY, from_utf8(title_), wxDefaultPosition, wxSize(350, 250)),
      title(title_), version(version_), pid(pid_), portable(portable_), dtimer(this) {
    Bind(wxEVT_TIMER, &Updator::checkstuff, this, dtimer.GetId());
    Bind(wxEVT_CLOSE_WINDOW, &Updator::on_close, this);
    dtimer.Start(300);
}

Updator::~Updator() {
    dtimer.Stop();
    cancel_download->store(true);
}

void Updator::checkstuff(wxTimerEvent&) {
    const CheckResult result = check_result();
    if (result.state == CheckState::Pending) return;
    if (result.state == CheckState::Failed) {
        dtimer.Stop();
        if (!result.reason.empty()) {
            std::printf("%s\n", result.reason.c_str());
            std::fflush(stdout);
        }
        Destroy();
        return;
    }
    // An offer, or the refusal of one the publisher did not sign: only once no rip runs.
    if (rip_running()) return;
    dtimer.Stop();
    if (result.state == CheckState::Refused) {
        std::printf("The update was refused: %s\n", result.reason.c_str());
        std::fflush(stdout);
        message(from_utf8(result.refusal), "Warning.", wxICON_WARNING);
        Destroy();
        return;
    }
    statement = result.statement;
    const int answer = show_update(version, result.info.version, result.info.notes);
    if (answer != 2) {
        Destroy();
        return;
    }
    if (portable == 0) {
        version = result.info.version;
        runstuff();
    } else {
        open_page(software_page_url(kerv::endpoints().update));
        Destroy();
    }
}

void Updator::runstuff() {
    SetName(from_utf8("Updating " + title + " to " + version));
    update2(title, version);
}

void Updator::update2(const std::string& title_, const std::string& version_) {
    DownloadJob job;
    job.base = kerv::endpoints().update;
    job.title = title_;
    job.version = version_;
    job.folder = downloads_folder();
    job.statement = statement;
    job.public_key_pem = publisher_key();
    job.cancel = cancel_download;
    try {
        installer_path = prepare_download(job).string();
    } catch (const std::exception& error) {
        std::printf("%s\n", error.what());
        std::fflush(stdout);
        message("Unable to download update.", "Warning.", wxICON_INFORMATION);
        Destroy();
        return;
    }

    panel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxWANTS_CHARS);
    auto* vertical = new wxBoxSizer(wxVERTICAL);
    auto* horizontal = new wxBoxSizer(wxHORIZONTAL);
    auto* text = new wxStaticText(panel, wxID_ANY, "Downloading Update.");
    version = version_;
    horizontal->Add(text, 0, wxEXPAND | wxALIGN_LEFT | wxALL, 5);
    progress = new FocusableGauge(panel, wxID_ANY, 100, wxDefaultPosition, wxDefaultSize, wxGA_HORIZONTAL,
                                  wxDefaultValidator, "File Progress");
    set_accessible_name(progress, "File Progress");
    // A gauge's own best width on GTK is a few pixels.
    progress->SetMinSize(wxSize(240, -1));
    horizontal->Add(progress, 1, wxEXPAND | wxALIGN_LEFT | wxALL, 5);
    vertical->Add(horizontal, 0, wxEXPAND);
    panel->SetSizer(vertical);
    // The frame is fitted to the panel through a sizer of its own: without one, Fit() before the
    // window is shown left it a bare title bar, its text and gauge hidden.
    auto* frame_sizer = new wxBoxSizer(wxVERTICAL);
    frame_sizer->Add(panel, 1, wxEXPAND);
    SetSizer(frame_sizer);
    showpanel(panel);
    // The gauge is the window's one control: it holds the focus, so a screen reader says "File
    // Progress" and its percentage rather than landing on the unnamed panel around it.
    panel->SetCanFocus(false);
    progress->SetCanFocus(true);
    progress->SetFocus();

    download = std::make_shared<DownloadState>();
    // The program ends when its main frame goes: the main loop stops and the process ends
    // without waiting for any thread. The download is abandoned then and its partial file
    // deleted at once, so that none is ever left behind in the downloads folder.
    if (wxWindow* main = main_frame_window()) {
        main->Bind(wxEVT_DESTROY, [main, cancel = cancel_download, state = download](wxWindowDestroyEvent& event) {
            if (event.GetEventObject() == main) {
                cancel->store(true);
                state->abandon();
            }
            event.Skip();
        });
    }
    std::thread([job, state = download] {
        try {
            HttpSession session;
            download_installer(session, job, *state);
        } catch (const std::exception& error) {
            state->set_error(error.what());
            state->progress.store(kTransferFailed);
        }
    }).detach();

    Unbind(wxEVT_TIMER, &Updator::checkstuff, this, dtimer.GetId());
    Bind(wxEVT_TIMER, &Updator::download_update, this, dtimer.GetId());
    dtimer.StartOnce(300);
}

void Updator::showpanel(wxPanel* shown) {
    SetAcceleratorTable(wxAcceleratorTable());
    shown->Show();
    shown->Fit();
    shown->Layout();
    shown->Update();
    Show();
    Fit();
    Update();
    Refresh();
    CentreOnScreen();
    // The window manager's frame is known only once the window is mapped, and the toolkit then
    // keeps the outer size it was given and shrinks the inside: fitted before, the window was
    // a bare title bar. Fitted again once the frame is known, it shows its text and gauge.
    Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        event.Skip();
        const wxSize needed = GetSizer() ? GetSizer()->GetMinSize() : wxSize();
        const wxSize inside = GetClientSize();
        if (inside.x < needed.x || inside.y < needed.y) CallAfter([this] {
            Fit();
            CentreOnScreen();
        });
    });
}

void Updator::download_update(wxTimerEvent&) {
    dtimer.Stop();
    const std::int64_t value = download ? download->progress.load() : kTransferFailed;
    if (value >= 0) {
        const std::int64_t total = download->total.load();
        if (total > 0)
            progress->SetValue(static_cast<int>(std::min<double>(100.0, static_cast<double>(value) / total * 100.0)));
        else
            progress->Pulse();
        Refresh();
        dtimer.StartOnce(100);
        return;
    }
    if (value == kDownloadComplete) return finish_download();

    std::printf("%s\n", download->error().c_str());
    std::fflush(stdout);
    if (panel) panel->Destroy();
    panel = nullptr;
    progress = nullptr;
    if (value == kWriteFailed)
        message("Unable to write to file.", "Error!", wxICON_INFORMATION);
    else if (value == kNotVerified)
        message("The downloaded update could not be verified as coming from the publisher, so it was deleted "
                "and not started.",
                "Warning.", wxICON_WARNING);
    else
        message("Unable to download update.", "Warning.", wxICON_INFORMATION);
    Destroy();
}

void Updator::finish_download() {
    if (panel) {
        panel->Destroy();
        panel = nullptr;
        progress = nullptr;
    }
    // The program never ends under a running rip: the end waits until the rip is over.
    if (rip_running()) {
        dtimer.StartOnce(300);
        return;
    }
    if (!success_shown_) {
        success_shown_ = true;
        message("The download is now complete. We will now launch the installer for you and exit the program.",
                "Success!", wxICON_INFORMATION);
        if (rip_running()) {
            dtimer.StartOnce(300);
            return;
        }
    }
    if (!open_installer(installer_path)) {
        std::printf("The installer %s could not be started.\n", installer_path.c_str());
        std::fflush(stdout);
        message(from_utf8("The installer could not be started. It is in " + installer_path + "."), "Warning.",
                wxICON_WARNING);
        Destroy();
        return;
    }
    Destroy();
    end_process(15);
}

void Updator::on_close(wxCloseEvent&) {
    // Closing the download window cancels the transfer; the thread deletes its temporary file.
    dtimer.Stop();
    cancel_download->store(true);
    Destroy();
}

}  // namespace updator
