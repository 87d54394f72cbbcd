#include "output/replaygain.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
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
#include "output/encoder.h"
#include "output/flac_copy.h"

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

kerv_process::RunResult run_tool(const std::vector<std::string>& argv, std::vector<int> pass_fds = {}) {
    kerv_process::RunOptions options;
    options.timeout = RUN_TIMEOUT;
    options.throw_on_timeout = false;
    options.pass_fds = std::move(pass_fds);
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

// The option that sets a tag of the copy. Ogg Vorbis keeps its tags on the audio stream, where
// the copy brings the file's own (older REPLAYGAIN values included) and where they win over a file
// tag: the values are set on that stream.
const char* metadata_option(const fs::path& path) {
    return lower_extension(path) == "ogg" ? "-metadata:s:a:0" : "-metadata";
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

namespace {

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

std::vector<std::string> fingerprint_argv(const fs::path& file) {
    return {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-i", ffmpeg_path_arg(file),
            "-map", "0", "-c", "copy", "-f", "streamhash", "-"};
}

std::optional<std::string> fingerprint_result(const kerv_process::RunResult& r) {
    if (!succeeded(r)) return std::nullopt;
    const std::string_view out = kerv::textutil::strip(r.stdout_text);
    if (out.find("SHA256=") == std::string_view::npos) return std::nullopt;
    return std::string(out);
}

}  // namespace

std::optional<ReplayGainMeasurement> _scan_replaygain_input(const std::vector<std::string>& args) {
    return scan_result(run_tool(scan_argv(args)));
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
                                        const std::optional<ReplayGainMeasurement>& album_rg,
                                        const std::optional<fs::path>& ogg_picture) {
    std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", ffmpeg_path_arg(path)};
    // The audio keeps its own tags (stream copy); the picture comment comes from the file, as the
    // encoder wrote it.
    if (ogg_picture)
        argv.insert(argv.end(), {"-f", "ffmetadata", "-i", ffmpeg_path_arg(*ogg_picture), "-map", "0:a", "-c", "copy",
                                 "-map_metadata", "1"});
    else argv.insert(argv.end(), {"-map", "0", "-c", "copy"});
    for (const auto& [key, value] : tag_values(track_rg, album_rg)) {
        argv.push_back(metadata_option(path));
        argv.push_back(key + "=" + value);
    }
    // The copy's muxer is the original's: the output is a descriptor path, which names none.
    argv.insert(argv.end(), {"-f", lower_extension(path), ffmpeg_path_arg(temp)});
    return argv;
}

std::optional<std::string> _packet_fingerprint(const fs::path& file) {
    return fingerprint_result(run_tool(fingerprint_argv(file)));
}

bool _has_picture_stream(const std::string& fingerprint) {
    // One line "<index>,<type>,SHA256=<hex>" a stream; "v" is a video (here: picture) stream.
    std::string_view rest = fingerprint;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        const auto comma = line.find(',');
        if (comma != std::string_view::npos && line.substr(comma).starts_with(",v,")) return true;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return false;
}

std::optional<std::string> _ogg_picture_ffmetadata(const fs::path& file) {
    const auto r = run_tool({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-i", ffmpeg_path_arg(file),
                             "-map", "0:v:0", "-c", "copy", "-f", "image2pipe", "-"});
    if (!succeeded(r) || r.stdout_text.empty()) return std::nullopt;
    try {
        return ";FFMETADATA1\n" + std::string(encoder::OGG_PICTURE_TAG) + "=" +
               encoder::ffmetadata_escape(encoder::ogg_picture_tag(r.stdout_text, file.string())) + "\n";
    } catch (const kerv::IoError&) {
        return std::nullopt;  // no JPEG or PNG image
    }
}

namespace {

// The two halves of the copy check, so that they can run side by side.
// The copy's packets are the original's (nullopt: the original's fingerprint could not be taken,
// so nothing can be proven and the copy is refused).
bool packets_match(const std::optional<std::string>& original_fingerprint, const fs::path& copy) {
    if (!original_fingerprint) return false;
    const auto after = _packet_fingerprint(copy);
    return after && *after == *original_fingerprint;
}

// The copy carries every tag just written with exactly its value. Without ffprobe (`ffprobe`
// nullopt) the tags cannot be read back; the packets alone prove that nothing of the recording is
// lost, which is what matters before the original is replaced.
bool tags_match(const std::optional<fs::path>& ffprobe, const fs::path& copy, const ReplayGainMeasurement& track_rg,
                const std::optional<ReplayGainMeasurement>& album_rg) {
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

// A FLAC copy is checked by reading both files here (flac_copy); the other containers through the
// packet fingerprint and ffprobe's view of the tags.
bool is_flac(const fs::path& path) { return lower_extension(path) == "flac"; }

// Whether the copy check needs the original's packet fingerprint.
bool needs_fingerprint(const fs::path& path) { return is_retagged_kind(path) && !is_flac(path); }

bool flac_copy_matches(const fs::path& original, const fs::path& copy, const ReplayGainMeasurement& track_rg,
                       const std::optional<ReplayGainMeasurement>& album_rg) {
    return flac_copy::is_faithful_copy(original, copy, tag_values(track_rg, album_rg));
}

fs::path retag_temp_path(const fs::path& path) { return _retag_temp_path(path, lower_extension(path)); }

// Why a run that made no copy failed: ffmpeg's own first line of error text, else its status.
std::string run_failure(const kerv_process::RunResult& r) {
    if (r.timed_out) return "ffmpeg did not finish in time";
    std::string_view text = kerv::textutil::strip(r.stderr_text);
    text = kerv::textutil::strip(text.substr(0, text.find('\n')));
    if (!text.empty()) return "ffmpeg could not copy it: " + wxg::_text_bytes(std::string(text.substr(0, 300)));
    if (r.term_signal != 0) return "ffmpeg was ended by signal " + std::to_string(r.term_signal);
    return "ffmpeg ended with exit code " + std::to_string(r.exit_code);
}

// The Ogg picture comment of `path` in a private temporary ffmetadata file, removed with this
// object; no file when `path` has no picture stream (by its fingerprint) or is no Ogg file.
class OggPicture {
public:
    OggPicture(const fs::path& path, const std::optional<std::string>& fingerprint) {
        if (lower_extension(path) != "ogg" || !fingerprint || !_has_picture_stream(*fingerprint)) return;
        needed_ = true;
        const auto text = _ogg_picture_ffmetadata(path);
        if (!text) return;
        file_ = kerv::fsutil::write_temp_file("kerv-picture-", *text);
    }
    ~OggPicture() {
        if (file_) remove_quietly(*file_);
    }
    OggPicture(const OggPicture&) = delete;
    OggPicture& operator=(const OggPicture&) = delete;

    // The file has a picture that could not be read: no copy could keep it.
    bool missing() const { return needed_ && !file_; }
    const std::optional<fs::path>& file() const { return file_; }

private:
    bool needed_ = false;
    std::optional<fs::path> file_;
};

// Makes the re-tagged copy at `temp`; true when ffmpeg succeeded and the copy is still the file
// made for it. The copy is created here, exclusively (a copy left behind by a run that was
// killed, or anything planted under that name, is removed first rather than written through),
// and ffmpeg writes it through the inherited descriptor, never by name. On false or an exception
// nothing is left at `temp`, and `why` says what failed. `fingerprint` (the original's packets)
// tells whether an Ogg file carries a picture, which is then written again.
bool make_copy(const fs::path& path, const fs::path& temp, const ReplayGainMeasurement& track_rg,
               const std::optional<ReplayGainMeasurement>& album_rg, const std::optional<std::string>& fingerprint,
               std::string& why) {
    remove_quietly(temp);
    bool ok = false;
    try {
        const OggPicture picture(path, fingerprint);
        if (picture.missing()) {
            why = "its cover picture could not be read";
            return false;
        }
        std::optional<kerv::fsutil::NewFile> copy;
        try {
            copy.emplace(temp);
        } catch (const kerv::OsError& e) {
            why = std::string("its copy could not be created: ") + e.what();
            return false;
        }
        const auto r = run_tool(_retag_command(path, copy->child_path(), track_rg, album_rg, picture.file()),
                                {copy->fd()});
        ok = succeeded(r) && copy->named();
        if (!ok) why = succeeded(r) ? "ffmpeg left no copy" : run_failure(r);
    } catch (...) {
        remove_quietly(temp);
        throw;
    }
    if (!ok) remove_quietly(temp);
    return ok;
}

constexpr const char* NOT_MEASURED = "its loudness could not be measured";
constexpr const char* AUDIO_DIFFERS = "the re-tagged copy did not hold exactly the file's streams";
constexpr const char* TAGS_DIFFER = "the re-tagged copy did not read back with its ReplayGain tags";

// At most this many files are re-tagged by one ffmpeg run; the groups run side by side.
constexpr std::size_t RETAG_GROUP = 25;

struct RetagFile {
    fs::path path, temp;
    ReplayGainMeasurement track_rg;
};

// Makes the re-tagged copies of several files in one ffmpeg run: each input's streams and its own
// tags (not those of the first input, ffmpeg's default) go to its copy, with its REPLAYGAIN tags,
// exactly as the one-file command. True when ffmpeg succeeded and left every copy as a regular
// file; otherwise nothing is left at any copy's name.
bool make_copies(const std::vector<RetagFile>& files, const std::optional<ReplayGainMeasurement>& album_rg) {
    auto remove_all = [&files] {
        for (const RetagFile& f : files) remove_quietly(f.temp);
    };
    // Each copy is created here, exclusively, and written by ffmpeg through its descriptor.
    std::vector<std::unique_ptr<kerv::fsutil::NewFile>> copies;
    std::vector<int> fds;
    try {
        for (const RetagFile& f : files) {
            copies.push_back(std::make_unique<kerv::fsutil::NewFile>(f.temp));
            fds.push_back(copies.back()->fd());
        }
    } catch (const kerv::OsError&) {
        remove_all();
        return false;  // each file is tried on its own, which names the reason
    }
    std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
    for (const RetagFile& f : files) argv.insert(argv.end(), {"-i", ffmpeg_path_arg(f.path)});
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string n = std::to_string(i);
        argv.insert(argv.end(), {"-map", n, "-map_metadata", n, "-map_chapters", n, "-c", "copy"});
        for (const auto& [key, value] : tag_values(files[i].track_rg, album_rg)) {
            argv.push_back(metadata_option(files[i].path));
            argv.push_back(key + "=" + value);
        }
        argv.insert(argv.end(), {"-f", lower_extension(files[i].path), copies[i]->child_path()});
    }
    bool ok = false;
    try {
        ok = succeeded(run_tool(argv, fds));
        for (const auto& c : copies) ok = ok && c->named();
    } catch (...) {
        remove_all();
        throw;
    }
    if (!ok) remove_all();
    return ok;
}

// Puts the checked copy in the track file's place in one atomic rename.
// The copy must still be a regular file: a link put at its name never takes the file's place.
void replace_with_copy(const fs::path& temp, const fs::path& path) {
    std::error_code ec;
    kerv::fsutil::move_regular_file(temp, path, ec);
    if (ec) {
        remove_quietly(temp);
        throw kerv::OsError::from_errno(ec.value(), path.string());
    }
}

}  // namespace

bool _retag_copy_is_faithful(const fs::path& original, const fs::path& copy, const ReplayGainMeasurement& track_rg,
                             const std::optional<ReplayGainMeasurement>& album_rg) {
    if (is_flac(original)) return flac_copy_matches(original, copy, track_rg, album_rg);
    return packets_match(_packet_fingerprint(original), copy) &&
           tags_match(kerv_process::find_program("ffprobe"), copy, track_rg, album_rg);
}

bool _write_replaygain_tags(const fs::path& path, const ReplayGainMeasurement& track_rg,
                            const std::optional<ReplayGainMeasurement>& album_rg, std::string* why) {
    std::string reason;
    if (!why) why = &reason;
    if (!is_retagged_kind(path)) {
        *why = "its format carries no ReplayGain tags";
        return false;
    }
    const fs::path temp = retag_temp_path(path);
    // The original's packets are taken before the copy is made: were the file changed in between,
    // the copy would not match and the file would be left as it is. A FLAC copy is compared with
    // the original itself, which likewise fails when the original changes.
    std::optional<std::string> original;
    if (needs_fingerprint(path)) original = _packet_fingerprint(path);
    if (!make_copy(path, temp, track_rg, album_rg, original, *why)) return false;
    bool ok = false;
    try {
        if (is_flac(path)) {
            ok = flac_copy_matches(path, temp, track_rg, album_rg);
            if (!ok) *why = AUDIO_DIFFERS;
        } else {
            ok = packets_match(original, temp);
            if (!ok) *why = AUDIO_DIFFERS;
            ok = ok && tags_match(kerv_process::find_program("ffprobe"), temp, track_rg, album_rg);
            if (!ok && why->empty()) *why = TAGS_DIFFER;
        }
    } catch (...) {
        remove_quietly(temp);
        throw;
    }
    if (!ok) {
        remove_quietly(temp);
        return false;
    }
    replace_with_copy(temp, path);
    return true;
}

JobRunner::JobRunner(std::size_t workers) : workers_(std::max<std::size_t>(workers, 1)) {}

void JobRunner::add(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.emplace_back(added_++, std::move(job));
    }
    changed_.notify_one();
}

void JobRunner::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // Wait while nothing is queued but a running job may still add one.
        changed_.wait(lock, [this] { return error_ || !queue_.empty() || running_ == 0; });
        if (error_ || queue_.empty()) break;
        auto [number, job] = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        lock.unlock();
        std::exception_ptr thrown;
        try {
            job();
        } catch (...) {
            thrown = std::current_exception();
        }
        job = nullptr;  // what the job holds goes before the next one starts
        lock.lock();
        --running_;
        if (thrown && (!error_ || number < error_number_)) {
            error_ = thrown;
            error_number_ = number;
        }
        changed_.notify_all();
    }
}

