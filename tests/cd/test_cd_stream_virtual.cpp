// Decode streams of virtual drives: whole-track reads, read offset, faults, C2 reports, the
// length check and the drive speed.
#include <gtest/gtest.h>

#include "cd/cd_stream.h"
#include "cd_test_util.h"
#include "core/errors.h"

using cdtest::RealLibs;
using cdtest::VirtualDrives;
namespace fs = std::filesystem;

namespace {

// Not a multiple of 2352, so reads start and end inside sectors, and the tests cover chunks that
// cross sector bounds.
constexpr size_t kChunk = 65536;

discmaker::DiscSpec small_disc(int tracks = 3, int sectors = 300) {
    discmaker::DiscSpec spec;
    spec.name = "small";
    for (int i = 0; i < tracks; ++i) {
        discmaker::TrackSpec t;
        // Each track is 7 sectors longer than the one before (300, 307, 314), so a mix-up of
        // tracks shows in the length.
        t.sectors = sectors + 7 * i;
        spec.tracks.push_back(t);
    }
    return spec;
}

// The start of each track (LBA) as the drive's table tells it.
std::vector<int64_t> track_starts(DWORD drive) {
    BASS_CD_TOC toc{};
    EXPECT_TRUE(pycda::get().GetTOC(drive, 0, &toc));
    std::vector<int64_t> starts;
    // `size` is in bytes, and dividing it by the entry size gives the number of whole entries. The
    // result is indexed from 0, like the tracks in stream calls.
    for (size_t i = 0; i < toc.size / sizeof(BASS_CD_TOC_TRACK); ++i) starts.push_back(toc.tracks[i].lba);
    return starts;
}

// Reads a stream to its end; the error code after the last read lands in `end_code`.
std::string read_all(HSTREAM h, int* end_code = nullptr) {
    std::string all;
    for (;;) {
        std::string chunk = cd_stream::read_bass_data(h, kChunk);
        if (chunk.empty()) break;
        all += chunk;
    }
    // Read straight after the last data call, because a further library call would replace the
    // code.
    if (end_code) *end_code = pybass::get().BASS_ErrorGetCode();
    return all;
}

std::string read_track(DWORD drive, DWORD track, bool want_c2 = false,
                       std::shared_ptr<cd_stream::C2Monitor>* monitor = nullptr, bool* c2 = nullptr) {
    auto s = cd_stream::open_cd_decode_stream(drive, track, want_c2);
    // A read error leaves this helper as an IoError, so tests that expect one run their own loop.
    std::string data = read_all(s.handle);
    pybass::get().BASS_StreamFree(s.handle);
    // The monitor is shared, so its counts stay readable after the stream has been freed.
    if (monitor) *monitor = s.monitor;
    if (c2) *c2 = s.c2_supported;
    return data;
}

// Works on a copy, since replace_extension changes the path it is called on.
fs::path bin_of(const fs::path& cue) { return fs::path(cue).replace_extension(".bin"); }

}  // namespace

TEST(VirtualDecodeStream, ReadsExactlyTheTrackLengthThenEnds) {
    auto& libs = RealLibs::get();
    VirtualDrives v;
    auto spec = small_disc();
    // With a gap before the second track, its start is no longer the sum of the earlier track
    // lengths, so the expected bytes are located through the drive's table.
    spec.tracks[1].pregap_sectors = 20;
    const fs::path cue = cdtest::one_drive(v, spec);
    const auto starts = track_starts(0);
    for (DWORD t = 0; t < 3; ++t) {
        SCOPED_TRACE(t);
        const DWORD length = pycda::get().GetTrackLength(0, t);
        auto s = cd_stream::open_cd_decode_stream(0, t, true, length);
        EXPECT_TRUE(s.c2_supported);
        // The fallback of 1 can't be mistaken for a real length, so equality proves that the
        // stream reported its own.
        EXPECT_EQ(cd_stream::_effective_stream_length(s.handle, 1), length);
        int code = 0;
        const std::string data = read_all(s.handle, &code);
        EXPECT_EQ(data.size(), length);
        EXPECT_EQ(code, 45);
        // Compared inside EXPECT_TRUE so that a mismatch doesn't print both tracks, each over
        // 700000 bytes.
        EXPECT_TRUE(data == cdtest::file_bytes(bin_of(cue), starts[t] * 2352, length)) << "bytes differ";
        EXPECT_EQ(s.monitor->error_frames, 0);
        EXPECT_TRUE(libs.bass().BASS_StreamFree(s.handle));
    }
}

