#include "output/replaygain.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/errors.h"
#include "core/fsutil.h"
#include "core/kerv_process.h"
#include "core/textutil.h"
#include "core/wxg.h"
#include "output/archive_json.h"

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace replaygain {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_number_char(char c) { return (c >= '0' && c <= '9') || c == '.'; }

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
            at = end;
        } else {
            ++at;
        }
    }
    return last;
}

std::optional<double> to_double(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    double value = 0.0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

kerv_process::RunResult run_tool(const std::vector<std::string>& argv) {
    kerv_process::RunOptions options;
    options.timeout = RUN_TIMEOUT;
    options.throw_on_timeout = false;
    return kerv_process::run(argv, options);
}

bool succeeded(const kerv_process::RunResult& r) { return !r.timed_out && r.exit_code == 0; }

// The path as ffmpeg is given it: absolute, so that no name is ever read as an option ("-x"),
// standard input ("-") or a protocol ("a:b").
std::string ffmpeg_path_arg(const fs::path& p) { return fs::absolute(p).lexically_normal().string(); }

void remove_quietly(const fs::path& p) noexcept {
    std::error_code ec;
    fs::remove(p, ec);
}

bool is_regular_no_follow(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

// Every tag of the file's format and streams as ffprobe reports them, keys in upper case.
// nullopt when ffprobe fails or answers something that is not the expected JSON.
std::optional<std::vector<std::pair<std::string, std::string>>> probe_tags(const fs::path& ffprobe,
                                                                           const fs::path& file) {
    const auto r = run_tool({ffprobe.string(), "-v", "error", "-show_entries", "format_tags:stream_tags", "-of", "json",
                             ffmpeg_path_arg(file)});
    if (!succeeded(r)) return std::nullopt;
    const auto doc = kerv::textutil::parse_stored_json(r.stdout_text);
    if (!doc || !doc->is_object()) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> tags;
    auto collect = [&tags](const json& holder) {
        if (!holder.is_object()) return;
        auto it = holder.find("tags");
        if (it == holder.end() || !it->is_object()) return;
        for (auto t = it->begin(); t != it->end(); ++t) {
            std::string key = t.key();
            for (char& c : key) {
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            }
            if (t->is_string()) tags.emplace_back(std::move(key), t->get<std::string>());
        }
    };
    if (auto f = doc->find("format"); f != doc->end()) collect(*f);
    if (auto s = doc->find("streams"); s != doc->end() && s->is_array()) {
        for (const auto& stream : *s) collect(stream);
    }
    return tags;
}

std::vector<std::pair<std::string, std::string>> tag_values(const ReplayGainMeasurement& track_rg,
                                                            const std::optional<ReplayGainMeasurement>& album_rg) {
    std::vector<std::pair<std::string, std::string>> out{
        {"REPLAYGAIN_TRACK_GAIN", _gain_text(track_rg.gain_db)},
        {"REPLAYGAIN_TRACK_PEAK", _peak_text(track_rg.peak)},
    };
    if (album_rg) {
        out.emplace_back("REPLAYGAIN_ALBUM_GAIN", _gain_text(album_rg->gain_db));
        out.emplace_back("REPLAYGAIN_ALBUM_PEAK", _peak_text(album_rg->peak));
    }
    return out;
}

std::string lower_extension(const fs::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return {};
    std::string ext = name.substr(dot);
    while (!ext.empty() && ext.front() == '.') ext.erase(ext.begin());
    return kerv::textutil::ascii_lower(ext);
}

const ordered_json& member(const ordered_json& obj, const char* key) {
    static const ordered_json null_value;
    if (!obj.is_object()) return null_value;
    auto it = obj.find(key);
    return it == obj.end() ? null_value : *it;
}

}  // namespace

ordered_json to_json(const ReplayGainMeasurement& m) {
    ordered_json out = ordered_json::object();
    out["gain_db"] = m.gain_db;
    out["peak"] = m.peak;
    return out;
}

std::optional<ReplayGainMeasurement> _parse_replaygain_output(std::string_view error_output) {
    const auto gain = last_match(error_output, "track_gain", true, true);
    const auto peak = last_match(error_output, "track_peak", false, false);
    if (!gain || !peak) return std::nullopt;
    const auto g = to_double(*gain);
    const auto p = to_double(*peak);
    if (!g || !p) return std::nullopt;
    return ReplayGainMeasurement{*g, *p};
}

std::optional<ReplayGainMeasurement> _scan_replaygain_input(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-nostdin"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"-af", "replaygain", "-f", "null", "/dev/null"});
    const auto r = run_tool(argv);
    if (!succeeded(r)) return std::nullopt;
    return _parse_replaygain_output(wxg::_text_bytes(r.stderr_text));
}

std::optional<std::string> _concat_list_text(const std::vector<fs::path>& files) {
    std::string text;
    for (const fs::path& file : files) {
        const std::string name = file.string();
        if (name.find_first_of("\r\n") != std::string::npos) return std::nullopt;
        text += "file '";
        for (char c : name) {
            if (c == '\'') text += "'\\''";
            else text += c;
        }
        text += "'\n";
    }
    return text;
}

std::vector<std::string> _album_scan_args(const fs::path& list) {
    return {"-f", "concat", "-safe", "0", "-i", ffmpeg_path_arg(list)};
}

std::string _gain_text(double gain_db) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%+.2f dB", gain_db);
    return buf;
}

