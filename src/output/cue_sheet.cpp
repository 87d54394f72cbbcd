#include "output/cue_sheet.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <string_view>

#include "cd/kerv_disc.h"
#include "core/fsutil.h"
#include "core/wxg.h"

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace cue_sheet {
namespace {

constexpr double kFrameBytes = 2352.0;
constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

[[noreturn]] void not_whole(const json& value, const std::string& what) {
    throw std::invalid_argument(what + " is not a whole number: " +
                                value.dump(-1, ' ', false, json::error_handler_t::replace));
}

// A byte count as a floating-point number: a number as it is, true/false as 1/0, a decimal text
// (white space around it and a leading "+" allowed). Hexadecimal and locale forms are refused.
double number_value(const json& value) {
    switch (value.type()) {
        case json::value_t::number_integer: return static_cast<double>(value.get<std::int64_t>());
        case json::value_t::number_unsigned: return static_cast<double>(value.get<std::uint64_t>());
        case json::value_t::number_float: return value.get<double>();
        case json::value_t::boolean: return value.get<bool>() ? 1.0 : 0.0;
        case json::value_t::string: {
            std::string_view s = trim(value.get_ref<const std::string&>());
            if (s.size() > 1 && s.front() == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
            double d = 0;
            const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
            if (!s.empty() && ec == std::errc() && end == s.data() + s.size()) return d;
            break;
        }
        default: break;
    }
    throw std::invalid_argument("The byte count is not a number: " +
                                value.dump(-1, ' ', false, json::error_handler_t::replace));
}

// x rounded to the nearest whole number, a value halfway between two going to the even one,
// whatever the floating-point environment's rounding mode.
double round_half_even(double x) {
    const double lower = std::floor(x);
    const double diff = x - lower;
    if (diff < 0.5) return lower;
    if (diff > 0.5) return lower + 1.0;
    return std::fmod(lower, 2.0) == 0.0 ? lower : lower + 1.0;
}

std::string format_track(const char* pattern, long long n) {
    char buf[64];
    std::snprintf(buf, sizeof buf, pattern, n);
    return buf;
}

// The member `key` of a record, or null when the record does not have it.
const ordered_json& member(const ordered_json& record, const char* key) {
    static const ordered_json none;
    if (!record.is_object()) return none;
    auto it = record.find(key);
    return it == record.end() ? none : *it;
}

// `path` relative to `base`, both taken in their absolute, normalised form (no link is
// resolved). Throws when there is no such relative path; `what` names the file in the error.
std::string relative_to(const std::string& path, const fs::path& base, const char* what = "The hidden-track file") {
    fs::path from = fs::absolute(base).lexically_normal();
    if (from.filename().empty() && from.has_parent_path() && from != from.root_path()) from = from.parent_path();
    const fs::path to = fs::absolute(fs::path(path)).lexically_normal();
    const fs::path rel = to.lexically_relative(from);
    if (rel.empty()) throw std::invalid_argument(std::string(what) + " cannot be named relative to the album folder: " + path);
    return rel.string();
}

}  // namespace

std::int64_t _int_value(const json& value, const std::string& what) {
    switch (value.type()) {
        case json::value_t::number_integer: return value.get<std::int64_t>();
        case json::value_t::number_unsigned: {
            const std::uint64_t u = value.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(INT64_MAX)) not_whole(value, what);
            return static_cast<std::int64_t>(u);
        }
        case json::value_t::number_float: {
            const double d = std::trunc(value.get<double>());
            // 2^63 is the first value out of range; the test is false for NaN as well.
            if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0)) not_whole(value, what);
            return static_cast<std::int64_t>(d);
        }
        case json::value_t::boolean: return value.get<bool>() ? 1 : 0;
        case json::value_t::string: {
            std::string_view s = trim(value.get_ref<const std::string&>());
            if (!s.empty() && s.front() == '+') s.remove_prefix(1);
            if (s.empty() || s.front() == '+') not_whole(value, what);
            std::int64_t n = 0;
            const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n, 10);
            if (ec != std::errc() || end != s.data() + s.size()) not_whole(value, what);
            return n;
        }
        default: not_whole(value, what);
    }
}

