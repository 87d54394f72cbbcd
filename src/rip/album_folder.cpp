/*
 * Translates each path of a rip between its final place and the place it is written to, and keeps
 * the per-folder lists of names that decide which files may later be removed or moved. The
 * constructor settles the folders and fixes base_ and staging_; where() and final_of() then work
 * from those alone. claim() has to run before a file is committed, because the later clean-up and
 * the swap go by recorded names. A staged rip ends with swap_in(), one written in place with
 * tidy_in_place(), and each returns at once in the other mode. mutex_ guards records_, written_
 * and claimed_.
 */
#include "rip/album_folder.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "core/errors.h"
#include "core/fsutil.h"
#include "core/kerv_archive.h"
#include "core/kerv_hardening.h"
#include "core/textutil.h"
#include "output/archaeology.h"
#include "output/checkpoint.h"
#include "output/cue_sheet.h"
#include "output/leftovers.h"
#include "output/replaygain.h"
#include "output/rip_log.h"
#include "rip/rerip.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace rip_worker {

namespace {

// `p` relative to `base` when it lies inside it (or is it: "."); nullopt otherwise.
std::optional<fs::path> relative_inside(const fs::path& p, const fs::path& base) {
    // The comparison is purely lexical: links are not resolved. Against "/m/b", "/m/a/../b/x"
    // gives "x", while "/m/c" gives "../c" and is refused below. An absolute path against a
    // relative one gives an empty result.
    const fs::path rel = p.lexically_normal().lexically_relative(base.lexically_normal());
    if (rel.empty()) return std::nullopt;
    if (rel == ".") return rel;
    // Whole components are compared, so a file named "..x" still counts as inside.
    for (const fs::path& part : rel)
        if (part == "..") return std::nullopt;
    return rel;
}

// Compares whole components, not characters: "/m/Album" and "/m/Album 2" share "/m".
fs::path common_folder(const fs::path& a, const fs::path& b) {
    fs::path out;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end() && ib != b.end() && *ia == *ib; ++ia, ++ib) out /= *ia;
    return out;
}

// lexically_normal keeps a trailing slash, and "/m/A/" and "/m/A" compare unequal as paths.
// Dropping it gives each folder one spelling, which the sets and maps keyed by folder rely on.
fs::path normal(const fs::path& p) {
    fs::path n = p.lexically_normal();
    if (!n.has_filename() && n != n.root_path()) n = n.parent_path();
    return n;
}

// Because of lstat, a link is removed itself and its target is left alone. Directories stay, and a
// failed unlink is ignored.
void remove_file(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(p.c_str());
}

