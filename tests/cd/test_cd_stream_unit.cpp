// Decode streams, C2 monitor, lengths and speed against fake bindings.
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "cd/cd_stream.h"
#include "core/errors.h"

using cd_stream::C2Monitor;

namespace {

// Records of `n` sectors with the C2 OR byte set on the listed ones.
std::string c2_records(size_t n, std::initializer_list<size_t> bad, size_t extra_bytes = 0) {
    // A record is 296 bytes: 294 bytes with one bit per audio byte of the sector (2352 / 8), then
    // the OR byte at offset 294 and one more byte. For n = 2 and bad = {1}, the data is 592 bytes
    // long and byte 590 is set. `extra_bytes` appends an incomplete record.
    std::string data(n * 296 + extra_bytes, '\0');
    for (size_t i : bad) data[i * 296 + 294] = 1;
    return data;
}

// An audio library and CD binding of a test, with one stream whose length and reads it scripts.
struct Fakes {
    // The lambdas capture `this`, so an object of this type has to stay where it was built and
    // must not be copied.
    pybass::Bass bass;
    pycda::Binding cd;
    int error = 0;
    QWORD stream_length = 1000000;   // what BASS_ChannelGetLength reports
    QWORD c2_stream_length = 1000000;
    std::vector<HSTREAM> freed;
    std::vector<DWORD> plain_tracks, c2_tracks;
    // It has the type of a handle but carries an error code, which StreamCreate copies into
    // `error`.
    HSTREAM refuse_plain_with = 0;   // non-zero: StreamCreate fails with this code
    bool refuse_c2 = false;
    // The callback and its user pointer as handed to StreamCreateEx. A test calls them itself to
    // act as the library delivering C2 data.
    CDDATAPROC* proc = nullptr;
    void* user = nullptr;

    Fakes() {
        bass.BASS_ErrorGetCode = [this] { return error; };
        bass.BASS_StreamFree = [this](HSTREAM h) {
            freed.push_back(h);
            return BOOL{1};
        };
        bass.BASS_ChannelGetLength = [this](DWORD h, DWORD mode) -> QWORD {
            EXPECT_EQ(mode, 0u);
            // Handle 2 is the C2 stream and handle 1 the plain one, so a test can give each its
            // own length and tell from the handle which path was taken.
            return h == 2 ? c2_stream_length : stream_length;
        };
        cd.StreamCreate = [this](DWORD, DWORD track, DWORD flags) -> HSTREAM {
            EXPECT_EQ(flags, DWORD{BASS_STREAM_DECODE});
            // Recorded before any refusal, so the lists show attempts and not only successes.
            plain_tracks.push_back(track);
            if (refuse_plain_with) {
                error = static_cast<int>(refuse_plain_with);
                return 0;
            }
            return 1;
        };
    }
    // Until this is called, the C2 constants and StreamCreateEx stay unset and the binding looks
    // like one without C2 support. Call it before opening the stream.
    void offer_c2() {
        cd.BASS_CD_C2ERRORS_opt = 0x800;
        cd.BASS_CD_DATA_C2_opt = 1;
        cd.StreamCreateEx = [this](DWORD, DWORD track, DWORD flags, CDDATAPROC* p, void* u) -> HSTREAM {
            // 0x800 is the value offered above, so this checks that the flag comes from the
            // binding's own constant.
            EXPECT_EQ(flags, DWORD{BASS_STREAM_DECODE | 0x800});
            c2_tracks.push_back(track);
            proc = p;
            user = u;
            return refuse_c2 ? 0 : 2;
        };
    }
};

}  // namespace

