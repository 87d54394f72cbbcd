// The files a rip will write, known before its first track is read: every track's file, the
// hidden track's, the de-emphasised copies' and the album documents'. Two of them with the same
// path, or with paths that one file system or another takes as one, would overwrite each other,
// so the rip does not start. Archives travel to file systems that normalise names or ignore
// letter case (APFS, case-folding ext4, NTFS, exFAT): paths are compared in compatibility
// normalisation with full Unicode case folding ("Café", "CAFÉ" and "Cafe" + U+0301 are one
// name, as are "straße" and "STRASSE", "ﬁle" and "file", "ıntro" and "Intro"), while
// each file keeps its name as written. Names that only look alike ("Résumé", "Resume") differ.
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

// The path's comparison key (kerv::textutil::name_fold_key): equal for two paths that a
// normalising or case-insensitive file system takes as one.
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
