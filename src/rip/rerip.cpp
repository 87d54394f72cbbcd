/*
 * Replaces an album's archive with newly ripped files from a staging folder, so that a run cut
 * short can be undone or completed later. swap_archive writes a journal into the album folder
 * before it moves anything, sets the old files aside, moves the new ones in and then marks the
 * journal complete. Until that mark, settling rolls back; after it, settling finishes the
 * clean-up. Both ways may be repeated, and the journal is removed only after the file work has
 * succeeded. A small entry in the data folder points to each album with an open journal, which
 * lets settle_pending_swaps find it.
 */
#include "rip/rerip.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "core/errors.h"
#include "core/fsutil.h"
#include "core/kerv_paths.h"
#include "core/textutil.h"
#include "output/deemphasis.h"
#include "output/hidden_track.h"
#include "rip/album_lock.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace rip_worker {

namespace {

std::mutex hook_mutex;
std::function<void(const std::string&)> step_hook;

constexpr std::size_t MAX_JOURNAL_BYTES = 16u << 20;

bool present(const fs::path& p) {
    struct stat st {};
    // A link counts even when its target is gone. An error other than ENOENT, such as a refused
    // permission, also counts as present, so nothing is renamed onto a name that could not be
    // examined.
    return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

bool is_folder(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A path relative to its base as the journal holds it: no "..", "." or empty part, not absolute.
bool usable_relative(const fs::path& p) {
    if (p.empty() || p.is_absolute()) return false;
    for (const fs::path& part : p) {
        const std::string s = part.string();
        // Names from the journal are joined to the output folder and then renamed or deleted, so a
        // ".." would reach outside it. A trailing slash yields an empty last part and is refused
        // too.
        if (s.empty() || s == "." || s == "..") return false;
    }
    return true;
}

// `p` relative to `base` when it lies strictly inside it.
std::optional<std::string> inside(const fs::path& p, const fs::path& base) {
    // "/m/A/01.flac" in "/m" gives "A/01.flac". The base itself gives "." and a path outside
    // begins with "..", and usable_relative refuses both.
    const fs::path rel = p.lexically_normal().lexically_relative(base.lexically_normal());
    if (!usable_relative(rel)) return std::nullopt;
    return rel.generic_string();
}

std::string random_name() {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device rd;
    std::string out;
    // sizeof counts the terminating zero, so 1 is taken off to pick among the 36 characters only.
    for (int i = 0; i < 12; ++i) out += letters[rd() % (sizeof letters - 1)];
    return out;
}

void rename_or_throw(const fs::path& from, const fs::path& to) {
    // rename replaces an existing file without asking, so callers first make sure the target name
    // is free. It also fails between two file systems, which means staging, album and aside
    // folders have to share one.
    if (std::rename(from.c_str(), to.c_str()) != 0) throw kerv::OsError::from_errno(errno, from.string());
}

// Removes the folders of the tree at `top` that are empty (the deepest first), `top` included;
// links and files stay, and so do the folders that hold them.
void remove_empty_tree(const fs::path& top) {
    if (!is_folder(top)) return;
    std::vector<fs::path> folders{top};
    std::error_code ec;
    for (fs::recursive_directory_iterator it(top, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec))
        if (it->symlink_status(ec).type() == fs::file_type::directory) folders.push_back(it->path());
    // More path parts means deeper: "a/b/c" goes before "a/b", which can only be removed once its
    // child is gone.
    std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
        return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
    });
    // rmdir refuses a folder that still holds something, and that refusal is what protects files
    // left there; its result is ignored on purpose.
    for (const fs::path& f : folders) ::rmdir(f.c_str());
}

// Removes a file or link (never a folder) at `p`.
void remove_file(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(p.c_str());
}

// What one swap does, as the journal keeps it: paths relative to the output folder.
struct Journal {
    fs::path root, album, staging, aside;
    DiscMarks disc;
    std::vector<std::string> set_aside;                          // old file -> aside / same path
    std::vector<std::pair<std::string, std::string>> moved_in;  // staged -> final
    std::vector<std::string> made;                               // folders the swap creates, parents first
    std::string pointer;                                         // its entry in the data folder's list
    bool complete = false;

