// The drive-offset page: character references, plain text of HTML rows, the choice of the
// drive's row, hostile pages, and the request against the loopback server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ar_test_util.h"
#include "loopback/loopback_server.h"
#include "reading/drive_offsets.h"
#include "test_util.h"

using accuraterip::_plain_html;
using accuraterip::drive_offset_from_page;
using accuraterip::html_unescape;
using kerv_test::Fault;
using kerv_test::LoopbackServer;

namespace {

// A table row of the page: drive name, offset, submissions, agreement.
std::string row(const std::string& drive, const std::string& offset, const std::string& count = "42",
                const std::string& percent = "98%") {
    // The order of the cells matters: a row is recognised by ending in a signed offset, a count
    // and a percentage.
    return "<tr>\n  <td class=\"drive\">" + drive + "</td>\n  <td>" + offset + "</td><td>" + count + "</td><td>" +
           percent + "</td>\n</tr>\n";
}

// The style block and the header row are there to be skipped; neither may be taken for a drive.
std::string page(const std::string& rows) {
    return "<html><head><title>Drive offsets</title><style>td { color: red }</style></head><body>\n"
           "<table><tr><th>CD Drive</th><th>Correction Offset</th><th>Submitted By</th><th>Percentage "
           "Agree</th></tr>\n" +
           rows + "</table></body></html>\n";
}

// Two vendors with the same product name and different offsets, so only the vendor can settle
// which row is meant.
const std::string kTwoDrives = page(row("Alpha - Drive X1", "+6") + row("Beta - Drive X1", "-12", "7", "85%"));

}  // namespace

TEST(HtmlUnescape, NamedAndNumericReferences) {
    // Some old names work without a semicolon, so &copy2024 gives the sign and then 2024, while
    // &apos needs one. Numbers may be decimal or hex, with x in either case: &#X43 is C and &#068;
    // is D. What is not recognised stays as written, and decoded text is not scanned again, so
    // &amp;lt; ends as &lt;.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"Tom &amp; Jerry", "Tom & Jerry"},
        {"&lt;tr&gt; stays text", "<tr> stays text"},
        {"&amp;lt; is decoded once", "&lt; is decoded once"},
        {"a&nbsp;b", "a\u00A0b"},
        {"&Eacute;&eacute;&yuml;&szlig;", "\u00C9\u00E9\u00FF\u00DF"},
        {"&euro;&mdash;&hellip;&apos;&Omega;", "\u20AC\u2014\u2026'\u03A9"},
        {"&copy2024 and &ampx", "\u00A92024 and &x"},
        {"&apos without semicolon", "&apos without semicolon"},
        {"&#65;&#x42;&#X43&#068;", "ABCD"},
        {"&#x1F600;", "\U0001F600"},
        {"&unknown; &; & && &#; &#x;", "&unknown; &; & && &#; &#x;"},
        {"&thisnameislongerthanthirtytwocharactersintotal;", "&thisnameislongerthanthirtytwocharactersintotal;"},
        // Hostile numbers: zero, surrogates, beyond Unicode, absurdly long.
        {"[&#0;]", "[\uFFFD]"},
        {"[&#xD800;]", "[\uFFFD]"},
        {"[&#x110000;]", "[\uFFFD]"},
        {"[&#99999999999999999999999999999999999999;]", "[\uFFFD]"},
        {"[&#x000000000000000000000041;]", "[A]"},
        // Control characters and non-characters disappear; 0x80-0x9F read as Windows-1252.
        {"[&#1;&#x0B;&#x7F;&#xFFFE;&#x10FFFF;&#xFDD0;]", "[]"},
        {"[&#13;]", "[\r]"},
        {"[&#x80;&#x99;&#x9F;]", "[\u20AC\u2122\u0178]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(html_unescape(c.in), c.out);
    }
}

