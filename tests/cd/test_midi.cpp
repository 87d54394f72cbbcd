// The MIDI module: the value checks and messages, the sound-font registry and the stream calls
// against a fake add-on; and, against the real add-on over FluidSynth with Debian's General MIDI
// sound font, a tiny MIDI file rendered to PCM and every kind of bad file.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "cd/midi.h"
#include "cd_test_util.h"
#include "core/errors.h"

// The tests name only the stream options they set; the others keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fs = std::filesystem;
using sound_lib::midi::FontEntry;
using sound_lib::midi::MidiStream;
using sound_lib::midi::Module;

namespace {

// An add-on of the test: fonts from 0x10, streams from 0x100; every call is logged.
struct FakeMidi {
    // Each entry is the function's name followed by its arguments in decimal, so handle 0x101
    // appears as 257.
    std::vector<std::string> calls;
    // One element per BASS_MIDI_StreamSetFonts call, holding a copy of the array passed.
    std::vector<std::vector<BASS_MIDI_FONT>> set_fonts;
    std::vector<std::array<DWORD, 3>> events;  // chan, event, param
    int error = 0;                             // non-zero: FontInit and StreamCreateFile fail with it
    HSOUNDFONT next_font = 0x10;
    // Shared with the Module under test. Its functions capture this, and a stream's destructor
    // calls StreamFree, so the FakeMidi has to be declared before the module and the streams.
    std::shared_ptr<sound_lib::midi::Binding> b = std::make_shared<sound_lib::midi::Binding>();

