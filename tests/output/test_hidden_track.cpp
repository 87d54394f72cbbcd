// The hidden track before track 1: the silence test, the pregap reads and their vote on virtual
// discs (clean, silent, never the same twice, failing), and the FLAC that must decode back to
// exactly the hidden audio: the pregap beyond the lead-in. Stand-in encoder scripts play the encoder's failures.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <zlib.h>

#include "cd/cd_test_util.h"
#include "cd/kerv_disc.h"
#include "core/errors.h"
#include "core/kerv_archive.h"
#include "encode_test_util.h"
#include "g_state.h"
#include "output/encoder.h"
#include "output/hidden_track.h"

using cdtest::RealLibs;
using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace ht = hidden_track;

namespace {

constexpr int kLeadIn = 150;           // silent sectors before the image (absolute 00:00:00)
constexpr int kHiddenSectors = 750;    // 10 s of hidden audio
constexpr int64_t kSector = 2352;

// PCM of `values` 16-bit sample values, all `v`, with `loud` of them (from the start) set to
// `loud_value` instead.
std::string pcm(size_t values, int v, size_t loud = 0, int loud_value = 0) {
    std::string out(values * 2, '\0');
    for (size_t i = 0; i < values; ++i) {
        const auto s = static_cast<uint16_t>(static_cast<int16_t>(i < loud ? loud_value : v));
        out[2 * i] = static_cast<char>(s & 0xff);
        out[2 * i + 1] = static_cast<char>(s >> 8);
    }
    return out;
}

uint32_t crc_of(const std::string& data) {
    return static_cast<uint32_t>(::crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// Every file under `dir` whose name ends in ".part".
std::vector<fs::path> part_files(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.path().extension() == ".part") out.push_back(e.path());
    return out;
}

// A virtual drive 0 holding a three-track disc with `hidden` sectors of hidden audio, the
// drive's `faults`, and the disc's features as the rip stores them.
struct HtoaDisc {
    VirtualDrives v;
    fs::path cue;
    ordered_json features;

    explicit HtoaDisc(int hidden, json faults = json::array()) {
        RealLibs::get();
        discmaker::DiscSpec disc = discmaker::simple_disc(3, 300, 11);
        disc.name = "htoa";
        disc.hidden_audio_sectors = hidden;
        discmaker::DriveSpec drive;
        drive.faults = std::move(faults);
        cue = cdtest::one_drive(v, disc, drive);
        std::vector<wxg::TrackRecord> tracks;
        for (int i = 0; i < 3; ++i) tracks.push_back(wxg::TrackRecord{{"track_index", i}});
        features = kerv_disc::inspect_disc_features(pycda::get(), 0, tracks).to_json();
    }
    // The hidden audio: the image's audio before track 1's INDEX 01. The pregap stream delivers
    // the lead-in's silence before it, which is no part of it.
    std::string hidden_audio(int hidden) const {
        return cdtest::file_bytes(fs::path(cue).replace_extension(".bin"), 0, hidden * kSector);
    }
};

class HiddenTrack : public GStateTest {};

}  // namespace

// ---- The silence test ----

TEST(HtoaSilenceTest, Thresholds) {
    struct Case {
        const char* name;
        std::string data;
        bool active;
        int peak;
        int64_t nonzero;
    };
    const Case cases[] = {
        {"empty", "", false, 0, 0},
        {"one byte", std::string(1, '\x7f'), false, 0, 0},
        {"odd byte ignored", pcm(10000, 0, 64, 100) + "\x7f", true, 100, 64},
        {"zeros", pcm(176400, 0), false, 0, 0},
        {"peak 63, every value above 4", pcm(10000, 63), false, 63, 10000},
        {"peak 64, n 10000, 64 loud", pcm(10000, 0, 64, 64), true, 64, 64},
        {"peak 64, n 10000, 63 loud", pcm(10000, 0, 63, 64), false, 64, 63},
        {"n 1000000, 1000 loud", pcm(1000000, 0, 1000, -64), true, 64, 1000},
        {"n 1000000, 999 loud", pcm(1000000, 0, 999, -64), false, 64, 999},
        {"magnitude 4 is not loud", pcm(10000, 4, 1, 64), false, 64, 1},
        {"magnitude 5 is loud", pcm(10000, -5, 1, 64), true, 64, 10000},
        {"most negative value", pcm(100, 0, 100, -32768), true, 32768, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ht::PcmActivity a = ht::_pcm_activity_16le_stereo(c.data);
        EXPECT_EQ(a.active, c.active);
        EXPECT_EQ(a.peak, c.peak);
        EXPECT_EQ(a.nonzero_samples, c.nonzero);
    }
    EXPECT_EQ(ht::_pcm_activity_16le_stereo("").to_json().dump(),
              R"({"active":false,"peak":0,"rms":0.0,"nonzero_samples":0})");
}

TEST(HtoaSilenceTest, RmsOfThinnedValues) {
    EXPECT_DOUBLE_EQ(ht::_pcm_activity_16le_stereo(pcm(1000, -300)).rms, 300.0);
    // 3 and 4 alternating: all values are taken below 400,000 values...
    std::string alt;
    for (int i = 0; i < 199999; ++i) alt += pcm(1, i % 2 ? 4 : 3);
    EXPECT_DOUBLE_EQ(ht::_pcm_activity_16le_stereo(alt).rms, std::sqrt((100000.0 * 9 + 99999.0 * 16) / 199999.0));
    // ...and every second from 400,000 on, which here are all the 3s.
    for (int i = 199999; i < 400000; ++i) alt += pcm(1, i % 2 ? 4 : 3);
    EXPECT_DOUBLE_EQ(ht::_pcm_activity_16le_stereo(alt).rms, 3.0);
}

TEST(HtoaText, CrcAndEncoderCommand) {
    EXPECT_EQ(ht::crc_hex(0), "00000000");
    EXPECT_EQ(ht::crc_hex(255), "000000FF");
    EXPECT_EQ(ht::crc_hex(0xFFFFFFFFu), "FFFFFFFF");
    const auto cmd = ht::htoa_encoder_command("/m/Hidden audio/00 - Hidden track before Track 1.flac",
                                              "Say \"A\" = B;\n#1", "");
    const std::vector<std::string> want{encoder::_ffmpeg_path(),
                                        "-hide_banner", "-loglevel", "error", "-y", "-f", "s16le", "-ar",
                                        "44100", "-ac", "2", "-i", "pipe:0", "-c:a", "flac", "-metadata",
                                        "title=Hidden track before Track 1", "-metadata",
                                        "album=Say \"A\" = B;\n#1", "-metadata", "album_artist=", "-metadata",
                                        "KERV_HTOA=1", "-f", "flac",
                                        "/m/Hidden audio/00 - Hidden track before Track 1.flac"};
    EXPECT_EQ(cmd, want);
}

// ---- On virtual discs ----

TEST_F(HiddenTrack, HiddenAudioIsRippedToFlacThatDecodesToThePregap) {
    HtoaDisc d(kHiddenSectors);
    ASSERT_EQ(d.features["htoa_pregap_bytes"], (kLeadIn + kHiddenSectors) * kSector);
    ASSERT_EQ(d.features["htoa_possible"], true);
    g.disctitle = "Album \"Ünïcode\" = 1";
    g.discartist = "Artist; #2";
    TempDir out;
    const fs::path album = out.path() / "Artist" / "Album";
    int stops = 0;
    const ht::HtoaReport r = ht::extract_htoa_if_present(0, &d.features, album, [&] {
        ++stops;
        return false;
    });
    ASSERT_EQ(r["status"], "verified-audio") << r.dump();
    EXPECT_EQ(stops, 1);

    std::vector<std::string> keys;
    for (const auto& [k, v] : r.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "path", "bytes", "crc32", "sha256", "analysis", "c2_supported",
                                              "c2_error_frames"}));
    const fs::path file = album / "Hidden audio" / "00 - Hidden track before Track 1.flac";
    EXPECT_EQ(r["path"], file.string());
    const std::string expected = d.hidden_audio(kHiddenSectors);
    EXPECT_EQ(r["bytes"], static_cast<int64_t>(expected.size()));
    EXPECT_EQ(r["crc32"], ht::crc_hex(crc_of(expected)));
    EXPECT_EQ(r["sha256"], kerv_archive::sha256_file(file));
    EXPECT_EQ(r["analysis"]["active"], true);
    EXPECT_EQ(r["c2_supported"], true);
    EXPECT_EQ(r["c2_error_frames"], 0);

