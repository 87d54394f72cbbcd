/*
 * Turns the outcome of ripping one track into three forms: the tag set for the encoder, a result
 * record that goes to JSON and back, and a block of lines for the rip log. A track takes the
 * shortcut, secure, normal or resumed path, and the result and block functions of one path must
 * tell the same story, so they share the small wording helpers at the top. Outside text is
 * repaired differently for JSON, for tags and for log lines. Album data and disc features come
 * from the shared `g`, which has to be filled before the tags are built.
 */
#include "rip/rip_records.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <limits>

#include "core/textutil.h"
#include "output/rip_log.h"
#include "reading/ar_context.h"

namespace rip_records {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// printf into a std::string; the formats here are ours and short.
template <typename... Args>
std::string format(const char* fmt, Args... args) {
    // The first call only measures; n does not count the ending NUL. The arguments pass through C
    // varargs, so callers hand over c_str() and cast 64-bit numbers to long long to match %lld.
    const int n = std::snprintf(nullptr, 0, fmt, args...);
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    // The size is one more than the string's length so that snprintf can put its NUL on the
    // string's own terminator. With out.size() alone the last character would be cut.
    std::snprintf(out.data(), out.size() + 1, fmt, args...);
    return out;
}

// Any value as valid UTF-8 text: `_text`, then invalid bytes replaced by U+FFFD.
std::string clean_text(const json& value) { return wxg::_text_bytes(wxg::_text(value)); }
// Text already held as a string takes this overload; without it the argument would convert to a
// json value and go through _text first.
std::string clean_text(const std::string& value) { return wxg::_text_bytes(value); }

// A tag value: valid UTF-8 without NUL characters. The encoder gets each tag as one element of
// its argument list, where a NUL ends the text: the file would hold a cut value, its check would
// fail and with it the whole rip.
std::string tag_value(std::string text) {
    std::string out = wxg::_text_bytes(text);
    // NUL is valid UTF-8, so repairing invalid bytes does not remove it and it needs a step of its
    // own.
    std::erase(out, '\0');
    return out;
}

// A track record's member as a tag value; empty when the member is missing.
std::string track_text(const wxg::TrackRecord& track, const char* key) {
    if (!track.is_object()) return {};
    const auto it = track.find(key);
    return it == track.end() ? std::string() : tag_value(wxg::_text(json(*it)));
}

// A value from outside (a title, an error text) as one log line's worth of text: every line
// break and control character becomes a blank. The rip log is joined with LF, so a title holding
// a line break would otherwise start a line of its own, and a crafted title could pass for a
// "Result:" line of the audit trail.
std::string log_value(const std::string& text) {
    // Repairing comes first because the loop recognises characters by their UTF-8 byte patterns.
    const std::string valid = wxg::_text_bytes(text);
    std::string out;
    out.reserve(valid.size());
    // Works on bytes: plain controls take one, C1 controls two (C2 80 to C2 9F), the Unicode
    // separators three (E2 80 A8 and E2 80 A9). Each character found becomes one blank, so a CR LF
    // pair leaves two. C2 A0, the no-break space, lies past the range and is kept.
    for (size_t i = 0; i < valid.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(valid[i]);
        if (c < 0x20 || c == 0x7F) {
            out.push_back(' ');
        } else if (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
            out.push_back(' ');  // C1 controls, NEL (U+0085) among them
            // The second byte belongs to the character just replaced; copied on its own it would
            // be a stray continuation byte and make the text invalid.
            ++i;
        } else if (c == 0xE2 && i + 2 < valid.size() && static_cast<unsigned char>(valid[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(valid[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(valid[i + 2]) == 0xA9)) {
            out.push_back(' ');  // U+2028 line separator, U+2029 paragraph separator
            i += 2;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// The number is padded to at least two digits: 3 gives "Track 03", 100 gives "Track 100".
// log_value has already turned any NUL into a blank, so c_str() cannot end the title early.
std::string heading(int64_t display_number, const std::string& title) {
    return format("Track %02lld: %s", static_cast<long long>(display_number), log_value(title).c_str());
}

// An indented line: two blanks, the label, the value made safe for one line.
std::string line(const char* label, const std::string& value) {
    return "  " + std::string(label) + log_value(value);
}

std::string or_default(const std::string& value, const char* def) { return value.empty() ? def : value; }

// An empty status reads as "verified". Result records and log blocks both take their wording from
// here, so they agree.
std::string integrity_text(const verify_output::OutputCheck& check) { return or_default(check.status, "verified"); }

std::string telemetry_line(const secure_read::PassRecord& pass) {
    const auto& t = pass.telemetry;
    return format("  First-pass read: %.2fx average, %.2fx peak sampled, %.2fs", t.average_x, t.peak_x, t.seconds);
}

// The four lines every read-and-verified track ends its evidence with.
void append_output_lines(std::vector<std::string>& block, const verify_output::OutputCheck& check) {
    block.push_back(line("Output integrity: ", integrity_text(check)));
    block.push_back(line("Output verifier: ", or_default(check.method, "unknown")));
    block.push_back(format("  Tags verified: %lld/%lld", static_cast<long long>(check.tags_verified),
                           static_cast<long long>(check.tags_checked)));
    block.push_back(line("Artwork: ", or_default(check.artwork, "not expected")));
}

// A missing decision and an empty one mean the same. The result record and the log block both ask
// here, which keeps their wording equal.
std::string decision_text(const block_rescue::RescueVerdict& verdict) {
    return verdict.decision && !verdict.decision->empty() ? *verdict.decision : "whole-track consensus";
}

// A stored integer member read with a default: whole numbers as they are, other finite numbers
// truncated, anything else the default.
int64_t stored_integer(const json& record, const char* key, int64_t def) {
    const auto it = record.find(key);
    if (it == record.end()) return def;
    if (it->is_number_integer()) return it->get<int64_t>();
    if (it->is_number_float()) {
        const double d = it->get<double>();
        // Casting a double outside the int64_t range is undefined, hence the bounds. The largest
        // int64_t rounds up to 2^63 as a double, which no longer fits, so that comparison must be
        // strict. 3.9 gives 3, -3.9 gives -3, and 1e19 gives the default.
        if (std::isfinite(d) && d > static_cast<double>(std::numeric_limits<int64_t>::min()) &&
            d < static_cast<double>(std::numeric_limits<int64_t>::max()))
            return static_cast<int64_t>(d);
    }
    return def;
}

// The default replaces only a missing or null member; text stored as empty stays empty. Values of
// other types are turned into text, not refused.
std::string stored_text(const json& record, const char* key, const std::string& def = {}) {
    const auto it = record.find(key);
    if (it == record.end() || it->is_null()) return def;
    return clean_text(*it);
}

}  // namespace

// Widening to 64 bits keeps a CRC of 0x80000000 or more positive. An unset value is passed on as
// unset, so it stays distinct from a CRC of 0.
std::string crc_text(std::optional<uint32_t> value) {
    return accuraterip::_crc_text(value ? std::optional<int64_t>(*value) : std::nullopt);
}

// The argument counts from 0 while the stored list counts from 1, so physical track 0 looks for 1.
// Missing features, a missing list or one that is not an array give false.
bool is_pre_emphasis_track(int64_t physical_track) {
    if (!g.disc_features || !g.disc_features->is_object()) return false;
    const auto it = g.disc_features->find("pre_emphasis_tracks");
    if (it == g.disc_features->end() || !it->is_array()) return false;
    const int64_t wanted = physical_track + 1;
    for (const auto& n : *it) {
        if (n.is_number_integer()) {
            // Each number is compared in the signedness it is stored with, since a huge unsigned
            // value read as signed would wrap. The check for wanted >= 0 is needed for the
            // opposite case: -1 cast to unsigned becomes 18446744073709551615 and could equal a
            // stored number.
            if (n.is_number_unsigned() ? n.get<uint64_t>() == static_cast<uint64_t>(wanted) && wanted >= 0
                                       : n.get<int64_t>() == wanted)
                return true;
        } else if (n.is_number_float() && n.get<double>() == static_cast<double>(wanted)) {
            // A whole number stored as a float still counts: 3.0 matches 3, while 3.5 matches no
            // track.
            return true;
        }
    }
    return false;
}

// Two positions are needed: list_position gives the number shown, physical_track finds the
// pre-emphasis flag on the disc. Both count from 0, so list position 2 of 12 becomes "3/12". Tags
// without a value are kept with empty text, so the set of keys is the same for each track.
ordered_json build_tag_metadata(const wxg::TrackRecord& track, int64_t list_position, int64_t total_tracks,
                                int64_t physical_track) {
    const int64_t display_number = list_position + 1;
    // The album fields always exist in `g`, so their defaults ("Unknown Artist", "Unknown
    // Album", 1) are those of the record itself: an album field set to empty text stays empty.
    const std::string disc_artist = tag_value(g.discartist);
    // The track's own value wins; the album value fills in when the member is missing or empty.
    // Blanks alone count as a value here, unlike in the title.
    const auto own_or = [&](const char* key, const std::string& album_value) {
        std::string v = track_text(track, key);
        return v.empty() ? album_value : v;
    };

    ordered_json m = ordered_json::object();
    // A blank title counts as none, as in the file name.
    const std::string own_title = track_text(track, "title");
    // Stripping serves only the test. A title that has other characters is written with its outer
    // blanks as they are.
    m["title"] = kerv::textutil::strip(own_title).empty()
                     ? format("Track %02lld", static_cast<long long>(display_number))
                     : own_title;
    m["artist"] = own_or("artist", disc_artist);
    // Stays the disc's artist even when the track names its own, so the tracks of a compilation
    // share one album artist.
    m["album_artist"] = disc_artist;
    m["album"] = own_or("album", tag_value(g.disctitle));
    m["track"] = format("%lld/%lld", static_cast<long long>(display_number), static_cast<long long>(total_tracks));
    m["disc"] = format("%d/%d", g.discnumber, g.disctotal);
    m["genre"] = own_or("genre", tag_value(g.discgenre));
    // The names differ on purpose of lookup: the track record holds "year", the tag is called
    // "date".
    m["date"] = own_or("year", tag_value(g.discyear));
    // No album value stands in for the ISRC, nor for the recording and artist IDs below; they stay
    // empty when the track has none.
    m["isrc"] = track_text(track, "isrc");
    m["barcode"] = tag_value(g.barcode);
    m["label"] = tag_value(g.label);
    m["catalog_number"] = tag_value(g.catalog_number);
    m["musicbrainz_releaseid"] = tag_value(g.musicbrainz_releaseid);
    m["musicbrainz_releasegroupid"] = tag_value(g.musicbrainz_releasegroupid);
    m["musicbrainz_recordingid"] = track_text(track, "musicbrainz_recordingid");
    m["musicbrainz_artistid"] = track_text(track, "musicbrainz_artistid");
    m["musicbrainz_albumartistid"] = tag_value(g.musicbrainz_albumartistid);
    m["musicbrainz_discid"] = tag_value(g.musicbrainz_discid);
    m["kerv_pre_emphasis"] = is_pre_emphasis_track(physical_track) ? "1" : "";
    return m;
}

ordered_json to_json(const RescueEvidence& rescue) {
    ordered_json j = ordered_json::object();
    j["unstable_ranges"] = clean_text(rescue.unstable_ranges);
    j["targeted_reads"] = rescue.targeted_reads;
    j["decision"] = clean_text(rescue.decision);
    return j;
}

// Text is repaired before it is stored because the JSON library by default throws on invalid UTF-8
// when the value is written out as text.
ordered_json to_json(const RipResult& r) {
    ordered_json j = ordered_json::object();
    j["track"] = r.track;
    j["title"] = clean_text(r.title);
    j["archive_status"] = clean_text(r.archive_status);
    j["accuraterip"] = clean_text(r.accuraterip);
    j["accuraterip_confidence"] = r.accuraterip_confidence;
    j["local"] = clean_text(r.local);
    j["c2"] = clean_text(r.c2);
    j["output_integrity"] = clean_text(r.output_integrity);
    // The two optional members are written only when set, so a reader can tell "not recorded" from
    // a recorded value such as false.
    if (r.rescue) j["rescue"] = to_json(*r.rescue);
    if (r.pre_emphasis) j["pre_emphasis"] = *r.pre_emphasis;
    j["crc32"] = clean_text(r.crc32);
    j["path"] = clean_text(r.path);
    return j;
}

// Reads back what to_json wrote, member by member. A missing or unusable member gets its default
// without spoiling the others, and anything but an object gives a default record.
RipResult rip_result_from_json(const json& stored) noexcept {
    RipResult r;
    try {
        if (!stored.is_object()) return r;
        r.track = stored_integer(stored, "track", 0);
        r.title = stored_text(stored, "title");
        r.archive_status = stored_text(stored, "archive_status");
        r.accuraterip = stored_text(stored, "accuraterip");
        r.accuraterip_confidence = stored_integer(stored, "accuraterip_confidence", 0);
        r.local = stored_text(stored, "local");
        r.c2 = stored_text(stored, "c2");
        r.output_integrity = stored_text(stored, "output_integrity");
        const auto rescue = stored.find("rescue");
        if (rescue != stored.end() && rescue->is_object()) {
            RescueEvidence e;
            e.unstable_ranges = stored_text(*rescue, "unstable_ranges", "none");
            e.targeted_reads = stored_integer(*rescue, "targeted_reads", 0);
            e.decision = stored_text(*rescue, "decision");
            // Assigned only once all three members are read, so an exception midway leaves the
            // rescue unset, not half filled.
            r.rescue = e;
        }
        const auto pre = stored.find("pre_emphasis");
        // Only a real boolean is taken. Anything else leaves the value unset, and to_json then
        // omits the member again.
        if (pre != stored.end() && pre->is_boolean()) r.pre_emphasis = pre->get<bool>();
        r.crc32 = stored_text(stored, "crc32");
        r.path = stored_text(stored, "path");
    } catch (...) {
        // Only an allocation can fail above; what was read so far stands.
    }
    return r;
}

// For a track accepted on its first pass. The archive status and the "clean" C2 text are fixed and
// no error count is looked at, so the caller must already have established the AccurateRip match
// and a pass without C2 errors.
RipResult shortcut_result(const TrackFacts& facts, const secure_read::PassRecord& first, bool first_c2_supported,
                          const ArVerdict& first_ar, const std::optional<EdgeEvidence>& edge) {
    RipResult r;
    r.track = facts.display_number;
    r.title = facts.title;
    r.archive_status = "ARCHIVE VERIFIED";
    r.accuraterip = first_ar.text;
    r.accuraterip_confidence = first_ar.confidence;
    r.local = SHORTCUT_QUALITY;
    r.c2 = first_c2_supported ? "clean" : "unsupported";
    r.output_integrity = integrity_text(facts.output_check);
    // Rescue evidence is present on this path even though no rescue ran. With edge evidence its
    // reads are counted as targeted reads; without it the count is 0.
    r.rescue = edge ? RescueEvidence{"none", edge->reads, SHORTCUT_EDGE_DECISION}
                    : RescueEvidence{"none", 0, "AccurateRip first-pass match"};
    r.pre_emphasis = facts.pre_emphasis;
    r.crc32 = crc_text(first.crc32);
    r.path = facts.path;
    return r;
}

// `committed` is the pass whose audio was accepted, `evidence` what was gathered over the passes.
// The C2 text counts the accepted pass alone: 3 bad frames give "3 frame(s)". Errors seen across
// all passes appear only in secure_block.
RipResult secure_result(const TrackFacts& facts, const secure_read::PassRecord& committed,
                        const SecureEvidence& evidence, const ArVerdict& ar) {
    RipResult r;
    r.track = facts.display_number;
    r.title = facts.title;
    r.archive_status = rip_log::_archive_status(evidence.quality, ar.text, ar.confidence);
    r.accuraterip = ar.text;
    r.accuraterip_confidence = ar.confidence;
    r.local = evidence.quality;
    if (evidence.c2_any_supported) {
        r.c2 = committed.c2_error_frames == 0
                   ? std::string("clean")
                   : format("%lld frame(s)", static_cast<long long>(committed.c2_error_frames));
    } else {
        r.c2 = "unsupported";
    }
    r.output_integrity = integrity_text(facts.output_check);
    // Uses the same defaults as secure_block, so the record and the log name the same ranges and
    // decision.
    r.rescue = RescueEvidence{or_default(evidence.rescue_info.ranges, "none"), evidence.rescue_info.targeted_reads,
                              decision_text(evidence.rescue_info)};
    r.pre_emphasis = facts.pre_emphasis;
    r.crc32 = crc_text(evidence.accepted_crc);
    r.path = facts.path;
    return r;
}

// For a single pass without C2 checking. Neither rescue nor pre_emphasis is set here.
RipResult normal_result(const TrackFacts& facts, const secure_read::PassRecord& first, const ArVerdict& ar) {
    RipResult r;
    r.track = facts.display_number;
    r.title = facts.title;
    r.archive_status = rip_log::_archive_status(NORMAL_QUALITY, ar.text, ar.confidence);
    r.accuraterip = ar.text;
    r.accuraterip_confidence = ar.confidence;
    r.local = NORMAL_QUALITY;
    r.c2 = "not checked";
    r.output_integrity = integrity_text(facts.output_check);
    r.crc32 = crc_text(first.crc32);
    r.path = facts.path;
    return r;
}

// Keeps the stored record, including members this code does not know, and replaces only the number
// and path with those of the current run. A stored value that is not an object yields a record
// with just these two.
ordered_json resumed_result(const ordered_json& stored, int64_t display_number, const std::string& path) {
    ordered_json r = stored.is_object() ? stored : ordered_json::object();
    r["track"] = display_number;
    r["path"] = clean_text(path);
    return r;
}

std::string resumed_quality_label(const ordered_json& record) {
    // The ordered record is converted to a plain json for stored_text; the member order lost in
    // that copy does not matter for a lookup.
    std::string local = record.is_object() ? stored_text(record, "local") : std::string();
    return local.empty() ? std::string(RESUMED_QUALITY) : local;
}

// The text states that the SHA-256 matched but nothing is checked here, so the caller must have
// done it before.
std::vector<std::string> resumed_block(int64_t display_number) {
    return {format("Track %02lld: resumed from checkpoint; existing file SHA-256 verified.",
                   static_cast<long long>(display_number)),
            ""};
}

// At least one of the two counts must be above zero, because the last branch does not test its
// own. Counts of 1 and 1 give "the first 1 and the last 1 sector"; 5 and 0 give "the first 5
// sectors".
std::string edge_line(const EdgeEvidence& edge) {
    auto sectors = [](int64_t n) {
        return format("%lld sector%s", static_cast<long long>(n), n == 1 ? "" : "s");
    };
    std::string where;
    if (edge.first_sectors > 0 && edge.last_sectors > 0)
        where = format("the first %lld and the last ", static_cast<long long>(edge.first_sectors)) +
                sectors(edge.last_sectors);
    else if (edge.first_sectors > 0)
        where = "the first " + sectors(edge.first_sectors);
    else
        where = "the last " + sectors(edge.last_sectors);
    // Stands for any outcome other than the three tested below.
    const char* outcome = "could not be read again";
    using Outcome = EdgeEvidence::Outcome;
    if (edge.outcome == Outcome::identical) outcome = "read again at 4x: identical to the first pass byte for byte";
    else if (edge.outcome == Outcome::differed) outcome = "read again at 4x: not identical to the first pass";
    else if (edge.outcome == Outcome::c2_errors) outcome = "read again at 4x: C2 errors reported";
    return "  Uncovered edge: " + where + ", outside the AccurateRip sums, " + outcome;
}

std::vector<std::string> shortcut_block(const TrackFacts& facts, const secure_read::PassRecord& first,
                                        bool first_c2_supported, const ArVerdict& first_ar,
                                        const std::optional<EdgeEvidence>& edge) {
    // The zero C2 count is fixed text and rests on the same precondition as shortcut_result. The
    // AccurateRip text goes through line() with an empty label, which gives it the indent and
    // keeps it on one line.
    std::vector<std::string> block{
        heading(facts.display_number, facts.title),
        format("  PCM bytes: %lld", static_cast<long long>(first.bytes)),
        "  Accepted CRC32: " + crc_text(first.crc32),
        std::string("  C2 reporting: ") + (first_c2_supported ? "yes" : "no"),
        "  Accepted-pass C2 error frames: 0",
        "  AccurateRip v1: " + crc_text(first.arv1),
        "  AccurateRip v2: " + crc_text(first.arv2),
        line("", first_ar.text),
        "  Secure optimization: independent AccurateRip match accepted without redundant whole-track reread",
    };
    if (edge) block.push_back(edge_line(*edge));
    // Only the integrity line is written here; the verifier, tag and artwork lines belong to the
    // secure and normal blocks.
    block.push_back(line("Output integrity: ", integrity_text(facts.output_check)));
    block.push_back(std::string("  Result: ") + SHORTCUT_QUALITY);
    // The empty element becomes a blank line when the log is joined, separating this track from
    // the next.
    block.push_back("");
    return block;
}

std::vector<std::string> secure_block(const TrackFacts& facts, const secure_read::PassRecord& committed,
                                      const SecureEvidence& evidence, const ArVerdict& ar,
                                      const std::optional<EdgeEvidence>& edge) {
    const auto& rescue = evidence.rescue_info;
    // The order of elements is the order in the log. Unset evidence is spelled out: an unset speed
    // reads "not reported", and the automatic speed reduction has three states, unset being "not
    // queryable" as opposed to "disabled".
    std::vector<std::string> block{
        heading(facts.display_number, facts.title),
        format("  PCM bytes: %lld", static_cast<long long>(facts.track_length)),
        "  Drive speed reported before first pass: " +
            (evidence.primary_speed_x ? format("%.2fx", *evidence.primary_speed_x) : std::string("not reported")),
        std::string("  BASSCD automatic speed reduction: ") +
            (!evidence.autospeed_state ? "not queryable" : *evidence.autospeed_state ? "enabled" : "disabled"),
        telemetry_line(committed),
        "  Accepted CRC32: " + crc_text(evidence.accepted_crc),
        std::string("  C2 reporting: ") + (evidence.c2_any_supported ? "yes" : "no"),
        format("  Accepted-pass C2 error frames: %lld", static_cast<long long>(committed.c2_error_frames)),
        format("  C2 error frames observed across all passes: %lld",
               static_cast<long long>(evidence.observed_c2_errors)),
        line("Adaptive rescue unstable regions: ", or_default(rescue.ranges, "none")),
        format("  Adaptive targeted reads: %lld", static_cast<long long>(rescue.targeted_reads)),
        line("Adaptive decision: ", decision_text(rescue)),
        "  AccurateRip v1: " + crc_text(committed.arv1),
        "  AccurateRip v2: " + crc_text(committed.arv2),
        line("", ar.text),
    };
    // Follows the AccurateRip lines because it reports on the sectors those sums leave out.
    if (edge) block.push_back(edge_line(*edge));
    append_output_lines(block, facts.output_check);
    block.push_back(line("Result: ", evidence.quality));
    block.push_back("");
    return block;
}

std::vector<std::string> normal_block(const TrackFacts& facts, const secure_read::PassRecord& first,
                                      const ArVerdict& ar, const std::optional<EdgeEvidence>& edge) {
    // There is only one pass, so its CRC is printed plainly as "CRC32", not as an accepted one,
    // and no C2 or rescue lines appear.
    std::vector<std::string> block{
        heading(facts.display_number, facts.title),
        format("  PCM bytes: %lld", static_cast<long long>(facts.track_length)),
        telemetry_line(first),
        "  CRC32: " + crc_text(first.crc32),
        "  AccurateRip v1: " + crc_text(first.arv1),
        "  AccurateRip v2: " + crc_text(first.arv2),
        line("", ar.text),
    };
    if (edge) block.push_back(edge_line(*edge));
    append_output_lines(block, facts.output_check);
    // This text does not depend on the AccurateRip verdict; a match shows in the line above and in
    // the archive status of normal_result.
    block.push_back("  Result: NORMAL: single pass (not independently verified)");
    block.push_back("");
    return block;
}

}  // namespace rip_records
