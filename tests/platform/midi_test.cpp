// The MIDI add-on on its own: where a file's events fall in time (tempo changes, two tracks,
// SMPTE time), memory streams, seeking, and PCM that does not depend on how it is read.
#include <dlfcn.h>

#include <cstring>
#include <string>

#include "kerv_bassmidi.h"
#include "sound_lib.h"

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
