// The CDDB (gnudb) client: the query command (the candidate entries of a disc) and the read
// command (one entry's album and track titles) over the server's HTTP interface, protocol
// level 5, answers read as UTF-8 when they are valid UTF-8, else as ISO-8859-1.
//
// Creating a client opens no connection; every call sends its own request and keeps nothing
// but the status code of the last answer. Start-up creates one client and gives it the
// program's hello words. See docs/metadata.md.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "net/endpoints.h"

class HttpSession;

namespace cddb {

// The built-in gnudb CDDB interface (plain HTTP).
inline constexpr const char* DEFAULT_SERVER = kerv::DEFAULT_GNUDB_URL;

// The server address to use: the gnudb address of kerv::endpoints(), that is KERV_GNUDB_URL when
// it is set to an http(s) address (tests point it at a loopback server), else DEFAULT_SERVER.
std::string default_server_address();

// The application name and version a client gives in its hello until they are replaced.
inline constexpr const char* CLIENT_APP = "KervCDDB";
inline constexpr const char* CLIENT_VERSION = "1.0";

// One candidate entry of a query answer.
struct CddbDisc {
    std::string category;  // the entry's CDDB category, as the server wrote it
    std::string discid;    // the entry's disc ID, as the server wrote it
    std::string artist;
    std::string title;
};

// One entry of a read answer. A value is nullopt when the entry has no such line.
struct CddbDiscInfo {
    std::optional<std::string> discid;
    std::optional<std::string> artist;
    std::optional<std::string> title;
    std::optional<std::string> year;
    std::optional<std::string> genre;
    std::vector<std::string> tracks;  // the track titles in track order
};

// A program run by runCommand ended with a non-zero status. The message is `text`.
class CommandException : public std::runtime_error {
public:
    CommandException(int status, std::string text)
        : std::runtime_error(text), status(status), text(std::move(text)) {}
    int status;        // the program's exit status
    std::string text;  // its words joined by blanks, ": ", then its error output
};

// An answer that breaks the protocol (a status line without a number, a list cut short, a
// category or disc ID that may not be sent back to the server).
class CddbProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How long one request may take before it fails: a server that accepts the connection and
// never answers must not hold the lookup.
inline constexpr long REQUEST_TIMEOUT_SECONDS = 20;
// Larger answers are refused: an entry is a few kilobytes, a long candidate list a few dozen.
inline constexpr std::size_t MAX_ANSWER_BYTES = 1u << 20;

class CddbServer {
public:
    // Without arguments: the device rule below, default_server_address(), CLIENT_APP and
    // CLIENT_VERSION. `host` is this computer's host name and `user` the login name of the
    // current user with its blanks removed. Throws std::runtime_error when either name cannot
    // be determined; nothing else fails.
    explicit CddbServer(std::optional<std::string> device = std::nullopt,
                        std::optional<std::string> server = std::nullopt,
                        std::optional<std::string> app = std::nullopt,
                        std::optional<std::string> version = std::nullopt);

    std::string cddbServer;  // the CDDB interface's address
    // The four hello words, joined by "+" at each query; plain fields that may be replaced at
    // any time before a query.
    std::string user;
    std::string host;
    std::string app;
    std::string version;
    int protocol = 5;  // the protocol level, sent as `proto`
    int code = 0;      // the status code of the last answer; 0 until the first
    // The device path of the disc-ID command: given at creation, else "/dev/cdrom" when that
    // exists at creation, else "/dev/sr0".
    std::string device;

    // The time-out of one request, whole transfer.
    long timeout_seconds = REQUEST_TIMEOUT_SECONDS;
    // Asked while a request runs; true ends it with HttpCancelled. Empty: never cancelled.
    std::function<bool()> cancelled;
    // The HTTP session the requests go through; a session of the client's own when null.
    std::shared_ptr<HttpSession> session;

