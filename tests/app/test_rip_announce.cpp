// What the rip says, as the speech queue treats it: which messages are steps, and the sentence an
// aborted rip says about the tracks it kept.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/rip_announce.h"

namespace {

using nlohmann::ordered_json;

TEST(RipAnnounce, StepsAreWhatIsBeingDoneNowEverythingElseIsNews) {
    // The kind is judged from the text alone, so the wording here must match what the rip says.
    // The opening words are not enough: "Track 1 of 3 matched" is a step while "Track 1 of 3
    // completed" is news. The last row is a sentence unknown to the rules; it counts as news, so a
    // message added later is kept until it is made a step.
    const struct {
        const char* message;
        SpeechKind kind;
    } cases[] = {
        {"Preparing secure rip and calculating disc information.", SpeechKind::step},
        {"Track 1 of 3 matched AccurateRip on the first read. No second full read was needed.", SpeechKind::step},
        {"Verifying track 2 of 3.", SpeechKind::step},
        {"Track 2 has 1 unstable audio region around 0:01. Kerv is concentrating retries there.", SpeechKind::step},
        {"Track 2 needs another secure read because the reads did not fully agree or the kept pass reported C2 "
         "errors.",
         SpeechKind::step},
        {"Re-ripping track 2 from the accepted secure audio consensus.", SpeechKind::step},
        {"Calculating ReplayGain. This does not alter the audio samples.", SpeechKind::step},
        {"Checking the audio before track 1 for a hidden track. This will only be kept if Kerv detects real audio "
         "and gets repeatable reads.",
         SpeechKind::step},
        {"Creating separate de-emphasized playback copies for the pre-emphasized tracks. The verified archive "
         "masters remain unchanged.",
         SpeechKind::step},
        // The verdicts, warnings and findings are news: never dropped.
        {"Track 1 of 3 completed. ARCHIVE VERIFIED", SpeechKind::news},
        {"Track 1 of 3 was already completed and passed checkpoint verification; skipping it.", SpeechKind::news},
        {"The drive's C2 data stream ended unexpectedly on track 2. Retrying the track without C2 reporting.",
         SpeechKind::news},
        {"Warning: this disc uses pre-emphasis on track 2. Kerv will preserve the original samples and mark the "
         "archive.",
         SpeechKind::news},
        {"An interrupted rip was found. Kerv verified 1 completed track file(s) and will resume the remaining tracks.",
         SpeechKind::news},
        {"Something the rip says one day.", SpeechKind::news},
    };
    for (const auto& c : cases) EXPECT_EQ(rip_announce::message_kind(c.message), c.kind) << c.message;
}

TEST(RipAnnounce, KeptTracksNamesEachCompletedTrackWithItsVerdict) {
    // Every record has a title, and no expected sentence contains it: only the number and the
    // verdict are spoken.
    const auto record = [](int track, const char* status) {
        return ordered_json{{"track", track}, {"title", "T"}, {"archive_status", status}};
    };
    // The numbers are sorted first, so 3, 1, 2 becomes "1 to 3". Three in a row make a range, two
    // are joined with "and", and gaps are listed one by one, as in "1, 3 and 5". A verdict shared
    // by all is said once at the end; with different verdicts the tracks are grouped, each group
    // followed by its own. In the last case the record without a number, the plain string and
    // track 0 drop out, which leaves track 4 and no colon.
    const struct {
        std::vector<ordered_json> results;
        const char* sentence;
    } cases[] = {
        {{}, ""},
        {{record(1, "ARCHIVE VERIFIED")}, "Track 1 was completed and is kept: ARCHIVE VERIFIED."},
        {{record(1, "ARCHIVE VERIFIED"), record(2, "ARCHIVE VERIFIED")},
         "Tracks 1 and 2 were completed and are kept: ARCHIVE VERIFIED."},
        {{record(3, "ARCHIVE VERIFIED"), record(1, "ARCHIVE VERIFIED"), record(2, "ARCHIVE VERIFIED")},
         "Tracks 1 to 3 were completed and are kept: ARCHIVE VERIFIED."},
        {{record(1, "ARCHIVE VERIFIED"), record(3, "ARCHIVE VERIFIED"), record(5, "ARCHIVE VERIFIED")},
         "Tracks 1, 3 and 5 were completed and are kept: ARCHIVE VERIFIED."},
        {{record(1, "ARCHIVE VERIFIED"), record(2, "ARCHIVE VERIFIED"), record(3, "SECURE")},
         "Completed and kept: tracks 1 and 2, ARCHIVE VERIFIED; track 3, SECURE."},
        // Records that name no track are left out; a record without a verdict names the track.
        {{ordered_json{{"title", "T"}}, ordered_json("x"), record(0, "SECURE"), ordered_json{{"track", 4}}},
         "Track 4 was completed and is kept."},
    };
    // The first case has no records and expects an empty string, so an aborted rip that kept
    // nothing has no sentence to say.
    for (const auto& c : cases) EXPECT_EQ(rip_announce::kept_tracks(c.results), c.sentence);
}

}  // namespace
