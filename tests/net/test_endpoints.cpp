// The service addresses: built-in defaults, the environment variables that replace them, the
// values that are refused, and joining a base address with a path.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/endpoints.h"
#include "test_util.h"

namespace {

// Ties an environment variable to the field it fills and to the address used without it, so the
// tests can loop over all of them with the same code.
struct Variable {
    const char* name;
    // A pointer to a data member, read with e.*v.member; it names the field without belonging to
    // any one Endpoints object.
    std::string kerv::Endpoints::*member;
    const char* fallback;
};

// An address added to Endpoints needs a row here too: a variable that is not listed is neither
// cleared by CleanEnvironment nor checked by the loops.
const Variable VARIABLES[] = {
    {"KERV_ACCURATERIP_URL", &kerv::Endpoints::accuraterip, "http://www.accuraterip.com/accuraterip/"},
    {"KERV_AR_OFFSETS_URL", &kerv::Endpoints::ar_offsets, "https://www.accuraterip.com/driveoffsets.htm"},
    {"KERV_MUSICBRAINZ_URL", &kerv::Endpoints::musicbrainz, "https://musicbrainz.org/ws/2/"},
    {"KERV_COVERART_URL", &kerv::Endpoints::coverart, "https://coverartarchive.org/"},
    {"KERV_GNUDB_URL", &kerv::Endpoints::gnudb, "http://gnudb.gnudb.org/~cddb/cddb.cgi"},
    {"KERV_UPDATE_URL", &kerv::Endpoints::update, KERV_UPDATE_BASE_URL},
};

// Every variable unset for the life of the object.
struct CleanEnvironment {
    // Held by pointer, so that growth of the vector moves the pointers and not the ScopedEnv
    // objects themselves.
    std::vector<std::unique_ptr<ScopedEnv>> vars;
    CleanEnvironment() {
        // nullptr removes the variable, while "" would leave it set but empty; the first test
        // tells these two states apart.
        for (const Variable& v : VARIABLES) vars.push_back(std::make_unique<ScopedEnv>(v.name, nullptr));
    }
};

}  // namespace

TEST(Endpoints, DefaultsWhenNothingIsSetOrAVariableIsEmpty) {
    CleanEnvironment clean;
    const kerv::Endpoints none = kerv::endpoints_from_environment();
    for (const Variable& v : VARIABLES) EXPECT_EQ(none.*v.member, v.fallback) << v.name;

    // Declared after clean and therefore destroyed first, so the empty values are undone before
    // the original environment comes back.
    std::vector<std::unique_ptr<ScopedEnv>> empty;
    for (const Variable& v : VARIABLES) empty.push_back(std::make_unique<ScopedEnv>(v.name, ""));
    std::vector<std::string> ignored;
    const kerv::Endpoints blank = kerv::endpoints_from_environment(&ignored);
    for (const Variable& v : VARIABLES) EXPECT_EQ(blank.*v.member, v.fallback) << v.name;
    // An empty value counts as unset, not as a bad address, so no diagnostic line is made for it.
    EXPECT_TRUE(ignored.empty());
}

TEST(Endpoints, EachVariableReplacesItsOwnAddressOnly) {
    CleanEnvironment clean;
    for (const Variable& v : VARIABLES) {
        SCOPED_TRACE(v.name);
        // The variable's name is part of the address, so a value that landed in the wrong field
        // would be noticed.
        const std::string url = std::string("http://127.0.0.1:8123/") + v.name + "/";
        // Lives for one pass of the loop, so at any time just one variable is set and all other
        // fields must show their defaults.
        ScopedEnv set(v.name, url.c_str());
        const kerv::Endpoints e = kerv::endpoints();
        // Both references point into VARIABLES, so comparing their addresses tells whether this is
        // the row being set.
        for (const Variable& other : VARIABLES)
            EXPECT_EQ(e.*other.member, &other == &v ? url : std::string(other.fallback)) << other.name;
    }
    // Read anew at each call: nothing is kept from before.
    EXPECT_EQ(kerv::endpoints().musicbrainz, "https://musicbrainz.org/ws/2/");
}

