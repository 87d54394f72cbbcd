// Our MIDI add-on: sound fonts and MIDI streams rendered by FluidSynth.
//
// A font handle stands for one SoundFont 2 file, opened once and checked when it is made. Each
// stream owns a FluidSynth synthesizer of its own and loads the fonts it is given into it;
// FluidSynth's sample cache shares the samples of one file between synthesizers. A file stream
// plays a Standard MIDI File parsed here (smf.h): its events are placed at exact sample frames,
// so a decode stream gives the same PCM on every run and its length is known up front.
//
// Files are opened without blocking and read only when they are regular files: a named pipe or a
// link to /dev/zero in place of a font or a MIDI file is refused at once.
#include <fcntl.h>
#include <fluidsynth.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bass_addon.h"
#include "kerv_bassmidi.h"
#include "smf.h"

namespace {

constexpr DWORD kAllOnes = 0xFFFFFFFFu;
constexpr QWORD kAllOnes64 = ~QWORD{0};
// MIDI files are small; a font may be large, but never this large.
constexpr off_t kMidiFileLimit = off_t{8} << 20;
constexpr off_t kFontFileLimit = off_t{2} << 30;
constexpr float kBaseGain = 0.4f;

using kerv_addon::fail;
using kerv_addon::ok;

// Opens a regular file without blocking; -1 with errno-like `code` set to the audio library's
// error (FILEOPEN for what cannot be opened or is not a regular file, FILEFORM for one past the
// size limit).
int open_regular(const char* path, off_t limit, off_t* size, int* code) {
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *code = BASS_ERROR_FILEOPEN;
        return -1;
    }
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *code = BASS_ERROR_FILEOPEN;
        return -1;
    }
    if (st.st_size > limit) {
        ::close(fd);
        *code = BASS_ERROR_FILEFORM;
        return -1;
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    if (size) *size = st.st_size;
    return fd;
}

// Reads a whole regular file of at most `limit` bytes; a short or failed read is an error.
bool read_regular(const char* path, off_t limit, std::string& out, int* code) {
    off_t size = 0;
    int fd = open_regular(path, limit, &size, code);
    if (fd < 0) return false;
    out.assign(static_cast<size_t>(size), '\0');
    size_t got = 0;
    while (got < out.size()) {
        ssize_t r = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            ::close(fd);
            *code = BASS_ERROR_FILEFORM;
            return false;
        }
        got += static_cast<size_t>(r);
    }
    ::close(fd);
    return true;
}

// ---- FluidSynth file access: our own open, so that nothing FluidSynth opens can block ----
struct FontFile {
    int fd;
    off_t size;
    off_t at = 0;
};