    fs::path at(const std::string& rel) const { return root / rel; }
    // The whole path below the root is repeated under the aside folder. With root "/m" and album
    // "/m/A", the old "A/01.flac" goes to "A/01.flac" inside the aside folder of "/m/A", so files
    // from different folders cannot collide there.
    fs::path aside_of(const std::string& rel) const { return aside / rel; }
};

json to_json(const Journal& j) {
    json moved = json::array();
    for (const auto& [from, to] : j.moved_in) moved.push_back(json::array({from, to}));
    // inside() refuses a folder compared with itself, so an album that is the output folder is
    // stored as an empty text; read_journal takes that to mean root and album are the same.
    const std::string album = j.album.lexically_normal() == j.root.lexically_normal()
                                  ? std::string()
                                  : *inside(j.album, j.root);
    // The root itself is not stored. Staging and aside folders must lie strictly below it, as
    // their relative paths are taken without a check.
    return json{{"schema", "kerv-re-rip-swap-1"},
                {"state", j.complete ? "complete" : "swapping"},
                {"album", album},
                {"staging", *inside(j.staging, j.root)},
                {"aside", *inside(j.aside, j.root)},
                {"disc", j.disc.to_json()},
                {"set_aside", j.set_aside},
                {"moved_in", moved},
                {"made", j.made},
                {"pointer", j.pointer}};
}

void write_journal(const Journal& j) {
    kerv::fsutil::atomic_write(j.album / SWAP_JOURNAL_NAME, to_json(j).dump(2) + "\n", true);
}

[[noreturn]] void unreadable_journal(const fs::path& album, const std::string& why) {
    throw kerv::IoError("Kerv found an unfinished replacement of the archive in \"" + album.string() +
                        "\", but cannot read its journal, \"" + (album / SWAP_JOURNAL_NAME).string() + "\" (" + why +
                        "). Kerv leaves the folder as it is. Move the folder's files back by hand, or remove that "
                        "file once the archive is whole.");
}

// The journal in `album`, checked: every path it names lies inside the output folder, the aside
// folder inside the album folder. Nullopt when there is none.
std::optional<Journal> read_journal(const fs::path& album) {
    const fs::path path = album / SWAP_JOURNAL_NAME;
    if (!present(path)) return std::nullopt;
    std::string text, why;
    try {
        // A link at the journal's name is refused, since the paths read from it decide what gets
        // moved and deleted.
        text = kerv::fsutil::read_file(path, MAX_JOURNAL_BYTES, kerv::fsutil::Links::refuse);
    } catch (const std::exception& e) {
        unreadable_journal(album, e.what());
    }
    const auto stored = kerv::textutil::parse_stored_json(text, &why);
    if (!stored || !stored->is_object()) unreadable_journal(album, why.empty() ? "it holds no record" : why);
    const json& s = *stored;
    auto text_of = [&](const char* key) -> std::string {
        // A missing member and one of another type end the same way: unreadable_journal throws,
        // and nothing in the folder has been touched yet.
        const json v = s.value(key, json());
        if (!v.is_string()) unreadable_journal(album, std::string("\"") + key + "\" is missing");
        return v.get<std::string>();
    };
    auto rel = [&](const std::string& r) -> std::string {
        if (!usable_relative(fs::path(r))) unreadable_journal(album, "it names a path outside the output folder");
        return r;
    };
    Journal j;
    j.album = album.lexically_normal();
    // "/m/A/" has an empty file name after normalising; its parent path is "/m/A", which the
    // comparison of names below needs.
    if (!j.album.has_filename()) j.album = j.album.parent_path();
    // The output folder: the album folder less the journal's own path of it.
    const std::string album_rel = text_of("album");
    j.root = j.album;
    if (!album_rel.empty()) {
        const fs::path album_path(rel(album_rel));
        std::vector<fs::path> parts(album_path.begin(), album_path.end());
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
            // Peels the stored path off the end of the real one: for "/m/Artist/Album" and
            // "Artist/Album" it drops "Album", then "Artist", and leaves "/m". The journal thus
            // still works when the output folder as a whole has moved, while a journal that lies
            // in a differently named folder is refused.
            if (j.root.filename() != *it) unreadable_journal(album, "it belongs to another folder");
            j.root = j.root.parent_path();
        }
    }
    j.staging = j.root / rel(text_of("staging"));
    j.aside = j.root / rel(text_of("aside"));
    // finish() deletes files below the aside folder, so it has to be a direct child of the album
    // folder and carry the program's own prefix.
    if (j.aside.parent_path() != j.album || !j.aside.filename().string().starts_with(ASIDE_PREFIX))
        unreadable_journal(album, "its aside folder is not in the album folder");
    // Any other state means the new archive was not yet marked whole, and settling then rolls
    // back.
    j.complete = text_of("state") == "complete";
    j.disc = DiscMarks::from_json(s.value("disc", json()));
    const json pointer = s.value("pointer", json());
    // Only a bare file name is accepted, because remove_pointer deletes what it names inside the
    // data folder. Anything else leaves the pointer empty, which does not stop the swap from being
    // settled.
    if (pointer.is_string() && fs::path(pointer.get<std::string>()).filename() == pointer.get<std::string>())
        j.pointer = pointer.get<std::string>();
    for (const json& n : s.value("set_aside", json::array())) {
        if (!n.is_string()) unreadable_journal(album, "a name is not a text");
        j.set_aside.push_back(rel(n.get<std::string>()));
    }
    for (const json& n : s.value("made", json::array())) {
        if (!n.is_string()) unreadable_journal(album, "a name is not a text");
        j.made.push_back(rel(n.get<std::string>()));
    }
    for (const json& pair : s.value("moved_in", json::array())) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
            unreadable_journal(album, "a move is not a pair of names");
        j.moved_in.emplace_back(rel(pair[0].get<std::string>()), rel(pair[1].get<std::string>()));
    }
    return j;
}

