/*
 * Fills table-of-contents entries, measures pregaps, builds CD-Text items and ends the watcher
 * thread for the header's templates, keeping no state between calls.
 */
#include "disc_core.h"

namespace cdcore {

void join_watcher(std::thread& watcher) {
    if (!watcher.joinable()) return;
    if (watcher.get_id() == std::this_thread::get_id()) watcher.detach();
    else watcher.join();
}

void set_entry(BASS_CD_TOC_TRACK& e, uint8_t adr, int number, int64_t lba, bool time) {
    e = {};
    e.adrcon = adr;
    e.track = static_cast<uint8_t>(number);
    if (time) {
        // There are 75 frames to a second: LBA 4500 plus the lead-in of 150 is 4650, which gives 0
        // h, 1 min, 2 s, 0 frames.
        const int64_t a = lba + vcd::kLeadIn;
        e.hmsf[0] = static_cast<uint8_t>(a / 270000);
        e.hmsf[1] = static_cast<uint8_t>(a / 4500 % 60);
        e.hmsf[2] = static_cast<uint8_t>(a / 75 % 60);
        e.hmsf[3] = static_cast<uint8_t>(a % 75);
    } else {
        e.lba = static_cast<DWORD>(lba);
    }
}

int64_t pregap_sectors(DWORD track, int64_t start, int64_t index0) {
    if (track == 0) return vcd::kLeadIn + start;
    return index0 >= 0 ? start - index0 : 0;
}

std::string cdtext_tag(const char* name, int number, const std::string& value) {
    if (value.empty()) return {};
    // The NUL is appended as a char; the literal "\0" would add nothing.
    return std::string(name) + std::to_string(number) + "=" + value + '\0';
}

}  // namespace cdcore
