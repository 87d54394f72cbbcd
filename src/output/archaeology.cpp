/*
 * Builds the disc report as a list of text lines, joins them and writes the file in a single call
 * at the end. The lines come from three JSON records passed in and from the album fields and track
 * list of the global `g`. Small helpers read the records so that an absent member, or an absent
 * record, turns into null and then into a default text or zero, while values of the wrong kind in
 * the checked places throw. Because the write comes last, a throw while the lines are being built
 * leaves an earlier report as it was.
 */
#include "output/archaeology.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "core/fsutil.h"
#include "core/wxg.h"
#include "output/cue_sheet.h"
#include "output/json_values.h"
#include "output/manifest.h"

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace disc_archaeology {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// One null value that lives as long as the program, so member() can return a reference even when
// there is nothing to refer to.
const ordered_json& none() {
    static const ordered_json value;
    return value;
}

// The member `key` of a record, or null when there is no such member (or no record).
const ordered_json& member(const ordered_json& record, const std::string& key) {
    // A null record is not an object either, so calls can be chained: looking up a track in an
    // absent map gives null again. The reference returned otherwise points into `record` and is
    // valid only as long as that record lives unchanged.
    if (!record.is_object()) return none();
    auto it = record.find(key);
    return it == record.end() ? none() : *it;
}

// A stored value as text, invalid UTF-8 replaced.
std::string text(const ordered_json& value) { return wxg::_text_bytes(wxg::_text(value)); }

// The elements of a list member; absent, null or anything but a list reads as no elements.
std::vector<ordered_json> list(const ordered_json& record, const std::string& key) {
    const ordered_json& v = member(record, key);
    if (!v.is_array()) return {};
    // The elements are copied, so the result does not depend on the record afterwards.
    return {v.begin(), v.end()};
}

// "1, 2, 3", or `empty_text` for an empty list.
std::string number_list(const ordered_json& record, const std::string& key, const char* empty_text) {
    const std::vector<ordered_json> items = list(record, key);
    if (items.empty()) return empty_text;
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += text(items[i]);
    }
    return out;
}

using output_files::truthy;

// A whole number that is 0 when absent or null.
std::int64_t whole(const ordered_json& value, const std::string& what) {
    return value.is_null() ? 0 : cue_sheet::_int_value(value, what);
}

// `pattern` must hold exactly one conversion, for a long long; the result is cut at 63 characters.
// "Track %02lld: " with 3 gives "Track 03: ".
std::string printf_text(const char* pattern, long long n) {
    char buf[64];
    std::snprintf(buf, sizeof buf, pattern, n);
    return buf;
}

// Tests for the member itself instead of going through member(), which would make an absent status
// and a null one look the same. Only an absent one gives "not checked".
std::string status_line(const ordered_json& report) {
    const bool present = report.is_object() && report.contains("status");
    return "Status: " + (present ? text(report.at("status")) : std::string("not checked"));
}

// The hidden track's PCM CRC-32: one text as it is; the three texts of an unstable read as
// ['AAAAAAAA', 'BBBBBBBB', 'CCCCCCCC'].
std::string crc_text(const ordered_json& crc) {
    if (!crc.is_array()) return text(crc);
    std::string out = "[";
    for (std::size_t i = 0; i < crc.size(); ++i) {
        if (i > 0) out += ", ";
        out += crc[i].is_string() ? archive_manifest::quoted_text(crc[i].get<std::string>()) : text(crc[i]);
    }
    return out + "]";
}

// Null counts as 0 and a boolean as 1 or 0; text, a list or a record throws. The message dumps the
// value with invalid UTF-8 replaced, because a strict dump would throw its own error in place of
// this one.
double rms_value(const ordered_json& value) {
    if (value.is_null()) return 0.0;
    if (value.is_number()) return value.get<double>();
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    throw std::invalid_argument("The RMS of the hidden track's pregap is not a number: " +
                                value.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Every line end (CR LF, a lone CR or a lone LF) as CR LF.
std::string crlf(std::string_view s) {
    std::string out;
    // Room for the added CRs, a sixteenth on top; a text with more line ends just makes the string
    // grow.
    out.reserve(s.size() + s.size() / 16);
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') {
            out += "\r\n";
            // Skips the LF of a CR LF pair, which would otherwise count as a second line end.
            // "a\r\nb" keeps one line end, while "a\r\r\nb" gets two.
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else if (s[i] == '\n') {
            out += "\r\n";
        } else {
            // Copying byte by byte keeps multi-byte characters whole, since no byte of a UTF-8
            // sequence equals CR or LF.
            out += s[i];
        }
    }
    return out;
}

}  // namespace

