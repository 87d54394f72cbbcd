// Physical disc inspection against fake bindings and virtual discs.
#include <gtest/gtest.h>

#include "cd/kerv_disc.h"
#include "cd_test_util.h"

using kerv_disc::DiscFeatures;
using kerv_disc::IndexEntry;
using kerv_disc::TocEntry;
using Tracks = std::vector<wxg::TrackRecord>;

namespace {

// A binding of a test: a table of entries (track, adrcon, lba), pregaps, index points and IDs.
struct FakeDisc {
    // Answered for mode 0. It holds table numbers, which count from 1, while the pregaps, indexes
    // and ISRCs below are keyed by zero-based physical track.
    std::vector<TocEntry> toc;
    int toc_size_override = -1;  // bytes of `size` when >= 0
    bool toc_ok = true;
    std::map<DWORD, DWORD> pregaps;
    std::map<DWORD, std::vector<IndexEntry>> indexes;
    std::map<DWORD, std::string> ids;
    // Filled in call order, so a test can tell which tracks were asked about and that none were
    // when no tracks are listed.
    std::vector<DWORD> pregap_queries;
    pycda::Binding cd;

    FakeDisc() {
        // The lambdas capture this, so a FakeDisc must stay where it was built: a copy's binding
        // would still read the first object's tables.
        cd.GetTOC = [this](DWORD, DWORD mode, BASS_CD_TOC* out) {
            *out = {};
            std::vector<TocEntry> entries;
            if (mode == 0) {
                if (!toc_ok) return false;
                entries = toc;
            } else {
                // A mode other than 0 is taken as 0x200 plus the zero-based track: 0x201 looks up
                // indexes[1]. The subtraction is unsigned, so a smaller mode wraps to a huge key
                // and finds nothing.
                auto it = indexes.find(mode - 0x200);
                if (it == indexes.end()) return false;
                // The index number travels in the record's track field, because index points and
                // tracks share one record layout.
                for (const auto& i : it->second) entries.push_back({i.index, 1, i.lba});
            }
            // The record has room for 100 entries; further ones are not written, though the size
            // below still counts them.
            for (size_t i = 0; i < entries.size() && i < 100; ++i) {
                out->tracks[i].track = static_cast<uint8_t>(entries[i].track);
                out->tracks[i].adrcon = static_cast<uint8_t>(entries[i].adrcon);
                out->tracks[i].lba = static_cast<DWORD>(entries[i].lba);
            }
            // Eight bytes per entry, so 14 entries give 112. The override makes the size disagree
            // with what was written.
            out->size = static_cast<uint16_t>(toc_size_override >= 0 ? toc_size_override : entries.size() * 8);
            return true;
        };
        cd.GetTrackPregap = [this](DWORD, DWORD t) {
            pregap_queries.push_back(t);
            auto it = pregaps.find(t);
            // All bits set is the failure value; an inspection must leave such a track out of
            // pregap_bytes.
            return it == pregaps.end() ? 0xFFFFFFFFu : it->second;
        };
        cd.GetID = [this](DWORD, DWORD sel) -> std::optional<std::string> {
            auto it = ids.find(sel);
            if (it == ids.end()) return std::nullopt;
            return it->second;
        };
    }
};

discmaker::TrackSpec track(int sectors) {
    discmaker::TrackSpec t;
    t.sectors = sectors;
    return t;
}

// Builds records that hold nothing but track_index, the zero-based physical track number, in the
// order given.
Tracks listed(std::initializer_list<int> physical) {
    Tracks t;
    for (int p : physical) t.push_back({{"track_index", p}});
    return t;
}

}  // namespace

