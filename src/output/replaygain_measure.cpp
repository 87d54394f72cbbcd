// The measurements: ffmpeg's replaygain filter over one input and the reading of its figures, the
// album's concat list, the tag texts of the figures, and the packet fingerprint of a file.
#include "output/replaygain.h"

#include <charconv>
#include <cstdio>
#include <system_error>

#include "core/kerv_process.h"
#include "core/textutil.h"
#include "core/wxg.h"
#include "output/replaygain_internal.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace replaygain {
namespace {

// The characters are compared one by one, so neither the locale nor a negative char changes the
// answer.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_number_char(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// Only `text` is folded, and only its ASCII letters, so `word` must be given in lower case.
bool equals_ci(std::string_view text, std::size_t at, std::string_view word) {
    if (at + word.size() > text.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        char a = text[at + i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (a != word[i]) return false;
    }
    return true;
}

// The number captured by "<key>\s*=\s*(<sign?>[0-9.]+)<tail>" at `at`, where <tail> is
// "\s*dB" when `unit_db`. The pattern is unambiguous (the classes do not overlap), so a
// left-to-right reading finds what a regular-expression engine would.
std::optional<std::string_view> match_at(std::string_view text, std::size_t at, std::string_view key,
                                         bool allow_sign, bool unit_db, std::size_t& end) {
    if (!equals_ci(text, at, key)) return std::nullopt;
    std::size_t i = at + key.size();
    while (i < text.size() && is_blank(text[i])) ++i;
    if (i >= text.size() || text[i] != '=') return std::nullopt;
    ++i;
    while (i < text.size() && is_blank(text[i])) ++i;
    const std::size_t start = i;
    // The sign belongs to the captured text but does not count as a digit, so a lone "+" gives no
    // match.
    if (allow_sign && i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t digits = i;
    while (i < text.size() && is_number_char(text[i])) ++i;
    if (i == digits) return std::nullopt;
    const std::size_t stop = i;
    if (unit_db) {
        while (i < text.size() && is_blank(text[i])) ++i;
        if (!equals_ci(text, i, "db")) return std::nullopt;
        i += 2;
    }
    // Set only on a match. For "track_gain = +3.20 dB" the captured text is "+3.20" and `end` lies
    // just behind "dB".
    end = i;
    return text.substr(start, stop - start);
}

// The captured text of the last non-overlapping match of the pattern in `text`.
std::optional<std::string_view> last_match(std::string_view text, std::string_view key, bool allow_sign,
                                           bool unit_db) {
    std::optional<std::string_view> last;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = 0;
        if (auto m = match_at(text, at, key, allow_sign, unit_db, end)) {
            last = m;
            // A match is at least as long as its key, so the scan moves forward here too.
            at = end;
        } else {
            ++at;
        }
    }
    return last;
}

// std::from_chars takes a leading minus but no plus, so the plus is dropped first. The whole text
// must be used up: "1.2.3" passes the character test of match_at, but reading stops after "1.2"
// and the result is nullopt.
std::optional<double> to_double(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    double value = 0.0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

}  // namespace

ordered_json to_json(const ReplayGainMeasurement& m) {
    ordered_json out = ordered_json::object();
    out["gain_db"] = m.gain_db;
    out["peak"] = m.peak;
    return out;
}

// Gain and peak are searched separately and both must be found. "track_gain = -6.50 dB" and
// "track_peak = 0.988553" give {-6.5, 0.988553}.
std::optional<ReplayGainMeasurement> _parse_replaygain_output(std::string_view error_output) {
    const auto gain = last_match(error_output, "track_gain", true, true);
    const auto peak = last_match(error_output, "track_peak", false, false);
    if (!gain || !peak) return std::nullopt;
    const auto g = to_double(*gain);
    const auto p = to_double(*peak);
    if (!g || !p) return std::nullopt;
    return ReplayGainMeasurement{*g, *p};
}

// `args` must hold the input options and "-i", as they come before the output options. The log
// level is left alone because the filter reports its figures as ordinary log messages, which
// "-loglevel error" would suppress.
std::vector<std::string> scan_argv(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-nostdin"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"-af", "replaygain", "-f", "null", "/dev/null"});
    return argv;
}

std::optional<ReplayGainMeasurement> scan_result(const kerv_process::RunResult& r) {
    if (!succeeded(r)) return std::nullopt;
    return _parse_replaygain_output(wxg::_text_bytes(r.stderr_text));
}

// Stream copy hashes the packets as stored, without decoding, and "-map 0" includes pictures as
// well as audio. Changed tags therefore leave the fingerprint as it was.
std::vector<std::string> fingerprint_argv(const fs::path& file) {
    return {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-i", ffmpeg_path_arg(file),
            "-map", "0", "-c", "copy", "-f", "streamhash", "-"};
}

std::optional<std::string> fingerprint_result(const kerv_process::RunResult& r) {
    if (!succeeded(r)) return std::nullopt;
    const std::string_view out = kerv::textutil::strip(r.stdout_text);
    // Output without a hash is refused even after a successful run; otherwise two empty results
    // would pass as equal in packets_match.
    if (out.find("SHA256=") == std::string_view::npos) return std::nullopt;
    return std::string(out);
}

std::optional<ReplayGainMeasurement> _scan_replaygain_input(const std::vector<std::string>& args) {
    return scan_result(run_tool(scan_argv(args)));
}

std::optional<std::string> _concat_list_text(const std::vector<fs::path>& files) {
    std::string text;
    for (const fs::path& file : files) {
        const std::string name = file.string();
        // A line break would end the entry early, so one such name refuses the whole list.
        if (name.find_first_of("\r\n") != std::string::npos) return std::nullopt;
        text += "file '";
        for (char c : name) {
            // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
            // added and a new one opened: it's becomes 'it'\''s'.
            if (c == '\'') text += "'\\''";
            else text += c;
        }
        text += "'\n";
    }
    return text;
}

// The concat demuxer presents the listed files as one input, so scan_argv measures them together.
// "-safe 0" makes it accept absolute paths.
std::vector<std::string> _album_scan_args(const fs::path& list) {
    return {"-f", "concat", "-safe", "0", "-i", ffmpeg_path_arg(list)};
}

// The sign is written for positive values too: 3.204 becomes "+3.20 dB". tags_match compares this
// text exactly, so writing and checking must both use it.
std::string _gain_text(double gain_db) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%+.2f dB", gain_db);
    return buf;
}

// Fixed at eight decimals, so 0.988553 becomes "0.98855300".
std::string _peak_text(double peak) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.8f", peak);
    return buf;
}

// Uses the same command and reading as the background job in PreScan::add, so fingerprints from
// either can be compared.
std::optional<std::string> _packet_fingerprint(const fs::path& file) {
    return fingerprint_result(run_tool(fingerprint_argv(file)));
}

}  // namespace replaygain
