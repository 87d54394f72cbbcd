// The "Options." menu's settings commands and the saving of the settings: each command stores
// its value in `g` and saves all eight settings at once.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <wx/dirdlg.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>

#include "app/mywin.h"
#include "app/prompts.h"
#include "app/startup.h"
#include "core/kerv_config.h"
#include "core/textutil.h"
#include "core/wxg.h"
#include "output/output_format.h"
#include "reading/drive_identity.h"

namespace {

// Drive offsets outside this range are never stored (D16).
constexpr int MAX_DRIVE_OFFSET = 10000;

wxString utf8(const std::string& text) { return wxString::FromUTF8(text); }

void information(wxWindow* parent, const wxString& title, const wxString& text) {
    wxMessageBox(text, title, wxOK | wxICON_INFORMATION, parent);
}

void refusal(wxWindow* parent, const wxString& text) {
    wxMessageBox(text, "Invalid offset", wxOK | wxICON_ERROR, parent);
}

// What an offset answer says: the value, "forget it", not a whole number, or too large.
struct OffsetAnswer {
    enum Kind { number, forget, not_whole, too_large } kind = not_whole;
    int value = 0;
};

// Reads an answer (already trimmed and lower-cased; only ASCII matters here): empty or "auto", or a whole decimal number
// with an optional sign.
OffsetAnswer parse_offset(const std::string& text) {
    if (text.empty() || text == "auto") return {OffsetAnswer::forget};
    std::string digits = text;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.erase(0, 1);
    }
    if (digits.empty()) return {OffsetAnswer::not_whole};
    for (char c : digits)
        if (c < '0' || c > '9') return {OffsetAnswer::not_whole};
    const size_t first = digits.find_first_not_of('0');
    digits = first == std::string::npos ? "0" : digits.substr(first);
    if (digits.size() > 5 || std::stoi(digits) > MAX_DRIVE_OFFSET) return {OffsetAnswer::too_large};
    const int magnitude = std::stoi(digits);
    return {OffsetAnswer::number, negative ? -magnitude : magnitude};
}

}  // namespace

// ---- Saving ----

nlohmann::json Mywin::_settings_snapshot() {
    nlohmann::json offsets = nlohmann::json::object();
    if (g.drive_offsets)
        for (const auto& [key, offset] : *g.drive_offsets) offsets[key] = offset;
    return {
        {"drive", g.drive},
        {"outputdir", g.outputdir},
        {"outputformat", output_format::normalize_output_format(g.outputformat)},
        {"outputname", g.outputname},
        {"secure_rip", g.secure_rip.value_or(true)},
        {"accuraterip_enabled", g.accuraterip_enabled.value_or(true)},
        {"batch_archive", g.batch_archive},
        {"drive_offsets", std::move(offsets)},
    };
}

void Mywin::savesettings() {
    std::optional<kerv_config::SetAside> set_aside;
    try {
        kerv_config::save(_settings_snapshot(), std::nullopt, &set_aside);
        // A settings file that became unreadable while the program ran was moved aside first.
        if (set_aside && set_aside->now) {
            std::fprintf(stderr, "%s\n", kerv_config::set_aside_log_line(*set_aside).c_str());
            std::fflush(stderr);
            _tell_user(startup::kSettingsNotReadTitle,
                       "Kerv could not read its settings file (" + set_aside->why + "), so it was kept as \"" +
                           set_aside->now->string() + "\" and the current settings were saved in a new file.");
        }
    } catch (const std::exception& error) {
        wxMessageBox(wxString::Format("Kerv could not save its settings: %s", utf8(error.what())),
                     "Settings error", wxOK | wxICON_WARNING, this);
    } catch (...) {
        wxMessageBox(wxString::Format("Kerv could not save its settings: %s", "unknown error"),
                     "Settings error", wxOK | wxICON_WARNING, this);
    }
}

// ---- The commands ----

