// The virtual disc maker: cue sheet, raw image and drives file for the virtual CD drives.

#include "discmaker/discmaker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace discmaker {
namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------------
// Audio synthesis. Everything at run time is integer arithmetic on the absolute frame number, so
// any range of sectors can be generated on its own and the bytes never depend on how a disc was
// cut into calls. The tables are computed by the compiler.

constexpr int kFramesPerSector = kSectorBytes / 4;  // 588 stereo frames
// A beat is 37.5 sectors of 588 frames, so every second beat begins in the middle of a sector and
// the renderer cannot work in whole sectors.
constexpr int64_t kBeat = 22050;                    // a melody note lasts half a second
constexpr int kBeatsPerBass = 4;                    // the bass changes every two seconds
constexpr int kBeatsPerPhrase = 16;                 // chords and loudness change every 8 seconds
constexpr int kSineBits = 12;
constexpr int kSineSize = 1 << kSineBits;

constexpr double kPi = 3.14159265358979323846;

// Sums the sine series term by term: each term is the one before times -x²/(2n(2n+1)), so n = 1
// turns x into -x³/6. At x = pi the last term is about 2e-15. Larger arguments converge more
// slowly, so callers must first bring x into the stated range.
constexpr double taylor_sin(double x) {
    // x in [-pi, pi]; enough terms for far better than 16-bit accuracy.
    double term = x, sum = x;
    for (int n = 1; n < 14; ++n) {
        term *= -x * x / ((2 * n) * (2 * n + 1));
        sum += term;
    }
    return sum;
}

constexpr std::array<int16_t, kSineSize> make_sine() {
    std::array<int16_t, kSineSize> t{};
    for (int i = 0; i < kSineSize; ++i) {
        double x = 2 * kPi * i / kSineSize;
        // Brings the second half of the circle into taylor_sin's range: entry 3072 is 3pi/2,
        // becomes -pi/2 and gives -32767.
        if (x > kPi) x -= 2 * kPi;
        double v = taylor_sin(x) * 32767.0;
        // The cast cuts off towards zero, so half is added away from zero to round both signs
        // alike.
        t[i] = static_cast<int16_t>(v < 0 ? v - 0.5 : v + 0.5);
    }
    return t;
}

constexpr std::array<int16_t, kSineSize> kSine = make_sine();

// Phase increment per frame (32-bit phase) of MIDI notes 0..127 at 44.1 kHz.
constexpr std::array<uint32_t, 128> make_increments() {
    std::array<uint32_t, 128> t{};
    constexpr double semitone = 1.05946309435929526456;  // 2^(1/12)
    for (int m = 0; m < 128; ++m) {
        double f = 440.0;
        // Counts semitones from note 69, A at 440 Hz; for any note at most one of the two loops
        // runs. Note 69 gives 440 * 2^32 / 44100, rounded to 42852281. Even note 127, about 12544
        // Hz, stays well inside 32 bits.
        for (int k = 69; k < m; ++k) f *= semitone;
        for (int k = m; k < 69; ++k) f /= semitone;
        t[m] = static_cast<uint32_t>(f * 4294967296.0 / 44100.0 + 0.5);
    }
    return t;
}

constexpr std::array<uint32_t, 128> kIncrement = make_increments();