// A link to a regular file does not count, since lstat looks at the link itself.
bool regular(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

AlbumFolder::AlbumFolder(const fs::path& root, const fs::path& album, const std::vector<PlannedFile>& planned,
                         const DiscMarks& marks)
    : root_(normal(root)), album_(normal(album)), marks_(marks), planned_(planned) {
    // The lock comes before settle_swap, so the swap is settled with the folder already held. If a
    // later step throws, lock_ is destroyed along with the other members already built.
    lock_ = std::make_unique<AlbumLock>(album_);
    // A re-rip killed while it replaced the archive is settled first, so that what follows sees
    // one whole archive: the new one when the swap had put it in place, else the old.
    lines_ = settle_swap(album_);

    // The files of another disc are never replaced: a folder this rip would write into that holds
    // another disc's archive or unfinished rip stops it before anything is read.
    std::set<fs::path> folders{album_};
    // base_ shrinks to the deepest folder shared by the album and every planned file, so that one
    // staging folder can mirror them all. With album "/m/A" and a track in "/m/B/CD1" it becomes
    // "/m".
    base_ = album_;
    for (const PlannedFile& f : planned_) {
        const fs::path folder = normal(f.path.parent_path());
        if (f.kind == PlannedFile::Kind::track) folders.insert(folder);
        base_ = common_folder(base_, folder);
    }
    // A planned file outside the root can pull base_ above it. base_ is then the root, and where()
    // leaves files outside it at their final paths.
    if (!relative_inside(base_, root_)) base_ = root_;
    for (const fs::path& folder : folders)
        if (const auto refusal = foreign_folder(folder, marks_)) throw kerv_hardening::PreflightError(*refusal);

    // This disc's complete archive stays as it is until the new one is whole: when a folder the
    // rip writes into holds one (the album folder, as a rule; a track's folder, after the template
    // changed), the rip builds the new archive in the staging folder.
    bool complete = false;
    // One folder with a complete archive is enough to stage the whole rip.
    for (const fs::path& folder : folders) complete = complete || folder_owner(folder, marks_).complete;
    if (!complete) return;
    staging_ = staging_folder(album_, root_);
    try {
        make_own_folders(staging_.parent_path(), staging_);
    } catch (const kerv::OsError& e) {
        // Rethrown as the type the other refusals here use, so the caller handles one kind of
        // error.
        throw kerv_hardening::PreflightError("Kerv could not create the folder \"" + staging_.string() +
                                             "\" for the new rip beside the archive: " + std::strerror(e.err()) + ".");
    }
    // The staging folder may already have existed, so it gets the same ownership check before
    // staged_ is set.
    if (const auto refusal = foreign_folder(staging_, marks_)) throw kerv_hardening::PreflightError(*refusal);
    staged_ = true;
    lines_.push_back("Re-rip: the archive of this disc in \"" + album_.string() +
                     "\" stays as it is until this rip is complete; the new files are made in \"" + staging_.string() +
                     "\".");
    lines_.push_back("");
}

// With base_ "/m/A" and staging_ "/m/S", "/m/A/CD1/01.flac" becomes "/m/S/CD1/01.flac". The
// album's own manifest also gets a different name while staged; final_of() turns it back.
fs::path AlbumFolder::where(const fs::path& final_path) const {
    if (!staged_) return final_path;
    const auto rel = relative_inside(final_path, base_);
    if (!rel) return final_path;
    // The base folder itself is mapped without joining ".", which would leave a "/." at the end.
    fs::path out = *rel == "." ? staging_ : staging_ / *rel;
    if (out.filename() == kerv_archive::MANIFEST_NAME && normal(final_path.parent_path()) == album_)
        out.replace_filename(STAGED_MANIFEST_NAME);
    return out;
}

// Paths outside the staging folder come back as given, so one that is already final passes through
// unchanged.
fs::path AlbumFolder::final_of(const fs::path& written) const {
    if (!staged_) return written;
    const auto rel = relative_inside(written, staging_);
    if (!rel) return written;
    fs::path out = *rel == "." ? base_ : base_ / *rel;
    if (out.filename() == STAGED_MANIFEST_NAME) out.replace_filename(kerv_archive::MANIFEST_NAME);
    return out;
}

std::string AlbumFolder::final_text(const std::string& text) const {
    return staged_ ? rebased(text, staging_, base_) : text;
}

void AlbumFolder::claim(const fs::path& written) {
    fs::path folder;
    std::string name;
    // Chooses the folder whose record lists the file. In place, everything below the album goes
    // into the album's record under its relative name, such as "CD1/01.flac"; a file elsewhere
    // goes into its own folder's record.
    if (staged_) {
        folder = staging_;
    } else if (relative_inside(written, album_)) {
        folder = album_;
    } else {
        folder = normal(written.parent_path());
    }
    const auto rel = relative_inside(written, folder);
    if (!rel || *rel == ".") return;
    name = rel->generic_string();
    std::lock_guard<std::mutex> lock(mutex_);
    claimed_[folder].insert(name);
    auto it = records_.find(folder);
    // The record on disk is read once per folder and then extended, so names from earlier runs
    // stay listed until a clean-up drops them.
    if (it == records_.end()) it = records_.emplace(folder, recorded_names(folder)).first;
    const bool fresh = it->second.insert(name).second;
    // A name already listed by an earlier run is not fresh, yet the record is still written once
    // by this rip. After that, a repeated claim costs no write.
    if (!fresh && written_.count(folder)) return;
    write_folder_record(folder, marks_, it->second);
    written_.insert(folder);
}

// Collects the planned names per folder first, so each folder is cleaned in one call and
// duplicates collapse in the sets. It reads only members fixed by the constructor and so takes no
// lock.
void AlbumFolder::remove_leftovers() const {
    std::map<fs::path, std::set<std::string>> names;
    auto plan = [&names](const fs::path& file) { names[normal(file.parent_path())].insert(file.filename().string()); };
    std::set<fs::path> track_folders;
    for (const PlannedFile& f : planned_) {
        plan(f.path);
        if (staged_) plan(where(f.path));
        if (f.kind == PlannedFile::Kind::track) track_folders.insert(normal(f.path.parent_path()));
    }
    for (const fs::path& folder : track_folders)
        for (const fs::path& at : {folder, staged_ ? normal(where(folder)) : folder})
            for (const char* name : {"cover.jpg", "cover.png", FOLDER_RECORD_NAME}) plan(at / name);
    plan(album_ / SWAP_JOURNAL_NAME);
    if (staged_) plan(staging_ / FOLDER_RECORD_NAME);
    plan(root_ / rip_checkpoint::CHECKPOINT_NAME);
    for (const auto& [folder, planned] : names) leftovers::remove_own_temporary_files(folder, planned);
}

void AlbumFolder::keep_only(const std::vector<fs::path>& resumed) {
    if (!staged_) return;
    std::set<std::string> keep;
    // A resumed file that has vanished or is not a regular file is not kept.
    for (const fs::path& p : resumed)
        if (const auto rel = relative_inside(p, staging_); rel && *rel != "." && regular(p)) keep.insert(rel->generic_string());
    std::lock_guard<std::mutex> lock(mutex_);
    // Only recorded names are removed. The record is rewritten afterwards, so an interruption here
    // leaves the remaining files still listed.
    for (const std::string& name : recorded_names(staging_))
        if (!keep.count(name)) remove_file(staging_ / name);
    // Replaces the cached set, so later claims extend the kept names and not the removed ones.
    records_[staging_] = keep;
    if (keep.empty()) {
        remove_file(staging_ / FOLDER_RECORD_NAME);
    } else {
        write_folder_record(staging_, marks_, keep);
        written_.insert(staging_);
    }
}

void AlbumFolder::tidy_in_place(const std::vector<fs::path>& files) noexcept {
    if (staged_) return;
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        std::map<fs::path, std::set<std::string>> keep = claimed_;
        for (const fs::path& f : files) {
            // Must choose the folder as claim() does, or a kept file would be looked up in the
            // wrong record and removed.
            const fs::path folder = relative_inside(f, album_) ? album_ : normal(f.parent_path());
            if (const auto rel = relative_inside(f, folder); rel && *rel != ".") keep[folder].insert(rel->generic_string());
        }
        for (auto& [folder, names] : keep) {
            // If the record lists a, b and c and the rip used b and c, a is removed. Should c not
            // exist on disk, the new record lists b alone. Folders without a used name are not
            // visited.
            for (const std::string& name : recorded_names(folder))
                if (!names.count(name) && no_link_between(folder, folder / name)) remove_file(folder / name);
            std::erase_if(names, [&folder](const std::string& name) { return !regular(folder / name); });
            if (names.empty()) remove_file(folder / FOLDER_RECORD_NAME);
            else write_folder_record(folder, marks_, names);
        }
    } catch (...) {
    }
}

