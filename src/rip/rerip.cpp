#include "rip/rerip.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sys/stat.h>
#include <system_error>

#include "core/errors.h"
#include "core/fsutil.h"
#include "core/kerv_archive.h"
#include "core/kerv_hardening.h"
#include "core/textutil.h"
#include "output/archaeology.h"
#include "output/cue_sheet.h"
#include "output/replaygain.h"
#include "output/rip_log.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace rip_worker {

namespace {

constexpr const char* ASIDE_PREFIX = ".Kerv re-rip aside.";
// In the aside folder, written before anything moves: which names the swap sets aside and which
// it moves in, so that a swap cut short by a kill can be told apart file by file.
constexpr const char* JOURNAL_NAME = ".Kerv re-rip swap.json";

// The first component of `path` below `album`, when it lies inside it.
std::optional<std::string> top_name(const std::string& path, const fs::path& album) {
    if (path.empty()) return std::nullopt;
    const fs::path rel = fs::path(path).lexically_normal().lexically_relative(album.lexically_normal());
    if (rel.empty() || *rel.begin() == "..") return std::nullopt;
    const std::string top = rel.begin()->string();
    if (top.empty() || top == "." || top == "..") return std::nullopt;
    return top;
}

void add_paths(const json& value, const fs::path& album, std::vector<std::string>& names) {
    if (value.is_string()) {
        if (auto top = top_name(value.get<std::string>(), album)) names.push_back(*top);
    } else if (value.is_object() || value.is_array()) {
        for (const auto& item : value) add_paths(item, album, names);
    }
}

bool exists_here(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

void move(const fs::path& from, const fs::path& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) throw kerv::OsError::from_errno(errno, from.string());
}

}  // namespace

fs::path staging_folder(const fs::path& album, const fs::path& root) {
    const fs::path a = album.lexically_normal(), r = root.lexically_normal();
    if (a == r || a.filename().empty()) return a / "Kerv re-rip";
    return a.parent_path() / (a.filename().string() + STAGING_SUFFIX);
}

