#include "rip/folder_archive.h"

#include <cerrno>
#include <cstring>

#include "core/errors.h"
#include "core/fsutil.h"
#include "core/kerv_archive.h"
#include "core/textutil.h"
#include "output/checkpoint.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace rip_worker {

namespace {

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

}  // namespace

FolderArchive manifest_in_folder(const fs::path& album, const DiscMarks& ours) {
    FolderArchive out;
    std::string text, why;
    const Read read = read_stored(album / kerv_archive::MANIFEST_NAME, kerv_archive::MAX_MANIFEST_BYTES, text, why);
    if (read == Read::missing) return out;
    std::optional<json> manifest;
    if (read == Read::ok) manifest = kerv::textutil::parse_stored_json(text, &why);
    if (manifest && !manifest->is_object()) {
        manifest.reset();
        why = "it holds no record";
    }
    if (!manifest) {
        out.holds = FolderArchive::Holds::unreadable;
        out.why = why;
        return out;
    }
    const std::string mb = text_at(*manifest, "album", "musicbrainz_disc_id");
    const std::string ar = text_at(*manifest, "drive", "accuraterip_disc_id");
    json toc;
    if (manifest->contains("disc_features") && (*manifest)["disc_features"].is_object())
        toc = (*manifest)["disc_features"].value("toc_entries", json());
    int agree = 0, differ = 0;
    compare(!mb.empty() && !ours.musicbrainz_disc_id.empty(), mb == ours.musicbrainz_disc_id, agree, differ);
    compare(!ar.empty() && !ours.accuraterip_disc_id.empty(), ar == ours.accuraterip_disc_id, agree, differ);
    compare(toc.is_array() && !toc.empty() && ours.toc_entries.is_array() && !ours.toc_entries.empty(),
            toc == ours.toc_entries, agree, differ);
    out.holds = differ == 0 && agree > 0 ? FolderArchive::Holds::this_disc : FolderArchive::Holds::another_disc;
    if (out.holds == FolderArchive::Holds::another_disc) out.disc_id = !mb.empty() ? mb : ar;
    return out;
}

namespace {

// The disc ID of the checkpoint at `path` when it belongs to another disc and lists a finished
// track in `album`; nullopt otherwise (no checkpoint, this disc's, or none of its tracks there).
// A checkpoint that cannot be read resumes nothing and names no file: it is passed over.
std::optional<std::string> foreign_checkpoint(const fs::path& album, const fs::path& path, const DiscMarks& ours) {
    std::string text, why;
    if (read_stored(path, rip_checkpoint::MAX_CHECKPOINT_BYTES, text, why) != Read::ok) return std::nullopt;
    const std::optional<json> stored = kerv::textutil::parse_stored_json(text);
    if (!stored || !stored->is_object() || !stored->contains("identity") || !(*stored)["identity"].is_object())
        return std::nullopt;
    const json& identity = (*stored)["identity"];
    const std::string mb = identity.value("musicbrainz_disc_id", json("")).is_string()
                               ? identity.value("musicbrainz_disc_id", std::string())
                               : std::string();
    const std::string ar = identity.value("accuraterip_disc_id", json("")).is_string()
                               ? identity.value("accuraterip_disc_id", std::string())
                               : std::string();
    const json lengths = identity.value("track_lengths", json());
    int agree = 0, differ = 0;
    compare(!mb.empty() && !ours.musicbrainz_disc_id.empty(), mb == ours.musicbrainz_disc_id, agree, differ);
    compare(!ar.empty() && !ours.accuraterip_disc_id.empty(), ar == ours.accuraterip_disc_id, agree, differ);
    compare(lengths.is_array() && !ours.track_lengths.empty(), lengths == json(ours.track_lengths), agree, differ);
    if (differ == 0) return std::nullopt;
    const json completed = stored->value("completed", json());
    if (!completed.is_array()) return std::nullopt;
    const fs::path folder = album.lexically_normal();
    for (const json& entry : completed) {
        if (!entry.is_object() || !entry.contains("result") || !entry["result"].is_object()) continue;
        const json& p = entry["result"].value("path", json());
        if (!p.is_string()) continue;
        if (fs::path(p.get<std::string>()).lexically_normal().parent_path() != folder) continue;
        std::error_code ec;
        if (!fs::is_regular_file(fs::symlink_status(p.get<std::string>(), ec))) continue;
        return !mb.empty() ? mb : ar;
    }
    return std::nullopt;
}

std::string refusal(const fs::path& album, const std::string& disc_id) {
    return "The folder \"" + album.string() + "\" already holds the archive of another disc" +
           (disc_id.empty() ? std::string() : " (disc ID " + disc_id + ")") +
           ". Kerv does not replace it. Rename or move that folder, or choose another output folder.";
}

}  // namespace

std::optional<std::string> foreign_archive(const fs::path& album, const fs::path& checkpoint, const DiscMarks& ours) {
    const FolderArchive manifest = manifest_in_folder(album, ours);
    switch (manifest.holds) {
        case FolderArchive::Holds::another_disc: return refusal(album, manifest.disc_id);
        case FolderArchive::Holds::unreadable:
            return "The folder \"" + album.string() + "\" holds an archive manifest that Kerv cannot read (" +
                   manifest.why + "), so it may be the archive of another disc. Kerv does not replace it. Rename or "
                   "move that folder, or choose another output folder.";
        case FolderArchive::Holds::this_disc:
        case FolderArchive::Holds::nothing: break;
    }
    if (const auto other = foreign_checkpoint(album, checkpoint, ours)) return refusal(album, *other);
    return std::nullopt;
}

}  // namespace rip_worker
