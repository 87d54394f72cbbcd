// Our CD add-on: the BASS_CD_* calls over virtual drives (a drives file named by
// KERV_VIRTUAL_CD, each drive holding a cue/bin disc) or, without that variable, over the real
// optical drives (cdio_backend.h). Streams are sources of the audio library.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include <sys/stat.h>

#include "bass_addon.h"
#include "cdio_backend.h"
#include "disc.h"
#include "disc_core.h"
#include "drives.h"
#include "regular_file.h"
#include "stream_core.h"

namespace {

using namespace vcd;
using cdcore::Event;
using cdcore::fail;
using cdcore::kAllOnes;
using cdcore::kMinSpeed;
using cdcore::ok;

constexpr double kOneX = 176.4;  // KB/s of CD speed 1x

// Tells a fault on the error output; the sentence is also kept for BASS_CD_GetProblem.
std::string report(const std::filesystem::path& file, const std::string& fault) {
    std::string line = "virtual CD: " + file.string() + ": " + fault;
    std::fprintf(stderr, "%s\n", line.c_str());
    return line;
}

// What tells a rewritten file from the one read before, without reading it.
struct Stamp {
    bool ok = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const Stamp&) const = default;
};

Stamp stamp_of(const std::string& path) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return {};
    return {true, st.st_dev, st.st_ino, st.st_size, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

struct Drive {
    DriveConf conf;
    std::string disc_key;  // the drives file's disc of this drive ("" for none)
    std::shared_ptr<const Disc> disc;
    uint64_t generation = 0;  // changes with every insertion or removal
    bool door_open = false, locked = false;
    int applied_offset = 0;  // set by BASS_CD_SetOffset
    DWORD speed = 0;         // KB/s
    std::map<int64_t, int64_t> reads;  // reads per faulty sector since insertion
    std::string problem;               // why the disc named for this drive was refused
};

// How long a malformed drives file must stay unchanged before it is taken in.
constexpr auto kSettle = std::chrono::milliseconds(50);

struct State {
    std::mutex m;
    bool loaded = false;
    std::string env;   // KERV_VIRTUAL_CD of the loaded configuration
    std::optional<std::string> text;       // drives file content in effect (none: unreadable)
    bool has_suspect = false;              // a malformed content has been seen once:
    std::optional<std::string> suspect;    //   that content
    std::chrono::steady_clock::time_point suspect_since;  //   and when
    Stamp stamp;                           // of the drives file when last taken in by a call
    uint64_t reads_taken = 0;              // counts the contents taken in, by a call or the watcher
    std::vector<std::unique_ptr<Drive>> drives;
    std::string drives_problem;            // why the drives file in effect was refused
    uint64_t next_generation = 1;
    std::deque<Event> events;
    CDMEDIAPROC* proc = nullptr;
    void* user = nullptr;
    std::thread watcher;
    std::condition_variable cv;
    bool stop = false;
    std::unordered_set<std::string> interned;  // texts handed out; they never move or die

    const char* intern(const std::string& s) { return interned.insert(s).first->c_str(); }
};

State& state() {
    static auto* s = new State;  // never destroyed: streams and the watcher may outlive statics
    return *s;
}

// The drives file's content, or none with `why` set (a named pipe or a device is refused at
// once, never waited on: the caller may hold the add-on's lock).
std::optional<std::string> read_text(const std::string& path, std::string& why) {
    return read_regular(path, kTextFileLimit, why);
}

// ---- Drives and discs ----

// Puts the drives file's disc into the drive (or leaves it empty).
void insert(State& s, Drive& d, DWORD index, bool notify) {
    d.disc.reset();
    d.door_open = false;
    d.reads.clear();
    d.generation = s.next_generation++;
    d.problem.clear();
    if (d.disc_key.empty()) return;
    std::string fault;
    d.disc = load_disc(d.disc_key, fault);
    if (!d.disc) d.problem = report(d.disc_key, fault);
    if (notify) s.events.push_back({index, d.conf.letter, 1});
}

void eject(State& s, Drive& d, DWORD index, bool notify) {
    bool had = !d.disc_key.empty() && !d.door_open;
    d.disc.reset();
    d.reads.clear();
    d.problem.clear();
    d.generation = s.next_generation++;
    if (notify && had) s.events.push_back({index, d.conf.letter, 0});
}

// Applies a drives file: drives whose disc changed report a removal and, with a new disc, an
// arrival; other settings take effect at once.
void apply(State& s, const std::optional<std::string>& text, const std::string& why, bool notify) {
    std::vector<DriveConf> confs;
    s.drives_problem.clear();
    if (!text) {
        s.drives_problem = report(s.env, "cannot read the drives file: " + why);
    } else {
        std::string fault;
        if (!parse_drives(*text, s.env, confs, fault)) s.drives_problem = report(s.env, "malformed drives file: " + fault);
    }
    s.text = text;
    const size_t n = std::max(confs.size(), s.drives.size());
    for (size_t i = 0; i < n; ++i) {
        const DWORD index = static_cast<DWORD>(i);
        if (i >= confs.size()) {
            eject(s, *s.drives[i], index, notify);
            continue;
        }
        const std::string key = confs[i].disc ? confs[i].disc->string() : "";
        if (i < s.drives.size() && s.drives[i]->disc_key == key) {
            Drive& d = *s.drives[i];
            d.conf = confs[i];
            d.speed = std::min(d.speed, d.conf.maxspeed);
            continue;
        }
        if (i < s.drives.size()) eject(s, *s.drives[i], index, notify);
        else s.drives.push_back(std::make_unique<Drive>());
        Drive& d = *s.drives[i];
        if (d.speed == 0 || d.speed > confs[i].maxspeed) d.speed = confs[i].maxspeed;
        d.conf = confs[i];
        d.disc_key = key;
        insert(s, d, index, notify);
    }
    s.drives.resize(confs.size());
}

void watch();

// Takes in what a look at the drives file found; false when it was left for a later look. A
// content that does not parse (or a file that cannot be read) counts only when a look at least
// kSettle after the first finds it unchanged, so a writer caught half-way does not empty the
// drives for a moment. The calls and the watcher both come through here.
bool take_in(State& s, const std::optional<std::string>& text, const std::string& why) {
    ++s.reads_taken;
    if (text == s.text) {
        s.has_suspect = false;
        return true;
    }
    std::vector<DriveConf> confs;
    std::string fault;
    if (!text || !parse_drives(*text, s.env, confs, fault)) {
        const auto now = std::chrono::steady_clock::now();
        if (!s.has_suspect || s.suspect != text) {
            s.has_suspect = true;
            s.suspect = text;
            s.suspect_since = now;
            return false;
        }
        if (now - s.suspect_since < kSettle) return false;
    }
    s.has_suspect = false;
    apply(s, text, why, true);
    s.cv.notify_all();  // media events for the watcher
    return true;
}

// Loads the configuration when first needed or when KERV_VIRTUAL_CD names another file, and
// takes in a rewritten drives file at once (its media events go out on the watcher thread).
void ensure_loaded(State& s) {
    const char* e = std::getenv("KERV_VIRTUAL_CD");
    std::string env = e ? e : "";
    if (s.loaded && env == s.env) {
        if (env.empty()) return;
        Stamp now = stamp_of(env);
        if (now == s.stamp) return;
        std::string why;
        auto text = read_text(env, why);
        if (take_in(s, text, why)) s.stamp = now;  // else the next call looks again
        return;
    }
    s.loaded = true;
    s.env = env;
    s.drives.clear();
    s.events.clear();
    s.has_suspect = false;
    s.stamp = env.empty() ? Stamp{} : stamp_of(env);
    if (!env.empty()) {
        // Nothing to keep yet: even a malformed file is taken in (no drive) at once.
        std::string why;
        auto text = read_text(env, why);
        apply(s, text, why, false);
    } else {
        s.text.reset();
        s.drives_problem.clear();
    }
    if (!s.watcher.joinable()) s.watcher = std::thread(watch);
}

// The watcher thread: polls the drives file and delivers media events, outside the lock.
void watch() {
    State& s = state();
    std::unique_lock lk(s.m);
    while (!s.stop) {
        if (!s.env.empty()) {
            const std::string env = s.env;
            const uint64_t before = s.reads_taken;
            std::string why;
            lk.unlock();
            auto text = read_text(env, why);
            lk.lock();
            // A call may have taken in a newer content while this read ran unlocked: applying the
            // older one now would put the previous disc back (and send its media events again).
            if (!s.stop && env == s.env && s.reads_taken == before) take_in(s, text, why);
        }
        cdcore::send_events(s, lk);
        s.cv.wait_for(lk, std::chrono::milliseconds(100), [&] { return s.stop || !s.events.empty(); });
    }
}

__attribute__((constructor)) void at_load() {
    BASS_Kerv_RegisterConfig(BASS_CONFIG_CD_FREEOLD, 0);
    BASS_Kerv_RegisterConfig(BASS_CONFIG_CD_RETRY, 2);
    BASS_Kerv_RegisterConfig(BASS_CONFIG_CD_AUTOSPEED, 1);
    BASS_Kerv_RegisterConfig(BASS_CONFIG_CD_SKIPERROR, 1);
    BASS_Kerv_RegisterConfig(BASS_CONFIG_CD_READ, 0);
    BASS_Kerv_RegisterConfig(BASS_CONFIG_CD_TIMEOUT, 10000);
}

__attribute__((destructor)) void at_unload() {
    State& s = state();
    cdcore::stop_watcher(s, [&s] { s.cv.notify_all(); });
}

// Every call starts with this: the lock, the configuration, and the drive (or an error).
struct Call : cdcore::CallBase<State, state, ensure_loaded> {
    // The drive's disc, or null with error 12 (no disc or an unreadable one).
    const Disc* disc(DWORD index) {
        Drive* d = drive(index);
        if (!d) return nullptr;
        if (!d->disc) return fail(BASS_ERROR_NOCD, static_cast<const Disc*>(nullptr));
        return d->disc.get();
    }
    const Track* track(DWORD index, DWORD t) { return cdcore::track_of(disc(index), t); }
};

// True when the real drives are in charge (KERV_VIRTUAL_CD unset or empty). The virtual
// drives then let go of their drives file, as they do when the variable names another file.
bool real_drives() {
    if (!cdb::in_charge()) return false;
    State& s = state();
    std::lock_guard lk(s.m);
    ensure_loaded(s);
    return true;
}

// ---- Streams ----

struct CdStream;
int64_t cd_read(CdStream& c, void* buffer, QWORD want, int* error);
int aim(Call& call, CdStream& c, DWORD drive, DWORD track);

// A buffer kept by a stream from one read to the next: a pass reads chunk after chunk of the same
// size, so the memory is allocated (and its pages touched) once, not at every read.
class Scratch {
public:
    unsigned char* get(size_t size) {
        if (size > capacity_) {
            bytes_.reset(new unsigned char[size]);  // left uninitialised: every byte used is written first
            capacity_ = size;
        }
        return bytes_.get();
    }

private:
    std::unique_ptr<unsigned char[]> bytes_;
    size_t capacity_ = 0;
};

struct CdStream : cdcore::Stream {
    std::shared_ptr<const Disc> disc;
    std::vector<unsigned char> cached;  // the last sector fetched
    int64_t cached_sector = -1;         // its index in the stream
    Scratch data, c2;                   // a read's sectors and their C2 records

    int64_t read_more(void* buffer, QWORD want, int* error) override { return cd_read(*this, buffer, want, error); }
    void drop_cache() override { cached_sector = -1; }
    // aim changes nothing before the track is found good: a refused track leaves the stream as it was.
    int retarget(DWORD to) override {
        Call call;
        return aim(call, *this, drive, to);
    }
};

uint64_t mix(uint64_t x) {  // splitmix64
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Seeded wrong samples: every 16-bit sample of the sector changes.
void corrupt(unsigned char* sector, uint64_t seed, int64_t lba, int64_t read) {
    uint64_t h = mix(seed ^ mix(static_cast<uint64_t>(lba) ^ mix(static_cast<uint64_t>(read))));
    for (int i = 0; i < kSectorBytes; i += 2) {
        h = mix(h);
        uint16_t v = static_cast<uint16_t>(sector[i] | sector[i + 1] << 8);
        v ^= static_cast<uint16_t>(h | 1);
        sector[i] = static_cast<unsigned char>(v);
        sector[i + 1] = static_cast<unsigned char>(v >> 8);
    }
}

// What one fetch of sectors does, decided under the add-on's lock.
struct Plan {
    int64_t shift = 0;  // samples: the audio at stream sample i is disc sample i - shift
    double ms_per_sector = 0;
    int64_t count = 0;  // sectors to fetch before an error
    int error = 0;      // the error met after `count` sectors
    std::vector<std::pair<uint64_t, int64_t>> corrupt;  // per fetched sector: seed+1 (0: clean), read number
    std::vector<bool> c2;
};

Plan plan_fetch(CdStream& c, int64_t first_sector, int64_t sectors, int& error) {
    Plan p;
    State& s = state();
    std::lock_guard lk(s.m);
    if (c.drive >= s.drives.size() || s.drives[c.drive]->generation != c.generation) {
        error = BASS_ERROR_NOCD;  // the disc has been removed or replaced
        return p;
    }
    Drive& d = *s.drives[c.drive];
    p.shift = int64_t{d.conf.read_offset} - d.applied_offset;
    p.ms_per_sector = d.conf.sector_ms * kOneX / std::max<double>(d.speed, 1);
    bool trouble = false;
    for (int64_t k = 0; k < sectors; ++k) {
        const int64_t lba = c.first_lba + first_sector + k;
        std::pair<uint64_t, int64_t> bad{0, 0};
        bool c2 = false;
        for (const Fault& f : d.conf.faults) {
            if (!f.covers(lba)) continue;
            const int64_t read = ++d.reads[lba];
            for (const Fault& g : d.conf.faults) {
                if (!g.covers(lba) || !g.on_read(read)) continue;
                if (g.kind == Fault::Error) {
                    p.error = g.code;
                } else {
                    // A scratch that reads back alike gives the same wrong samples every time.
                    bad = {g.seed + 1, g.same ? 0 : read};
                    c2 |= g.kind == Fault::C2;
                }
            }
            break;  // one read of the sector, however many faults cover it
        }
        if (bad.first || p.error) trouble = true;
        if (p.error) break;
        p.corrupt.push_back(bad);
        p.c2.push_back(c2);
        ++p.count;
    }
    if (trouble) {  // automatic speed reduction on read trouble
        DWORD autospeed = BASS_GetConfig(BASS_CONFIG_CD_AUTOSPEED);
        if (autospeed != kAllOnes && autospeed != 0) d.speed = std::max<DWORD>(kMinSpeed, d.speed / 2);
    }
    return p;
}

// A read of `want` bytes from the stream's position (under the stream's lock).
int64_t cd_read(CdStream& c, void* buffer, QWORD want, int* error) {
    const int64_t s0 = static_cast<int64_t>(c.pos / kSectorBytes);
    const int64_t s1 = static_cast<int64_t>((c.pos + want - 1) / kSectorBytes);
    const bool cache_hit = c.cached_sector == s0;
    const int64_t fetch_first = cache_hit ? s0 + 1 : s0;
    const int64_t fetch_count = s1 - fetch_first + 1;

    // The kept sector (when the read begins inside it), then the sectors fetched.
    const size_t at = cache_hit ? c.cached.size() : 0;
    unsigned char* data = c.data.get(at + static_cast<size_t>(std::max<int64_t>(fetch_count, 0)) * kSectorBytes);
    if (cache_hit) std::memcpy(data, c.cached.data(), at);
    size_t size = at;
    int code = 0;
    if (fetch_count > 0) {
        Plan p = plan_fetch(c, fetch_first, fetch_count, *error);
        if (*error) return -1;
        size = at + static_cast<size_t>(p.count * kSectorBytes);
        if (p.count > 0) {
            const int64_t first_sample = (c.first_lba + fetch_first) * kSectorSamples - p.shift;
            const int64_t samples = p.count * kSectorSamples;
            const int64_t good = c.disc->read_samples(first_sample, samples, data + at);
            if (good < samples) {
                // The image failed to read or has shrunk since the disc was loaded: deliver the
                // sectors before the gap, then fail, as a drive does at an unreadable sector.
                p.count = good / kSectorSamples;
                p.error = BASS_ERROR_FILEFORM;
                size = at + static_cast<size_t>(p.count * kSectorBytes);
                p.corrupt.resize(static_cast<size_t>(p.count));
                p.c2.resize(static_cast<size_t>(p.count));
            }
        }
        const size_t c2_size = static_cast<size_t>(p.count * 296);
        unsigned char* c2 = c.c2.get(c2_size);
        std::memset(c2, 0, c2_size);
        for (int64_t k = 0; k < p.count; ++k) {
            unsigned char* sector = data + at + k * kSectorBytes;
            if (p.corrupt[size_t(k)].first)
                corrupt(sector, p.corrupt[size_t(k)].first - 1, c.first_lba + fetch_first + k, p.corrupt[size_t(k)].second);
            if (p.c2[size_t(k)]) {
                std::memset(&c2[size_t(k * 296)], 0xFF, 294);
                c2[size_t(k * 296 + 294)] = 1;
            }
        }
        if (p.ms_per_sector > 0 && p.count > 0)
            std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(p.ms_per_sector * double(p.count)));
        // A stream's bytes stay below 2^31 because a disc is at most kMaxDiscSectors long.
        if (c.proc && p.count > 0)
            c.proc(c.handle, static_cast<int>(fetch_first * kSectorBytes), BASS_CD_DATA_C2, c2,
                   static_cast<DWORD>(c2_size), c.user);
        if (p.count > 0) {
            c.cached.assign(data + size - kSectorBytes, data + size);
            c.cached_sector = fetch_first + p.count - 1;
        }
        code = p.error;
    }
    // After a failure, the sectors before it are delivered and the failure comes next.
    return cdcore::deliver(c, buffer, data, size, want, code, error);
}

// Points a stream at a track (or the pregap) of its drive's current disc, from its start: 0, or
// the error code with the stream left as it was.
int aim(Call& call, CdStream& c, DWORD drive, DWORD track) {
    Drive* d = call.drive(drive);
    if (!d) return BASS_ERROR_DEVICE;
    if (!d->disc) return BASS_ERROR_NOCD;
    const Disc& disc = *d->disc;
    cdcore::Span span;
    if (int code = cdcore::track_span(disc.tracks, track, span)) return code;
    if (track != BASS_CD_TRACK_PREGAP) {
        // The drives file's faults of the track: a refused stream, a track that ends early.
        const int number = disc.tracks[track].number;
        if (const Fault* f = d->conf.find(Fault::Refuse, number)) return f->code;
        if (const Fault* f = d->conf.find(Fault::Short, number))
            span.length -= std::min<QWORD>(span.length, static_cast<QWORD>(f->bytes));
    }
    c.start_at(drive, track, d->generation, span.first_lba, span.length);
    c.disc = d->disc;
    return 0;
}

HSTREAM create_stream(DWORD drive, DWORD track, DWORD flags, CDDATAPROC* proc, void* user) {
    if (real_drives()) return cdb::StreamCreate(drive, track, flags, proc, user);
    return cdcore::create_stream<CdStream, Call>(
        drive, track, flags, proc, user, [](const Drive& d) { return d.conf.c2; }, aim);
}

}  // namespace

