// Whose files a folder holds. Every folder a rip commits a file into says so itself: a small
// record, ".Kerv Disc.json", written before the first file of the rip goes there, names the disc
// (its disc IDs, table of contents and track lengths) and lists the names the program put there.
// That record, not state kept anywhere else, decides whether a rip may write into the folder: a
// folder of another disc's archive or unfinished rip is never written into. A folder without a
// record is judged by its archive manifest, as archives made before the record existed are.
//
// Stored files are read as every stored file is (regular files only, opened without following
// a link and without blocking, bounded in size); one that cannot be read or understood counts as
// another disc's, since nothing shows that it is this disc's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace rip_worker {

inline constexpr const char* FOLDER_RECORD_NAME = ".Kerv Disc.json";
inline constexpr const char* FOLDER_RECORD_SCHEMA = "kerv-folder-record-1";
inline constexpr std::size_t MAX_FOLDER_RECORD_BYTES = 4u << 20;

// What tells one disc from another, as this rip knows it. Empty members are unknown.
struct DiscMarks {
    std::string musicbrainz_disc_id;      // g.musicbrainz_discid
    std::string accuraterip_disc_id;      // the AccurateRip disc ID text
    nlohmann::json toc_entries;           // `toc_entries` of the disc's features (a list)
    std::vector<std::int64_t> track_lengths;  // bytes per track, list order

    nlohmann::json to_json() const;
    static DiscMarks from_json(const nlohmann::json& stored);
};

struct FolderArchive {
    enum class Holds { nothing, this_disc, another_disc, unreadable };
    Holds holds = Holds::nothing;
    std::string disc_id;  // the other disc's ID, when the file names one
    std::string why;      // why an unreadable file could not be used
    std::string file;     // what the unreadable file is: "an archive manifest", "a disc record"
    bool complete = false;  // a manifest of this disc: a complete archive
};

// The archive manifest in `album`, compared with `ours`: the same disc when every disc ID and
// table of contents that both name agree and at least one of them is named by both.
FolderArchive manifest_in_folder(const std::filesystem::path& album, const DiscMarks& ours);

// The folder's record compared with `ours` in the same way (the track lengths count too).
FolderArchive record_in_folder(const std::filesystem::path& folder, const DiscMarks& ours);

// Both together: another disc's (or unreadable) when either says so; this disc's when either
// says so; `complete` when the folder holds this disc's manifest.
FolderArchive folder_owner(const std::filesystem::path& folder, const DiscMarks& ours);

// The sentence that stops a rip into `folder`, or nullopt when the rip may write there.
std::optional<std::string> foreign_folder(const std::filesystem::path& folder, const DiscMarks& ours);

// A disc ID from a stored file as a sentence may show it: only letters, digits and ". _ - + = :"
// kept, at most 64 characters (then "..."). Empty when nothing is left.
std::string shown_disc_id(const std::string& stored);

// The names the program recorded in `folder`'s record (paths relative to the folder, such as
// "01 - A.flac" or "Hidden audio/Hidden Track.flac"); empty without a readable record.
std::set<std::string> recorded_names(const std::filesystem::path& folder);

// Writes the record of `folder` for the disc `marks` with `names`, through a new temporary file
// renamed over the old record (a link at the record's name is replaced, never followed). Throws
// kerv::OsError.
void write_folder_record(const std::filesystem::path& folder, const DiscMarks& marks,
                         const std::set<std::string>& names);

}  // namespace rip_worker
