/*
 * Builds the archive manifest of a finished rip as one ordered JSON document and writes it into
 * the log folder. Album data and the stored reports come from the global `g`, drive data from the
 * caller's facts, and track entries from the rip results, extended with name, size and SHA-256
 * where the file is found on disk. `g` must therefore hold its final reports before the call.
 * Writing is the last step, so a bad record or a failed stat or hash throws before the manifest is
 * touched.
 */
#include "output/manifest.h"

#include <glib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "core/errors.h"
#include "core/fsutil.h"
#include "core/kerv_archive.h"
#include "core/wxg.h"
#include "output/archive_json.h"
#include "output/checkpoint.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace archive_manifest {
namespace {

// Printable as it is: everything but controls, format characters, surrogates, private-use and
// unassigned code points and the separators (the ASCII blank excepted).
bool printable(gunichar c) {
    // The ASCII blank is itself a space separator, so without this exit it would be escaped by the
    // switch below.
    if (c == ' ') return true;
    switch (g_unichar_type(c)) {
        case G_UNICODE_CONTROL:
        case G_UNICODE_FORMAT:
        case G_UNICODE_SURROGATE:
        case G_UNICODE_PRIVATE_USE:
        case G_UNICODE_UNASSIGNED:
        case G_UNICODE_LINE_SEPARATOR:
        case G_UNICODE_PARAGRAPH_SEPARATOR:
        case G_UNICODE_SPACE_SEPARATOR: return false;
        default: return true;
    }
}

// Puts `raw` in quotes with backslash escapes, so that control characters and line breaks show up
// as visible text. The loop steps by whole code points, which needs the valid UTF-8 made in the
// first line.
std::string quoted(const std::string& raw) {
    const std::string text = wxg::_text_bytes(raw);  // valid UTF-8 from here on
    const bool has_single = text.find('\'') != std::string::npos;
    const bool has_double = text.find('"') != std::string::npos;
    // Double quotes are used only when the text has a single quote and no double one: it's becomes
    // "it's". With both kinds present, single quotes are used and each inner single quote gets a
    // backslash.
    const char quote = has_single && !has_double ? '"' : '\'';

    std::string out(1, quote);
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        const char* next = g_utf8_next_char(p);
        const gunichar c = g_utf8_get_char(p);
        char esc[16];
        if (c == static_cast<gunichar>(quote) || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (printable(c)) {
            out.append(p, static_cast<std::size_t>(next - p));
        } else {
            if (c <= 0xFF) std::snprintf(esc, sizeof esc, "\\x%02x", c);
            else if (c <= 0xFFFF) std::snprintf(esc, sizeof esc, "\\u%04x", c);
            else std::snprintf(esc, sizeof esc, "\\U%08x", c);
            out += esc;
        }
        p = next;
    }
    out += quote;
    return out;
}

std::string utc_now() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// An unset number, stored as 0, is written as 1, so a single disc reads as disc 1 of 1; other
// values pass unchanged.
int disc_value(int stored) { return stored == 0 ? 1 : stored; }

// A report that was never stored becomes an empty object, which keeps its key in the manifest with
// the same type.
ordered_json report(const std::optional<ordered_json>& stored) {
    return stored ? *stored : ordered_json::object();
}

}  // namespace

std::string drive_identity_text(const std::string& vendor, const std::string& product) {
    return "(" + quoted(vendor) + ", " + quoted(product) + ")";
}

std::string quoted_text(const std::string& text) { return quoted(text); }

fs::path write_archive_manifest(const fs::path& log_dir, const std::vector<ordered_json>& results,
                                const output_files::RipFacts& facts,
                                const std::function<fs::path(const fs::path&)>& where, const std::string& file_name,
                                const std::map<std::string, std::string>* checked) {
    // ordered_json keeps insertion order, so the order of these assignments is the order of the
    // keys in the written file.
    ordered_json album = ordered_json::object();
    album["title"] = g.disctitle;
    album["album_artist"] = g.discartist;
    album["date"] = g.discyear;
    album["genre"] = g.discgenre;
    album["disc_number"] = disc_value(g.discnumber);
    album["disc_total"] = disc_value(g.disctotal);
    album["musicbrainz_disc_id"] = g.musicbrainz_discid;
    album["musicbrainz_release_id"] = g.musicbrainz_releaseid;
    album["musicbrainz_release_group_id"] = g.musicbrainz_releasegroupid;
    album["barcode"] = g.barcode;
    album["label"] = g.label;
    album["catalog_number"] = g.catalog_number;

    ordered_json drive = ordered_json::object();
    drive["identity"] = drive_identity_text(facts.drive_identity.first, facts.drive_identity.second);
    // An unknown offset is written as null, which keeps it distinct from a real offset of 0.
    drive["accuraterip_offset"] = facts.accuraterip_offset ? ordered_json(*facts.accuraterip_offset) : ordered_json();
    drive["accuraterip_disc_id"] = facts.accuraterip_disc_id ? ordered_json(*facts.accuraterip_disc_id) : ordered_json();

    ordered_json tracks = ordered_json::array();
    for (const ordered_json& result : results) {
        if (!result.is_object()) throw std::invalid_argument("A rip result for the archive manifest is not a record.");
        // Works on a copy, so the caller's results stay as they are. A track without a path or a
        // regular file is still listed, just without the three file members being set here.
        ordered_json track = result;
        auto it = result.find("path");
        const std::string path = it == result.end() ? std::string() : wxg::_text(*it);
        std::error_code ec;
        // `where` maps the recorded path to the place where the file is now. Size and digest are
        // taken there, while file_name further down comes from the recorded path.
        const std::string at = path.empty() || !where ? path : where(path).string();
        if (!at.empty() && fs::is_regular_file(at, ec)) {
            struct stat st{};
            if (::stat(at.c_str(), &st) != 0) throw kerv::OsError::from_errno(errno, at);
            track["file_name"] = fs::path(path).filename().string();
            track["file_size"] = static_cast<std::int64_t>(st.st_size);
            std::string digest;
            // `checked` is looked up by the mapped path, not the recorded one. A missing or empty
            // digest makes the file be hashed here, which reads it in full.
            if (checked)
                if (const auto known = checked->find(at); known != checked->end()) digest = known->second;
            track["sha256"] = digest.empty() ? rip_checkpoint::_sha256_file(at) : digest;
        }
        tracks.push_back(std::move(track));
    }

    ordered_json manifest = ordered_json::object();
    manifest["schema"] = SCHEMA;
    manifest["created_utc"] = utc_now();
    manifest["album"] = std::move(album);
    manifest["drive"] = std::move(drive);
    manifest["disc_features"] = report(g.disc_features);
    manifest["htoa"] = report(g.htoa_report);
    manifest["deemphasis_derivatives"] = report(g.deemphasis_report);
    manifest["disc_archaeology_report"] = g.disc_archaeology_path.value_or("");
    manifest["replaygain"] = report(g.replaygain_report);
    manifest["cue_sheet"] = g.cue_sheet_path.value_or("");
    manifest["tracks"] = std::move(tracks);

    const fs::path path = log_dir / (file_name.empty() ? std::string(kerv_archive::MANIFEST_NAME) : file_name);
    kerv::fsutil::atomic_write(path, output_files::json_document_text(manifest, true, "archive manifest"), true);
    return path;
}

}  // namespace archive_manifest
