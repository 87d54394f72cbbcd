// The audio library: version, errors, configuration, add-on loading and Ogg Vorbis streams.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "sound_lib.h"
#include "test_util.h"

namespace {

// The library keeps state between calls: the last error code, configuration values, loaded add-ons
// and the open output. Tests that run in one process share that state, so a test that opens the
// output has to close it again.
SoundLib& L() { return SoundLib::get(); }

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    // The empty second iterator marks the end of the stream. A file that cannot be opened gives an
    // empty string, not an error.
    return {std::istreambuf_iterator<char>(in), {}};
}

// Half a second of a 440 Hz tone as Ogg Vorbis, made with ffmpeg.
std::string make_ogg(const TempDir& dir) {
    auto out = dir.path() / "tone.ogg";
    // -nostdin keeps ffmpeg from reading the test runner's input, and -y lets it overwrite without
    // asking. The single quotes carry a path with spaces through the shell.
    std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
                      "sine=frequency=440:duration=0.5:sample_rate=44100 -ac 2 -c:a libvorbis '" +
                      out.string() + "'";
    // Any failure, a missing ffmpeg included, comes back as an empty string, so callers must
    // assert that the result is not empty.
    if (std::system(cmd.c_str()) != 0) return {};
    return read_file(out);
}

TEST(Bass, VersionAndErrorCodes) {
    // The high word holds the major and minor version, 0x0204 for 2.4. The low word is left
    // unchecked.
    EXPECT_EQ(L().BASS_GetVersion() >> 16, 0x0204u);
    EXPECT_EQ(L().BASS_ErrorGetCode(), BASS_OK);
    EXPECT_FALSE(L().BASS_StreamFree(12345));
    EXPECT_EQ(L().BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    EXPECT_TRUE(L().BASS_SetConfig(BASS_CONFIG_DEV_DEFAULT, 1));
    // The successful SetConfig has replaced the handle error left by the failed free.
    EXPECT_EQ(L().BASS_ErrorGetCode(), BASS_OK);
    EXPECT_EQ(L().BASS_GetConfig(BASS_CONFIG_DEV_DEFAULT), 1u);
}

TEST(Bass, ErrorCodesArePerThread) {
    EXPECT_FALSE(L().BASS_StreamFree(777));
    // Starts as a value other than BASS_OK, so the check fails if the thread never stores a code.
    int other = -2;
    std::thread([&] {
        L().BASS_GetVersion();
        other = L().BASS_ErrorGetCode();
    }).join();
    EXPECT_EQ(other, BASS_OK);
    // The other thread's calls must not have cleared the error that this thread's failed free left
    // behind.
    EXPECT_EQ(L().BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
}

TEST(Bass, UnknownConfigOptionIsRefused) {
    EXPECT_FALSE(L().BASS_SetConfig(0x7777, 1));
    EXPECT_EQ(L().BASS_ErrorGetCode(), BASS_ERROR_ILLTYPE);
    // GetConfig has no separate success flag: all bits set means failure.
    EXPECT_EQ(L().BASS_GetConfig(0x7777), 0xFFFFFFFFu);
}

TEST(Bass, CdAutoSpeedOptionComesWithTheCdAddOn) {
    // The test harness has loaded libbasscd.so, which registers its options.
    EXPECT_TRUE(L().BASS_SetConfig(BASS_CONFIG_CD_AUTOSPEED, 0));
    EXPECT_EQ(L().BASS_GetConfig(BASS_CONFIG_CD_AUTOSPEED), 0u);
    EXPECT_TRUE(L().BASS_SetConfig(BASS_CONFIG_CD_AUTOSPEED, 1));
    EXPECT_EQ(L().BASS_GetConfig(BASS_CONFIG_CD_AUTOSPEED), 1u);
}

TEST(Bass, EveryAddOnRegisters) {
    for (const char* name : {"basscd", "bassopus", "basswma", "bass_aac", "bass_alac", "bassflac", "bassmidi",
                             "basswebm", "basshls", "basswv", "bassape", "bass_ac3", "bass_mpc", "bass_tta",
                             "bass_spx"}) {
        HPLUGIN h = L().BASS_PluginLoad(SoundLib::path(name).c_str(), 0);
        EXPECT_NE(h, 0u) << name << " error " << L().BASS_ErrorGetCode();
        // Loading a loaded add-on again must return the handle it already has, not 0 or a new one.
        EXPECT_EQ(L().BASS_PluginLoad(SoundLib::path(name).c_str(), 0), h) << name << " loaded twice";
    }
}

TEST(Bass, PluginLoadFailures) {
    TempDir dir;
    EXPECT_EQ(L().BASS_PluginLoad((dir.path() / "libmissing.so").c_str(), 0), 0u);
    EXPECT_EQ(L().BASS_ErrorGetCode(), BASS_ERROR_FILEOPEN);

    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the load call reads it.
    std::ofstream(dir.path() / "libtext.so") << "not a library";
    EXPECT_EQ(L().BASS_PluginLoad((dir.path() / "libtext.so").c_str(), 0), 0u);
    EXPECT_EQ(L().BASS_ErrorGetCode(), BASS_ERROR_FILEFORM);

    // A shared library that is not one of our add-ons: the audio library itself.
    EXPECT_EQ(L().BASS_PluginLoad(SoundLib::path("bass").c_str(), 0), 0u);
    EXPECT_EQ(L().BASS_ErrorGetCode(), BASS_ERROR_FILEFORM);
}

TEST(Bass, PluginFree) {
    HPLUGIN h = L().BASS_PluginLoad(SoundLib::path("bass_spx").c_str(), 0);
    ASSERT_NE(h, 0u);
    // One free ends the handle even if an earlier test in the same process loaded this add-on too:
    // loads are not counted.
    EXPECT_TRUE(L().BASS_PluginFree(h));
    EXPECT_FALSE(L().BASS_PluginFree(h));
    EXPECT_EQ(L().BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
}

TEST(Bass, OggMemoryStreamDecodesToItsEnd) {
    TempDir dir;
    std::string ogg = make_ogg(dir);
    ASSERT_FALSE(ogg.empty()) << "ffmpeg could not make the test sound";

    // The first argument selects memory as the source, and 14 is the length of the text without
    // its terminator.
    EXPECT_EQ(L().BASS_StreamCreateFile(1, "not ogg at all", 0, 14, BASS_STREAM_DECODE), 0u);
    EXPECT_EQ(L().BASS_ErrorGetCode(), BASS_ERROR_FILEFORM);

    HSTREAM h = L().BASS_StreamCreateFile(1, ogg.data(), 0, ogg.size(), BASS_STREAM_DECODE);
    ASSERT_NE(h, 0u) << L().BASS_ErrorGetCode();
    QWORD length = L().BASS_ChannelGetLength(h, BASS_POS_BYTE);
    EXPECT_EQ(length, 22050u * 4);  // 0.5 s of 16-bit stereo at 44100 Hz
    // A decode stream counts as playing from its creation until its data runs out, with no
    // ChannelPlay call.
    EXPECT_EQ(L().BASS_ChannelIsActive(h), DWORD{BASS_ACTIVE_PLAYING});

    std::vector<int16_t> pcm;
    std::vector<int16_t> buf(4096);
    for (;;) {
        // Sizes are in bytes but the buffer holds 16-bit samples: 4096 samples make a request of
        // 8192 bytes, and got / 2 samples are kept, so a short last read adds no stale data.
        DWORD got = L().BASS_ChannelGetData(h, buf.data(), buf.size() * 2);
        if (got == 0xFFFFFFFFu) break;
        pcm.insert(pcm.end(), buf.begin(), buf.begin() + got / 2);
    }
    EXPECT_EQ(L().BASS_ErrorGetCode(), BASS_ERROR_ENDED);
    EXPECT_EQ(pcm.size() * 2, length);
    EXPECT_EQ(L().BASS_ChannelGetPosition(h, BASS_POS_BYTE), length);
    EXPECT_EQ(L().BASS_ChannelIsActive(h), DWORD{BASS_ACTIVE_STOPPED});
    int peak = 0;
    for (int16_t s : pcm) peak = std::max(peak, std::abs(int{s}));
    EXPECT_GT(peak, 1000);  // a tone, not silence

    // Seeking back makes the ended stream readable again. Byte 40000 is sample 20000, hence the
    // offset into pcm below, and it falls on a 4-byte stereo frame boundary.
    ASSERT_TRUE(L().BASS_ChannelSetPosition(h, 40000, BASS_POS_BYTE));
    DWORD got = L().BASS_ChannelGetData(h, buf.data(), 4000);
    EXPECT_EQ(got, 4000u);
    EXPECT_EQ(0, std::memcmp(buf.data(), pcm.data() + 20000, 4000));
    EXPECT_TRUE(L().BASS_StreamFree(h));
    EXPECT_FALSE(L().BASS_StreamFree(h));
}

TEST(Bass, OggMemoryStreamPlaysOnTheDefaultOutput) {
    TempDir dir;
    std::string ogg = make_ogg(dir);
    ASSERT_FALSE(ogg.empty());
    // Must be set before BASS_Init opens the output. SDL's dummy driver needs no sound hardware.
    ScopedEnv driver("SDL_AUDIODRIVER", "dummy");

    // Without BASS_STREAM_DECODE a stream needs an open output, so this check relies on no earlier
    // test having left one open.
    EXPECT_EQ(L().BASS_StreamCreateFile(1, ogg.data(), 0, ogg.size(), 0), 0u);  // no output yet
    EXPECT_EQ(L().BASS_ErrorGetCode(), BASS_ERROR_INIT);

    ASSERT_TRUE(L().BASS_SetConfig(BASS_CONFIG_DEV_DEFAULT, 1));
    ASSERT_TRUE(L().BASS_Init(-1, 44100, 0, nullptr, nullptr)) << L().BASS_ErrorGetCode();
    EXPECT_FALSE(L().BASS_Init(-1, 44100, 0, nullptr, nullptr));
    EXPECT_EQ(L().BASS_ErrorGetCode(), BASS_ERROR_ALREADY);

    HSTREAM h = L().BASS_StreamCreateFile(1, ogg.data(), 0, ogg.size(), 0);
    ASSERT_NE(h, 0u) << L().BASS_ErrorGetCode();
    EXPECT_EQ(L().BASS_ChannelIsActive(h), DWORD{BASS_ACTIVE_STOPPED});
    EXPECT_TRUE(L().BASS_ChannelSetAttribute(h, BASS_ATTRIB_VOL, 0.5f));
    float vol = 0;
    EXPECT_TRUE(L().BASS_ChannelGetAttribute(h, BASS_ATTRIB_VOL, &vol));
    EXPECT_EQ(vol, 0.5f);
    // vol merely serves as a 4-byte buffer here.
    EXPECT_EQ(L().BASS_ChannelGetData(h, &vol, 4), 0xFFFFFFFFu);  // not a decode stream

    ASSERT_TRUE(L().BASS_ChannelPlay(h, 0));
    EXPECT_EQ(L().BASS_ChannelIsActive(h), DWORD{BASS_ACTIVE_PLAYING});
    // The dummy output consumes the audio in real time: wait (generously) for the end.
    for (int i = 0; i < 200 && L().BASS_ChannelIsActive(h) == BASS_ACTIVE_PLAYING; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The wait is capped at 200 x 50 ms, or 10 seconds, so a stream that never ends fails here
    // instead of hanging the run.
    EXPECT_EQ(L().BASS_ChannelIsActive(h), DWORD{BASS_ACTIVE_STOPPED});

    // The 1 asks for a restart from the beginning, as the stream has just played to its end.
    ASSERT_TRUE(L().BASS_ChannelPlay(h, 1));
    EXPECT_TRUE(L().BASS_ChannelStop(h));
    EXPECT_EQ(L().BASS_ChannelIsActive(h), DWORD{BASS_ACTIVE_STOPPED});
    EXPECT_TRUE(L().BASS_StreamFree(h));
    EXPECT_TRUE(L().BASS_Free());
    EXPECT_FALSE(L().BASS_Free());
}

}  // namespace
