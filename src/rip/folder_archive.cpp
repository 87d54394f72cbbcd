/*
 * Decides whether an album folder may take the archive of the disc at hand, by comparing the disc
 * marks stored there with the caller's. Two stored files can speak for a folder, its own record
 * and the archive manifest; both are loaded as JSON objects and weighed by the same rule. The two
 * verdicts are then merged, an objection from either one winning, and turned into a refusal text
 * or none. The record written at the end is what later calls read back, so the keys used for
 * writing and reading must stay the same.
 */
#include "rip/folder_archive.h"

#include <cerrno>
#include <cstring>

#include "core/errors.h"
#include "core/fsutil.h"
#include "core/kerv_archive.h"
#include "core/textutil.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace rip_worker {

namespace {

// A missing file is kept apart from a failed read because absence raises no objection to the
// folder, while a failure makes it count as unreadable.
enum class Read { missing, ok, failed };

// The whole of a regular file at `path`, without following a link there and without blocking
// on a pipe or device, at most `limit` bytes. `why` says what was wrong on failure.
Read read_stored(const fs::path& path, std::size_t limit, std::string& text, std::string& why) {
    try {
        text = kerv::fsutil::read_file(path, limit, kerv::fsutil::Links::refuse);
        return Read::ok;
    } catch (const kerv::OsError& error) {
        switch (error.err()) {
            case ENOENT: return Read::missing;
            case ELOOP: why = "it is a link"; break;
            case EISDIR:
            case EINVAL: why = "it is not a regular file"; break;
            case EFBIG: why = "it is too large"; break;
            default: why = std::strerror(error.err()); break;
        }
        return Read::failed;
    }
}

// The stored JSON object at `path`; nullopt when missing. Holds::unreadable (with `why`) in
// `out` when it cannot be read or is no object.
std::optional<json> stored_object(const fs::path& path, std::size_t limit, const char* what, FolderArchive& out) {
    std::string text, why;
    const Read read = read_stored(path, limit, text, why);
    if (read == Read::missing) return std::nullopt;
    std::optional<json> stored;
    if (read == Read::ok) stored = kerv::textutil::parse_stored_json(text, &why);
    if (stored && !stored->is_object()) {
        stored.reset();
        why = "it holds no record";
    }
    // Reached by a failed read, a failed parse and a non-object alike. A missing file returned
    // earlier and leaves `out` untouched.
    if (!stored) {
        out.holds = FolderArchive::Holds::unreadable;
        out.why = why;
        out.file = what;
    }
    return stored;
}

// A missing key or a wrong type gives an empty string, which the comparison takes as unknown and
// not as a difference.
std::string text_at(const json& object, const char* a, const char* b) {
    if (!object.is_object() || !object.contains(a) || !object[a].is_object()) return {};
    const json& inner = object[a];
    if (!inner.contains(b) || !inner[b].is_string()) return {};
    return inner[b].get<std::string>();
}

// Adds one comparison: nothing when either side is unknown.
void compare(bool both_known, bool equal, int& agree, int& differ) {
    if (!both_known) return;
    (equal ? agree : differ) += 1;
}

// Compares what a stored file says of its disc with `ours`.
FolderArchive judged(const std::string& mb, const std::string& ar, const json& toc, const json& lengths,
                     const DiscMarks& ours) {
    // One difference outweighs any number of matches: equal MusicBrainz IDs with unequal
    // AccurateRip IDs give agree 1, differ 1, hence another disc. With nothing comparable both
    // counts stay 0, and that is another disc too, so a file without usable marks still blocks the
    // folder.
    int agree = 0, differ = 0;
    compare(!mb.empty() && !ours.musicbrainz_disc_id.empty(), mb == ours.musicbrainz_disc_id, agree, differ);
    compare(!ar.empty() && !ours.accuraterip_disc_id.empty(), ar == ours.accuraterip_disc_id, agree, differ);
    compare(toc.is_array() && !toc.empty() && ours.toc_entries.is_array() && !ours.toc_entries.empty(),
            toc == ours.toc_entries, agree, differ);
    compare(lengths.is_array() && !lengths.empty() && !ours.track_lengths.empty(), lengths == json(ours.track_lengths),
            agree, differ);
    FolderArchive out;
    out.holds = differ == 0 && agree > 0 ? FolderArchive::Holds::this_disc : FolderArchive::Holds::another_disc;
    // The ID comes from a stored file and ends up in a message, so it is filtered first.
    if (out.holds == FolderArchive::Holds::another_disc) out.disc_id = shown_disc_id(!mb.empty() ? mb : ar);
    return out;
}

std::string refusal(const fs::path& folder, const std::string& disc_id) {
    return "The folder \"" + folder.string() + "\" already holds the archive of another disc" +
           (disc_id.empty() ? std::string() : " (disc ID " + disc_id + ")") +
           ". Kerv does not replace it. Rename or move that folder, or choose another output folder.";
}

// A name relative to its folder as the record may hold it: no "..", ".", empty or absolute part.
bool usable_relative(const std::string& name) {
    // "CD1/01.flac" passes; "../x" and "./x" fail on their first part, and "a/" fails because a
    // trailing separator yields an empty last part.
    if (name.empty() || name.size() > 4096) return false;
    const fs::path p(name);
    if (p.is_absolute()) return false;
    for (const fs::path& part : p) {
        const std::string s = part.string();
        if (s.empty() || s == "." || s == "..") return false;
    }
    return p.lexically_normal() == p;
}

}  // namespace

