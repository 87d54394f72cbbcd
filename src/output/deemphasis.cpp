#include "output/deemphasis.h"

#include <charconv>
#include <sys/stat.h>
#include <unistd.h>
#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "core/errors.h"
#include "output/audio_decode.h"
#include "core/fsutil.h"
#include "core/kerv_archive.h"
#include "core/kerv_process.h"
#include "core/textutil.h"
#include "core/wxg.h"
#include "output/json_values.h"

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace deemphasis {
namespace {

const ordered_json& member(const ordered_json& obj, const char* key) {
    static const ordered_json null_value;
    if (!obj.is_object()) return null_value;
    auto it = obj.find(key);
    return it == obj.end() ? null_value : *it;
}

// A `track_index` read as a whole number (see output_files::whole_number_of). Throws
// std::invalid_argument otherwise.
std::int64_t whole_number(const ordered_json& v) {
    if (const auto n = output_files::whole_number_of(v)) return *n;
    throw std::invalid_argument("A track's physical index is not a whole number.");
}

// The 1-based physical numbers of the pre-emphasised tracks. Entries that are not whole
// numbers name no track and are left out.
std::set<std::int64_t> pre_emphasised(const std::optional<ordered_json>& disc_features) {
    std::set<std::int64_t> pre;
    if (!disc_features) return pre;
    const ordered_json& list = member(*disc_features, "pre_emphasis_tracks");
    if (!list.is_array()) return pre;
    for (const ordered_json& n : list) {
        if (n.is_number_integer()) pre.insert(n.get<std::int64_t>());
        else if (n.is_number_float() && std::trunc(n.get<double>()) == n.get<double>() && std::fabs(n.get<double>()) < 1e15)
            pre.insert(static_cast<std::int64_t>(n.get<double>()));
    }
    return pre;
}

std::int64_t physical_index(std::size_t i) {
    if (i >= g.tracks.size()) return static_cast<std::int64_t>(i);
    const ordered_json& stored = member(g.tracks[i], "track_index");
    if (stored.is_null()) return static_cast<std::int64_t>(i);
    return whole_number(stored);
}

std::string ffmpeg_path_arg(const fs::path& p) { return fs::absolute(p).lexically_normal().string(); }

// The temporary name of a FLAC file the program makes beside the tracks: ".flac" becomes ".part",
// so the name is no longer than the file's own (a copy's name may take all of the 255 bytes).
std::string own_part_name(const std::string& name) {
    return (name.ends_with(".flac") ? name.substr(0, name.size() - 5) : name) + ".part";
}

// What is wrong with the copy at `copy` of the track file `src`: empty when it decodes to its end
// without an error and holds as much audio as the track file.
std::string copy_problem(const fs::path& copy, const std::string& src) {
    try {
        // The copy holds 24-bit samples: ffmpeg decodes it (any extension but the track formats').
        const audio_decode::DecodedPcm made = audio_decode::decode_pcm(copy.string(), "copy");
        std::string ext = fs::path(src).extension().string();
        if (!ext.empty()) ext.erase(0, 1);
        const audio_decode::DecodedPcm source = audio_decode::decode_pcm(src, ext);
        // Counted in samples: ffmpeg decodes to floats, the track's own decoder may give 16-bit PCM.
        if (made.stereo_samples() != source.stereo_samples())
            return "The de-emphasized copy holds " + std::to_string(made.stereo_samples()) +
                   " samples; its track holds " + std::to_string(source.stereo_samples()) + ".";
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

}  // namespace

std::string _copy_name(const fs::path& src) {
    const std::string name = src.filename().string();
    const auto dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    return stem + " - de-emphasized.flac";
}

std::vector<std::string> _deemphasis_command(const fs::path& src, const fs::path& dest) {
    return {"ffmpeg",
            "-hide_banner",
            "-loglevel",
            "error",
            "-y",
            "-i",
            ffmpeg_path_arg(src),
            "-map",
            "0:a:0",
            "-af",
            "aemphasis=type=cd:mode=reproduction",
            "-ar",
            "44100",
            "-c:a",
            "flac",
            "-sample_fmt",
            "s32",
            "-metadata",
            "KERV_DERIVATIVE=de-emphasized playback copy",
            "-metadata",
            "KERV_SOURCE_FILE=" + src.filename().string(),
            // The copy is de-emphasised: the source's pre-emphasis flag, copied along with its
            // other tags, must not reach it (an empty value removes the tag, from the file's
            // tags and from the stream's, where Ogg keeps them).
            "-metadata",
            "kerv_pre_emphasis=",
            "-metadata:s:a:0",
            "kerv_pre_emphasis=",
            // The output may be a descriptor path ("/proc/self/fd/N"), which names no format.
            "-f",
            "flac",
            ffmpeg_path_arg(dest)};
}

ordered_json generate_deemphasis_derivatives(const std::vector<ordered_json>& results,
                                             const std::optional<ordered_json>& disc_features, const fs::path& log_dir) {
    const std::set<std::int64_t> pre = pre_emphasised(disc_features);
    if (pre.empty()) {
        ordered_json report = ordered_json::object();
        report["status"] = "not-needed";
        report["files"] = ordered_json::array();
        return report;
    }

    // The folder is the program's own: made and entered only as a real folder, never through a
    // link put at its name.
    kerv::fsutil::make_dirs(log_dir);
    const fs::path folder = log_dir / OUTPUT_FOLDER;
    kerv::fsutil::make_own_folder(folder);

    ordered_json files = ordered_json::array();
    ordered_json failures = ordered_json::array();
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (!pre.count(physical_index(i) + 1)) continue;
        const ordered_json& p = member(results[i], "path");
        if (p.is_null()) continue;
        const std::string src = wxg::_text(p);
        std::error_code ec;
        if (src.empty() || !fs::is_regular_file(src, ec)) continue;

        const fs::path dest = folder / _copy_name(src);
        const auto track = static_cast<std::int64_t>(i) + 1;
        // The copy is created under a temporary name of its own, exclusively, once whatever held
        // that name is removed (a link planted there goes, its target is never written), and
        // ffmpeg writes it through the inherited descriptor. Only a copy that was checked is
        // renamed over the final name (an older copy, or a link there, is replaced, never
        // followed): a run cut short, or a copy cut short, leaves nothing there that looks done.
        std::optional<kerv::fsutil::NewFile> out;
        try {
            out.emplace(folder / own_part_name(dest.filename().string()), kerv::fsutil::NewFile::Folder::own);
        } catch (const kerv::OsError& e) {
            ordered_json entry = ordered_json::object();
            entry["track"] = track;
            entry["error"] = e.what();
            failures.push_back(std::move(entry));
            continue;
        }

        kerv_process::RunOptions options;
        options.timeout = RUN_TIMEOUT;
        options.throw_on_timeout = false;
        options.pass_fds = {out->fd()};
        kerv_process::RunResult r;
        try {
            r = kerv_process::run(_deemphasis_command(src, out->child_path()), options);
        } catch (...) {
            out->remove();
            throw;
        }
        // A copy is made only when ffmpeg ended cleanly, said nothing (it runs at the log level
        // "error": a line is a failed write, as "No space left on device" with exit status 0),
        // and the copy decodes to its end, as long as the track it was made from.
        std::string problem;
        if (!r.timed_out && r.exit_code == 0 && out->named()) {
            problem = std::string(kerv::textutil::strip(wxg::_text_bytes(r.stderr_text)));
            if (problem.empty()) problem = copy_problem(out->path(), src);
        }
        if (problem.empty() && !r.timed_out && r.exit_code == 0 && out->named()) {
            try {
                out->commit(dest.filename().string());
            } catch (const kerv::OsError& e) {
                problem = e.what();
            }
        }
        if (problem.empty() && !r.timed_out && r.exit_code == 0) {
            ordered_json entry = ordered_json::object();
            entry["track"] = track;
            entry["path"] = dest.string();
            entry["sha256"] = kerv_archive::sha256_file(dest);
            files.push_back(std::move(entry));
        } else {
            std::string error = problem.empty() ? wxg::_text_bytes(r.stderr_text) : problem;
            if (r.timed_out) error += "ffmpeg did not finish within 30 minutes.";
            ordered_json entry = ordered_json::object();
            entry["track"] = track;
            entry["error"] = error;
            failures.push_back(std::move(entry));
            out->remove();
            // An older copy at the name goes too: what is there after the rip is this rip's copy,
            // or nothing (never a link's target, never a folder).
            struct stat st {};
            if (::lstat(dest.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(dest.c_str());
        }
    }

    ordered_json report = ordered_json::object();
    report["status"] = files.empty() ? "failed" : "created";
    report["files"] = std::move(files);
    report["failures"] = std::move(failures);
    return report;
}

}  // namespace deemphasis