fs::path write_disc_archaeology_report(const fs::path& log_dir, const ordered_json& disc_features,
                                       const ordered_json& htoa_report, const ordered_json& deemphasis_report,
                                       const std::pair<std::string, std::string>& drive) {
    const ordered_json& f = disc_features;
    std::vector<std::string> lines;

    // Head.
    lines.emplace_back("Kerv CD Vizoro - Disc Archaeology Report");
    lines.emplace_back(41, '=');
    lines.emplace_back();
    lines.push_back("Drive: " + archive_manifest::drive_identity_text(drive.first, drive.second));
    lines.push_back("Album: " + wxg::_text_bytes(g.disctitle));
    lines.push_back("Album artist: " + wxg::_text_bytes(g.discartist));
    const std::string discid = wxg::_text_bytes(g.musicbrainz_discid);
    lines.push_back("MusicBrainz disc ID: " + (discid.empty() ? std::string("not available") : discid));
    const std::string upc = text(member(f, "upc"));
    lines.push_back("UPC/MCN: " + (upc.empty() ? std::string("not available") : upc));
    lines.push_back(std::string("Mixed-mode disc: ") + (truthy(member(f, "mixed_mode")) ? "yes" : "no"));
    lines.push_back("Audio tracks: " + number_list(f, "audio_tracks", "none reported"));
    lines.push_back("Data tracks: " + number_list(f, "data_tracks", "none"));
    lines.push_back("Pre-emphasis tracks: " + number_list(f, "pre_emphasis_tracks", "none"));
    lines.emplace_back();
    lines.emplace_back("Pregaps and indexes");
    // The count is the length of the heading above, 19 characters here, so a changed heading needs
    // a changed count.
    lines.emplace_back(19, '-');

    // One block per track: numbered by list position, looked up by physical track index.
    const ordered_json& pregaps = member(f, "pregap_bytes");
    const ordered_json& indexes = member(f, "indexes");
    const ordered_json& isrcs = member(f, "isrc");
    for (std::size_t p = 0; p < g.tracks.size(); ++p) {
        const ordered_json& record = g.tracks[p];
        // member() would read such an entry as a record with nothing in it and the report would
        // show defaults for it, so it is refused here.
        if (!record.is_object()) throw std::invalid_argument("A track record is not a record.");
        const ordered_json& index = member(record, "track_index");
        // The printed number and the lookup key can differ. The third record (p = 2) is printed as
        // "Track 03"; with a `track_index` of 3 its pregap, indexes and ISRC are looked up under
        // "3", without one under "2".
        const std::int64_t physical = index.is_null() ? static_cast<std::int64_t>(p)
                                                      : cue_sheet::_int_value(index, "The track_index of a track record");
        const std::string key = std::to_string(physical);
        // A track without a pregap entry counts as 0 bytes and still gets its line.
        const std::int64_t gap = whole(member(pregaps, key), "The pregap of a track");
        lines.push_back(printf_text("Track %02lld: pregap ", static_cast<long long>(p) + 1) +
                        cue_sheet::_cue_time_from_bytes(gap));
        const ordered_json& points = member(indexes, key);
        if (points.is_array()) {
            for (const ordered_json& e : points) {
                if (!e.is_object()) throw std::invalid_argument("An index entry is not a record.");
                // An absent number or LBA reads as 0: an entry with only an `lba` of 150 gives "
                // Index 00: LBA 150".
                const long long number = whole(member(e, "index"), "An index number");
                const long long lba = whole(member(e, "lba"), "An index LBA");
                // Large enough for any two values: 14 fixed characters and at most 20 for each
                // 64-bit number.
                char buf[96];
                std::snprintf(buf, sizeof buf, "  Index %02lld: LBA %lld", number, lba);
                lines.emplace_back(buf);
            }
        }
        const std::string isrc = text(member(isrcs, key));
        lines.push_back("  ISRC: " + (isrc.empty() ? std::string("not available") : isrc));
    }

    // CD-Text, keys in ascending order (byte order of UTF-8 is code point order).
    lines.emplace_back();
    lines.emplace_back("CD-TEXT");
    lines.emplace_back(7, '-');
    const ordered_json& cdtext = member(f, "cdtext");
    if (cdtext.is_object() && !cdtext.empty()) {
        std::vector<std::string> keys;
        // ordered_json keeps members in insertion order, so the names are sorted in a list of
        // their own and the record stays untouched.
        for (auto it = cdtext.begin(); it != cdtext.end(); ++it) keys.push_back(it.key());
        std::sort(keys.begin(), keys.end());
        // The lookup uses the name as stored; only the printed copy goes through _text_bytes,
        // since a changed name might not be found and at() would throw.
        for (const std::string& k : keys) lines.push_back(wxg::_text_bytes(k) + ": " + text(cdtext.at(k)));
    } else {
        lines.emplace_back("(No CD-TEXT reported.)");
    }

    // The hidden track.
    lines.emplace_back();
    lines.emplace_back("Hidden Track One Audio (HTOA)");
    lines.emplace_back(29, '-');
    lines.push_back(status_line(htoa_report));
    const std::string htoa_path = text(member(htoa_report, "path"));
    // Unlike the UPC or an ISRC, an absent path gets no default text; the line is left out.
    if (!htoa_path.empty()) lines.push_back("Extracted file: " + htoa_path);
    const ordered_json& crc = member(htoa_report, "crc32");
    if (truthy(crc)) lines.push_back("PCM CRC32: " + crc_text(crc));
    const ordered_json& analysis = member(htoa_report, "analysis");
    if (truthy(analysis) && analysis.is_object()) {
        const ordered_json& peak = member(analysis, "peak");
        const ordered_json& nonzero = member(analysis, "nonzero_samples");
        char rms[64];
        // Only the RMS is rounded, to two decimals; peak and sample count are printed as stored,
        // or as 0 when null. A peak of 12 and an RMS of 3.456 with no count give "peak 12; RMS
        // 3.46; non-zero samples 0".
        std::snprintf(rms, sizeof rms, "%.2f", rms_value(member(analysis, "rms")));
        lines.push_back("Pregap activity: peak " + (peak.is_null() ? std::string("0") : text(peak)) + "; RMS " +
                        rms + "; non-zero samples " + (nonzero.is_null() ? std::string("0") : text(nonzero)));
    }

    // The de-emphasised playback copies.
    lines.emplace_back();
    lines.emplace_back("Pre-emphasis playback derivatives");
    lines.emplace_back(33, '-');
    lines.push_back(status_line(deemphasis_report));
    // The loop keeps the returned vector alive until it ends, so `file` stays valid. With no
    // files, the status line stands alone.
    for (const ordered_json& file : list(deemphasis_report, "files")) {
        if (!file.is_object()) throw std::invalid_argument("A de-emphasised file entry is not a record.");
        const long long track = whole(member(file, "track"), "A de-emphasised track number");
        lines.push_back(printf_text("Track %02lld: ", track) + text(member(file, "path")));
    }

    // How to read it.
    lines.emplace_back();
    lines.emplace_back("Interpretation");
    lines.emplace_back(14, '-');
    lines.emplace_back("The archival track files preserve the samples Kerv verified from the CD.");
    lines.emplace_back("De-emphasized files, when present, are separate playback derivatives and are not archival masters.");
    lines.emplace_back(
        "HTOA is only labelled as audio when Kerv reads the first-track pregap and detects sustained non-silent samples.");

    // Every line, the last one included, gets a plain LF here; crlf() then converts these together
    // with any line ends inside the values in one pass.
    std::string body;
    for (const std::string& line : lines) {
        body += line;
        body += '\n';
    }
    const fs::path out = log_dir / REPORT_NAME;
    kerv::fsutil::atomic_write(out, std::string(kBom) + crlf(body), false);
    return out;
}

}  // namespace disc_archaeology
