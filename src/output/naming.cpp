#include "output/naming.h"

#include <glib.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

#include "core/textutil.h"
#include "core/wxg.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace output_naming {

const std::array<std::string_view, 22> WINDOWS_RESERVED_NAMES = {
    "AUX",  "CON",  "PRN",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
};

namespace {

// Characters no component may hold: those Windows forbids in a name, and the C0 controls.
bool forbidden(char c) {
    switch (c) {
        case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
            return true;
        default:
            return static_cast<unsigned char>(c) < 0x20;
    }
}

// `text` (valid UTF-8) without the bidirectional embedding, override and isolate characters
// (U+202A..U+202E, U+2066..U+2069). In a name they can make a file look like another one:
// "\u202egnp.exe.flac" shows as "calf.exe.png". Their UTF-8 forms are E2 80 AA..AE and
// E2 81 A6..A9.
std::string without_bidi_controls(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\xE2' && i + 2 < text.size()) {
            const auto b1 = static_cast<unsigned char>(text[i + 1]);
            const auto b2 = static_cast<unsigned char>(text[i + 2]);
            if ((b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9)) {
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// `s` cut to at most `max_bytes`, never inside a UTF-8 sequence.
void cut_utf8(std::string& s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return;
    std::size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    s.resize(end);
}

bool is_reserved(const std::string& component) {
    const std::string upper = [&] {
        std::string u = component;
        for (char& c : u)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return u;
    }();
    for (std::string_view name : WINDOWS_RESERVED_NAMES)
        if (upper == name) return true;
    return false;
}

// A field of the track record as text; `def` when the field is missing or null.
std::string track_text(const wxg::TrackRecord& track, const char* key, const std::string& def = "") {
    if (!track.is_object()) return def;
    auto it = track.find(key);
    return it == track.end() ? def : wxg::_text(*it, def);
}

// Disc number and total: 0 counts as 1.
int disc_value(int stored) { return stored == 0 ? 1 : stored; }

// The template's tokens, longest first, so that at any "%" the longest one that matches wins.
constexpr std::array<std::string_view, 10> kTokens = {
    "%albumartist", "%disctotal", "%tracknum", "%discnum", "%discdir",
    "%artist",      "%album",     "%genre",    "%name",    "%year",
};

}  // namespace

std::string _safe_path_component(std::string_view value, std::size_t max_bytes) {
    std::string text(kerv::textutil::strip(without_bidi_controls(wxg::_text_bytes(value))));
    for (char& c : text)
        if (forbidden(c)) c = '_';
    cut_utf8(text, max_bytes);
    while (!text.empty() && (text.back() == ' ' || text.back() == '.')) text.pop_back();
    if (text.empty()) text = "Unknown";
    if (is_reserved(text)) text.insert(0, "_");
    return text;
}

std::string sanitize_relative_path(std::string_view value, std::size_t last_max_bytes) {
    const std::string text = wxg::_text_bytes(value);
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '/' || text[i] == '\\') {
            std::string_view part(text.data() + start, i - start);
            // Tested untrimmed: " .. " is a name to clean, not a step up.
            if (!part.empty() && part != "." && part != "..") parts.push_back(part);
            start = i + 1;
        }
    }
    if (parts.empty()) return "Unknown";
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '\\';
        out += _safe_path_component(parts[i], i + 1 == parts.size() ? last_max_bytes : MAX_COMPONENT_BYTES);
    }
    return out;
}

std::string clean_field_value(std::string_view value) {
    const std::string text = wxg::_text_bytes(value);  // valid UTF-8 from here on
    std::string out;
    out.reserve(text.size());
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        const char* next = g_utf8_next_char(p);
        const gunichar c = g_utf8_get_char(p);
        if (c == '/' || c == '\\' || g_unichar_iscntrl(c)) out += '_';
        else out.append(p, static_cast<std::size_t>(next - p));
        p = next;
    }
    return out;
}

std::string format_name(std::size_t t) {
    if (t >= g.tracks.size())
        throw std::out_of_range("There is no track at list position " + std::to_string(t) + ".");
    const wxg::TrackRecord& track = g.tracks[t];
    const int number = static_cast<int>(t) + 1;
    const int discnumber = disc_value(g.discnumber);
    const int disctotal = disc_value(g.disctotal);

    char tracknum[32];
    std::snprintf(tracknum, sizeof tracknum, "%02d", number);
    // A missing, empty or blank title names the track as its tags, the review and the cue sheet
    // do: "Track 01". An empty title would otherwise give "01 - ", the same name for every
    // untitled disc in one folder.
    const std::string title = track_text(track, "title");
    char tracknum_title[48];
    std::snprintf(tracknum_title, sizeof tracknum_title, "Track %02d", number);
    const bool blank_title = kerv::textutil::strip(wxg::_text_bytes(title)).empty();
    const std::string album = g.othertitle && !g.othertitle->empty() ? *g.othertitle : track_text(track, "album");

    // In the order of kTokens. Values from outside are cleaned (D14); the numbers and the disc
    // folder are ours, and the disc folder's backslash is meant as a separator.
    const std::array<std::string, 10> values = {
        clean_field_value(g.discartist),
        std::to_string(disctotal),
        tracknum,
        std::to_string(discnumber),
        disctotal > 1 ? "CD " + std::to_string(discnumber) + "\\" : std::string(),
        clean_field_value(track_text(track, "artist", "Unknown Artist")),
        clean_field_value(album),
        clean_field_value(track_text(track, "genre")),
        clean_field_value(blank_title ? std::string(tracknum_title) : title),
        clean_field_value(track_text(track, "year")),
    };

    // One pass over the template: a value is never searched for tokens, so a title such as
    // "%discdir" cannot add a folder level.
    const std::string& tmpl = g.outputname;
    std::string expanded;
    for (std::size_t i = 0; i < tmpl.size();) {
        bool replaced = false;
        if (tmpl[i] == '%') {
            for (std::size_t k = 0; k < kTokens.size(); ++k) {
                if (std::string_view(tmpl).substr(i, kTokens[k].size()) == kTokens[k]) {
                    expanded += values[k];
                    i += kTokens[k].size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) expanded += tmpl[i++];
    }
    return sanitize_relative_path(expanded, MAX_TRACK_STEM_BYTES);
}

fs::path output_root() {
    fs::path root = g.outputdir.empty() ? fs::current_path() : fs::absolute(fs::path(g.outputdir));
    root = root.lexically_normal();
    // "/music/" and "/music" are the same folder; keep the form without the final separator.
    if (!root.has_filename() && root.has_relative_path()) root = root.parent_path();
    return root;
}

fs::path output_path(std::string_view relative_name) {
    const fs::path root = output_root();
    fs::path joined = root;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= relative_name.size(); ++i) {
        if (i == relative_name.size() || relative_name[i] == '\\' || relative_name[i] == '/') {
            if (i > start) joined /= std::string(relative_name.substr(start, i - start));
            start = i + 1;
        }
    }
    joined = joined.lexically_normal();

    // Inside the root: every component of the root leads the path, and the path goes further.
    auto r = root.begin();
    auto p = joined.begin();
    for (; r != root.end(); ++r, ++p) {
        if (p == joined.end() || *p != *r) break;
    }
    const bool inside = r == root.end() && p != joined.end() && !p->empty();
    if (!inside) throw std::invalid_argument("Output filename escaped the selected output directory");
    return joined;
}

fs::path track_output_path(std::size_t t, std::string_view extension) {
    return output_path(format_name(t) + "." + std::string(extension));
}

}  // namespace output_naming