// Scrambles a number into another with no state kept between calls, relying on unsigned arithmetic
// that wraps. Hashing a beat or frame number therefore gives the same "random" value wherever
// rendering starts.
constexpr uint64_t mix64(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// A full 32-bit phase range is one period, so overflow of the phase is simply the next period. The
// top 12 bits select the table entry: 0x40000000, a quarter period, gives entry 1024, the peak
// 32767.
inline int sine(uint32_t phase) { return kSine[phase >> (32 - kSineBits)]; }

// The minor pentatonic scale, and a i-VI-III-VII chord progression (semitones above the key).
constexpr int kPenta[5] = {0, 3, 5, 7, 10};
constexpr int kProgression[4] = {0, 8, 3, 10};

// One note, placed by absolute frame. The envelope fields carry 16 more fraction bits than the
// envelope itself, because a slope per frame would be too coarse in Q15.
struct Voice {
    uint32_t inc;      // phase increment
    int64_t start;     // first frame of the note
    int64_t attack;    // frames of the linear attack
    int64_t env_top;   // envelope after the attack, Q31
    int64_t slope;     // envelope decrease per frame after the attack, Q31
};

// Envelope (Q15) at `p` frames into the note.
inline int64_t envelope(const Voice& v, int64_t p) {
    // The rise meets the fall without a jump: with an attack of 220 frames, frame 219 gives 32619
    // and frame 220 the full 32768. `p` must not be negative.
    if (p < v.attack) return (p * 32768) / v.attack;
    return (v.env_top - (p - v.attack) * v.slope) >> 16;
}

// Writes `sectors` * 2352 bytes for the given sectors of the image. Everything is derived from the
// seed and the absolute frame number, which is what lets write_image render chunks in parallel and
// generate_image cut out any range. A change that carried state from one call to the next would
// break both.
void render_audio(uint32_t seed, int64_t first_sector, int64_t sectors, char* out) {
    const uint64_t key = mix64(0x4B45525644495343ull ^ seed);
    const int key_root = 45 + static_cast<int>(key % 7);  // A2 .. D#3
    const int prog_shift = static_cast<int>((key >> 8) % 4);

    int64_t i = first_sector * kFramesPerSector;
    const int64_t stop = (first_sector + sectors) * kFramesPerSector;
    unsigned char* o = reinterpret_cast<unsigned char*>(out);

    while (i < stop) {
        const int64_t beat = i / kBeat;
        const int64_t phrase = beat / kBeatsPerPhrase;
        const int64_t bass_beat = beat / kBeatsPerBass;
        // One pass of the outer loop covers the rest of one beat, or less if the range ends first.
        // Sector 37 starts at frame 21756, so rendering it alone takes two passes of 294 frames,
        // split at frame 22050.
        const int64_t end = std::min(stop, (beat + 1) * kBeat);

        const uint64_t hp = mix64(key ^ (static_cast<uint64_t>(phrase) * 0x2545F4914F6CDD1Dull));
        const uint64_t hb = mix64(key + static_cast<uint64_t>(beat) * 0x9E3779B97F4A7C15ull);
        const int chord = kProgression[(phrase + prog_shift) % 4];
        // 150 to 255 out of 256, so the phrase loudness can lower the melody but not amplify it.
        const int64_t level = 150 + static_cast<int64_t>(hp % 106);  // phrase loudness, Q8

        // Melody: a pentatonic note over the chord, two octaves above the bass.
        const int degree = static_cast<int>(hb % 10);
        // Ten degrees make two octaves of the five-note scale: degree 7 is the third note, 5
        // semitones, plus 12. Notes reach from 69 to 51 + 24 + 10 + 10 + 12 = 107, so the mask
        // with 127 does not alter them.
        const int mel_note = key_root + 24 + chord % 12 + kPenta[degree % 5] + 12 * (degree / 5);
        Voice mel{kIncrement[mel_note & 127], beat * kBeat, 220, int64_t(32768) << 16, 0};
        // Chosen so that the melody falls from 32768 after the attack to about 8000 at the end of
        // its beat. The bass falls to about 16000 over its four beats in the same way.
        mel.slope = ((int64_t(32768 - 8000)) << 16) / (kBeat - mel.attack);

        // Bass: root and fifth of the chord in turn.
        const int bass_note = key_root + chord + ((bass_beat & 1) ? 7 : 0);
        const int64_t bass_len = kBeat * kBeatsPerBass;
        Voice bass{kIncrement[bass_note & 127], bass_beat * bass_len, 441, int64_t(32768) << 16, 0};
        bass.slope = ((int64_t(32768 - 16000)) << 16) / (bass_len - bass.attack);

        // Timbre of the melody varies a little from note to note.
        const int w2 = 60 + static_cast<int>((hb >> 8) % 80);
        const int w3 = 20 + static_cast<int>((hb >> 16) % 60);

        int64_t pm = i - mel.start;
        int64_t pb = i - bass.start;
        // A range may begin in the middle of a note. Multiplying the frames already passed by the
        // increment, cut to 32 bits, gives the same phase as adding it frame by frame from the
        // start of the note.
        uint32_t ph_m = static_cast<uint32_t>(static_cast<uint64_t>(pm) * mel.inc);
        uint32_t ph_b = static_cast<uint32_t>(static_cast<uint64_t>(pb) * bass.inc);
        for (; i < end; ++i, ++pm, ++pb, ph_m += mel.inc, ph_b += bass.inc) {
            const int64_t em = envelope(mel, pm) * level >> 8;
            const int64_t eb = envelope(bass, pb);
            // Left hears the brighter melody, right a rounder one with more of the third harmonic.
            const int h1 = sine(ph_m), h2 = sine(ph_m * 2), h3 = sine(ph_m * 3), h4 = sine(ph_m * 4);
            // The weights are in 256ths and may add up to 256 + 139 + 79 + 24 = 498, almost twice
            // full scale, so the sums need more than 16 bits until they are scaled down.
            const int64_t mel_l = (256 * h1 + w2 * h2 + w3 * h3 + 24 * h4) >> 8;
            const int64_t mel_r = (256 * h1 + (w2 >> 1) * h2 + (w3 + 30) * h3) >> 8;
            const int64_t bs = (256 * sine(ph_b) + 90 * sine(ph_b * 2)) >> 8;
            // The noise comes from the frame's own number and adds -128 to 127 to each channel. A
            // running generator here would make the bytes depend on where a call started.
            const uint64_t n = mix64(key ^ static_cast<uint64_t>(i));
            const int64_t noise_l = static_cast<int64_t>(n & 0xFF) - 128;
            const int64_t noise_r = static_cast<int64_t>((n >> 8) & 0xFF) - 128;

            int64_t l = ((mel_l * em >> 15) * 90 + (bs * eb >> 15) * 62) / 256 + noise_l;
            int64_t r = ((mel_r * em >> 15) * 62 + (bs * eb >> 15) * 84) / 256 + noise_r;
            // Even after scaling, loud peaks could add up to slightly more than 16 bits, and
            // without the limit they would wrap to the opposite sign.
            l = std::clamp<int64_t>(l, -32768, 32767);
            r = std::clamp<int64_t>(r, -32768, 32767);
            // The samples are stored byte by byte, left before right and low byte first, whatever
            // the byte order of the machine: -2 becomes FE FF.
            const auto ul = static_cast<uint16_t>(l), ur = static_cast<uint16_t>(r);
            o[0] = static_cast<unsigned char>(ul & 0xFF);
            o[1] = static_cast<unsigned char>(ul >> 8);
            o[2] = static_cast<unsigned char>(ur & 0xFF);
            o[3] = static_cast<unsigned char>(ur >> 8);
            o += 4;
        }
    }
}

void render_data_sector(int64_t lba, char* out) {
    // Clearing the sector first also settles what is not written below: bytes 0 and 11 of the sync
    // pattern, and everything from byte 2064, the end of the user data, stay zero.
    std::memset(out, 0, kSectorBytes);
    // Sync pattern.
    for (int k = 1; k <= 10; ++k) out[k] = static_cast<char>(0xFF);
    // Header: address in BCD and the mode.
    const int64_t a = lba + 150;
    // Writes each decimal digit in its own half byte, so 59 becomes 0x59. Image sector 0 is
    // address 150 and gets the header 00:02:00; sector 4350 gets 01:00:00.
    const auto bcd = [](int64_t v) { return static_cast<char>(((v / 10) % 10) << 4 | (v % 10)); };
    out[12] = bcd(a / (60 * 75));
    out[13] = bcd((a / 75) % 60);
    out[14] = bcd(a % 75);
    out[15] = 1;
    // User data: a line naming the sector, repeated.
    char line[64];
    // With up to eight digits the line is 37 characters long. It fills the 2048 bytes 55 times,
    // and 13 characters of a 56th copy end the data.
    const int len = std::snprintf(line, sizeof line, "KERV VIRTUAL CD DATA SECTOR %08lld\n",
                                  static_cast<long long>(lba));
    for (int k = 0; k < 2048; ++k) out[16 + k] = line[k % len];
}

// ---------------------------------------------------------------------------------------------
// Validation and layout.

[[noreturn]] void bad(const std::string& what) { throw std::invalid_argument(what); }

std::string track_label(size_t index) { return "track " + std::to_string(index + 1); }

// The name becomes part of the .bin and .cue file names and stands unescaped in the cue sheet's
// FILE line, so separators, quotes and control characters are refused rather than replaced. The
// 200 bytes leave room for the extension and the temporary file's additions. Bytes from 0x80 up
// pass, so UTF-8 names work.
void check_name(const std::string& name) {
    if (name.empty() || name == "." || name == "..") bad("disc name must be a plain file name");
    if (name.size() > 200) bad("disc name is too long");
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == '"')
            bad("disc name must not contain '/', '\\', '\"' or control characters");
}

