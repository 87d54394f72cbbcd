/*
 * Recognises temporary files purely by the shape of their names, works out which finished file
 * each belongs to, and deletes those whose finished file the caller has planned. The removal first
 * lists the folder and keeps the matching names, then checks and unlinks each one through the same
 * folder descriptor. Contents and ages are not looked at, so apart from the fixed ReplayGain list
 * name, the planned set alone decides what may go.
 */
#include "output/leftovers.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "output/replaygain.h"

namespace leftovers {
namespace {

constexpr std::array<std::string_view, 4> ENCODED = {"flac", "mp3", "ogg", "wav"};
constexpr std::array<std::string_view, 3> RETAGGED = {"flac", "mp3", "ogg"};

bool ends_with(std::string_view s, std::string_view tail) { return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail; }

// "<something>.<ext>" with ext one of `exts` and something not empty.
template <size_t N>
bool has_own_extension(std::string_view s, const std::array<std::string_view, N>& exts) {
    // The strict size test runs first so that the dot's index cannot wrap below zero. It also
    // demands a character before the dot: ".flac" (5 against 4 + 1) fails, "a.flac" passes.
    return std::any_of(exts.begin(), exts.end(), [s](std::string_view e) {
        return s.size() > e.size() + 1 && s[s.size() - e.size() - 1] == '.' && ends_with(s, e);
    });
}

bool is_atomic_write_temp(std::string_view name) {
    constexpr size_t RANDOM = 12;
    // The shortest match has 18 characters, as in "a.abcdefghijkl.tmp"; the substr and index
    // arithmetic below relies on that bound.
    if (!ends_with(name, ".tmp") || name.size() < RANDOM + 6) return false;
    const std::string_view body = name.substr(0, name.size() - 4);
    const std::string_view random = body.substr(body.size() - RANDOM);
    return body[body.size() - RANDOM - 1] == '.' && body.size() > RANDOM + 1 &&
           std::all_of(random.begin(), random.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

bool is_part(std::string_view name) {
    return ends_with(name, ".part") && has_own_extension(name.substr(0, name.size() - 5), ENCODED);
}

bool is_replaygain_copy(std::string_view name) {
    return std::any_of(RETAGGED.begin(), RETAGGED.end(), [name](std::string_view e) {
        const std::string tail = ".replaygain." + std::string(e);
        if (!ends_with(name, tail)) return false;
        const std::string_view track = name.substr(0, name.size() - tail.size());
        return track.size() > e.size() + 1 && ends_with(track, "." + std::string(e));
    });
}

}  // namespace

bool is_own_temporary_name(std::string_view name) {
    return name == replaygain::CONCAT_LIST_NAME || is_atomic_write_temp(name) || is_part(name) ||
           is_replaygain_copy(name);
}

std::optional<std::string> temporary_file_of(std::string_view name) {
    if (name == replaygain::CONCAT_LIST_NAME) return std::string(name);
    // Drops ".tmp" (4) and the dot with its 12 characters (13): "cover.jpg.abcdefghijkl.tmp" gives
    // "cover.jpg".
    if (is_atomic_write_temp(name)) return std::string(name.substr(0, name.size() - 4 - 13));
    // Must come before the looser ".part" rule, which would turn "01 - A.flac.part" into "01 -
    // A.flac.flac".
    if (is_part(name)) return std::string(name.substr(0, name.size() - 5));
    // The hidden track's and a de-emphasised copy's encode: "<name without .flac>.part".
    if (ends_with(name, ".part") && name.size() > 5 && name.front() != '.')
        return std::string(name.substr(0, name.size() - 5)) + ".flac";
    if (is_replaygain_copy(name)) return std::string(name.substr(0, name.rfind(".replaygain.")));
    return std::nullopt;
}

std::vector<std::string> remove_own_temporary_files(const std::filesystem::path& folder,
                                                    const std::set<std::string>& planned) {
    std::vector<std::string> removed;
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return removed;
    // The listing runs on a copy of the descriptor; the removals on the folder that was opened.
    const int listing = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    // On success the stream owns `listing` and closedir closes it; on failure it still has to be
    // closed here.
    DIR* d = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!d) {
        if (listing >= 0) ::close(listing);
        ::close(dir);
        return removed;
    }
    // Names are collected before anything is unlinked, since POSIX leaves open whether readdir
    // still returns entries removed during a scan. They are copied because the next readdir may
    // overwrite d_name.
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        const auto of = temporary_file_of(name);
        // The ReplayGain list belongs to no single track, so it is taken even when `planned` does
        // not hold it.
        if (of && (planned.count(*of) || *of == replaygain::CONCAT_LIST_NAME)) names.emplace_back(name);
    }
    ::closedir(d);
    for (const std::string& name : names) {
        struct stat st{};
        // Only a regular file goes; should the name be swapped for a link meanwhile, unlinkat
        // removes the link itself, never its target.
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlinkat(dir, name.c_str(), 0) == 0) removed.push_back(name);
    }
    ::close(dir);
    std::sort(removed.begin(), removed.end());
    return removed;
}

}  // namespace leftovers