// Adds candidates only: existence is not checked here, and a track can be added twice, by
// "file_name" and by "path".
void AlbumFolder::old_archive_in(const fs::path& folder, std::vector<fs::path>& old) const {
    for (const char* doc : {kerv_archive::MANIFEST_NAME, rip_log::RIP_LOG_NAME, cue_sheet::CUE_SHEET_NAME,
                            disc_archaeology::REPORT_NAME, replaygain::REPORT_NAME})
        old.push_back(folder / doc);
    // A path the manifest names is taken in its folder, or where a record of this disc lists it.
    auto named = [&](const json& value) {
        if (!value.is_string() || value.get<std::string>().empty()) return;
        const fs::path p = normal(value.get<std::string>());
        // Outside this folder the manifest's word is not enough: the file must lie under the root,
        // in a folder that holds this disc, and be listed in that folder's record.
        if (const auto rel = relative_inside(p, folder); rel && *rel != ".") {
            old.push_back(p);
        } else if (relative_inside(p, root_) &&
                   folder_owner(p.parent_path(), marks_).holds == FolderArchive::Holds::this_disc &&
                   recorded_names(p.parent_path()).count(p.filename().string())) {
            old.push_back(p);
        }
    };
    const auto text = kerv::fsutil::try_read_file(folder / kerv_archive::MANIFEST_NAME, kerv_archive::MAX_MANIFEST_BYTES);
    const auto manifest = text ? kerv::textutil::parse_stored_json(*text) : std::nullopt;
    // Without a usable manifest the list ends with the fixed document names above.
    if (!manifest || !manifest->is_object()) return;
    // A missing key yields a null value, which `named` skips.
    named(manifest->value("cue_sheet", json()));
    named(manifest->value("disc_archaeology_report", json()));
    const json htoa = manifest->value("htoa", json());
    if (htoa.is_object()) named(htoa.value("path", json()));
    const json deemph = manifest->value("deemphasis_derivatives", json());
    if (deemph.is_object() && deemph.value("files", json()).is_array())
        for (const json& f : deemph["files"])
            if (f.is_object()) named(f.value("path", json()));
    const json tracks = manifest->value("tracks", json());
    if (!tracks.is_array()) return;
    for (const json& t : tracks) {
        if (!t.is_object()) continue;
        // Only a bare file name is joined to the folder. "CD1/01.flac" differs from its own
        // filename() and is skipped; "." and ".." equal theirs and need their own tests.
        const json name = t.value("file_name", json());
        if (name.is_string() && !name.get<std::string>().empty() &&
            fs::path(name.get<std::string>()).filename() == name.get<std::string>() && name.get<std::string>() != "." &&
            name.get<std::string>() != "..")
            old.push_back(folder / name.get<std::string>());
        named(t.value("path", json()));
    }
}