void Mywin::setoutput(wxCommandEvent&) {
    std::string chosen;
    try {
        // The chooser starts in the output folder, else in the home folder: left to itself GTK
        // opens on an empty "Recent" view whose Open button stays disabled.
        std::error_code error;
        const bool folder_exists = !g.outputdir.empty() && std::filesystem::is_directory(g.outputdir, error);
        const wxString start = folder_exists ? wxString::FromUTF8(g.outputdir) : wxGetHomeDir();
        wxDirDialog chooser(this, "Please select the directory you would like to save the files to.", start);
        if (chooser.ShowModal() != wxID_OK) return;
        chosen = chooser.GetPath().utf8_string();
    } catch (const std::exception&) {
        return;  // a chooser that fails changes nothing
    }
    g.outputdir = chosen;
    savesettings();
}

void Mywin::nameformat(wxCommandEvent&) {
    std::string answer = ask(
        "Filename/folder template. Available tokens: %albumartist, %artist, %album, %year, %genre, "
        "%discnum, %disctotal, %discdir, %tracknum, %name. %discdir is empty for single-disc "
        "releases and creates a CD N folder for multi-disc releases.",
        g.outputname);
    for (char& c : answer)
        if (c == '/') c = '\\';
    g.outputname = answer;
    savesettings();
}

void Mywin::setformat(wxCommandEvent&) {
    // The chooser opens on the format in force; Escape gives it back unchanged.
    g.outputformat = choose_format(g.outputformat);
    savesettings();
}

void Mywin::set_secure_rip(wxCommandEvent& event) {
    g.secure_rip = event.IsChecked();
    savesettings();
}

void Mywin::set_accuraterip(wxCommandEvent& event) {
    g.accuraterip_enabled = event.IsChecked();
    savesettings();
}

void Mywin::set_drive_offset(wxCommandEvent&) {
    const auto [vendor, product] = accuraterip::_drive_identity();
    const std::string key = accuraterip::drive_key(vendor, product);
    std::map<std::string, int> offsets = g.drive_offsets.value_or(std::map<std::string, int>{});

    // A stored offset beyond the plausible range is not offered back (D16).
    const auto stored = offsets.find(key);
    const bool has_offset = stored != offsets.end() && stored->second >= -MAX_DRIVE_OFFSET &&
                            stored->second <= MAX_DRIVE_OFFSET;
    // Escape or Cancel leaves the offsets as they are and says nothing was done: answered with
    // the pre-filled text, a cancel was told "cleared" (or "Saved") and erased a stored value
    // the prompt did not offer.
    const std::optional<std::string> confirmed = ask_unless_cancelled(
        (wxString::Format("AccurateRip read offset for %s %s, in samples. Enter 'auto' to forget the "
                          "saved value and look it up again.",
                          utf8(vendor), utf8(product)))
            .utf8_string(),
        has_offset ? std::to_string(stored->second) : "auto");
    if (!confirmed) return;
    const std::string& answer = *confirmed;

    const OffsetAnswer parsed = parse_offset(kerv::textutil::ascii_lower(kerv::textutil::strip(answer)));

    switch (parsed.kind) {
        case OffsetAnswer::forget:
            offsets.erase(key);
            g.drive_offsets = offsets;
            information(this, "AccurateRip",
                        "The saved drive offset was cleared. Kerv will try the AccurateRip drive "
                        "database on the next rip.");
            savesettings();
            return;
        case OffsetAnswer::not_whole:
            refusal(this, "The drive offset must be a whole number of samples, for example 6, 667, or -6.");
            return;
        case OffsetAnswer::too_large:
            refusal(this, "That offset is implausibly large; it was not saved.");
            return;
        case OffsetAnswer::number:
            offsets[key] = parsed.value;
            g.drive_offsets = offsets;
            information(this, "AccurateRip",
                        wxString::Format("Saved AccurateRip read offset %+d samples for %s %s.",
                                         parsed.value, utf8(vendor), utf8(product)));
            savesettings();
            return;
    }
}

void Mywin::show_about(wxCommandEvent&) {
    information(this, "About Kerv CD Vizoro",
                wxString::Format("Kerv CD Vizoro %s\n\nAccessibility-first secure CD archival for Linux.",
                                 KERV_VERSION));
}