void make_staging(const fs::path& staging) {
    if (::mkdir(staging.c_str(), 0777) == 0) return;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::lstat(staging.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    throw kerv_hardening::PreflightError("Kerv could not create the folder \"" + staging.string() +
                                         "\" for the new rip beside the archive: " + std::strerror(err) + ".");
}

std::vector<std::string> archive_file_names(const fs::path& album) {
    std::vector<std::string> names = {kerv_archive::MANIFEST_NAME, rip_log::RIP_LOG_NAME, cue_sheet::CUE_SHEET_NAME,
                                      disc_archaeology::REPORT_NAME, replaygain::REPORT_NAME};
    if (const auto text = kerv::fsutil::try_read_file(album / kerv_archive::MANIFEST_NAME, kerv_archive::MAX_MANIFEST_BYTES)) {
        if (const auto manifest = kerv::textutil::parse_stored_json(*text); manifest && manifest->is_object()) {
            for (const char* member : {"cue_sheet", "disc_archaeology_report", "htoa", "deemphasis_derivatives"})
                if (manifest->contains(member)) add_paths((*manifest)[member], album, names);
            const json tracks = manifest->value("tracks", json());
            if (tracks.is_array())
                for (const json& t : tracks) {
                    if (!t.is_object()) continue;
                    const json name = t.value("file_name", json());
                    if (name.is_string() && top_name((album / name.get<std::string>()).string(), album))
                        names.push_back(fs::path(name.get<std::string>()).filename().string());
                    add_paths(t.value("path", json()), album, names);
                }
        }
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

ArchiveSwap::ArchiveSwap(fs::path album, fs::path staging, std::vector<std::string> old_names)
    : album_(std::move(album)), staging_(std::move(staging)), old_names_(std::move(old_names)) {}

ArchiveSwap::~ArchiveSwap() { undo(); }

void ArchiveSwap::swap() {
    std::vector<std::string> staged;
    for (const auto& e : fs::directory_iterator(staging_)) staged.push_back(e.path().filename().string());
    std::vector<std::string> old = old_names_;
    old.insert(old.end(), staged.begin(), staged.end());
    std::sort(old.begin(), old.end());
    old.erase(std::unique(old.begin(), old.end()), old.end());

    std::string aside = (album_ / (std::string(ASIDE_PREFIX) + "XXXXXX")).string();
    if (!::mkdtemp(aside.data())) throw kerv::OsError::from_errno(errno, album_.string());
    aside_ = aside;
    try {
        json journal = {{"set_aside", json::array()}, {"moved_in", staged}};
        for (const std::string& name : old)
            if (exists_here(album_ / name)) journal["set_aside"].push_back(name);
        kerv::fsutil::atomic_write(aside_ / JOURNAL_NAME, journal.dump(), true);
        for (const std::string& name : old) {
            if (!exists_here(album_ / name)) continue;
            move(album_ / name, aside_ / name);
            set_aside_.push_back(name);
        }
        for (const std::string& name : staged) {
            move(staging_ / name, album_ / name);
            moved_in_.push_back(name);
        }
    } catch (...) {
        undo();
        throw;
    }
}

void ArchiveSwap::undo() noexcept {
    for (auto it = moved_in_.rbegin(); it != moved_in_.rend(); ++it)
        std::rename((album_ / *it).c_str(), (staging_ / *it).c_str());
    moved_in_.clear();
    for (auto it = set_aside_.rbegin(); it != set_aside_.rend(); ++it)
        std::rename((aside_ / *it).c_str(), (album_ / *it).c_str());
    set_aside_.clear();
    if (!aside_.empty()) {
        ::unlink((aside_ / JOURNAL_NAME).c_str());
        ::rmdir(aside_.c_str());
    }
    aside_.clear();
}

void ArchiveSwap::finish() noexcept {
    std::error_code ec;
    if (!aside_.empty()) fs::remove_all(aside_, ec);
    aside_.clear();
    set_aside_.clear();
    moved_in_.clear();
    ::rmdir(staging_.c_str());  // only when empty: nothing else of the user's goes
}

std::vector<std::string> recover_interrupted_swap(const fs::path& album, const fs::path& staging) {
    std::vector<std::string> lines;
    std::vector<fs::path> asides;
    std::error_code ec;
    for (fs::directory_iterator it(album, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        struct stat st {};
        if (name.rfind(ASIDE_PREFIX, 0) == 0 && ::lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            asides.push_back(it->path());
    }
    for (const fs::path& aside : asides) {
        // The old manifest set aside and a manifest in the album: the new archive was written whole.
        if (exists_here(aside / kerv_archive::MANIFEST_NAME) && exists_here(album / kerv_archive::MANIFEST_NAME)) {
            fs::remove_all(aside, ec);
            ::rmdir(staging.c_str());
            lines.push_back("Re-rip: the previous archive's files that a cut-short run left in \"" + aside.string() +
                            "\" were removed; the new archive is complete.");
            continue;
        }
        std::vector<std::string> set_aside, moved_in;
        if (const auto text = kerv::fsutil::try_read_file(aside / JOURNAL_NAME, 16 << 20)) {
            if (const auto journal = kerv::textutil::parse_stored_json(*text); journal && journal->is_object()) {
                for (const auto& [key, list] : {std::pair{"set_aside", &set_aside}, std::pair{"moved_in", &moved_in}}) {
                    const json names = journal->value(key, json());
                    if (names.is_array())
                        for (const json& n : names)
                            if (n.is_string() && top_name((album / n.get<std::string>()).string(), album) &&
                                fs::path(n.get<std::string>()).filename() == n.get<std::string>())
                                list->push_back(n.get<std::string>());
                }
            }
        }
        // A name the swap sets aside holds a file moved in only once the old one is in the aside
        // folder; any other name holds one as soon as it exists.
        auto listed = [](const std::vector<std::string>& v, const std::string& n) {
            return std::find(v.begin(), v.end(), n) != v.end();
        };
        for (const std::string& name : moved_in) {
            const bool new_here = listed(set_aside, name) ? exists_here(aside / name) : true;
            if (!new_here || !exists_here(album / name)) continue;
            make_staging(staging);
            if (exists_here(staging / name)) continue;  // never replace what the staging folder holds
            move(album / name, staging / name);
        }
        for (fs::directory_iterator it(aside, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name == JOURNAL_NAME || exists_here(album / name)) continue;
            move(it->path(), album / name);
        }
        ::unlink((aside / JOURNAL_NAME).c_str());
        if (::rmdir(aside.c_str()) != 0)
            throw kerv::OsError::from_errno(errno, aside.string());
        lines.push_back("Re-rip: a cut-short run had begun to replace the archive; its previous files are back "
                        "in \"" + album.string() + "\" and the new ones in \"" + staging.string() + "\".");
    }
    return lines;
}

std::string rebased(const std::string& text, const fs::path& from, const fs::path& to) {
    const std::string a = from.lexically_normal().string() + "/", b = to.lexically_normal().string() + "/";
    std::string out;
    std::size_t at = 0;
    for (std::size_t hit; (hit = text.find(a, at)) != std::string::npos; at = hit + a.size()) {
        out.append(text, at, hit - at);
        out += b;
    }
    out.append(text, at, std::string::npos);
    return out;
}

}  // namespace rip_worker
