// Drive enumeration: the letter view (our Linux layer and fakes) and the CD add-on's drives.
#include <gtest/gtest.h>

#include "cd/drives.h"
#include "cd_test_util.h"

using drives::OsDriveApi;
using Letters = std::vector<std::string>;

namespace {

// A binding whose GetInfo answers for the listed letters (-1 or 26: no letter) and counts calls.
struct FakeDrives {
    std::vector<int> letters;
    int calls = 0;
    pycda::Binding cd;
    explicit FakeDrives(std::vector<int> l) : letters(std::move(l)) {
        // Captures `this`, so the object must not be copied or moved once it is built.
        cd.GetInfo = [this](DWORD drive, BASS_CD_INFO* info) {
            // Counted before the range check, so the failing probe that ends an enumeration is
            // included.
            ++calls;
            if (drive >= letters.size()) return false;
            *info = {};
            info->vendor = "KERV";
            info->product = "FAKE";
            info->letter = letters[drive];
            return true;
        };
    }
};

}  // namespace

TEST(DriveLetters, FromMasks) {
    OsDriveApi api;
    // Bit 0 is A and bit 25 is Z, so 0b1100 gives C and D.
    uint32_t mask = 0;
    api.GetLogicalDrives = [&] { return mask; };
    mask = 0b1100;
    EXPECT_EQ(drives::get_drives(api), (Letters{"C", "D"}));
    mask = 1u << 25;
    EXPECT_EQ(drives::get_drives(api), (Letters{"Z"}));
    mask = 0;
    EXPECT_TRUE(drives::get_drives(api).empty());

    EXPECT_EQ(drives::_letters_from_unitmask(0x10), (Letters{"E"}));
    EXPECT_TRUE(drives::_letters_from_unitmask(0).empty());
    // Bit 26 lies past Z and yields no letter.
    EXPECT_TRUE(drives::_letters_from_unitmask(0x4000000).empty());
    EXPECT_EQ(drives::_letters_from_unitmask(0x3), (Letters{"A", "B"}));
}

TEST(DriveLetters, CdsByDriveType) {
    OsDriveApi api;
    std::vector<std::string> roots;
    api.GetDriveTypeW = [&](const std::string& root) -> uint32_t {
        roots.push_back(root);
        // 5 is the CD-ROM type, and only that letter is kept. An unknown number or an exception
        // drops its own letter and doesn't end the search.
        if (root == "E:\\") return 5;
        if (root == "F:\\") return 9;  // outside the table
        if (root == "G:\\") throw std::runtime_error("no answer");
        return root == "D:\\" ? 1 : 3;
    };
    EXPECT_EQ(drives::get_cds({"C", "D", "E", "F", "G"}, api), (Letters{"E"}));
    // Each letter is asked once, in order and in the root form "C:\".
    EXPECT_EQ(roots, (Letters{"C:\\", "D:\\", "E:\\", "F:\\", "G:\\"}));
}

TEST(BassCdDrives, LabelsAndIndexes) {
    // 4 maps to E. Both -1 and 26 fall outside A to Z, so those drives are labelled by position
    // counted from 1: index 1 becomes "CD drive 2".
    FakeDrives f({4, -1, 26});
    const auto list = drives::get_bass_cd_drives(f.cd);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].label, "E");
    EXPECT_EQ(list[0].index, 0);
    EXPECT_EQ(list[0].info.vendor, "KERV");
    EXPECT_EQ(list[1].label, "CD drive 2");
    EXPECT_EQ(list[2].label, "CD drive 3");
    // Three hits and the miss that ends the list.
    EXPECT_EQ(f.calls, 4);
}

TEST(BassCdDrives, NoDriveAfterOneCall) {
    FakeDrives f({});
    EXPECT_TRUE(drives::get_bass_cd_drives(f.cd).empty());
    EXPECT_EQ(f.calls, 1);
}