void* ff_open(const char* filename) {
    int code = 0;
    off_t size = 0;
    int fd = open_regular(filename, kFontFileLimit, &size, &code);
    if (fd < 0) return nullptr;
    return new FontFile{fd, size};
}
int ff_read(void* buf, fluid_long_long_t count, void* handle) {
    auto* f = static_cast<FontFile*>(handle);
    if (count < 0 || f->at + count > f->size) return FLUID_FAILED;
    char* p = static_cast<char*>(buf);
    fluid_long_long_t got = 0;
    while (got < count) {
        ssize_t r = ::pread(f->fd, p + got, static_cast<size_t>(count - got), f->at + got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return FLUID_FAILED;
        got += r;
    }
    f->at += count;
    return FLUID_OK;
}
int ff_seek(void* handle, fluid_long_long_t offset, int origin) {
    auto* f = static_cast<FontFile*>(handle);
    fluid_long_long_t to = origin == SEEK_SET ? offset : origin == SEEK_CUR ? f->at + offset : f->size + offset;
    if (to < 0 || to > f->size) return FLUID_FAILED;
    f->at = to;
    return FLUID_OK;
}
fluid_long_long_t ff_tell(void* handle) { return static_cast<FontFile*>(handle)->at; }
int ff_close(void* handle) {
    auto* f = static_cast<FontFile*>(handle);
    ::close(f->fd);
    delete f;
    return FLUID_OK;
}

void quiet_log(int, const char*, void*) {}
void error_log(int, const char* message, void*) { std::fprintf(stderr, "bassmidi: %s\n", message); }

std::once_flag g_log_once;

// A synthesizer that loads fonts only through ff_open. The settings object lives as long as the
// synthesizer (FluidSynth keeps a pointer to it).
struct Synth {
    fluid_settings_t* settings = nullptr;
    fluid_synth_t* synth = nullptr;
    ~Synth() {
        if (synth) delete_fluid_synth(synth);
        if (settings) delete_fluid_settings(settings);
    }
};

std::unique_ptr<Synth> make_synth(double freq, int channels, bool parse_only) {
    std::call_once(g_log_once, [] {
        fluid_set_log_function(FLUID_PANIC, error_log, nullptr);
        fluid_set_log_function(FLUID_ERR, error_log, nullptr);
        fluid_set_log_function(FLUID_WARN, quiet_log, nullptr);
        fluid_set_log_function(FLUID_INFO, quiet_log, nullptr);
        fluid_set_log_function(FLUID_DBG, quiet_log, nullptr);
    });
    auto s = std::make_unique<Synth>();
    s->settings = new_fluid_settings();
    if (!s->settings) return nullptr;
    fluid_settings_setnum(s->settings, "synth.sample-rate", freq);
    fluid_settings_setint(s->settings, "synth.midi-channels", channels);
    fluid_settings_setint(s->settings, "synth.cpu-cores", 1);
    fluid_settings_setint(s->settings, "synth.lock-memory", 0);
    fluid_settings_setint(s->settings, "synth.dynamic-sample-loading", parse_only ? 1 : 0);
    fluid_settings_setnum(s->settings, "synth.gain", kBaseGain);
    s->synth = new_fluid_synth(s->settings);
    if (!s->synth) return nullptr;
    // Tried before FluidSynth's own loader. Our fonts are always named by a descriptor we hold
    // open on a regular file (/proc/self/fd/N), so should ours refuse, FluidSynth's own loader
    // finds that same regular file and never a pipe.
    fluid_sfloader_t* loader = new_fluid_defsfloader(s->settings);
    if (!loader) return nullptr;
    fluid_sfloader_set_callbacks(loader, ff_open, ff_read, ff_seek, ff_tell, ff_close);
    fluid_synth_add_sfloader(s->synth, loader);
    return s;
}

// ---- Fonts ----
struct Font {
    int fd = -1;  // the checked file, held open for the font's life
    std::string name;  // "/proc/self/fd/N": how synthesizers open it
    float volume = 1.0f;
    ~Font() {
        if (fd >= 0) ::close(fd);
    }
};

// ---- Single-preset entries ----
// An entry (font, preset P, bank B) gives exactly one preset: the font's preset P of its bank 0,
// answering only at bank B, preset P. FluidSynth cannot pick single presets out of a loaded font,
// and its API offers no way to run its own loader from ours nor to free a font it made. So the
// whole font is loaded into the synthesizer as usual (through our file access) but hidden under
// a bank offset that no bank number reaches, and a font of our own, added in front of it, hands
// out that one preset. The hidden font stays FluidSynth's to free, voices still sounding included.
constexpr int kHiddenBankOffset = 1 << 24;  // far past 16383, the highest bank a channel selects

struct OnePreset {
    fluid_sfont_t* whole;  // the hidden font
    int preset;
    int bank;
    bool iterated = false;
};

OnePreset& one_preset(fluid_sfont_t* sfont) { return *static_cast<OnePreset*>(fluid_sfont_get_data(sfont)); }
const char* one_preset_name(fluid_sfont_t* sfont) { return fluid_sfont_get_name(one_preset(sfont).whole); }
fluid_preset_t* one_preset_get(fluid_sfont_t* sfont, int bank, int prenum) {
    const OnePreset& o = one_preset(sfont);
    if (bank != o.bank || prenum != o.preset) return nullptr;
    return fluid_sfont_get_preset(o.whole, 0, o.preset);
}
void one_preset_start(fluid_sfont_t* sfont) { one_preset(sfont).iterated = false; }
fluid_preset_t* one_preset_next(fluid_sfont_t* sfont) {
    OnePreset& o = one_preset(sfont);
    if (o.iterated) return nullptr;
    o.iterated = true;
    return fluid_sfont_get_preset(o.whole, 0, o.preset);
}
// The presets it hands out are the hidden font's own, so no channel or voice holds on to this
// font itself: it can go at once (and FluidSynth calls this for the ones still added when the
// synthesizer is deleted).
int one_preset_free(fluid_sfont_t* sfont) {
    delete &one_preset(sfont);
    delete_fluid_sfont(sfont);
    return 0;
}

// ---- Streams ----
struct Applied {
    std::shared_ptr<Font> font;  // keeps the file (and its descriptor number) while loaded
    int sfont_id;
    fluid_sfont_t* one_preset = nullptr;  // a single-preset entry: our font over a hidden one
};

struct Midi {
    std::mutex m;  // guards everything below; taken by the source callbacks and by events
    std::vector<Applied> fonts;       // declared before the synthesizer: it goes first
    std::vector<Applied> hidden;      // whole fonts behind single-preset entries, one per file
    std::unique_ptr<Synth> synth;
    int channels = 16;
    DWORD freq = 44100;
    bool endless = true;              // events only: no length, no end
    kerv_midi::SmfSong song;          // file streams
    size_t next = 0;                  // the next song event to send
    uint64_t frame = 0;               // frames rendered so far
    unsigned char carry[4] = {};      // one rendered frame not yet handed out in full
    int carry_left = 0;
    bool released = false;            // freed by the audio library (guarded by the registry's lock)
};

struct Registry {
    std::mutex m;
    std::map<HSOUNDFONT, std::shared_ptr<Font>> fonts;
    std::map<HSTREAM, std::shared_ptr<Midi>> streams;
    HSOUNDFONT next_font = 1;
};
Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

std::shared_ptr<Font> find_font(HSOUNDFONT h) {
    Registry& r = registry();
    std::lock_guard lock(r.m);
    auto it = r.fonts.find(h);
    return it == r.fonts.end() ? nullptr : it->second;
}
std::shared_ptr<Midi> find_stream(HSTREAM h) {
    Registry& r = registry();
    std::lock_guard lock(r.m);
    auto it = r.streams.find(h);
    return it == r.streams.end() ? nullptr : it->second;
}

void send(fluid_synth_t* s, const kerv_midi::SmfEvent& e) {
    const int ch = e.status & 0x0F;
    switch (e.status & 0xF0) {
        case 0x80: fluid_synth_noteoff(s, ch, e.data1); break;
        case 0x90:
            if (e.data2) fluid_synth_noteon(s, ch, e.data1, e.data2);
            else fluid_synth_noteoff(s, ch, e.data1);
            break;
        case 0xA0: fluid_synth_key_pressure(s, ch, e.data1, e.data2); break;
        case 0xB0: fluid_synth_cc(s, ch, e.data1, e.data2); break;
        case 0xC0: fluid_synth_program_change(s, ch, e.data1); break;
        case 0xD0: fluid_synth_channel_pressure(s, ch, e.data1); break;
        case 0xE0: fluid_synth_pitch_bend(s, ch, e.data1 | (e.data2 << 7)); break;
        default: break;
    }
}

// Takes every font of the stream out of its synthesizer. Our single-preset fonts go first, then
// the whole fonts and last the hidden ones, so that no channel is left on a preset of a font
// that is already gone.
void unload_fonts(Midi& m) {
    fluid_synth_t* s = m.synth->synth;
    for (auto& a : m.fonts) {
        if (!a.one_preset) continue;
        fluid_synth_remove_sfont(s, a.one_preset);
        one_preset_free(a.one_preset);
    }
    for (auto& a : m.fonts)
        if (!a.one_preset) fluid_synth_sfunload(s, a.sfont_id, 0);
    for (auto& a : m.hidden) fluid_synth_sfunload(s, a.sfont_id, 0);
    m.fonts.clear();
    m.hidden.clear();
}

// The gain follows the volume of the stream's first font.
void apply_gain(Midi& m) {
    float v = m.fonts.empty() ? 1.0f : m.fonts.front().font->volume;
    fluid_synth_set_gain(m.synth->synth, kBaseGain * v);
}

int64_t midi_read(void* ctx, void* buffer, DWORD length, int* error) {
    auto& m = **static_cast<std::shared_ptr<Midi>*>(ctx);
    std::lock_guard lock(m.m);
    auto* out = static_cast<unsigned char*>(buffer);
    DWORD done = 0;
    while (done < length) {
        if (m.carry_left) {
            int n = std::min<int>(m.carry_left, static_cast<int>(length - done));
            std::memcpy(out + done, m.carry + (4 - m.carry_left), static_cast<size_t>(n));
            m.carry_left -= n;
            done += static_cast<DWORD>(n);
            continue;
        }
        while (!m.endless && m.next < m.song.events.size() && m.song.events[m.next].frame <= m.frame)
            send(m.synth->synth, m.song.events[m.next++]);
        if (!m.endless && m.frame >= m.song.end_frame) break;
        uint64_t frames = (length - done) / 4;
        bool partial = frames == 0;
        if (partial) frames = 1;
        if (!m.endless) {
            frames = std::min<uint64_t>(frames, m.song.end_frame - m.frame);
            if (m.next < m.song.events.size())
                frames = std::min<uint64_t>(frames, m.song.events[m.next].frame - m.frame);
        }
        frames = std::min<uint64_t>(frames, 1u << 16);
        void* dst = partial ? static_cast<void*>(m.carry) : static_cast<void*>(out + done);
        if (fluid_synth_write_s16(m.synth->synth, static_cast<int>(frames), dst, 0, 2, dst, 1, 2) != FLUID_OK) {
            *error = BASS_ERROR_UNKNOWN;
            return done ? static_cast<int64_t>(done) : -1;
        }
        m.frame += frames;
        if (partial) m.carry_left = 4;
        else done += static_cast<DWORD>(frames * 4);
    }
    return done;
}

BOOL midi_seek(void* ctx, QWORD pos, int* error) {
    auto& m = **static_cast<std::shared_ptr<Midi>*>(ctx);
    std::lock_guard lock(m.m);
    const uint64_t target = pos / 4;
    if (m.endless) {
        *error = BASS_ERROR_NOTAVAIL;
        return BOOL{0};
    }
    // Start again and bring every controller and program to the state at the target, without
    // sounding the notes before it.
    fluid_synth_system_reset(m.synth->synth);
    m.next = 0;
    while (m.next < m.song.events.size() && m.song.events[m.next].frame < target) {
        const auto& e = m.song.events[m.next++];
        const uint8_t kind = e.status & 0xF0;
        if (kind != 0x80 && kind != 0x90 && kind != 0xA0) send(m.synth->synth, e);
    }
    m.frame = target;
    m.carry_left = 0;
    return BOOL{1};
}

QWORD midi_length(void* ctx) {
    auto& m = **static_cast<std::shared_ptr<Midi>*>(ctx);
    std::lock_guard lock(m.m);
    return m.endless ? kAllOnes64 : m.song.end_frame * 4;
}

void midi_free(void* ctx) {
    auto* p = static_cast<std::shared_ptr<Midi>*>(ctx);
    {
        Registry& r = registry();
        std::lock_guard lock(r.m);
        for (auto it = r.streams.begin(); it != r.streams.end(); ++it)
            if (it->second == *p) {
                r.streams.erase(it);
                break;
            }
        (*p)->released = true;
    }
    delete p;
}

HSTREAM make_stream(std::shared_ptr<Midi> m, DWORD flags) {
    if (flags & BASS_SAMPLE_FLOAT) return fail(BASS_ERROR_FORMAT, HSTREAM{0});
    auto* ctx = new std::shared_ptr<Midi>(m);
    KervStreamSource src{ctx, m->freq, 2, midi_read, midi_seek, midi_length, midi_free};
    HSTREAM h = BASS_Kerv_StreamCreateSource(&src, flags & ~BASS_UNICODE);
    if (!h) return 0;  // the source is freed; the library has set the error
    Registry& r = registry();
    std::lock_guard lock(r.m);
    if (!m->released) r.streams[h] = m;  // another thread may have freed the new handle already
    return h;
}

bool valid_freq(DWORD& freq) {
    if (freq == 0) freq = 44100;
    return freq >= 8000 && freq <= 96000;
}

}  // namespace

