// Helpers of the Options, quick-edit and media tests: a hook that answers the modal dialogs a
// command opens, in order, and records what each one showed; running a menu command the way
// the menu bar does; the settings in the shared record.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <wx/dirdlg.h>
#include <wx/menu.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>

#include "app/mywin.h"
#include "app/prompts.h"
#include "core/wxg.h"
#include "gui_test_util.h"

namespace options_test {

// What a modal dialog showed.
struct Seen {
    std::string kind;     // "box", "ask", "format", "folder" or "dialog"
    std::string title;    // the box's or the prompt's title (the prompt's question)
    std::string message;  // the box's text, or the folder chooser's message
    std::string value;    // the prompt's pre-filled text
    long style = 0;       // the box's style (buttons and icon)
};

// Answers one dialog: returns the modal result it is to end with.
using Answer = std::function<int(wxDialog*)>;

inline Answer ok() { return [](wxDialog*) { return wxID_OK; }; }
inline Answer yes() { return [](wxDialog*) { return wxID_YES; }; }
inline Answer no() { return [](wxDialog*) { return wxID_NO; }; }
inline Answer cancel() { return [](wxDialog*) { return wxID_CANCEL; }; }
// Types `text` over the prompt's field and confirms.
inline Answer type(const std::string& text) {
    return [text](wxDialog* d) {
        static_cast<mkm*>(d)->input->SetValue(wxString::FromUTF8(text));
        return wxID_OK;
    };
}
// Picks `path` in the folder chooser.
inline Answer folder(const std::string& path) {
    return [path](wxDialog* d) {
        // What accepting the native chooser leaves behind: the chosen path.
        auto* chooser = static_cast<wxDirDialog*>(d);
        chooser->wxDirDialogBase::SetPath(wxString::FromUTF8(path));
        return wxID_OK;
    };
}
// Moves the format chooser's focus to row `row`, then closes it.
inline Answer format_row(int row) {
    return [row](wxDialog* d) {
        // The chooser answers the row of GTK's cursor.
        auto* list = static_cast<c_format*>(d)->bmenu;
        GtkTreePath* path = gtk_tree_path_new_from_indices(row, -1);
        gtk_tree_view_set_cursor(GTK_TREE_VIEW(list->GtkGetTreeView()), path, nullptr, FALSE);
        gtk_tree_path_free(path);
        return wxID_OK;
    };
}

// Moves the format chooser's focus to row `row`, then cancels it (Escape or the close box).
inline Answer format_row_then_cancel(int row) {
    return [row](wxDialog* d) {
        format_row(row)(d);
        return wxID_CANCEL;
    };
}

// Lets the dialog show itself; once it is on screen, `script` runs and must end it.
inline Answer shown(std::function<void(wxDialog*)> script) {
    return [script](wxDialog* d) {
        d->CallAfter([d, script] {
            gui_test::wait_until([d] { return d->IsShownOnScreen(); });
            script(d);
        });
        return wxID_NONE;
    };
}

// Answers the modal dialogs opened while it lives, in order, without showing them, and records
// what each one showed. A dialog beyond the given answers counts in `unexpected` and is
// cancelled.
class DialogScript : public wxModalDialogHook {
public:
    explicit DialogScript(std::vector<Answer> answers = {}) : answers_(answers.begin(), answers.end()) {
        Register();
    }
    std::vector<Seen> seen;
    int unexpected = 0;
    bool all_answered() const { return answers_.empty(); }

    // The boxes only.
    std::vector<Seen> boxes() const {
        std::vector<Seen> out;
        for (const auto& s : seen)
            if (s.kind == "box") out.push_back(s);
        return out;
    }

protected:
    int Enter(wxDialog* dialog) override {
        seen.push_back(describe(dialog));
        if (answers_.empty()) {
            ++unexpected;
            return wxID_CANCEL;
        }
        Answer answer = std::move(answers_.front());
        answers_.pop_front();
        return answer(dialog);
    }
    void Exit(wxDialog*) override {}

private:
    static Seen describe(wxDialog* dialog) {
        Seen s;
        if (auto* box = dynamic_cast<wxMessageDialog*>(dialog)) {
            s.kind = "box";
            s.title = box->GetTitle().utf8_string();
            s.message = box->GetMessage().utf8_string();
            s.style = box->GetMessageDialogStyle();
        } else if (auto* prompt = dynamic_cast<mkm*>(dialog)) {
            s.kind = "ask";
            s.title = prompt->GetTitle().utf8_string();
            s.value = prompt->GetValue().utf8_string();
        } else if (dynamic_cast<c_format*>(dialog)) {
            s.kind = "format";
        } else if (auto* chooser = dynamic_cast<wxDirDialog*>(dialog)) {
            s.kind = "folder";
            s.message = chooser->GetMessage().utf8_string();

        } else {
            s.kind = "dialog";
            s.title = dialog->GetTitle().utf8_string();
        }
        return s;
    }

    std::deque<Answer> answers_;
};

// Runs the menu item `label` of the menu `menu` as the menu bar does: a check item changes its
// state first and the event carries the new state.
inline void run_menu(Mywin* frame, const std::string& menu, const std::string& label) {
    wxMenuBar* bar = frame->GetMenuBar();
    ASSERT_NE(bar, nullptr);
    const int index = bar->FindMenu(menu);
    ASSERT_NE(index, wxNOT_FOUND) << menu;
    wxMenu* m = bar->GetMenu(static_cast<size_t>(index));
    const int id = m->FindItem(wxString::FromUTF8(label));
    ASSERT_NE(id, wxNOT_FOUND) << label;
    wxMenuItem* item = m->FindItem(id);
    wxCommandEvent event(wxEVT_MENU, id);
    event.SetEventObject(m);
    if (item->IsCheckable()) {
        item->Check(!item->IsChecked());
        event.SetInt(item->IsChecked() ? 1 : 0);
    }
    frame->ProcessWindowEvent(event);
}

// A worker thread that stays alive until the object goes: a rip or a lookup in progress.
class BusyWorker {
    std::shared_ptr<std::atomic<bool>> release_ = std::make_shared<std::atomic<bool>>(false);

public:
    explicit BusyWorker(const std::string& name)
        : thread(std::make_shared<DaemonThread>(name, [release = release_] {
              while (!release->load()) wxMilliSleep(5);
          })) {
        thread->start();
    }
    ~BusyWorker() {
        release_->store(true);
        gui_test::wait_until([&] { return !thread->is_alive(); });
    }
    BusyWorker(const BusyWorker&) = delete;
    BusyWorker& operator=(const BusyWorker&) = delete;

    std::shared_ptr<DaemonThread> thread;
};

// The settings of the shared record back to what an empty settings file gives.
inline void reset_settings() {
    g.drive = 0;
    g.outputdir.clear();
    g.outputformat = "flac";
    g.outputname = "%albumartist\\%album\\%discdir%tracknum - %name";
    g.secure_rip = true;
    g.accuraterip_enabled = true;
    g.batch_archive = false;
    g.drive_offsets = std::map<std::string, int>{};
}

}  // namespace options_test
