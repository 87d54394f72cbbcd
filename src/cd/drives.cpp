/*
 * Finds the machine's CD drives in two ways: as drive letters, taken from a bit mask and a type
 * query per letter, and as the add-on's consecutive drive indexes. The letter queries go through
 * an OsDriveApi, so another implementation can be passed in. When the add-on serves the drives,
 * the mask comes from the letters in its drive information, otherwise from the order of the device
 * nodes. Only the function table is kept between calls, so each query looks at the environment and
 * the drives again.
 */
#include "cd/drives.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace drives {

namespace {

bool virtual_drives_active() {
    const char* v = std::getenv("KERV_VIRTUAL_CD");
    return v && *v;
}

// Bit n stands for the letter 'A' + n. An add-on drive whose letter is outside 0 to 25 sets no bit
// but does not end the enumeration; only an index without information does.
uint32_t linux_logical_drives() {
    uint32_t mask = 0;
    if (drives_from_addon()) {
        auto cd = pycda::instance();
        if (!cd) return 0;
        for (int index = 0;; ++index) {
            auto info = _basscd_get_info(index, *cd);
            if (!info) break;
            if (info->letter >= 0 && info->letter < 26) mask |= 1u << info->letter;
        }
        return mask;
    }
    const auto devices = optical_devices();
    // The position in the list counts, not the node number: sr0 and sr2 give D and E, mask 0x18.
    // The bound stops at Z, after 23 nodes.
    for (size_t i = 0; i < devices.size() && 3 + i < 26; ++i) mask |= 1u << (3 + i);
    return mask;
}

uint32_t linux_drive_type(const std::string& root) {
    if (root.size() < 2 || root[1] != ':') return 1;
    const char c = root[0];
    int bit = -1;
    if (c >= 'A' && c <= 'Z') bit = c - 'A';
    else if (c >= 'a' && c <= 'z') bit = c - 'a';
    if (bit < 0) return 1;
    // For "E:\" the bit is 4, and mask 0x18 shifted right by 4 ends in 1, which gives type 5.
    return (linux_logical_drives() >> bit) & 1u ? 5 : 1;
}

}  // namespace

// The CD add-on's own letters count for virtual drives and for the image drives of its test
// seam (KERV_CDIO_IMAGES set, even empty, which the add-on then lists in place of /dev/sr*).
bool drives_from_addon() { return virtual_drives_active() || std::getenv("KERV_CDIO_IMAGES") != nullptr; }

const OsDriveApi& os_drive_api() {
    static const OsDriveApi api{linux_logical_drives, linux_drive_type};
    return api;
}

std::vector<std::string> optical_devices(const std::string& dev_dir) {
    // The number leads the pair so that sr2 sorts before sr10; sorting the paths alone would
    // reverse them.
    std::vector<std::pair<long, std::string>> found;
    std::error_code ec;
    // A directory that cannot be opened gives an empty list, and an error on the way ends the loop
    // with the nodes found so far.
    for (std::filesystem::directory_iterator it(dev_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The length test refuses a bare "sr", which all_of below would accept because its digit
        // string is empty.
        if (name.size() < 3 || name.compare(0, 2, "sr") != 0) continue;
        const std::string digits = name.substr(2);
        if (!std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
            continue;
        found.emplace_back(std::strtol(digits.c_str(), nullptr, 10), it->path().string());
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& [n, path] : found) out.push_back(path);
    return out;
}

std::vector<std::string> get_drives(const OsDriveApi& api) {
    uint32_t mask = api.GetLogicalDrives();
    std::vector<std::string> letters;
    for (char c = 'A'; c <= 'Z'; ++c) {
        if (mask & 1u) letters.emplace_back(1, c);
        mask >>= 1;
    }
    return letters;
}

std::vector<std::string> get_cds(const std::vector<std::string>& letters, const OsDriveApi& api) {
    std::vector<std::string> cds;
    for (const std::string& letter : letters) {
        try {
            const uint32_t type = api.GetDriveTypeW(letter + ":\\");
            // The bound is tested first because the type value indexes the name table.
            if (type < DRIVE_TYPES.size() && std::string(DRIVE_TYPES[type]) == "DRIVE_CDROM")
                cds.push_back(letter);
        } catch (...) {
            // A letter whose type cannot be told is left out.
        }
    }
    return cds;
}

std::vector<std::string> _letters_from_unitmask(uint64_t mask) {
    std::vector<std::string> letters;
    for (int i = 0; i < 26; ++i)
        if ((mask >> i) & 1u) letters.emplace_back(1, static_cast<char>('A' + i));
    return letters;
}

// A get_info that returns nothing or throws falls through to GetInfo. Negative indexes are refused
// first, as the cast to DWORD would turn them into huge ones.
std::optional<pycda::CdInfo> _basscd_get_info(int index, const pycda::Binding& cd) {
    if (index < 0) return std::nullopt;
    if (cd.get_info) {
        try {
            if (auto info = cd.get_info(static_cast<DWORD>(index))) return info;
        } catch (...) {
        }
    }
    if (!cd.has_BASS_CD_INFO || !cd.GetInfo) return std::nullopt;
    try {
        BASS_CD_INFO record{};
        if (!cd.GetInfo(static_cast<DWORD>(index), &record)) return std::nullopt;
        return pycda::CdInfo::from_record(record);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<pycda::CdInfo> _basscd_get_info(int index) {
    auto cd = pycda::instance();
    if (!cd) return std::nullopt;
    return _basscd_get_info(index, *cd);
}

std::string drive_label(const pycda::CdInfo& info, int index) {
    if (info.letter >= 0 && info.letter < 26) return std::string(1, static_cast<char>('A' + info.letter));
    return "CD drive " + std::to_string(index + 1);
}

std::vector<DriveEntry> get_bass_cd_drives(const pycda::Binding& cd) {
    std::vector<DriveEntry> out;
    for (int index = 0;; ++index) {
        auto info = _basscd_get_info(index, cd);
        if (!info) break;
        // Braced initializers are evaluated left to right, so the label is built before the
        // information is moved out.
        out.push_back({drive_label(*info, index), index, std::move(*info)});
    }
    return out;
}

std::vector<DriveEntry> get_bass_cd_drives() { return get_bass_cd_drives(pycda::get()); }

std::string cd_problem(const pycda::Binding& cd, std::optional<int> drive) {
    if (!cd.GetProblem || (drive && *drive < 0)) return {};
    try {
        return cd.GetProblem(drive ? static_cast<DWORD>(*drive) : BASS_CD_PROBLEM_DRIVES).value_or("");
    } catch (...) {
        return {};
    }
}

std::string cd_problem(std::optional<int> drive) {
    auto cd = pycda::instance();
    return cd ? cd_problem(*cd, drive) : std::string();
}

}  // namespace drives