std::string _cue_time_from_bytes(const json& byte_count) {
    const double value = number_value(byte_count);
    if (!std::isfinite(value)) throw std::invalid_argument("The byte count is not a finite number.");
    double frames = round_half_even(value / kFrameBytes);
    if (frames < 0) frames = 0;
    if (!(frames < 9.0e18)) throw std::invalid_argument("The byte count is too large for a cue time.");
    const auto total = static_cast<long long>(frames);
    const long long minutes = total / 4500;
    const long long rest = total % 4500;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", minutes, rest / 75, rest % 75);
    return buf;
}

std::string _cue_escape(const json& value) {
    const std::string text = wxg::_text_bytes(wxg::_text(value));  // valid UTF-8 from here on
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"') {
            out += '\'';
        } else if (c < 0x20 || c == 0x7F) {
            out += '_';
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            out += '_';  // U+0080 to U+009F, the C1 controls (NEL among them)
            ++i;
        } else if (c == 0xE2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
                   (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            out += '_';  // U+2028 LINE SEPARATOR, U+2029 PARAGRAPH SEPARATOR
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (!out.empty() && out.back() == '\\') out.back() = '_';
    return out;
}

std::optional<fs::path> write_cue_sheet(const fs::path& log_dir, const std::vector<ordered_json>& results,
                                        const ordered_json& disc_features, const ordered_json& htoa_report) {
    if (results.empty()) return std::nullopt;

    std::vector<std::string> lines;
    lines.emplace_back("REM COMMENT \"Generated by Kerv CD Vizoro\"");

    const std::string htoa_path = wxg::_text(member(htoa_report, "path"));
    if (!htoa_path.empty()) {
        lines.emplace_back("REM HTOA \"verified audio before Track 1\"");
        lines.push_back("REM HTOA_FILE \"" + _cue_escape(relative_to(htoa_path, log_dir)) + "\"");
        const ordered_json& crc = member(htoa_report, "crc32");
        lines.push_back("REM HTOA_PCM_CRC32 \"" + _cue_escape(crc.is_null() ? json("") : json(crc)) + "\"");
    }

    lines.push_back("PERFORMER \"" + _cue_escape(g.discartist) + "\"");
    lines.push_back("TITLE \"" + _cue_escape(g.disctitle) + "\"");

    const ordered_json& pregaps = member(disc_features, "pregap_bytes");
    std::set<std::int64_t> pre;
    const ordered_json& pre_list = member(disc_features, "pre_emphasis_tracks");
    for (const auto& n : pre_list.is_array() ? pre_list : ordered_json::array()) {
        // Only numbers can equal a track number; a float counts when it is whole.
        if (n.is_number_integer() || n.is_number_unsigned()) {
            pre.insert(_int_value(n, "A pre-emphasis track number"));
        } else if (n.is_number_float() && std::isfinite(n.get<double>()) && std::trunc(n.get<double>()) == n.get<double>()) {
            pre.insert(_int_value(n, "A pre-emphasis track number"));
        }
    }

    // The tracks that have a file, in order, with what their lines need.
    struct Entry {
        long long number;              // position + 1
        std::int64_t physical;         // 0-based track on the disc
        std::string file;              // the path from the sheet's folder: the name when beside it
        const ordered_json* result;
        const ordered_json* record;
        std::int64_t gap;              // audio before INDEX 01 that the disc has and this file lacks
        std::optional<std::int64_t> length;  // bytes of the track's file, when the record knows them
    };
    const ordered_json empty_record = ordered_json::object();
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < results.size(); ++i) {
        const ordered_json& result = results[i];
        if (!result.is_object()) throw std::invalid_argument("A rip result is not a record.");
        const std::string path = wxg::_text(member(result, "path"));
        if (path.empty()) continue;

        const ordered_json& record = i < g.tracks.size() ? g.tracks[i] : empty_record;
        if (!record.is_object()) throw std::invalid_argument("A track record is not a record.");
        const ordered_json& index = member(record, "track_index");
        const std::int64_t physical = index.is_null() ? static_cast<std::int64_t>(i)
                                                      : _int_value(index, "The track_index of a track record");
        const ordered_json& gap_value = member(pregaps, std::to_string(physical).c_str());
        std::int64_t gap = gap_value.is_null() ? 0 : _int_value(gap_value, "The pregap of a track");
        // The first track's pregap starts with the lead-in, which is no audio of the disc's tracks.
        if (physical == 0) gap -= kerv_disc::LEAD_IN_BYTES;
        const ordered_json& length = member(record, "length_bytes");
        // A template may put tracks of one disc in several folders (a compilation's artist
        // folders): the sheet names each file by its way from the sheet's folder.
        entries.push_back({static_cast<long long>(i) + 1, physical, relative_to(path, log_dir, "A track file"), &result,
                           &record, gap > 0 ? gap : 0,
                           length.is_null() ? std::nullopt
                                            : std::optional(_int_value(length, "The length of a track"))});
    }

    // TRACK and the lines that describe the track, up to its first INDEX.
    auto track_lines = [&](const Entry& e) {
        lines.push_back("  TRACK " + format_track("%02lld", e.number) + " AUDIO");
        const std::string title = e.result->contains("title") ? _cue_escape(e.result->at("title"))
                                                              : format_track("Track %02lld", e.number);
        lines.push_back("    TITLE \"" + title + "\"");
        std::string artist = wxg::_text(member(*e.record, "artist"));
        if (artist.empty()) artist = g.discartist;
        lines.push_back("    PERFORMER \"" + _cue_escape(artist) + "\"");
        if (pre.contains(e.physical + 1)) lines.emplace_back("    FLAGS PRE");
    };

    // Each track file runs from its INDEX 01 to the next track's INDEX 01, so the gap (INDEX 00)
    // of the disc's next track lies at the end of this file: the next track starts inside this
    // file's range. A gap whose track follows no file of the sheet is in no file; PREGAP stands
    // for it. The hidden audio before track 1, when kept, is the file of track 1's INDEX 00.
    enum class Gap { none, in_previous_file, unplaced, pregap };
    auto gap_kind = [&](std::size_t k) {
        const Entry& e = entries[k];
        if (e.physical == 0 && k == 0 && !htoa_path.empty()) return Gap::in_previous_file;
        if (e.gap == 0) return Gap::none;
        if (e.physical == 0) return Gap::pregap;
        if (k == 0 || entries[k - 1].physical != e.physical - 1) return Gap::pregap;
        const auto& length = entries[k - 1].length;
        // A file that holds nothing but the gap, or whose length is unknown, gives the gap no
        // place: INDEX 01 stays where the disc has it, and only the gap's start goes unsaid.
        return length && *length > e.gap ? Gap::in_previous_file : Gap::unplaced;
    };
    auto next_gap = [&](std::size_t k) {
        if (k + 1 < entries.size() && gap_kind(k + 1) == Gap::in_previous_file) {
            track_lines(entries[k + 1]);
            lines.push_back("    INDEX 00 " + _cue_time_from_bytes(*entries[k].length - entries[k + 1].gap));
        }
    };

    if (!entries.empty() && entries[0].physical == 0 && gap_kind(0) == Gap::in_previous_file) {
        lines.push_back("FILE \"" + _cue_escape(relative_to(htoa_path, log_dir)) + "\" WAVE");
        track_lines(entries[0]);
        lines.emplace_back("    INDEX 00 00:00:00");
    }
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const Entry& e = entries[k];
        lines.push_back("FILE \"" + _cue_escape(e.file) + "\" WAVE");
        const Gap kind = gap_kind(k);
        if (kind != Gap::in_previous_file) track_lines(e);
        if (kind == Gap::pregap) lines.push_back("    PREGAP " + _cue_time_from_bytes(e.gap));
        lines.emplace_back("    INDEX 01 00:00:00");
        next_gap(k);
    }

    std::string text(kBom);
    for (const std::string& line : lines) {
        text += line;
        text += "\r\n";
    }
    const fs::path out = log_dir / CUE_SHEET_NAME;
    kerv::fsutil::atomic_write(out, text, false);
    return out;
}

}  // namespace cue_sheet
