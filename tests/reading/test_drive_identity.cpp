// The current drive's vendor and product texts and its drive key.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/wxg.h"
#include "reading/drive_identity.h"

using accuraterip::_drive_identity;
using accuraterip::drive_key;

namespace {

// Restores g.info and g.drive after each test.
class DriveIdentity : public testing::Test {
protected:
    // g is shared by the whole program, so a value left behind here would leak into later tests.
    void SetUp() override {
        saved_info_ = g.info;
        saved_drive_ = g.drive;
    }
    void TearDown() override {
        g.info = saved_info_;
        g.drive = saved_drive_;
    }

    // The fields keep the given pointers, null included, so the texts must outlive the struct;
    // string literals do.
    static BASS_CD_INFO info(const char* vendor, const char* product) {
        BASS_CD_INFO i{};
        i.vendor = vendor;
        i.product = product;
        i.rev = "1.0";
        return i;
    }

private:
    std::optional<BASS_CD_INFO> saved_info_;
    int saved_drive_ = 0;
};

TEST_F(DriveIdentity, TextsOfTheCurrentDriveAreTrimmed) {
    // Trimming covers tabs, line ends and the no-break space (C2 A0 in UTF-8) but leaves inner
    // runs of blanks alone. A null text becomes empty, and an invalid byte such as FF becomes
    // U+FFFD. The product literal is split before DRW because D is a hex digit and would otherwise
    // be taken into the \xa0 escape.
    struct Case {
        const char* vendor;
        const char* product;
        std::string expected_vendor;
        std::string expected_product;
    } cases[] = {
        {"KERV", "VIRTUAL CD", "KERV", "VIRTUAL CD"},
        {"  PLEXTOR ", "DVDR   PX-716A    ", "PLEXTOR", "DVDR   PX-716A"},
        {"\tASUS\n", "\xc2\xa0" "DRW\xc2\xa0", "ASUS", "DRW"},
        {"", "   ", "", ""},
        {nullptr, nullptr, "", ""},
        {"BAD\xff", "X", "BAD\xef\xbf\xbd", "X"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.vendor ? c.vendor : "(null)") + " / " +
                     (c.product ? c.product : "(null)"));
        g.info = info(c.vendor, c.product);
        // With g.info set no binding is needed, so null is accepted.
        EXPECT_EQ(_drive_identity(nullptr),
                  std::make_pair(c.expected_vendor, c.expected_product));
    }
}

TEST_F(DriveIdentity, WithoutDriveInformationTheBindingAnswersForTheCurrentDrive) {
    g.info.reset();
    // Not the default 0, so the check on asked proves that the current drive's number is passed
    // on.
    g.drive = 1;
    pycda::Binding cd;
    // Stays -1 if the call is never made.
    int asked = -1;
    cd.get_info = [&](pycda::DWORD drive) -> std::optional<pycda::CdInfo> {
        asked = static_cast<int>(drive);
        pycda::CdInfo i;
        i.vendor = " HL-DT-ST ";
        i.product = "BD-RE  WH16NS40 ";
        return i;
    };
    EXPECT_EQ(_drive_identity(&cd), std::make_pair(std::string("HL-DT-ST"), std::string("BD-RE  WH16NS40")));
    EXPECT_EQ(asked, 1);

    // A binding that knows nothing about the drive gives two empty texts, not an error.
    cd.get_info = [](pycda::DWORD) -> std::optional<pycda::CdInfo> { return std::nullopt; };
    EXPECT_EQ(_drive_identity(&cd), std::make_pair(std::string(), std::string()));
}

TEST_F(DriveIdentity, WithoutDriveInformationOrSuchACallBothTextsAreEmpty) {
    g.info.reset();
    pycda::Binding plain;  // offers no drive-information call of its own
    EXPECT_EQ(_drive_identity(&plain), std::make_pair(std::string(), std::string()));
    EXPECT_EQ(_drive_identity(nullptr), std::make_pair(std::string(), std::string()));
}

TEST(DriveKey, VendorBarProductLowerCased) {
    // Only letter case changes; the inner blanks stay, so texts that differ in spacing give
    // different keys.
    EXPECT_EQ(drive_key("PLEXTOR", "DVDR   PX-716A"), "plextor|dvdr   px-716a");
    EXPECT_EQ(drive_key("", ""), "|");
    // Lower-casing goes beyond ASCII.
    EXPECT_EQ(drive_key("ÄBC", "Ü"), "äbc|ü");
}

}  // namespace
