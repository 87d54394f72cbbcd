// The prepared disc's identity against what a drive reports later: every part of it that differs
// (the track count, a start, a length, the disc ID, the catalog number, the media generation) or
// a drive without a disc means the disc was changed; the same answers mean it was not.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "rip/disc_check.h"

namespace {

// A drive whose answers the test sets.
struct FakeDrive {
    // Three tracks of 300 sectors each, at 2352 bytes a sector: the last starts at 600 and ends at
    // the lead-out, 900. Starts are in sectors and lengths in bytes, so a test that moves one must
    // keep the other in step unless the mismatch is what it tests.
    std::vector<DWORD> starts{0, 300, 600};
    DWORD leadout = 900;
    std::vector<DWORD> lengths{300 * 2352, 300 * 2352, 300 * 2352};
    std::optional<std::string> disc_id = std::string("abcDEF-");
    std::optional<std::string> catalog;
    DWORD generation = 7;
    bool disc = true;

    // The lambdas hold this drive's address and read its fields at each call, so the drive must
    // outlive the binding and stay where it is; a field changed later shows in a binding already
    // made.
    pycda::Binding binding() {
        pycda::Binding cd;
        cd.GetTracks = [this](DWORD) { return disc ? static_cast<DWORD>(starts.size()) : 0xFFFFFFFFu; };
        cd.GetTOC = [this](DWORD, DWORD, BASS_CD_TOC* toc) {
            if (!disc) return false;
            *toc = BASS_CD_TOC{};
            // Declared outside the loop because the lead-out entry goes into the slot after the
            // last track.
            size_t n = 0;
            for (; n < starts.size(); ++n) {
                toc->tracks[n].track = static_cast<uint8_t>(n + 1);
                toc->tracks[n].lba = starts[n];
            }
            toc->tracks[n].track = 0xAA;
            toc->tracks[n].lba = leadout;
            // Counts the lead-out too: three tracks give four entries.
            toc->size = static_cast<uint16_t>((n + 1) * sizeof(BASS_CD_TOC_TRACK));
            return true;
        };
        cd.GetTrackLength = [this](DWORD, DWORD t) {
            return disc && t < lengths.size() ? lengths[t] : 0xFFFFFFFFu;
        };
        cd.GetID = [this](DWORD, DWORD id) -> std::optional<std::string> {
            if (!disc) return std::nullopt;
            return id == pycda::MUSICBRAINZ ? disc_id : id == pycda::UPC ? catalog : std::nullopt;
        };
        cd.GetMediaGeneration = [this](DWORD) { return disc ? generation : 0xFFFFFFFFu; };
        return cd;
    }
};

}  // namespace

TEST(DiscCheck, AnyDifferenceFromThePreparedDiscIsAChangedDisc) {
    FakeDrive drive;
    const pycda::Binding cd = drive.binding();
    const rip_worker::DiscIdentity prepared = rip_worker::read_disc_identity(cd, 0);
    ASSERT_TRUE(prepared.present);
    EXPECT_EQ(prepared.track_count, 3);
    EXPECT_EQ(prepared.toc.size(), 4u);
    // The unchanged drive must pass, or the throws expected below would prove nothing.
    EXPECT_NO_THROW(rip_worker::check_same_disc(prepared, cd, 0));

    struct Case {
        const char* name;
        std::function<void(FakeDrive&)> change;
    } cases[] = {
        {"another media generation (a swap for a disc of the same table)", [](FakeDrive& d) { d.generation = 8; }},
        {"no disc", [](FakeDrive& d) { d.disc = false; }},
        {"one track more", [](FakeDrive& d) {
             // The new track takes the old lead-out's place at 900 and lasts one sector, which
             // puts the lead-out at 901.
             d.starts.push_back(900);
             d.lengths.push_back(2352);
             d.leadout = 901;
         }},
        {"a start moved, lengths the same", [](FakeDrive& d) {
             // Every start and the lead-out move by 150, so each track still spans 300 sectors and
             // the reported lengths can't give the change away.
             d.starts = {150, 450, 750};
             d.leadout = 1050;
         }},
        {"a length differs", [](FakeDrive& d) { d.lengths[2] -= 2352; }},
        {"a length no longer reported", [](FakeDrive& d) { d.lengths[1] = 0xFFFFFFFFu; }},
        {"another disc ID", [](FakeDrive& d) { d.disc_id = "xyz"; }},
        {"a catalog number", [](FakeDrive& d) { d.catalog = "0123456789012"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh drive for each case, so that exactly one change is tested at a time.
        FakeDrive now;
        c.change(now);
        const pycda::Binding later = now.binding();
        EXPECT_THROW(rip_worker::check_same_disc(prepared, later, 0), rip_worker::DiscChanged);
    }
    // EXPECT_THROW checks only the type; catching the error here lets its text be compared as
    // well.
    try {
        FakeDrive empty;
        empty.disc = false;
        rip_worker::check_same_disc(prepared, empty.binding(), 0);
        ADD_FAILURE() << "no error";
    } catch (const rip_worker::DiscChanged& e) {
        EXPECT_STREQ(e.what(), rip_worker::DISC_CHANGED_TEXT);
    }
}
