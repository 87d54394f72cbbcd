// What the virtual drives tell about a disc: TOC, index points, pregaps, CD-Text, ISRC, UPC and
// the disc identifiers.
#include <discid/discid.h>

#include <map>

#include "virtual_cd.h"

namespace {

using discmaker::audio_track;
using discmaker::DiscSpec;
// One audio sector: 588 stereo frames of 4 bytes, 1/75 of a second. The 64-bit type keeps products
// with sector counts from overflowing an int.
constexpr int64_t kSector = 2352;

// Tests on this fixture run once for each backend named at the end of the file, and cdio() tells
// them where to expect less. A test that changes a property of the virtual drive uses
// CdDiscVirtual instead and runs once.
class CdDisc : public CdBackends {};
using CdDiscVirtual = VirtualCd;

// Twelve audio tracks and a data track after its session gap (an enhanced CD).
DiscSpec enhanced() {
    DiscSpec d;
    d.name = "enhanced";
    // Each track has its own length, 20 to 31 sectors, and the fifth has a gap of 8, so a mixed-up
    // track or a dropped gap shows in the start addresses.
    for (int i = 0; i < 12; ++i) d.tracks.push_back(audio_track(20 + i, i == 4 ? 8 : 0));
    d.tracks[2].pre_emphasis = true;
    d.tracks[3].copy_permitted = true;
    discmaker::TrackSpec data = audio_track(40, 30);
    data.data = true;
    d.tracks.push_back(data);
    return d;
}

std::vector<BASS_CD_TOC_TRACK> entries(const BASS_CD_TOC& toc) {
    // toc.size counts bytes of entries, so 112 bytes give 14 entries. The cap of 100 keeps the
    // copy within bounds if the size is wrong.
    size_t n = std::min<size_t>(toc.size / sizeof(BASS_CD_TOC_TRACK), 100);
    return {toc.tracks, toc.tracks + n};
}

TEST_P(CdDisc, TableOfContentsOfAnEnhancedCd) {
    DiscSpec disc = enhanced();
    use_disc(disc);
    const auto layout = discmaker::disc_layout(disc);
    BASS_CD_TOC toc{};
    ASSERT_TRUE(L.BASS_CD_GetTOC(0, 0, &toc)) << L.BASS_ErrorGetCode();
    auto e = entries(toc);
    // Thirteen tracks and the closing lead-out entry, which toc.last does not count.
    ASSERT_EQ(e.size(), 14u);
    EXPECT_EQ(toc.size, 14 * 8);
    EXPECT_EQ(toc.first, 1);
    EXPECT_EQ(toc.last, 13);
    EXPECT_EQ(e[0].lba, 0u);  // track 1 of an ordinary disc at LBA 0
    for (int k = 0; k < 13; ++k) {
        EXPECT_EQ(e[size_t(k)].track, k + 1);
        EXPECT_EQ(e[size_t(k)].lba, DWORD(layout[size_t(k)].index01));
        // k counts from 0: 12 is the data track, while 2 and 3 are the tracks that enhanced()
        // flags.
        EXPECT_EQ((e[size_t(k)].adrcon & BASS_CD_TOC_CON_DATA) != 0, k == 12) << "track " << k + 1;
        EXPECT_EQ((e[size_t(k)].adrcon & BASS_CD_TOC_CON_PRE) != 0, k == 2);
        EXPECT_EQ((e[size_t(k)].adrcon & BASS_CD_TOC_CON_COPY) != 0, k == 3);
    }
    // 170 (0xAA) is the track number that the CD standards give to the lead-out. Its address is
    // the end of the image.
    EXPECT_EQ(e[13].track, 170);
    EXPECT_EQ(e[13].lba, DWORD(discmaker::image_sector_count(disc)));
    EXPECT_EQ(L.BASS_CD_GetTracks(0), 13u);

    // The last audio track ends where the data track's gap begins.
    EXPECT_EQ(L.BASS_CD_GetTrackLength(0, 11), DWORD((layout[12].start - layout[11].index01) * kSector));
    // Stream and length calls count tracks from 0. Track 12 exists but holds data, while 13 is
    // past the end, and the two get different errors.
    EXPECT_EQ(L.BASS_CD_StreamCreate(0, 12, BASS_STREAM_DECODE), 0u);
    EXPECT_EQ(L.BASS_ErrorGetCode(), BASS_ERROR_NOTAUDIO);
    EXPECT_EQ(L.BASS_CD_StreamCreate(0, 13, BASS_STREAM_DECODE), 0u);
    EXPECT_EQ(L.BASS_ErrorGetCode(), BASS_ERROR_CDTRACK);
    EXPECT_EQ(L.BASS_CD_GetTrackLength(0, 13), 0xFFFFFFFFu);
    EXPECT_EQ(L.BASS_ErrorGetCode(), BASS_ERROR_CDTRACK);
}

TEST_P(CdDisc, IndexPointsAndPregaps) {
    DiscSpec d;
    d.name = "idx";
    d.tracks = {audio_track(30), audio_track(40, 12), audio_track(20)};
    d.tracks[1].extra_indexes = {10, 25};
    use_disc(d);
    BASS_CD_TOC toc{};
    // Adding 1 picks the second track. In this mode the entries, first and last carry index
    // numbers instead of track numbers.
    ASSERT_TRUE(L.BASS_CD_GetTOC(0, BASS_CD_TOC_INDEX + 1, &toc));
    auto e = entries(toc);
    // The image driver reports INDEX 00 and 01 only; later index points are not offered.
    const size_t n = cdio() ? 2 : 4;
    ASSERT_EQ(e.size(), n);
    EXPECT_EQ(toc.first, 0);
    EXPECT_EQ(toc.last, n - 1);
    const int numbers[] = {0, 1, 2, 3};
    // Track 1 fills sectors 0 to 29, so the gap (INDEX 00) starts at 30 and INDEX 01 at 30 + 12 =
    // 42. The extra indexes count from INDEX 01: 42 + 10 = 52 and 42 + 25 = 67.
    const DWORD lbas[] = {30, 42, 52, 67};
    for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(e[i].track, numbers[i]);
        EXPECT_EQ(e[i].lba, lbas[i]);
    }
    EXPECT_EQ(L.BASS_CD_GetTrackPregap(0, 1), DWORD(12 * kSector));
    EXPECT_EQ(L.BASS_CD_GetTrackPregap(0, 2), 0u);
    EXPECT_EQ(L.BASS_CD_GetTrackPregap(0, 0), 352800u);  // two seconds before LBA 0
}