void JobRunner::run() {
    std::vector<std::thread> threads;
    try {
        for (std::size_t w = 1; w < workers_; ++w) threads.emplace_back([this] { work(); });
    } catch (...) {
        // No further thread to be had: the ones started and this one do all the work.
    }
    work();
    for (std::thread& t : threads) t.join();
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.clear();
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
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

std::optional<FileStamp> _file_stamp(const fs::path& file) { return kerv::fsutil::file_stamp(file); }

namespace {

// How often a background run looks at the stop flag, and how long a stopped child is given
// between SIGTERM and SIGKILL (ffmpeg ends at once on SIGTERM).
constexpr std::chrono::milliseconds POLL_TICK{50};
constexpr std::chrono::milliseconds STOP_GRACE{1000};
// The nice value of the background threads (on Linux a thread's own, inherited by its children).
constexpr int BACKGROUND_NICE = 10;

// run_tool for the background: the same run, but a set `stop` ends it at once (the child stopped
// and reaped), and so does the time-out; both give nullopt, as does a child that cannot be
// started (the end of the rip runs it again and reports that).
std::optional<kerv_process::RunResult> run_stoppable(const std::vector<std::string>& argv, bool capture_stdout,
                                                     const std::atomic<bool>& stop) {
    kerv_process::RunOptions options;
    options.timeout = RUN_TIMEOUT;
    options.capture_stdout = capture_stdout;
    options.capture_stderr = true;
    options.throw_on_timeout = false;
    options.stop = &stop;
    options.stop_poll = POLL_TICK;
    options.grace = STOP_GRACE;
    try {
        kerv_process::RunResult r = kerv_process::run(argv, options);
        if (r.stopped || r.timed_out) return std::nullopt;
        return r;
    } catch (const std::exception&) {
        return std::nullopt;  // the child, if any, was stopped and reaped
    }
}

constexpr std::string_view PIPE_FOLDER_PREFIX = "kerv-replaygain-";
constexpr const char* PIPE_NAME = "album.pcm";

// The album pipe's folders that a killed run of the program left in `tmp`:
// "kerv-replaygain-<pid>-XXXXXX" of a process that no longer exists. Only a folder of this user
// that holds nothing but the pipe is removed; anything else is left alone.
void remove_stale_pipe_folders(const fs::path& tmp) noexcept {
    try {
        std::error_code ec;
        std::vector<fs::path> stale;
        for (const auto& entry : fs::directory_iterator(tmp, ec)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(PIPE_FOLDER_PREFIX, 0) != 0) continue;
            const std::string rest = name.substr(PIPE_FOLDER_PREFIX.size());
            long pid = 0;
            const auto [end, err] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
            if (err != std::errc() || end == rest.data() || *end != '-' || pid <= 0 || pid == ::getpid()) continue;
            if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // still there
            struct stat st{};
            if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
                continue;
            stale.push_back(entry.path());
        }
        for (const fs::path& dir : stale) {
            bool only_pipe = true;
            for (const auto& entry : fs::directory_iterator(dir, ec)) {
                struct stat st{};
                only_pipe = only_pipe && entry.path().filename() == PIPE_NAME &&
                            ::lstat(entry.path().c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
            }
            if (ec || !only_pipe) continue;
            ::unlink((dir / PIPE_NAME).c_str());
            ::rmdir(dir.c_str());
        }
    } catch (...) {
    }
}

bool feeds_album(const fs::path& file) {
    const std::string ext = lower_extension(file);
    return ext == "flac" || ext == "wav";
}

// The album scan fed with raw PCM. Lives on the feeder thread only.
class AlbumFeed {
public:
    AlbumFeed() = default;
    AlbumFeed(const AlbumFeed&) = delete;
    AlbumFeed& operator=(const AlbumFeed&) = delete;
    ~AlbumFeed() { abandon(); }

    // The pipe in a folder of its own, held open by this process, and the scan reading it.
    bool open() {
        try {
            const fs::path tmp = fs::temp_directory_path();
            remove_stale_pipe_folders(tmp);
            // The process number in the name tells a later run whether this folder is still in use.
            std::string tmpl =
                (tmp / (std::string(PIPE_FOLDER_PREFIX) + std::to_string(::getpid()) + "-XXXXXX")).string();
            if (!::mkdtemp(tmpl.data())) return false;
            dir_ = tmpl;
            pipe_ = dir_ / PIPE_NAME;
            if (::mkfifo(pipe_.c_str(), 0600) != 0) return false;
            // Read and write (Linux): the open never waits for a reader, and while this end is
            // open the scan sees no end of its input between two files. Never handed to a child.
            holder_ = ::open(pipe_.c_str(), O_RDWR | O_CLOEXEC);
            if (holder_ < 0) return false;
            kerv_process::ChildOptions options;
            options.feed_stdin = false;
            options.capture_stdout = false;
            options.capture_stderr = true;
            scan_.start(scan_argv({"-nostats", "-f", "s16le", "-ar", "44100", "-ac", "2", "-i", pipe_.string()}),
                        options);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    // Decodes `file` into the pipe; true when the whole file went in and the scan still runs.
    // The same run measures the track: its decoded audio also goes through the filter, as in the
    // track scan (`track` gets the figures, or nullopt when the run printed none).
    bool feed(const fs::path& file, const std::atomic<bool>& stop, std::optional<ReplayGainMeasurement>& track) {
        track.reset();
        try {
            kerv_process::ChildProcess decoder;
            kerv_process::ChildOptions options;
            options.feed_stdin = false;
            options.capture_stdout = false;
            options.capture_stderr = true;
            decoder.start({"ffmpeg", "-hide_banner", "-nostdin", "-nostats", "-i", ffmpeg_path_arg(file), "-map",
                           "0:a:0", "-f", "s16le", "-ar", "44100", "-ac", "2", "-y", pipe_.string(), "-map", "0:a:0",
                           "-af", "replaygain", "-f", "null", "/dev/null"},
                          options);
            const auto deadline = std::chrono::steady_clock::now() + RUN_TIMEOUT;
            while (!decoder.wait(POLL_TICK)) {
                // The scan's error output is drained meanwhile; a scan that has ended would leave
                // the decoder waiting on a full pipe.
                if (scan_.wait(std::chrono::milliseconds(0)) || stop.load() ||
                    std::chrono::steady_clock::now() >= deadline) {
                    decoder.terminate(STOP_GRACE);
                    return false;
                }
            }
            if (decoder.exit_code() != 0 || decoder.term_signal() != 0) return false;
            track = _parse_replaygain_output(wxg::_text_bytes(decoder.stderr_text()));
            return scan_.running();
        } catch (const std::exception&) {
            return false;
        }
    }

    // The end of the input, then the scan's figures.
    std::optional<ReplayGainMeasurement> close(const std::atomic<bool>& stop) {
        std::optional<ReplayGainMeasurement> album;
        try {
            close_holder();
            const auto deadline = std::chrono::steady_clock::now() + RUN_TIMEOUT;
            bool ended = true;
            while (!scan_.wait(POLL_TICK)) {
                if (stop.load() || std::chrono::steady_clock::now() >= deadline) {
                    ended = false;
                    break;
                }
            }
            if (ended && scan_.exit_code() == 0)
                album = _parse_replaygain_output(wxg::_text_bytes(scan_.stderr_text()));
        } catch (const std::exception&) {
        }
        abandon();
        return album;
    }

    // Stops the scan and removes the pipe and its folder.
    void abandon() noexcept {
        try {
            scan_.terminate(STOP_GRACE);
        } catch (...) {
        }
        close_holder();
        if (!dir_.empty()) {
            std::error_code ec;
            fs::remove_all(dir_, ec);
            dir_.clear();
        }
    }

private:
    void close_holder() noexcept {
        if (holder_ >= 0) ::close(holder_);
        holder_ = -1;
    }

    fs::path dir_, pipe_;
    int holder_ = -1;
    kerv_process::ChildProcess scan_;
};

}  // namespace

struct PreScan::State {
    std::size_t worker_limit = 1;
    std::atomic<bool> stop{false};

    std::mutex mutex;
    std::condition_variable changed;
    bool closing = false;  // no further file; the threads end once their queues are empty
    bool ended = false;    // stopped or finished: add() does nothing
    std::deque<PreScanTrack> tracks;
    std::deque<std::function<void()>> jobs;
    std::vector<std::thread> workers;
    std::deque<std::size_t> to_feed;  // track numbers, in order
    std::thread feeder;
    std::size_t fed = 0;              // files fed whole and unchanged
    bool feed_broken = false;         // a file was not fed: no album value
    std::optional<ReplayGainMeasurement> album;

    // The background threads, and the children they start, yield to the rip itself.
    static void lower_priority() noexcept { (void)::setpriority(PRIO_PROCESS, 0, BACKGROUND_NICE); }

    void work() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return stop.load() || closing || !jobs.empty(); });
            if (stop.load() || jobs.empty()) return;
            auto job = std::move(jobs.front());
            jobs.pop_front();
            lock.unlock();
            try {
                job();
            } catch (...) {
            }
            job = nullptr;
            lock.lock();
        }
    }

    void feed() {
        AlbumFeed feed;
        bool opened = false;
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return stop.load() || closing || !to_feed.empty(); });
            if (stop.load()) return;  // `feed` stops its children on the way out
            if (to_feed.empty()) break;
            const std::size_t number = to_feed.front();
            to_feed.pop_front();
            const bool broken = feed_broken;
            const std::string path = tracks[number].path;
            const std::optional<FileStamp> stamp = tracks[number].stamp;
            lock.unlock();
            std::optional<ReplayGainMeasurement> value;
            bool ok = !broken && stamp && feeds_album(path);
            if (ok && !opened) ok = opened = feed.open();
            ok = ok && _file_stamp(path) == stamp && feed.feed(path, stop, value) && _file_stamp(path) == stamp;
            if (!ok) {
                if (!broken) feed.abandon();  // the album is measured at the end of the rip
                // The track is still measured here, on its own.
                value.reset();
                if (stamp && !stop.load()) {
                    const auto r = run_stoppable(scan_argv({"-i", ffmpeg_path_arg(path)}), false, stop);
                    if (r) value = scan_result(*r);
                    if (_file_stamp(path) != stamp) value.reset();
                }
            }
            lock.lock();
            tracks[number].measurement = value;
            if (broken) continue;
            if (ok) ++fed;
            else feed_broken = true;
        }
        const bool whole = opened && !feed_broken && fed == tracks.size();
        lock.unlock();
        std::optional<ReplayGainMeasurement> result;
        if (whole) result = feed.close(stop);
        else feed.abandon();
        lock.lock();
        if (!stop.load()) album = result;
    }

    // Waits for both kinds of thread.
    void join() {
        for (std::thread& t : workers) t.join();
        workers.clear();
        if (feeder.joinable()) feeder.join();
    }
};

