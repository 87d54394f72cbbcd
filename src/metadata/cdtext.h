// The disc's CD-Text as a metadata source: read once at the start of a lookup, and later used
// only to fill album and track fields that the online source left blank or at a placeholder.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace cdtext {

// `CdTextMetadata`: the disc's CD-Text, every value a text (empty where the disc has no such
// tag), decoded as UTF-8 with invalid bytes replaced.
struct CdTextMetadata {
    struct Album {
        std::string title;   // "TITLE0"
        std::string artist;  // "PERFORMER0"
        std::string genre;   // "GENRE0"
    };
    struct Track {
        std::string title;   // "TITLE<n>"
        std::string artist;  // "PERFORMER<n>"
    };
    Album album;
    // One entry per record of g.tracks at the time of reading, in list order; entry i holds
    // the tags of that record's track on the disc (album_state::disc_track_index): CD-Text numbers the
    // disc's tracks, data tracks included, so a list that leaves a track out (a data track 1,
    // a track whose length the drive cannot report) must not shift the titles.
    std::vector<Track> tracks;
};

// Reads the CD-Text of g.drive through the process-wide CD binding's get_cdtext. nullopt when
// the binding is not set up or does not offer the call, when the call fails, or when the disc
// has no CD-Text. Never throws.
std::optional<CdTextMetadata> get_cdtext_metadata();

// Fills blank album and track fields of `g` from the record; does nothing with nullopt.
// Album fields count as blank when empty or at their placeholder ("Unknown Album" or "unknown"
// for the title, anything beginning with "unknown" for the artist, "unknown" for the genre,
// all without regard to case); track fields only when empty. A blank track artist without a
// CD-Text performer takes the album artist. Returns true when at least one track title was
// filled with a non-empty CD-Text title, so that the caller can tell whether CD-Text supplied
// titles.
bool merge_cdtext_fill_blanks(const std::optional<CdTextMetadata>& record);

// True when the record holds a non-empty title for at least one of its tracks: the disc has
// usable CD-Text, whether or not the track records already carry those titles (a drive refresh
// puts them there before any lookup).
bool has_track_title(const std::optional<CdTextMetadata>& record);

}  // namespace cdtext