    EXPECT_EQ(enctest::decoded_md5(file), enctest::md5_hex(expected));
    const json probe = enctest::probe(file);
    EXPECT_EQ(probe["streams"][0]["codec_name"], "flac");
    const json& tags = probe["format"]["tags"];
    EXPECT_EQ(tags["title"], "Hidden track before Track 1");
    EXPECT_EQ(tags["album"], g.disctitle);
    EXPECT_EQ(tags.value("album_artist", tags.value("ALBUM_ARTIST", "")), g.discartist);
    EXPECT_EQ(tags.value("KERV_HTOA", tags.value("kerv_htoa", "")), "1");
    EXPECT_TRUE(part_files(out.path()).empty());
}

TEST_F(HiddenTrack, NoPregapLengthTouchesNoDrive) {
    // A binding whose every stream open is counted: none may happen.
    int opened = 0;
    pycda::Binding cd;
    cd.StreamCreate = [&](DWORD, DWORD, DWORD) -> HSTREAM {
        ++opened;
        return 0;
    };
    pybass::Bass bass;
    bass.BASS_ErrorGetCode = [] { return 0; };
    TempDir out;
    const ordered_json cases[] = {
        ordered_json::object(),
        {{"htoa_pregap_bytes", 0}},
        {{"htoa_pregap_bytes", false}},
        {{"htoa_pregap_bytes", nullptr}},
        {{"htoa_pregap_bytes", -352800}},
        {{"htoa_pregap_bytes", "352800 bytes"}},
        ordered_json::array(),
    };
    EXPECT_EQ(ht::extract_htoa_if_present(cd, bass, 0, nullptr, out.path()).dump(), R"({"status":"not-present"})");
    for (const ordered_json& f : cases) {
        SCOPED_TRACE(f.dump());
        EXPECT_EQ(ht::extract_htoa_if_present(cd, bass, 0, &f, out.path()).dump(), R"({"status":"not-present"})");
    }
    EXPECT_EQ(opened, 0);
    EXPECT_TRUE(fs::is_empty(out.path()));
}