TEST(InspectDisc, AudioDataAndPreEmphasisFromTheTable) {
    FakeDisc f;
    // Bit 0 of adrcon marks pre-emphasis and bit 2 marks data, so 0x11 on track 3 is audio with
    // pre-emphasis.
    for (int n = 1; n <= 12; ++n) f.toc.push_back({n, n == 3 ? 0x11 : 0x10, n * 1000});
    // 0x15 sets both bits, which is why track 13 appears under data_tracks and under
    // pre_emphasis_tracks.
    f.toc.push_back({13, 0x15, 13000});
    // Entry 170 is the lead-out. It stays in toc_entries, making 12 + 1 + 1 = 14, but is in
    // neither track list although its data bit is set.
    f.toc.push_back({170, 0x14, 14000});
    const DiscFeatures d = kerv_disc::inspect_disc_features(f.cd, 0, nullptr);
    EXPECT_EQ(d.toc_entries.size(), 14u);
    EXPECT_EQ(d.toc_entries.back(), (TocEntry{170, 0x14, 14000}));
    EXPECT_EQ(d.audio_tracks, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(d.data_tracks, std::vector<int>{13});
    EXPECT_EQ(d.pre_emphasis_tracks, (std::vector<int>{3, 13}));
    EXPECT_TRUE(d.mixed_mode);
    // No tracks listed: nothing per track, the disc-wide steps still run.
    EXPECT_TRUE(d.pregap_bytes.empty() && d.indexes.empty() && d.isrc.empty());
    EXPECT_TRUE(f.pregap_queries.empty());
    EXPECT_EQ(d.subchannel_available, std::nullopt);
}

TEST(InspectDisc, TableFailureAndOversizedTable) {
    FakeDisc f;
    f.toc = {{1, 0x10, 0}, {170, 0x10, 500}};
    f.toc_ok = false;
    // Selector 1 answers the UPC. It is still read after the table fails, so one failing step must
    // not end the inspection.
    f.ids[1] = "0123456789012";
    DiscFeatures d = kerv_disc::inspect_disc_features(f.cd, 0, listed({0}));
    EXPECT_TRUE(d.toc_entries.empty() && d.audio_tracks.empty() && d.data_tracks.empty());
    EXPECT_FALSE(d.mixed_mode);
    EXPECT_EQ(d.upc, "0123456789012");

    FakeDisc big;
    for (int n = 1; n <= 99; ++n) big.toc.push_back({n, 0x10, n});
    big.toc.push_back({170, 0x10, 1000});
    // 960 bytes claim 120 entries; the reader has to stop at the 100 the record can hold rather
    // than trust the size.
    big.toc_size_override = 120 * 8;  // claims more than the record holds
    d = kerv_disc::inspect_disc_features(big.cd, 0, nullptr);
    EXPECT_EQ(d.toc_entries.size(), 100u);
}

TEST(InspectDisc, PregapsAndHiddenTrackPossibility) {
    struct Case {
        // Pregap lengths in bytes by zero-based track, as the fake binding returns them.
        std::map<DWORD, DWORD> pregaps;
        std::initializer_list<int> tracks;
        bool possible;
        int64_t htoa;
        std::map<int, int64_t> recorded;
    };
    // The lead-in is 150 sectors of 2352 bytes, 352800 in all, and only a longer first pregap
    // counts: 355152 is 151 sectors. In the fourth case the failed read leaves htoa at 0, and
    // track 1's pregap of 0 is not recorded either.
    const Case cases[] = {
        // An ordinary disc: the first pregap is the lead-in alone, which is never hidden audio.
        {{{0, 352800}, {1, 4704}}, {0, 1}, false, 352800, {{0, 352800}, {1, 4704}}},
        {{{0, 352799}}, {0, 1}, false, 352799, {{0, 352799}}},
        // One sector beyond the lead-in.
        {{{0, 355152}}, {0, 1}, true, 355152, {{0, 355152}}},
        {{{0, 0xFFFFFFFFu}, {1, 0}}, {0, 1}, false, 0, {}},
        // The refresh skipped physical track 0: the first listed track decides.
        {{{0, 999999}, {1, 400000}}, {1, 2}, true, 400000, {{1, 400000}}},
    };
    for (const Case& c : cases) {
        // A new fake for each case, so no pregap carries over from the case before.
        FakeDisc f;
        f.pregaps = c.pregaps;
        const DiscFeatures d = kerv_disc::inspect_disc_features(f.cd, 0, listed(c.tracks));
        EXPECT_EQ(d.htoa_possible, c.possible);
        EXPECT_EQ(d.htoa_pregap_bytes, c.htoa);
        EXPECT_EQ(d.pregap_bytes, c.recorded);
    }
}

TEST(InspectDisc, RecordsWithoutTrackIndexStandForTheirPosition) {
    FakeDisc f;
    // Two empty objects: the first stands for physical track 0 and the second for 1, as the
    // queries show.
    Tracks t = {wxg::TrackRecord::object(), wxg::TrackRecord::object()};
    kerv_disc::inspect_disc_features(f.cd, 0, t);
    EXPECT_EQ(f.pregap_queries, (std::vector<DWORD>{0, 1}));
    // The fallback to the position is for a missing track_index only; one of the wrong type
    // throws.
    Tracks bad = {{{"track_index", "two"}}};
    EXPECT_THROW(kerv_disc::inspect_disc_features(f.cd, 0, bad), std::invalid_argument);
    Tracks not_record = {wxg::TrackRecord(5)};
    EXPECT_THROW(kerv_disc::inspect_disc_features(f.cd, 0, not_record), std::invalid_argument);
}

TEST(InspectDisc, IdentifiersThroughGetIdAndTheOptionalOperations) {
    FakeDisc f;
    // 0xFF can't occur in UTF-8, so it comes out as the three bytes EF BF BD, which encode U+FFFD.
    f.ids[1] = std::string("12\xff", 3);
    // ISRC selectors start at 0x100 and add the zero-based track, so this one belongs to track 1.
    f.ids[0x100 + 1] = "USABC1234567";
    f.indexes[1] = {{0, 100}, {1, 150}, {2, 300}};
    DiscFeatures d = kerv_disc::inspect_disc_features(f.cd, 0, listed({0, 1}));
    EXPECT_EQ(d.upc, "12\xEF\xBF\xBD");  // invalid bytes become replacement characters
    EXPECT_EQ(d.isrc, (std::map<int, std::string>{{1, "USABC1234567"}}));
    EXPECT_EQ(d.indexes, (std::map<int, std::vector<IndexEntry>>{{1, {{0, 100}, {1, 150}, {2, 300}}}}));
    EXPECT_TRUE(d.cdtext.empty());

    f.cd.get_id = [](DWORD, DWORD) -> std::optional<std::string> { return ""; };
    // Once set, get_isrc is used in place of GetID. Track 1 throws here and ends up with no ISRC,
    // although GetID still holds one for it: a failure costs that track its entry, without a
    // fallback and without ending the inspection.
    f.cd.get_isrc = [](DWORD, DWORD t) -> std::optional<std::string> {
        if (t == 1) throw std::runtime_error("drive gone");
        return "GBXYZ0000001";
    };
    f.cd.get_cdtext = [](DWORD) { return pycda::CdText{{"TITLE0", "Album"}}; };
    f.cd.get_info = [](DWORD) {
        pycda::CdInfo info;
        // The drive reports exactly the bit that RWFLAG_READSUBCHANNEL names below, so the answer
        // is true.
        info.rwflags = 0x4000000;
        return std::optional<pycda::CdInfo>(info);
    };
    f.cd.RWFLAG_READSUBCHANNEL = 0x4000000;
    d = kerv_disc::inspect_disc_features(f.cd, 0, listed({0, 1}));
    EXPECT_EQ(d.upc, "");
    EXPECT_EQ(d.isrc, (std::map<int, std::string>{{0, "GBXYZ0000001"}}));
    EXPECT_EQ(d.cdtext, (pycda::CdText{{"TITLE0", "Album"}}));
    EXPECT_EQ(d.subchannel_available, true);
    // Without the constant there is no bit to test, so the result is unknown rather than false,
    // even though get_info still answers.
    f.cd.RWFLAG_READSUBCHANNEL.reset();
    EXPECT_EQ(kerv_disc::inspect_disc_features(f.cd, 0, nullptr).subchannel_available, std::nullopt);
}

TEST(InspectDisc, JsonRoundTripWithDecimalKeys) {
    FakeDisc f;
    f.toc = {{1, 0x11, 0}, {170, 0x10, 500}};
    f.pregaps = {{0, 352800}};
    f.indexes[0] = {{1, 0}};
    f.ids[0x100] = "USABC1234567";
    const DiscFeatures d = kerv_disc::inspect_disc_features(f.cd, 0, listed({0}));
    const auto j = d.to_json();
    std::vector<std::string> keys;
    // Iteration order is compared too, so reordering the fields in to_json breaks this test.
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"pre_emphasis_tracks", "pregap_bytes", "htoa_possible",
                                              "htoa_pregap_bytes", "toc_entries", "indexes", "isrc", "upc",
                                              "cdtext", "mixed_mode", "data_tracks", "audio_tracks",
                                              "subchannel_available"}));
    // JSON object keys are strings, so the integer track 0 becomes "0" and from_json has to turn
    // it back into a number.
    EXPECT_EQ(j["pregap_bytes"]["0"], 352800);
    EXPECT_EQ(j["isrc"]["0"], "USABC1234567");
    EXPECT_EQ(j["indexes"]["0"][0]["index"], 1);
    EXPECT_EQ(j["toc_entries"][1]["track"], 170);
    EXPECT_TRUE(j["subchannel_available"].is_null());
    EXPECT_EQ(DiscFeatures::from_json(j), d);
    // Two inspections give independent records.
    DiscFeatures a = kerv_disc::inspect_disc_features(f.cd, 0, nullptr);
    DiscFeatures b = kerv_disc::inspect_disc_features(f.cd, 0, nullptr);
    a.audio_tracks.push_back(99);
    EXPECT_NE(a.audio_tracks, b.audio_tracks);
}