TEST(BassCdDrives, GetInfoOperationIsPreferredAndFallsBack) {
    FakeDrives f({3});
    int probes = 0;
    // The get_info operation is tried first. When it throws, the raw GetInfo answers instead, and
    // the operation is not tried a second time.
    f.cd.get_info = [&](DWORD) -> std::optional<pycda::CdInfo> {
        ++probes;
        throw std::runtime_error("broken");
    };
    auto info = drives::_basscd_get_info(0, f.cd);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->letter, 3);
    EXPECT_EQ(probes, 1);
    f.cd.get_info = [](DWORD) {
        pycda::CdInfo own;
        own.product = "OWN";
        return std::optional<pycda::CdInfo>(own);
    };
    // The raw call would have answered "FAKE", so "OWN" shows that it was not used.
    EXPECT_EQ(drives::_basscd_get_info(0, f.cd)->product, "OWN");
    f.cd.get_info = nullptr;
    // Without the info structure the raw call can't be used either, even though GetInfo itself is
    // still set.
    f.cd.has_BASS_CD_INFO = false;
    EXPECT_EQ(drives::_basscd_get_info(0, f.cd), std::nullopt);
}

TEST(BassCdDrives, VirtualDrivesAndTheLinuxLetterLayer) {
    cdtest::RealLibs::get();
    cdtest::VirtualDrives v;
    discmaker::DriveSpec e, none, g;
    e.letter = 'E';
    // A drive without a letter is still listed by the add-on but is absent from the letter view,
    // so the two lists differ in length and can't be matched by position.
    none.letter = std::nullopt;
    none.vendor = "OTHER";
    g.letter = 'G';
    v.set({e, none, g});
    const auto list = drives::get_bass_cd_drives();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].label, "E");
    EXPECT_EQ(list[1].label, "CD drive 2");
    EXPECT_EQ(list[1].info.vendor, "OTHER");
    EXPECT_EQ(list[2].index, 2);
    // The letter view of virtual drives: the add-on's letters, each a CD-ROM drive.
    EXPECT_EQ(drives::get_drives(), (Letters{"E", "G"}));
    // C has no virtual drive behind it and is dropped.
    EXPECT_EQ(drives::get_cds({"C", "E", "G"}), (Letters{"E", "G"}));
}

TEST(OpticalDevices, NumericOrderOfSrNodes) {
    TempDir dev;
    // Only "sr" followed by digits counts, so sda, srx and the bare sr are left out. Sorted as
    // text, sr10 would come before sr2.
    for (const char* n : {"sr10", "sr2", "sr0", "sda", "srx", "sr"}) std::ofstream(dev.path() / n);
    const auto found = drives::optical_devices(dev.path().string());
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(std::filesystem::path(found[0]).filename(), "sr0");
    EXPECT_EQ(std::filesystem::path(found[1]).filename(), "sr2");
    EXPECT_EQ(std::filesystem::path(found[2]).filename(), "sr10");
}

// The add-on's test seam lists cue/bin images through libcdio in place of /dev/sr*: the letter
// view takes the add-on's letters (D, E, ... in list order), so both views agree.
TEST(BassCdDrives, TheImageSeamAndTheLinuxLetterLayer) {
    cdtest::RealLibs::get();
    TempDir dir;
    const auto first = discmaker::make_disc(discmaker::simple_disc(2, 20), dir.path() / "first");
    const auto second = discmaker::make_disc(discmaker::simple_disc(3, 20, 5), dir.path() / "second");
    // The virtual drive setting is taken out of the environment, so the drives listed below come
    // from the images.
    ScopedEnv no_virtual("KERV_VIRTUAL_CD", nullptr);
    {
        // The paths are joined by a colon, and their order sets the drive index: the first image
        // is drive 0 with letter D.
        ScopedEnv seam("KERV_CDIO_IMAGES", (first.string() + ":" + second.string()).c_str());
        const auto list = drives::get_bass_cd_drives();
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[0].label, "D");
        EXPECT_EQ(list[1].label, "E");
        // The two discs have different track counts, so 3 confirms that drive 1 is the second
        // image.
        EXPECT_EQ(pycda::get().GetTracks(1), 3u);
        EXPECT_EQ(drives::get_drives(), (Letters{"D", "E"}));
        EXPECT_EQ(drives::get_cds({"C", "D", "E", "F"}), (Letters{"D", "E"}));
    }
    // An empty seam lists no drive at all, whatever the machine has.
    ScopedEnv empty("KERV_CDIO_IMAGES", "");
    EXPECT_TRUE(drives::get_bass_cd_drives().empty());
    EXPECT_TRUE(drives::get_drives().empty());
}