TEST_F(HiddenTrack, AnOrdinaryDiscHasNoHiddenAudio) {
    HtoaDisc d(0);  // the pregap before track 1 is the two seconds of lead-in and nothing more
    ASSERT_EQ(d.features["htoa_pregap_bytes"], 352800);
    EXPECT_EQ(d.features["htoa_possible"], false);
    TempDir out;
    const ht::HtoaReport r = ht::extract_htoa_if_present(0, &d.features, out.path(), [] { return true; });
    EXPECT_EQ(r.dump(), R"({"status":"not-present"})");
    EXPECT_TRUE(fs::is_empty(out.path()));
}

TEST_F(HiddenTrack, CancelBeforeTheSecondReadWritesNothing) {
    HtoaDisc d(75);
    TempDir out;
    int stops = 0;
    try {
        ht::extract_htoa_if_present(0, &d.features, out.path(), [&] { return ++stops > 0; });
        FAIL() << "no cancel";
    } catch (const kerv::InterruptedError& e) {
        EXPECT_STREQ(e.what(), "Rip aborted by user");
    }
    EXPECT_EQ(stops, 1);
    EXPECT_TRUE(fs::is_empty(out.path()));
}

// The caller's disc check runs after every read, good or failed, and what it throws ends the
// extraction there: no status, nothing written (a disc changed before the hidden track is read
// fails the rip instead of giving its pregap as this disc's hidden track, or its silence or its
// failed read as this disc's status).
TEST_F(HiddenTrack, TheDiscCheckFollowsEveryReadAndItsErrorEndsTheExtraction) {
    const json fail_first = {{"kind", "error"}, {"lba", 30}, {"count", 1}, {"reads", {1}}, {"code", 37}};
    const json wrong_first = {{"kind", "unstable"}, {"lba", 30}, {"count", 1}, {"reads", {1}}, {"seed", 5}};
    const struct {
        const char* name;
        int hidden;
        json faults;
        int reads;
        const char* status;
    } cases[] = {
        {"two reads agree", 150, json::array(), 2, "verified-audio"},
        {"a third read decides", 150, json::array({wrong_first}), 3, "verified-audio"},
        {"the first read fails", 150, json::array({fail_first}), 1, "unsupported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int throw_at = 0; throw_at <= c.reads; ++throw_at) {  // 0: never
            SCOPED_TRACE(throw_at);
            HtoaDisc d(c.hidden, c.faults);
            TempDir out;
            int checks = 0;
            ht::ExtractOptions options;
            options.same_disc = [&] {
                if (++checks == throw_at) throw kerv::IoError("The disc was changed.");
            };
            try {
                const ht::HtoaReport r = ht::extract_htoa_if_present(0, &d.features, out.path(), {}, options);
                EXPECT_EQ(throw_at, 0) << r.dump();
                EXPECT_EQ(r["status"], c.status) << r.dump();
                EXPECT_EQ(checks, c.reads);
            } catch (const kerv::IoError& e) {
                EXPECT_STREQ(e.what(), "The disc was changed.");
                EXPECT_EQ(checks, throw_at);
                EXPECT_TRUE(fs::is_empty(out.path()));
            }
        }
    }
}

