// The modal prompts and choosers, built and driven from the keyboard in real windows.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/stattext.h>
#include <wx/uiaction.h>

#include "app/prompts.h"
#include "gui_test_util.h"
#include "gui/accessibility.h"

namespace {

using gui_test::atk_name;
using gui_test::ModalScript;

// Keys as the user presses them.
enum class Key { Down, Up, Tab, Enter, Escape, SelectAll, Erase, CloseBox };

// Sends the keys one after another to whatever has the focus, so the dialog must already be on
// screen. Only the close box makes it wait; the modal loop of the dialog deals with the other
// keys.
void press(wxDialog* dialog, const std::vector<Key>& keys) {
    // Counts the key presses that reach the dialog, so that a close request can wait for the
    // keys sent before it.
    auto received = std::make_shared<int>(0);
    // The handler stays bound after this function has returned, so it shares ownership of the
    // counter instead of referring to a local. Skip() lets the key travel on to the control;
    // without it the dialog would swallow everything typed. A second call for the same dialog
    // binds its own counter, starting at 0.
    dialog->Bind(wxEVT_CHAR_HOOK, [received](wxKeyEvent& e) {
        ++*received;
        e.Skip();
    });
    wxUIActionSimulator sim;
    int sent = 0;
    for (Key k : keys) {
        switch (k) {
            case Key::Down: sim.Char(WXK_DOWN); break;
            case Key::Up: sim.Char(WXK_UP); break;
            case Key::Tab: sim.Char(WXK_TAB); break;
            case Key::Enter: sim.Char(WXK_RETURN); break;
            case Key::Escape: sim.Char(WXK_ESCAPE); break;
            case Key::SelectAll: sim.Char('a', wxMOD_CONTROL); break;
            case Key::Erase: sim.Char(WXK_DELETE); break;
            case Key::CloseBox:
                // What the window manager's close box does: a close request.
                EXPECT_TRUE(gui_test::wait_until([&] { return *received >= sent; }));
                // Close() acts on the dialog directly and not through the key events. Without the
                // wait above it could overtake a Down sent just before, and the chooser would
                // answer the wrong row.
                dialog->Close();
                // Skips the count below: a close request is no key press, and counting it would
                // make a later wait expect one key too many.
                continue;
        }
        ++sent;
    }
}

std::string key_names(const std::vector<Key>& keys) {
    // Indexed by the value of Key, so the entries must stay in the order of that enum and a new
    // key needs a name here.
    static const char* names[] = {"Down", "Up", "Tab", "Enter", "Escape", "Ctrl+A", "Delete",
                                  "close box"};
    std::string out;
    for (Key k : keys) out += std::string(out.empty() ? "" : ", ") + names[static_cast<int>(k)];
    return out.empty() ? "(nothing)" : out;
}

// Runs `run` while a script presses `keys` in the dialog it opens.
template <typename Result>
Result with_keys(const std::vector<Key>& keys, const std::function<Result()>& run) {
    // The script has to exist before run(), which does not return until its dialog is closed. The
    // ran() check catches a run that answered without opening a dialog at all.
    ModalScript script([&](wxDialog* d) { press(d, keys); });
    Result r = run();
    EXPECT_TRUE(script.ran());
    EXPECT_EQ(script.failure(), "");
    return r;
}

// The row of the list's keyboard cursor as GTK has it; -1 for none.
int cursor_row(wxDataViewListCtrl* list) {
    // The path stays null when there is no cursor. Otherwise GTK gives the caller a copy, which is
    // freed below once the row has been read.
    GtkTreePath* path = nullptr;
    gtk_tree_view_get_cursor(GTK_TREE_VIEW(list->GtkGetTreeView()), &path, nullptr);
    if (!path) return -1;
    // The list has no nested rows, so the first index of the path is the row itself.
    const int row = gtk_tree_path_get_indices(path)[0];
    gtk_tree_path_free(path);
    return row;
}

// Looks through the top-level windows that still exist, hidden ones included, so it also finds a
// prompt that was closed but never destroyed.
bool any_top_level_of_type_mkm() {
    for (wxWindow* w : wxTopLevelWindows)
        if (dynamic_cast<mkm*>(w)) return true;
    return false;
}

// ---- The three list choosers, as built ----

struct ChooserCase {
    const char* name;
    // Returns a new dialog that the caller owns; the test puts it in a unique_ptr.
    std::function<ListChooser*()> make;
    std::string question;
    std::vector<std::string> rows;
    // False for dmenu alone, which is answered from the list without a button.
    bool has_ok;
};

// c_format is given no rows and brings its own five, so a change to the format choices must be
// repeated here, in the same order.
std::vector<ChooserCase> chooser_cases() {
    return {
        {"dmenu",
         [] {
             return new dmenu("MusicBrainz found several editions. Which release is this disc?",
                              {"First edition", "Second edition", "Third edition"});
         },
         "MusicBrainz found several editions. Which release is this disc?",
         {"First edition", "Second edition", "Third edition"},
         false},
        {"c_format", [] { return new c_format(); }, "Please choose an output format.",
         {"wav", "flac", "ogg", "mp3 (128)", "mp3 (320)"}, true},
        {"c_drive", [] { return new c_drive({"D:", "E:"}); },
         "Please select which drive you wish to use.", {"D:", "E:"}, true},
    };
}

TEST(ListChooser, BuiltWithQuestionRowsFirstRowFocusedAndNames) {
    for (const auto& c : chooser_cases()) {
        SCOPED_TRACE(c.name);
        // The dialog is never shown; everything checked here must already hold once the
        // constructor has finished.
        std::unique_ptr<ListChooser> d(c.make());
        EXPECT_EQ(d->GetParent(), nullptr);
        EXPECT_EQ(d->GetTitle(), "");
        EXPECT_FALSE(d->HasFlag(wxRESIZE_BORDER));
        wxDataViewListCtrl* list = d->bmenu;
        // The column count and, below, the row count are asserted because the lines after them
        // index into the list.
        ASSERT_EQ(list->GetColumnCount(), 1u);
        EXPECT_EQ(list->GetColumn(0)->GetTitle().utf8_string(), c.question);
        ASSERT_EQ(list->GetItemCount(), static_cast<int>(c.rows.size()));
        for (size_t i = 0; i < c.rows.size(); ++i)
            EXPECT_EQ(list->GetTextValue(static_cast<unsigned>(i), 0).utf8_string(), c.rows[i]);
        // GTK keeps the keyboard cursor apart from the selection. Both must be on row 0 and the
        // list must have the focus, or the first arrow key would start from somewhere else than
        // the row shown as chosen.
        EXPECT_EQ(cursor_row(list), 0);
        EXPECT_EQ(list->GetSelectedRow(), 0);
        EXPECT_EQ(wxWindow::FindFocus(), list);
        EXPECT_EQ(atk_name(list->GtkGetTreeView()), c.question);
        auto* ok = dynamic_cast<wxButton*>(d->FindWindow(wxID_OK));
        EXPECT_EQ(ok != nullptr, c.has_ok);
        if (ok) {
            EXPECT_EQ(accessible_name(ok), "OK");
        }
        // None of the three offers a Cancel button, although Escape still closes them, as the
        // keyboard tests below show.
        EXPECT_EQ(d->FindWindow(wxID_CANCEL), nullptr);
    }
}

TEST(ListChooser, UntouchedChoosersAnswerTheFirstRowAndEmptyListsAnswerNothing) {
    // Values are read from dialogs that were never shown. dmenu answers with a row number and so
    // has -1 for an empty list; the drive chooser answers with the label and has an empty string
    // instead.
    EXPECT_EQ(dmenu("Which CD is this?", {"a", "b"}).GetValue(), 0);
    EXPECT_EQ(c_format().GetValue(), "wav");
    EXPECT_EQ(c_drive({"D:", "E:"}).GetValue(), "D:");
    EXPECT_EQ(dmenu("Which CD is this?", {}).GetValue(), -1);
    EXPECT_EQ(c_drive({}).GetValue(), "");
}

// ---- The list choosers, driven from the keyboard ----

TEST(MenuPrompt, AnswersTheFocusedRowWhateverClosesIt) {
    // The same three ways of closing are tried on the untouched list and after two Downs: each
    // gives the focused row, so this menu has no way to cancel. In the last case the third Down
    // has no row left to go to and stays on 2, so Up leads to 1; a list that wrapped round would
    // give 2.
    struct Case {
        std::vector<Key> keys;
        int expected;
    } cases[] = {
        {{Key::CloseBox}, 0},
        {{Key::Escape}, 0},
        {{Key::Enter}, 0},
        {{Key::Down, Key::Down, Key::CloseBox}, 2},
        {{Key::Down, Key::Down, Key::Escape}, 2},
        {{Key::Down, Key::Down, Key::Enter}, 2},
        {{Key::Down, Key::Down, Key::Down, Key::Up, Key::Enter}, 1},
    };
    const std::vector<std::string> items{"Edition 1", "Edition 2", "Edition 3"};
    for (const auto& c : cases) {
        SCOPED_TRACE(key_names(c.keys));
        EXPECT_EQ(with_keys<int>(c.keys, [&] { return menu("Which CD is this?", items); }),
                  c.expected);
    }
}

TEST(FormatChooser, EnterOrOkGiveTheFocusedFormatEscapeKeepsTheCurrentOne) {
    // `current` is the setting passed in, which decides the opening row and is what Escape gives
    // back. With no setting the list opens on row 0, and five Downs run 1, 2, 3, 4 and then stay
    // on 4, "mp3 (320)". Escape returns the setting untouched, even "aiff", which is not in the
    // list.
    struct Case {
        std::string current;
        std::vector<Key> keys;
        std::string expected;
    } cases[] = {
        {"", {Key::Enter}, "wav"},
        {"", {Key::Down, Key::Tab, Key::Enter}, "flac"},  // down once, then the OK button
        {"", {Key::Down, Key::Down, Key::Down, Key::Down, Key::Down, Key::Enter}, "mp3 (320)"},
        // It opens on the format in force: confirming at once keeps it.
        {"flac", {Key::Enter}, "flac"},
        {"flac", {Key::Down, Key::Enter}, "ogg"},
        {"mp3 (128)", {Key::Tab, Key::Enter}, "mp3 (128)"},
        {" MP3 (392)", {Key::Enter}, "mp3 (320)"},  // the stored old name of mp3 (320)
        {"ogg", {Key::Up, Key::Enter}, "flac"},
        // Escape and the close box keep the setting, wherever the focus was moved.
        {"flac", {Key::Escape}, "flac"},
        {"flac", {Key::Up, Key::Escape}, "flac"},
        {"mp3 (320)", {Key::Up, Key::CloseBox}, "mp3 (320)"},
        {"aiff", {Key::Down, Key::Escape}, "aiff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.current + ": " + key_names(c.keys));
        EXPECT_EQ(with_keys<std::string>(c.keys, [&] { return choose_format(c.current); }), c.expected);
    }
}

// The user hears the current choice first: the list opens with the cursor and the selection on
// the format in force (row 0 for a format that is none of the five).
TEST(FormatChooser, OpensOnTheCurrentFormat) {
    // Letter case and surrounding blanks do not matter when the row is looked up: " OGG " opens on
    // row 2. An empty or unknown format falls back to row 0.
    const std::pair<std::string, int> cases[] = {
        {"wav", 0}, {"flac", 1}, {"ogg", 2}, {"mp3 (128)", 3}, {"mp3 (320)", 4}, {"MP3 (392)", 4},
        {" OGG ", 2}, {"aiff", 0}, {"", 0},
    };
    for (const auto& [current, row] : cases) {
        SCOPED_TRACE(current);
        c_format chooser(current);
        EXPECT_EQ(cursor_row(chooser.bmenu), row);
        EXPECT_EQ(chooser.bmenu->GetSelectedRow(), row);
        // The answer is the spelling from the list and not the text passed in, so " OGG " comes
        // back as "ogg".
        EXPECT_EQ(chooser.GetValue().utf8_string(), OUTPUT_FORMAT_CHOICES[static_cast<size_t>(row)]);
    }
}

// Unlike the format chooser, this one has no current setting to go back to: Escape and the close
// box give the focused drive, just as Enter and the OK button do.
TEST(DriveChooser, SecondRowFocusedGivesSecondLabelHoweverClosed) {
    const std::vector<std::vector<Key>> closings = {
        {Key::Down, Key::Enter},
        {Key::Down, Key::Escape},
        {Key::Down, Key::CloseBox},
        {Key::Down, Key::Tab, Key::Enter},
    };
    for (const auto& keys : closings) {
        SCOPED_TRACE(key_names(keys));
        EXPECT_EQ(with_keys<std::string>(keys, [] { return choose_drive({"D: (one)", "E: (two)"}); }),
                  "E: (two)");
    }
}

// ---- The text prompt ----

class AskTest : public ::testing::Test {
protected:
    // ask() takes no parent, so the frame is registered as the main window first; the prompt is
    // expected to have it as its parent.
    void SetUp() override {
        frame = new wxFrame(nullptr, wxID_ANY, "Main frame");
        frame->SetSize(0, 0, 600, 500);
        frame->Show();
        set_main_frame_window(frame);
    }
    void TearDown() override {
        // Unregistered before it is destroyed, so that no prompt can pick up a dying frame.
        // Destroy() only schedules the deletion of a top-level window, and flushing the events
        // lets it happen before the next test.
        set_main_frame_window(nullptr);
        frame->Destroy();
        gui_test::flush_events();
    }
    // Not a smart pointer: wxWidgets deletes the window itself after Destroy().
    wxFrame* frame = nullptr;
};

TEST_F(AskTest, ShowsMessageAsTitleAndAboveThePrefilledField) {
    const std::string msg = "Please enter the new disc title.";
    // Runs inside the modal loop of ask(). A failed ASSERT in here leaves only this lambda and not
    // the test.
    ModalScript script([&](wxDialog* d) {
        auto* prompt = dynamic_cast<mkm*>(d);
        ASSERT_NE(prompt, nullptr);
        EXPECT_EQ(prompt->GetParent(), frame);
        EXPECT_EQ(prompt->GetTitle().utf8_string(), msg);
        EXPECT_EQ(prompt->GetName().utf8_string(), msg);
        EXPECT_TRUE(prompt->HasFlag(wxRESIZE_BORDER));
        EXPECT_EQ(prompt->body, prompt->input);
        EXPECT_EQ(prompt->input->GetValue(), "Unknown Album");
        EXPECT_FALSE(prompt->input->IsMultiLine());
        EXPECT_EQ(wxWindow::FindFocus(), prompt->input);
        bool label_found = false;
        // Any matching label is enough; the "or" keeps a later label with another text from
        // undoing the find.
        for (wxWindow* child : prompt->GetChildren())
            if (auto* label = dynamic_cast<wxStaticText*>(child))
                label_found = label_found || label->GetLabel().utf8_string() == msg;
        EXPECT_TRUE(label_found);
        EXPECT_EQ(atk_name(prompt->input->GetConnectWidget()), msg);
        EXPECT_EQ(accessible_name(prompt->FindWindow(wxID_OK)), "OK");
        EXPECT_EQ(accessible_name(prompt->FindWindow(wxID_CANCEL)), "Cancel");
        auto* ok = dynamic_cast<wxButton*>(prompt->FindWindow(wxID_OK));
        ASSERT_NE(ok, nullptr);
        // The default button is what lets Enter in the text field confirm the prompt.
        EXPECT_EQ(prompt->GetDefaultItem(), ok);
        // Enlarging the dialog enlarges the field.
        const wxSize before = prompt->input->GetSize();
        // Layout() is called at once because the resize may otherwise be handled later, and the
        // field would still have its old size when it is compared.
        prompt->SetSize(prompt->GetSize() + wxSize(100, 80));
        prompt->Layout();
        EXPECT_GT(prompt->input->GetSize().GetWidth(), before.GetWidth());
        EXPECT_GT(prompt->input->GetSize().GetHeight(), before.GetHeight());
        // Must stay the last step, since Enter closes the dialog whose controls are examined
        // above.
        press(d, {Key::Enter});
    });
    EXPECT_EQ(ask(msg, "Unknown Album"), "Unknown Album");
    EXPECT_EQ(script.failure(), "");
    EXPECT_FALSE(any_top_level_of_type_mkm());
}

TEST_F(AskTest, ConfirmReturnsTheFieldExactlyCancelReturnsTheDefault) {
    // Each case runs in three steps: the keys in `before`, then the text, then the keys in
    // `after`, which close the prompt. The cleared case expects an empty string and not "Old
    // Title", so an empty answer counts as confirmed. A cancel gives the default, and the caller
    // cannot tell it from confirming an unchanged field.
    struct Case {
        const char* what;
        std::vector<Key> before;
        std::string typed;
        std::vector<Key> after;
        std::string expected;
    } cases[] = {
        {"typed and Enter", {Key::SelectAll}, "Second Album", {Key::Enter}, "Second Album"},
        {"blanks kept", {Key::SelectAll}, "  padded title  ", {Key::Enter}, "  padded title  "},
        {"cleared and Enter", {Key::SelectAll, Key::Erase}, "", {Key::Enter}, ""},
        {"typed then OK button", {Key::SelectAll}, "Via OK", {Key::Tab, Key::Tab, Key::Enter},
         "Via OK"},
        {"edited then Escape", {Key::SelectAll}, "discarded", {Key::Escape}, "Old Title"},
        {"edited then close box", {Key::SelectAll}, "discarded", {Key::CloseBox}, "Old Title"},
        {"untouched Escape", {}, "", {Key::Escape}, "Old Title"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ModalScript script([&](wxDialog* d) {
            press(d, c.before);
            // Skipped for the cases that type nothing, so the field is then changed by the keys
            // alone.
            if (!c.typed.empty()) wxUIActionSimulator().Text(c.typed.c_str());
            press(d, c.after);
        });
        EXPECT_EQ(ask("Please enter the new disc title.", "Old Title"), c.expected);
        EXPECT_EQ(script.failure(), "");
        // ask() has returned by now, so a prompt that still exists was left behind.
        EXPECT_FALSE(any_top_level_of_type_mkm());
    }
}

TEST_F(AskTest, DefaultsToEmptyMessageAndValue) {
    // Called without arguments, ask() still opens its prompt, with an empty title and field; Enter
    // then confirms the empty text.
    ModalScript script([](wxDialog* d) {
        auto* prompt = dynamic_cast<mkm*>(d);
        ASSERT_NE(prompt, nullptr);
        EXPECT_EQ(prompt->GetTitle(), "");
        EXPECT_EQ(prompt->input->GetValue(), "");
        press(d, {Key::Enter});
    });
    EXPECT_EQ(ask(), "");
    EXPECT_EQ(script.failure(), "");
}

}  // namespace