TEST_P(CdDisc, PregapStreamOfAnOrdinaryDiscIsTwoSecondsOfSilence) {
    use_disc(discmaker::simple_disc(2, 30));
    std::string pcm = read_track(BASS_CD_TRACK_PREGAP);
    ASSERT_EQ(pcm.size(), 352800u);
    EXPECT_EQ(pcm.find_first_not_of('\0'), std::string::npos);
}

TEST_P(CdDisc, PregapStreamCarriesHiddenAudio) {
    DiscSpec d = discmaker::simple_disc(2, 30);
    d.name = "htoa";
    // The hidden audio lies between LBA 0 and track 1, which therefore starts at LBA 75.
    d.hidden_audio_sectors = 75;
    use_disc(d);
    const std::string bin = slurp(dir.path() / "htoa" / "htoa.bin");
    EXPECT_EQ(L.BASS_CD_GetTrackPregap(0, 0), DWORD((150 + 75) * kSector));
    std::string pcm = read_track(BASS_CD_TRACK_PREGAP);
    ASSERT_EQ(int64_t(pcm.size()), (150 + 75) * kSector);
    // The 150 sectors before LBA 0 are not in the image and read as silence. The image's first 75
    // sectors follow them.
    EXPECT_EQ(pcm.substr(0, 352800).find_first_not_of('\0'), std::string::npos);
    EXPECT_TRUE(pcm.substr(352800) == bin.substr(0, 75 * kSector));
    BASS_CD_TOC toc{};
    ASSERT_TRUE(L.BASS_CD_GetTOC(0, 0, &toc));
    EXPECT_EQ(toc.tracks[0].lba, 75u);
}

// Splits the CD-Text list ("TAG=value" strings ending with an empty one).
std::map<std::string, std::string> cdtext(const char* p) {
    std::map<std::string, std::string> out;
    // Each step skips a string and its terminator, and the empty string ends the list. A null list
    // gives an empty map, so missing CD-Text shows up as a failed comparison.
    for (; p && *p; p += std::strlen(p) + 1) {
        std::string s = p;
        auto eq = s.find('=');
        // Only the first '=' splits, so a value may contain more of them.
        out[s.substr(0, eq)] = s.substr(eq + 1);
    }
    return out;
}

DiscSpec tagged() {
    // Tags are left out on purpose in places: track 2 has no title and track 1 no ISRC, so the
    // test also sees that absent values are not made up.
    DiscSpec d = discmaker::simple_disc(3, 20);
    d.name = "tagged";
    d.title = "Night Songs";
    d.performer = "The Kervs";
    d.genre = "Ambient";
    d.catalog = "0724384960650";
    d.tracks[0].title = "Dusk";
    d.tracks[0].performer = "Ann";
    d.tracks[2].title = "Dawn";
    d.tracks[1].isrc = "GBAYE6700012";
    return d;
}

TEST_P(CdDisc, CdTextIsrcAndUpc) {
    use_disc(tagged());
    auto text = cdtext(L.BASS_CD_GetID(0, BASS_CDID_TEXT));
    // In CD-Text tags 0 is the disc and tracks count from 1, whereas the number added to
    // BASS_CDID_ISRC below counts from 0.
    std::map<std::string, std::string> want{{"TITLE0", "Night Songs"}, {"PERFORMER0", "The Kervs"},
                                            {"GENRE0", "Ambient"},     {"TITLE1", "Dusk"},
                                            {"PERFORMER1", "Ann"},     {"TITLE3", "Dawn"}};
    // REM GENRE is a cue sheet comment, not CD-Text: the image driver leaves it out.
    if (cdio()) want.erase("GENRE0");
    EXPECT_EQ(text, want);
    const char* upc = L.BASS_CD_GetID(0, BASS_CDID_UPC);
    ASSERT_NE(upc, nullptr);
    EXPECT_STREQ(upc, "0724384960650");
    const char* isrc = L.BASS_CD_GetID(0, BASS_CDID_ISRC + 1);
    ASSERT_NE(isrc, nullptr);
    EXPECT_STREQ(isrc, "GBAYE6700012");
    EXPECT_EQ(L.BASS_CD_GetID(0, BASS_CDID_ISRC + 0), nullptr);  // none on track 1
    // The disc has three tracks, so this null comes with a track error.
    EXPECT_EQ(L.BASS_CD_GetID(0, BASS_CDID_ISRC + 7), nullptr);
    EXPECT_EQ(L.BASS_ErrorGetCode(), BASS_ERROR_CDTRACK);
}

