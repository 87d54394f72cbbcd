/*
 * Lists the paths a rip is going to write and finds the first two that a file system could take as
 * one. planned_files forms the track paths from the global track list, then derives the other
 * files from the folder of the first track. output_collision walks that list in order, keyed by
 * folded_path, and builds the sentence for the user. Nothing here touches the disk; paths are
 * compared as text only.
 */
#include "rip/output_plan.h"

#include <cctype>
#include <map>
#include <set>

#include "core/kerv_archive.h"
#include "core/textutil.h"
#include "core/wxg.h"
#include "output/archaeology.h"
#include "output/cue_sheet.h"
#include "output/deemphasis.h"
#include "output/hidden_track.h"
#include "output/naming.h"
#include "output/replaygain.h"
#include "output/rip_log.h"
#include "rip/rip_run.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace rip_worker {

std::string folded_path(const fs::path& path) {
    // Normalising first makes "A/./01.flac" and "A/01.flac" one key before letters are folded.
    return kerv::textutil::name_fold_key(path.lexically_normal().string());
}

std::vector<PlannedFile> planned_files(const std::string& extension, const ordered_json& features) {
    std::vector<PlannedFile> files;
    std::vector<std::optional<fs::path>> tracks;
    for (size_t i = 0; i < g.tracks.size(); ++i) {
        try {
            tracks.emplace_back(output_naming::track_output_path(i, extension));
            files.push_back({PlannedFile::Kind::track, static_cast<int>(i + 1), {}, *tracks.back()});
        } catch (const std::exception&) {
            // The empty slot keeps `tracks` in step with g.tracks, so index i means the same track
            // in both below.
            tracks.emplace_back();
        }
    }
    if (tracks.empty() || !tracks.front()) return files;
    // The album documents, the hidden track and the de-emphasised copies go to the first
    // track's folder.
    const fs::path album = tracks.front()->parent_path();
    // Only a stored boolean true counts; a number or a text there does not plan the file.
    if (features.is_object() && features.value("htoa_possible", ordered_json(false)) == true)
        files.push_back({PlannedFile::Kind::hidden_track, 0, {},
                         album / hidden_track::HTOA_FOLDER / hidden_track::HTOA_FILE_NAME});
    std::set<int64_t> emphasised;
    const ordered_json list = features.is_object() ? features.value("pre_emphasis_tracks", ordered_json()) : ordered_json();
    if (list.is_array())
        for (const auto& n : list)
            if (n.is_number_integer()) emphasised.insert(n.get<int64_t>());
    for (size_t i = 0; i < tracks.size(); ++i) {
        if (!tracks[i]) continue;
        int64_t physical = 0;
        try {
            // The physical track is counted from 0 and pre_emphasis_tracks from 1, hence the + 1
            // below: physical 2 matches a listed 3. The planned file still carries the list
            // position i + 1, which differs when the list does not hold the whole disc in order.
            physical = physical_track_of(g.tracks[i], i);
        } catch (const std::exception&) {
            continue;
        }
        if (!emphasised.count(physical + 1)) continue;
        files.push_back({PlannedFile::Kind::deemphasized_copy, static_cast<int>(i + 1), {},
                         album / deemphasis::OUTPUT_FOLDER / deemphasis::_copy_name(*tracks[i])});
    }
    // All five are planned without asking whether this rip will produce them, so a track whose
    // path equals any of these names is reported as well.
    const std::pair<const char*, const char*> documents[] = {
        {rip_log::RIP_LOG_NAME, "the rip log"},
        {cue_sheet::CUE_SHEET_NAME, "the cue sheet"},
        {disc_archaeology::REPORT_NAME, "the disc archaeology report"},
        {kerv_archive::MANIFEST_NAME, "the archive manifest"},
        {replaygain::REPORT_NAME, "the ReplayGain report"},
    };
    for (const auto& [name, what] : documents) files.push_back({PlannedFile::Kind::document, 0, what, album / name});
    return files;
}

namespace {

std::string describe(const PlannedFile& f) {
    switch (f.kind) {
        case PlannedFile::Kind::track: return "track " + std::to_string(f.track);
        case PlannedFile::Kind::hidden_track: return "the hidden track before track 1";
        case PlannedFile::Kind::deemphasized_copy: return "the de-emphasized copy of track " + std::to_string(f.track);
        case PlannedFile::Kind::document: return f.document;
    }
    return {};
}

// Two paths with one folded key: the same name written with other Unicode characters (a
// precomposed letter or its decomposed form, a ligature), else the same letters in another case.
std::string how_they_differ(const fs::path& a, const fs::path& b) {
    using kerv::textutil::compatibility_normal;
    // Called for paths whose folded keys are equal. If they already match without case folding,
    // only the characters differ, as with a precomposed and a decomposed "é"; "Café" and "CAFÉ"
    // still differ here, so the case is named.
    if (compatibility_normal(a.lexically_normal().string()) == compatibility_normal(b.lexically_normal().string()))
        return "which are the same name written with different Unicode characters";
    return "which differ only in letter case";
}

std::string shown(const fs::path& path, const fs::path& root) {
    const fs::path rel = path.lexically_relative(root);
    // A path outside the root would start with ".."; it is shown in full, as is one for which no
    // relative path can be formed.
    return (rel.empty() || *rel.begin() == "..") ? path.string() : rel.generic_string();
}

}  // namespace

std::optional<std::string> output_collision(const std::vector<PlannedFile>& files, const std::string& name_template,
                                            const fs::path& root) {
    std::map<std::string, size_t> seen;
    for (size_t i = 0; i < files.size(); ++i) {
        // emplace keeps the earlier entry, so `a` is the first file with this key and `b` the one
        // that meets it. With files 1, 2, 3 where 3 equals 1, the sentence names 1 and 3.
        const auto [it, fresh] = seen.emplace(folded_path(files[i].path), i);
        if (fresh) continue;
        const PlannedFile& a = files[it->second];
        const PlannedFile& b = files[i];
        std::string which;
        if (a.kind == b.kind && a.kind == PlannedFile::Kind::track)
            which = "Tracks " + std::to_string(a.track) + " and " + std::to_string(b.track);
        else if (a.kind == b.kind && a.kind == PlannedFile::Kind::deemphasized_copy)
            which = "The de-emphasized copies of tracks " + std::to_string(a.track) + " and " + std::to_string(b.track);
        else {
            which = describe(a) + " and " + describe(b);
            // describe() gives text for the middle of a sentence: "track 2 and the cue sheet"
            // becomes "Track 2 and the cue sheet".
            which[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(which[0])));
        }
        std::string file;
        // One name is enough when both paths are identical; otherwise both are shown with the
        // reason they count as one.
        if (a.path.lexically_normal() == b.path.lexically_normal())
            file = "\"" + a.path.filename().string() + "\"";
        else
            file = "\"" + shown(a.path, root) + "\" and \"" + shown(b.path, root) + "\", " + how_they_differ(a.path, b.path);
        return which + " would be written to the same file (" + file + ") by the naming template \"" + name_template +
               "\". Change the template or the track titles so that every track has its own file name.";
    }
    return std::nullopt;
}

}  // namespace rip_worker