fs::path pending_folder() { return kerv_paths::appdata_root() / PENDING_SWAPS_FOLDER; }

// Notes the swap in the data folder's list, so that the next start settles it; the name of the
// entry, empty when it could not be written (the next rip or audit of the album still settles it).
std::string write_pointer(const fs::path& album) {
    try {
        const fs::path folder = pending_folder();
        kerv::fsutil::make_dirs(folder);
        const std::string name = random_name() + ".json";
        kerv::fsutil::atomic_write(folder / name, json{{"album", album.string()}}.dump() + "\n", true);
        return name;
    } catch (const std::exception&) {
        return {};
    }
}

void remove_pointer(const std::string& name) {
    if (name.empty()) return;
    try {
        remove_file(pending_folder() / name);
    } catch (const std::exception&) {
    }
}

// The folder whose record lists a file of the archive: the album folder for anything inside it
// (its sub-folders included), else the file's own folder.
std::pair<fs::path, std::string> record_place(const fs::path& file, const fs::path& album) {
    // With album "/m/A", "/m/A/Hidden audio/Hidden Track.flac" is listed in the record of "/m/A"
    // as "Hidden audio/Hidden Track.flac", while "/m/B/02.flac" is listed in that of "/m/B" as
    // "02.flac".
    if (const auto rel = inside(file, album)) return {album, *rel};
    return {file.parent_path(), file.filename().string()};
}

// Creates the folder `parent` of a new file in its final place: below the album folder the
// program's own sub-folders, never through a link; elsewhere the naming template's folders.
void make_final_parent(const fs::path& parent, const fs::path& album) {
    if (parent.lexically_normal() == album.lexically_normal() || inside(parent, album))
        make_own_folders(album, parent);
    else
        kerv::fsutil::make_dirs(parent);
}

// Puts every file back where it was before the swap began and removes what the swap made.
void roll_back(const Journal& j) {
    // The new files leave first, since an old file may have to return to the very name a new one
    // holds. Both lists are undone in reverse order.
    for (auto it = j.moved_in.rbegin(); it != j.moved_in.rend(); ++it) {
        const fs::path staged = j.at(it->first), final_path = j.at(it->second);
        // Moves only what is at its final place and no longer staged. A move that never happened,
        // or one undone by an earlier attempt, is skipped, so the roll-back can start again after
        // any interruption.
        if (!present(final_path) || present(staged)) continue;
        make_own_folders(j.staging, staged.parent_path());
        rename_or_throw(final_path, staged);
    }
    for (auto it = j.set_aside.rbegin(); it != j.set_aside.rend(); ++it) {
        const fs::path old = j.at(*it), aside = j.aside_of(*it);
        // Likewise, an old file that is already back, or was never set aside, is left alone.
        if (!present(aside) || present(old)) continue;
        make_final_parent(old.parent_path(), j.album);
        rename_or_throw(aside, old);
    }
    // `made` holds parents before children, so going backwards removes "X/Y" before "X". A folder
    // that has gained other files stays.
    for (auto it = j.made.rbegin(); it != j.made.rend(); ++it) ::rmdir(j.at(*it).c_str());
    remove_empty_tree(j.aside);
    // Something still lies in the aside folder, perhaps an old file whose name is taken. Throwing
    // here keeps the journal, the only note of where that file belongs.
    if (present(j.aside)) throw kerv::OsError::from_errno(ENOTEMPTY, j.aside.string());
    ::unlink((j.album / SWAP_JOURNAL_NAME).c_str());
    // The entry goes after the journal. Cut short between the two, it points to an album without a
    // journal, and settle_pending_swaps simply drops it.
    remove_pointer(j.pointer);
}

