// Read telemetry, block CRCs, the pass sums and the read pass against a scripted binding.
#include <gtest/gtest.h>

#include <zlib.h>

#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.h"
#include "reading/accuraterip.h"
#include "reading/secure_read.h"
#include "reading_fakes.h"

using secure_read::_SECURE_BLOCK_BYTES;
using secure_read::BlockHasher;
using secure_read::PassRecord;
using secure_read::PassSums;
using secure_read::ReadTelemetry;

namespace {

uint32_t crc(std::string_view s) {
    return static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(s.data()), s.size()));
}

std::string noise(size_t n, uint32_t seed = 1) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// A clock the test moves by hand.
struct FakeClock {
    double now = 100.0;
    secure_read::Clock fn() {
        return [this] { return now; };
    }
};

}  // namespace

// ---- ReadTelemetry ----

TEST(ReadTelemetry, RecomputesAtMostEveryQuarterSecond) {
    FakeClock clock;
    ReadTelemetry t(clock.fn());
    // A first update within 0.25 s of the start: only the byte count moves.
    clock.now += 0.1;
    EXPECT_EQ(t.update(176400), std::make_pair(0.0, 0.0));
    EXPECT_EQ(t.total_bytes(), 176400);
    EXPECT_EQ(t.last_bytes(), 0);
    // 0.5 s after the start, 352,800 bytes: 0.5 s since the last recomputation, 4x over it.
    clock.now += 0.4;
    auto [instant, average] = t.update(352800);
    EXPECT_DOUBLE_EQ(instant, 4.0);
    EXPECT_DOUBLE_EQ(average, 4.0);
    EXPECT_DOUBLE_EQ(t.peak_x(), 4.0);
    // 0.2 s later: the previous pair.
    clock.now += 0.2;
    EXPECT_EQ(t.update(10 * 176400), std::make_pair(4.0, 4.0));
    // A byte count below the last recomputation's is no negative speed.
    clock.now += 0.3;
    std::tie(instant, average) = t.update(1000);
    EXPECT_EQ(instant, 0.0);
    EXPECT_DOUBLE_EQ(t.peak_x(), 4.0);
    EXPECT_EQ(t.last_bytes(), 1000);
}

TEST(ReadTelemetry, SummaryAveragesOverTheWholeTimeAndPeakIsNeverBelowIt) {
    FakeClock clock;
    ReadTelemetry t(clock.fn());
    clock.now += 0.1;
    t.update(176400);  // no recomputation ever runs
    clock.now += 0.9;
    const auto s = t.summary();
    EXPECT_DOUBLE_EQ(s.seconds, 1.0);
    EXPECT_EQ(s.bytes, 176400);
    EXPECT_DOUBLE_EQ(s.average_x, 1.0);
    EXPECT_DOUBLE_EQ(s.peak_x, 1.0);
    EXPECT_EQ(t.peak_x(), 0.0);  // the summary changes nothing

    FakeClock still;
    ReadTelemetry z(still.fn());
    const auto zs = z.summary();
    EXPECT_EQ(zs.seconds, 0.0);
    EXPECT_EQ(zs.average_x, 0.0);
    still.now -= 5;  // a clock that went back counts 0 seconds
    EXPECT_EQ(z.summary().seconds, 0.0);
}

// ---- BlockHasher ----