TEST_F(CdDiscVirtual, NoCdTextFromADriveThatCannotReadIt) {
    auto drive = drive_with(tagged());
    drive.cdtext = false;
    use_drives({drive});
    // The disc does carry CD-Text, so the null can be put down to the drive's setting.
    EXPECT_EQ(L.BASS_CD_GetID(0, BASS_CDID_TEXT), nullptr);
    BASS_CD_INFO info{};
    ASSERT_TRUE(L.BASS_CD_GetInfo(0, &info));
    EXPECT_FALSE(info.cdtext);
}

TEST_P(CdDisc, NoCdTextOnAPlainDisc) {
    use_disc(discmaker::simple_disc(2, 20));
    EXPECT_EQ(L.BASS_CD_GetID(0, BASS_CDID_TEXT), nullptr);
    EXPECT_EQ(L.BASS_CD_GetID(0, BASS_CDID_UPC), nullptr);
}

// The identifiers libdiscid computes for the same offsets (lead-out first, then the tracks).
struct Expected {
    std::string mb, freedb;
};
// offsets is taken by value because discid_put wants a pointer to non-const. If libdiscid refuses
// the numbers, both strings stay empty.
Expected libdiscid(int first, int last, std::vector<int> offsets) {
    DiscId* d = discid_new();
    Expected e;
    if (discid_put(d, first, last, offsets.data())) {
        // The returned strings belong to d, so they are copied before discid_free.
        e.mb = discid_get_id(d);
        e.freedb = discid_get_freedb_id(d);
    }
    discid_free(d);
    return e;
}

TEST_P(CdDisc, DiscIdentifiersAgreeWithLibdiscid) {
    DiscSpec d;
    d.name = "ids";
    d.tracks = {audio_track(3000), audio_track(4100, 150), audio_track(2500, 75), audio_track(6000)};
    use_disc(d);
    const auto layout = discmaker::disc_layout(d);
    // libdiscid counts from two seconds before LBA 0, hence the 150 added to each address. Here
    // the lead-out is 15825 + 150 = 15975.
    const int leadout = int(discmaker::image_sector_count(d)) + 150;
    std::vector<int> offsets = {leadout};
    for (auto& t : layout) offsets.push_back(int(t.index01) + 150);
    Expected want = libdiscid(1, 4, offsets);
    // Stops here if libdiscid refused the offsets, since there would be nothing to compare with.
    ASSERT_FALSE(want.mb.empty());

    const char* mb = L.BASS_CD_GetID(0, BASS_CDID_MUSICBRAINZ);
    ASSERT_NE(mb, nullptr);
    EXPECT_EQ(std::string(mb), want.mb);
    const char* cddb = L.BASS_CD_GetID(0, BASS_CDID_CDDB);
    ASSERT_NE(cddb, nullptr);
    // The CDDB string is the disc id, the track count, the track offsets and the length in
    // seconds: here the id, then 4 150 3300 7475 9975 213.
    std::string query = want.freedb + " 4";
    for (size_t k = 1; k < offsets.size(); ++k) query += " " + std::to_string(offsets[k]);
    query += " " + std::to_string(leadout / 75);
    EXPECT_EQ(std::string(cddb), query);
}

TEST_P(CdDisc, MusicBrainzIdOfAnEnhancedCdCoversTheAudioSession) {
    DiscSpec disc = enhanced();
    use_disc(disc);
    const auto layout = discmaker::disc_layout(disc);
    // The audio ends where the data track's gap starts: 306 sectors of audio plus the gap of 8
    // make 314, or 464 with the 150 added. Using the data track's INDEX 01 would count its
    // 30-sector gap as audio and change the id.
    std::vector<int> offsets = {int(layout[12].start) + 150};  // the audio session's lead-out
    for (int k = 0; k < 12; ++k) offsets.push_back(int(layout[size_t(k)].index01) + 150);
    const char* mb = L.BASS_CD_GetID(0, BASS_CDID_MUSICBRAINZ);
    ASSERT_NE(mb, nullptr);
    // The last track is given as 12, so the data track enters neither the count nor the offsets.
    EXPECT_EQ(std::string(mb), libdiscid(1, 12, offsets).mb);
}

INSTANTIATE_TEST_SUITE_P(Backends, CdDisc, ::testing::Values(Backend::Virtual, Backend::Cdio), backend_name);

}  // namespace