extern "C" {

KERV_BASS_EXPORT const KervPluginInfo* BASS_Kerv_PluginInfo(void) {
    static const KervPluginInfo info = {"bassmidi", 0x02041100};
    return &info;
}

KERV_BASS_EXPORT HSOUNDFONT BASS_MIDI_FontInit(const void* file, DWORD /*flags*/) {
    if (!file) return fail(BASS_ERROR_ILLPARAM, HSOUNDFONT{0});
    int code = 0;
    off_t size = 0;
    auto font = std::make_shared<Font>();
    font->fd = open_regular(static_cast<const char*>(file), kFontFileLimit, &size, &code);
    if (font->fd < 0) return fail(code, HSOUNDFONT{0});
    font->name = "/proc/self/fd/" + std::to_string(font->fd);
    // Parse it once (samples are not loaded) so that a file that is not a SoundFont is refused
    // here and not when a stream first needs it.
    char magic[12];
    if (size < 12 || ::pread(font->fd, magic, 12, 0) != 12 || std::memcmp(magic, "RIFF", 4) != 0 ||
        std::memcmp(magic + 8, "sfbk", 4) != 0)
        return fail(BASS_ERROR_FILEFORM, HSOUNDFONT{0});
    {
        auto probe = make_synth(44100, 16, true);
        if (!probe) return fail(BASS_ERROR_MEM, HSOUNDFONT{0});
        if (fluid_synth_sfload(probe->synth, font->name.c_str(), 0) == FLUID_FAILED)
            return fail(BASS_ERROR_FILEFORM, HSOUNDFONT{0});
    }
    Registry& r = registry();
    std::lock_guard lock(r.m);
    HSOUNDFONT h = r.next_font++;
    if (r.next_font == 0) r.next_font = 1;
    r.fonts[h] = font;
    return ok(h);
}

KERV_BASS_EXPORT BOOL BASS_MIDI_FontFree(HSOUNDFONT handle) {
    Registry& r = registry();
    std::lock_guard lock(r.m);
    auto it = r.fonts.find(handle);
    if (it == r.fonts.end()) return fail(BASS_ERROR_HANDLE, BOOL{0});
    r.fonts.erase(it);  // streams that loaded it keep it until they let it go
    return ok(BOOL{1});
}

KERV_BASS_EXPORT BOOL BASS_MIDI_FontSetVolume(HSOUNDFONT handle, float volume) {
    auto font = find_font(handle);
    if (!font) return fail(BASS_ERROR_HANDLE, BOOL{0});
    if (!(volume >= 0.0f) || volume > 100.0f) return fail(BASS_ERROR_ILLPARAM, BOOL{0});
    font->volume = volume;
    std::vector<std::shared_ptr<Midi>> streams;
    {
        Registry& r = registry();
        std::lock_guard lock(r.m);
        for (auto& [h, s] : r.streams) streams.push_back(s);
    }
    for (auto& s : streams) {
        std::lock_guard lock(s->m);
        if (!s->fonts.empty() && s->fonts.front().font == font) apply_gain(*s);
    }
    return ok(BOOL{1});
}

KERV_BASS_EXPORT float BASS_MIDI_FontGetVolume(HSOUNDFONT handle) {
    auto font = find_font(handle);
    if (!font) return fail(BASS_ERROR_HANDLE, -1.0f);
    return ok(font->volume);
}

KERV_BASS_EXPORT HSTREAM BASS_MIDI_StreamCreate(DWORD channels, DWORD flags, DWORD freq) {
    if (channels < 1 || channels > 64 || !valid_freq(freq)) return fail(BASS_ERROR_ILLPARAM, HSTREAM{0});
    auto m = std::make_shared<Midi>();
    m->channels = static_cast<int>(channels);
    m->freq = freq;
    m->synth = make_synth(freq, static_cast<int>((channels + 15) / 16 * 16), false);
    if (!m->synth) return fail(BASS_ERROR_MEM, HSTREAM{0});
    return make_stream(m, flags);
}

KERV_BASS_EXPORT HSTREAM BASS_MIDI_StreamCreateFile(BOOL mem, const void* file, QWORD offset, QWORD length,
                                                    DWORD flags, DWORD freq) {
    if (!file || !valid_freq(freq)) return fail(BASS_ERROR_ILLPARAM, HSTREAM{0});
    std::string bytes;
    if (mem) {
        if (length == 0 || length > QWORD(kMidiFileLimit)) return fail(BASS_ERROR_ILLPARAM, HSTREAM{0});
        bytes.assign(static_cast<const char*>(file) + offset, static_cast<size_t>(length));
    } else {
        int code = 0;
        if (!read_regular(static_cast<const char*>(file), kMidiFileLimit, bytes, &code)) return fail(code, HSTREAM{0});
        if (offset > bytes.size()) return fail(BASS_ERROR_FILEFORM, HSTREAM{0});
        bytes.erase(0, static_cast<size_t>(offset));
        if (length && length < bytes.size()) bytes.resize(static_cast<size_t>(length));
    }
    auto song = kerv_midi::parse_smf(bytes, freq);
    if (!song) return fail(BASS_ERROR_FILEFORM, HSTREAM{0});
    auto m = std::make_shared<Midi>();
    m->freq = freq;
    m->endless = false;
    m->song = std::move(*song);
    m->synth = make_synth(freq, 16, false);
    if (!m->synth) return fail(BASS_ERROR_MEM, HSTREAM{0});
    return make_stream(m, flags);
}

KERV_BASS_EXPORT HSTREAM BASS_MIDI_StreamCreateURL(const char* url, DWORD, DWORD, DOWNLOADPROC*, void*, DWORD) {
    if (!url) return fail(BASS_ERROR_ILLPARAM, HSTREAM{0});
    return fail(BASS_ERROR_NOTAVAIL, HSTREAM{0});
}

KERV_BASS_EXPORT BOOL BASS_MIDI_StreamSetFonts(HSTREAM handle, const BASS_MIDI_FONT* fonts, DWORD count) {
    auto m = find_stream(handle);
    if (!m) return fail(BASS_ERROR_HANDLE, BOOL{0});
    if (count && !fonts) return fail(BASS_ERROR_ILLPARAM, BOOL{0});
    std::vector<std::pair<std::shared_ptr<Font>, BASS_MIDI_FONT>> wanted;
    for (DWORD i = 0; i < count; ++i) {
        auto f = find_font(fonts[i].font);
        if (!f) return fail(BASS_ERROR_HANDLE, BOOL{0});
        if (fonts[i].preset < -1 || fonts[i].preset > 127 || fonts[i].bank < 0 || fonts[i].bank > 16383)
            return fail(BASS_ERROR_ILLPARAM, BOOL{0});
        wanted.emplace_back(f, fonts[i]);
    }
    std::lock_guard lock(m->m);
    fluid_synth_t* s = m->synth->synth;
    unload_fonts(*m);
    // FluidSynth looks in the font added last first: add in reverse so the first entry wins.
    auto failed = [&] {
        unload_fonts(*m);
        fluid_synth_program_reset(s);
        return fail(BASS_ERROR_FILEFORM, BOOL{0});
    };
    for (auto it = wanted.rbegin(); it != wanted.rend(); ++it) {
        const auto& [font, entry] = *it;
        if (entry.preset < 0) {
            int id = fluid_synth_sfload(s, font->name.c_str(), 0);
            if (id == FLUID_FAILED) return failed();
            fluid_synth_set_bank_offset(s, id, entry.bank);
            m->fonts.push_back({font, id});
            continue;
        }
        auto hidden =
            std::find_if(m->hidden.begin(), m->hidden.end(), [&](const Applied& a) { return a.font == font; });
        if (hidden == m->hidden.end()) {
            int id = fluid_synth_sfload(s, font->name.c_str(), 0);
            if (id == FLUID_FAILED) return failed();
            fluid_synth_set_bank_offset(s, id, kHiddenBankOffset);
            m->hidden.push_back({font, id});
            hidden = m->hidden.end() - 1;
        }
        fluid_sfont_t* whole = fluid_synth_get_sfont_by_id(s, hidden->sfont_id);
        fluid_sfont_t* one = whole ? new_fluid_sfont(one_preset_name, one_preset_get, one_preset_start, one_preset_next,
                                                     one_preset_free)
                                   : nullptr;
        if (!one) return failed();
        fluid_sfont_set_data(one, new OnePreset{whole, entry.preset, entry.bank});
        int id = fluid_synth_add_sfont(s, one);
        if (id == FLUID_FAILED) {
            one_preset_free(one);
            return failed();
        }
        m->fonts.push_back({font, id, one});
    }
    std::reverse(m->fonts.begin(), m->fonts.end());
    fluid_synth_program_reset(s);  // channels pick their presets from the new fonts
    apply_gain(*m);
    return ok(BOOL{1});
}

KERV_BASS_EXPORT BOOL BASS_MIDI_StreamEvent(HSTREAM handle, DWORD chan, DWORD event, DWORD param) {
    auto m = find_stream(handle);
    if (!m) return fail(BASS_ERROR_HANDLE, BOOL{0});
    std::lock_guard lock(m->m);
    if (chan >= DWORD(m->channels)) return fail(BASS_ERROR_ILLPARAM, BOOL{0});
    fluid_synth_t* s = m->synth->synth;
    const int ch = static_cast<int>(chan);
    int rc = FLUID_FAILED;
    switch (event) {
        case MIDI_EVENT_NOTE: {
            DWORD key = param & 0xFF, vel = (param >> 8) & 0xFF;
            if (key > 127 || vel > 127 || (param >> 16)) return fail(BASS_ERROR_ILLPARAM, BOOL{0});
            // Neither a release of a note that is not sounding nor a note on a channel without a
            // preset is a failure: the synthesizer stays silent, as a keyboard would.
            if (vel) fluid_synth_noteon(s, ch, int(key), int(vel));
            else fluid_synth_noteoff(s, ch, int(key));
            rc = FLUID_OK;
            break;
        }
        case MIDI_EVENT_PROGRAM:
            if (param > 127) return fail(BASS_ERROR_ILLPARAM, BOOL{0});
            fluid_synth_program_change(s, ch, int(param));  // a missing preset leaves the channel silent
            rc = FLUID_OK;
            break;
        case MIDI_EVENT_BANK:
            if (param > 16383) return fail(BASS_ERROR_ILLPARAM, BOOL{0});
            rc = fluid_synth_bank_select(s, ch, int(param));
            break;
        case MIDI_EVENT_VOLUME:
            if (param > 127) return fail(BASS_ERROR_ILLPARAM, BOOL{0});
            rc = fluid_synth_cc(s, ch, 7, int(param));
            break;
        case MIDI_EVENT_PAN:
            if (param > 127) return fail(BASS_ERROR_ILLPARAM, BOOL{0});
            rc = fluid_synth_cc(s, ch, 10, int(param));
            break;
        case MIDI_EVENT_NOTESOFF: rc = fluid_synth_all_notes_off(s, ch); break;
        case MIDI_EVENT_SOUNDOFF: rc = fluid_synth_all_sounds_off(s, ch); break;
        default: return fail(BASS_ERROR_ILLTYPE, BOOL{0});
    }
    if (rc != FLUID_OK) return fail(BASS_ERROR_ILLPARAM, BOOL{0});
    return ok(BOOL{1});
}

}  // extern "C"