TEST(VirtualDecodeStream, ReadOffsetShiftsUntilSetOffset) {
    RealLibs::get();
    VirtualDrives v;
    discmaker::DriveSpec drive;
    drive.read_offset = 30;  // samples
    const fs::path cue = cdtest::one_drive(v, small_disc(), drive);
    const auto starts = track_starts(0);
    // The second track is used because the shifted window reaches back before the track's start,
    // and here there is image data in front of it.
    const DWORD length = pycda::get().GetTrackLength(0, 1);
    const int64_t at = starts[1] * 2352;
    // 30 samples of 4 bytes are 120 bytes: until it is corrected, the drive returns the audio from
    // 120 bytes before the requested place.
    EXPECT_TRUE(read_track(0, 1) == cdtest::file_bytes(bin_of(cue), at - 30 * 4, length));
    // The same number as the drive's offset cancels the shift. A new stream is opened afterwards
    // to see the effect.
    ASSERT_TRUE(pycda::get().SetOffset(0, 30));
    EXPECT_TRUE(read_track(0, 1) == cdtest::file_bytes(bin_of(cue), at, length));
}

TEST(VirtualDecodeStream, UnstableSectorsDifferOnFirstPassOnly) {
    RealLibs::get();
    VirtualDrives v;
    discmaker::DriveSpec drive;
    // "reads": [1] limits the fault to the first read, so the second pass over the same sectors
    // 100 to 102 returns the image's bytes.
    drive.faults = nlohmann::json::parse(R"([{"kind": "unstable", "lba": 100, "count": 3, "reads": [1], "seed": 7}])");
    const fs::path cue = cdtest::one_drive(v, small_disc(), drive);
    const DWORD length = pycda::get().GetTrackLength(0, 0);
    const std::string image = cdtest::file_bytes(bin_of(cue), 0, length);
    const std::string pass1 = read_track(0, 0);
    const std::string pass2 = read_track(0, 0);
    ASSERT_EQ(pass1.size(), image.size());
    EXPECT_FALSE(pass1 == image);
    // The bytes before sector 100 must match even in the faulty pass, so the difference lies in
    // the faulty region or after it.
    EXPECT_TRUE(pass1.substr(0, 100 * 2352) == image.substr(0, 100 * 2352));
    EXPECT_TRUE(pass2 == image);
}

TEST(VirtualDecodeStream, ReadErrorIsReportedWithItsCode) {
    RealLibs::get();
    VirtualDrives v;
    discmaker::DriveSpec drive;
    drive.faults = nlohmann::json::parse(R"([{"kind": "error", "lba": 150, "count": 1, "reads": [1], "code": 37}])");
    cdtest::one_drive(v, small_disc(), drive);
    // Opening succeeds, because the fault only shows once the read reaches sector 150.
    auto s = cd_stream::open_cd_decode_stream(0, 0, false);
    size_t got = 0;
    try {
        for (;;) {
            std::string chunk = cd_stream::read_bass_data(s.handle, kChunk);
            if (chunk.empty()) break;
            got += chunk.size();
        }
        ADD_FAILURE() << "the read went through";
    } catch (const kerv::IoError& e) {
        EXPECT_STREQ(e.what(), "BASS CD read failed (error 37)");
    }
    // Only an upper bound of 352800 bytes: the chunk that runs into the bad sector is lost as a
    // whole, including its good part.
    EXPECT_LE(got, 150u * 2352);
    pybass::get().BASS_StreamFree(s.handle);
    // The second pass reads past the sector.
    EXPECT_EQ(read_track(0, 0).size(), pycda::get().GetTrackLength(0, 0));
}

TEST(VirtualDecodeStream, C2FaultsAreCountedOnC2StreamsOnly) {
    RealLibs::get();
    VirtualDrives v;
    discmaker::DriveSpec drive, no_c2;
    drive.faults = nlohmann::json::parse(R"([{"kind": "c2", "lba": 40, "count": 2}])");
    // Both drives hold the same disc, so a difference between them comes from the drive and not
    // from the audio.
    drive.disc = no_c2.disc = v.make_disc(small_disc());
    no_c2.c2 = false;
    no_c2.letter = 'E';
    v.set({drive, no_c2});
    std::shared_ptr<cd_stream::C2Monitor> m;
    bool c2 = false;
    read_track(0, 0, true, &m, &c2);
    EXPECT_TRUE(c2);
    EXPECT_EQ(m->error_frames, 2);
    // One position for each faulty sector, counted in bytes from the start of the stream: 94080
    // and 96432.
    EXPECT_EQ(m->positions, (std::vector<int64_t>{40 * 2352, 41 * 2352}));

    // The plain binding: no C2 stream, the monitor stays empty.
    pycda::Binding plain = pycda::get();
    // Changes a copy of the binding, so the shared one keeps its C2 support for the drive opened
    // below.
    plain.set_extras(pycda::Extras::none());
    auto s = cd_stream::open_cd_decode_stream(plain, pybass::get(), 0, 0, true, std::nullopt);
    EXPECT_FALSE(s.c2_supported);
    read_all(s.handle);
    EXPECT_EQ(s.monitor->error_frames, 0);
    pybass::get().BASS_StreamFree(s.handle);

    // A drive without C2 pointers refuses the C2 stream: the plain path opens.
    auto t = cd_stream::open_cd_decode_stream(1, 0, true);
    EXPECT_FALSE(t.c2_supported);
    pybass::get().BASS_StreamFree(t.handle);
}