// After the moment the new archive is complete: the old files, the staging folder and the
// journal go, and every folder's record lists what it now holds. Each part may run again.
void finish(const Journal& j) {
    for (const std::string& rel : j.set_aside) remove_file(j.aside_of(rel));
    remove_empty_tree(j.aside);
    reached_step("swap: old files removed");

    // Only names listed in the staging folder's own record are deleted; other files stay, and with
    // them their folders. The record goes after the files, so a run cut short here still knows
    // what to delete next time.
    for (const std::string& name : recorded_names(j.staging)) remove_file(j.staging / name);
    remove_file(j.staging / FOLDER_RECORD_NAME);
    remove_empty_tree(j.staging);
    reached_step("swap: staging folder removed");

    // Collected per folder so that each record is rewritten once, with all its additions and
    // removals together.
    std::map<fs::path, std::pair<std::set<std::string>, std::set<std::string>>> changes;  // added, removed
    for (const auto& [from, to] : j.moved_in) {
        const auto [folder, name] = record_place(j.at(to), j.album);
        changes[folder].first.insert(name);
    }
    for (const std::string& rel : j.set_aside) {
        const auto [folder, name] = record_place(j.at(rel), j.album);
        changes[folder].second.insert(name);
    }
    for (const auto& [folder, change] : changes) {
        std::set<std::string> names = recorded_names(folder);
        // A name that was both set aside and moved in stays listed. From {01 - A, 02 - B}, with
        // both removed and {01 - A, 02 - C} added, the record becomes {01 - A, 02 - C}.
        for (const std::string& n : change.second)
            if (!change.first.count(n)) names.erase(n);
        names.insert(change.first.begin(), change.first.end());
        // A folder that has lost its last recorded file also loses its record, so it no longer
        // counts as belonging to this disc.
        if (names.empty()) remove_file(folder / FOLDER_RECORD_NAME);
        else write_folder_record(folder, j.disc, names);
    }
    // The old archive may have had a hidden track or de-emphasized copies that the new one lacks,
    // which leaves these folders empty.
    for (const char* own : {hidden_track::HTOA_FOLDER, deemphasis::OUTPUT_FOLDER})
        ::rmdir((j.album / own).c_str());  // only when empty; never a link
    reached_step("swap: folder records written");

    ::unlink((j.album / SWAP_JOURNAL_NAME).c_str());
    remove_pointer(j.pointer);
}

std::string reason_of(const std::exception& e) {
    std::string text = e.what();
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace

void set_step_hook(std::function<void(const std::string&)> hook) {
    std::lock_guard<std::mutex> lock(hook_mutex);
    step_hook = std::move(hook);
}

void reached_step(const std::string& step) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard<std::mutex> lock(hook_mutex);
        // Copied under the lock and called after it, so the hook may itself call set_step_hook. If
        // the hook throws during the swap's moves, that takes the same roll-back path as a failed
        // rename.
        hook = step_hook;
    }
    if (hook) hook(step);
}

fs::path staging_folder(const fs::path& album, const fs::path& root) {
    const fs::path a = album.lexically_normal(), r = root.lexically_normal();
    // A sibling of the output folder would lie outside it, and swap_archive refuses files from
    // there; so when the album is the output folder itself, staging goes inside. Otherwise it sits
    // next to the album, as its name plus the suffix.
    if (a == r || a.filename().empty()) return a / "Kerv re-rip";
    return a.parent_path() / (a.filename().string() + STAGING_SUFFIX);
}

void make_own_folders(const fs::path& base, const fs::path& folder) {
    const fs::path rel = folder.lexically_normal().lexically_relative(base.lexically_normal());
    if (rel.empty() || rel == ".") return;
    // A folder outside `base` is refused before anything is created. `base` itself is neither
    // created nor checked for being a link.
    if (!usable_relative(rel)) throw kerv::OsError::from_errno(EINVAL, folder.string());
    fs::path at = base;
    for (const fs::path& part : rel) {
        at /= part;
        // Tries to create first and looks only on failure, so a folder that another process makes
        // at the same moment is accepted like one that was there before.
        if (::mkdir(at.c_str(), 0777) == 0) continue;
        const int err = errno;
        struct stat st {};
        if (err != EEXIST || ::lstat(at.c_str(), &st) != 0) throw kerv::OsError::from_errno(err, at.string());
        // mkdir reports a link as existing too. Going on would create folders and later move files
        // wherever the link leads.
        if (S_ISLNK(st.st_mode)) throw kerv::OsError::from_errno(ELOOP, at.string());
        if (!S_ISDIR(st.st_mode)) throw kerv::OsError::from_errno(ENOTDIR, at.string());
    }
}