TEST(BlockHasher, BlocksAndTheLastPartialBlock) {
    const std::string data = noise(3 * _SECURE_BLOCK_BYTES + 10);
    struct Case {
        size_t bytes;
        size_t entries;
        int64_t buffered;
    } cases[] = {{0, 0, 0},
                 {75264, 1, 0},
                 {75265, 2, 1},
                 {2 * 75264, 2, 0},
                 {3 * 75264 + 10, 4, 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        BlockHasher h;
        h.update(std::string_view(data).substr(0, c.bytes));
        const auto d = h.digest();
        ASSERT_EQ(d.size(), c.entries);
        for (size_t i = 0; i < d.size(); ++i) {
            const size_t from = i * 75264;
            EXPECT_EQ(d[i], crc(std::string_view(data).substr(from, std::min<size_t>(75264, c.bytes - from))));
        }
        EXPECT_EQ(h.buffered_bytes(), c.buffered);
        EXPECT_EQ(h.stream_crc32(), crc(std::string_view(data).substr(0, c.bytes)));
    }
    EXPECT_THROW(BlockHasher(0), std::invalid_argument);
}

TEST(BlockHasher, AnySplitGivesTheSameDigestAndFeedingGoesOnAfterADigest) {
    const std::string data = noise(5 * 75264 + 777, 2);
    BlockHasher whole;
    whole.update(data);
    std::mt19937 rng(3);
    for (int round = 0; round < 5; ++round) {
        BlockHasher h;
        size_t at = 0;
        while (at < data.size()) {
            const size_t n = std::min<size_t>(rng() % 200000, data.size() - at);
            h.update(std::string_view(data).substr(at, n));
            at += n;
            if (round == 0) {
                EXPECT_EQ(h.digest(), h.digest());  // a digest changes nothing
            }
        }
        EXPECT_EQ(h.digest(), whole.digest());
        EXPECT_EQ(h.stream_crc32(), crc(data));
    }
    // A small block size, to see the whole-stream CRC across many block boundaries.
    BlockHasher small(7);
    small.update(std::string_view(data).substr(0, 1000));
    small.update(std::string_view(data).substr(1000, 3));
    EXPECT_EQ(small.digest().size(), 144u);
    EXPECT_EQ(small.stream_crc32(), crc(std::string_view(data).substr(0, 1003)));
}

TEST(PassSums, AccurateRipOnlyWithTrackNumberAndCount) {
    const std::string data = noise(4 * 75264, 4);
    struct Case {
        std::optional<int64_t> track, total;
        bool sums;
    } cases[] = {{std::nullopt, 3, false}, {2, std::nullopt, false}, {0, 3, false}, {2, 0, false}, {2, 3, true}};
    for (const auto& c : cases) {
        PassSums p(c.track, c.total, static_cast<int64_t>(data.size()));
        p.update(data);
        EXPECT_EQ(p.crc32(), crc(data));
        EXPECT_EQ(p.bytes(), static_cast<int64_t>(data.size()));
        const auto [v1, v2] = p.accuraterip();
        EXPECT_EQ(v1.has_value(), c.sums);
        EXPECT_EQ(v2.has_value(), c.sums);
        if (c.sums) {
            accuraterip::Checksummer ref(2, 3, static_cast<int64_t>(data.size()));
            ref.update(data);
            EXPECT_EQ(std::make_pair(*v1, *v2), ref.digest());
        }
    }
    EXPECT_THROW(PassSums(4, 3, 100), std::invalid_argument);
}

// ---- The read pass on a scripted binding ----

namespace {

PassRecord read(readingtest::FakeCd& f, int64_t track_length, bool want_c2 = true,
                const secure_read::StopCallback& stop = {}, const secure_read::ProgressCallback& progress = {},
                std::optional<int64_t> track_no = 2, std::optional<int64_t> total = 3) {
    return secure_read::read_track_checksum(f.cd, f.bass, 0, 1, track_length, stop, want_c2, progress, track_no,
                                            total);
}

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace

TEST(ReadPass, ReadsInChunksOfAtMostOneMebibyteAndReportsEveryChunk) {
    readingtest::FakeCd f;
    f.pcm = noise(2 * 1048576 + 5000, 5);
    const auto len = static_cast<int64_t>(f.pcm.size());
    std::vector<std::pair<int64_t, int64_t>> progress;
    const PassRecord r = read(f, len, true, {}, [&](int64_t done, int64_t total, double, double) {
        progress.emplace_back(done, total);
    });
    EXPECT_EQ(f.request_sizes, (std::vector<DWORD>{1048576, 1048576, 5000}));
    EXPECT_EQ(progress, (std::vector<std::pair<int64_t, int64_t>>{{1048576, len}, {2097152, len}, {len, len}}));
    EXPECT_EQ(r.crc32, crc(f.pcm));
    EXPECT_EQ(r.bytes, len);
    EXPECT_EQ(r.c2_supported, std::optional<bool>(true));
    EXPECT_FALSE(r.temp_path.has_value());
    EXPECT_EQ(r.block_crc32.size(), static_cast<size_t>((len + 75263) / 75264));
    EXPECT_EQ(r.telemetry.bytes, len);
    EXPECT_EQ(f.freed, (std::vector<HSTREAM>{1}));
}

// A pass reads exactly the drive's length of the track: a stream that reports more fails before
// anything is read, one that ends before it fails (after the one repeat without C2), however
// close to the end; neither ever yields a record.
TEST(ReadPass, AStreamOfAnotherLengthThanTheTrackFailsThePass) {
    const int64_t drive_length = 3 * 75264;
    struct Case {
        const char* name;
        int64_t stream_bytes;
        std::string error;
        std::vector<bool> streams;
        size_t requests;
    } cases[] = {
        {"1,000 bytes longer", drive_length + 1000, "CD stream is longer than the track (226792/225792 bytes)",
         {true}, 0},
        {"2,000 bytes shorter", drive_length - 2000, "CD stream ended early (223792/225792 bytes)", {true, false}, 4},
        {"4 bytes shorter", drive_length - 4, "CD stream ended early (225788/225792 bytes)", {true, false}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        readingtest::FakeCd f;
        f.pcm = noise(static_cast<size_t>(c.stream_bytes), 6);
        EXPECT_EQ(error_of([&] { read(f, drive_length); }), c.error);
        EXPECT_EQ(f.opened_with_c2, c.streams);
        EXPECT_EQ(f.freed.size(), c.streams.size());
        EXPECT_EQ(f.request_sizes.size(), c.requests);
    }
}

TEST(ReadPass, ZeroLengthReadsNothingAndNoTrackNumberGivesNoChecksums) {
    readingtest::FakeCd f;
    f.pcm.clear();
    f.reported_length = 0;  // no length from the library: the drive's 0 is the target
    const PassRecord r = read(f, 0, true, {}, {}, std::nullopt, std::nullopt);
    EXPECT_EQ(r.crc32, 0u);
    EXPECT_EQ(r.bytes, 0);
    EXPECT_TRUE(r.block_crc32.empty());
    EXPECT_EQ(r.telemetry.bytes, 0);
    EXPECT_FALSE(r.arv1.has_value());
    EXPECT_FALSE(r.arv2.has_value());
    EXPECT_TRUE(f.request_sizes.empty());
    EXPECT_EQ(f.freed.size(), 1u);
}

TEST(ReadPass, EarlyEndOfAC2StreamIsReadOnceMoreWithoutC2) {
    struct Case {
        const char* name;
        bool want_c2;
        int64_t c2_ends_at, plain_ends_at;
        std::string error;  // empty: the pass succeeds
        std::vector<bool> streams;
    } cases[] = {
        {"C2 stream short, plain stream whole", true, 100000, -1, "", {true, false}},
        {"both short: the repeat's error", true, 100000, 50000, "CD stream ended early (50000/200000 bytes)", {true, false}},
        {"without C2 no repeat", false, -1, 70000, "CD stream ended early (70000/200000 bytes)", {false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        readingtest::FakeCd f;
        f.pcm = noise(200000, 7);
        f.c2_ends_at = c.c2_ends_at;
        f.plain_ends_at = c.plain_ends_at;
        if (c.error.empty()) {
            const PassRecord r = read(f, 200000, c.want_c2);
            EXPECT_EQ(r.c2_supported, std::optional<bool>(false));
            EXPECT_EQ(r.crc32, crc(f.pcm));
            EXPECT_EQ(r.bytes, 200000);
        } else {
            try {
                read(f, 200000, c.want_c2);
                ADD_FAILURE() << "no error";
            } catch (const kerv::IoError& e) {
                EXPECT_EQ(std::string(e.what()), c.error);
            }
        }
        EXPECT_EQ(f.opened_with_c2, c.streams);
        EXPECT_EQ(f.freed.size(), c.streams.size());  // every stream freed
    }
}

TEST(ReadPass, StopAndCallbackFailuresEndThePassAndFreeTheStream) {
    // A stop that is already set reads nothing, but the stream is opened and freed.
    {
        readingtest::FakeCd f;
        f.pcm = noise(300000, 8);
        EXPECT_EQ(error_of([&] { read(f, 300000, true, [] { return true; }); }), "Rip aborted by user");
        EXPECT_EQ(f.opened, 1);  // a cancel is never repeated
        EXPECT_TRUE(f.request_sizes.empty());
        EXPECT_EQ(f.freed.size(), 1u);
    }
    // A failing progress callback passes through.
    {
        readingtest::FakeCd f;
        f.pcm = noise(300000, 8);
        EXPECT_EQ(error_of([&] {
                      read(f, 300000, true, {}, [](int64_t, int64_t, double, double) {
                          throw std::runtime_error("progress broke");
                      });
                  }),
                  "progress broke");
        EXPECT_EQ(f.opened, 1);
        EXPECT_EQ(f.freed.size(), 1u);
    }
    // An unaligned stream length fails at the checksum's digest, after the stream was freed.
    {
        readingtest::FakeCd f;
        f.pcm = noise(1001, 9);
        EXPECT_EQ(error_of([&] { read(f, 1001); }), "PCM byte count is not stereo-frame aligned");
        EXPECT_EQ(f.freed.size(), 1u);
    }
}

// The bytes AccurateRip's sums leave out are kept by the pass, in whole sectors, for the second
// read of the disc's edges: the first five sectors of the disc's first track, the last five of its
// last, all of a track too short to sum, nothing of a middle track or without sums. The bytes are
// exactly those fed, however the chunks split them.
TEST(PassSums, KeepsTheBytesTheSumsLeaveOutInWholeSectors) {
    constexpr int64_t S = 2352;
    struct Case {
        const char* name;
        std::optional<int64_t> track_no, total;
        int64_t sectors;
        std::vector<std::pair<int64_t, int64_t>> kept;  // (first byte, bytes)
    };
    const std::vector<Case> cases{
        {"first track", 1, 3, 100, {{0, 5 * S}}},
        {"last track", 3, 3, 100, {{95 * S, 5 * S}}},
        {"middle track", 2, 3, 100, {}},
        {"only track", 1, 1, 100, {{0, 5 * S}, {95 * S, 5 * S}}},
        {"only track of five sectors", 1, 1, 5, {{0, 5 * S}}},
        {"first track of eight sectors", 1, 2, 8, {{0, 5 * S}}},
        {"only track of eight sectors", 1, 1, 8, {{0, 8 * S}}},
        {"no sums", std::nullopt, std::nullopt, 100, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string pcm(static_cast<size_t>(c.sectors * S), '\0');
        for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
        PassSums sums(c.track_no, c.total, static_cast<int64_t>(pcm.size()));
        for (size_t at = 0, n = 1; at < pcm.size(); at += n, n = n * 3 + 7)
            sums.update(std::string_view(pcm).substr(at, std::min(n, pcm.size() - at)));
        ASSERT_EQ(sums.edge_bytes().size(), c.kept.size());
        for (size_t k = 0; k < c.kept.size(); ++k) {
            EXPECT_EQ(sums.edge_bytes()[k].first, c.kept[k].first);
            EXPECT_TRUE(sums.edge_bytes()[k].second ==
                        pcm.substr(static_cast<size_t>(c.kept[k].first), static_cast<size_t>(c.kept[k].second)));
        }
    }
}
