// The machine's CD drives, in two views: the system's drive letters (get_drives, get_cds,
// _letters_from_unitmask) and the CD add-on's drive indexes (get_bass_cd_drives,
// _basscd_get_info).
//
// Linux has no drive letters; `os_drive_api()` is our small layer in their place, answering the
// two questions the letter view asks (the mask of present letters, the type of a letter's
// drive). Its letters are the CD drives only:
//   - with virtual drives (KERV_VIRTUAL_CD set and not empty), and with the image drives of the
//     add-on's test seam (KERV_CDIO_IMAGES set, even empty), the letters the CD add-on reports
//     in each drive's information;
//   - otherwise the optical drives /dev/sr0, /dev/sr1, ... in numeric order, given the
//     pseudo-letters D, E, ... (sr0 → D when it is the first). The CD add-on gives real drives
//     the same letters, so both views agree.
// Every letter of the layer is a CD-ROM drive (type 5); any other letter is "not present"
// (type 1).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cd/pycda.h"

namespace drives {

// One CD drive as the add-on sees it.
struct DriveEntry {
    std::string label;  // "E", or "CD drive %d" (index + 1) for a drive without a letter
    int index = 0;      // the add-on's 0-based drive index
    pycda::CdInfo info;
};

// The system's drive-type names, indexed by type value.
inline constexpr std::array<const char*, 7> DRIVE_TYPES = {
    "DRIVE_UNKNOWN", "DRIVE_NO_ROOT_DIR", "DRIVE_REMOVABLE", "DRIVE_FIXED",
    "DRIVE_REMOTE",  "DRIVE_CDROM",       "DRIVE_RAMDISK"};

// The two system calls of the letter view.
struct OsDriveApi {
    std::function<uint32_t()> GetLogicalDrives;                  // bit 0 = A; 0 on failure
    std::function<uint32_t(const std::string& root)> GetDriveTypeW;  // root "E:\"
};

// Our Linux layer (see above). Its virtual-drive letters come from the process-wide CD binding.
const OsDriveApi& os_drive_api();

// True when the CD add-on serves drives that are no device of this machine: virtual drives
// (KERV_VIRTUAL_CD set and not empty) or the image drives of its test seam (KERV_CDIO_IMAGES
// set, even empty). Their letters come from the add-on, and no /dev/sr* node stands for them.
bool drives_from_addon();

// The optical drive nodes /dev/sr<N> present, in numeric order (`dev_dir` for tests).
std::vector<std::string> optical_devices(const std::string& dev_dir = "/dev");

// Letters of all present drives, "A" to "Z" in order.
std::vector<std::string> get_drives(const OsDriveApi& api = os_drive_api());

// The letters, in the given order, whose drive type is CD-ROM; letters whose type cannot be told
// are left out.
std::vector<std::string> get_cds(const std::vector<std::string>& letters,
                                 const OsDriveApi& api = os_drive_api());

// Letters whose bit is set in a unit mask (bit 0 = A; bits 26 and above ignored).
std::vector<std::string> _letters_from_unitmask(uint64_t mask);

// The drive's information, or nullopt when the add-on has no drive at that index or the call
// fails. Prefers the binding's get_info, then GetInfo.
std::optional<pycda::CdInfo> _basscd_get_info(int index, const pycda::Binding& cd);
std::optional<pycda::CdInfo> _basscd_get_info(int index);

// The label of a drive: its letter, or "CD drive %d" with index + 1.
std::string drive_label(const pycda::CdInfo& info, int index);

// The add-on's drives from index 0 up to the first index without a drive.
std::vector<DriveEntry> get_bass_cd_drives(const pycda::Binding& cd);
std::vector<DriveEntry> get_bass_cd_drives();

// What the CD layer says keeps drive `drive` from serving a disc (no permission to use the
// device, a refused disc), or, with nullopt, why it lists no drive at all (a refused drives
// file): one sentence for the user, empty when there is nothing to tell or the binding cannot
// be asked. Never throws.
std::string cd_problem(const pycda::Binding& cd, std::optional<int> drive);
std::string cd_problem(std::optional<int> drive);

}  // namespace drives