std::string _peak_text(double peak) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.8f", peak);
    return buf;
}

fs::path _retag_temp_path(const fs::path& path, const std::string& ext) {
    return fs::path(path.string() + ".replaygain." + ext);
}

std::vector<std::string> _retag_command(const fs::path& path, const fs::path& temp,
                                        const ReplayGainMeasurement& track_rg,
                                        const std::optional<ReplayGainMeasurement>& album_rg) {
    std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error", "-y",
                                  "-i", ffmpeg_path_arg(path), "-map", "0", "-c", "copy"};
    for (const auto& [key, value] : tag_values(track_rg, album_rg)) {
        argv.push_back("-metadata");
        argv.push_back(key + "=" + value);
    }
    argv.push_back(ffmpeg_path_arg(temp));
    return argv;
}

std::optional<std::string> _packet_fingerprint(const fs::path& file) {
    const auto r = run_tool({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-i", ffmpeg_path_arg(file),
                             "-map", "0", "-c", "copy", "-f", "streamhash", "-"});
    if (!succeeded(r)) return std::nullopt;
    const std::string_view out = kerv::textutil::strip(r.stdout_text);
    if (out.find("SHA256=") == std::string_view::npos) return std::nullopt;
    return std::string(out);
}

namespace {

// The copy check with the original's fingerprint taken beforehand (nullopt: it could not be
// taken, so nothing can be proven and the copy is refused). `ffprobe` is the program found for
// reading the tags back, nullopt when there is none.
bool copy_is_faithful(const std::optional<std::string>& original_fingerprint, const fs::path& copy,
                      const std::optional<fs::path>& ffprobe, const ReplayGainMeasurement& track_rg,
                      const std::optional<ReplayGainMeasurement>& album_rg) {
    if (!original_fingerprint) return false;
    const auto after = _packet_fingerprint(copy);
    if (!after || *after != *original_fingerprint) return false;

    // Without ffprobe the tags cannot be read back; the packets alone prove that nothing of the
    // recording is lost, which is what matters before the original is replaced.
    if (!ffprobe) return true;
    const auto tags = probe_tags(*ffprobe, copy);
    if (!tags) return false;
    for (const auto& [key, value] : tag_values(track_rg, album_rg)) {
        bool found = false;
        for (const auto& [k, v] : *tags) found = found || (k == key && v == value);
        if (!found) return false;
    }
    return true;
}

bool is_retagged_kind(const fs::path& path) {
    const std::string ext = lower_extension(path);
    return ext == "flac" || ext == "mp3" || ext == "ogg";
}

// _write_replaygain_tags with the original's fingerprint and the ffprobe program found beforehand.
bool write_tags_checked(const fs::path& path, const std::optional<std::string>& original_fingerprint,
                        const std::optional<fs::path>& ffprobe, const ReplayGainMeasurement& track_rg,
                        const std::optional<ReplayGainMeasurement>& album_rg) {
    if (!is_retagged_kind(path)) return false;
    const fs::path temp = _retag_temp_path(path, lower_extension(path));

    // A copy left behind by a run that was killed, or anything planted under that name, is
    // removed rather than written through.
    remove_quietly(temp);

    bool ok = false;
    try {
        const auto r = run_tool(_retag_command(path, temp, track_rg, album_rg));
        ok = succeeded(r) && is_regular_no_follow(temp) &&
             copy_is_faithful(original_fingerprint, temp, ffprobe, track_rg, album_rg);
    } catch (...) {
        remove_quietly(temp);
        throw;
    }
    if (!ok) {
        remove_quietly(temp);
        return false;
    }
    std::error_code ec;
    fs::rename(temp, path, ec);
    if (ec) {
        remove_quietly(temp);
        throw kerv::OsError::from_errno(ec.value(), path.string());
    }
    return true;
}

}  // namespace

bool _retag_copy_is_faithful(const fs::path& original, const fs::path& copy, const ReplayGainMeasurement& track_rg,
                             const std::optional<ReplayGainMeasurement>& album_rg) {
    return copy_is_faithful(_packet_fingerprint(original), copy, kerv_process::find_program("ffprobe"), track_rg,
                            album_rg);
}

bool _write_replaygain_tags(const fs::path& path, const ReplayGainMeasurement& track_rg,
                            const std::optional<ReplayGainMeasurement>& album_rg) {
    if (!is_retagged_kind(path)) return false;
    // The original's packets are taken before the copy is made: were the file changed in between,
    // the copy would not match and the file would be left as it is.
    return write_tags_checked(path, _packet_fingerprint(path), kerv_process::find_program("ffprobe"), track_rg,
                              album_rg);
}