bool no_link_between(const fs::path& base, const fs::path& file) {
    const auto rel = inside(file.parent_path(), base);
    if (!rel) return true;  // directly in `base`, or not below it
    fs::path at = base;
    for (const fs::path& part : fs::path(*rel)) {
        at /= part;
        struct stat st {};
        // A missing folder gives false just as a link does: in neither case can the file be
        // reached through real folders alone.
        if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    }
    return true;
}

void swap_archive(const SwapPlan& plan) {
    Journal j;
    j.root = plan.root.lexically_normal();
    j.album = plan.album.lexically_normal();
    j.staging = plan.staging.lexically_normal();
    j.aside = j.album / (std::string(ASIDE_PREFIX) + random_name());
    j.disc = plan.disc;
    const std::string failed = "Kerv could not put the new files in place of the archive in \"" + j.album.string() + "\" (";
    const std::string kept = "). The archive is as it was; the new files are in \"" + j.staging.string() + "\".";

    std::set<std::string> aside_names;
    auto set_aside = [&](const fs::path& old) {
        // Passes over files that are outside the root, already listed, reached through a link,
        // gone or really folders. Without the duplicate check, a second rename of the same file
        // would fail and undo the whole swap.
        const auto rel = inside(old, j.root);
        if (!rel || aside_names.count(*rel) || !no_link_between(j.album, old) || !present(old) || is_folder(old))
            return;
        aside_names.insert(*rel);
        j.set_aside.push_back(*rel);
    };
    for (const fs::path& old : plan.old_files) set_aside(old);
    std::set<std::string> made;
    for (const auto& [staged, final_path] : plan.new_files) {
        const auto from = inside(staged, j.root), to = inside(final_path, j.root);
        // All checks in this loop come before the first write, so a plan refused here leaves the
        // disk as it was.
        if (!from || !to) throw kerv::IoError(failed + "a file lies outside the output folder" + kept);
        if (is_folder(final_path))
            throw kerv::IoError(failed + "a folder has the name of the new file \"" + final_path.string() + "\"" + kept);
        // Whatever holds a new file's name is set aside even if the plan did not list it as old;
        // the rename would otherwise overwrite it beyond recovery.
        set_aside(final_path);
        j.moved_in.emplace_back(*from, *to);
        // The folders the move needs that are not there yet, outermost first.
        std::vector<std::string> missing;
        // Walks up until a folder exists. For "/m/X/Y/01.flac" with only "/m" there, it collects
        // "X/Y" and "X"; the reversed loop then stores "X" first. The set keeps a second track in
        // the same folder from listing them again.
        for (fs::path p = final_path.parent_path(); inside(p, j.root) && !present(p); p = p.parent_path())
            missing.push_back(*inside(p, j.root));
        for (auto it = missing.rbegin(); it != missing.rend(); ++it)
            if (made.insert(*it).second) j.made.push_back(*it);
    }

    // Written before the journal because the journal stores the entry's name. An entry left
    // without a journal is harmless, as the next start removes it.
    j.pointer = write_pointer(j.album);
    try {
        write_journal(j);
    } catch (const std::exception& e) {
        remove_pointer(j.pointer);
        throw kerv::IoError(failed + reason_of(e) + kept);
    }
    reached_step("swap: journal written");
    try {
        // Made only after the journal names it, so a run cut short cannot leave old files in a
        // folder that nothing points to. mkdir fails on an existing name, so the folder is new and
        // empty.
        if (::mkdir(j.aside.c_str(), 0700) != 0) throw kerv::OsError::from_errno(errno, j.aside.string());
        // Every old file has to be out of the way before the first new one moves in, since old and
        // new names are often the same.
        for (const std::string& rel : j.set_aside) {
            make_own_folders(j.aside, j.aside_of(rel).parent_path());
            rename_or_throw(j.at(rel), j.aside_of(rel));
            reached_step("swap: set aside " + rel);
        }
        for (const auto& [from, to] : j.moved_in) {
            make_final_parent(j.at(to).parent_path(), j.album);
            rename_or_throw(j.at(from), j.at(to));
            reached_step("swap: moved in " + to);
        }
        j.complete = true;
        // The turning point: once this is on disk, settling goes forward to finish() and no longer
        // puts the old files back.
        write_journal(j);
    } catch (const std::exception& e) {
        const std::string why = reason_of(e);
        try {
            Journal back = j;
            back.complete = false;
            roll_back(back);
        } catch (const std::exception&) {
            // roll_back failed before it removed the journal, so settle_swap can read it and try
            // the rest again.
            throw kerv::IoError(failed + why + "). Kerv could not put every file back yet; it does so the next time "
                                "it starts, or rips or audits this album.");
        }
        throw kerv::IoError(failed + why + kept);
    }
    reached_step("swap: complete");
    try {
        finish(j);
    } catch (const std::exception&) {
        // The new archive is whole; what is left of the old one goes when the journal is settled.
    }
}

