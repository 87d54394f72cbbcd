// The update check's windows: the hidden polling frame `Updator` (which becomes the download
// window), the offer dialog `update_dlg` with its notes box `ATextCtrl`, and the entry `run`.
//
// Once per run the main frame calls run(). The check itself runs on a detached thread
// (update_check.h); a hidden frame polls its result every 300 ms on the GUI thread. The version
// the publisher signed is offered when it is newer, or older and replacing the running version
// (never while a rip runs: the offer waits until the rip has ended); the running version, or a
// failed check, ends silently; an offer the publisher did not sign is refused with a warning. In
// installed mode "Update now." downloads the installer with a progress gauge (installer.h),
// checks it against the signed statement, starts it and ends the program (never while a rip
// runs); in portable mode it opens the publisher's software page. The frame and the dialog have no parent: closing the main frame stops neither.
//
// GUI thread only, except where a function says otherwise.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/panel.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include "update/installer.h"
#include "update/update_check.h"

namespace updator {

// Starts the update check for the program `title` at `version`; `portable` is 1 in portable mode,
// else 0. Returns at once. What it throws (a frame or thread that cannot be made) the caller
// reports.
void run(const std::string& title, const std::string& version, int portable = 0);

// Creates the hidden Updator frame and starts the check thread.
void check_update(const std::string& title, const std::string& version, long pid, int portable);

// Shows the offer dialog modally; 2 for "Update now.", else 0.
int show_update(const std::string& version, const std::string& newversion, const std::string& changes);

// What the update check asks of the rest of the program, and the system actions it takes; the
// program installs the first, tests replace the others.
//
// True while a rip runs: no offer is shown and the program does not end meanwhile.
void set_rip_running_check(std::function<bool()> check);
bool rip_running();
// Opens a web page (newsletter, software page) in the browser; true when it was handed over.
void set_page_opener(std::function<bool(const std::string& url)> opener);
// Starts the verified installer with the system's default handler; true when it started.
void set_installer_opener(std::function<bool(const std::string& path)> opener);
// Ends the process with the given status (by default at once, with _Exit, after flushing the
// standard streams).
void set_process_exit(std::function<void(int status)> exit);
// Back to the defaults above (no rip check: never running).
void reset_hooks();

// The offer dialog's notes box: a text control whose SetLabel sets the name screen readers
// announce instead of a visible label, and that takes the keyboard focus although read-only.
class ATextCtrl : public wxTextCtrl {
public:
    using wxTextCtrl::wxTextCtrl;
    void SetLabel(const wxString& label) override;
    bool AcceptsFocusFromKeyboard() const override { return true; }
};

// The offer: "Changes." with the notes, and "Update now.", "Skip." and the newsletter button.
// Its title and name say which version runs and which is offered.
class update_dlg : public wxDialog {
public:
    update_dlg(const std::string& version, const std::string& newversion, const std::string& changes);

    int GetValue() const { return value; }
    void positive(wxCommandEvent& event);
    void negative(wxCommandEvent& event);
    void subscribe(wxCommandEvent& event);
    void endit(wxCommandEvent& event);

    int value = 0;  // 2 after "Update now.", else 0
    ATextCtrl* t1 = nullptr;
    wxButton* update_button = nullptr;
    wxButton* skip_button = nullptr;
    wxButton* subscribe_button = nullptr;
};

// The dialog's title: "A New version is available. You are running version <v> but version
// <new> is now available for download.", or for an older version (offered only where the signed
// statement says it replaces the running one): "An older version is available. You are running
// version <v>, which the publisher has withdrawn; version <new> is older and is now available for
// download."
std::string offer_title(const std::string& version, const std::string& newversion);

// The hidden polling frame, later the download window.
class Updator : public wxFrame {
public:
    Updator(wxWindow* parent, const std::string& title, const std::string& version, long pid, int portable = 0);
    ~Updator() override;

    // The poll of the check's result (every 300 ms).
    void checkstuff(wxTimerEvent& event);
    // After "Update now." in installed mode: names the frame and starts the download.
    void runstuff();
    void update2(const std::string& title, const std::string& version);
    void showpanel(wxPanel* panel);
    // The download's progress poll (first after 300 ms, then every 100 ms).
    void download_update(wxTimerEvent& event);

    std::string title;
    std::string version;
    long pid = 0;
    int portable = 0;
    wxTimer dtimer;
    wxPanel* panel = nullptr;
    wxGauge* progress = nullptr;
    std::shared_ptr<DownloadState> download;  // null until a download starts
    std::shared_ptr<std::atomic<bool>> cancel_download = std::make_shared<std::atomic<bool>>(false);
    std::string installer_path;
    // The publisher's signed statement of the version on offer (from the check).
    SignedStatement statement;

private:
    void on_close(wxCloseEvent& event);
    // The end of a verified download: waits while a rip runs, then "Success!", the installer,
    // the end of the process.
    void finish_download();
    bool success_shown_ = false;
};

}  // namespace updator