TEST(Endpoints, AValueThatIsNotAnHttpAddressIsIgnoredWithOneDiagnosticLine) {
    CleanEnvironment clean;
    // A value of its own at each run: the line is printed once per process and value.
    static int run = 0;
    const std::string value = "ftp://127.0.0.1/x" + std::to_string(run++);
    ScopedEnv set("KERV_COVERART_URL", value.c_str());
    std::vector<std::string> ignored;
    // Here the line goes into the list. That must not count as having printed it, since
    // endpoints() is still expected to print the same value below.
    EXPECT_EQ(kerv::endpoints_from_environment(&ignored).coverart, "https://coverartarchive.org/");
    ASSERT_EQ(ignored.size(), 1u);
    EXPECT_EQ(ignored[0], "Kerv ignores KERV_COVERART_URL \"" + value +
                              "\": not an http or https address; using https://coverartarchive.org/");

    // endpoints() prints the line on standard output, once per variable and value.
    testing::internal::CaptureStdout();
    EXPECT_EQ(kerv::endpoints().coverart, "https://coverartarchive.org/");
    EXPECT_EQ(kerv::endpoints().coverart, "https://coverartarchive.org/");
    // Two calls, one line. ignored[0] still holds the text from the first part of the test, so the
    // list may be cleared only after this comparison.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), ignored[0] + "\n");

    // A line break or other control character in the value stays on the one line.
    ScopedEnv broken("KERV_COVERART_URL", "http://h/\nKERV_FAKE");
    ignored.clear();
    kerv::endpoints_from_environment(&ignored);
    ASSERT_EQ(ignored.size(), 1u);
    // The line break must appear as the four visible characters \x0a. Left raw, it would start a
    // second line that reads like separate output.
    EXPECT_NE(ignored[0].find("\"http://h/\\x0aKERV_FAKE\""), std::string::npos) << ignored[0];
    EXPECT_EQ(ignored[0].find('\n'), std::string::npos);

    // A very long value is cut short in the line.
    const std::string long_value(100000, 'a');
    ScopedEnv huge("KERV_COVERART_URL", long_value.c_str());
    ignored.clear();
    kerv::endpoints_from_environment(&ignored);
    ASSERT_EQ(ignored.size(), 1u);
    EXPECT_LT(ignored[0].size(), 400u);
}

TEST(Endpoints, WhatCountsAsAnHttpAddress) {
    struct Case {
        const char* text;
        bool ok;
    };
    // The text is judged as it stands, without trimming: a leading blank is refused, as is a blank
    // or control character anywhere else. The scheme may be in capitals, and a port or a bracketed
    // IPv6 host is accepted.
    const Case cases[] = {
        {"http://127.0.0.1:8080/accuraterip/", true},
        {"https://musicbrainz.org/ws/2/", true},
        {"HTTP://EXAMPLE.ORG", true},
        {"http://[::1]:8080/x?y=1", true},
        {"http://gnudb.gnudb.org/~cddb/cddb.cgi", true},
        {"", false},
        {"127.0.0.1:8080/x", false},     // no scheme
        {"musicbrainz.org", false},
        {"file:///etc/passwd", false},
        {"ftp://example.org/", false},
        {"http://", false},               // no host
        {"http:///path", false},
        {"http://exa mple.org/", false},  // blank
        {"http://example.org/a b", false},
        {"http://example.org/\r\nX: y", false},
        {" http://example.org/", false},
        {"http://example.org/\x7f", false},
    };
    for (const Case& c : cases) EXPECT_EQ(kerv::is_http_url(c.text), c.ok) << '"' << c.text << '"';
}

TEST(Endpoints, UrlJoinPutsExactlyOneSlashBetween) {
    struct Case {
        const char* base;
        const char* path;
        const char* joined;
    };
    // All slashes at the joint shrink to one: "ar//" and "//a/b" give "ar/a/b". An empty path adds
    // no slash, so an address that names a page stays usable. Blanks in the path are passed on
    // unencoded.
    const Case cases[] = {
        {"https://musicbrainz.org/ws/2/", "discid/abc", "https://musicbrainz.org/ws/2/discid/abc"},
        {"https://musicbrainz.org/ws/2", "discid/abc", "https://musicbrainz.org/ws/2/discid/abc"},
        {"https://coverartarchive.org/", "/release/x/front-500", "https://coverartarchive.org/release/x/front-500"},
        {"https://coverartarchive.org", "/release/x/front-500", "https://coverartarchive.org/release/x/front-500"},
        {"http://127.0.0.1:9/ar//", "//a/b/c/dBAR-003.bin", "http://127.0.0.1:9/ar/a/b/c/dBAR-003.bin"},
        {"https://dravell.example/", "files/update files/x", "https://dravell.example/files/update files/x"},
        {"http://h/page.htm", "", "http://h/page.htm"},
    };
    for (const Case& c : cases) EXPECT_EQ(kerv::url_join(c.base, c.path), c.joined) << c.base << " + " << c.path;
}