TEST(VirtualDecodeStream, LengthCheckAgainstTheExpectedLength) {
    auto& libs = RealLibs::get();
    VirtualDrives v;
    cdtest::one_drive(v, small_disc());
    const int64_t length = pycda::get().GetTrackLength(0, 1);
    // With C2 wanted, a wrong length first rejects the C2 stream and then the plain one, so both
    // rounds must end in the same message.
    for (bool want_c2 : {true, false}) {
        SCOPED_TRACE(want_c2);
        // A difference of exactly one sector passes, and one byte more fails below.
        auto ok = cd_stream::open_cd_decode_stream(0, 1, want_c2, length - 2352);
        libs.bass().BASS_StreamFree(ok.handle);
        try {
            cd_stream::open_cd_decode_stream(0, 1, want_c2, length - 2353);
            ADD_FAILURE();
        } catch (const kerv::IoError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "CD track 2 stream length does not match the drive's track length (stream " +
                          std::to_string(length) + " bytes, track " + std::to_string(length - 2353) +
                          " bytes).");
        }
    }
}

TEST(VirtualDecodeStream, ShortRefusedAndDataTracks) {
    RealLibs::get();
    VirtualDrives v;
    auto spec = small_disc(3);
    spec.tracks[2].data = true;
    discmaker::DriveSpec drive;
    // The fault list numbers tracks from 1: "track": 1 is index 0 in the calls below, and "track":
    // 2 is index 1.
    drive.faults = nlohmann::json::parse(
        R"([{"kind": "short", "track": 1, "bytes": 4096}, {"kind": "refuse", "track": 2, "code": 13}])");
    cdtest::one_drive(v, spec, drive);
    // A short stream simply ends early without an error. No expected length is passed here, so the
    // length check doesn't reject it.
    EXPECT_EQ(read_track(0, 0).size(), pycda::get().GetTrackLength(0, 0) - 4096);
    EXPECT_THROW(
        {
            try {
                cd_stream::open_cd_decode_stream(0, 1);
            } catch (const kerv::IoError& e) {
                EXPECT_STREQ(e.what(), "Could not open CD track 2 (BASS error 13)");
                // Thrown again so that the surrounding EXPECT_THROW can check the type once the
                // message has been checked.
                throw;
            }
        },
        kerv::IoError);
    try {
        // The third track holds data, so it can't be opened as audio, and its error code differs
        // from that of the refused track.
        cd_stream::open_cd_decode_stream(0, 2);
        ADD_FAILURE();
    } catch (const kerv::IoError& e) {
        EXPECT_STREQ(e.what(), "Could not open CD track 3 (BASS error 17)");
    }
}

TEST(VirtualDecodeStream, FirstTrackPregapSelector) {
    RealLibs::get();
    VirtualDrives v;
    auto spec = small_disc(2);
    spec.hidden_audio_sectors = 75;
    const fs::path cue = cdtest::one_drive(v, spec);
    // A special value passed in place of a track number. It exists only in a binding with the
    // extra constants, hence the optional.
    const DWORD selector = *pycda::get().BASS_CD_TRACK_PREGAP_opt;
    const std::string pregap = read_track(0, selector);
    // 150 sectors of standard gap, which the image doesn't store, plus the 75 hidden ones: 225 *
    // 2352 = 529200 bytes.
    ASSERT_EQ(pregap.size(), (150u + 75u) * 2352);
    // Silence before the image, then the image's hidden audio.
    EXPECT_EQ(pregap.substr(0, 150 * 2352), std::string(150 * 2352, '\0'));
    EXPECT_TRUE(pregap.substr(150 * 2352) == cdtest::file_bytes(bin_of(cue), 0, 75 * 2352));
}

TEST(VirtualDriveSpeed, MultiplierAndAutoSpeed) {
    RealLibs::get();
    VirtualDrives v;
    cdtest::one_drive(v, small_disc());  // maxspeed 7056 KB/s
    EXPECT_EQ(cd_stream::set_drive_speed_multiplier(0, 8.0), 1411);
    EXPECT_EQ(cd_stream::set_drive_speed_multiplier(0, 4.0), 706);
    // Without a multiplier the drive goes to its maximum of 7056 KB/s, which is 40 times 176.4.
    const auto max = cd_stream::set_drive_speed_multiplier(0);
    EXPECT_EQ(max, 7056);
    EXPECT_DOUBLE_EQ(*cd_stream::_drive_speed_x(max), 40.0);
    // A missing drive gives an empty result and no exception.
    EXPECT_EQ(cd_stream::set_drive_speed_multiplier(5, 8.0), std::nullopt);  // no such drive

    EXPECT_EQ(cd_stream::configure_cd_autospeed(false), false);
    EXPECT_EQ(pybass::get().BASS_GetConfig(BASS_CONFIG_CD_AUTOSPEED), 0u);
    EXPECT_EQ(cd_stream::configure_cd_autospeed(true), true);
}
