/*
 * Reads the identity of the disc now in a drive through whichever functions the binding offers,
 * and compares it field by field with one recorded earlier. A reading that breaks off keeps what
 * it had gathered, with `present` still false.
 */
#include "rip/disc_check.h"

#include <algorithm>

namespace rip_worker {

namespace {

constexpr DWORD NO_VALUE = 0xFFFFFFFFu;

// Its own catch keeps a failing ID lookup from reaching the caller's handler, which would report
// the disc as absent.
std::optional<std::string> disc_text(const pycda::Binding& cd, DWORD drive, DWORD selector) {
    try {
        if (cd.get_id) return cd.get_id(drive, selector);
        if (cd.GetID) return cd.GetID(drive, selector);
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace

DiscIdentity read_disc_identity(const pycda::Binding& cd, DWORD drive) {
    DiscIdentity id;
    try {
        if (cd.GetMediaGeneration) {
            const DWORD generation = cd.GetMediaGeneration(drive);
            if (generation != NO_VALUE) id.media_changes = generation;
        }
        if (!cd.GetTracks || !cd.GetTOC) return id;
        const DWORD count = cd.GetTracks(drive);
        if (count == NO_VALUE || count == 0) return id;
        BASS_CD_TOC toc{};
        if (!cd.GetTOC(drive, cd.TOC_LBA.value_or(0), &toc)) return id;
        id.track_count = count;
        // The clamp bounds the loop below: a count of -1 gives no entries, 120 gives 100.
        const int entries = std::clamp(cd.toc_entry_count ? cd.toc_entry_count(toc)
                                                          : static_cast<int>(toc.size / sizeof(BASS_CD_TOC_TRACK)),
                                       0, 100);
        for (int i = 0; i < entries; ++i)
            id.toc.push_back({toc.tracks[i].track, toc.tracks[i].adrcon, static_cast<int64_t>(toc.tracks[i].lba)});
        for (DWORD t = 0; t < count && cd.GetTrackLength; ++t) {
            const DWORD length = cd.GetTrackLength(drive, t);
            // Storing -1 instead of skipping keeps lengths[t] belonging to track t.
            id.lengths.push_back(length == NO_VALUE ? -1 : static_cast<int64_t>(length));
        }
        id.disc_id = disc_text(cd, drive, pycda::MUSICBRAINZ);
        id.catalog = disc_text(cd, drive, cd.UPC.value_or(pycda::UPC));
        id.present = true;
    } catch (...) {
        id.present = false;
    }
    return id;
}

void check_same_disc(const DiscIdentity& prepared, const pycda::Binding& cd, DWORD drive) {
    // The media count is part of the equality, so even the same disc reinserted fails once that
    // count differs.
    if (!(read_disc_identity(cd, drive) == prepared)) throw DiscChanged();
}

}  // namespace rip_worker
