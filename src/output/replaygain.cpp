// The album step at the end of a rip: what the rip measured and still holds, the measurements and
// fingerprints still missing, the re-tags with their checks, and the report. Also the small
// helpers the other parts share (replaygain_internal.h).
#include "output/replaygain.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <system_error>
#include <utility>

#include "core/fsutil.h"
#include "core/kerv_process.h"
#include "core/textutil.h"
#include "core/wxg.h"
#include "output/archive_json.h"
#include "output/replaygain_analysis.h"
#include "output/replaygain_internal.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace replaygain {

kerv_process::RunResult run_tool(const std::vector<std::string>& argv, std::vector<int> pass_fds) {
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

std::string lower_extension(const fs::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return {};
    std::string ext = name.substr(dot);
    while (!ext.empty() && ext.front() == '.') ext.erase(ext.begin());
    return kerv::textutil::ascii_lower(ext);
}

namespace {

const ordered_json& member(const ordered_json& obj, const char* key) {
    static const ordered_json null_value;
    if (!obj.is_object()) return null_value;
    auto it = obj.find(key);
    return it == obj.end() ? null_value : *it;
}

}  // namespace

ordered_json calculate_and_apply_replaygain(const std::vector<ordered_json>& results, const fs::path& log_dir) {
    return calculate_and_apply_replaygain(results, log_dir, PreScanResults{});
}

ordered_json calculate_and_apply_replaygain(const std::vector<ordered_json>& results, const fs::path& log_dir,
                                           const PreScanResults& measured, std::vector<UntaggedFile>* untagged,
                                           std::map<std::string, CopyDigests>* tagged_digests) {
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
        std::shared_ptr<const Loudness> loudness;  // what the measurement comes from
        bool retag = false;                  // a container that carries the tags
        std::optional<std::string> packets;  // the original's packet fingerprint, for the copy check
        fs::path temp;                       // the re-tagged copy
        bool copied = false, packets_ok = false, tags_ok = false;
        CopyDigests digests;  // of the copy and the original as its check read them (FLAC)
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
    // stamp now, before any copy is made).
    {
        std::vector<bool> taken(measured.tracks.size(), false);
        for (Entry& entry : entries) {
            std::size_t at = 0;
            for (; at < measured.tracks.size(); ++at) {
                if (!taken[at] && measured.tracks[at].path == entry.path) break;
            }
            if (at == measured.tracks.size()) continue;
            taken[at] = true;
            const PreScanTrack& pre = measured.tracks[at];
            const auto now = _file_stamp(entry.path);
            if (!now || pre.stamp != now) continue;
            if (pre.loudness) {
                entry.loudness = pre.loudness;
                entry.measurement = pre.loudness->figures();
            }
            if (entry.retag) entry.packets = pre.packets;
        }
    }

    // The measurements and the fingerprints still missing, side by side. Each job writes only its
    // own entry.
    {
        JobRunner scans(workers);
        for (Entry& entry : entries) {
            if (!entry.loudness)
                scans.add([&entry] {
                    entry.loudness = _measure_file(entry.path);
                    if (entry.loudness) entry.measurement = entry.loudness->figures();
                });
        }
        for (Entry& entry : entries) {
            if (needs_fingerprint(entry.path) && !entry.packets) scans.add([&entry] { entry.packets = _packet_fingerprint(entry.path); });
        }
        scans.run();
    }
    // The album is every track file, also those whose tags cannot be written; it has no figures
    // when any of them could not be measured.
    std::optional<ReplayGainMeasurement> album;
    {
        Loudness merged;
        bool whole = true;
        for (const Entry& entry : entries) {
            if (!entry.loudness) {
                whole = false;
                break;
            }
            merged.merge(*entry.loudness);
        }
        if (whole) album = merged.figures();
    }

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
                        flac_copy_matches(entry->path, entry->temp, *entry->measurement, album,
                                          &entry->digests.copy, &entry->digests.original);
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
        // A FLAC copy is written by the program itself, each a job of its own. The other copies are
        // made a group at a time by one ffmpeg run (starting ffmpeg costs more than copying a
        // track); a group whose run fails is made again one file at a time, so that one bad file
        // costs only its own tags. An Ogg file with a picture is copied on its own, with its
        // picture written again. Each input open in ffmpeg costs it memory, so at most
        // RETAG_GROUP_RUNS group runs go on at once: each lane takes the next group when its run
        // has ended.
        std::vector<Entry*> groupable;
        for (Entry* entry : to_tag) {
            if (is_flac(entry->path)) copy_one(entry);
            else if (lower_extension(entry->path) == "ogg" && entry->packets && _has_picture_stream(*entry->packets))
                copy_one(entry);
            else groupable.push_back(entry);
        }
        std::vector<std::vector<Entry*>> groups;
        for (std::size_t from = 0; from < groupable.size(); from += RETAG_GROUP) {
            groups.emplace_back(groupable.begin() + static_cast<std::ptrdiff_t>(from),
                                groupable.begin() +
                                    static_cast<std::ptrdiff_t>(std::min(groupable.size(), from + RETAG_GROUP)));
        }
        std::atomic<std::size_t> next_group{0};
        std::function<void()> lane = [&groups, &next_group, &runner, &lane, &album, check, copy_one] {
            const std::size_t at = next_group.fetch_add(1);
            if (at >= groups.size()) return;
            const std::vector<Entry*>& group = groups[at];
            if (group.size() == 1) {
                copy_one(group.front());
            } else {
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
            }
            runner.add(lane);
        };
        for (std::size_t i = 0; i < std::min(groups.size(), RETAG_GROUP_RUNS); ++i) runner.add(lane);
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
        if (tagged_digests && !entry.digests.copy.empty()) (*tagged_digests)[entry.path] = entry.digests;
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