TEST(PlainHtml, ScriptsStyleTagsAndReferences) {
    // A script or style element goes with all its content and leaves one blank, so the <tr> inside
    // the string never looks like a row. Tag names match in any letter case.
    EXPECT_EQ(_plain_html("a<script type=\"x\">var s = '<tr>';</script>b<STYLE>\ntd{}\n</Style>c"), "a b c");
    // An opening tag becomes a blank and the closing tags here a line end, which keeps the texts
    // of neighbouring cells apart.
    EXPECT_EQ(_plain_html("<td>Alpha</td ><td class=x>X1</TD><p>p</p><br/>z</br>"), " Alpha\n X1\n p\n z\n");
    // References are decoded after the tags are gone: a decoded "<b>" is text.
    EXPECT_EQ(_plain_html("&lt;b&gt;bold&lt;/b&gt;"), "<b>bold</b>");
    EXPECT_EQ(_plain_html("no tags"), "no tags");
    // Leftmost element first, up to the nearest closer of its kind; an unclosed opener is a tag.
    EXPECT_EQ(_plain_html("<style>a<script>b</style>c</script>d"), " c d");
    EXPECT_EQ(_plain_html("<SCRIPT>a</ScRiPt>b<script>x"), " b x");
    // A search for the last closer instead of the nearest would swallow the b.
    EXPECT_EQ(_plain_html("<script>a</script>b<script>c</script>"), " b ");
}

