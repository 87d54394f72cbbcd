// The output-format value and the yes/no text.
#include <gtest/gtest.h>

#include <string>

#include "output/output_format.h"

using nlohmann::json;
using output_format::normalize_output_format;
using output_format::yesno;

TEST(NormalizeOutputFormat, TrimsLowerCasesAndCorrectsTheOldMp3Value) {
    struct Case {
        json value;
        std::string expected;
    } cases[] = {
        {"flac", "flac"},
        {"  MP3 (128)\t\n", "mp3 (128)"},
        {"mp3 (392)", "mp3 (320)"},
        {" Mp3 (392) ", "mp3 (320)"},
        {"\u00a0MP3 (392)\u3000", "mp3 (320)"},  // no-break and ideographic spaces count
        {"", "flac"},
        {"   ", "flac"},
        {nullptr, "flac"},
        {"Opus", "opus"},          // unknown formats pass through, trimmed and lower-cased
        {"ÉTÉ", "été"},            // lower-casing is not limited to ASCII
        {"mp3  (392)", "mp3  (392)"},  // only the exact old value is corrected
        {true, "true"},
        {6, "6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(normalize_output_format(c.value), c.expected);
    }
}

TEST(NormalizeOutputFormat, InvalidBytesDoNotBreakIt) {
    EXPECT_EQ(normalize_output_format(std::string("WAV\xff")), "wav\xef\xbf\xbd");
}

TEST(YesNo, YesOnlyForTrueAndTheNumberOne) {
    struct Case {
        json value;
        const char* expected;
    } cases[] = {
        {true, "yes"}, {1, "yes"},        {1.0, "yes"},  {1u, "yes"},
        {false, "no"}, {0, "no"},         {2, "no"},     {-1, "no"},
        {"1", "no"},   {"true", "no"},    {nullptr, "no"}, {json::array({1}), "no"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(yesno(c.value), c.expected);
    }
}