PreScan::PreScan() : PreScan(std::clamp<std::size_t>(_worker_count() / 2, 1, 4)) {}

PreScan::PreScan(std::size_t workers) : state_(std::make_unique<State>()) {
    state_->worker_limit = std::max<std::size_t>(workers, 1);
}

PreScan::~PreScan() { stop(); }

void PreScan::add(const fs::path& file) noexcept {
    State& s = *state_;
    try {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.ended) return;
        const std::size_t number = s.tracks.size();
        PreScanTrack track;
        track.path = file.string();
        track.stamp = _file_stamp(file);
        s.tracks.push_back(std::move(track));
        if (!s.tracks.back().stamp) {
            s.feed_broken = true;  // nothing to measure; the end of the rip looks at it again
            return;
        }
        // Each job stores its value only when the file was the same before and after its run.
        const std::string path = s.tracks.back().path;
        const FileStamp stamp = *s.tracks.back().stamp;
        State* state = &s;
        // A FLAC or WAV file is measured by the run that feeds it to the album (or, when it cannot
        // be fed, by the feeder on its own); any other by a track scan of its own.
        if (feeds_album(path)) s.to_feed.push_back(number);
        else s.jobs.emplace_back([state, number, path, stamp] {
            auto r = run_stoppable(scan_argv({"-i", ffmpeg_path_arg(path)}), false, state->stop);
            auto value = r ? scan_result(*r) : std::nullopt;
            if (_file_stamp(path) != stamp) value.reset();
            std::lock_guard<std::mutex> lock(state->mutex);
            state->tracks[number].measurement = value;
        });
        if (needs_fingerprint(path)) {
            s.jobs.emplace_back([state, number, path, stamp] {
                auto r = run_stoppable(fingerprint_argv(path), true, state->stop);
                auto value = r ? fingerprint_result(*r) : std::nullopt;
                if (_file_stamp(path) != stamp) value.reset();
                std::lock_guard<std::mutex> lock(state->mutex);
                state->tracks[number].packets = std::move(value);
            });
        }
        if (!feeds_album(path)) s.feed_broken = true;  // no album value for a lossy file
        // The threads start with the first file; without any thread the jobs simply wait for
        // finish(), which runs them in the calling thread.
        try {
            while (s.workers.size() < s.worker_limit)
                s.workers.emplace_back([state] {
                    State::lower_priority();
                    state->work();
                });
            if (!s.feeder.joinable())
                s.feeder = std::thread([state] {
                    State::lower_priority();
                    state->feed();
                });
        } catch (const std::system_error&) {
        }
    } catch (...) {
        // Out of memory: whatever was not queued is measured at the end of the rip.
    }
    s.changed.notify_all();
}