std::vector<std::string> settle_swap(const fs::path& album) {
    // Takes no album lock itself; settle_swap_when_free does that before it calls. Without a
    // journal the result is an empty list, and an unreadable one throws.
    const std::optional<Journal> j = read_journal(album);
    if (!j) return {};
    if (j->complete) {
        finish(*j);
        return {"Re-rip: a run cut short had already put the new archive in place in \"" + j->album.string() +
                "\"; the earlier archive's files it had set aside are removed now."};
    }
    try {
        // The error goes on to the caller with the journal still in place, which lets a later
        // attempt carry on where this one stopped.
        roll_back(*j);
    } catch (const std::exception& e) {
        throw kerv::IoError("Kerv could not put back the archive in \"" + j->album.string() +
                            "\" that a run cut short had begun to replace (" + reason_of(e) +
                            "). Kerv leaves the folder as it is until that succeeds.");
    }
    return {"Re-rip: a run cut short had begun to replace the archive in \"" + j->album.string() +
            "\"; the archive is back as it was, and the new files are in \"" + j->staging.string() + "\"."};
}

bool settle_swap_when_free(const fs::path& album) noexcept {
    try {
        // A first look without the lock keeps albums that have no journal cheap, which matters as
        // the audit and the start-up may ask about many.
        if (!present(album / SWAP_JOURNAL_NAME)) return false;
        // The lock object lives until the function returns, so no rip that takes the lock can
        // enter the folder during the settling.
        const auto lock = AlbumLock::if_free(album);
        if (!lock) return false;
        // False covers no journal, a folder in use and a failed attempt alike; a caller that must
        // know looks for the journal afterwards, as settle_pending_swaps does.
        return !settle_swap(album).empty();
    } catch (...) {
        return false;
    }
}

void settle_pending_swaps() noexcept {
    try {
        const fs::path folder = pending_folder();
        std::error_code ec;
        std::vector<fs::path> entries;
        // The entries are gathered before any is handled, so that removing them does not disturb
        // the directory walk.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().extension() == ".json") entries.push_back(it->path());
        for (const fs::path& entry : entries) {
            const auto text = kerv::fsutil::try_read_file(entry, 64 * 1024);
            const auto stored = text ? kerv::textutil::parse_stored_json(*text) : std::nullopt;
            // An entry that cannot be read or names no album leads nowhere, so it falls through to
            // its removal below.
            const json album = stored && stored->is_object() ? stored->value("album", json()) : json();
            if (album.is_string() && !album.get<std::string>().empty()) {
                const fs::path a = album.get<std::string>();
                settle_swap_when_free(a);
                if (present(a / SWAP_JOURNAL_NAME)) continue;  // in use, or not yet settled: the next start
            }
            remove_file(entry);
        }
    } catch (...) {
    }
}

std::string rebased(const std::string& text, const fs::path& from, const fs::path& to) {
    // The slash at the end keeps "/m/A" from matching inside "/m/AB/01.flac". With from "/m/A new"
    // and to "/m/A", "/m/A new/01.flac" becomes "/m/A/01.flac"; the folder named without a slash
    // after it stays unchanged.
    const std::string a = from.lexically_normal().string() + "/", b = to.lexically_normal().string() + "/";
    std::string out;
    std::size_t at = 0;
    // The search goes on behind each hit in the original text, so inserted text is not searched
    // again, even when the new path contains the old one.
    for (std::size_t hit; (hit = text.find(a, at)) != std::string::npos; at = hit + a.size()) {
        out.append(text, at, hit - at);
        out += b;
    }
    out.append(text, at, std::string::npos);
    return out;
}

}  // namespace rip_worker