// The value as it may appear between quotes on a cue line: control characters (CR and LF among
// them) are dropped and double quotes become single quotes.
std::string cue_value(const std::string& s) {
    // A line break left in a title would start a new line in the cue sheet, and a double quote
    // would end the value early. `Say "Hi"` comes out as `Say 'Hi'`.
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7F) continue;
        out += c == '"' ? '\'' : static_cast<char>(c);
    }
    return out;
}

// Minutes, seconds and frames of 1/75 second, counted from the start of the image without the 150
// sectors a data header adds: sector 10000 is 02:13:25.
std::string msf(int64_t sector) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(sector / 4500),
                  static_cast<long long>((sector / 75) % 60), static_cast<long long>(sector % 75));
    return buf;
}

std::string two(int n) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d", n);
    return buf;
}

// A run of image sectors of one kind.
struct Run {
    // `end` is the first sector after the run.
    int64_t start, end;
    bool data;
};

// The layout has no gaps, each track starting where the one before ends, so joining neighbours of
// the same kind only takes moving the end. Audio, audio, data gives two runs.
std::vector<Run> image_runs(const std::vector<TrackLayout>& layout) {
    std::vector<Run> runs;
    for (const auto& t : layout) {
        if (!runs.empty() && runs.back().data == t.data) runs.back().end = t.end;
        else runs.push_back({t.start, t.end, t.data});
    }
    return runs;
}

