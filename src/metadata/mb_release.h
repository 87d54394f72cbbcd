// The disc's MusicBrainz identity, the choice among the editions the service knows for it, and
// the copy of the chosen release into the album fields of `g` and its track records.
//
// The release maps are those of the MusicBrainz client (musicbrainz.h): any key may be absent,
// and a value of an unexpected type reads as empty, so a strange answer never crashes the
// lookup. An absent key and an empty value (empty text, list or map, zero, null) count alike
// wherever a fallback is named.
//
// No window here: the chooser is handed in as a function (the main window's `menu`).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cd/pycda.h"

namespace musicbrainz {

// The artist ID of the Various Artists artist in the MusicBrainz database.
inline constexpr const char* MUSICBRAINZ_VARIOUS_ARTISTS_ID = "89ad4ac3-39f7-470e-963a-56509c546377";

// The question of the edition chooser.
inline constexpr const char* RELEASE_CHOICE_TITLE = "MusicBrainz found several editions. Which release is this disc?";

// A release that cannot be applied to the disc, or a medium position or media count that is
// not a whole number. The message is the sentence.
class ReleaseError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The disc ID could not be read from the CD library nor with libdiscid.
class DiscIdError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where the disc ID comes from. Tests replace the parts.
struct DiscIdSources {
    const pycda::Binding* cd = nullptr;  // null: no CD library
    int drive = 0;
    // The device node of a CD-library drive index, nullopt when it has none (a virtual drive).
    std::function<std::optional<std::string>(int drive)> device_of_drive;
    // Reads the disc in that device with libdiscid; throws DiscIdError with libdiscid's message.
    std::function<std::string(const std::string& device)> read_with_libdiscid;
};

// The sources of the running program: the process-wide CD binding (none before start-up),
// `g.drive`, default_device_of_drive and libdiscid_read.
DiscIdSources default_disc_id_sources();

// The device of a drive index: with virtual drives (KERV_VIRTUAL_CD set) none; otherwise the
// index-th optical drive node (/dev/sr0, /dev/sr1, ... as present), which is the order the CD
// library numbers real drives in.
std::optional<std::string> default_device_of_drive(int drive);

// The disc ID of the disc in `device`, read by libdiscid (loaded at run time) without optional
// features. Throws DiscIdError with libdiscid's own message.
std::string libdiscid_read(const std::string& device);

// The disc's MusicBrainz disc ID: the CD library's (its `get_id` when offered, else GetID with
// the MusicBrainz selector, whose bytes are ASCII), trimmed; when that is empty or fails, read
// with libdiscid from the selected drive's own device (never the system's default drive).
// Throws DiscIdError when neither gives an ID.
std::string get_musicbrainz_disc_id(const DiscIdSources& sources);
std::string get_musicbrainz_disc_id();

// The display name and the artist IDs (credit order, duplicates kept) of an artist credit.
std::pair<std::string, std::vector<std::string>> artist_credit_info(const nlohmann::json& credit);

// The distinct label names and catalog numbers of a release, each joined by "; ".
std::pair<std::string, std::string> get_release_label_info(const nlohmann::json& release);

// The medium of the release that is this disc: the first listing the disc ID, else the first
// with `track_count` tracks, else the first; null when the release has no media. The pointer
// points into `release`.
const nlohmann::json* find_release_medium(const nlohmann::json& release, const std::string& disc_id,
                                          std::size_t track_count);

// The chooser row of a release. Throws ReleaseError for a media count that is not a whole number.
std::string describe_release(const nlohmann::json& release, const std::string& disc_id,
                             std::size_t track_count);

// The chooser: (title, rows) to the 0-based row chosen. The main window's `menu`.
using Chooser = std::function<int(const std::string& title, const std::vector<std::string>& rows)>;

// nullopt for no release, the only release without asking, else the release at the row the
// chooser returns (rows in the service's order). Errors of the chooser pass through; a row
// outside the list throws std::out_of_range.
std::optional<nlohmann::json> choose_musicbrainz_release(const nlohmann::json& releases,
                                                         const std::string& disc_id,
                                                         std::size_t track_count, const Chooser& chooser);

// Writes the release into the fifteen album fields of `g` and the records of `g.tracks`.
// Before writing anything it throws ReleaseError "MusicBrainz release has no matching medium"
// or "MusicBrainz track count (%d) does not match audio CD track count (%d)", and for a
// position or media count that is not a whole number. A release ID that is not a UUID is not
// kept (`musicbrainz_releaseid` stays empty), so it never reaches an address or a file name;
// nor is a release-group, artist or recording ID that is not a UUID (it would reach the tags).
// `cd` (may be null) and `drive` serve the per-track ISRC query, whose failures are dropped.
void apply_musicbrainz_release(const nlohmann::json& release, const std::string& disc_id,
                               const pycda::Binding* cd, int drive);
// With the process-wide CD binding and `g.drive`.
void apply_musicbrainz_release(const nlohmann::json& release, const std::string& disc_id);

}  // namespace musicbrainz