    FakeMidi() {
        b->BASS_ErrorGetCode = [this] { return error; };
        b->BASS_MIDI_FontInit = [this](const void* f, DWORD) -> HSOUNDFONT {
            calls.push_back(std::string("FontInit ") + static_cast<const char*>(f));
            // A failure returns 0 and uses up no handle; successes count up from 0x10, so each
            // loaded font can be told apart.
            return error ? 0 : next_font++;
        };
        b->BASS_MIDI_FontFree = [this](HSOUNDFONT h) {
            calls.push_back("FontFree " + std::to_string(h));
            return BOOL{1};
        };
        b->BASS_MIDI_FontSetVolume = [this](HSOUNDFONT h, float v) {
            calls.push_back("FontSetVolume " + std::to_string(h) + " " + std::to_string(v));
            return BOOL{1};
        };
        b->BASS_MIDI_StreamCreate = [this](DWORD ch, DWORD fl, DWORD fr) -> HSTREAM {
            calls.push_back("StreamCreate " + std::to_string(ch) + " " + std::to_string(fl) + " " + std::to_string(fr));
            return 0x100;
        };
        b->BASS_MIDI_StreamCreateFile = [this](BOOL mem, const void* f, QWORD off, QWORD len, DWORD fl, DWORD fr) -> HSTREAM {
            // The file argument is read as a C string, which holds only while mem is 0; a stream
            // from memory would need other handling here.
            calls.push_back("StreamCreateFile " + std::to_string(mem) + " " + static_cast<const char*>(f) + " " +
                            std::to_string(off) + " " + std::to_string(len) + " " + std::to_string(fl) + " " +
                            std::to_string(fr));
            return error ? 0 : 0x101;
        };
        b->BASS_MIDI_StreamCreateURL = [this](const char* url, DWORD off, DWORD fl, DOWNLOADPROC* proc, void* user,
                                              DWORD fr) -> HSTREAM {
            calls.push_back("StreamCreateURL " + std::string(url) + " " + std::to_string(off) + " " + std::to_string(fl) +
                            " " + std::to_string(fr));
            // The callback runs before the creating call has returned, so the stream must have its
            // callback and user pointer ready before it calls the add-on.
            if (proc) proc("abc", 3, user);  // the add-on hands the first bytes on at once
            return 0x102;
        };
        b->BASS_MIDI_StreamSetFonts = [this](HSTREAM, const BASS_MIDI_FONT* f, DWORD n) {
            calls.push_back("StreamSetFonts " + std::to_string(n));
            // Copied while the call lasts, since the fake can't count on the caller's array
            // afterwards.
            set_fonts.emplace_back(f, f + n);
            return BOOL{1};
        };
        b->BASS_MIDI_StreamEvent = [this](HSTREAM, DWORD c, DWORD e, DWORD p) {
            calls.push_back("StreamEvent");
            events.push_back({c, e, p});
            return BOOL{1};
        };
        b->BASS_StreamFree = [this](HSTREAM h) {
            calls.push_back("StreamFree " + std::to_string(h));
            return BOOL{1};
        };
    }
    // Counts the calls that start with the prefix. A bare "StreamCreate" would also match
    // StreamCreateFile and StreamCreateURL, so a test that means only the first adds a space and
    // the arguments.
    size_t count(const std::string& prefix) const {
        return static_cast<size_t>(std::count_if(calls.begin(), calls.end(),
                                                 [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
    }
};

// A regular file that stands in for a sound font (the fake add-on never reads it).
fs::path touch(const TempDir& dir, const std::string& name) {
    fs::path p = dir.path() / name;
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // path is returned. Touching the same name again just rewrites it.
    std::ofstream(p) << "x";
    return p;
}

}  // namespace

// Every value check and its message, each before any library call.
TEST(MidiModule, ValueChecksFailBeforeAnyCall) {
    FakeMidi fake;
    Module mod(fake.b);
    // An explicitly empty font list differs from leaving fonts out: the stream gets no fonts
    // instead of the module's defaults.
    MidiStream s({.fonts = std::vector<FontEntry>{}}, mod);
    struct Case {
        const char* what;
        std::function<void()> call;
        const char* message;
    };
    // Where two values are wrong, as in set_instrument(200, 16), the message shows which check
    // comes first. The file-and-url case builds a whole stream, so that check has to precede any
    // creating call.
    const std::vector<Case> cases = {
        {"instrument on channel -1", [&] { s.set_instrument(0, -1); }, "channel must be between 0 and 15"},
        {"instrument on channel 16", [&] { s.set_instrument(0, 16); }, "channel must be between 0 and 15"},
        {"channel checked before instrument", [&] { s.set_instrument(200, 16); }, "channel must be between 0 and 15"},
        {"instrument -1", [&] { s.set_instrument(-1); }, "instrument must be between 0 and 127"},
        {"instrument 128 with a bank", [&] { s.set_instrument(128, 0, 1); }, "instrument must be between 0 and 127"},
        {"note 128", [&] { s.note_on(128); }, "note and velocity must be between 0 and 127"},
        {"note -1", [&] { s.note_on(-1); }, "note and velocity must be between 0 and 127"},
        {"velocity 128", [&] { s.note_on(60, 128); }, "note and velocity must be between 0 and 127"},
        {"velocity -1", [&] { s.note_on(60, -1); }, "note and velocity must be between 0 and 127"},
        {"note_off of note 200", [&] { s.note_off(200); }, "note and velocity must be between 0 and 127"},
        {"file and url", [&] { MidiStream({.file = "a.mid", .url = "http://127.0.0.1/a.mid"}, mod); },
         "Specify either file or url, not both"},
    };
    for (const Case& c : cases) {
        // Creating the stream has already logged a call, so the log is checked for growth rather
        // than for being empty.
        const size_t before = fake.calls.size();
        try {
            c.call();
            ADD_FAILURE() << c.what << ": no error";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message) << c.what;
        }
        EXPECT_EQ(fake.calls.size(), before) << c.what << " reached the library";
    }
}

// What each event operation sends: clamps, the bank before the program, note bytes.
TEST(MidiModule, EventsSendTheirValues) {
    FakeMidi fake;
    Module mod(fake.b);
    MidiStream s({.fonts = std::vector<FontEntry>{}}, mod);
    struct Case {
        std::function<void()> call;
        std::vector<std::array<DWORD, 3>> sent;
    };
    // A note's parameter carries the note in its low byte and the velocity in the next: 60 | (127
    // << 8) is 32572. note_off sends velocity 0, leaving plain 60. Pan and volume are clamped to
    // 0..127 rather than refused, and the bank goes first so that the program is chosen from it.
    const std::vector<Case> cases = {
        {[&] { s.set_pan(200); }, {{0, MIDI_EVENT_PAN, 127}}},
        {[&] { s.set_pan(-5, 3); }, {{3, MIDI_EVENT_PAN, 0}}},
        {[&] { s.set_pan(64, 99); }, {{99, MIDI_EVENT_PAN, 64}}},  // channel not range-checked here
        {[&] { s.set_channel_volume(300, 2); }, {{2, MIDI_EVENT_VOLUME, 127}}},
        {[&] { s.set_channel_volume(-1); }, {{0, MIDI_EVENT_VOLUME, 0}}},
        {[&] { s.note_on(60, 127, 9); }, {{9, MIDI_EVENT_NOTE, 60 | (127 << 8)}}},
        {[&] { s.note_on(60); }, {{0, MIDI_EVENT_NOTE, 60 | (100 << 8)}}},
        {[&] { s.note_off(60, 1); }, {{1, MIDI_EVENT_NOTE, 60}}},
        {[&] { s.all_notes_off(4); }, {{4, MIDI_EVENT_NOTESOFF, 0}}},
        {[&] { s.set_instrument(5); }, {{0, MIDI_EVENT_PROGRAM, 5}}},
        {[&] { s.set_instrument(5, 2, 8); }, {{2, MIDI_EVENT_BANK, 8}, {2, MIDI_EVENT_PROGRAM, 5}}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // Each case is compared with the whole list, so events of the case before must not remain.
        // It also means an extra event fails the case, such as a bank sent when none was given.
        fake.events.clear();
        cases[i].call();
        EXPECT_EQ(fake.events, cases[i].sent) << "case " << i;
    }
}

TEST(MidiModule, FailedCheckedCallsRaiseBassError) {
    FakeMidi fake;
    Module mod(fake.b);
    MidiStream s({.fonts = std::vector<FontEntry>{}}, mod);
    // Replacing the function after the stream was built works because the module and the fake
    // share one Binding; a module that copied the functions at construction would not see this.
    fake.b->BASS_MIDI_StreamEvent = [](HSTREAM, DWORD, DWORD, DWORD) { return BOOL{0}; };
    // The code the fake's BASS_ErrorGetCode returns; BassError puts it in front of its text, hence
    // the "20" in the message.
    fake.error = BASS_ERROR_ILLPARAM;
    try {
        s.set_pan(10);
        FAIL();
    } catch (const pybass::BassError& e) {
        EXPECT_EQ(e.code(), BASS_ERROR_ILLPARAM);
        EXPECT_STREQ(e.what(), "20, illegal parameter");
    }
    // A plain test for zero would take this value for success.
    fake.b->BASS_MIDI_StreamEvent = [](HSTREAM, DWORD, DWORD, DWORD) { return static_cast<BOOL>(-1); };
    EXPECT_THROW(s.note_on(1), pybass::BassError);  // -1 is a failure too
}

TEST(MidiModule, RegisteringTwiceLoadsOnceAndSetsTheVolumeTwice) {
    TempDir dir;
    FakeMidi fake;
    Module mod(fake.b);
    const fs::path font = touch(dir, "a.sf2");
    HSOUNDFONT h = mod.register_sound_font(font);
    // The path is spelled differently but normalizes to the same file, so the known handle comes
    // back without a second FontInit. Preset and bank match the first registration, so no default
    // entry is added, while the new volume is still applied.
    EXPECT_EQ(mod.register_sound_font(dir.path() / "." / "a.sf2", -1, 0, 0.5), h);
    EXPECT_EQ(fake.count("FontInit"), 1u);
    EXPECT_EQ(fake.count("FontSetVolume"), 2u);
    // std::to_string prints a float with six decimals, hence 0.500000.
    EXPECT_EQ(fake.calls.back(), "FontSetVolume " + std::to_string(h) + " 0.500000");
    EXPECT_EQ(mod.default_soundfonts(), (std::vector<FontEntry>{{h, -1, 0}}));
    EXPECT_EQ(mod.registered_soundfonts().at(font), h);
    // The same font with another preset gets a second default entry.
    mod.register_sound_font(font, 3, 1);
    EXPECT_EQ(mod.default_soundfonts(), (std::vector<FontEntry>{{h, -1, 0}, {h, 3, 1}}));
}

TEST(MidiModule, NewStreamsGetExactlyTheDefaultFonts) {
    TempDir dir;
    FakeMidi fake;
    Module mod(fake.b);
    HSOUNDFONT a = mod.register_sound_font(touch(dir, "a.sf2"));
    // The last argument keeps the font out of the defaults. It is loaded and gets a handle all the
    // same, so a stream that took every registered font would show three entries below.
    mod.register_sound_font(touch(dir, "b.sf2"), -1, 0, 1.0, false);  // not a default
    HSOUNDFONT c = mod.register_sound_font(touch(dir, "c.sf2"), 7, 2);
    // With no options set, the stream takes the defaults in the order they were registered,
    // keeping each one's preset and bank.
    MidiStream s({}, mod);
    ASSERT_EQ(fake.set_fonts.size(), 1u);
    ASSERT_EQ(fake.set_fonts[0].size(), 2u);
    EXPECT_EQ(fake.set_fonts[0][0].font, a);
    EXPECT_EQ(fake.set_fonts[0][0].preset, -1);
    EXPECT_EQ(fake.set_fonts[0][1].font, c);
    EXPECT_EQ(fake.set_fonts[0][1].preset, 7);
    EXPECT_EQ(fake.set_fonts[0][1].bank, 2);
    EXPECT_EQ(s.fonts(), (std::vector<FontEntry>{{a, -1, 0}, {c, 7, 2}}));
    EXPECT_EQ(fake.calls.front().rfind("FontInit", 0), 0u);
    // The defaults for an events-only stream: 16 channels, no flags and 44100 Hz.
    EXPECT_EQ(fake.count("StreamCreate 16 0 44100"), 1u);
}

TEST(MidiModule, SetSoundFonts) {
    FakeMidi fake;
    Module mod(fake.b);
    MidiStream s({.fonts = std::vector<FontEntry>{}}, mod);
    EXPECT_EQ(fake.count("StreamSetFonts"), 0u);  // an empty list makes no call
    // An entry made from a handle alone has preset -1 and bank 0, as the loop below checks.
    EXPECT_TRUE(s.set_sound_fonts({FontEntry(0x21), FontEntry(0x22)}));
    ASSERT_EQ(fake.set_fonts.size(), 1u);
    for (const auto& r : fake.set_fonts[0]) {
        EXPECT_EQ(r.preset, -1);
        EXPECT_EQ(r.bank, 0);
    }
    // An empty list succeeds without reaching the add-on, so the count stays at one, but the
    // stream's own list is still replaced.
    EXPECT_TRUE(s.set_sound_fonts({}));
    EXPECT_EQ(fake.count("StreamSetFonts"), 1u);
    EXPECT_TRUE(s.fonts().empty());
}

TEST(MidiModule, Unregistering) {
    TempDir dir;
    FakeMidi fake;
    Module mod(fake.b);
    // An unknown path and a zero handle both give false, and neither leads to a FontFree.
    EXPECT_FALSE(mod.unregister_sound_font(dir.path() / "never.sf2"));
    EXPECT_FALSE(mod.unregister_sound_font(HSOUNDFONT{0}));
    EXPECT_EQ(fake.count("FontFree"), 0u);

    HSOUNDFONT h = mod.register_sound_font(touch(dir, "a.sf2"));
    HSOUNDFONT other = mod.register_sound_font(touch(dir, "b.sf2"));
    // Gives the first font a second default entry. Unregistering its handle must remove both, or
    // new streams would be handed a font that has been freed.
    mod.register_sound_font(touch(dir, "a.sf2"), 5, 0);
    EXPECT_TRUE(mod.unregister_sound_font(h));
    EXPECT_EQ(mod.registered_soundfonts().size(), 1u);
    EXPECT_EQ(mod.default_soundfonts(), (std::vector<FontEntry>{{other, -1, 0}}));
    EXPECT_EQ(fake.calls.back(), "FontFree " + std::to_string(h));
    // A handle never registered is still freed.
    EXPECT_TRUE(mod.unregister_sound_font(HSOUNDFONT{0x77}));
    // 0x77 is 119. Unlike an unknown path, an unknown non-zero handle is passed on to the add-on.
    EXPECT_EQ(fake.calls.back(), "FontFree 119");
    // By path.
    EXPECT_TRUE(mod.unregister_sound_font(dir.path() / "b.sf2"));
    EXPECT_TRUE(mod.registered_soundfonts().empty());
    EXPECT_TRUE(mod.default_soundfonts().empty());

    // Something has to be registered again first, as the steps above left both lists empty and the
    // clearing would prove nothing.
    mod.register_sound_font(touch(dir, "c.sf2"));
    mod.clear_sound_fonts();
    EXPECT_TRUE(mod.registered_soundfonts().empty());
    EXPECT_TRUE(mod.default_soundfonts().empty());
}

TEST(MidiModule, MissingOrNonRegularFontIsNotRegistered) {
    TempDir dir;
    FakeMidi fake;
    Module mod(fake.b);
    const fs::path fifo = dir.path() / "pipe.sf2";
    // Opening a pipe for reading waits until someone writes to it, so the kind of file has to be
    // checked before anything opens it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A link to a device that never ends: the check has to follow the link and look at its target.
    fs::create_symlink("/dev/zero", dir.path() / "zero.sf2");
    for (const fs::path& p : {dir.path() / "missing.sf2", fifo, dir.path() / "zero.sf2", dir.path()}) {
        try {
            mod.register_sound_font(p);
            ADD_FAILURE() << p;
        } catch (const kerv::IoError& e) {
            // The message names the absolute path, so the expected text is built with the module's
            // own helper.
            EXPECT_EQ(std::string(e.what()), "SoundFont does not exist: " + sound_lib::midi::absolute_path(p).string());
        }
    }
    // FontInit was never reached, so the refusals came from the module itself.
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_TRUE(mod.registered_soundfonts().empty());

    fake.error = BASS_ERROR_FILEFORM;  // the add-on refuses the file
    // This file passes the module's check and fails in FontInit, so the entry may be stored only
    // after the add-on has accepted the font.
    EXPECT_THROW(mod.register_sound_font(touch(dir, "bad.sf2")), pybass::BassError);
    EXPECT_TRUE(mod.registered_soundfonts().empty());
    EXPECT_TRUE(mod.default_soundfonts().empty());
}

TEST(MidiModule, PathsAreExpandedAndAbsolute) {
    // Fixes what "~" expands to, whatever account runs the test.
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(sound_lib::midi::absolute_path("~/fonts/gm.sf2"), fs::path("/home/someone/fonts/gm.sf2"));
    // The folders need not exist: "." and "b/.." are removed from the text of the path.
    EXPECT_EQ(sound_lib::midi::absolute_path("/a/./b/../gm.sf2"), fs::path("/a/gm.sf2"));
    EXPECT_EQ(sound_lib::midi::absolute_path("gm.sf2"), fs::current_path() / "gm.sf2");
}

TEST(MidiModule, StreamKinds) {
    FakeMidi fake;
    Module mod(fake.b);
    {
        MidiStream f({.file = "/music/song.mid", .flags = BASS_STREAM_DECODE, .freq = 48000}, mod);
        EXPECT_EQ(f.handle(), 0x101u);
        // The numbers are mem 0, offset 0, length 0, then the flags and the rate; 2097152 is
        // 0x200000, the decode flag.
        EXPECT_EQ(fake.calls.back(), "StreamCreateFile 0 /music/song.mid 0 0 2097152 48000");
        EXPECT_FALSE(f.downloadproc());
    }
    // 257 is 0x101: leaving the scope destroyed the stream, which freed its handle.
    EXPECT_EQ(fake.calls.back(), "StreamFree 257");
    {
        // Declared ahead of the stream because the callback writes to it during construction and
        // its address is the user pointer.
        std::string got;
        MidiStream u({.url = "http://127.0.0.1:1/a.mid",
                      .downloadproc = [&](const void* b, DWORD n, void* user) {
                          got.assign(static_cast<const char*>(b), n);
                          EXPECT_EQ(user, &got);
                      },
                      .user = &got},
                     mod);
        EXPECT_EQ(got, "abc");
        EXPECT_TRUE(u.downloadproc());
        EXPECT_TRUE(u.download_callback());
        EXPECT_EQ(fake.count("StreamCreateURL http://127.0.0.1:1/a.mid 0 0 44100"), 1u);
        // free() returns the add-on's result and sets the handle to 0, by which the destructor
        // knows there is nothing left to free.
        EXPECT_EQ(u.free(), BOOL{1});
        EXPECT_EQ(u.handle(), 0u);
    }
    EXPECT_EQ(fake.count("StreamFree"), 2u);  // a freed stream is not freed again
    MidiStream u2({.url = "http://127.0.0.1:1/b.mid"}, mod);  // no callback given: one that does nothing
    EXPECT_TRUE(u2.download_callback());

    // Set only after u2 exists, so the file stream below is the one creation that fails.
    fake.error = BASS_ERROR_FILEOPEN;
    try {
        MidiStream({.file = "/nowhere.mid"}, mod);
        FAIL();
    } catch (const pybass::BassError& e) {
        EXPECT_STREQ(e.what(), "2, the file could not be opened");
    }
}

// ---- Against the real add-on ----

namespace {

const fs::path kSoundFont = KERV_TEST_SOUNDFONT;

// Appends the low n bytes of v, highest first, the byte order of MIDI files: 250000 in three bytes
// is 03 D0 90.
void put_be(std::string& s, uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// One track at 480 ticks per quarter and 240 bpm: a piano C4 from 0 to 0.25 s, the track ending
// at 1920 ticks = 1.0 s.
std::string tiny_midi() {
    std::string trk;
    // The length is given because the text starts with a zero byte; without it the string would
    // come out empty. This is the tempo event, completed by the next line with 250000 microseconds
    // per quarter, which is 240 bpm.
    trk += std::string("\x00\xFF\x51\x03", 4);
    put_be(trk, 250000, 3);
    trk += std::string("\x00\xC0\x00", 3);           // program 0
    trk += std::string("\x00\x90\x3C\x64", 4);       // note on C4
    // Delta times hold seven bits per byte, with the high bit set on all but the last: 83 60 is 3
    // × 128 + 96 = 480.
    trk += std::string("\x83\x60\x80\x3C\x00", 5);   // 480 ticks later: note off
    // 8B 20 is 11 × 128 + 32 = 1440, which brings the track to 1920 ticks, four quarters of 0.25
    // s.
    trk += std::string("\x8B\x20\xFF\x2F\x00", 5);   // 1440 ticks later: end of track
    std::string f = "MThd";
    // The header's length is 6, then come format 0, one track and 480 ticks per quarter, two bytes
    // each.
    put_be(f, 6, 4);
    put_be(f, 0, 2);
    put_be(f, 1, 2);
    put_be(f, 480, 2);
    f += "MTrk";
    // Taken from the built track, 24 bytes here, so events can be changed without correcting a
    // number.
    put_be(f, static_cast<uint32_t>(trk.size()), 4);
    return f + trk;
}

fs::path write(const TempDir& dir, const std::string& name, const std::string& bytes) {
    fs::path p = dir.path() / name;
    // Binary mode keeps the bytes as they are, and the temporary stream closes the file before the
    // path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
}

// A module over the real add-on, with a registry of its own.
struct RealMidi {
    Module mod{cdtest::RealLibs::get().audio->midi};
    // Frees the fonts of this registry in the add-on all tests share. A stream declared after the
    // RealMidi is destroyed first, so its fonts outlive it.
    ~RealMidi() { mod.clear_sound_fonts(); }
};

// Drains a decoding stream to its end and returns the raw samples. The stream is used up
// afterwards, so a second call would find nothing.
std::string read_all(const MidiStream& s, const sound_lib::midi::Binding& b) {
    std::string pcm;
    char buf[10000];  // not a multiple of a frame's four bytes on purpose
    for (;;) {
        DWORD n = b.BASS_ChannelGetData(s.handle(), buf, sizeof buf);
        // This value means the end of the stream as well as an error; the error code checked after
        // the loop tells them apart.
        if (n == 0xFFFFFFFFu) break;
        pcm.append(buf, n);
    }
    EXPECT_EQ(b.BASS_ErrorGetCode(), BASS_ERROR_ENDED);
    return pcm;
}

// The largest absolute 16-bit sample between two byte offsets, over both channels. `from` must be
// even, or the low and high bytes of the samples would be swapped.
int peak(const std::string& pcm, size_t from, size_t to) {
    int p = 0;
    for (size_t i = from; i + 1 < to && i + 1 < pcm.size(); i += 2) {
        // Each byte goes through uint8_t first, since a negative char would spread its sign over
        // the high byte.
        int16_t v = static_cast<int16_t>(static_cast<uint8_t>(pcm[i]) | (static_cast<uint8_t>(pcm[i + 1]) << 8));
        // Widened to int before abs, so that -32768 gives 32768.
        p = std::max(p, std::abs(static_cast<int>(v)));
    }
    return p;
}

// Runs `fn` on a thread and fails instead of hanging when it blocks.
template <typename Fn>
void within_ten_seconds(const char* what, Fn fn) {
    auto fut = std::async(std::launch::async, fn);
    if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << what << " blocked";
        // The future of std::async waits for its thread when destroyed, so returning here would
        // hang just the same. Ending the process is the only way out, and the tests after this one
        // don't run.
        std::_Exit(1);
    }
    // Rethrows on the test's thread whatever fn threw.
    fut.get();
}

}  // namespace

TEST(MidiAddOn, StartupBindsTheMidiModule) {
    auto& libs = cdtest::RealLibs::get();
    ASSERT_TRUE(libs.audio->midi);
    EXPECT_TRUE(libs.audio->midi->BASS_MIDI_StreamEvent);
    // Fixes the module's place as the eighth library loaded; adding one ahead of it changes this
    // index.
    EXPECT_EQ(libs.audio->load_order[7], "bassmidi");
}

TEST(MidiAddOn, TinyFileRendersToSoundOfTheFilesLength) {
    ASSERT_TRUE(fs::is_regular_file(kSoundFont)) << kSoundFont << " (scripts/setup installs it)";
    TempDir dir;
    RealMidi r;
    // Must come before the stream is made, because a stream takes the default fonts at its
    // creation.
    r.mod.register_sound_font(kSoundFont);
    MidiStream s({.file = write(dir, "tiny.mid", tiny_midi()), .flags = BASS_STREAM_DECODE}, r.mod);
    // One second of 44100 frames, each two channels of two bytes, is 176400 bytes.
    EXPECT_EQ(s.get_length(), 44100u * 4);
    const std::string pcm = read_all(s, r.mod.binding());
    ASSERT_EQ(pcm.size(), 44100u * 4);
    // The bounds are byte offsets: 44100 of 176400 bytes is the first 0.25 s, until the note ends.
    // The next line looks at the last 4000 bytes, 1000 frames or about 23 ms.
    EXPECT_GT(peak(pcm, 0, 44100), 1000);                   // the note sounds in its quarter second
    EXPECT_LT(peak(pcm, 44100 * 4 - 4000, pcm.size()), 50);  // and has died away by the end
}

TEST(MidiAddOn, EventsOnlyStreamSoundsWhenPlayed) {
    ASSERT_TRUE(fs::is_regular_file(kSoundFont));
    RealMidi r;
    r.mod.register_sound_font(kSoundFont);
    MidiStream s({.flags = BASS_STREAM_DECODE}, r.mod);
    const auto& b = r.mod.binding();
    // 8820 bytes are 2205 frames, 50 ms at 44100 Hz.
    std::string buf(8820, '\0');
    ASSERT_EQ(b.BASS_ChannelGetData(s.handle(), buf.data(), 8820), 8820u);
    EXPECT_LT(peak(buf, 0, buf.size()), 10);  // silence, but for the synthesizer's dither
    s.set_instrument(40);
    s.set_pan(0);
    s.set_channel_volume(127);
    s.note_on(69, 120);
    // The events take effect in the data decoded after them, so the same buffer is filled again,
    // now with the note sounding.
    ASSERT_EQ(b.BASS_ChannelGetData(s.handle(), buf.data(), 8820), 8820u);
    EXPECT_GT(peak(buf, 0, buf.size()), 1000);
    EXPECT_EQ(s.note_off(69), BOOL{1});
    EXPECT_EQ(s.all_notes_off(), BOOL{1});
    // A channel past the stream's sixteen is refused by the add-on.
    EXPECT_THROW(s.set_pan(64, 20), pybass::BassError);
    EXPECT_EQ(s.free(), BOOL{1});
}

TEST(MidiAddOn, BadFilesGiveErrorsNotCrashes) {
    TempDir dir;
    RealMidi r;
    std::string truncated = tiny_midi();
    // Removes the five-byte end-of-track event and the last byte of the note-off, while the track
    // header still claims 24 bytes.
    truncated.resize(truncated.size() - 6);
    std::string running = tiny_midi();
    // The last three events take 5 + 5 + 4 = 14 bytes and the program change is 00 C0 00, so its
    // status byte is 16 from the end. Only a tempo event comes before it, so there is no earlier
    // channel status for a data byte to continue.
    running[running.size() - 16] = 0x3C;  // a data byte in place of the program change's status byte
    const fs::path fifo = dir.path() / "pipe.mid";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir.path() / "zero.mid");
    struct Case {
        fs::path file;
        int code;
    };
    // What isn't a readable regular file gives FILEOPEN; a regular file with unacceptable contents
    // gives FILEFORM. The last case is a valid file followed by 9 MiB of zeros, so a loader that
    // looks only at its start would accept it.
    const std::vector<Case> cases = {
        {dir.path() / "missing.mid", BASS_ERROR_FILEOPEN},
        {fifo, BASS_ERROR_FILEOPEN},
        {dir.path() / "zero.mid", BASS_ERROR_FILEOPEN},
        {dir.path(), BASS_ERROR_FILEOPEN},
        {write(dir, "empty.mid", ""), BASS_ERROR_FILEFORM},
        {write(dir, "text.mid", "This is not MIDI at all"), BASS_ERROR_FILEFORM},
        {write(dir, "truncated.mid", truncated), BASS_ERROR_FILEFORM},
        {write(dir, "running.mid", running), BASS_ERROR_FILEFORM},
        {write(dir, "toolarge.mid", tiny_midi() + std::string(9 << 20, '\0')), BASS_ERROR_FILEFORM},
    };
    for (const Case& c : cases) {
        // Each file gets its own ten seconds, and the name passed tells which one blocked.
        within_ten_seconds(c.file.c_str(), [&] {
            try {
                MidiStream s({.file = c.file, .flags = BASS_STREAM_DECODE}, r.mod);
                ADD_FAILURE() << c.file << " made a stream";
            } catch (const pybass::BassError& e) {
                EXPECT_EQ(e.code(), c.code) << c.file;
            }
        });
    }
}

TEST(MidiAddOn, BadSoundFontsGiveErrorsNotCrashes) {
    TempDir dir;
    RealMidi r;
    // A header that stops after its form type: 12 bytes with a length of 0 and no chunks.
    std::string head = "RIFF";
    put_be(head, 0, 4);
    head += "sfbk";
    std::string cut(1000, '\0');
    {
        std::ifstream in(kSoundFont, std::ios::binary);
        // The first 1000 bytes of the real font, so the beginning is genuine and the data it
        // announces is cut off.
        in.read(cut.data(), 1000);
    }
    const fs::path fifo = dir.path() / "pipe.sf2";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir.path() / "zero.sf2");
    // One limit covers all seven fonts together.
    within_ten_seconds("hostile fonts", [&] {
        // These three are refused by the module before the add-on sees them, hence IoError; the
        // four below are regular files that the add-on itself rejects.
        for (const fs::path& p : {fifo, dir.path() / "zero.sf2", dir.path() / "none.sf2"})
            EXPECT_THROW(r.mod.register_sound_font(p), kerv::IoError) << p;
        for (const fs::path& p : {write(dir, "empty.sf2", ""), write(dir, "text.sf2", "not a font"),
                                  write(dir, "head.sf2", head), write(dir, "cut.sf2", cut)}) {
            try {
                r.mod.register_sound_font(p);
                ADD_FAILURE() << p << " registered";
            } catch (const pybass::BassError& e) {
                EXPECT_EQ(e.code(), BASS_ERROR_FILEFORM) << p;
            }
        }
    });
    EXPECT_TRUE(r.mod.registered_soundfonts().empty());
}