void render_image(const std::vector<Run>& runs, uint32_t seed, int64_t first, int64_t count,
                  char* out) {
    const int64_t stop = first + count;
    for (const auto& run : runs) {
        // Takes the part of the run inside the requested range, which may be empty. The output
        // position counts from `first`, while the renderers get the absolute sector, so the
        // content does not depend on the range.
        const int64_t a = std::max(first, run.start), b = std::min(stop, run.end);
        if (a >= b) continue;
        char* dst = out + (a - first) * kSectorBytes;
        if (run.data) {
            for (int64_t s = a; s < b; ++s) render_data_sector(s, dst + (s - a) * kSectorBytes);
        } else {
            render_audio(seed, a, b - a, dst);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Files written under a temporary name and renamed into place.

class TempFile {
public:
    // The temporary file lies in the target's own folder because rename() works only within one
    // file system. mkstemp makes it readable by its owner alone, so the mode is widened
    // afterwards.
    explicit TempFile(const fs::path& target) : target_(target) {
        std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
        fd_ = ::mkstemp(tmpl.data());
        if (fd_ < 0) fail("Cannot create a temporary file for");
        tmp_ = tmpl;
        ::fchmod(fd_, 0644);
    }
    // Without a successful commit() the temporary name is still set and the unfinished file is
    // removed. A target that already existed keeps its old content.
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!tmp_.empty()) ::unlink(tmp_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    void write(const char* data, size_t size) {
        // write() may take fewer bytes than asked, or be interrupted by a signal before taking
        // any, so the loop goes on with whatever remains.
        while (size > 0) {
            const ssize_t n = ::write(fd_, data, size);
            if (n < 0) {
                if (errno == EINTR) continue;
                fail("Cannot write");
            }
            data += n;
            size -= static_cast<size_t>(n);
        }
    }

    // The descriptor is given up before close(), so the destructor does not close it again if
    // close() reports an error. The temporary name is forgotten only after the rename, so a
    // failure up to then still removes the file.
    void commit() {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) fail("Cannot write");
        if (::rename(tmp_.c_str(), target_.c_str()) != 0) fail("Cannot rename a temporary file to");
        tmp_.clear();
    }

private:
    // Reads errno, so it must be called before anything else can change it.
    [[noreturn]] void fail(const char* what) {
        throw std::system_error(errno, std::generic_category(), std::string(what) + " " + target_.string());
    }

    fs::path target_;
    std::string tmp_;
    int fd_ = -1;
};

void write_file_atomically(const fs::path& path, const std::string& text) {
    TempFile f(path);
    f.write(text.data(), text.size());
    f.commit();
}

// Renders the image in batches of chunks, one thread per chunk, and writes each batch in order.
// 4000 sectors make three chunks of 1792, 1792 and 416 sectors. With at most eight workers, no
// more than about 34 MB is held at once, however long the disc is.
void write_image(const fs::path& path, const DiscSpec& spec, const std::vector<TrackLayout>& layout) {
    const auto runs = image_runs(layout);
    const int64_t total = layout.back().end;
    constexpr int64_t kChunk = 1792;  // sectors per chunk: about 4 MB
    const int64_t chunks = (total + kChunk - 1) / kChunk;
    // hardware_concurrency() may return 0, which becomes one worker. The layout has at least one
    // sector, so there is at least one chunk and the upper bound is not below 1.
    const int64_t workers =
        std::clamp<int64_t>(std::thread::hardware_concurrency(), 1, std::min<int64_t>(8, chunks));

    TempFile f(path);
    std::vector<std::string> bufs(static_cast<size_t>(workers));
    for (int64_t c0 = 0; c0 < chunks; c0 += workers) {
        const int64_t batch = std::min(workers, chunks - c0);
        // Each call fills a buffer of its own, so the threads need no lock. `c0` is captured by
        // reference, so they must be joined before the loop moves on.
        const auto fill = [&](int64_t k) {
            const int64_t first = (c0 + k) * kChunk;
            const int64_t n = std::min(kChunk, total - first);
            auto& b = bufs[static_cast<size_t>(k)];
            b.resize(static_cast<size_t>(n * kSectorBytes));
            render_image(runs, spec.seed, first, n, b.data());
        };
        if (batch == 1) {
            fill(0);
        } else {
            std::vector<std::thread> threads;
            for (int64_t k = 0; k < batch; ++k) threads.emplace_back(fill, k);
            for (auto& t : threads) t.join();
        }
        for (int64_t k = 0; k < batch; ++k) f.write(bufs[size_t(k)].data(), bufs[size_t(k)].size());
    }
    f.commit();
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::vector<TrackLayout> disc_layout(const DiscSpec& spec) {
    // Checks the whole specification and throws std::invalid_argument at the first error. The cue
    // sheet and image functions pass through here first, so they may rely on at least one track,
    // valid numbers and tracks without gaps.
    check_name(spec.name);
    if (spec.tracks.empty()) bad("a disc needs at least one track");
    if (spec.tracks.size() > 99) bad("a disc holds at most 99 tracks");
    if (spec.hidden_audio_sectors < 0) bad("hidden_audio_sectors must not be negative");
    if (!spec.catalog.empty() &&
        (spec.catalog.size() != 13 ||
         !std::all_of(spec.catalog.begin(), spec.catalog.end(), [](char c) { return c >= '0' && c <= '9'; })))
        bad("the catalog number must be 13 digits");

    std::vector<TrackLayout> out;
    // The next free image sector. A track of 150 sectors followed by one of 150 with a pregap of
    // 75 gives the second track start 150, INDEX 01 at 225 and end 375.
    int64_t pos = 0;
    for (size_t k = 0; k < spec.tracks.size(); ++k) {
        const TrackSpec& t = spec.tracks[k];
        const std::string label = track_label(k);
        if (t.sectors < 1) bad(label + ": the length must be at least one sector");
        if (t.pregap_sectors < 0) bad(label + ": the pregap must not be negative");
        int64_t pregap = t.pregap_sectors;
        if (k == 0) {
            // Audio before track 1's INDEX 01 is the hidden audio, however it is given.
            if (pregap > 0 && spec.hidden_audio_sectors > 0)
                bad("track 1: give the audio before INDEX 01 as hidden_audio_sectors or as its pregap, not both");
            // At most one of the two is above zero here, so the larger is whichever was given.
            pregap = std::max<int64_t>(pregap, spec.hidden_audio_sectors);
            if (t.data && spec.hidden_audio_sectors > 0) bad("track 1 is a data track: it cannot have hidden audio");
        }
        if (!t.isrc.empty()) {
            const bool ok = t.isrc.size() == 12 && std::all_of(t.isrc.begin(), t.isrc.end(), [](char c) {
                                return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
                            });
            if (!ok) bad(label + ": an ISRC is 12 capital letters or digits");
        }
        // Extra indexes are numbered from 02, so 97 of them end at 98 and keep two digits.
        if (t.extra_indexes.size() > 97) bad(label + ": too many indexes");
        TrackLayout l;
        l.number = static_cast<int>(k + 1);
        l.data = t.data;
        l.start = pos;
        l.index01 = pos + pregap;
        l.end = l.index01 + t.sectors;
        int64_t prev = 0;
        for (int off : t.extra_indexes) {
            // Offsets count from INDEX 01. `prev` starts at 0, so an offset of 0, which would
            // repeat INDEX 01, is refused like a duplicate.
            if (off <= prev || off >= t.sectors)
                bad(label + ": extra indexes must increase and lie inside the track");
            prev = off;
            l.indexes.push_back(l.index01 + off);
        }
        pos = l.end;
        out.push_back(std::move(l));
    }
    return out;
}

TrackSpec audio_track(int sectors, int pregap_sectors) {
    TrackSpec t;
    t.sectors = sectors;
    t.pregap_sectors = pregap_sectors;
    return t;
}

DiscSpec simple_disc(int tracks, int sectors_per_track, uint32_t seed) {
    DiscSpec d;
    d.seed = seed;
    // A negative count gives a disc without tracks, which disc_layout then rejects, instead of a
    // huge size from the conversion.
    d.tracks.assign(static_cast<size_t>(std::max(tracks, 0)), audio_track(sectors_per_track));
    return d;
}

int64_t image_sector_count(const DiscSpec& spec) { return disc_layout(spec).back().end; }

// Optional values that are empty get no line at all. Positions come from the checked layout and
// texts from the specification, both under the same track index.
std::string cue_sheet(const DiscSpec& spec) {
    const auto layout = disc_layout(spec);
    std::string c;
    const auto quoted = [](const std::string& s) { return "\"" + cue_value(s) + "\""; };
    if (!spec.genre.empty()) c += "REM GENRE " + quoted(spec.genre) + "\n";
    if (!spec.catalog.empty()) c += "CATALOG " + spec.catalog + "\n";
    if (!spec.performer.empty()) c += "PERFORMER " + quoted(spec.performer) + "\n";
    if (!spec.title.empty()) c += "TITLE " + quoted(spec.title) + "\n";
    c += "FILE \"" + spec.name + ".bin\" BINARY\n";
    for (size_t k = 0; k < layout.size(); ++k) {
        const TrackSpec& t = spec.tracks[k];
        const TrackLayout& l = layout[k];
        c += "  TRACK " + two(l.number) + (t.data ? " MODE1/2352\n" : " AUDIO\n");
        if (!t.title.empty()) c += "    TITLE " + quoted(t.title) + "\n";
        if (!t.performer.empty()) c += "    PERFORMER " + quoted(t.performer) + "\n";
        if (t.copy_permitted || t.four_channel || t.pre_emphasis) {
            c += "    FLAGS";
            if (t.copy_permitted) c += " DCP";
            if (t.four_channel) c += " 4CH";
            if (t.pre_emphasis) c += " PRE";
            c += "\n";
        }
        if (!t.isrc.empty()) c += "    ISRC " + t.isrc + "\n";
        // INDEX 00 marks a pregap contained in the image, so a track without one has no such line.
        if (l.start < l.index01) c += "    INDEX 00 " + msf(l.start) + "\n";
        c += "    INDEX 01 " + msf(l.index01) + "\n";
        for (size_t x = 0; x < l.indexes.size(); ++x)
            c += "    INDEX " + two(static_cast<int>(x + 2)) + " " + msf(l.indexes[x]) + "\n";
    }
    return c;
}

std::string generate_audio(uint32_t seed, int64_t first_sector, int64_t sectors) {
    if (first_sector < 0 || sectors < 0) throw std::invalid_argument("generate_audio: negative sector");
    std::string out(static_cast<size_t>(sectors * kSectorBytes), '\0');
    render_audio(seed, first_sector, sectors, out.data());
    return out;
}

std::string data_sector(int64_t lba) {
    std::string out(kSectorBytes, '\0');
    render_data_sector(lba, out.data());
    return out;
}

std::string generate_image(const DiscSpec& spec, int64_t first_sector, int64_t sectors) {
    const auto layout = disc_layout(spec);
    // An empty range right at the end of the image is allowed and gives an empty string.
    if (first_sector < 0 || sectors < 0 || first_sector + sectors > layout.back().end)
        throw std::invalid_argument("generate_image: the range lies outside the image");
    std::string out(static_cast<size_t>(sectors * kSectorBytes), '\0');
    render_image(image_runs(layout), spec.seed, first_sector, sectors, out.data());
    return out;
}

fs::path make_disc(const DiscSpec& spec, const fs::path& dir) {
    // The layout and the cue text are made before the folder, so an invalid specification throws
    // without leaving anything on disk.
    const auto layout = disc_layout(spec);
    const std::string cue = cue_sheet(spec);
    fs::create_directories(dir);
    // The image first: once the cue sheet appears, its image is complete.
    write_image(dir / (spec.name + ".bin"), spec, layout);
    const fs::path cue_path = dir / (spec.name + ".cue");
    write_file_atomically(cue_path, cue);
    return cue_path;
}

// All drives are checked before the file is written, so one invalid drive throws and leaves the
// previous file in force.
void write_drives_file(const fs::path& file, const std::vector<DriveSpec>& drives) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (size_t k = 0; k < drives.size(); ++k) {
        const DriveSpec& d = drives[k];
        const std::string label = "drive " + std::to_string(k + 1);
        if (d.letter && (*d.letter < 'A' || *d.letter > 'Z')) bad(label + ": the letter must be A to Z");
        if (!d.faults.is_array()) bad(label + ": faults must be a JSON array");
        if (!std::isfinite(d.sector_ms) || d.sector_ms < 0) bad(label + ": sector_ms must not be negative");
        nlohmann::ordered_json j;
        // A drive without a letter gets null instead of losing the key; an empty drive's `disc` is
        // written the same way.
        j["letter"] = d.letter ? nlohmann::ordered_json(std::string(1, *d.letter)) : nlohmann::ordered_json();
        j["vendor"] = d.vendor;
        j["product"] = d.product;
        j["rev"] = d.rev;
        j["canopen"] = d.canopen;
        j["canlock"] = d.canlock;
        j["cdtext"] = d.cdtext;
        j["c2"] = d.c2;
        j["maxspeed"] = d.maxspeed;
        j["cache"] = d.cache;
        j["read_offset"] = d.read_offset;
        // Whole numbers are written without a fraction, 5 rather than 5.0. The limit keeps the
        // conversion to a 64-bit integer in range.
        if (d.sector_ms == std::floor(d.sector_ms) && d.sector_ms < 1e15)
            j["sector_ms"] = static_cast<int64_t>(d.sector_ms);
        else
            j["sector_ms"] = d.sector_ms;
        j["disc"] = d.disc ? nlohmann::ordered_json(d.disc->generic_string()) : nlohmann::ordered_json();
        j["faults"] = nlohmann::ordered_json::parse(d.faults.dump());
        list.push_back(std::move(j));
    }
    nlohmann::ordered_json root;
    root["drives"] = std::move(list);
    // A bare file name has no parent folder to create.
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    write_file_atomically(file, root.dump(2) + "\n");
}

}  // namespace discmaker
