/*
 * Turns a drive's table of contents into a disc identity, puts a read offset on the drive, fetches
 * the database record and later words the verdict for each pass. Preparation runs once and fills a
 * context; a step that fails leaves its field unset and its cause in the status text, unless it
 * throws. The verdict code then needs only that context and the pass record: an unset offset means
 * skipped, an unset record means nothing to compare with. Offsets found online are kept in the
 * global settings, so a later rip with the same drive key can do without the request.
 */
#include "reading/ar_context.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <stdexcept>

#include "core/errors.h"
#include "core/wxg.h"
#include "reading/drive_identity.h"
#include "reading/drive_offsets.h"

namespace accuraterip {

namespace {

// The CD layer counts track 1 of an ordinary disc from 0; AccurateRip counts absolute sectors.
constexpr int64_t LBA_TO_ABSOLUTE = 150;
constexpr int TOC_LEADOUT_TRACK = 170;
constexpr int64_t SECTOR_BYTES = 2352;
// Why a pass whose sums cover no frame has no verdict.
constexpr const char* TOO_SHORT = "track too short for AccurateRip";

int toc_entries(const pycda::Binding& cd, const BASS_CD_TOC& toc) {
    const int count = cd.toc_entry_count ? cd.toc_entry_count(toc)
                                         : static_cast<int>(toc.size / sizeof(BASS_CD_TOC_TRACK));
    // The table has room for 99 tracks and the lead-out, so the clamp keeps the caller's loop
    // inside the array. A negative count becomes an empty table.
    return std::clamp(count, 0, 100);
}

// The drive's track count as a signed number (the failure value -1 stays -1); 0 when the call is
// missing or raises.
int64_t track_count(const pycda::Binding& cd, DWORD drive) {
    try {
        if (cd.GetTracks) return static_cast<int32_t>(cd.GetTracks(drive));
    } catch (...) {
    }
    return 0;
}

// The track's length in bytes; 0 when the call is missing, raises or reports its failure value.
int64_t track_length(const pycda::Binding& cd, DWORD drive, DWORD track) {
    try {
        if (cd.GetTrackLength) {
            const DWORD length = cd.GetTrackLength(drive, track);
            if (length != 0xFFFFFFFFu) return length;
        }
    } catch (...) {
    }
    return 0;
}

// Sets the drive's read offset; false when the drive refuses it or the binding has no such call.
bool set_offset(const pycda::Binding& cd, DWORD drive, int offset) {
    return cd.SetOffset && cd.SetOffset(drive, offset);
}

// Without a known offset the drive reads with offset 0, set explicitly: an offset that an earlier
// rip set must not shift this rip's audio. The drive's answer changes nothing further.
void clear_offset(const pycda::Binding& cd, DWORD drive) { (void)set_offset(cd, drive, 0); }

}  // namespace

TocIdentity toc_identity(const pycda::Binding& cd, const pybass::Bass& bass, DWORD drive) {
    BASS_CD_TOC toc{};
    if (!cd.GetTOC || !cd.GetTOC(drive, cd.TOC_LBA.value_or(0), &toc)) {
        // Code -1 stands in when the binding has no error call, so the message can still be
        // formed.
        const int code = bass.BASS_ErrorGetCode ? bass.BASS_ErrorGetCode() : -1;
        throw kerv::IoError("Could not read LBA TOC for AccurateRip (BASS error " + std::to_string(code) + ")");
    }
    const DWORD data_bit =
        cd.BASS_CD_TOC_CON_DATA_opt ? *cd.BASS_CD_TOC_CON_DATA_opt : cd.TOC_CON_DATA.value_or(pycda::TOC_CON_DATA);

    std::vector<int64_t> all_starts, audio_starts, audio_tracks;
    std::optional<int64_t> leadout;
    bool mixed = false;
    const int count = toc_entries(cd, toc);
    for (int i = 0; i < count; ++i) {
        const BASS_CD_TOC_TRACK& e = toc.tracks[i];
        // The lead-out ends the walk and is kept out of the start lists, so the last start stays
        // that of a real track.
        if (e.track == TOC_LEADOUT_TRACK) {
            leadout = e.lba;
            break;
        }
        all_starts.push_back(e.lba);
        if (e.adrcon & data_bit) {
            mixed = true;
        } else {
            audio_starts.push_back(e.lba);
            // The number stored is the entry's position i, not e.track, because the rest of the
            // program addresses tracks by this 0-based position.
            audio_tracks.push_back(i);
        }
    }
    // Rejects an empty table as well as a data-only disc. Past this check all_starts holds at
    // least one entry, which the back() call below relies on.
    if (audio_starts.empty()) throw std::invalid_argument("CD TOC contains no audio tracks");
    if (!leadout) {
        const int64_t tracks = track_count(cd, drive);
        if (tracks <= 0) throw std::invalid_argument("CD TOC did not contain a lead-out entry");
        // Tracks are numbered from 0 in this call, so a disc of 12 tracks is asked for track 11.
        const int64_t length = track_length(cd, drive, static_cast<DWORD>(tracks - 1));
        if (length <= 0)
            throw std::invalid_argument("CD TOC did not contain a lead-out entry and final track length was unavailable");
        // Rounds the byte length up to whole sectors. A last track starting at 1000 with 4705
        // bytes gives (4705 + 2351) / 2352 = 3 sectors, so the lead-out is 1003, and 1153 once the
        // 150 is added below.
        leadout = all_starts.back() + (length + SECTOR_BYTES - 1) / SECTOR_BYTES;
    }
    // The shift comes after the fallback above, which works on the CD layer's own scale. Starts
    // and lead-out must all move by the same 150, or the last track's length in the identity would
    // change.
    for (int64_t& a : all_starts) a += LBA_TO_ABSOLUTE;
    for (int64_t& a : audio_starts) a += LBA_TO_ABSOLUTE;
    return {make_disc_id(audio_starts, all_starts, *leadout + LBA_TO_ABSOLUTE), mixed, std::move(audio_tracks)};
}

std::pair<DiscId, bool> _toc_for_accuraterip(const pycda::Binding& cd, const pybass::Bass& bass, DWORD drive) {
    const TocIdentity toc = toc_identity(cd, bass, drive);
    return {toc.disc, toc.mixed};
}

std::pair<DiscId, bool> _toc_for_accuraterip(DWORD drive) {
    return _toc_for_accuraterip(pycda::get(), pybass::get(), drive);
}

AccurateRipContext prepare_accuraterip(const pycda::Binding& cd, const pybass::Bass& bass, DWORD drive,
                                       const secure_read::StopCallback& stop, HttpSession* session) {
    AccurateRipContext ctx;
    // A setting that was never stored counts as switched on.
    ctx.enabled = g.accuraterip_enabled.value_or(true);
    if (!ctx.enabled) {
        clear_offset(cd, drive);
        return ctx;
    }

    // Stands outside the try blocks on purpose: an unreadable table ends the preparation with an
    // exception instead of a status text.
    TocIdentity toc = toc_identity(cd, bass, drive);
    const DiscId disc = toc.disc;
    ctx.disc = disc;
    ctx.mixed = toc.mixed;
    ctx.audio_tracks = std::move(toc.audio_tracks);

    const auto [vendor, product] = _drive_identity(&cd);
    const std::string key = drive_key(vendor, product);

    Network network;
    network.session = session;
    // The lambda holds a reference to the caller's callback, so this Network must not outlive the
    // call. The global stop flag is looked at first, and an empty callback means no further
    // condition.
    network.cancelled = [&stop] { return g.stop.load() != 0 || (stop && stop()); };
    auto check_stop = [&] {
        if (network.cancelled()) throw kerv::InterruptedError();
    };

    // Works on a copy of the settings map. It is written back whole, and only after a lookup has
    // produced an offset; that entry then replaces an implausible one under the same key.
    std::map<std::string, int> offsets = g.drive_offsets.value_or(std::map<std::string, int>{});
    std::optional<int> offset;
    // A stored offset beyond the plausible range is ignored: the page is asked instead.
    if (auto it = offsets.find(key); it != offsets.end() && plausible_drive_offset(it->second)) offset = it->second;

    if (!offset) {
        check_stop();
        try {
            offset = lookup_drive_offset(vendor, product, DEFAULT_TIMEOUT_S, network);
        } catch (const HttpCancelled&) {
            // Cancelling is not a failed lookup: it must end the rip, whereas the errors caught
            // below only switch the comparison off.
            throw kerv::InterruptedError();
        } catch (const std::exception& e) {
            ctx.status = std::string("offset lookup failed: ") + e.what();
            clear_offset(cd, drive);
            return ctx;
        }
        if (offset) {
            offsets[key] = *offset;
            g.drive_offsets = offsets;
        }
    }
    // Reached without an offset when the lookup finished normally but had no value for this drive.
    if (!offset) {
        ctx.status = STATUS_NOT_CONFIGURED;
        clear_offset(cd, drive);
        return ctx;
    }

    if (!set_offset(cd, drive, *offset)) {
        ctx.status = "BASSCD rejected drive offset " + std::to_string(*offset);
        // ctx.offset is still unset here, so each verdict of this rip becomes "skipped" with the
        // status above as its reason.
        clear_offset(cd, drive);
        return ctx;
    }
    // From here on the drive keeps its offset even if the database request fails, so the audio is
    // still read with the correction.
    ctx.offset = *offset;

    check_stop();
    try {
        ctx.responses = fetch_database(disc, DEFAULT_TIMEOUT_S, network);
        // An empty result is a normal answer, meaning the disc has no record; failures of the
        // request arrive as exceptions.
        ctx.status = ctx.responses ? STATUS_READY : STATUS_NOT_IN_DATABASE;
    } catch (const HttpCancelled&) {
        throw kerv::InterruptedError();
    } catch (const std::exception& e) {
        ctx.responses.reset();
        ctx.status = std::string("database lookup failed: ") + e.what();
    }
    return ctx;
}

AccurateRipContext prepare_accuraterip(DWORD drive, const secure_read::StopCallback& stop) {
    return prepare_accuraterip(pycda::get(), pybass::get(), drive, stop);
}

std::optional<ArTrackPlace> ar_track_place(const AccurateRipContext* arctx, int64_t physical) {
    if (!arctx || !arctx->disc) return std::nullopt;
    const auto& audio = arctx->audio_tracks;
    // The position in the list is the answer. With audio tracks {1, 2, 3} after a data track 0,
    // physical track 2 gets index 1 and count 3, while physical track 0 gets nullopt.
    const auto it = std::find(audio.begin(), audio.end(), physical);
    if (it == audio.end()) return std::nullopt;
    return ArTrackPlace{static_cast<int64_t>(it - audio.begin()), static_cast<int64_t>(audio.size())};
}

std::pair<std::string, int> _ar_track_result(const AccurateRipContext* arctx, int64_t track_index,
                                             const secure_read::PassRecord& pass_data) {
    // The tests run from the widest cause to the narrowest: no usable offset, no record, no summed
    // frame, and only then the checksums. A null context is accepted and reads as "not
    // configured".
    if (!arctx || !arctx->offset) {
        const std::string status = arctx && !arctx->status.empty() ? arctx->status : "not configured";
        return {"AccurateRip: skipped (" + status + ")", 0};
    }
    if (!arctx->responses) {
        const std::string status = !arctx->status.empty() ? arctx->status : "disc not in database";
        return {"AccurateRip: " + status, 0};
    }
    // Must come before the comparison, since sums over no frame are not evidence of anything. A
    // pass that carries no span at all is not stopped here and goes on to the match.
    if (pass_data.ar_span && pass_data.ar_span->first >= pass_data.ar_span->second)
        return {"AccurateRip: skipped (" + std::string(TOO_SHORT) + ")", 0};
    const auto match = match_track(arctx->responses, track_index, pass_data.arv1, pass_data.arv2);
    // A match with confidence 0 has no rip behind it and is reported like no match.
    if (!match || match->confidence == 0) return {"AccurateRip: mismatch", 0};
    return {"AccurateRip: VERIFIED (confidence " + std::to_string(match->confidence) + ")", match->confidence};
}

std::vector<std::pair<int64_t, int64_t>> _ar_uncovered(const secure_read::PassRecord& pass, int64_t track_length) {
    std::vector<std::pair<int64_t, int64_t>> out;
    if (!pass.ar_span || track_length <= 0) return out;
    const auto [begin, end] = *pass.ar_span;
    // An empty span covers nothing, so the whole track is returned as one range instead of two
    // that could overlap.
    if (begin >= end) {
        out.emplace_back(0, track_length);
        return out;
    }
    // Both ends are clamped to the track. For 10000 bytes and a span of [2000, 9000) the result is
    // [0, 2000) and [9000, 10000); a span of [0, 10000) gives no range.
    if (begin > 0) out.emplace_back(0, std::min(begin, track_length));
    if (end < track_length) out.emplace_back(std::max<int64_t>(end, 0), track_length);
    return out;
}

std::pair<std::string, int> _ar_edge_unconfirmed(int confidence) {
    return {"AccurateRip: matched except the uncovered edge (confidence " + std::to_string(confidence) + ")", 0};
}

std::string _crc_text(std::optional<int64_t> value) {
    if (!value) return "--------";
    // Eight digits and the terminating null.
    char buffer[9];
    // Masking keeps the text at eight digits for any input: 0x1ABCDEF01 prints as ABCDEF01 and -1
    // as FFFFFFFF.
    std::snprintf(buffer, sizeof buffer, "%08X", static_cast<unsigned>(static_cast<uint64_t>(*value) & 0xFFFFFFFFu));
    return buffer;
}

std::string _quality_label(bool c2_supported, int64_t c2_errors, bool repeated) {
    // Without a matching repeat read nothing else counts, whatever C2 says. After that, c2_errors
    // is looked at only if the drive supports C2, so its value is irrelevant otherwise.
    if (!repeated) return "UNVERIFIED";
    if (!c2_supported) return "SECURE: repeat-read checksum matched; drive has no C2 reporting";
    if (c2_errors == 0) return "SECURE: repeat-read checksum matched; accepted read C2 clean";
    return "SECURE: repeat-read checksum matched after retry";
}

}  // namespace accuraterip