extern "C" {

KERV_BASS_EXPORT const KervPluginInfo* BASS_Kerv_PluginInfo(void) {
    static const KervPluginInfo info = {"basscd", 0x02041100};
    return &info;
}

KERV_BASS_EXPORT BOOL BASS_CD_GetInfo(DWORD drive, BASS_CD_INFO* info) {
    if (real_drives()) return cdb::GetInfo(drive, info);
    Call call;
    Drive* d = call.drive(drive);
    if (!d) return 0;
    if (!info) return fail(BASS_ERROR_ILLPARAM, BOOL{0});
    const DriveConf& c = d->conf;
    info->vendor = call.s.intern(c.vendor);
    info->product = call.s.intern(c.product);
    info->rev = call.s.intern(c.rev);
    info->letter = c.letter;
    info->rwflags = BASS_CD_RWFLAG_READCDR | BASS_CD_RWFLAG_READCDRW | BASS_CD_RWFLAG_READCDDA |
                    BASS_CD_RWFLAG_READISRC | BASS_CD_RWFLAG_READUPC | (c.c2 ? BASS_CD_RWFLAG_READC2 : 0);
    info->canopen = c.canopen;
    info->canlock = c.canlock;
    info->maxspeed = c.maxspeed;
    info->cache = c.cache;
    info->cdtext = c.cdtext;
    return ok(BOOL{1});
}

KERV_BASS_EXPORT DWORD BASS_CD_GetSpeed(DWORD drive) {
    if (real_drives()) return cdb::GetSpeed(drive);
    Call call;
    Drive* d = call.drive(drive);
    return d ? ok(d->speed) : kAllOnes;
}

KERV_BASS_EXPORT BOOL BASS_CD_SetSpeed(DWORD drive, DWORD speed) {
    if (real_drives()) return cdb::SetSpeed(drive, speed);
    Call call;
    Drive* d = call.drive(drive);
    if (!d) return 0;
    d->speed = speed == kAllOnes ? d->conf.maxspeed : std::clamp(speed, std::min(kMinSpeed, d->conf.maxspeed), d->conf.maxspeed);
    return ok(BOOL{1});
}

KERV_BASS_EXPORT BOOL BASS_CD_Door(DWORD drive, DWORD action) {
    if (real_drives()) return cdb::Door(drive, action);
    Call call;
    Drive* d = call.drive(drive);
    if (!d) return 0;
    switch (action) {
        case BASS_CD_DOOR_OPEN:
            if (!d->conf.canopen || d->locked) return fail(BASS_ERROR_NOTAVAIL, BOOL{0});
            if (!d->door_open) eject(call.s, *d, drive, true);
            d->door_open = true;
            break;
        case BASS_CD_DOOR_CLOSE:
            // Closing the tray brings back the disc that the drives file names.
            if (d->door_open) insert(call.s, *d, drive, true);
            break;
        case BASS_CD_DOOR_LOCK:
        case BASS_CD_DOOR_UNLOCK:
            if (!d->conf.canlock) return fail(BASS_ERROR_NOTAVAIL, BOOL{0});
            d->locked = action == BASS_CD_DOOR_LOCK;
            break;
        default:
            return fail(BASS_ERROR_ILLPARAM, BOOL{0});
    }
    call.s.cv.notify_all();
    return ok(BOOL{1});
}

KERV_BASS_EXPORT BOOL BASS_CD_DoorIsOpen(DWORD drive) {
    if (real_drives()) return cdb::DoorIsOpen(drive);
    Call call;
    Drive* d = call.drive(drive);
    return d ? ok(BOOL{d->door_open}) : 0;
}

KERV_BASS_EXPORT BOOL BASS_CD_DoorIsLocked(DWORD drive) {
    if (real_drives()) return cdb::DoorIsLocked(drive);
    Call call;
    Drive* d = call.drive(drive);
    return d ? ok(BOOL{d->locked}) : 0;
}

KERV_BASS_EXPORT BOOL BASS_CD_IsReady(DWORD drive) {
    if (real_drives()) return cdb::IsReady(drive);
    Call call;
    return call.disc(drive) ? ok(BOOL{1}) : 0;
}

KERV_BASS_EXPORT DWORD BASS_CD_SetInterface(DWORD iface) {
    if (iface > BASS_CD_IF_LINUX) return fail(BASS_ERROR_ILLPARAM, kAllOnes);
    return ok(DWORD{BASS_CD_IF_LINUX});
}

KERV_BASS_EXPORT BOOL BASS_CD_SetOffset(DWORD drive, int offset) {
    if (real_drives()) return cdb::SetOffset(drive, offset);
    Call call;
    Drive* d = call.drive(drive);
    if (!d) return 0;
    if (offset < -kMaxReadOffset || offset > kMaxReadOffset) return fail(BASS_ERROR_ILLPARAM, BOOL{0});
    d->applied_offset = offset;
    return ok(BOOL{1});
}

KERV_BASS_EXPORT BOOL BASS_CD_Release(DWORD drive) {
    if (real_drives()) return cdb::Release(drive);
    Call call;
    return call.drive(drive) ? ok(BOOL{1}) : 0;
}

KERV_BASS_EXPORT const char* BASS_CD_GetID(DWORD drive, DWORD id) {
    if (real_drives()) return cdb::GetID(drive, id);
    Call call;
    const Disc* disc = call.disc(drive);
    if (!disc) return nullptr;
    const Drive& d = *call.s.drives[drive];
    const char* none = nullptr;
    auto give = [&](const std::string& v) { return v.empty() ? fail(BASS_ERROR_NOTAVAIL, none) : ok(call.s.intern(v)); };
    if (id >= BASS_CDID_ISRC && id < BASS_CDID_ISRC + 0x100) {
        DWORD t = id - BASS_CDID_ISRC;
        if (t >= disc->tracks.size()) return fail(BASS_ERROR_CDTRACK, none);
        return give(disc->tracks[t].isrc);
    }
    switch (id) {
        case BASS_CDID_UPC:
            return give(disc->catalog);
        case BASS_CDID_TEXT: {
            if (!d.conf.cdtext) return fail(BASS_ERROR_NOTAVAIL, none);
            return give(cdcore::cdtext_list(*disc));
        }
        case BASS_CDID_CDDB:
        case BASS_CDID_CDDB2:
            return give(cdcore::cddb_of(disc->tracks, disc->image_sectors));
        case BASS_CDID_MUSICBRAINZ:
            return give(cdcore::musicbrainz_of(disc->tracks));
        default:  // CD player and online CDDB identifiers are not offered
            return fail(BASS_ERROR_NOTAVAIL, none);
    }
}

KERV_BASS_EXPORT BOOL BASS_CD_GetTOC(DWORD drive, DWORD mode, BASS_CD_TOC* toc) {
    if (real_drives()) return cdb::GetTOC(drive, mode, toc);
    Call call;
    const Disc* disc = call.disc(drive);
    if (!disc) return 0;
    // The cue sheet's own indexes.
    return cdcore::table_of_contents(disc->tracks, disc->image_sectors, mode, toc,
                                     [](const Track& t) { return t.indexes; });
}

KERV_BASS_EXPORT DWORD BASS_CD_GetTracks(DWORD drive) {
    if (real_drives()) return cdb::GetTracks(drive);
    Call call;
    const Disc* disc = call.disc(drive);
    return disc ? ok(static_cast<DWORD>(disc->tracks.size())) : kAllOnes;
}

KERV_BASS_EXPORT DWORD BASS_CD_GetTrackLength(DWORD drive, DWORD track) {
    if (real_drives()) return cdb::GetTrackLength(drive, track);
    Call call;
    const Track* t = call.track(drive, track);
    if (!t) return kAllOnes;
    if (call.s.drives[drive]->conf.find(Fault::NoLength, t->number)) return fail(BASS_ERROR_NOTAVAIL, kAllOnes);
    return ok(static_cast<DWORD>((t->end - t->start) * kSectorBytes));
}

KERV_BASS_EXPORT DWORD BASS_CD_GetTrackPregap(DWORD drive, DWORD track) {
    if (real_drives()) return cdb::GetTrackPregap(drive, track);
    Call call;
    const Track* t = call.track(drive, track);
    if (!t) return kAllOnes;
    return ok(static_cast<DWORD>(cdcore::pregap_sectors(track, t->start, t->index(0)) * kSectorBytes));
}

KERV_BASS_EXPORT HSTREAM BASS_CD_StreamCreate(DWORD drive, DWORD track, DWORD flags) {
    return create_stream(drive, track, flags & ~DWORD(BASS_CD_C2ERRORS), nullptr, nullptr);
}

KERV_BASS_EXPORT HSTREAM BASS_CD_StreamCreateEx(DWORD drive, DWORD track, DWORD flags, CDDATAPROC* proc, void* user) {
    return create_stream(drive, track, flags, proc, user);
}

// "D:\Track05.cda", "track05.cda" (drive 0) and the like.
KERV_BASS_EXPORT HSTREAM BASS_CD_StreamCreateFile(const char* file, DWORD flags) {
    if (!file) return fail(BASS_ERROR_ILLPARAM, HSTREAM{0});
    std::string name = file;
    std::string lower = name;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    size_t at = lower.rfind("track");
    int number = 0;
    char tail[8] = {};
    if (at == std::string::npos || std::sscanf(lower.c_str() + at, "track%d%7s", &number, tail) != 2 ||
        std::strcmp(tail, ".cda") != 0 || number < 1)
        return fail(BASS_ERROR_FILEFORM, HSTREAM{0});
    DWORD drive = 0;
    if (name.size() > 1 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) {
        int letter = std::toupper(static_cast<unsigned char>(name[0])) - 'A';
        if (real_drives()) {
            const int index = cdb::DriveOfLetter(letter);
            if (index < 0) return fail(BASS_ERROR_FILEOPEN, HSTREAM{0});
            return create_stream(DWORD(index), static_cast<DWORD>(number - 1), flags, nullptr, nullptr);
        }
        Call call;
        auto it = std::find_if(call.s.drives.begin(), call.s.drives.end(),
                               [&](const auto& d) { return d->conf.letter == letter; });
        if (it == call.s.drives.end()) return fail(BASS_ERROR_FILEOPEN, HSTREAM{0});
        drive = static_cast<DWORD>(it - call.s.drives.begin());
    }
    return create_stream(drive, static_cast<DWORD>(number - 1), flags, nullptr, nullptr);
}

// Streams of both backends are in the one list of the stream core.
KERV_BASS_EXPORT DWORD BASS_CD_StreamGetTrack(HSTREAM handle) { return cdcore::get_track(handle); }

KERV_BASS_EXPORT BOOL BASS_CD_StreamSetTrack(HSTREAM handle, DWORD track) { return cdcore::set_track(handle, track); }

// Analogue playback (through the drive's own audio output) is not offered.
KERV_BASS_EXPORT DWORD BASS_CD_Analog_GetPosition(DWORD) { return fail(BASS_ERROR_NOTAVAIL, kAllOnes); }
KERV_BASS_EXPORT DWORD BASS_CD_Analog_IsActive(DWORD) { return fail(BASS_ERROR_NOTAVAIL, DWORD{BASS_ACTIVE_STOPPED}); }
KERV_BASS_EXPORT BOOL BASS_CD_Analog_Play(DWORD, DWORD, DWORD) { return fail(BASS_ERROR_NOTAVAIL, BOOL{0}); }
KERV_BASS_EXPORT DWORD BASS_CD_Analog_PlayFile(const char*, DWORD) { return fail(BASS_ERROR_NOTAVAIL, kAllOnes); }
KERV_BASS_EXPORT BOOL BASS_CD_Analog_Stop(DWORD) { return fail(BASS_ERROR_NOTAVAIL, BOOL{0}); }

KERV_BASS_EXPORT BOOL BASS_CD_SetMediaNotify(CDMEDIAPROC* proc, void* user) {
    cdb::SetMediaNotify(proc, user);  // both backends: the program registers once
    Call call;
    call.s.proc = proc;
    call.s.user = user;
    return ok(BOOL{1});
}

KERV_BASS_EXPORT const char* BASS_CD_GetProblem(DWORD drive) {
    if (real_drives()) return cdb::GetProblem(drive);
    Call call;
    const char* none = nullptr;
    const std::string* text = &call.s.drives_problem;
    if (drive != BASS_CD_PROBLEM_DRIVES) {
        Drive* d = call.drive(drive);
        if (!d) return none;
        text = &d->problem;
    }
    return text->empty() ? fail(BASS_ERROR_NOTAVAIL, none) : ok(call.s.intern(*text));
}

KERV_BASS_EXPORT DWORD BASS_CD_GetMediaGeneration(DWORD drive) {
    if (real_drives()) return cdb::GetMediaGeneration(drive);
    Call call;
    if (!call.disc(drive)) return kAllOnes;
    return ok(static_cast<DWORD>(call.s.drives[drive]->generation));
}

}  // extern "C"