json DiscMarks::to_json() const {
    // A table that is not an array is stored as an empty one, which a later comparison skips as
    // unknown.
    return json{{"musicbrainz_disc_id", musicbrainz_disc_id},
                {"accuraterip_disc_id", accuraterip_disc_id},
                {"toc_entries", toc_entries.is_array() ? toc_entries : json::array()},
                {"track_lengths", track_lengths}};
}

DiscMarks DiscMarks::from_json(const json& stored) {
    DiscMarks m;
    // json::value throws on anything but an object, so a null or malformed entry leaves here with
    // empty marks.
    if (!stored.is_object()) return m;
    if (stored.value("musicbrainz_disc_id", json()).is_string())
        m.musicbrainz_disc_id = stored["musicbrainz_disc_id"].get<std::string>();
    if (stored.value("accuraterip_disc_id", json()).is_string())
        m.accuraterip_disc_id = stored["accuraterip_disc_id"].get<std::string>();
    // Taken over whatever its type; the comparison checks that it is an array.
    m.toc_entries = stored.value("toc_entries", json::array());
    const json lengths = stored.value("track_lengths", json());
    // Entries that are not integers are dropped and the rest close up: [100, "x", 300] becomes
    // [100, 300], which no longer equals a three-track list.
    if (lengths.is_array())
        for (const json& l : lengths)
            if (l.is_number_integer()) m.track_lengths.push_back(l.get<std::int64_t>());
    return m;
}

std::string shown_disc_id(const std::string& stored) {
    constexpr std::size_t LIMIT = 64;
    std::string out;
    for (char c : stored) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          std::strchr("._-+=:", c) != nullptr;
        // strchr also finds the terminating zero of its list, so a zero character would count as
        // kept without the second test.
        if (!kept || c == '\0') continue;
        // Tested before appending, so exactly 64 kept characters come back whole and only a 65th
        // adds the dots. Dropped characters do not count.
        if (out.size() == LIMIT) return out + "...";
        out += c;
    }
    return out;
}

FolderArchive manifest_in_folder(const fs::path& album, const DiscMarks& ours) {
    FolderArchive out;
    const auto manifest = stored_object(album / kerv_archive::MANIFEST_NAME, kerv_archive::MAX_MANIFEST_BYTES, "an archive manifest", out);
    if (!manifest) return out;
    json toc;
    if (manifest->contains("disc_features") && (*manifest)["disc_features"].is_object())
        toc = (*manifest)["disc_features"].value("toc_entries", json());
    // The manifest is asked for no track lengths; the null passed in their place leaves that
    // comparison out.
    out = judged(text_at(*manifest, "album", "musicbrainz_disc_id"), text_at(*manifest, "drive", "accuraterip_disc_id"),
                 toc, json(), ours);
    // Only a manifest that matches this disc makes the archive complete; a matching record alone
    // does not.
    out.complete = out.holds == FolderArchive::Holds::this_disc;
    return out;
}