TEST(C2Monitor, CountsRecordsOfADelivery) {
    struct Case {
        const char* name;
        std::string data;
        DWORD type;
        bool null_buffer;
        int frames;
        std::vector<int64_t> positions;
    };
    // Each record stands for one sector of 2352 audio bytes, so record i lies at the delivery's
    // position plus i * 2352: record 1 of a delivery at 10000 is at 12352. Only whole records
    // count, so 300 bytes hold one (300 / 296 = 1).
    const Case cases[] = {
        {"592 bytes, second record set", c2_records(2, {1}), 1, false, 1, {10000 + 2352}},
        {"300 bytes: one record, 4 bytes ignored", c2_records(1, {0}, 4), 1, false, 1, {10000}},
        {"trailing partial record with its OR byte", [] {
             // 296 + 295 = 591 bytes. The second record lacks just its last byte, so its OR byte
             // at 590 is inside the buffer but must still be ignored.
             std::string d = c2_records(1, {}, 295);
             d[296 + 294] = 1;  // would be the OR byte of an incomplete second record
             return d;
         }(), 1, false, 0, {}},
        {"not C2 data", c2_records(2, {0, 1}), 0, false, 0, {}},
        {"null buffer", c2_records(2, {0, 1}), 1, true, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        C2Monitor m;
        // A copy, because the callback takes a writable buffer and the cases are const.
        std::string data = c.data;
        // The static entry point has no object of its own and finds the monitor through the user
        // pointer.
        C2Monitor::deliver(5, 10000, c.type, c.null_buffer ? nullptr : data.data(),
                           static_cast<DWORD>(data.size()), &m);
        EXPECT_EQ(m.error_frames, c.frames);
        EXPECT_EQ(m.positions, c.positions);
    }
}

TEST(C2Monitor, KeepsAtMost64Positions) {
    C2Monitor m;
    std::string data = c2_records(70, {});
    // A value other than 1 shows that any non-zero OR byte marks a bad sector.
    for (size_t i = 0; i < 70; ++i) data[i * 296 + 294] = 0x20;
    m.callback(1, 0, 1, data.data(), static_cast<DWORD>(data.size()), nullptr);
    // The cap applies to the stored positions only, and the count goes on to 70.
    EXPECT_EQ(m.error_frames, 70);
    ASSERT_EQ(m.positions.size(), 64u);
    // The first 64 positions are kept and later ones dropped, so the last is that of record 63, at
    // 148176.
    EXPECT_EQ(m.positions.back(), 63 * 2352);
}

TEST(C2Monitor, UsesTheBindingsDataType) {
    // The monitor compares the type of a delivery with this number, and a default monitor compares
    // with 1. After the change to 7, type 1 is ignored.
    C2Monitor m(7);
    std::string data = c2_records(1, {0});
    m.callback(1, 0, 1, data.data(), 296, nullptr);
    EXPECT_EQ(m.error_frames, 0);
    m.callback(1, 0, 7, data.data(), 296, nullptr);
    EXPECT_EQ(m.error_frames, 1);
}

TEST(OpenCdDecodeStream, PlainPathWithoutC2Binding) {
    Fakes f;
    auto s = cd_stream::open_cd_decode_stream(f.cd, f.bass, 0, 4, true, std::nullopt);
    EXPECT_EQ(s.handle, 1u);
    EXPECT_FALSE(s.c2_supported);
    // The caller gets a monitor on the plain path too, so it can read `error_frames` without a
    // null check. Its callback is unset because no stream feeds it.
    ASSERT_TRUE(s.monitor);
    EXPECT_EQ(s.monitor->_callback, nullptr);
    EXPECT_EQ(f.plain_tracks, std::vector<DWORD>{4});
}

TEST(OpenCdDecodeStream, C2PathDeliversIntoTheReturnedMonitor) {
    Fakes f;
    f.offer_c2();
    // The expected length is exactly one sector more than the stream reports, which the length
    // check still accepts.
    auto s = cd_stream::open_cd_decode_stream(f.cd, f.bass, 0, 2, true, 1000000 + 2352);
    EXPECT_EQ(s.handle, 2u);
    EXPECT_TRUE(s.c2_supported);
    EXPECT_TRUE(f.plain_tracks.empty());
    ASSERT_NE(f.proc, nullptr);
    std::string data = c2_records(1, {0});
    // The stream holds only a raw pointer to the monitor, so the monitor has to live as long as
    // deliveries can arrive.
    f.proc(2, 2352 * 3, 1, data.data(), 296, f.user);
    EXPECT_EQ(s.monitor->error_frames, 1);
    EXPECT_EQ(s.monitor->positions, std::vector<int64_t>{2352 * 3});
}

TEST(OpenCdDecodeStream, C2StreamOfWrongLengthFallsBackWithAFreshMonitor) {
    Fakes f;
    f.offer_c2();
    // Far outside the one-sector tolerance, while the plain stream keeps the matching length and
    // is accepted.
    f.c2_stream_length = 1000;  // ends far before the track
    auto s = cd_stream::open_cd_decode_stream(f.cd, f.bass, 0, 2, true, 1000000);
    EXPECT_EQ(s.handle, 1u);
    EXPECT_FALSE(s.c2_supported);
    // The rejected C2 stream is freed before the plain one is returned, so the caller owns just
    // one handle.
    EXPECT_EQ(f.freed, std::vector<HSTREAM>{2});
    EXPECT_EQ(s.monitor->_callback, nullptr);
    // The monitor handed to the rejected stream is not reused, so nothing it counted can appear in
    // the result.
    EXPECT_NE(s.monitor.get(), f.user);
}

TEST(OpenCdDecodeStream, RefusedC2StreamOrNoC2WantedTakesThePlainPath) {
    Fakes f;
    f.offer_c2();
    f.refuse_c2 = true;
    auto s = cd_stream::open_cd_decode_stream(f.cd, f.bass, 0, 1);
    EXPECT_FALSE(s.c2_supported);
    EXPECT_EQ(s.handle, 1u);
    // Cleared so that the check below sees only the second call, where no C2 attempt may be made
    // at all.
    f.c2_tracks.clear();
    auto t = cd_stream::open_cd_decode_stream(f.cd, f.bass, 0, 1, false);
    EXPECT_TRUE(f.c2_tracks.empty());
    EXPECT_FALSE(t.c2_supported);
}

TEST(OpenCdDecodeStream, RefusedStreamNamesTheTrackPlusOne) {
    Fakes f;
    f.refuse_plain_with = 13;
    try {
        cd_stream::open_cd_decode_stream(f.cd, f.bass, 0, 2);
        FAIL();
    } catch (const kerv::IoError& e) {
        // Tracks are numbered from 0 in calls and from 1 in messages, so index 2 is track 3.
        EXPECT_STREQ(e.what(), "Could not open CD track 3 (BASS error 13)");
    }
}

TEST(OpenCdDecodeStream, LengthToleranceIsOneSector) {
    struct Case {
        QWORD stream;
        std::optional<int64_t> expected;
        bool ok;
    };
    // The difference may be up to 2352 bytes either way: 102352 and 97648 pass, while 102353 and
    // 97647 fail. Zero and the all-ones values in 32 and 64 bits mean that no length is known, and
    // then the check is skipped.
    const Case cases[] = {
        {100000 + 2352, 100000, true},   {100000 - 2352, 100000, true},
        {100000 + 2353, 100000, false},  {100000 - 2353, 100000, false},
        {5, std::nullopt, true},          // no expected length: any stream
        {0xFFFFFFFFFFFFFFFFull, 100000, true},  // unknown stream length counts as a match
        {0xFFFFFFFFull, 100000, true},
        {0, 100000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stream);
        // Fresh bindings for each case, so `freed` starts out empty.
        Fakes f;
        f.stream_length = c.stream;
        if (c.ok) {
            EXPECT_EQ(cd_stream::open_cd_decode_stream(f.cd, f.bass, 0, 0, true, c.expected).handle, 1u);
            EXPECT_TRUE(f.freed.empty());
        } else {
            try {
                cd_stream::open_cd_decode_stream(f.cd, f.bass, 0, 0, true, c.expected);
                // Unlike FAIL, this doesn't return from the test, so the remaining cases still
                // run.
                ADD_FAILURE();
            } catch (const kerv::IoError& e) {
                EXPECT_EQ(std::string(e.what()),
                          "CD track 1 stream length does not match the drive's track length (stream " +
                              std::to_string(c.stream) + " bytes, track 100000 bytes).");
            }
            // The stream is freed before the exception leaves, since the caller never receives a
            // handle to free.
            EXPECT_EQ(f.freed, std::vector<HSTREAM>{1});
        }
    }
}

TEST(ReadBassData, EndEmptyAndErrors) {
    pybass::Bass bass;
    DWORD answer = 0;
    int error = 0;
    bass.BASS_ErrorGetCode = [&] { return error; };
    bass.BASS_ChannelGetData = [&](DWORD, void* buf, DWORD len) -> DWORD {
        // The all-ones answer is an error mark and not a size, so nothing is copied for it.
        if (answer != 0xFFFFFFFFu) std::memset(buf, 'x', std::min(answer, len));
        return answer;
    };
    answer = 100;
    EXPECT_EQ(cd_stream::read_bass_data(bass, 1, 4096), std::string(100, 'x'));  // short read, not padded
    answer = 0;
    EXPECT_EQ(cd_stream::read_bass_data(bass, 1, 4096), "");
    // With the error mark, the error code decides: 45 is a normal end and gives an empty string,
    // and another code such as 37 throws. A caller can therefore take an empty result as the end
    // of the track.
    answer = 0xFFFFFFFFu;
    error = 45;
    EXPECT_EQ(cd_stream::read_bass_data(bass, 1, 4096), "");
    error = 37;
    try {
        cd_stream::read_bass_data(bass, 1, 4096);
        FAIL();
    } catch (const kerv::IoError& e) {
        EXPECT_STREQ(e.what(), "BASS CD read failed (error 37)");
    }
}

TEST(StreamLength, EffectiveLengthPrefersTheStreamsOwn) {
    pybass::Bass bass;
    EXPECT_EQ(cd_stream::_channel_length_bytes(bass, 1), std::nullopt);  // no length call
    EXPECT_EQ(cd_stream::_effective_stream_length(bass, 1, 777), 777);
    QWORD len = 0;
    bass.BASS_ChannelGetLength = [&](DWORD, DWORD) { return len; };
    // Each of these values means "no length", so the caller's fallback of 777 is used instead.
    for (QWORD marker : {QWORD{0}, QWORD{0xFFFFFFFFu}, ~QWORD{0}}) {
        len = marker;
        EXPECT_EQ(cd_stream::_channel_length_bytes(bass, 1), std::nullopt);
        EXPECT_EQ(cd_stream::_effective_stream_length(bass, 1, 777), 777);
    }
    len = 5000;
    EXPECT_EQ(cd_stream::_effective_stream_length(bass, 1, 777), 5000);
    // An exception from the library counts as an unknown length and doesn't reach the caller.
    bass.BASS_ChannelGetLength = [](DWORD, DWORD) -> QWORD { throw std::runtime_error("boom"); };
    EXPECT_EQ(cd_stream::_effective_stream_length(bass, 1, 777), 777);
}

TEST(DriveSpeed, MultiplierRequestsAndResults) {
    pycda::Binding cd;
    std::vector<DWORD> requested;
    bool accept = true;
    int getspeed_calls = 0;
    cd.SetSpeed = [&](DWORD, DWORD s) {
        requested.push_back(s);
        return accept;
    };
    cd.GetSpeed = [&](DWORD) {
        ++getspeed_calls;
        return DWORD{1411};
    };
    // No multiplier asks for the drive's maximum, sent as 0xFFFFFFFF. The result is what GetSpeed
    // reports and not what was requested, so the 4.0 below also yields 1411.
    EXPECT_EQ(cd_stream::set_drive_speed_multiplier(cd, 0, std::nullopt), 1411);
    EXPECT_EQ(cd_stream::set_drive_speed_multiplier(cd, 0, 8.0), 1411);
    EXPECT_EQ(cd_stream::set_drive_speed_multiplier(cd, 0, 4.0), 1411);
    // Single speed is 176.4 KB/s (44100 samples of 4 bytes). 8 times that is 1411.2, sent as 1411,
    // and 4 times is 705.6, sent as 706, so the request is rounded and not cut off.
    EXPECT_EQ(requested, (std::vector<DWORD>{0xFFFFFFFFu, 1411, 706}));
    accept = false;
    EXPECT_EQ(cd_stream::set_drive_speed_multiplier(cd, 0, 8.0), std::nullopt);
    EXPECT_EQ(getspeed_calls, 4);  // read even when the set was refused
    accept = true;
    cd.GetSpeed = nullptr;  // no speed query: the requested value
    // 2 * 176.4 = 352.8, rounded to 353.
    EXPECT_EQ(cd_stream::set_drive_speed_multiplier(cd, 0, 2.0), 353);
    // A throwing call ends like a refused one, with no result.
    cd.SetSpeed = [](DWORD, DWORD) -> bool { throw std::runtime_error("gone"); };
    EXPECT_EQ(cd_stream::set_drive_speed_multiplier(cd, 0, 2.0), std::nullopt);
}

TEST(DriveSpeed, KbpsAsMultiple) {
    // No value, a negative one and the all-ones mark have no multiple, and callers must test the
    // optional before using it.
    EXPECT_EQ(cd_stream::_drive_speed_x(std::nullopt), std::nullopt);
    EXPECT_EQ(cd_stream::_drive_speed_x(-1), std::nullopt);
    EXPECT_EQ(cd_stream::_drive_speed_x(0xFFFFFFFFLL), std::nullopt);
    // 1411 / 176.4 = 7.9989, just under 8 because the request was rounded to whole KB/s. 7056
    // divides evenly into 40.
    EXPECT_NEAR(*cd_stream::_drive_speed_x(1411), 7.9989, 1e-4);
    EXPECT_DOUBLE_EQ(*cd_stream::_drive_speed_x(7056), 40.0);
}

TEST(AutoSpeed, SetAndReadBack) {
    pybass::Bass bass;
    // An empty result means that the setting could not be applied, which differs from false,
    // meaning that it is off.
    EXPECT_EQ(cd_stream::configure_cd_autospeed(bass, false), std::nullopt);  // no set call
    std::vector<std::pair<DWORD, DWORD>> sets;
    BOOL accept = 1;
    bass.BASS_SetConfig = [&](DWORD o, DWORD v) {
        sets.emplace_back(o, v);
        return accept;
    };
    EXPECT_EQ(cd_stream::configure_cd_autospeed(bass, false), false);  // no read-back: the request
    EXPECT_EQ(cd_stream::configure_cd_autospeed(bass, true), true);
    EXPECT_EQ(sets, (std::vector<std::pair<DWORD, DWORD>>{{0x10202, 0}, {0x10202, 1}}));
    DWORD back = 0;
    bass.BASS_GetConfig = [&](DWORD o) {
        EXPECT_EQ(o, 0x10202u);
        return back;
    };
    EXPECT_EQ(cd_stream::configure_cd_autospeed(bass, false), false);
    back = 1;
    // The value read back wins over the request, so the result is true although false was asked
    // for.
    EXPECT_EQ(cd_stream::configure_cd_autospeed(bass, false), true);  // what the library says
    back = 0xFFFFFFFFu;
    // The all-ones answer is not taken as "on". It only means that there is no read-back, so the
    // request is returned.
    EXPECT_EQ(cd_stream::configure_cd_autospeed(bass, true), true);   // unreadable: the request
    accept = 0;
    EXPECT_EQ(cd_stream::configure_cd_autospeed(bass, true), std::nullopt);  // refused
    bass.BASS_SetConfig = [](DWORD, DWORD) -> BOOL { throw std::runtime_error("gone"); };
    EXPECT_EQ(cd_stream::configure_cd_autospeed(bass, true), std::nullopt);
}