TEST(InspectVirtualDisc, MixedModeDisc) {
    cdtest::RealLibs::get();
    cdtest::VirtualDrives v;
    discmaker::DiscSpec spec;
    for (int i = 0; i < 12; ++i) spec.tracks.push_back(track(150));
    spec.tracks.push_back(track(300));
    spec.tracks.back().data = true;
    cdtest::one_drive(v, spec);
    // This overload takes no binding, unlike the calls on the fake. The table covers the whole
    // disc even though only three tracks are listed: 12 audio, one data and the lead-out.
    const DiscFeatures d = kerv_disc::inspect_disc_features(0, listed({0, 1, 2}));
    EXPECT_EQ(d.toc_entries.size(), 14u);
    EXPECT_EQ(d.toc_entries.back().track, 170);
    EXPECT_EQ(d.audio_tracks.size(), 12u);
    EXPECT_EQ(d.data_tracks, std::vector<int>{13});
    EXPECT_TRUE(d.mixed_mode);
}

TEST(InspectVirtualDisc, PreEmphasisIsrcUpcCdTextAndPregaps) {
    cdtest::RealLibs::get();
    cdtest::VirtualDrives v;
    discmaker::DiscSpec spec;
    spec.catalog = "0724384260927";
    spec.title = "Album";
    spec.performer = "Band";
    // These sectors come on top of the 150 of the lead-in: 225 × 2352 = 529200 bytes, above the
    // 352800 limit, so hidden audio is possible.
    spec.hidden_audio_sectors = 75;
    spec.tracks = {track(300), track(300), track(300)};
    spec.tracks[0].isrc = "USABC9900001";
    spec.tracks[0].title = "One";
    spec.tracks[1].pre_emphasis = true;
    spec.tracks[1].pregap_sectors = 10;
    // Puts INDEX 02 50 sectors after INDEX 01, the distance checked below.
    spec.tracks[1].extra_indexes = {50};
    spec.tracks[2].isrc = "USABC9900003";
    cdtest::one_drive(v, spec);
    const Tracks tracks = listed({0, 1, 2});

    // The first pass has the optional operations and the second has none. Everything outside the
    // if below must come out the same both ways.
    for (bool extras : {true, false}) {
        SCOPED_TRACE(extras);
        pycda::Binding b = pycda::get();
        if (!extras) b.set_extras(pycda::Extras::none());
        const DiscFeatures d = kerv_disc::inspect_disc_features(b, 0, tracks);
        // Track numbers from the table count from 1, so spec.tracks[1] is 2 here but 1 as a key of
        // pregap_bytes and indexes.
        EXPECT_EQ(d.pre_emphasis_tracks, std::vector<int>{2});
        EXPECT_EQ(d.upc, "0724384260927");
        EXPECT_EQ(d.isrc, (std::map<int, std::string>{{0, "USABC9900001"}, {2, "USABC9900003"}}));
        EXPECT_EQ(d.htoa_pregap_bytes, (150 + 75) * 2352);
        EXPECT_TRUE(d.htoa_possible);
        EXPECT_EQ(d.pregap_bytes.at(1), 10 * 2352);
        // Asserted, not expected, because the at(1) calls and the subscripts that follow need the
        // entry and its three points.
        ASSERT_TRUE(d.indexes.contains(1));
        ASSERT_EQ(d.indexes.at(1).size(), 3u);  // INDEX 00, 01, 02
        EXPECT_EQ(d.indexes.at(1)[2].index, 2);
        EXPECT_EQ(d.indexes.at(1)[2].lba - d.indexes.at(1)[1].lba, 50);
        if (extras) {
            EXPECT_EQ(d.cdtext.at("TITLE0"), "Album");
            EXPECT_EQ(d.cdtext.at("PERFORMER0"), "Band");
            EXPECT_EQ(d.cdtext.at("TITLE1"), "One");
            // Whether the drive can read subchannels is left open; only the presence of an answer
            // is checked.
            EXPECT_TRUE(d.subchannel_available.has_value());
        } else {
            EXPECT_TRUE(d.cdtext.empty());
            EXPECT_EQ(d.subchannel_available, std::nullopt);
        }
    }
}