void PreScan::stop() noexcept {
    State& s = *state_;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.ended = true;
        s.stop.store(true);
    }
    s.changed.notify_all();
    s.join();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.jobs.clear();
    s.to_feed.clear();
}

PreScanResults PreScan::finish() {
    State& s = *state_;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.ended = true;
        s.closing = true;
    }
    s.changed.notify_all();
    s.work();  // helps with what is queued; returns when the queue is empty
    s.join();
    PreScanResults out;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.stop.load()) return out;
    out.tracks.assign(s.tracks.begin(), s.tracks.end());
    out.album = s.album;
    return out;
}

ordered_json calculate_and_apply_replaygain(const std::vector<ordered_json>& results, const fs::path& log_dir) {
    return calculate_and_apply_replaygain(results, log_dir, PreScanResults{});
}

ordered_json calculate_and_apply_replaygain(const std::vector<ordered_json>& results, const fs::path& log_dir,
                                           const PreScanResults& measured, std::vector<UntaggedFile>* untagged) {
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
        fs::path temp;                       // the re-tagged copy
        bool copied = false, packets_ok = false, tags_ok = false;
        bool tagged = false;
        std::string why;  // why a copy could not be made
    };
    std::vector<Entry> entries;
    for (const std::string& path : audio) {
        Entry entry;
        entry.path = path;
        entry.retag = is_retagged_kind(path);
        entries.push_back(std::move(entry));
    }
    const std::size_t workers = _worker_count();
    const auto ffprobe = kerv_process::find_program("ffprobe");

    // What was measured during the rip and still holds: the file is the one measured (same
    // stamp now, before any copy is made). The album value holds only for exactly these files,
    // in this order, none of them changed.
    std::optional<ReplayGainMeasurement> album;
    bool album_measured = false;
    {
        std::vector<bool> taken(measured.tracks.size(), false);
        bool same_album = measured.tracks.size() == entries.size();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            Entry& entry = entries[i];
            const PreScanTrack* pre = nullptr;
            std::size_t at = 0;
            for (; at < measured.tracks.size(); ++at) {
                if (!taken[at] && measured.tracks[at].path == entry.path) break;
            }
            if (at < measured.tracks.size()) {
                taken[at] = true;
                const auto now = _file_stamp(entry.path);
                if (now && measured.tracks[at].stamp == now) pre = &measured.tracks[at];
            }
            same_album = same_album && pre && at == i;
            if (!pre) continue;
            entry.measurement = pre->measurement;
            if (entry.retag) entry.packets = pre->packets;
        }
        if (same_album && measured.album) {
            album = measured.album;
            album_measured = true;
        }
    }

    // The album is every track file back to back, also those whose own scan fails. The list is
    // there only while the scans run, and is removed whatever happens.
    std::vector<fs::path> absolute;
    for (const std::string& path : audio) absolute.emplace_back(ffmpeg_path_arg(path));
    // A name the list cannot carry leaves the album unmeasured, also when the rip measured it.
    auto list_text = _concat_list_text(absolute);
    if (!list_text) album.reset();
    else if (album_measured) list_text.reset();
    const fs::path list = log_dir / CONCAT_LIST_NAME;
    try {
        if (list_text) kerv::fsutil::atomic_write(list, *list_text, false);

        // The scans and the fingerprints still missing, side by side. The album scan is the
        // longest run, so it goes first; the others fill the remaining processors meanwhile. Each
        // job writes only its own entry.
        JobRunner scans(workers);
        if (list_text) scans.add([&album, &list] { album = _scan_replaygain_input(_album_scan_args(list)); });
        for (Entry& entry : entries) {
            if (!entry.measurement)
                scans.add([&entry] { entry.measurement = _scan_replaygain_input({"-i", ffmpeg_path_arg(entry.path)}); });
        }
        for (Entry& entry : entries) {
            if (needs_fingerprint(entry.path) && !entry.packets) scans.add([&entry] { entry.packets = _packet_fingerprint(entry.path); });
        }
        scans.run();
    } catch (...) {
        if (list_text) remove_quietly(list);
        throw;
    }
    if (list_text) remove_quietly(list);

    // The re-tags and their checks, side by side; every one needs the album's values. Each copy
    // queues its two checks as jobs of their own, so that no processor waits for a whole track.
    std::vector<Entry*> to_tag;
    for (Entry& entry : entries) {
        if (entry.measurement && entry.retag) {
            entry.temp = retag_temp_path(entry.path);
            to_tag.push_back(&entry);
        }
    }
    // The copies made so far never outlive this call, whatever it ends with.
    auto remove_copies = [&to_tag](std::size_t from) {
        for (std::size_t i = from; i < to_tag.size(); ++i) remove_quietly(to_tag[i]->temp);
    };
    try {
        JobRunner runner(workers);
        // The checks of one copy, each a job of its own.
        auto check = [&runner, &ffprobe, &album](Entry* entry) {
            if (is_flac(entry->path)) {
                runner.add([entry, &album] {
                    entry->packets_ok = entry->tags_ok =
                        flac_copy_matches(entry->path, entry->temp, *entry->measurement, album);
                });
                return;
            }
            runner.add([entry] { entry->packets_ok = packets_match(entry->packets, entry->temp); });
            runner.add([entry, &ffprobe, &album] {
                entry->tags_ok = tags_match(ffprobe, entry->temp, *entry->measurement, album);
            });
        };
        auto copy_one = [&runner, &album, check](Entry* entry) {
            runner.add([entry, &album, check] {
                entry->copied = make_copy(entry->path, entry->temp, *entry->measurement, album, entry->packets, entry->why);
                if (entry->copied) check(entry);
            });
        };
        // The copies are made a group at a time by one ffmpeg run (starting ffmpeg costs more than
        // copying a track); a group whose run fails is made again one file at a time, so that one
        // bad file costs only its own tags. An Ogg file with a picture is copied on its own, with
        // its picture written again.
        std::vector<Entry*> groupable;
        for (Entry* entry : to_tag) {
            if (lower_extension(entry->path) == "ogg" && entry->packets && _has_picture_stream(*entry->packets))
                copy_one(entry);
            else groupable.push_back(entry);
        }
        for (std::size_t from = 0; from < groupable.size(); from += RETAG_GROUP) {
            std::vector<Entry*> group(groupable.begin() + static_cast<std::ptrdiff_t>(from),
                                      groupable.begin() + static_cast<std::ptrdiff_t>(
                                                              std::min(groupable.size(), from + RETAG_GROUP)));
            if (group.size() == 1) {
                copy_one(group.front());
                continue;
            }
            runner.add([group, &album, check, copy_one] {
                std::vector<RetagFile> files;
                for (Entry* entry : group) files.push_back({entry->path, entry->temp, *entry->measurement});
                if (make_copies(files, album)) {
                    for (Entry* entry : group) {
                        entry->copied = true;
                        check(entry);
                    }
                } else {
                    for (Entry* entry : group) copy_one(entry);
                }
            });
        }
        runner.run();
    } catch (...) {
        remove_copies(0);
        throw;
    }
    for (std::size_t i = 0; i < to_tag.size(); ++i) {
        Entry& entry = *to_tag[i];
        if (!(entry.copied && entry.packets_ok && entry.tags_ok)) {
            remove_quietly(entry.temp);
            continue;
        }
        try {
            replace_with_copy(entry.temp, entry.path);
        } catch (...) {
            remove_copies(i + 1);
            throw;
        }
        entry.tagged = true;
    }

    std::int64_t count = 0;
    for (const Entry& entry : entries) {
        if (entry.tagged) ++count;
    }
    if (untagged) {
        for (const Entry& entry : entries) {
            if (entry.tagged || !entry.retag) continue;
            std::string reason = !entry.measurement ? NOT_MEASURED
                                 : !entry.copied    ? entry.why
                                 : !entry.packets_ok ? AUDIO_DIFFERS
                                                     : TAGS_DIFFER;
            if (reason.empty()) reason = "no copy could be made";
            untagged->push_back({entry.path, std::move(reason)});
        }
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