void _run_concurrently(std::size_t count, std::size_t workers, const std::function<void(std::size_t)>& job) {
    if (count == 0) return;
    workers = std::clamp<std::size_t>(workers, 1, count);

    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex error_mutex;
    std::size_t error_index = count;
    std::exception_ptr error;

    auto work = [&] {
        while (!failed.load()) {
            const std::size_t i = next.fetch_add(1);
            if (i >= count) return;
            try {
                job(i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(error_mutex);
                if (i < error_index) {
                    error_index = i;
                    error = std::current_exception();
                }
                failed.store(true);
            }
        }
    };

    std::vector<std::thread> threads;
    threads.reserve(workers - 1);
    try {
        for (std::size_t w = 1; w < workers; ++w) threads.emplace_back(work);
    } catch (...) {
        // No thread to be had: the ones started and this one do all the work.
    }
    work();
    for (std::thread& t : threads) t.join();
    if (error) std::rethrow_exception(error);
}

std::size_t _worker_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

ordered_json calculate_and_apply_replaygain(const std::vector<ordered_json>& results, const fs::path& log_dir) {
    std::vector<std::string> audio;
    for (const ordered_json& result : results) {
        const ordered_json& p = member(result, "path");
        if (p.is_null()) continue;
        const std::string path = wxg::_text(p);
        std::error_code ec;
        if (!path.empty() && fs::is_regular_file(path, ec)) audio.push_back(path);
    }

    if (audio.empty()) {
        ordered_json skipped = ordered_json::object();
        skipped["status"] = "skipped";
        skipped["tracks"] = ordered_json::array();
        skipped["album"] = nullptr;
        return skipped;
    }

    struct Entry {
        std::string path;
        std::optional<ReplayGainMeasurement> measurement;
        bool retag = false;                  // a container that carries the tags
        std::optional<std::string> packets;  // the original's packet fingerprint, for the copy check
        bool tagged = false;
    };
    std::vector<Entry> entries;
    for (const std::string& path : audio) entries.push_back({path, std::nullopt, is_retagged_kind(path), {}, false});
    const std::size_t workers = _worker_count();
    const auto ffprobe = kerv_process::find_program("ffprobe");

    // The album is every track file back to back, also those whose own scan fails. The list is
    // there only while the scans run, and is removed whatever happens.
    std::optional<ReplayGainMeasurement> album;
    std::vector<fs::path> absolute;
    for (const std::string& path : audio) absolute.emplace_back(ffmpeg_path_arg(path));
    const auto list_text = _concat_list_text(absolute);
    const fs::path list = log_dir / CONCAT_LIST_NAME;
    try {
        if (list_text) kerv::fsutil::atomic_write(list, *list_text, false);

        // The scans and the fingerprints, side by side. The album scan is the longest run, so it
        // goes first; the others fill the remaining processors meanwhile. Each job writes only its
        // own entry.
        std::vector<std::function<void()>> jobs;
        if (list_text) jobs.emplace_back([&album, &list] { album = _scan_replaygain_input(_album_scan_args(list)); });
        for (Entry& entry : entries) {
            jobs.emplace_back([&entry] { entry.measurement = _scan_replaygain_input({"-i", ffmpeg_path_arg(entry.path)}); });
        }
        for (Entry& entry : entries) {
            if (entry.retag) jobs.emplace_back([&entry] { entry.packets = _packet_fingerprint(entry.path); });
        }
        _run_concurrently(jobs.size(), workers, [&jobs](std::size_t i) { jobs[i](); });
    } catch (...) {
        remove_quietly(list);
        throw;
    }
    remove_quietly(list);

    // The re-tags and their checks, side by side; every one needs the album's values.
    std::vector<Entry*> to_tag;
    for (Entry& entry : entries) {
        if (entry.measurement && entry.retag) to_tag.push_back(&entry);
    }
    _run_concurrently(to_tag.size(), workers, [&](std::size_t i) {
        Entry& entry = *to_tag[i];
        entry.tagged = write_tags_checked(entry.path, entry.packets, ffprobe, *entry.measurement, album);
    });

    std::int64_t count = 0;
    for (const Entry& entry : entries) {
        if (entry.tagged) ++count;
    }

    ordered_json tracks = ordered_json::array();
    for (const Entry& entry : entries) {
        ordered_json t = ordered_json::object();
        t["path"] = entry.path;
        t["measurement"] = entry.measurement ? to_json(*entry.measurement) : ordered_json();
        t["tagged"] = entry.tagged;
        tracks.push_back(std::move(t));
    }
    ordered_json report = ordered_json::object();
    report["status"] = "measured";
    report["tracks"] = std::move(tracks);
    report["album"] = album ? to_json(*album) : ordered_json();
    report["tagged"] = count;

    // The shared document form with LF line ends: this report is a plain text file.
    std::string text = output_files::json_document_text(report, false, "ReplayGain report");
    std::string lf;
    lf.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        lf += text[i];
    }
    const fs::path report_path = log_dir / REPORT_NAME;
    kerv::fsutil::atomic_write(report_path, lf, true);
    report["path"] = report_path.string();
    return report;
}

}  // namespace replaygain
