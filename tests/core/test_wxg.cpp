/*
 * Checks the shared state record, its notification sound, the Base64 decoder and the conversion of
 * JSON values to text. The record tests work mostly on a SharedState of their own, because the
 * global one may have been changed elsewhere, and compare against a newly built one as the source
 * of defaults. Cover art is read as one object holding bytes and extension, which is what lets a
 * reader on another thread see a matching pair. The sound tests feed the global record's text
 * through the same decoder that the Base64 tests pin down with known values.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

#include "core/wxg.h"

using wxg::_text;
using wxg::SharedState;

namespace {

// U+FFFD, the replacement character, as its three UTF-8 bytes.
const std::string kFFFD = "\xEF\xBF\xBD";

nlohmann::json bytes(std::initializer_list<uint8_t> b) { return nlohmann::json::binary({b}); }

}  // namespace

// ---- The record ----

// A record as start-up creates it (g itself may have been written by other tests).
TEST(SharedState, FreshlyLoadedDefaults) {
    SharedState s;
    EXPECT_EQ(s.drive, 0);
    EXPECT_EQ(s.outputdir, "");
    EXPECT_EQ(s.outputformat, "flac");
    EXPECT_EQ(s.outputname, "%albumartist\\%album\\%discdir%tracknum - %name");
    // Each doubled backslash in the source is a single character in the text; the count makes sure
    // that two separators remain and not four.
    EXPECT_EQ(std::count(s.outputname.begin(), s.outputname.end(), '\\'), 2);
    EXPECT_EQ(s.disctitle, "Unknown Album");
    EXPECT_EQ(s.discartist, "Unknown Artist");
    EXPECT_EQ(s.discgenre, "");
    EXPECT_EQ(s.discyear, "");
    EXPECT_EQ(s.discnumber, 1);
    EXPECT_EQ(s.disctotal, 1);
    EXPECT_FALSE(s.othertitle.has_value());
    // An absent title becomes JSON false here, not null and not an empty text.
    EXPECT_EQ(s.othertitle_json(), false);
    EXPECT_EQ(s.musicbrainz_discid, "");
    EXPECT_EQ(s.musicbrainz_releaseid, "");
    EXPECT_EQ(s.musicbrainz_releasegroupid, "");
    EXPECT_EQ(s.musicbrainz_albumartistid, "");
    EXPECT_EQ(s.barcode, "");
    EXPECT_EQ(s.label, "");
    EXPECT_EQ(s.catalog_number, "");
    EXPECT_FALSE(s.compilation);
    EXPECT_EQ(s.cover_art(), nullptr);
    EXPECT_FALSE(s.cover_art_bytes().has_value());
    EXPECT_FALSE(s.cover_art_ext().has_value());
    EXPECT_TRUE(s.tracks.empty());
    EXPECT_EQ(s.stop, 0);
    EXPECT_FALSE(s.batch_archive);
    EXPECT_EQ(s.sou, wxg::NOTIFICATION_SOUND_BASE64);

    // Fields that do not exist until assigned.
    EXPECT_FALSE(s.secure_rip.has_value());
    EXPECT_FALSE(s.accuraterip_enabled.has_value());
    EXPECT_FALSE(s.drive_offsets.has_value());
    EXPECT_EQ(s.cl, nullptr);
    EXPECT_FALSE(s.info.has_value());
    EXPECT_FALSE(s.metadata_source.has_value());
    EXPECT_FALSE(s.disc_features.has_value());
    EXPECT_FALSE(s.htoa_report.has_value());
    EXPECT_FALSE(s.deemphasis_report.has_value());
    EXPECT_FALSE(s.replaygain_report.has_value());
    EXPECT_FALSE(s.cue_sheet_path.has_value());
    EXPECT_FALSE(s.disc_archaeology_path.has_value());
}

TEST(SharedState, GlobalRecordIsReachableAsG) {
    // Compares the type and then the address, so the unqualified name has to be the very same
    // object as the one in the namespace and not a copy.
    static_assert(std::is_same_v<decltype(g), wxg::SharedState>);
    EXPECT_EQ(&g, &wxg::g);
    EXPECT_EQ(g.sou, wxg::NOTIFICATION_SOUND_BASE64);
}

TEST(SharedState, TrackRecordsAreOrderedJsonObjects) {
    SharedState s;
    // A list of key and value pairs becomes a JSON object, not an array.
    wxg::TrackRecord t = {{"tracknum", 1}, {"name", "Intro"}, {"length", 120.5}};
    s.tracks.push_back(t);
    // object() gives an empty object; a default-built value would be null instead.
    s.tracks.push_back(wxg::TrackRecord::object());  // any key may be missing
    ASSERT_EQ(s.tracks.size(), 2u);
    EXPECT_EQ(s.tracks[0].begin().key(), "tracknum");  // insertion order kept
    EXPECT_FALSE(s.tracks[1].contains("name"));
}

TEST(SharedState, OthertitleIsFalseOrText) {
    SharedState s;
    s.othertitle = "Disc 2: Live";
    EXPECT_EQ(s.othertitle_json(), "Disc 2: Live");
    s.othertitle.reset();
    EXPECT_EQ(s.othertitle_json(), false);
}

TEST(SharedState, ResetAlbumFieldsRestoresTheFifteenDefaults) {
    SharedState s;
    // Each value differs from its default, so a field that the reset forgot would show up below.
    s.disctitle = "Unknown";
    s.discartist = "unknown";
    s.discgenre = "Rock";
    s.discyear = "1999";
    s.discnumber = 2;
    s.disctotal = 3;
    s.othertitle = "Bonus";
    s.musicbrainz_discid = "id";
    s.musicbrainz_releaseid = "rel";
    s.musicbrainz_releasegroupid = "rg";
    s.musicbrainz_albumartistid = "aa";
    s.barcode = "123";
    s.label = "Label";
    s.catalog_number = "CAT-1";
    s.compilation = true;
    // Not album fields: left alone.
    s.drive = 4;
    s.metadata_source = "musicbrainz";
    s.set_cover_art("\xFF\xD8", "jpg");
    s.tracks.push_back({{"name", "A"}});

    s.reset_album_fields();

    // Expected values come from a new record, so a changed default needs no edit here. The literal
    // title further down guards against both sides being wrong in the same way.
    SharedState fresh;
    EXPECT_EQ(s.disctitle, fresh.disctitle);
    EXPECT_EQ(s.discartist, fresh.discartist);
    EXPECT_EQ(s.discgenre, fresh.discgenre);
    EXPECT_EQ(s.discyear, fresh.discyear);
    EXPECT_EQ(s.discnumber, fresh.discnumber);
    EXPECT_EQ(s.disctotal, fresh.disctotal);
    EXPECT_EQ(s.othertitle, fresh.othertitle);
    EXPECT_EQ(s.musicbrainz_discid, fresh.musicbrainz_discid);
    EXPECT_EQ(s.musicbrainz_releaseid, fresh.musicbrainz_releaseid);
    EXPECT_EQ(s.musicbrainz_releasegroupid, fresh.musicbrainz_releasegroupid);
    EXPECT_EQ(s.musicbrainz_albumartistid, fresh.musicbrainz_albumartistid);
    EXPECT_EQ(s.barcode, fresh.barcode);
    EXPECT_EQ(s.label, fresh.label);
    EXPECT_EQ(s.catalog_number, fresh.catalog_number);
    EXPECT_EQ(s.compilation, fresh.compilation);
    EXPECT_EQ(s.disctitle, "Unknown Album");

    EXPECT_EQ(s.drive, 4);
    EXPECT_EQ(s.metadata_source, "musicbrainz");
    EXPECT_EQ(s.cover_art_ext(), "jpg");
    EXPECT_EQ(s.tracks.size(), 1u);
}

TEST(SharedState, CoverArtIsSwappedAsOne) {
    SharedState s;
    // The length is given because the bytes are binary data. The hex escape ends before P, which
    // is not a hex digit, so this makes four bytes.
    s.set_cover_art(std::string("\x89PNG", 4), "png");
    auto art = s.cover_art();
    ASSERT_NE(art, nullptr);
    EXPECT_EQ(art->bytes, std::string("\x89PNG", 4));
    EXPECT_EQ(art->ext, "png");
    EXPECT_EQ(s.cover_art_bytes(), std::string("\x89PNG", 4));
    EXPECT_EQ(s.cover_art_ext(), "png");

    s.clear_cover_art();
    EXPECT_EQ(s.cover_art(), nullptr);
    // The reader still holds the object it fetched, so clearing the record neither empties it nor
    // invalidates the pointer.
    EXPECT_EQ(art->ext, "png");  // a reader's copy stays whole

    // One thread publishes while another reads: every read sees a whole pair.
    std::thread writer([&] {
        // Length and letter belong to the extension: 100 times p for png, 50 times j for jpg. A
        // pair mixed from two writes would therefore fail the comparison.
        for (int i = 0; i < 2000; ++i) {
            if (i % 2) s.set_cover_art(std::string(100, 'p'), "png");
            else s.set_cover_art(std::string(50, 'j'), "jpg");
        }
    });
    for (int i = 0; i < 2000; ++i) {
        auto a = s.cover_art();
        // The art was cleared above, so the reader may run before the first publication and find
        // nothing.
        if (!a) continue;
        if (a->ext == "png") EXPECT_EQ(a->bytes, std::string(100, 'p'));
        else EXPECT_EQ(a->bytes, std::string(50, 'j'));
    }
    // The writer uses s by reference, so it has to end before s goes out of scope.
    writer.join();
}

TEST(SharedState, StopIsAnAtomicFlag) {
    SharedState s;
    std::thread t([&] { s.stop = 1; });
    t.join();
    EXPECT_EQ(s.stop.load(), 1);
    static_assert(std::is_same_v<decltype(s.stop), std::atomic<int>>);
}

TEST(SharedState, InfoHoldsTheDriveRecord) {
    SharedState s;
    BASS_CD_INFO info{};
    info.letter = 3;
    info.canlock = 1;
    s.info = info;
    ASSERT_TRUE(s.info.has_value());
    EXPECT_EQ(s.info->letter, 3);
    // The map is optional and does not exist until this assignment creates it as a whole.
    s.drive_offsets = std::map<std::string, int>{{"PLEXTOR - DVDR PX-716A", 30}};
    EXPECT_EQ(s.drive_offsets->at("PLEXTOR - DVDR PX-716A"), 30);
}

// ---- The notification sound ----

TEST(NotificationSound, OneLineOfUnpaddedStandardBase64) {
    std::string_view sou = g.sou;
    ASSERT_FALSE(sou.empty());
    EXPECT_LT(sou.size(), 60000u);
    EXPECT_EQ(sou.find('='), std::string_view::npos);
    EXPECT_EQ(sou.find('\n'), std::string_view::npos);
    EXPECT_EQ(sou.find('\r'), std::string_view::npos);
    for (char c : sou) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '+' || c == '/';
        ASSERT_TRUE(ok) << "character " << int(static_cast<unsigned char>(c));
    }
    // Four characters carry three bytes, and a remainder of two or three carries one or two. A
    // single left-over character has just 6 bits, too few for a byte.
    EXPECT_NE(sou.size() % 4, 1u);
}

TEST(NotificationSound, DecodesToAnOggVorbisFile) {
    std::string ogg = wxg::base64_decode(g.sou);
    // Each character carries 6 bits, so n characters give n * 3 / 4 bytes rounded down: 4 give 3,
    // 3 give 2 and 2 give 1. This holds because the text has no padding.
    EXPECT_EQ(ogg.size(), g.sou.size() * 3 / 4);
    ASSERT_GE(ogg.size(), 64u);
    EXPECT_EQ(ogg.substr(0, 4), "OggS");
    EXPECT_NE(ogg.find("\x01vorbis"), std::string::npos);  // the Vorbis identification header
    EXPECT_NE(ogg.find("vorbis"), std::string::npos);
}

// ---- Base64 ----

TEST(Base64Decode, KnownValuesPaddedAndUnpadded) {
    EXPECT_EQ(wxg::base64_decode(""), "");
    EXPECT_EQ(wxg::base64_decode("Zg=="), "f");
    // Z is 25 and g is 32, together 011001 100000. The first eight bits are 0x66, the letter f,
    // and the four left over are dropped.
    EXPECT_EQ(wxg::base64_decode("Zg"), "f");
    EXPECT_EQ(wxg::base64_decode("Zm8="), "fo");
    EXPECT_EQ(wxg::base64_decode("Zm8"), "fo");
    EXPECT_EQ(wxg::base64_decode("Zm9v"), "foo");
    EXPECT_EQ(wxg::base64_decode("Zm9vYmFy"), "foobar");
    // Covers the last two characters of the alphabet and a zero byte. The values 62, 63, 60 and 0
    // join to FB FF 00; the explicit length keeps that zero in the expected text.
    EXPECT_EQ(wxg::base64_decode("+/8A"), std::string("\xFB\xFF\x00", 3));
}

TEST(Base64Decode, RefusesWhatNoEncoderWrites) {
    EXPECT_THROW(wxg::base64_decode("Zm9v\n"), std::invalid_argument);
    EXPECT_THROW(wxg::base64_decode("Zm-_"), std::invalid_argument);  // URL-safe alphabet
    // One character, or five as in the next line, leaves 6 bits that cannot form a byte.
    EXPECT_THROW(wxg::base64_decode("Z"), std::invalid_argument);
    EXPECT_THROW(wxg::base64_decode("Zm9vY"), std::invalid_argument);
    // Padding may be left out altogether but not in part: two characters need two signs, and one
    // character cannot be completed by three.
    EXPECT_THROW(wxg::base64_decode("Zg="), std::invalid_argument);
    EXPECT_THROW(wxg::base64_decode("Z==="), std::invalid_argument);
    // Padding ends the data, so two encoded texts placed one after the other are refused.
    EXPECT_THROW(wxg::base64_decode("Zg==Zg=="), std::invalid_argument);
}

// ---- _text ----

TEST(Text, NoneGivesTheDefaultUnchanged) {
    EXPECT_EQ(_text(nullptr), "");
    EXPECT_EQ(_text(nlohmann::json()), "");
    EXPECT_EQ(_text(nullptr, "Unknown"), "Unknown");
    // The byte FF is invalid UTF-8 and would be replaced in a value, but the default bypasses that
    // step and keeps its spaces as well.
    EXPECT_EQ(_text(nullptr, "  \xFF odd "), "  \xFF odd ");  // returned as passed, not cleaned
}

TEST(Text, BytesAreDecodedWithReplacement) {
    EXPECT_EQ(_text(bytes({0x41, 0xFF})), "A" + kFFFD);
    EXPECT_EQ(_text(bytes({0xC3, 0xA9})), "\xC3\xA9");  // valid UTF-8 stays
    EXPECT_EQ(_text(bytes({})), "");
}

TEST(Text, IntegersTextsAndBooleans) {
    EXPECT_EQ(_text(5), "5");
    EXPECT_EQ(_text(-12), "-12");
    EXPECT_EQ(_text("Abbey Road"), "Abbey Road");
    EXPECT_EQ(_text(""), "");
    // The default stands in for null alone; an empty text is a value and is kept.
    EXPECT_EQ(_text("", "default"), "");  // empty text is not none
    // Booleans are written with a capital letter, unlike the JSON spelling true and false.
    EXPECT_EQ(_text(true), "True");
    EXPECT_EQ(_text(false), "False");
}

TEST(Text, InvalidUtf8IsReplacedLikeTheReferenceDecoder) {
    // Each expectation is what a standard UTF-8 decoder in "replace" mode gives: one U+FFFD per
    // maximal invalid subpart.
    auto b = [](std::string_view s) { return _text(nlohmann::json::binary(
                                          std::vector<uint8_t>(s.begin(), s.end()))); };
    EXPECT_EQ(b("\xE2\x82"), kFFFD);                          // truncated 3-byte sequence
    // The literal is split because A is a hex digit and would otherwise be read as part of the
    // escape before it.
    EXPECT_EQ(b("\xE2\x82" "A"), kFFFD + "A");                // truncated, then ASCII
    EXPECT_EQ(b("\xF0\x9F\x98"), kFFFD);                      // truncated 4-byte sequence
    // C0 can never begin a valid sequence, so it is replaced alone, and AF is then a continuation
    // byte without a start.
    EXPECT_EQ(b("\xC0\xAF"), kFFFD + kFFFD);                  // overlong '/'
    // After E0 the second byte must lie between A0 and BF. With 80 the sequence breaks at once, so
    // each of the three bytes is replaced separately, unlike the truncated sequences above, which
    // give one mark.
    EXPECT_EQ(b("\xE0\x80\xAF"), kFFFD + kFFFD + kFFFD);      // overlong 3-byte
    EXPECT_EQ(b("\xED\xA0\x80"), kFFFD + kFFFD + kFFFD);      // UTF-16 surrogate D800
    EXPECT_EQ(b("\x80"), kFFFD);                              // lone continuation byte
    EXPECT_EQ(b("a\x80" "b"), "a" + kFFFD + "b");
    // After F4 the second byte may go up to 8F, which ends at U+10FFFF. 90 is beyond that, so all
    // four bytes are replaced one by one.
    EXPECT_EQ(b("\xF4\x90\x80\x80"), kFFFD + kFFFD + kFFFD + kFFFD);  // above U+10FFFF
    // Calls the byte conversion directly, without a JSON value around it, and expects the same
    // replacement.
    EXPECT_EQ(wxg::_text_bytes("A\xFF"), "A" + kFFFD);
}
