// Real optical drives through libcdio (and cue/bin images through its image driver, for tests).
//
// libcdio reads the table of contents, CD-Text, ISRC and the catalogue number and the audio
// sectors; C2 pointers come from an MMC READ CD. The door, the lock, the drive's state and its
// speed go through the kernel's CD-ROM ioctls on a descriptor of our own. Every call runs under
// the backend's lock; reads of a stream take only the disc's own lock, so a slow read never
// holds up the other calls.
#include "cdio_backend.h"

#include <cdio/cdio.h>
#include <cdio/cdtext.h>
#include <cdio/logging.h>
#include <cdio/mmc.h>
#include <cdio/mmc_ll_cmds.h>
#include <fcntl.h>
#include <libudev.h>
#include <linux/cdrom.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bass_addon.h"
#include "disc.h"
#include "disc_core.h"
#include "drives.h"
#include "regular_file.h"
#include "stream_core.h"

namespace cdb {
namespace {

using vcd::kLeadIn;
using vcd::kSectorBytes;
using vcd::kSectorSamples;
using cdcore::Event;
using cdcore::fail;
using cdcore::kAllOnes;
using cdcore::kMinSpeed;
using cdcore::ok;

constexpr int64_t kSessionGap = 11400;  // lead-out, lead-in and pregap between two sessions
constexpr int kC2Bytes = 294;           // C2 error bits of one sector
constexpr int kC2Record = 296;          // our record: the bits, a flag byte and a pad byte
constexpr int64_t kBatch = 16;          // sectors per read command

std::string sentence(const std::string& what, const std::string& fault) { return "CD drive: " + what + ": " + fault; }

// Tells a fault on the error output; returns the sentence, which a drive also keeps for
// BASS_CD_GetProblem.
std::string report(const std::string& what, const std::string& fault) {
    std::string line = sentence(what, fault);
    std::fprintf(stderr, "%s\n", line.c_str());
    return line;
}

bool ends_with(const std::string& s, const std::string& tail) {
    if (s.size() < tail.size()) return false;
    return std::equal(tail.rbegin(), tail.rend(), s.rbegin(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

struct TrackInfo {
    int number = 0;
    bool data = false, pre = false, dcp = false, four_channel = false;
    int64_t start = 0, end = 0;
    int64_t index0 = -1;  // INDEX 00 when the drive or image reports it
    bool isrc_read = false;
    std::string isrc;
    std::string title, performer;  // CD-Text
};

// One disc as it was opened. The libcdio handle serves one thread at a time (`m`).
struct Media {
    std::mutex m;
    CdIo_t* p = nullptr;
    bool image = false;
    std::shared_ptr<const vcd::Disc> gate;  // images: the cue sheet as our own parser checked it
    int image_fd = -1;                      // images: the image file, to notice it shrinking
    bool c2 = false;                        // READ CD with C2 pointers works on this drive
    std::vector<TrackInfo> tracks;
    int64_t leadout = 0;
    bool mcn_read = false;
    std::string mcn;
    std::string title, performer, genre;  // CD-Text

    ~Media() {
        if (p) cdio_destroy(p);
    }

    // Reads disc sectors [lba, lba + n) (inside the disc) into out; with `c2out`, the C2 bits
    // too (kC2Bytes per sector). False when the read fails: nothing of it may be used.
    bool read(int64_t lba, int64_t n, unsigned char* out, unsigned char* c2out) {
        std::lock_guard lk(m);
        if (lba < 0 || n <= 0 || lba + n > leadout) return false;
        if (image) {
            // The image driver answers "done" for a read past the end of a file that has shrunk
            // and leaves the buffer as it was: check the size first.
            struct stat st{};
            if (fstat(image_fd, &st) != 0 || st.st_size < (lba + n) * kSectorBytes) return false;
        }
        if (!c2out) return cdio_read_audio_sectors(p, out, static_cast<lsn_t>(lba), static_cast<uint32_t>(n)) ==
                           DRIVER_OP_SUCCESS;
        std::vector<unsigned char> raw(static_cast<size_t>(n * (kSectorBytes + kC2Bytes)));
        // Sector type 1 (CD-DA), user data, C2 error bits (294 bytes after each sector).
        if (mmc_read_cd(p, raw.data(), static_cast<lsn_t>(lba), 1, false, false, 0, true, false, 1, 0,
                        static_cast<uint16_t>(kSectorBytes + kC2Bytes), static_cast<uint32_t>(n)) != DRIVER_OP_SUCCESS)
            return false;
        for (int64_t k = 0; k < n; ++k) {
            const unsigned char* src = raw.data() + k * (kSectorBytes + kC2Bytes);
            std::memcpy(out + k * kSectorBytes, src, kSectorBytes);
            std::memcpy(c2out + k * kC2Bytes, src + kSectorBytes, kC2Bytes);
        }
        return true;
    }
};

struct CDrive {
    std::string node;  // device node or cue sheet ("" for an empty image slot)
    bool image = false;
    int letter = -1;
    int fd = -1;  // devices: the node, for the CD-ROM ioctls
    bool info_read = false;
    std::string vendor, product, rev;
    DWORD rwflags = 0;
    bool canopen = false, canlock = false, can_speed = false, c2 = false;
    DWORD maxspeed = 0, cache = 0;
    std::shared_ptr<Media> media;
    uint64_t generation = 0;
    int media_error = 0;  // why the last load found no disc
    bool told = false;    // the fault of this drive's last load has been reported
    std::string problem;  // the sentence of what keeps the drive from serving a disc, if anything
    DWORD speed = 0;
    bool locked = false;
    int applied_offset = 0;

    ~CDrive() {
        if (fd >= 0) ::close(fd);
    }
};

struct State {
    std::mutex m;
    bool loaded = false;
    bool images = false;   // the test seam is in use
    std::string list;      // KERV_CDIO_IMAGES, or the device nodes, of the drives below
    std::vector<std::unique_ptr<CDrive>> drives;
    uint64_t next_generation = 1;
    std::unordered_set<std::string> interned;
    // Media events
    CDMEDIAPROC* proc = nullptr;
    void* user = nullptr;
    std::deque<Event> events;
    std::thread watcher;
    bool stop = false;
    int wake[2] = {-1, -1};  // a pipe that wakes the watcher

    const char* intern(const std::string& s) { return interned.insert(s).first->c_str(); }
};

State& state() {
    static auto* s = new State;  // never destroyed: streams and the watcher may outlive statics
    return *s;
}

// The optical drive nodes /dev/sr<N>, in numeric order: the letters D, E, ... go by this order,
// as the program's own drive list does.
std::vector<std::string> optical_nodes() {
    std::vector<std::pair<long, std::string>> found;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/dev", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() < 3 || name.compare(0, 2, "sr") != 0) continue;
        const std::string digits = name.substr(2);
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        found.emplace_back(std::strtol(digits.c_str(), nullptr, 10), it->path().string());
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(f.second);
    return out;
}

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= s.size()) {
        size_t end = s.find(':', at);
        if (end == std::string::npos) end = s.size();
        if (end > at) out.push_back(s.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

std::string join(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += s + '\n';
    return out;
}

std::string sysfs_text(const std::string& node, const char* file) {
    const std::string name = std::filesystem::path(node).filename().string();
    std::string why;
    auto text = vcd::read_regular("/sys/block/" + name + "/device/" + file, 4096, why);
    if (!text) return {};
    std::string s = *text;
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.erase(s.begin());
    return s;
}

// Opens a device node for the CD-ROM ioctls without waiting: 0, or the error code with the
// fault told once on the error output. Permission is the common trouble on a desktop.
int open_device(CDrive& d) {
    if (d.fd >= 0) return 0;
    // Told on the error output once; kept as the drive's problem while it lasts.
    auto refuse = [&d](const std::string& fault, int code) {
        d.problem = d.told ? sentence(d.node, fault) : report(d.node, fault);
        d.told = true;
        return code;
    };
    int fd = ::open(d.node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int e = errno;
        if (e == EACCES || e == EPERM)
            return refuse("no permission to use this CD drive. Add your user to the \"cdrom\" group "
                          "(for example: sudo adduser $USER cdrom), then log out and in again.",
                          BASS_ERROR_FILEOPEN);
        return refuse(std::strerror(e), e == ENOMEDIUM ? BASS_ERROR_NOCD : BASS_ERROR_FILEOPEN);
    }
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) {
        ::close(fd);
        return refuse("not a CD drive (not a block device)", BASS_ERROR_FILEOPEN);
    }
    d.fd = fd;
    return 0;
}

// Vendor, product and capabilities: from sysfs and the drive's capabilities page; images
// answer as a drive without C2, speed or door.
void read_info(CDrive& d) {
    if (d.info_read) return;
    d.info_read = true;
    d.rwflags = BASS_CD_RWFLAG_READCDR | BASS_CD_RWFLAG_READCDRW | BASS_CD_RWFLAG_READCDDA | BASS_CD_RWFLAG_READISRC |
                BASS_CD_RWFLAG_READUPC;
    if (d.image) {
        d.vendor = "libcdio";
        d.product = "CUE IMAGE";
        d.rev = "1.0";
        return;
    }
    d.vendor = sysfs_text(d.node, "vendor");
    d.product = sysfs_text(d.node, "model");
    d.rev = sysfs_text(d.node, "rev");
    if (open_device(d) != 0) return;
    const int caps = ioctl(d.fd, CDROM_GET_CAPABILITY, 0);
    if (caps >= 0) {
        d.canopen = caps & CDC_OPEN_TRAY;
        d.canlock = caps & CDC_LOCK;
        d.can_speed = caps & CDC_SELECT_SPEED;
    }
    CdIo_t* p = cdio_open_am(d.node.c_str(), DRIVER_LINUX, "MMC_RDWR");
    if (!p) p = cdio_open(d.node.c_str(), DRIVER_LINUX);
    if (!p) return;
    cdio_hwinfo_t hw{};
    if (d.vendor.empty() && cdio_get_hwinfo(p, &hw)) {
        d.vendor = hw.psz_vendor;
        d.product = hw.psz_model;
        d.rev = hw.psz_revision;
    }
    cdio_drive_read_cap_t rc = 0;
    cdio_drive_write_cap_t wc = 0;
    cdio_drive_misc_cap_t mc = 0;
    cdio_get_drive_cap(p, &rc, &wc, &mc);
    if (!(rc & CDIO_DRIVE_CAP_ERROR)) {
        d.rwflags = 0;
        if (rc & CDIO_DRIVE_CAP_READ_CD_R) d.rwflags |= BASS_CD_RWFLAG_READCDR;
        if (rc & CDIO_DRIVE_CAP_READ_CD_RW) d.rwflags |= BASS_CD_RWFLAG_READCDRW;
        if (rc & CDIO_DRIVE_CAP_READ_CD_DA) d.rwflags |= BASS_CD_RWFLAG_READCDDA;
        if (rc & CDIO_DRIVE_CAP_READ_DVD_ROM) d.rwflags |= BASS_CD_RWFLAG_READDVD;
        if (rc & CDIO_DRIVE_CAP_READ_ISRC) d.rwflags |= BASS_CD_RWFLAG_READISRC;
        if (rc & CDIO_DRIVE_CAP_READ_MCN) d.rwflags |= BASS_CD_RWFLAG_READUPC;
        if (rc & CDIO_DRIVE_CAP_READ_C2_ERRS) {
            d.rwflags |= BASS_CD_RWFLAG_READC2;
            d.c2 = true;
        }
    }
    // Capabilities page (MODE SENSE 10): 8-byte header, block descriptors, then the page with
    // the maximum read speed (bytes 8-9, KB/s) and the buffer size (bytes 12-13, KB).
    unsigned char buf[256] = {};
    if (mmc_mode_sense_10(p, buf, sizeof buf, CDIO_MMC_CAPABILITIES_PAGE) == DRIVER_OP_SUCCESS) {
        const size_t at = 8 + (size_t(buf[6]) << 8 | buf[7]);
        if (at + 14 <= sizeof buf && (buf[at] & 0x3F) == CDIO_MMC_CAPABILITIES_PAGE) {
            d.maxspeed = DWORD(buf[at + 8]) << 8 | buf[at + 9];
            d.cache = DWORD(buf[at + 12]) << 8 | buf[at + 13];
        }
    }
    cdio_destroy(p);
    if (d.speed == 0) d.speed = d.maxspeed;
}

// The table of contents and texts of an opened disc; false with `fault` set when it makes no
// sense (then the drive reports no disc rather than wrong addresses).
bool read_disc(Media& md, std::string& fault) {
    const track_t first = cdio_get_first_track_num(md.p);
    const track_t count = cdio_get_num_tracks(md.p);
    if (first == CDIO_INVALID_TRACK || count == CDIO_INVALID_TRACK || count == 0 || first + count - 1 > 99) {
        fault = "no table of contents";
        return false;
    }
    const lsn_t leadout = cdio_get_track_lsn(md.p, CDIO_CDROM_LEADOUT_TRACK);
    if (leadout == CDIO_INVALID_LSN || leadout <= 0 || leadout > vcd::kMaxDiscSectors) {
        fault = "the lead-out is missing or out of range";
        return false;
    }
    md.leadout = leadout;
    for (track_t t = first; t < first + count; ++t) {
        TrackInfo ti;
        ti.number = t;
        const lsn_t start = cdio_get_track_lsn(md.p, t);
        if (start == CDIO_INVALID_LSN || start < 0 || start >= leadout ||
            (!md.tracks.empty() && start <= md.tracks.back().start)) {
            fault = "track " + std::to_string(t) + " has no valid address";
            return false;
        }
        ti.start = start;
        ti.data = cdio_get_track_format(md.p, t) != TRACK_FORMAT_AUDIO;
        ti.pre = cdio_get_track_preemphasis(md.p, t) == CDIO_TRACK_FLAG_TRUE;
        ti.dcp = cdio_get_track_copy_permit(md.p, t) == CDIO_TRACK_FLAG_TRUE;
        ti.four_channel = cdio_get_track_channels(md.p, t) == 4;
        const lsn_t gap = cdio_get_track_pregap_lsn(md.p, t);
        if (gap != CDIO_INVALID_LSN && gap >= 0 && gap < start &&
            (md.tracks.empty() || gap > md.tracks.back().start))
            ti.index0 = gap;
        md.tracks.push_back(ti);
    }
    for (size_t k = 0; k < md.tracks.size(); ++k) {
        TrackInfo& t = md.tracks[k];
        if (k + 1 == md.tracks.size()) {
            t.end = md.leadout;
            continue;
        }
        const TrackInfo& next = md.tracks[k + 1];
        t.end = next.start;
        // An audio track before a data track ends where the data track's gap begins: at its
        // INDEX 00 when reported, else (a second session) before the session gap.
        if (!t.data && next.data) {
            if (next.index0 >= 0) t.end = next.index0;
            else if (!md.image && next.start - kSessionGap > t.start) t.end = next.start - kSessionGap;
        }
    }
    if (cdtext_t* text = cdio_get_cdtext(md.p)) {
        auto get = [&](cdtext_field_t f, track_t t) {
            const char* v = cdtext_get_const(text, f, t);
            return v ? std::string(v) : std::string();
        };
        md.title = get(CDTEXT_FIELD_TITLE, 0);
        md.performer = get(CDTEXT_FIELD_PERFORMER, 0);
        md.genre = get(CDTEXT_FIELD_GENRE, 0);
        for (TrackInfo& t : md.tracks) {
            t.title = get(CDTEXT_FIELD_TITLE, track_t(t.number));
            t.performer = get(CDTEXT_FIELD_PERFORMER, track_t(t.number));
        }
    }
    return true;
}

void push_event(State& s, DWORD index, const CDrive& d, int arrived) {
    if (!s.proc) return;  // nobody listens: nothing to queue
    s.events.push_back({index, d.letter, arrived});
    if (s.wake[1] >= 0) {
        const char b = 1;
        [[maybe_unused]] ssize_t r = ::write(s.wake[1], &b, 1);
    }
}

void drop_media(State& s, CDrive& d) {
    d.media.reset();
    d.generation = s.next_generation++;
}

// Opens the disc in the drive when none is open; 0 or the error code.
int load_media(State& s, CDrive& d) {
    if (d.node.empty()) return BASS_ERROR_NOCD;
    if (!d.image) {
        if (int code = open_device(d)) return code;
        const int status = ioctl(d.fd, CDROM_DRIVE_STATUS, CDSL_CURRENT);
        if (status != CDS_DISC_OK) {
            // The device may have gone (unplugged): it reports no disc. An empty drive is no
            // problem to tell.
            if (d.media) drop_media(s, d);
            d.problem.clear();
            return BASS_ERROR_NOCD;
        }
        // A disc changed behind our back (no udev, or a missed event).
        if (d.media && ioctl(d.fd, CDROM_MEDIA_CHANGED, CDSL_CURRENT) == 1) drop_media(s, d);
    }
    if (d.media) return 0;
    if (d.media_error && d.image) return d.media_error;  // a bad image stays bad until the list changes
    auto md = std::make_shared<Media>();
    md->image = d.image;
    std::string fault;
    if (d.image) {
        auto gate = vcd::load_disc(d.node, fault);
        if (!gate) {
            d.problem = report(d.node, fault);
            return d.media_error = BASS_ERROR_NOCD;
        }
        if (gate->segments.size() != 1) {
            d.problem = report(d.node, "the image driver reads one FILE per cue sheet; this one has " +
                                           std::to_string(gate->segments.size()));
            return d.media_error = BASS_ERROR_NOCD;
        }
        md->gate = gate;
        md->image_fd = gate->segments[0].fd;
        md->p = cdio_open(d.node.c_str(), DRIVER_BINCUE);
    } else {
        md->p = cdio_open_am(d.node.c_str(), DRIVER_LINUX, "MMC_RDWR");
        if (!md->p) md->p = cdio_open(d.node.c_str(), DRIVER_LINUX);
        md->c2 = d.c2;
    }
    if (!md->p) {
        d.problem = report(d.node, "libcdio cannot open it");
        return d.media_error = BASS_ERROR_NOCD;
    }
    if (!read_disc(*md, fault)) {
        d.problem = report(d.node, fault);
        return d.media_error = BASS_ERROR_NOCD;
    }
    d.media_error = 0;
    d.problem.clear();
    d.media = md;
    d.generation = s.next_generation++;
    return 0;
}

void ensure_loaded(State& s) {
    const char* seam = std::getenv("KERV_CDIO_IMAGES");
    const bool images = seam != nullptr;
    std::vector<std::string> nodes = images ? split(seam) : optical_nodes();
    const std::string list = join(nodes);
    if (s.loaded && images == s.images && list == s.list) return;
    // Drives that stay keep their state; the list is rebuilt by node.
    std::map<std::string, std::unique_ptr<CDrive>> old;
    if (s.images == images)
        for (auto& d : s.drives) old[d->node] = std::move(d);
    s.drives.clear();
    s.loaded = true;
    s.images = images;
    s.list = list;
    for (size_t i = 0; i < nodes.size(); ++i) {
        auto it = old.find(nodes[i]);
        std::unique_ptr<CDrive> d;
        if (it != old.end()) {
            d = std::move(it->second);
            old.erase(it);
        } else {
            d = std::make_unique<CDrive>();
            d->node = nodes[i];
            d->image = images && ends_with(nodes[i], ".cue");
            d->generation = s.next_generation++;
        }
        d->letter = i < 23 ? static_cast<int>(3 + i) : -1;
        s.drives.push_back(std::move(d));
    }
}

void watch();

// Every call starts with this: the lock, the drive list, and the drive (or an error).
struct Call : cdcore::CallBase<State, state, ensure_loaded> {
    // The drive's disc, opened when none is; null with the error when it cannot be.
    Media* disc(DWORD index) {
        CDrive* d = drive(index);
        if (!d) return nullptr;
        if (int code = load_media(s, *d)) return fail(code, static_cast<Media*>(nullptr));
        return d->media.get();
    }
    TrackInfo* track(DWORD index, DWORD t) { return cdcore::track_of(disc(index), t); }
};

// ---- Streams ----

struct CStream;
int64_t cs_read(CStream& c, void* buffer, QWORD want, int* error);
int aim(Call& call, CStream& c, DWORD drive, DWORD track);

struct CStream : cdcore::Stream {
    std::shared_ptr<Media> media;
    std::vector<unsigned char> cache;  // the disc sectors of the last read command
    int64_t cache_lba = 0;

    int64_t read_more(void* buffer, QWORD want, int* error) override { return cs_read(*this, buffer, want, error); }
    void drop_cache() override { cache.clear(); }
    // aim changes nothing before the track is found good: a refused track leaves the stream as it was.
    int retarget(DWORD to) override {
        Call call;
        return aim(call, *this, drive, to);
    }
};

// The error of a read that failed: the disc has gone (12), or the drive could not read it.
int read_failure(const CStream& c) {
    State& s = state();
    std::lock_guard lk(s.m);
    if (c.drive >= s.drives.size()) return BASS_ERROR_NOCD;
    CDrive& d = *s.drives[c.drive];
    if (d.generation != c.generation) return BASS_ERROR_NOCD;
    if (d.image) return BASS_ERROR_FILEFORM;  // the image has shrunk or fails to read
    if (d.fd < 0 || ioctl(d.fd, CDROM_DRIVE_STATUS, CDSL_CURRENT) != CDS_DISC_OK) {
        drop_media(s, d);
        return BASS_ERROR_NOCD;
    }
    return BASS_ERROR_UNKNOWN;
}

bool stream_current(const CStream& c, int& offset) {
    State& s = state();
    std::lock_guard lk(s.m);
    if (c.drive >= s.drives.size() || s.drives[c.drive]->generation != c.generation) return false;
    offset = s.drives[c.drive]->applied_offset;
    return true;
}

// Stream sectors [s0, s0 + n) into out: each is the disc's samples shifted by the applied read
// offset, silence outside the disc. Returns how many whole sectors are good.
int64_t fetch(CStream& c, int64_t s0, int64_t n, int offset, unsigned char* out, int& error) {
    const int64_t first = (c.first_lba + s0) * kSectorSamples + offset;  // disc sample
    const int64_t count = n * kSectorSamples;
    std::memset(out, 0, size_t(count * 4));
    const int64_t lo = std::max<int64_t>(first, 0), hi = std::min(first + count, c.media->leadout * kSectorSamples);
    int64_t sector = lo / kSectorSamples;
    const int64_t last = hi > lo ? (hi - 1) / kSectorSamples : sector - 1;
    while (sector <= last) {
        const int64_t cached = int64_t(c.cache.size()) / kSectorBytes;
        if (!(sector >= c.cache_lba && sector < c.cache_lba + cached)) {
            const int64_t batch = std::min(kBatch, c.media->leadout - sector);
            std::vector<unsigned char> buf(size_t(batch * kSectorBytes));
            std::vector<unsigned char> c2(c.proc ? size_t(batch * kC2Bytes) : 0);
            if (!c.media->read(sector, batch, buf.data(), c.proc ? c2.data() : nullptr)) {
                error = read_failure(c);
                c.cache.clear();
                const int64_t good_samples = std::max<int64_t>(sector * kSectorSamples - first, 0);
                return good_samples / kSectorSamples;
            }
            if (c.proc) {
                std::vector<unsigned char> records(size_t(batch * kC2Record), 0);
                for (int64_t k = 0; k < batch; ++k) {
                    unsigned char* r = &records[size_t(k * kC2Record)];
                    std::memcpy(r, &c2[size_t(k * kC2Bytes)], kC2Bytes);
                    r[kC2Bytes] = std::any_of(r, r + kC2Bytes, [](unsigned char b) { return b != 0; }) ? 1 : 0;
                }
                const int64_t stream_byte = std::max<int64_t>((sector - c.first_lba) * kSectorBytes, 0);
                c.proc(c.handle, static_cast<int>(stream_byte), BASS_CD_DATA_C2, records.data(),
                       static_cast<DWORD>(records.size()), c.user);
            }
            c.cache = std::move(buf);
            c.cache_lba = sector;
        }
        const int64_t cache_end = c.cache_lba + int64_t(c.cache.size()) / kSectorBytes;
        const int64_t a = std::max(lo, sector * kSectorSamples);
        const int64_t b = std::min(hi, cache_end * kSectorSamples);
        std::memcpy(out + (a - first) * 4, c.cache.data() + (a - c.cache_lba * kSectorSamples) * 4, size_t((b - a) * 4));
        sector = cache_end;
    }
    return n;
}

// A read of `want` bytes from the stream's position (under the stream's lock).
int64_t cs_read(CStream& c, void* buffer, QWORD want, int* error) {
    int offset = 0;
    if (!stream_current(c, offset)) {
        *error = BASS_ERROR_NOCD;  // the disc has been removed or replaced
        return -1;
    }
    const int64_t s0 = int64_t(c.pos / kSectorBytes), s1 = int64_t((c.pos + want - 1) / kSectorBytes);
    std::vector<unsigned char> data(size_t((s1 - s0 + 1) * kSectorBytes));
    int code = 0;
    const int64_t good = fetch(c, s0, s1 - s0 + 1, offset, data.data(), code);
    // Deliver what came before a failed sector, then fail: never pass a failed read off as silence.
    return cdcore::deliver(c, buffer, data.data(), QWORD(good) * kSectorBytes, want, good < s1 - s0 + 1 ? code : 0,
                           error);
}

// Points a stream at a track (or the pregap) of the drive's disc, from its start: 0, or the
// error code with the stream left as it was.
int aim(Call& call, CStream& c, DWORD drive, DWORD track) {
    CDrive* d = call.drive(drive);
    if (!d) return BASS_ERROR_DEVICE;
    if (int code = load_media(call.s, *d)) return code;
    cdcore::Span span;
    if (int code = cdcore::track_span(d->media->tracks, track, span)) return code;
    c.start_at(drive, track, d->generation, span.first_lba, span.length);
    c.media = d->media;
    return 0;
}

// ---- Media events (libudev) ----

// The watcher: a udev monitor of the block devices sr*; a media change drops the open disc and
// reports an arrival (medium present) or a removal. Events go out without the lock held.
void watch() {
    State& s = state();
    udev* u = udev_new();
    udev_monitor* mon = u ? udev_monitor_new_from_netlink(u, "udev") : nullptr;
    if (mon) {
        udev_monitor_filter_add_match_subsystem_devtype(mon, "block", "disk");
        if (udev_monitor_enable_receiving(mon) < 0) {
            udev_monitor_unref(mon);
            mon = nullptr;
        }
    }
    if (!mon) report("media events", "the udev monitor cannot start; disc changes are noticed at the next call");
    std::unique_lock lk(s.m);
    while (!s.stop) {
        cdcore::send_events(s, lk);
        lk.unlock();
        pollfd fds[2] = {{s.wake[0], POLLIN, 0}, {mon ? udev_monitor_get_fd(mon) : -1, POLLIN, 0}};
        ::poll(fds, 2, 500);
        if (fds[0].revents & POLLIN) {
            char b[64];
            [[maybe_unused]] ssize_t r = ::read(s.wake[0], b, sizeof b);
        }
        udev_device* dev = (fds[1].revents & POLLIN) ? udev_monitor_receive_device(mon) : nullptr;
        lk.lock();
        if (!dev) continue;
        const char* sys = udev_device_get_sysname(dev);
        const char* action = udev_device_get_action(dev);
        // The device owns these texts: read them before it is released.
        auto is_one = [dev](const char* key) {
            const char* v = udev_device_get_property_value(dev, key);
            return v && std::strcmp(v, "1") == 0;
        };
        const bool media_change = is_one("DISK_MEDIA_CHANGE"), present = is_one("ID_CDROM_MEDIA");
        const std::string name = sys ? sys : "", act = action ? action : "";
        udev_device_unref(dev);
        if (s.images || name.compare(0, 2, "sr") != 0) continue;
        const std::string node = "/dev/" + name;
        // Before the list is rebuilt: a removed drive still has its index and letter.
        for (size_t i = 0; i < s.drives.size(); ++i) {
            CDrive& d = *s.drives[i];
            if (d.node != node) continue;
            if (act == "change" && media_change) {
                drop_media(s, d);
                push_event(s, DWORD(i), d, present ? 1 : 0);
            } else if (act == "remove") {
                drop_media(s, d);
                push_event(s, DWORD(i), d, 0);
            }
        }
        if (act == "add" || act == "remove") {
            s.loaded = false;  // the next call, or the line below, rescans /dev/sr*
            ensure_loaded(s);
            // A drive that appears with a disc in it brings that disc; an empty one brings no
            // media change to report.
            if (act == "add" && present)
                for (size_t i = 0; i < s.drives.size(); ++i)
                    if (s.drives[i]->node == node) push_event(s, DWORD(i), *s.drives[i], 1);
        }
    }
    lk.unlock();
    if (mon) udev_monitor_unref(mon);
    if (u) udev_unref(u);
}

void quiet_log(cdio_log_level_t level, const char* message) {
    if (level >= CDIO_LOG_ERROR) std::fprintf(stderr, "libcdio: %s\n", message);
}

__attribute__((constructor)) void at_load() { cdio_log_set_handler(quiet_log); }

__attribute__((destructor)) void at_unload() {
    State& s = state();
    cdcore::stop_watcher(s, [&s] {
        if (s.wake[1] >= 0) {
            const char b = 1;
            [[maybe_unused]] ssize_t r = ::write(s.wake[1], &b, 1);
        }
    });
}

}  // namespace

bool in_charge() {
    const char* e = std::getenv("KERV_VIRTUAL_CD");
    return !e || !*e;
}

BOOL GetInfo(DWORD drive, BASS_CD_INFO* info) {
    Call call;
    CDrive* d = call.drive(drive);
    if (!d) return 0;
    if (!info) return fail(BASS_ERROR_ILLPARAM, BOOL{0});
    read_info(*d);
    info->vendor = call.s.intern(d->vendor);
    info->product = call.s.intern(d->product);
    info->rev = call.s.intern(d->rev);
    info->letter = d->letter;
    info->rwflags = d->rwflags;
    info->canopen = d->canopen;
    info->canlock = d->canlock;
    info->maxspeed = d->maxspeed;
    info->cache = d->cache;
    info->cdtext = 1;
    return ok(BOOL{1});
}

DWORD GetSpeed(DWORD drive) {
    Call call;
    CDrive* d = call.drive(drive);
    if (!d) return kAllOnes;
    read_info(*d);
    if (!d->can_speed || d->speed == 0) return fail(BASS_ERROR_NOTAVAIL, kAllOnes);
    return ok(d->speed);
}

BOOL SetSpeed(DWORD drive, DWORD speed) {
    Call call;
    CDrive* d = call.drive(drive);
    if (!d) return 0;
    read_info(*d);
    if (!d->can_speed || open_device(*d) != 0) return fail(BASS_ERROR_NOTAVAIL, BOOL{0});
    DWORD want = speed;
    if (speed == kAllOnes) want = d->maxspeed ? d->maxspeed : 0xFFFF;
    else if (d->maxspeed) want = std::clamp(speed, std::min(kMinSpeed, d->maxspeed), d->maxspeed);
    // The kernel takes the speed as a multiple of 1x (0 = the fastest).
    const int factor = speed == kAllOnes ? 0 : std::max(1, int(want / kMinSpeed));
    if (ioctl(d->fd, CDROM_SELECT_SPEED, factor) != 0) return fail(BASS_ERROR_NOTAVAIL, BOOL{0});
    d->speed = want;
    return ok(BOOL{1});
}

BOOL Door(DWORD drive, DWORD action) {
    Call call;
    CDrive* d = call.drive(drive);
    if (!d) return 0;
    if (action > BASS_CD_DOOR_UNLOCK) return fail(BASS_ERROR_ILLPARAM, BOOL{0});
    read_info(*d);
    if (d->image || open_device(*d) != 0) return fail(BASS_ERROR_NOTAVAIL, BOOL{0});
    switch (action) {
        case BASS_CD_DOOR_OPEN:
            if (!d->canopen || d->locked || ioctl(d->fd, CDROMEJECT, 0) != 0) return fail(BASS_ERROR_NOTAVAIL, BOOL{0});
            if (d->media) push_event(call.s, drive, *d, 0);
            drop_media(call.s, *d);
            break;
        case BASS_CD_DOOR_CLOSE:
            if (ioctl(d->fd, CDROMCLOSETRAY, 0) != 0) return fail(BASS_ERROR_NOTAVAIL, BOOL{0});
            break;
        default:
            if (!d->canlock || ioctl(d->fd, CDROM_LOCKDOOR, action == BASS_CD_DOOR_LOCK ? 1 : 0) != 0)
                return fail(BASS_ERROR_NOTAVAIL, BOOL{0});
            d->locked = action == BASS_CD_DOOR_LOCK;
    }
    return ok(BOOL{1});
}

BOOL DoorIsOpen(DWORD drive) {
    Call call;
    CDrive* d = call.drive(drive);
    if (!d) return 0;
    if (d->image || open_device(*d) != 0) return ok(BOOL{0});
    return ok(BOOL{ioctl(d->fd, CDROM_DRIVE_STATUS, CDSL_CURRENT) == CDS_TRAY_OPEN});
}

BOOL DoorIsLocked(DWORD drive) {
    Call call;
    CDrive* d = call.drive(drive);
    return d ? ok(BOOL{d->locked}) : 0;
}

BOOL IsReady(DWORD drive) {
    Call call;
    return call.disc(drive) ? ok(BOOL{1}) : 0;
}

BOOL SetOffset(DWORD drive, int offset) {
    Call call;
    CDrive* d = call.drive(drive);
    if (!d) return 0;
    if (offset < -vcd::kMaxReadOffset || offset > vcd::kMaxReadOffset) return fail(BASS_ERROR_ILLPARAM, BOOL{0});
    d->applied_offset = offset;
    return ok(BOOL{1});
}

BOOL Release(DWORD drive) {
    Call call;
    return call.drive(drive) ? ok(BOOL{1}) : 0;
}

const char* GetID(DWORD drive, DWORD id) {
    Call call;
    Media* md = call.disc(drive);
    if (!md) return nullptr;
    const char* none = nullptr;
    auto give = [&](const std::string& v) { return v.empty() ? fail(BASS_ERROR_NOTAVAIL, none) : ok(call.s.intern(v)); };
    if (id >= BASS_CDID_ISRC && id < BASS_CDID_ISRC + 0x100) {
        const DWORD t = id - BASS_CDID_ISRC;
        if (t >= md->tracks.size()) return fail(BASS_ERROR_CDTRACK, none);
        TrackInfo& tr = md->tracks[t];
        if (!tr.isrc_read && !tr.data) {
            std::lock_guard lk(md->m);
            char* v = cdio_get_track_isrc(md->p, track_t(tr.number));
            if (v) tr.isrc = v;
            cdio_free(v);
            tr.isrc_read = true;
        }
        return give(tr.isrc);
    }
    switch (id) {
        case BASS_CDID_UPC:
            if (!md->mcn_read) {
                std::lock_guard lk(md->m);
                char* v = cdio_get_mcn(md->p);
                // A drive without a catalogue number answers thirteen zeros.
                if (v && std::strspn(v, "0") != std::strlen(v)) md->mcn = v;
                cdio_free(v);
                md->mcn_read = true;
            }
            return give(md->mcn);
        case BASS_CDID_TEXT:
            return give(cdcore::cdtext_list(*md));
        case BASS_CDID_CDDB:
        case BASS_CDID_CDDB2:
            return give(cdcore::cddb_of(md->tracks, md->leadout));
        case BASS_CDID_MUSICBRAINZ:
            // The last track of the audio session ends where the lead-out (or the session gap) is.
            return give(cdcore::musicbrainz_of(md->tracks));
        default:
            return fail(BASS_ERROR_NOTAVAIL, none);
    }
}

BOOL GetTOC(DWORD drive, DWORD mode, BASS_CD_TOC* toc) {
    Call call;
    Media* md = call.disc(drive);
    if (!md) return 0;
    // The drive's table of contents holds INDEX 01; INDEX 00 where it reports the pregap.
    return cdcore::table_of_contents(md->tracks, md->leadout, mode, toc, [](const TrackInfo& t) {
        std::vector<vcd::Index> list;
        if (t.index0 >= 0) list.push_back({0, t.index0});
        list.push_back({1, t.start});
        return list;
    });
}

DWORD GetTracks(DWORD drive) {
    Call call;
    Media* md = call.disc(drive);
    return md ? ok(DWORD(md->tracks.size())) : kAllOnes;
}

DWORD GetTrackLength(DWORD drive, DWORD track) {
    Call call;
    const TrackInfo* t = call.track(drive, track);
    return t ? ok(DWORD((t->end - t->start) * kSectorBytes)) : kAllOnes;
}

DWORD GetTrackPregap(DWORD drive, DWORD track) {
    Call call;
    const TrackInfo* t = call.track(drive, track);
    if (!t) return kAllOnes;
    return ok(DWORD(cdcore::pregap_sectors(track, t->start, t->index0) * kSectorBytes));
}

HSTREAM StreamCreate(DWORD drive, DWORD track, DWORD flags, CDDATAPROC* proc, void* user) {
    // Image drives have no C2 pointers; a real drive's capabilities page tells.
    auto reads_c2 = [](CDrive& d) {
        read_info(d);
        return !d.image && d.c2;
    };
    return cdcore::create_stream<CStream, Call>(drive, track, flags, proc, user, reads_c2, aim);
}

int DriveOfLetter(int letter) {
    Call call;
    for (size_t i = 0; i < call.s.drives.size(); ++i)
        if (call.s.drives[i]->letter == letter) return int(i);
    return -1;
}

const char* GetProblem(DWORD drive) {
    Call call;
    const char* none = nullptr;
    if (drive == BASS_CD_PROBLEM_DRIVES) return fail(BASS_ERROR_NOTAVAIL, none);
    CDrive* d = call.drive(drive);
    if (!d) return none;
    // The sentence of the last call that touched the drive (the program asks right after the
    // call that failed); the drive is not opened and read again for it.
    return d->problem.empty() ? fail(BASS_ERROR_NOTAVAIL, none) : ok(call.s.intern(d->problem));
}

DWORD GetMediaGeneration(DWORD drive) {
    Call call;
    if (!call.disc(drive)) return kAllOnes;  // opening the disc looks for a change first
    return ok(static_cast<DWORD>(call.s.drives[drive]->generation));
}

void SetMediaNotify(CDMEDIAPROC* proc, void* user) {
    State& s = state();
    std::lock_guard lk(s.m);
    s.proc = proc;
    s.user = user;
    // Only real drives have media events of their own: virtual drives report theirs, image
    // drives have no door.
    if (proc && in_charge() && !std::getenv("KERV_CDIO_IMAGES") && !s.watcher.joinable() && !s.stop) {
        if (s.wake[0] < 0 && ::pipe2(s.wake, O_CLOEXEC | O_NONBLOCK) != 0) s.wake[0] = s.wake[1] = -1;
        if (s.wake[0] >= 0) s.watcher = std::thread(watch);
    }
}

}  // namespace cdb
