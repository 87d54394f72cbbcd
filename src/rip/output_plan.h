// The files a rip will write, known before its first track is read: every track's file, the
// hidden track's, the de-emphasised copies' and the album documents'. Two of them with the same
// path, or with paths that differ only in letter case (archives travel to file systems that
// ignore case), would overwrite each other, so the rip does not start. Letter case is folded for
// ASCII letters only; names that differ in other letters' case are taken as different.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace rip_worker {

struct PlannedFile {
    enum class Kind { track, hidden_track, deemphasized_copy, document };
    Kind kind = Kind::track;
    int track = 0;         // 1-based list position (tracks and de-emphasised copies)
    std::string document;  // what the document is, e.g. "the cue sheet"
    std::filesystem::path path;
};

// The path with ASCII letters lower-cased: equal for two paths that a case-insensitive file
// system takes as one.
std::string folded_path(const std::filesystem::path& path);

// The files of a rip of `g.tracks` in `extension`, with the disc's features (the hidden track
// when `htoa_possible`, a de-emphasised copy of every track in `pre_emphasis_tracks`). A track
// whose path cannot be formed is left out (the rip fails on it when it gets there); without the
// first track's path the album folder is unknown and only the tracks are listed.
std::vector<PlannedFile> planned_files(const std::string& extension, const nlohmann::ordered_json& features);

// The sentence for the first two files of `files` that would be written to the same file, naming
// them and the naming template; nullopt when every file has its own path. Paths are shown relative
// to `root`.
std::optional<std::string> output_collision(const std::vector<PlannedFile>& files, const std::string& name_template,
                                            const std::filesystem::path& root);

}  // namespace rip_worker
