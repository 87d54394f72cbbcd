/*
 * Reads the CD-Text tags of the disc in the drive and fills album and track fields that are still
 * blank with them. get_cdtext_metadata builds a record whose tracks stand in the order of
 * g.tracks, and merge_cdtext_fill_blanks writes it back by position. The list must therefore keep
 * its order between the two calls. An absent record is accepted and changes nothing.
 */
#include "metadata/cdtext.h"

#include "metadata/album_state.h"

#include <algorithm>
#include <exception>
#include <string_view>

#include "cd/pycda.h"
#include "core/textutil.h"
#include "core/wxg.h"
#include "metadata/album_state.h"

namespace cdtext {

namespace {

std::string tag(const pycda::CdText& tags, const std::string& name) {
    const auto found = tags.find(name);
    // A missing tag and an empty one both give an empty string, which the merge treats as nothing
    // to offer.
    return found == tags.end() ? std::string() : kerv::textutil::strip_controls(wxg::_text_bytes(found->second));
}

std::string field_text(const wxg::TrackRecord& record, const char* key) {
    if (!record.is_object()) return {};
    const auto found = record.find(key);
    return found == record.end() ? std::string() : wxg::_text(*found);
}

}  // namespace

std::optional<CdTextMetadata> get_cdtext_metadata() {
    try {
        const std::shared_ptr<const pycda::Binding> cd = pycda::instance();
        if (!cd || !cd->get_cdtext) return std::nullopt;
        const pycda::CdText tags = cd->get_cdtext(static_cast<pycda::DWORD>(g.drive));
        if (tags.empty()) return std::nullopt;

        CdTextMetadata record;
        record.album = {tag(tags, "TITLE0"), tag(tags, "PERFORMER0"), tag(tags, "GENRE0")};
        record.tracks.reserve(g.tracks.size());
        for (std::size_t i = 0; i < g.tracks.size(); ++i) {
            // The tags of the record's own track on the disc (its list position without one).
            const auto index = album_state::disc_track_index(g.tracks[i]);
            // Tag number 0 belongs to the album, so tracks count from 1: index 0 reads "TITLE1".
            const std::string n = std::to_string(index.value_or(static_cast<long long>(i)) + 1);
            record.tracks.push_back({tag(tags, "TITLE" + n), tag(tags, "PERFORMER" + n)});
        }
        return record;
    } catch (const std::exception&) {
        // No CD-Text is no failure: the lookup goes on without it.
        return std::nullopt;
    }
}

bool merge_cdtext_fill_blanks(const std::optional<CdTextMetadata>& record) {
    if (!record) return false;
    using kerv::textutil::ascii_lower;

    const std::string title = ascii_lower(g.disctitle);
    // The whole title must be a placeholder, in either letter case; "Unknown Pleasures" is kept.
    if ((title.empty() || title == "unknown" || title == "unknown album") && !record->album.title.empty())
        g.disctitle = record->album.title;
    const std::string artist = ascii_lower(g.discartist);
    // Here the beginning is enough, so "Unknown Artist" is replaced too.
    if ((artist.empty() || artist.rfind("unknown", 0) == 0) && !record->album.artist.empty())
        g.discartist = record->album.artist;
    const std::string genre = ascii_lower(g.discgenre);
    if ((genre.empty() || genre == "unknown") && !record->album.genre.empty())
        g.discgenre = record->album.genre;

    bool supplied_title = false;
    // The shorter list sets the limit, as the track list may have changed since the record was
    // made.
    for (std::size_t i = 0; i < record->tracks.size() && i < g.tracks.size(); ++i) {
        wxg::TrackRecord& track = g.tracks[i];
        if (!track.is_object()) continue;
        const CdTextMetadata::Track& text = record->tracks[i];
        if (field_text(track, "title").empty()) {
            // Written even when empty, so the key exists afterwards; only a title with text counts
            // for the return value.
            track["title"] = text.title;
            supplied_title = supplied_title || !text.title.empty();
        }
        if (field_text(track, "artist").empty())
            track["artist"] = text.artist.empty() ? g.discartist : text.artist;
    }
    return supplied_title;
}

bool has_track_title(const std::optional<CdTextMetadata>& record) {
    if (!record) return false;
    return std::any_of(record->tracks.begin(), record->tracks.end(),
                       [](const CdTextMetadata::Track& track) { return !track.title.empty(); });
}

}  // namespace cdtext
