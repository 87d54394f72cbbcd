// The CDDB client: its identity (server address, hello words, protocol level), the query and
// read commands against a loopback gnudb, and their answers good and bad.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "loopback/loopback_server.h"
#include "metadata/cddb.h"
#include "net/http_session.h"
#include "test_util.h"

namespace {

// Sets environment variables for one test and puts the old values back afterwards.
class EnvGuard {
public:
    // The old value is saved before the change, and a null `value` removes the variable instead of
    // setting it. Setting one name several times is fine: each call adds its own entry.
    void set(const char* name, const char* value) {
        const char* old = std::getenv(name);
        // The text is copied at once because the pointer from getenv may go stale when setenv
        // changes the same variable below.
        saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~EnvGuard() {
        // Backwards, so that the first entry saved for a name is put back last. With the value
        // unset, then "a", then "b", the entries are nullopt and "a"; undoing "a" first and
        // nullopt second leaves the variable unset again.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
            else unsetenv(it->first.c_str());
        }
    }

private:
    // nullopt means the variable did not exist, which is kept apart from one that existed with an
    // empty value.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string this_host() {
    // POSIX does not promise a terminating zero when the name is cut to fit. The zeroed buffer and
    // the length one short of its size leave a zero at the end in that case too.
    char buffer[257] = {};
    gethostname(buffer, sizeof buffer - 1);
    return buffer;
}

TEST(CddbServer, WithoutArgumentsTakesTheBuiltInServerThisHostAndTheLoginName) {
    EnvGuard env;
    // Unset on purpose: a value in the shell that runs the tests would otherwise replace the
    // built-in address.
    env.set("KERV_GNUDB_URL", nullptr);
    env.set("LOGNAME", "jdoe");
    cddb::CddbServer server;
    EXPECT_EQ(server.cddbServer, "http://gnudb.gnudb.org/~cddb/cddb.cgi");
    EXPECT_EQ(server.host, this_host());
    EXPECT_EQ(server.user, "jdoe");
    EXPECT_EQ(server.app, cddb::CLIENT_APP);
    EXPECT_EQ(server.version, cddb::CLIENT_VERSION);
    EXPECT_EQ(server.protocol, 5);
    EXPECT_EQ(server.code, 0);
    // Which of the two device paths is the default may differ between machines, so either one
    // passes, and a failure prints the path found.
    EXPECT_TRUE(server.device == "/dev/cdrom" || server.device == "/dev/sr0") << server.device;
}

TEST(CddbServer, TheServerAddressFollowsTheEnvironmentAndExplicitArguments) {
    EnvGuard env;
    env.set("KERV_GNUDB_URL", "http://127.0.0.1:8123/~cddb/cddb.cgi");
    EXPECT_EQ(cddb::CddbServer().cddbServer, "http://127.0.0.1:8123/~cddb/cddb.cgi");
    // An empty value counts as no value, so the default address comes back instead of an empty
    // one.
    env.set("KERV_GNUDB_URL", "");
    EXPECT_EQ(cddb::CddbServer().cddbServer, cddb::DEFAULT_SERVER);
    // A value that is not an http(s) address is ignored, like every other service address.
    for (const char* bad : {"gnudb.gnudb.org/~cddb/cddb.cgi", "file:///etc/passwd", "http://h/a b"}) {
        // The three values fail for different reasons: no scheme, a scheme other than http(s), and
        // a blank inside the address.
        env.set("KERV_GNUDB_URL", bad);
        EXPECT_EQ(cddb::CddbServer().cddbServer, cddb::DEFAULT_SERVER) << bad;
    }

    // The variable still holds the last bad value here; the four arguments are taken as given, in
    // the order device, server, app, version.
    cddb::CddbServer custom("/dev/sr1", "http://127.0.0.1:1/x", "App", "2.5");
    EXPECT_EQ(custom.device, "/dev/sr1");
    EXPECT_EQ(custom.cddbServer, "http://127.0.0.1:1/x");
    EXPECT_EQ(custom.app, "App");
    EXPECT_EQ(custom.version, "2.5");
}

TEST(CddbServer, LoginNameComesFromTheEnvironmentInOrderWithBlanksRemoved) {
    EnvGuard env;
    // An empty LOGNAME is passed over, and USER is taken before LNAME. Blanks go everywhere, not
    // just at the ends, because the name is one word of the blank-separated hello: " Jane  Q Doe "
    // becomes "JaneQDoe".
    env.set("LOGNAME", "");
    env.set("USER", " Jane  Q Doe ");
    env.set("LNAME", "other");
    EXPECT_EQ(cddb::CddbServer().user, "JaneQDoe");

    // Without any of the variables the password database answers.
    env.set("USER", nullptr);
    env.set("LNAME", nullptr);
    env.set("USERNAME", nullptr);
    // LOGNAME is still empty from above, so no variable supplies a name. The result depends on the
    // account that runs the test, hence the check for any non-empty text.
    EXPECT_FALSE(cddb::login_name().empty());
}

// ---- The commands against a loopback gnudb ----

constexpr const char* CGI = "/~cddb/cddb.cgi";
// Disc id, track count, nine start offsets in frames (75 to a second) and the disc's length in
// seconds. The id's tail agrees with the rest: hex 0a6c is 2668, the 2670 seconds less the 2
// seconds (150 frames) before track 1, and 09 is the track count.
constexpr const char* QUERY = "7a0a6c09 9 150 20325 38200 52450 71810 92450 110175 128650 151575 2670";

// A client with the program's hello, talking to a loopback server.
struct Gnudb {
    // Must stay above `client`: members are initialised in the order of declaration, and the
    // client's initialiser asks this server for its URL.
    kerv_test::LoopbackServer http;
    cddb::CddbServer client{"/dev/null", http.url(CGI), "KervCDVizoro", "1.0"};
    Gnudb() {
        // Fixed words in place of the login and host name of the machine, so that the URLs
        // expected below are the same everywhere.
        client.user = "support";
        client.host = "dravell.example";
    }
    // Answers every request with `body` (bytes as they are: ISO-8859-1 stays ISO-8859-1).
    void answer(std::string body, int status = 200) {
        // Serving the same path again replaces the earlier answer, which lets one test play
        // several exchanges in turn. The request log goes on growing across them.
        http.serve(CGI, std::move(body), "text/plain; charset=ISO-8859-1", status);
    }
};

TEST(CddbCommands, UrlsCarryTheHelloTheProtocolAndTheEncodedQueryText) {
    Gnudb gnudb;
    gnudb.answer("202 No match for disc ID 7a0a6c09.\r\n");
    EXPECT_FALSE(gnudb.client.getDiscs("/* " + std::string(QUERY) + "\r\n"));
    ASSERT_EQ(gnudb.http.requests().size(), 1u);
    // The hello is user, host, app and version joined by plus signs, and `proto` is the client's
    // default protocol level of 5.
    EXPECT_EQ(gnudb.http.requests()[0].query,
              "cmd=cddb+query+%2F%2A+7a0a6c09+9+150+20325+38200+52450+71810+92450+110175+128650+151575"
              "+2670&hello=support+dravell.example+KervCDVizoro+1.0&proto=5");
    EXPECT_EQ(gnudb.client.status(), 202);
    // The client's own wording for code 202, not the rest of the server's line.
    EXPECT_EQ(gnudb.client.message(), "No match found");

    gnudb.answer("401 rock 7a0a6c09 No such CD entry in database.\r\n");
    // The fields are category, disc id, artist and title. Only the first two go into the read
    // command, so the names may stay blank.
    EXPECT_FALSE(gnudb.client.getDiscInfo({"rock", "7a0a6c09", "", ""}));
    // Index 1, as the log still holds the query sent above.
    EXPECT_EQ(gnudb.http.requests()[1].query,
              "cmd=cddb+read+rock+7a0a6c09&hello=support+dravell.example+KervCDVizoro+1.0&proto=5");
    EXPECT_EQ(gnudb.client.message(), "Specified CDDB entry not found");
}

struct QueryCase {
    const char* name;
    std::string answer;
    // Expected candidates as "category|discid|artist|title"; nullopt: no match.
    std::optional<std::vector<std::string>> discs;
};

TEST(CddbCommands, QueryAnswersGiveTheCandidatesInTheServersOrder) {
    // Two rules are easy to miss. A line without a slash names nobody by itself: as a lone exact
    // match it gives blank names, while in a list it repeats the names of the line before, so "No
    // slash here" comes out as First and One. And an answer that does not begin with a digit, like
    // the HTML page or the empty body, means no match and is no error.
    const std::vector<QueryCase> cases = {
        {"exact", "200 rock 7a0a6c09 The Artist  /  Some Title\r\n", {{"rock|7a0a6c09|The Artist|Some Title"}}},
        {"exact without slash", "200 rock 7a0a6c09 Just A Title\r\n", {{"rock|7a0a6c09||"}}},
        // A slash inside a name: the separator with blanks wins.
        {"slash in the artist", "200 rock 7a0a6c09 AC/DC / Back in Black\r\n", {{"rock|7a0a6c09|AC/DC|Back in Black"}}},
        {"bare slashes", "200 misc 7a0a6c09 A/B /C\r\n", {{"misc|7a0a6c09|A|B "}}},
        {"latin-1", "200 misc 7a0a6c09 Bj\xF6rk / Hom\xE9genic\xA0\r\n", {{"misc|7a0a6c09|Bj\xC3\xB6rk|Hom\xC3\xA9genic"}}},
        {"inexact list",
         "211 Found inexact matches, list follows (until terminating `.')\r\n"
         "rock 7a0a6c09 First / One\r\nmisc 7a0a6c0a No slash here\r\njazz 7a0a6c0b Third / Three\r\n.\r\n",
         {{"rock|7a0a6c09|First|One", "misc|7a0a6c0a|First|One", "jazz|7a0a6c0b|Third|Three"}}},
        {"exact list, LF only", "210 Found exact matches\nrock 7a0a6c09 A / B\n.\n", {{"rock|7a0a6c09|A|B"}}},
        {"empty list", "210 Found exact matches\r\n.\r\n", std::nullopt},
        {"no match", "202 No match\r\n", std::nullopt},
        {"server error", "403 Database entry is corrupt\r\n", std::nullopt},
        {"not a status line", "<html>gnudb is down</html>\n", std::nullopt},
        {"empty body", "", std::nullopt},
        {"binary junk", kerv_test::LoopbackServer::malformed_body(), std::nullopt},
    };
    for (const QueryCase& c : cases) {
        SCOPED_TRACE(c.name);
        Gnudb gnudb;
        gnudb.answer(c.answer);
        const auto discs = gnudb.client.getDiscs(QUERY);
        // Has to be fatal: from here on a result implies an expected list, which the comparison at
        // the end of the loop dereferences.
        ASSERT_EQ(discs.has_value(), c.discs.has_value());
        if (!discs) continue;
        std::vector<std::string> got;
        for (const cddb::CddbDisc& d : *discs)
            got.push_back(d.category + "|" + d.discid + "|" + d.artist + "|" + d.title);
        EXPECT_EQ(got, *c.discs);
    }
}

TEST(CddbCommands, BrokenQueryAnswersFailAndAStatusLineWithoutADigitKeepsTheCode) {
    for (const char* answer : {
             "211 inexact\r\nrock 7a0a6c09 A / B\r\n",       // cut off before the "." line
             "211 inexact\r\nrock\r\n.\r\n",                  // a line of fewer than three parts
             "200 rock 7a0a6c09\r\n",                         // an exact match without a title
             "200abc rock 7a0a6c09 A / B\r\n",                // a code with letters
             "99999999999999999999 big\r\n",                  // a code beyond any integer
         }) {
        SCOPED_TRACE(answer);
        // A new client for each answer, so no status left by one broken answer can affect the
        // next.
        Gnudb gnudb;
        gnudb.answer(answer);
        EXPECT_THROW(gnudb.client.getDiscs(QUERY), cddb::CddbProtocolError);
    }

    Gnudb gnudb;
    gnudb.answer("202 No match\r\n");
    // Sets the status to 202. On a new client it would be 0, and the check at the end could not
    // show that the old code is kept.
    gnudb.client.getDiscs(QUERY);
    gnudb.answer("Internal error\r\n");
    // The first word has no digit, so the answer is taken as no match and the stored code is not
    // touched. After such an answer status() still speaks of the previous call, unlike the
    // malformed codes above, which throw.
    EXPECT_FALSE(gnudb.client.getDiscs(QUERY));
    EXPECT_EQ(gnudb.client.status(), 202);
}

TEST(CddbCommands, AQueryTextWithoutALengthFailsBeforeAnyRequest) {
    Gnudb gnudb;
    gnudb.answer("202 No match\r\n");
    // The last word must be a whole number, as it is the disc's length: "abc" and "26x" are not,
    // and a text of blanks has no last word at all.
    for (const char* query : {"7a0a6c09 9 150 abc", "   \t ", "7a0a6c09 9 150 26x"}) {
        SCOPED_TRACE(query);
        EXPECT_THROW(gnudb.client.getDiscs(std::string(query)), cddb::CddbProtocolError);
    }
    // The server would have given a valid 202, so the exceptions above can only come from the
    // check made before sending.
    EXPECT_EQ(gnudb.http.count(CGI), 0u);
}

TEST(CddbCommands, WithoutAQueryTextTheDiscIdProgramIsAskedAndItsAbsenceFails) {
    Gnudb gnudb;
    gnudb.answer("202 No match\r\n");
    TempDir empty;
    // An empty folder as the whole PATH means that no disc id program can be found, whatever the
    // machine has installed.
    ScopedEnv path("PATH", empty.path().c_str());
    EXPECT_THROW(gnudb.client.getDiscs(), kerv::OsError);
    // An empty text is treated like a missing one: it leads to the program, not to the
    // CddbProtocolError that a text of blanks gives.
    EXPECT_THROW(gnudb.client.getDiscs(std::string()), kerv::OsError);
    EXPECT_EQ(gnudb.http.count(CGI), 0u);
}

TEST(CddbCommands, RunCommandGivesTheOutputOrTheStatusAndErrorText) {
    // CR LF in the output becomes a plain LF. The doubled backslashes leave the escapes for the
    // shell's printf to expand.
    EXPECT_EQ(cddb::CddbServer::runCommand({"/bin/sh", "-c", "printf 'a\\r\\nb\\n'"}), "a\nb\n");
    try {
        cddb::CddbServer::runCommand({"/bin/sh", "-c", "echo oops >&2; exit 3"});
        // Without this the test would pass silently if the failing command did not throw.
        FAIL() << "no exception";
    } catch (const cddb::CommandException& e) {
        EXPECT_EQ(e.status, 3);
        // The text is the command's words joined by blanks, a colon, and then what the command
        // wrote to its error stream, line end included.
        EXPECT_EQ(e.text, "/bin/sh -c echo oops >&2; exit 3: oops\n");
    }
}

// The entry's lines after the read's status line.
std::string entry(const std::string& lines) { return "210 rock 7a0a6c09 CD database entry follows\r\n" + lines + ".\r\n"; }

TEST(CddbCommands, ReadAnswersGiveTheEntryWithContinuationLinesJoined) {
    Gnudb gnudb;
    gnudb.answer(entry("# xmcd\r\n#\r\nDISCID=7a0a6c09\r\nDTITLE=Bj\xF6rk / Hom\xE9genic\r\nDYEAR=1997\r\n"
                       "DGENRE=Electronic\r\nTTITLE0=Hunter\r\nTTITLE1=J\xF3ga\r\nTTITLE2=Unravel\r\n"
                       "EXTD=\r\nEXTT0=\r\nPLAYORDER=\r\n"));
    auto info = gnudb.client.getDiscInfo({"rock", "7a0a6c09", "", ""});
    ASSERT_TRUE(info);
    // Taken from the entry's DISCID line, not from the argument: the last entry of this test has
    // no such line and yields none, though the same id was asked for.
    EXPECT_EQ(info->discid, "7a0a6c09");
    EXPECT_EQ(info->artist, "Bj\xC3\xB6rk");
    EXPECT_EQ(info->title, "Hom\xC3\xA9genic");
    EXPECT_EQ(info->year, "1997");
    EXPECT_EQ(info->genre, "Electronic");
    EXPECT_EQ(info->tracks, (std::vector<std::string>{"Hunter", "J\xC3\xB3ga", "Unravel"}));
    EXPECT_EQ(gnudb.client.status(), 210);

    // A title cut over two lines (at a blank, too) is one title; so is a long album title.
    gnudb.answer(entry("DTITLE=Some Artist / A Very Long Album \r\nDTITLE=Title Indeed\r\nDYEAR=\r\n"
                       "TTITLE0=One\r\nTTITLE1=A Title Split Over \r\nTTITLE1=Two Lines\r\nTTITLE2=Three\r\n"));
    info = gnudb.client.getDiscInfo({"rock", "7a0a6c09", "", ""});
    ASSERT_TRUE(info);
    EXPECT_EQ(info->artist, "Some Artist");
    // The two DTITLE pieces are joined before the split at the slash and before any trimming. The
    // blank that ends the first piece is what separates "Album" from "Title".
    EXPECT_EQ(info->title, "A Very Long Album Title Indeed");
    // A keyword with nothing after it gives an empty string, a keyword that is absent gives
    // nullopt: here DYEAR is present and DGENRE is not.
    EXPECT_EQ(info->year, "");
    EXPECT_EQ(info->genre, std::nullopt);
    EXPECT_EQ(info->tracks, (std::vector<std::string>{"One", "A Title Split Over Two Lines", "Three"}));

    // A DTITLE without a slash names neither; no DISCID line leaves it none.
    gnudb.answer(entry("DTITLE=Only A Title\r\nTTITLE0=One\r\n"));
    info = gnudb.client.getDiscInfo({"rock", "7a0a6c09", "", ""});
    ASSERT_TRUE(info);
    EXPECT_EQ(info->artist, std::nullopt);
    EXPECT_EQ(info->title, std::nullopt);
    EXPECT_EQ(info->discid, std::nullopt);
    EXPECT_EQ(info->year, std::nullopt);

    gnudb.answer("401 rock 7a0a6c09 No such CD entry in database.\r\n");
    EXPECT_FALSE(gnudb.client.getDiscInfo({"rock", "7a0a6c09", "", ""}));
    gnudb.answer("<html>\r\n");
    // Stricter than getDiscs: an answer without a status code is an error here, not a missing
    // entry.
    EXPECT_THROW(gnudb.client.getDiscInfo({"rock", "7a0a6c09", "", ""}), cddb::CddbProtocolError);
}

// Each line (each field, its continuation lines joined) is read as UTF-8 when it is valid UTF-8,
// else as ISO-8859-1: one Latin-1 byte elsewhere in the entry does not turn its UTF-8 names into
// "Sigur RÃ³s".
TEST(CddbCommands, EachLineIsReadAsUtf8WhenItIsValidUtf8ElseAsLatin1) {
    struct Case {
        const char* name;
        std::string lines;   // the entry's bytes after the status line
        const char* artist;  // as UTF-8
        const char* title;
        std::vector<std::string> tracks;
    };
    // The cut character and the mixed encodings together fix the order of work. A field's lines
    // are first joined as bytes, which makes C3 and B3 one character again; if the whole is not
    // valid UTF-8, each line is decoded by itself, so "Café" in Latin-1 does not spoil the line
    // before it. Literals such as "\xA1" "fn" are split because a hex escape would otherwise
    // swallow the f.
    const std::vector<Case> cases = {
        {"UTF-8", "DTITLE=Sigur R\xC3\xB3s / \xC3\x81g\xC3\xA6tis byrjun\r\nTTITLE0=One\r\n", "Sigur R\xC3\xB3s",
         "\xC3\x81g\xC3\xA6tis byrjun", {"One"}},
        {"ISO-8859-1", "DTITLE=Bj\xF6rk / Hom\xE9genic\r\nTTITLE0=One\r\n", "Bj\xC3\xB6rk", "Hom\xC3\xA9genic",
         {"One"}},
        {"ISO-8859-1 that starts like UTF-8", "DTITLE=\xC3\x81 / Caf\xE9\r\nTTITLE0=One\r\n", "\xC3\x83",
         "Caf\xC3\xA9", {"One"}},
        {"UTF-8 names and one Latin-1 line",
         "DTITLE=Sigur R\xC3\xB3s / \xC3\x81g\xC3\xA6tis byrjun\r\nTTITLE0=Sv\xC3\xA1" "fn-g\xC3\xBAg\r\n"
         "TTITLE1=Caf\xE9\r\nEXTD=\xFF\r\n",
         "Sigur R\xC3\xB3s", "\xC3\x81g\xC3\xA6tis byrjun", {"Sv\xC3\xA1" "fn-g\xC3\xBAg", "Caf\xC3\xA9"}},
        {"a UTF-8 character cut between two lines of one field",
         "DTITLE=Sigur R\xC3\r\nDTITLE=\xB3s / Takk\r\nTTITLE0=One\r\n", "Sigur R\xC3\xB3s", "Takk", {"One"}},
        {"one field's lines in two encodings",
         "DTITLE=Sigur R\xC3\xB3s / \r\nDTITLE=Caf\xE9\r\nTTITLE0=One\r\n", "Sigur R\xC3\xB3s", "Caf\xC3\xA9",
         {"One"}},
        {"control characters", std::string("DTITLE=Evil") + '\0' + "Artist\x07 / Ti\x1Btle\x7F\r\nTTITLE0=One\r\n",
         "EvilArtist", "Title", {"One"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gnudb gnudb;
        gnudb.answer(entry(c.lines));
        const auto info = gnudb.client.getDiscInfo({"rock", "7a0a6c09", "", ""});
        ASSERT_TRUE(info);
        // Control characters are dropped after decoding. In the "starts like UTF-8" case C3 81 is
        // read as Latin-1, giving U+00C3 and the control U+0081; only the first stays, written C3
        // 83.
        EXPECT_EQ(info->artist, c.artist);
        EXPECT_EQ(info->title, c.title);
        EXPECT_EQ(info->tracks, c.tracks);
    }
    EXPECT_EQ(cddb::decode_line("\xC3\x81"), "\xC3\x81");
    // A lone C1 is not valid UTF-8, so it is read as Latin-1 U+00C1, whose UTF-8 form is the same
    // C3 81 as above.
    EXPECT_EQ(cddb::decode_line("\xC1"), "\xC3\x81");
}

TEST(CddbCommands, AnEntryOfManyDistinctTrackKeywordsIsReadWhole) {
    // The size of the answer a hostile server may send; read in linear time (see the benchmark).
    std::string lines;
    std::size_t count = 0;
    // The 64 bytes leave room for what follows. The loop can end one line past its limit, and
    // entry() adds 48 bytes: with six-digit numbers that is at most MAX - 65 + 16 + 48, one byte
    // under the bound.
    while (lines.size() < cddb::MAX_ANSWER_BYTES - 64) {
        lines += "TTITLE" + std::to_string(count) + "=t\r\n";
        ++count;
    }
    Gnudb gnudb;
    gnudb.answer(entry(lines));
    const auto info = gnudb.client.getDiscInfo({"rock", "7a0a6c09", "", ""});
    ASSERT_TRUE(info);
    // The equal count shows that no line was cut off or merged, and it has to hold before back()
    // may be called on the list.
    ASSERT_EQ(info->tracks.size(), count);
    EXPECT_EQ(info->tracks.back(), "t");
}

TEST(CddbCommands, ACancelIsHeardWhileAnEntryIsRead) {
    std::vector<std::string> lines = {"210 rock 7a0a6c09 CD database entry follows"};
    // Three times the interval between checks, so that the flag is asked more than once during the
    // read.
    for (std::size_t i = 0; i < 3 * cddb::CANCEL_CHECK_LINES; ++i) lines.push_back("TTITLE" + std::to_string(i) + "=t");
    std::size_t asked = 0;
    // The callback says no for its first 100 calls, so the read runs to its end. One is subtracted
    // because the first line is the status line, not a track.
    EXPECT_EQ(cddb::parse_entry(lines, [&] { return ++asked > 100; }).tracks.size(), lines.size() - 1);
    EXPECT_GE(asked, 2u) << "the flag is asked as the entry is read";
    EXPECT_THROW(cddb::parse_entry(lines, [&] { return true; }), HttpCancelled);
}

TEST(CddbCommands, ACategoryOrDiscIdUnfitForAUrlIsRefusedBeforeAnyRequest) {
    Gnudb gnudb;
    gnudb.answer(entry("DTITLE=A / B\r\n"));
    // Each entry breaks one rule: a character that would add a URL parameter, an empty category, a
    // capital in it, then ids of seven and nine characters, and two of eight characters that are
    // not all hex digits.
    const std::vector<cddb::CddbDisc> bad = {
        {"rock&cmd=x", "7a0a6c09", "", ""}, {"", "7a0a6c09", "", ""}, {"Rock", "7a0a6c09", "", ""},
        {"rock", "7a0a6c0", "", ""},        {"rock", "7a0a6c09#", "", ""}, {"rock", "../../x1", "", ""},
        {"rock", "7a0a 6c9", "", ""},
    };
    for (const cddb::CddbDisc& disc : bad) {
        SCOPED_TRACE(disc.category + " " + disc.discid);
        EXPECT_THROW(gnudb.client.getDiscInfo(disc), cddb::CddbProtocolError);
    }
    EXPECT_EQ(gnudb.http.count(CGI), 0u);
    // The counterpart: a lower-case category and eight hex digits pass, and the digits may be
    // capitals.
    EXPECT_TRUE(gnudb.client.getDiscInfo({"soundtrack", "ABCDEF01", "", ""}));
}

TEST(CddbCommands, ServerFaultsFailTheCallWithoutHangingIt) {
    using kerv_test::Fault;
    for (const Fault fault : {Fault::NotFound, Fault::Unavailable, Fault::CutOffBody,
                              Fault::RedirectLoop, Fault::BadEncoding, Fault::Delay}) {
        SCOPED_TRACE(kerv_test::fault_name(fault));
        Gnudb gnudb;
        gnudb.http.fault(CGI, fault);
        gnudb.http.set_delay(std::chrono::seconds(30));
        // Far below the 30 seconds the Delay fault holds its answer, so each of the two calls ends
        // by its timeout and both fit within the 10 seconds allowed.
        gnudb.client.timeout_seconds = 1;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(gnudb.client.getDiscs(QUERY), HttpError);
        EXPECT_THROW(gnudb.client.getDiscInfo({"rock", "7a0a6c09", "", ""}), HttpError);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        // A transport failure throws before any status line is read, so the code keeps its
        // starting value.
        EXPECT_EQ(gnudb.client.status(), 0);
    }
}

TEST(CddbCommands, ACancelEndsAStalledRequestPromptly) {
    Gnudb gnudb;
    gnudb.http.fault(CGI, kerv_test::Fault::Delay);
    // Atomic because the second thread writes it while the client's callback reads it.
    std::atomic<bool> cancel{false};
    gnudb.client.cancelled = [&] { return cancel.load(); };
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancel = true;
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(gnudb.client.getDiscs(QUERY), HttpCancelled);
    // Reached even after the cancel, since EXPECT_THROW catches the exception. A thread still
    // joinable at its destruction would end the whole program.
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(CddbText, SplittingAndEncoding) {
    using cddb::split_artist_title;
    EXPECT_EQ(split_artist_title("A / B"), (std::pair<std::string, std::string>{"A", "B"}));
    // Only the first slash with blanks on both sides splits; the bare one in "AC/DC" and the later
    // " / " stay in the names.
    EXPECT_EQ(split_artist_title("AC/DC / Highway / To Hell"),
              (std::pair<std::string, std::string>{"AC/DC", "Highway / To Hell"}));
    // With no slash between blanks the text is cut at the bare ones, and only the first two parts
    // count, so "C" is lost. The artist also loses its trailing blanks.
    EXPECT_EQ(split_artist_title("A  /B/C"), (std::pair<std::string, std::string>{"A", "B"}));
    EXPECT_EQ(split_artist_title("No slash"), std::nullopt);
    // Letters, digits and "~_.-" stay, a blank becomes a plus sign, other bytes become %XX one by
    // one (é is two), and the tab and line end are dropped.
    EXPECT_EQ(cddb::encode_query("a b/c*\xC3\xA9~_.-\t\n"), "a+b%2Fc%2A%C3%A9~_.-");
    EXPECT_EQ(cddb::latin1_to_utf8("\xE9\x41"), "\xC3\xA9\x41");
}

}  // namespace