FolderArchive record_in_folder(const fs::path& folder, const DiscMarks& ours) {
    FolderArchive out;
    const auto record = stored_object(folder / FOLDER_RECORD_NAME, MAX_FOLDER_RECORD_BYTES, "a disc record", out);
    if (!record) return out;
    // A record without a "disc" object gives empty marks, nothing to compare, and so the verdict
    // of another disc.
    const DiscMarks theirs = DiscMarks::from_json(record->value("disc", json()));
    return judged(theirs.musicbrainz_disc_id, theirs.accuraterip_disc_id, theirs.toc_entries,
                  json(theirs.track_lengths), ours);
}

FolderArchive folder_owner(const fs::path& folder, const DiscMarks& ours) {
    const FolderArchive record = record_in_folder(folder, ours);
    const FolderArchive manifest = manifest_in_folder(folder, ours);
    using Holds = FolderArchive::Holds;
    // The record is looked at first, so when both files object, its reason is the one reported. A
    // manifest of another disc still wins over a record that matches.
    for (const FolderArchive* f : {&record, &manifest})
        if (f->holds == Holds::unreadable || f->holds == Holds::another_disc) return *f;
    // Neither file objects here, so each is either a match or absent. The manifest's verdict
    // serves when the record is no match, and completeness is taken from the manifest in both
    // cases.
    FolderArchive out = record.holds == Holds::this_disc ? record : manifest;
    out.complete = manifest.complete;
    return out;
}

std::optional<std::string> foreign_folder(const fs::path& folder, const DiscMarks& ours) {
    // A returned text means the folder must not be used; nullopt covers both a folder of this disc
    // and one with neither file.
    const FolderArchive owner = folder_owner(folder, ours);
    switch (owner.holds) {
        case FolderArchive::Holds::another_disc: return refusal(folder, owner.disc_id);
        case FolderArchive::Holds::unreadable:
            return "The folder \"" + folder.string() + "\" holds " + owner.file + " that Kerv cannot read (" +
                   owner.why + "), so it may be the archive of another disc. Kerv does not replace it. Rename or "
                   "move that folder, or choose another output folder.";
        case FolderArchive::Holds::this_disc:
        case FolderArchive::Holds::nothing: break;
    }
    return std::nullopt;
}

std::set<std::string> recorded_names(const fs::path& folder) {
    std::set<std::string> names;
    // The reason for an unreadable record is dropped: the caller gets an empty set, the same as
    // for a missing one.
    FolderArchive ignored;
    const auto record = stored_object(folder / FOLDER_RECORD_NAME, MAX_FOLDER_RECORD_BYTES, "a disc record", ignored);
    if (!record) return names;
    const json files = record->value("files", json());
    // Names are checked on reading, as the file may hold anything: one that could lead out of the
    // folder is left out silently, and the others are kept.
    if (files.is_array())
        for (const json& f : files)
            if (f.is_string() && usable_relative(f.get<std::string>())) names.insert(f.get<std::string>());
    return names;
}

void write_folder_record(const fs::path& folder, const DiscMarks& marks, const std::set<std::string>& names) {
    // The set makes the list sorted and free of duplicates, so the same names give the same text.
    // dump throws on a name that is not valid UTF-8, which happens before the write begins and
    // leaves an earlier record as it was.
    const json record = {{"schema", FOLDER_RECORD_SCHEMA}, {"disc", marks.to_json()}, {"files", names}};
    kerv::fsutil::atomic_write(folder / FOLDER_RECORD_NAME, record.dump(2) + "\n", false);
}

}  // namespace rip_worker