    // The query command. `query` is the disc's CDDB query text (disc ID, track count, the start
    // offsets, the length in seconds, separated by blanks); empty or absent: the output of the
    // "discid" program for `device`. Returns the candidates in the server's order, or nullopt
    // when the server has none (or the query text is still empty: nothing is sent). Throws
    // HttpError when no answer came or the answer is not 200, CddbProtocolError for a
    // malformed answer or query text, and what runCommand throws.
    std::optional<std::vector<CddbDisc>> getDiscs(const std::optional<std::string>& query = std::nullopt);

    // The read command for one candidate. nullopt when the server does not send the entry.
    // The candidate's category and disc ID are checked first (is_valid_category,
    // is_valid_discid): anything else is refused with CddbProtocolError before a request.
    std::optional<CddbDiscInfo> getDiscInfo(const CddbDisc& disc);

    int status() const { return code; }
    // The text of `code`: "Found exact match", "No match found", ...
    std::string message() const;

    // Runs the program (the first word) with the other words as arguments, no shell, and
    // returns its standard output with line ends turned into LF. Throws CommandException for a
    // non-zero exit status, kerv::OsError when it cannot be started, kerv::TimeoutError when it
    // outlives 30 seconds.
    static std::string runCommand(const std::vector<std::string>& words);

    // The two request URLs as they are sent.
    std::string query_url(const std::string& query) const;
    std::string read_url(const CddbDisc& disc) const;

private:
    // The answer's lines as sent (split at LF, a CR before it removed), not yet decoded.
    std::vector<std::string> fetch_lines(const std::string& url);
    // Throws HttpCancelled when `cancelled` says yes; asked while a long answer is read.
    void check_cancel() const;
};

// ---- Pieces of the protocol, exposed for tests ----

// The query text for a URL: trailing white space removed, blanks as "+", ASCII letters,
// digits and "_.-~" kept, every other byte as "%XX".
std::string encode_query(std::string_view query);

// Bytes read as ISO-8859-1, returned as UTF-8.
std::string latin1_to_utf8(std::string_view bytes);

// One line's bytes as UTF-8: unchanged when they are valid UTF-8, else read as ISO-8859-1. The
// encoding is decided line by line: an entry may hold UTF-8 lines and ISO-8859-1 lines together.
std::string decode_line(std::string_view bytes);

// decode_line, then the control characters removed (kerv::textutil::strip_controls).
std::string text_line(std::string_view bytes);

// A field of an entry continued over several lines, its parts joined in `joined` (each part but
// the last ending at the offsets `part_ends`), as text: the joined bytes when they are valid
// UTF-8, else each part decoded on its own (decode_line); control characters removed.
std::string decode_field(std::string_view joined, const std::vector<std::size_t>& part_ends);

// While an answer is split and read, the cancel flag is asked once per this many lines.
inline constexpr std::size_t CANCEL_CHECK_LINES = 4096;

// Removes trailing CDDB white space (0x09-0x0D, 0x1C-0x1F, blank, 0x85, 0xA0) from a line of
// ISO-8859-1 bytes.
std::string_view trim_line_end(std::string_view latin1_line);

// "Artist / Title" into artist and title: at the first " / " when there is one (an artist or
// title may hold a bare "/"), else at the first "/" with the title ending at a second one.
// nullopt when the text holds no "/".
std::optional<std::pair<std::string, std::string>> split_artist_title(std::string_view text);

// A category that may go back into a URL: 1 to 32 ASCII lower-case letters.
bool is_valid_category(std::string_view category);
// A CDDB disc ID: exactly eight hexadecimal digits.
bool is_valid_discid(std::string_view discid);

// The entry of a read answer: its lines as the client splits them (not yet decoded), the status
// line first (it is skipped). Each field is decoded as decode_field says. Linear in the answer's size; asks `cancelled` (when set) every CANCEL_CHECK_LINES
// lines and throws HttpCancelled when it says yes.
CddbDiscInfo parse_entry(const std::vector<std::string>& lines, const std::function<bool()>& cancelled = {});

// The login name of the current user, as the environment (LOGNAME, USER, LNAME, USERNAME, the
// first one set and not empty) or else the password database gives it. Throws
// std::runtime_error when there is none.
std::string login_name();

// This computer's host name. Throws std::runtime_error when it cannot be determined.
std::string host_name();

}  // namespace cddb
