// The MIDI add-on on its own: where a file's events fall in time (tempo changes, two tracks,
// SMPTE time), memory streams, seeking, PCM that does not depend on how it is read, and which
// font answers a program change when entries give single presets or whole fonts.
#include <dlfcn.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kerv_bassmidi.h"
#include "sound_lib.h"
#include "test_util.h"

namespace {

struct Midi {
    KERV_CALL(BASS_MIDI_FontInit);
    KERV_CALL(BASS_MIDI_FontFree);
    KERV_CALL(BASS_MIDI_StreamCreate);
    KERV_CALL(BASS_MIDI_StreamCreateFile);
    KERV_CALL(BASS_MIDI_StreamCreateURL);
    KERV_CALL(BASS_MIDI_StreamSetFonts);
    KERV_CALL(BASS_MIDI_StreamEvent);
    static Midi& get() {
        static Midi* m = [] {
            SoundLib::get();
            auto* x = new Midi;
            void* lib = dlopen(SoundLib::path("bassmidi").c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!lib) {
                ADD_FAILURE() << dlerror();
                return x;
            }
#define BIND(name) x->name = reinterpret_cast<decltype(x->name)>(dlsym(lib, #name))
            BIND(BASS_MIDI_FontInit);
            BIND(BASS_MIDI_FontFree);
            BIND(BASS_MIDI_StreamCreate);
            BIND(BASS_MIDI_StreamCreateFile);
            BIND(BASS_MIDI_StreamCreateURL);
            BIND(BASS_MIDI_StreamSetFonts);
            BIND(BASS_MIDI_StreamEvent);
#undef BIND
            return x;
        }();
        return *m;
    }
};

SoundLib& L() { return SoundLib::get(); }
Midi& M() { return Midi::get(); }

void be(std::string& s, uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
std::string vlq(uint32_t v) {
    std::string out(1, static_cast<char>(v & 0x7F));
    while (v >>= 7) out.insert(out.begin(), static_cast<char>(0x80 | (v & 0x7F)));
    return out;
}
std::string smf(uint16_t format, uint16_t division, const std::vector<std::string>& tracks) {
    std::string f = "MThd";
    be(f, 6, 4);
    be(f, format, 2);
    be(f, static_cast<uint32_t>(tracks.size()), 2);
    be(f, division, 2);
    for (const auto& t : tracks) {
        f += "MTrk";
        be(f, static_cast<uint32_t>(t.size()), 4);
        f += t;
    }
    return f;
}
std::string eot(uint32_t delta) { return vlq(delta) + std::string("\xFF\x2F\x00", 3); }
std::string tempo(uint32_t delta, uint32_t us) {
    std::string t = vlq(delta) + std::string("\xFF\x51\x03", 3);
    be(t, us, 3);
    return t;
}

// ---- A small SoundFont 2 writer: each preset plays a looped sine of its own period ----
struct TonePreset {
    int bank;
    int preset;
    int period;  // in samples at 44,100 Hz; the root key is 60, so key 60 plays it unchanged
};

void le(std::string& s, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
std::string chunk(const std::string& id, const std::string& data) {
    std::string c = id;
    le(c, static_cast<uint32_t>(data.size()), 4);
    c += data;
    if (data.size() % 2) c.push_back('\0');
    return c;
}
std::string name20(const std::string& n) { return (n + std::string(20, '\0')).substr(0, 20); }

std::string sound_font(const std::vector<TonePreset>& presets) {
    constexpr uint32_t kFrames = 6000;  // a whole number of every period used below
    const auto n = static_cast<uint32_t>(presets.size());
    std::string smpl, phdr, pbag, pgen, inst, ibag, igen, shdr;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t start = static_cast<uint32_t>(smpl.size() / 2);
        for (uint32_t f = 0; f < kFrames; ++f) {
            const double v = 16000 * std::sin(2 * M_PI * f / presets[i].period);
            le(smpl, static_cast<uint16_t>(static_cast<int16_t>(v)), 2);
        }
        smpl.append(46 * 2, '\0');  // the zero tail every sample has
        phdr += name20("p" + std::to_string(i));
        le(phdr, static_cast<uint32_t>(presets[i].preset), 2);
        le(phdr, static_cast<uint32_t>(presets[i].bank), 2);
        le(phdr, i, 2);
        phdr.append(12, '\0');
        le(pbag, i, 2), le(pbag, 0, 2);
        le(pgen, 41, 2), le(pgen, i, 2);  // instrument i
        inst += name20("i" + std::to_string(i));
        le(inst, i, 2);
        le(ibag, 2 * i, 2), le(ibag, 0, 2);
        le(igen, 54, 2), le(igen, 1, 2);  // loop continuously
        le(igen, 53, 2), le(igen, i, 2);  // sample i
        shdr += name20("s" + std::to_string(i));
        for (uint32_t v : {start, start + kFrames, start, start + kFrames, 44100u}) le(shdr, v, 4);
        shdr += std::string("\x3c\x00", 2);  // root key 60, no correction
        le(shdr, 0, 2), le(shdr, 1, 2);      // no link, mono
    }
    phdr += name20("EOP"), le(phdr, 0, 4), le(phdr, n, 2), phdr.append(12, '\0');
    le(pbag, n, 2), le(pbag, 0, 2);
    le(pgen, 0, 4);
    inst += name20("EOI"), le(inst, n, 2);
    le(ibag, 2 * n, 2), le(ibag, 0, 2);
    le(igen, 0, 4);
    shdr += name20("EOS"), shdr.append(26, '\0');
    std::string ifil;
    le(ifil, 2, 2), le(ifil, 1, 2);
    const std::string info = "INFO" + chunk("ifil", ifil) + chunk("isng", std::string("EMU8000\0", 8)) +
                             chunk("INAM", std::string("tones\0", 6));
    const std::string pdta = "pdta" + chunk("phdr", phdr) + chunk("pbag", pbag) + chunk("pmod", std::string(10, '\0')) +
                             chunk("pgen", pgen) + chunk("inst", inst) + chunk("ibag", ibag) +
                             chunk("imod", std::string(10, '\0')) + chunk("igen", igen) + chunk("shdr", shdr);
    const std::string sdta = "sdta" + chunk("smpl", smpl);
    return chunk("RIFF", "sfbk" + chunk("LIST", info) + chunk("LIST", sdta) + chunk("LIST", pdta));
}

HSOUNDFONT load_font(const TempDir& dir, const std::string& name, const std::vector<TonePreset>& presets) {
    const auto path = dir.path() / name;
    std::ofstream(path, std::ios::binary) << sound_font(presets);
    HSOUNDFONT h = M().BASS_MIDI_FontInit(path.c_str(), 0);
    EXPECT_NE(h, 0u) << name << ": " << L().BASS_ErrorGetCode();
    return h;
}

// Plays key 60 at the given bank and program for half a second and gives the period of what
// sounds, in samples (0 for silence), from the left channel's rising zero crossings.
int period_heard(const std::vector<BASS_MIDI_FONT>& fonts, int bank, int program) {
    HSTREAM h = M().BASS_MIDI_StreamCreate(16, BASS_STREAM_DECODE, 44100);
    EXPECT_NE(h, 0u);
    EXPECT_TRUE(M().BASS_MIDI_StreamSetFonts(h, fonts.data(), static_cast<DWORD>(fonts.size())));
    EXPECT_TRUE(M().BASS_MIDI_StreamEvent(h, 0, MIDI_EVENT_BANK, static_cast<DWORD>(bank)));
    EXPECT_TRUE(M().BASS_MIDI_StreamEvent(h, 0, MIDI_EVENT_PROGRAM, static_cast<DWORD>(program)));
    EXPECT_TRUE(M().BASS_MIDI_StreamEvent(h, 0, MIDI_EVENT_NOTE, 60 | (127 << 8)));
    std::vector<int16_t> pcm(22050 * 2);
    const DWORD bytes = static_cast<DWORD>(pcm.size() * 2);
    EXPECT_EQ(L().BASS_ChannelGetData(h, pcm.data(), bytes), bytes);
    L().BASS_StreamFree(h);
    int peak = 0, rising = 0;
    for (size_t i = 0; i < pcm.size(); i += 2) peak = std::max(peak, std::abs(int{pcm[i]}));
    if (peak < 200) return 0;
    for (size_t i = 2; i < pcm.size(); i += 2) rising += pcm[i - 2] < 0 && pcm[i] >= 0;
    return rising ? static_cast<int>(std::lround(22050.0 / rising)) : 0;
}

QWORD length_of(const std::string& file, DWORD freq = 44100) {
    HSTREAM h = M().BASS_MIDI_StreamCreateFile(1, file.data(), 0, file.size(), BASS_STREAM_DECODE, freq);
    EXPECT_NE(h, 0u) << L().BASS_ErrorGetCode();
    QWORD len = L().BASS_ChannelGetLength(h, BASS_POS_BYTE);
    L().BASS_StreamFree(h);
    return len;
}

}  // namespace

TEST(MidiAddOn, EventTimes) {
    // 480 ticks per quarter at the default 120 bpm: 960 ticks = 1 s.
    EXPECT_EQ(length_of(smf(0, 480, {eot(960)})), 44100u * 4);
    EXPECT_EQ(length_of(smf(0, 480, {eot(960)}), 48000), 48000u * 4);
    // Twice as fast after the first second: 960 + 960 ticks = 1.5 s.
    EXPECT_EQ(length_of(smf(0, 480, {tempo(960, 250000) + eot(960)})), 66150u * 4);
    // Format 1: the tempo track speeds up the other; the longer track sets the end.
    EXPECT_EQ(length_of(smf(1, 480, {tempo(0, 1000000) + eot(0), eot(480)})), 44100u * 4);
    // SMPTE: 25 frames per second, 40 ticks per frame = 1000 ticks per second.
    EXPECT_EQ(length_of(smf(0, 0xE728, {eot(2500)})), 110250u * 4);
    // Format 2 and a zero division are refused.
    for (const std::string& bad : {smf(2, 480, {eot(0)}), smf(0, 0, {eot(0)}), smf(1, 480, {})}) {
        EXPECT_EQ(M().BASS_MIDI_StreamCreateFile(1, bad.data(), 0, bad.size(), BASS_STREAM_DECODE, 44100), 0u);
        EXPECT_EQ(L().BASS_ErrorGetCode(), BASS_ERROR_FILEFORM);
    }
}

TEST(MidiAddOn, PcmDoesNotDependOnReadSizesAndSeeksReplayTheState) {
    HSOUNDFONT font = M().BASS_MIDI_FontInit("/usr/share/sounds/sf2/TimGM6mb.sf2", 0);
    ASSERT_NE(font, 0u) << L().BASS_ErrorGetCode();
    // A note held for the whole second on program 19 (an organ that sustains).
    const std::string file = smf(0, 480, {std::string("\x00\xC0\x13\x00\x90\x40\x70", 7) + eot(960)});
    auto render = [&](DWORD chunk, QWORD seek_to) {
        HSTREAM h = M().BASS_MIDI_StreamCreateFile(1, file.data(), 0, file.size(), BASS_STREAM_DECODE, 44100);
        BASS_MIDI_FONT f{font, -1, 0};
        EXPECT_TRUE(M().BASS_MIDI_StreamSetFonts(h, &f, 1));
        if (seek_to) {
            EXPECT_TRUE(L().BASS_ChannelSetPosition(h, seek_to, BASS_POS_BYTE));
        }
        std::string pcm;
        std::string buf(chunk, '\0');
        for (DWORD n; (n = L().BASS_ChannelGetData(h, buf.data(), chunk)) != 0xFFFFFFFFu;) pcm.append(buf.data(), n);
        L().BASS_StreamFree(h);
        return pcm;
    };
    const std::string whole = render(1 << 20, 0);
    ASSERT_EQ(whole.size(), 44100u * 4);
    EXPECT_EQ(render(6, 0), whole);
    EXPECT_EQ(render(4096, 0), whole);
    // After a seek the note started before the new position is not sounded.
    auto peak = [](const std::string& pcm) {
        int p = 0;
        for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
            int16_t v;
            std::memcpy(&v, pcm.data() + i, 2);
            p = std::max(p, std::abs(int{v}));
        }
        return p;
    };
    EXPECT_GT(peak(whole.substr(88200)), 1000);
    const std::string after = render(4096, 88200);
    EXPECT_EQ(after.size(), whole.size() - 88200);
    EXPECT_LT(peak(after), 10);
    // Events on a stream that is not a MIDI stream, or a font handle that is not one.
    EXPECT_FALSE(M().BASS_MIDI_StreamEvent(12345, 0, MIDI_EVENT_NOTE, 60));
    EXPECT_EQ(L().BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    HSTREAM h = M().BASS_MIDI_StreamCreate(16, BASS_STREAM_DECODE, 0);
    ASSERT_NE(h, 0u);
    BASS_MIDI_FONT bogus{0x7777, -1, 0};
    EXPECT_FALSE(M().BASS_MIDI_StreamSetFonts(h, &bogus, 1));
    EXPECT_EQ(L().BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    EXPECT_FALSE(M().BASS_MIDI_StreamEvent(h, 0, 999, 0));
    EXPECT_EQ(L().BASS_ErrorGetCode(), BASS_ERROR_ILLTYPE);
    EXPECT_FALSE(M().BASS_MIDI_StreamEvent(h, 0, MIDI_EVENT_NOTE, 60 | (200 << 8)));
    EXPECT_EQ(L().BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);
    EXPECT_FALSE(L().BASS_ChannelSetPosition(h, 4000, BASS_POS_BYTE));  // an endless stream
    EXPECT_EQ(M().BASS_MIDI_StreamCreateURL("http://127.0.0.1:1/a.mid", 0, 0, nullptr, nullptr, 0), 0u);
    EXPECT_EQ(L().BASS_ErrorGetCode(), BASS_ERROR_NOTAVAIL);
    L().BASS_StreamFree(h);
    EXPECT_TRUE(M().BASS_MIDI_FontFree(font));
    EXPECT_FALSE(M().BASS_MIDI_FontFree(font));
}

TEST(MidiAddOn, SinglePresetEntriesGiveExactlyTheirPreset) {
    TempDir dir;
    // Each preset has a period of its own, so what sounds tells which font and preset answered.
    enum : int { A0 = 100, A40 = 50, A1_40 = 75, B0 = 40, B40 = 30, Silent = 0 };
    const HSOUNDFONT a = load_font(dir, "a.sf2", {{0, 0, A0}, {0, 40, A40}, {1, 40, A1_40}});
    const HSOUNDFONT b = load_font(dir, "b.sf2", {{0, 0, B0}, {0, 40, B40}});
    ASSERT_TRUE(a && b);
    struct Case {
        const char* what;
        std::vector<BASS_MIDI_FONT> fonts;
        int bank, program, heard;
    };
    // A program the fonts lack at the asked bank falls back to bank 0, then to program 0 there:
    // FluidSynth's choice, the same for every entry.
    const Case cases[] = {
        {"another preset comes from the next font", {{a, 0, 0}, {b, -1, 0}}, 0, 40, B40},
        {"the single preset answers for itself", {{a, 0, 0}, {b, -1, 0}}, 0, 0, A0},
        {"the single preset's own bank only", {{a, 40, 2}, {b, -1, 0}}, 2, 40, A40},
        {"no other preset at that bank", {{a, 40, 2}, {b, -1, 0}}, 2, 0, B0},
        {"the font's other banks are not offered", {{a, 40, 2}, {b, -1, 0}}, 3, 40, B40},
        {"not at bank 0 when mapped elsewhere", {{a, 40, 2}}, 0, 40, Silent},
        {"alone, nothing else answers", {{a, 40, 2}}, 2, 0, Silent},
        {"taken from the font's bank 0", {{a, 40, 1}}, 1, 40, A40},
        {"the first entry wins a shared preset", {{b, 40, 0}, {a, -1, 0}}, 0, 40, B40},
        {"and only that one", {{b, 40, 0}, {a, -1, 0}}, 0, 0, A0},
        {"a whole font first still wins", {{a, -1, 0}, {b, 40, 0}}, 0, 40, A40},
        {"twice the same font, two presets", {{a, 40, 0}, {a, 0, 5}, {b, -1, 0}}, 5, 0, A0},
        {"... the other one", {{a, 40, 0}, {a, 0, 5}, {b, -1, 0}}, 0, 40, A40},
        {"... and nothing more of it", {{a, 40, 0}, {a, 0, 5}, {b, -1, 0}}, 0, 0, B0},
        {"whole font: its own banks", {{a, -1, 0}, {b, -1, 0}}, 1, 40, A1_40},
        {"whole font: bank added", {{a, -1, 3}, {b, -1, 0}}, 3, 0, A0},
        {"whole font: bank added, all banks", {{a, -1, 3}, {b, -1, 0}}, 4, 40, A1_40},
        {"whole font: not at its old bank", {{a, -1, 3}, {b, -1, 0}}, 0, 0, B0},
    };
    for (const Case& c : cases) EXPECT_EQ(period_heard(c.fonts, c.bank, c.program), c.heard) << c.what;
    // Fonts replaced while a note of a single-preset entry still sounds: the note plays on from
    // the font taken away (FluidSynth frees it once the voice ends), and the stream is freed
    // with single-preset entries in place.
    HSTREAM h = M().BASS_MIDI_StreamCreate(16, BASS_STREAM_DECODE, 44100);
    BASS_MIDI_FONT first[] = {{a, 40, 0}, {b, 0, 0}};
    BASS_MIDI_FONT second[] = {{b, 40, 0}};
    EXPECT_TRUE(M().BASS_MIDI_StreamSetFonts(h, first, 2));
    EXPECT_TRUE(M().BASS_MIDI_StreamEvent(h, 0, MIDI_EVENT_PROGRAM, 40));
    EXPECT_TRUE(M().BASS_MIDI_StreamEvent(h, 0, MIDI_EVENT_NOTE, 60 | (127 << 8)));
    std::vector<char> buf(8820);
    for (const auto* fonts : {first, second, first}) {
        EXPECT_TRUE(M().BASS_MIDI_StreamSetFonts(h, fonts, fonts == second ? 1 : 2));
        EXPECT_EQ(L().BASS_ChannelGetData(h, buf.data(), 8820), 8820u);
    }
    L().BASS_StreamFree(h);
    EXPECT_TRUE(M().BASS_MIDI_FontFree(a));
    EXPECT_TRUE(M().BASS_MIDI_FontFree(b));
}