TEST(DriveOffsetFromPage, ChoosesTheDrivesRow) {
    struct Case {
        const char* name;
        std::string page;
        // An absent or blank product gives no offset at all, while a missing vendor only weakens
        // the choice. The vendor ranks rows and does not filter them: in the last case Alpha's own
        // row is implausible, and the Beta row with the same product answers with +6.
        std::optional<std::string_view> vendor, product;
        // Empty when no row is usable or when the best rows disagree. Equal best rows with the
        // same offset do give an answer, and +0 is a real offset, distinct from none.
        std::optional<int> offset;
    } cases[] = {
        {"vendor Alpha", kTwoDrives, "Alpha", "Drive X1", 6},
        {"vendor Beta", kTwoDrives, "Beta", "Drive X1", -12},
        {"no vendor: both rows score alike and disagree", kTwoDrives, "", "Drive X1", std::nullopt},
        {"vendor unknown to the page", kTwoDrives, "Gamma", "Drive X1", std::nullopt},
        {"letter case and blanks differ", kTwoDrives, "  ALPHA ", "drive \t  x1 ", 6},
        {"absent vendor", page(row("Alpha - Drive X1", "+6")), std::nullopt, "Drive X1", 6},
        {"empty product", kTwoDrives, "Alpha", "  ", std::nullopt},
        {"absent product", kTwoDrives, "Alpha", std::nullopt, std::nullopt},
        {"product unknown", kTwoDrives, "Alpha", "Drive Z9", std::nullopt},
        {"a shorter product matches inside a longer one",
         page(row("Alpha - Drive X10", "+30")), "Alpha", "Drive X1", 30},
        {"agreeing best rows", page(row("Alpha - Drive X1", "+6") + row("Alpha - Drive X1 (b)", "+6", "3")),
         "Alpha", "Drive X1", 6},
        {"the only row is purged", page(row("Alpha - Drive X1 [Purged]", "+6")), "Alpha", "Drive X1",
         std::nullopt},
        {"a purged row does not count against a good one",
         page(row("Alpha - Drive X1 [purged]", "+99") + row("Alpha - Drive X1", "+6")), "Alpha", "Drive X1", 6},
        {"row without the percent sign", page(row("Alpha - Drive X1", "+6", "42", "98")), "Alpha", "Drive X1",
         std::nullopt},
        {"offset without its sign", page(row("Alpha - Drive X1", "6")), "Alpha", "Drive X1", std::nullopt},
        {"offset zero", page(row("Alpha - Drive X1", "+0")), "Alpha", "Drive X1", 0},
        {"references in the names", page(row("Alpha&nbsp;&amp;&nbsp;Co - Drive&#32;X1", "-1164")), "Alpha & Co",
         "Drive X1", -1164},
        {"no table: the lines are the rows", "Alpha - Drive X1 +6 42 98%\r\nBeta - Drive X1 -12 7 85%\n", "Beta",
         "Drive X1", -12},
        // Offsets beyond +-10,000 samples are no drive's offset (nor a thousand digits of one).
        {"implausible offset", page(row("Alpha - Drive X1", "+10001")), "Alpha", "Drive X1", std::nullopt},
        {"largest plausible offset", page(row("Alpha - Drive X1", "-10000")), "Alpha", "Drive X1", -10000},
        {"implausible best row leaves the plausible one",
         page(row("Alpha - Drive X1", "+" + std::string(1000, '9')) + row("Beta - Drive X1", "+6")), "Alpha",
         "Drive X1", 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(drive_offset_from_page(c.page, c.vendor, c.product), c.offset);
    }
}

TEST(DriveOffsetFromPage, HostilePagesGiveNoOffset) {
    // Names the right drive but lacks the offset, count and percentage at its end.
    const std::string long_row = "<tr><td>Alpha - Drive X1 " + std::string(100000, 'x') + "</td></tr>";
    std::string many_tags;
    // 20,000 times 14 characters, 280,000 in all: openers that never meet a closer. A search to
    // the end of the page from each of them would take quadratic time.
    for (int i = 0; i < 20000; ++i) many_tags += "<style<script<";
    std::string entities;
    // Among the references are decoded <tr> texts, which must not start new rows.
    for (int i = 0; i < 20000; ++i) entities += "&#x110000;&#0;&amp;&lt;tr&gt;&#99999999999999999;&";
    std::string unclosed;
    // 250,000 times four bytes makes the million.
    for (int i = 0; i < 250000; ++i) unclosed += "<tr>";
    // The row with invalid UTF-8 gives its length as 14 because a plain literal would end at the
    // embedded NUL; the count covers the 13 written bytes and the terminating NUL.
    struct Case {
        const char* name;
        std::string page;
    } cases[] = {
        {"empty page", ""},
        {"no table, no usable line", "<html><body><p>Nothing here about Drive X1</p></body></html>"},
        {"a 100,000-character row", page(long_row)},
        {"a 100,000-character row of unclosed tags", page("<tr><td>Drive X1 " + many_tags + "</td></tr>")},
        {"a row of hostile references", page("<tr><td>Drive X1 " + entities + "</td></tr>")},
        {"a million bytes of unclosed rows", "Drive X1 +6 1 " + unclosed},
        {"invalid UTF-8 and NULs", page(row(std::string("Drive X1 \xFF\xFE\0\xC3", 14), "+6 1 1% \xF0\x9F"))},
        {"only a table header", page("")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(drive_offset_from_page(c.page, "Alpha", "Drive X1"), std::nullopt);
    }
    // Long rows still count when they end like a row of the table.
    EXPECT_EQ(drive_offset_from_page(page(row("Alpha - Drive X1 " + std::string(100000, 'x'), "+6")), "Alpha",
                                     "Drive X1"),
              6);
    // The same run of openers that gave nothing above is accepted once the row ends in +6 1 1%, so
    // it is the missing ending that rules a row out, not its length or its tags.
    EXPECT_EQ(drive_offset_from_page(page("<tr><td>Drive X1 " + many_tags + " +6 1 1%</td></tr>"), "Alpha",
                                     "Drive X1"),
              6);
}

// ---- Against the loopback server ----

namespace {

struct OffsetServer {
    // Must stay declared before env: members are built in order, and env needs the server's
    // address. They are destroyed in reverse, so env goes while the server still exists.
    LoopbackServer server;
    ScopedEnv env;
    static constexpr const char* path = "/driveoffsets.htm";
    OffsetServer() : env("KERV_AR_OFFSETS_URL", server.url(path).c_str()) {}
};

}  // namespace

TEST(LookupDriveOffset, AsksThePageOnce) {
    OffsetServer s;
    s.server.serve(s.path, kTwoDrives, "text/html; charset=utf-8");
    EXPECT_EQ(accuraterip::lookup_drive_offset("Beta", "Drive X1", 5.0), -12);
    // ASSERT rather than EXPECT, because back() on an empty list of requests is undefined.
    ASSERT_EQ(s.server.count(s.path), 1u);
    EXPECT_EQ(s.server.requests().back().header("User-Agent"), "KervCDVizoro/1.0");

    // An empty product asks nothing.
    EXPECT_EQ(accuraterip::lookup_drive_offset("Beta", " ", 5.0), std::nullopt);
    EXPECT_EQ(accuraterip::lookup_drive_offset("Beta", std::nullopt, 5.0), std::nullopt);
    // Still the one request from above: a blank or absent product is settled before the network is
    // touched.
    EXPECT_EQ(s.server.count(s.path), 1u);
}

TEST(LookupDriveOffset, FailuresReachTheCallerWithinTheTimeOut) {
    OffsetServer s;
    // Far longer than the 1-second limit passed below, so a lookup that waited for the answer
    // would miss the 4-second bound.
    s.server.set_delay(std::chrono::seconds(30));
    for (const Fault fault : {Fault::NotFound, Fault::Unavailable}) {
        SCOPED_TRACE(kerv_test::fault_name(fault));
        s.server.fault(s.path, fault);
        // An error status has its own exception type; the transport and decoding faults in the
        // next loop are caught as HttpError.
        EXPECT_THROW(accuraterip::lookup_drive_offset("Alpha", "Drive X1", 1.0), accuraterip::HttpStatusError);
    }
    for (const Fault fault : {Fault::Delay, Fault::CutOffBody, Fault::RedirectLoop, Fault::BadEncoding}) {
        SCOPED_TRACE(kerv_test::fault_name(fault));
        s.server.fault(s.path, fault);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(accuraterip::lookup_drive_offset("Alpha", "Drive X1", 1.0), HttpError);
        // Leaves 3 seconds of slack over the limit for slow machines. The redirect loop must also
        // end within it.
        EXPECT_LT(artest::seconds_since(start), 4.0);
    }
    // Junk with status 200 is a page without the drive.
    s.server.fault(s.path, Fault::MalformedBody);
    // An empty result means that the page was read but does not list the drive, whereas a failed
    // request throws.
    EXPECT_EQ(accuraterip::lookup_drive_offset("Alpha", "Drive X1", 1.0), std::nullopt);
}

TEST(LookupDriveOffset, ACancelEndsAStalledDownload) {
    OffsetServer s;
    s.server.fault(s.path, Fault::Delay);
    std::atomic<bool> cancel{false};
    std::chrono::steady_clock::time_point cancelled_at;
    // Waits until the server has counted the request, so that the cancel hits a download under way
    // and not one that has yet to start.
    std::thread canceller([&] {
        while (s.server.count(s.path) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Written before the flag is set and read only after join(), so the two threads never
        // touch it at the same time.
        cancelled_at = std::chrono::steady_clock::now();
        cancel = true;
    });
    accuraterip::Network network;
    network.cancelled = [&] { return cancel.load(); };
    // The 60-second limit is far beyond the bound below, so the time-out cannot be what ends the
    // call in time. EXPECT_THROW lets the test go on to join(); leaving early with the thread
    // still joinable would terminate the program.
    EXPECT_THROW(accuraterip::lookup_drive_offset("Alpha", "Drive X1", 60.0, network), HttpCancelled);
    canceller.join();
    // Measured from the cancel, not from the start of the request, so the time taken to connect
    // does not count.
    EXPECT_LT(artest::seconds_since(cancelled_at), 1.5);
}