void AlbumFolder::swap_in() {
    if (!staged_) return;
    SwapPlan plan;
    plan.root = root_;
    plan.album = album_;
    plan.staging = staging_;
    plan.disc = marks_;
    // The old archive: its documents, what its manifest names and what the folders' records list,
    // in the album folder and in every track's folder that holds an archive of this disc.
    std::set<fs::path> folders{album_};
    for (const PlannedFile& f : planned_)
        if (f.kind == PlannedFile::Kind::track) folders.insert(normal(f.path.parent_path()));
    for (const fs::path& folder : folders) {
        for (const std::string& name : recorded_names(folder)) plan.old_files.push_back(folder / name);
        // Recorded names count from every folder, but outside the album the manifest is consulted
        // only where the archive is complete.
        if (folder == album_ || folder_owner(folder, marks_).complete) old_archive_in(folder, plan.old_files);
    }

    // The new archive: the files this rip put in the staging folder, and no other.
    std::set<std::string> staged;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        staged = records_.count(staging_) ? records_[staging_] : recorded_names(staging_);
    }
    for (const std::string& name : staged) {
        const fs::path w = staging_ / name;
        // claim() records a name before the file is committed, so a listed file may not exist;
        // such names are left out of the swap.
        if (regular(w)) plan.new_files.emplace_back(w, final_of(w));
    }
    swap_archive(plan);
}

}  // namespace rip_worker