// The vote of the reads, with sectors of the hidden audio that read wrong or fail on some reads.
TEST_F(HiddenTrack, ReadsVote) {
    const int lba = 30;  // inside the hidden audio
    auto fault = [&](const char* kind, json reads, int count = 4) {
        json f = {{"kind", kind}, {"lba", lba}, {"count", count}, {"seed", 5}};
        if (!reads.is_null()) f["reads"] = reads;
        if (std::string(kind) == "error") f["code"] = 37;
        return f;
    };
    struct Case {
        const char* name;
        json faults;
        const char* status;
        std::vector<std::string> keys;
        const char* reason;  // nullptr: none expected
    };
    const std::vector<std::string> verified{"status", "path",     "bytes",        "crc32",
                                            "sha256", "analysis", "c2_supported", "c2_error_frames"};
    const Case cases[] = {
        {"read 1 wrong: reads 2 and 3 agree", json::array({fault("unstable", {1})}), "verified-audio", verified, nullptr},
        {"read 2 wrong: reads 1 and 3 agree", json::array({fault("unstable", {2})}), "verified-audio", verified, nullptr},
        {"read 1 with C2 errors", json::array({fault("c2", {1})}), "verified-audio", verified, nullptr},
        {"never the same twice", json::array({fault("unstable", nullptr)}), "unstable",
         {"status", "crc32", "analysis"}, nullptr},
        {"first read fails", json::array({fault("error", {1})}), "unsupported", {"status", "reason"},
         "BASS CD read failed (error 37)"},
        {"second read fails", json::array({fault("error", {2})}), "unverified", {"status", "reason", "analysis"},
         "BASS CD read failed (error 37)"},
        {"third read fails", json::array({fault("unstable", {1}), fault("error", {3})}), "unstable",
         {"status", "reason", "analysis"}, "BASS CD read failed (error 37)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HtoaDisc d(150, c.faults);
        TempDir out;
        const ht::HtoaReport r = ht::extract_htoa_if_present(0, &d.features, out.path());
        EXPECT_EQ(r["status"], c.status) << r.dump();
        std::vector<std::string> keys;
        for (const auto& [k, v] : r.items()) keys.push_back(k);
        EXPECT_EQ(keys, c.keys);
        if (c.reason) {
            EXPECT_EQ(r["reason"], c.reason);
        }
        if (r.contains("analysis")) {
            EXPECT_EQ(r["analysis"]["active"], true);
        }
        const fs::path file = out.path() / "Hidden audio" / "00 - Hidden track before Track 1.flac";
        if (r["status"] == "verified-audio") {
            // The accepted read is a clean one: the file holds exactly the disc's hidden audio.
            const std::string expected = d.hidden_audio(150);
            EXPECT_EQ(r["crc32"], ht::crc_hex(crc_of(expected)));
            EXPECT_EQ(r["c2_error_frames"], 0);
            EXPECT_EQ(enctest::decoded_md5(file), enctest::md5_hex(expected));
        } else {
            EXPECT_TRUE(fs::is_empty(out.path())) << "no folder, no file";
        }
        if (r["status"] == "unstable" && r.contains("crc32")) {
            const json& crcs = r["crc32"];
            ASSERT_EQ(crcs.size(), 3u);
            EXPECT_NE(crcs[0], crcs[1]);
            EXPECT_NE(crcs[1], crcs[2]);
            EXPECT_NE(crcs[0], crcs[2]);
            for (const auto& t : crcs) EXPECT_EQ(t.get<std::string>().size(), 8u);
        }
    }
}

// A CD binding whose n-th stream delivers the n-th scripted read; a C2 stream when the script
// says so (the C2 open fails otherwise and the plain stream serves the read).
struct ScriptedCd {
    std::vector<std::string> reads;
    std::vector<bool> c2;
    pycda::Binding cd;
    pybass::Bass bass;
    int opened = 0, freed = 0, error = 0;
    std::vector<DWORD> selectors;
    std::vector<DWORD> requests;
    std::map<HSTREAM, std::pair<std::string, size_t>> open;  // handle: (data, position)

    ScriptedCd(std::vector<std::string> r, std::vector<bool> c) : reads(std::move(r)), c2(std::move(c)) {
        cd.BASS_CD_C2ERRORS_opt = 0x800;
        cd.BASS_CD_TRACK_PREGAP_opt = 0xFFFF;
        cd.StreamCreateEx = [this](DWORD, DWORD track, DWORD, CDDATAPROC*, void*) -> HSTREAM {
            if (!c2.at(static_cast<size_t>(opened))) return 0;
            return make(track);
        };
        cd.StreamCreate = [this](DWORD, DWORD track, DWORD) -> HSTREAM { return make(track); };
        bass.BASS_ErrorGetCode = [this] { return error; };
        bass.BASS_StreamFree = [this](HSTREAM h) {
            ++freed;
            open.erase(h);
            return BOOL{1};
        };
        bass.BASS_ChannelGetData = [this](DWORD h, void* buffer, DWORD length) -> DWORD {
            requests.push_back(length);
            auto& [data, pos] = open.at(h);
            const size_t n = std::min<size_t>(length, data.size() - pos);
            if (n == 0) {
                error = BASS_ERROR_ENDED;
                return 0xFFFFFFFFu;
            }
            std::memcpy(buffer, data.data() + pos, n);
            pos += n;
            return static_cast<DWORD>(n);
        };
    }
    HSTREAM make(DWORD track) {
        selectors.push_back(track);
        const auto h = static_cast<HSTREAM>(++opened);
        open[h] = {reads.at(static_cast<size_t>(opened - 1)), 0};
        return h;
    }
};

// Which read is encoded: the first when reads 1 and 2 agree (no third read), else the earliest
// of the two that agree. Only the accepted read's C2 flag tells them apart here.
TEST_F(HiddenTrack, EarliestAgreeingReadIsTaken) {
    const std::string a = pcm(100000, 0, 100000, 700);  // 200,000 bytes: four chunks and a rest
    std::string b = a;
    b[1001] = '\x11';
    const std::string lead_in(kLeadIn * kSector, '\0');
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        std::vector<bool> c2;
        bool accepted_c2;
    };
    const Case cases[] = {
        {"1 = 2", {a, a}, {true, false}, true},
        {"1 = 3", {a, b, a}, {true, false, false}, true},
        {"2 = 3", {b, a, a}, {false, true, false}, true},
        {"2 = 3, read 3 with C2", {b, a, a}, {true, false, true}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> streams;
        for (const std::string& r : c.reads) streams.push_back(lead_in + r);
        ScriptedCd s(streams, c.c2);
        TempDir out;
        const ordered_json features{{"htoa_pregap_bytes", lead_in.size() + a.size()}};
        const ht::HtoaReport r = ht::extract_htoa_if_present(s.cd, s.bass, 0, &features, out.path());
        ASSERT_EQ(r["status"], "verified-audio") << r.dump();
        EXPECT_EQ(r["c2_supported"], c.accepted_c2);
        EXPECT_EQ(r["crc32"], ht::crc_hex(crc_of(a)));
        EXPECT_EQ(r["bytes"], a.size());
        EXPECT_EQ(s.opened, static_cast<int>(c.reads.size()));
        EXPECT_EQ(s.freed, s.opened);
        EXPECT_EQ(s.selectors, std::vector<DWORD>(c.reads.size(), 0xFFFF));
        // Chunks of 65,536 bytes, the last one only what is still missing, first through the
        // lead-in (352,800 bytes) and then through the hidden audio; the stream's end is never
        // asked for once the count is reached.
        EXPECT_EQ(std::vector<DWORD>(s.requests.begin(), s.requests.begin() + 10),
                  (std::vector<DWORD>{65536, 65536, 65536, 65536, 65536, 352800 - 5 * 65536, 65536, 65536, 65536,
                                      200000 - 3 * 65536}));
        EXPECT_EQ(s.requests.size(), 10 * c.reads.size());
        EXPECT_EQ(enctest::decoded_md5(r["path"].get<std::string>()), enctest::md5_hex(a));
    }
}

// The lead-in that the pregap stream delivers first is never taken for hidden audio, even when a
// drive hands back sound there: only the pregap beyond it is tested and kept.
TEST_F(HiddenTrack, TheLeadInIsNeverHiddenAudio) {
    const std::string loud_lead_in = pcm(kLeadIn * kSector / 2, 3000);
    const std::string silent = pcm(75 * kSector / 2, 0);
    struct Case {
        const char* name;
        std::string stream;
        int64_t pregap;
        const char* report;
        int opened;
    };
    const Case cases[] = {
        {"a pregap of the lead-in alone", loud_lead_in, kLeadIn * kSector, R"({"status":"not-present"})", 0},
        {"silence beyond the lead-in", loud_lead_in + silent, (kLeadIn + 75) * kSector,
         R"({"status":"silence","analysis":{"active":false,"peak":0,"rms":0.0,"nonzero_samples":0},"bytes":176400})", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedCd s({c.stream}, {true});
        TempDir out;
        const ordered_json features{{"htoa_pregap_bytes", c.pregap}};
        EXPECT_EQ(ht::extract_htoa_if_present(s.cd, s.bass, 0, &features, out.path()).dump(), c.report);
        EXPECT_EQ(s.opened, c.opened);
        EXPECT_EQ(s.freed, s.opened);
        EXPECT_TRUE(fs::is_empty(out.path()));
    }
}

// A read of the pregap is exactly the pregap's length: a stream that ends before it, or reports
// more, is no read, and nothing is written from it.
TEST_F(HiddenTrack, AReadOfAnotherLengthThanThePregapIsNoRead) {
    const int64_t delivered = (kLeadIn + 150) * kSector;
    struct Case {
        const char* name;
        int64_t asked;
        std::string reason;
    } cases[] = {
        {"the stream ends early", delivered + 100000, "CD stream ended early (705600/805600 bytes)"},
        {"the stream is longer", delivered - 4, "CD stream is longer than the track (705600/705596 bytes)"},
    };
    HtoaDisc d(150);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ordered_json features = d.features;
        features["htoa_pregap_bytes"] = c.asked;
        TempDir out;
        const ht::HtoaReport r = ht::extract_htoa_if_present(0, &features, out.path());
        EXPECT_EQ(r["status"], "unsupported") << r.dump();
        EXPECT_EQ(r["reason"], c.reason);
        EXPECT_TRUE(fs::is_empty(out.path()));
    }
}

TEST_F(HiddenTrack, BindingWithoutPregapSelector) {
    HtoaDisc d(150);
    pycda::Binding plain = *RealLibs::get().cd;
    plain.set_extras(pycda::Extras::none());
    ASSERT_FALSE(plain.BASS_CD_TRACK_PREGAP_opt);
    TempDir out;
    // 4294967295 names no track of our drives: the first read cannot open.
    const ht::HtoaReport r = ht::extract_htoa_if_present(plain, RealLibs::get().bass(), 0, &d.features, out.path());
    EXPECT_EQ(r["status"], "unsupported");
    EXPECT_EQ(r["reason"].get<std::string>().rfind("Could not open CD track 4294967296 (BASS error ", 0), 0u)
        << r.dump();
    EXPECT_TRUE(fs::is_empty(out.path()));
}

// The encoder failing: its own error text is the reason, and no file stays at the path.
TEST_F(HiddenTrack, EncoderFailures) {
    struct Case {
        const char* name;
        std::string script;
        std::string reason;
    };
    const Case cases[] = {
        {"exit 1 after a partial file",
         "for a; do out=\"$a\"; done\nprintf 'junk' > \"$out\"\n/bin/cat > /dev/null\n"
         "printf 'Disk full \\377\\n' >&2\nexit 1\n",
         "Disk full \xEF\xBF\xBD\n"},
        // The file is the program's own from the start: one the encoder never wrote is empty.
        {"exit 0 without writing", "/bin/cat > /dev/null\nexit 0\n",
         "Encoded file failed full decode verification: the FLAC stream did not decode to its end "
         "(FLAC__STREAM_DECODER_END_OF_STREAM)"},
        {"killed by a signal", "/bin/cat > /dev/null\nkill -9 $$\n", ""},
    };
    HtoaDisc d(150);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        enctest::ProgramDir prog;
        prog.script("ffmpeg", c.script);
        TempDir out;
        const ht::HtoaReport r = ht::extract_htoa_if_present(0, &d.features, out.path());
        EXPECT_EQ(r.dump(), ordered_json({{"status", "encode-failed"}, {"reason", c.reason}}).dump());
        EXPECT_TRUE(fs::is_directory(out.path() / "Hidden audio"));
        EXPECT_TRUE(fs::is_empty(out.path() / "Hidden audio"));
    }
}

// An encoder that exits with status 0 is not enough: a file that does not decode to exactly the
// accepted read, or an encoder that wrote an error line, gives "encode-failed" and no file.
TEST_F(HiddenTrack, AFileThatDoesNotDecodeToTheReadIsNotVerifiedAudio) {
    struct Case {
        const char* name;
        std::string script;
        std::string reason;  // its start
    };
    HtoaDisc d(150);
    const std::string expected = d.hidden_audio(150);
    const std::string wanted = "Encoded audio does not match the accepted audio: expected " +
                               std::to_string(expected.size()) + " bytes (CRC32 " + ht::crc_hex(crc_of(expected)) +
                               "), decoded ";
    const Case cases[] = {
        {"a 0-byte file", "for a; do out=\"$a\"; done\n/bin/cat > /dev/null\n: > \"$out\"\nexit 0\n",
         "Encoded file failed full decode verification: "},
        {"part of the audio", "/usr/bin/head -c 100000 | /usr/bin/ffmpeg \"$@\"\n/bin/cat > /dev/null\nexit 0\n",
         wanted + "100000 bytes"},
        {"an error line", "/usr/bin/ffmpeg \"$@\"\necho 'Error writing trailer of x: No space left on device' >&2\n",
         "Error writing trailer of x: No space left on device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        enctest::ProgramDir prog;
        prog.script("ffmpeg", c.script);
        TempDir out;
        const ht::HtoaReport r = ht::extract_htoa_if_present(0, &d.features, out.path());
        EXPECT_EQ(r["status"], "encode-failed") << r.dump();
        const std::string reason = r.value("reason", "");
        EXPECT_EQ(reason.substr(0, c.reason.size()), c.reason) << reason;
        EXPECT_TRUE(fs::is_empty(out.path() / "Hidden audio"));
    }
}

TEST_F(HiddenTrack, HangingEncoderIsStopped) {
    HtoaDisc d(150);
    enctest::ProgramDir prog;
    prog.script("ffmpeg", "for a; do out=\"$a\"; done\nprintf 'x' > \"$out\"\n/bin/cat > /dev/null\n"
                          "echo 'still busy' >&2\nexec /bin/sleep 60\n");
    TempDir out;
    ht::ExtractOptions opts;
    opts.encoder_base = std::chrono::milliseconds(1000);
    opts.encoder_per_mib = std::chrono::milliseconds(0);
    const ht::HtoaReport r =
        ht::extract_htoa_if_present(pycda::get(), pybass::get(), 0, &d.features, out.path(), {}, opts);
    EXPECT_EQ(r["status"], "encode-failed");
    EXPECT_EQ(r["reason"], "still busy\nThe encoder did not finish within 1 seconds.");
    EXPECT_TRUE(fs::is_empty(out.path() / "Hidden audio"));
}

TEST_F(HiddenTrack, MissingEncoderFailsTheCaller) {
    HtoaDisc d(150);
    enctest::ProgramDir prog(true);  // no ffmpeg anywhere
    TempDir out;
    EXPECT_THROW(ht::extract_htoa_if_present(0, &d.features, out.path()), kerv::OsError);
}

TEST_F(HiddenTrack, ExistingFileIsReplaced) {
    HtoaDisc d(150);
    TempDir out;
    const fs::path file = out.path() / "Hidden audio" / "00 - Hidden track before Track 1.flac";
    fs::create_directories(file.parent_path());
    enctest::write_file(file, "an older file");
    const ht::HtoaReport r = ht::extract_htoa_if_present(0, &d.features, out.path());
    ASSERT_EQ(r["status"], "verified-audio") << r.dump();
    EXPECT_EQ(enctest::decoded_md5(file), enctest::md5_hex(d.hidden_audio(150)));
}

// A link at the hidden track's name, there before the rip or put there while the encoder runs, is
// never written through: the file outside the folder stays as it was, and the checked file
// replaces the link.
TEST_F(HiddenTrack, ALinkAtItsNameIsNeverWrittenThrough) {
    HtoaDisc d(150);
    for (const bool during_the_run : {false, true}) {
        SCOPED_TRACE(during_the_run ? "put there while the encoder runs" : "there before the rip");
        TempDir out, elsewhere;
        enctest::ProgramDir prog;
        const fs::path file = out.path() / "Hidden audio" / "00 - Hidden track before Track 1.flac";
        const fs::path victim = elsewhere.path() / "victim";
        enctest::write_file(victim, "keep me");
        fs::create_directories(file.parent_path());
        if (during_the_run) {
            enctest::planting_ffmpeg(prog, file, victim);
        } else {
            fs::create_symlink(victim, file);
            prog.system("ffmpeg");
        }
        const ht::HtoaReport r = ht::extract_htoa_if_present(0, &d.features, out.path());
        EXPECT_TRUE(enctest::read_file(victim) == "keep me");
        ASSERT_EQ(r["status"], "verified-audio") << r.dump();
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
        EXPECT_EQ(enctest::decoded_md5(file), enctest::md5_hex(d.hidden_audio(150)));
    }
}

// While the encoder writes, nothing is at the hidden track's name (a program killed then leaves
// no file there that looks finished), and the folder is never entered through a link at its name.
TEST_F(HiddenTrack, NothingIsAtItsNameUntilItIsCheckedAndItsFolderIsNeverALink) {
    HtoaDisc d(150);
    TempDir out, elsewhere;
    enctest::ProgramDir prog;
    const fs::path file = out.path() / "Hidden audio" / "00 - Hidden track before Track 1.flac";
    const fs::path seen = elsewhere.path() / "seen";
    prog.script("ffmpeg", "[ -e '" + file.string() + "' ] && echo there >> '" + seen.string() + "'\n"
                          "exec /usr/bin/ffmpeg \"$@\"\n");
    const ht::HtoaReport r = ht::extract_htoa_if_present(0, &d.features, out.path());
    ASSERT_EQ(r["status"], "verified-audio") << r.dump();
    EXPECT_FALSE(fs::exists(seen));
    EXPECT_FALSE(fs::exists(file.parent_path() / "00 - Hidden track before Track 1.part"));

    TempDir linked;
    fs::create_directory_symlink(elsewhere.path(), linked.path() / "Hidden audio");
    EXPECT_THROW(ht::extract_htoa_if_present(0, &d.features, linked.path()), kerv::OsError);
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere.path()), fs::directory_iterator()), 0);
}
