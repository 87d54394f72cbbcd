/*
 * Asks a CDDB server over HTTP for the candidate entries of a disc and reads one of them into
 * album and track fields. A lookup has two steps: getDiscs sends the query text and returns
 * candidates, then getDiscInfo sends one of them back and hands the answer to parse_entry. Both
 * take raw lines from fetch_lines and store the status number they read in `code`, which message()
 * puts into words. Bytes stay undecoded until a whole line or a whole joined field is at hand,
 * because the choice between UTF-8 and ISO-8859-1 is made on that unit. An answer without a usable
 * entry becomes nullopt, while malformed answers and failed requests are thrown.
 */
#include "metadata/cddb.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "core/fsutil.h"
#include "core/kerv_process.h"
#include "core/textutil.h"
#include "net/http_session.h"

namespace cddb {

std::string default_server_address() { return kerv::endpoints().gnudb; }

std::string login_name() {
    for (const char* name : {"LOGNAME", "USER", "LNAME", "USERNAME"}) {
        const char* value = std::getenv(name);
        if (value && *value) return value;
    }
    // sysconf gives -1 when the system names no limit, and the buffer then gets 16384 bytes.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    const int rc = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found);
    // getpwuid_r returns 0 with `found` null when the user has no entry, so both are tested. The
    // name points into `buffer` and is copied into the returned string before the buffer is freed.
    if (rc == 0 && found && found->pw_name && *found->pw_name) return found->pw_name;
    // The error text is added only for a real error number; a user without an entry gives the
    // plain sentence.
    throw std::runtime_error("The CDDB client cannot determine the user's login name" +
                             std::string(rc ? std::string(": ") + std::strerror(rc) : "") + ".");
}

std::string host_name() {
    // One byte more than gethostname is told about, and filled with zeros, so that a name cut at
    // 256 bytes still ends in a zero.
    std::vector<char> buffer(256 + 1, '\0');
    if (gethostname(buffer.data(), buffer.size() - 1) != 0)
        throw std::runtime_error(std::string("The CDDB client cannot determine the host name: ") +
                                 std::strerror(errno) + ".");
    std::string name(buffer.data());
    if (name.empty()) throw std::runtime_error("The CDDB client cannot determine the host name.");
    return name;
}

// An absent argument takes its default, but one that is present and empty is kept as it is.
CddbServer::CddbServer(std::optional<std::string> device_, std::optional<std::string> server,
                       std::optional<std::string> app_, std::optional<std::string> version_)
    : cddbServer(server ? std::move(*server) : default_server_address()),
      app(app_ ? std::move(*app_) : CLIENT_APP),
      version(version_ ? std::move(*version_) : CLIENT_VERSION) {
    host = host_name();
    user = login_name();
    // "+" separates the hello words in the URL, so a blank inside the name must not remain: "ann
    // lee" is sent as "annlee" and stays one word.
    user.erase(std::remove(user.begin(), user.end(), ' '), user.end());
    if (device_) {
        device = std::move(*device_);
    } else {
        // With an error code exists() does not throw: a path that cannot be examined counts as
        // missing and "/dev/sr0" is taken.
        std::error_code ec;
        device = std::filesystem::exists("/dev/cdrom", ec) ? "/dev/cdrom" : "/dev/sr0";
    }
}

// ---- Text pieces ----

namespace {

// Tests one ISO-8859-1 byte. In UTF-8 the values 0x85 and 0xA0 also occur as the second byte of
// letters ("à" is C3 A0), so code working on decoded text must check the byte before them as well.
bool is_cddb_space(unsigned char c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F) || c == 0x20 || c == 0x85 ||
           c == 0xA0;
}

// Python's str.split(" ", maxsplit): cut at single blanks (two blanks give an empty part).
std::vector<std::string> split_blanks(const std::string& line, std::size_t max_splits) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // At most `max_splits` cuts are made and the rest stays whole, so "rock 0a0b0c0d AC/DC / Back
    // in Black" cut twice gives three parts, the last with its blanks. An empty line gives one
    // empty part, so the result is never empty.
    while (parts.size() < max_splits) {
        const std::size_t blank = line.find(' ', start);
        if (blank == std::string::npos) break;
        parts.push_back(line.substr(start, blank - start));
        start = blank + 1;
    }
    parts.push_back(line.substr(start));
    return parts;
}

// The status code: the whole line, or its part before the first blank, as a decimal number.
int status_code(const std::string& status_line) {
    const std::string word = status_line.substr(0, status_line.find(' '));
    int value = 0;
    const char* first = word.data();
    const char* last = word.data() + word.size();
    const auto [end, error] = std::from_chars(first, last, value);
    // from_chars stops at the first character that is no digit, so comparing `end` with `last`
    // refuses "200x"; a number too large for int is reported in `error`.
    if (word.empty() || error != std::errc() || end != last)
        throw CddbProtocolError("The CDDB server's answer has no status code: \"" +
                                status_line.substr(0, 80) + "\".");
    return value;
}

// substr shortens itself to the text there is, so a text shorter than the prefix compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

std::string trim_trailing(std::string_view text) {
    // Only on decoded text whose white space is ASCII or U+0085 / U+00A0 (C2 85, C2 A0).
    std::size_t end = text.size();
    // Each pass removes one whole character, either an ASCII byte or a C2 pair. Requiring the C2
    // keeps a final "à" (C3 A0) from losing its second byte.
    while (end > 0) {
        const auto c = static_cast<unsigned char>(text[end - 1]);
        if (c < 0x80 && is_cddb_space(c)) {
            --end;
        } else if (end >= 2 && static_cast<unsigned char>(text[end - 2]) == 0xC2 &&
                   (c == 0x85 || c == 0xA0)) {
            end -= 2;
        } else {
            break;
        }
    }
    return std::string(text.substr(0, end));
}

std::string trim_leading(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        const auto c = static_cast<unsigned char>(text[start]);
        if (c < 0x80 && is_cddb_space(c)) {
            // The mirror of trim_trailing: here the lead byte C2 comes first, and the bounds test
            // below keeps a C2 at the very end from being read past.
            ++start;
        } else if (c == 0xC2 && start + 1 < text.size() &&
                   (static_cast<unsigned char>(text[start + 1]) == 0x85 ||
                    static_cast<unsigned char>(text[start + 1]) == 0xA0)) {
            start += 2;
        } else {
            break;
        }
    }
    return std::string(text.substr(start));
}

}  // namespace

// Looks at single bytes, so it fits ISO-8859-1 text only; for decoded text there is trim_trailing.
// The result is a view into the caller's bytes and is valid only as long as they are.
std::string_view trim_line_end(std::string_view line) {
    std::size_t end = line.size();
    while (end > 0 && is_cddb_space(static_cast<unsigned char>(line[end - 1]))) --end;
    return line.substr(0, end);
}

std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            // The top two bits go into the lead byte and the low six into the second: 0xE9 ("é")
            // becomes C3 A9.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Every byte string can be read as ISO-8859-1, so the fallback cannot fail. Plain ASCII is valid
// UTF-8 and takes the first way unchanged.
std::string decode_line(std::string_view bytes) {
    if (kerv::fsutil::is_valid_utf8(bytes)) return std::string(bytes);
    return latin1_to_utf8(bytes);
}

std::string text_line(std::string_view bytes) { return kerv::textutil::strip_controls(decode_line(bytes)); }

std::string decode_field(std::string_view joined, const std::vector<std::size_t>& part_ends) {
    // The joined bytes are tried first so that a character cut between two lines survives: "caf"
    // C3 followed by A9 is invalid in either part but reads "café" when joined.
    if (kerv::fsutil::is_valid_utf8(joined)) return kerv::textutil::strip_controls(joined);
    std::string out;
    out.reserve(joined.size() + joined.size() / 2);
    std::size_t start = 0;
    for (const std::size_t end : part_ends) {
        out += decode_line(joined.substr(start, end - start));
        start = end;
    }
    // The last part has no entry in `part_ends`; for a field of a single line this decodes the
    // whole of it.
    out += decode_line(joined.substr(start));
    return kerv::textutil::strip_controls(out);
}

std::string encode_query(std::string_view query) {
    // Trimming comes before encoding, otherwise the line end of a command's output would be sent
    // as "%0A" and trailing blanks as "+".
    const std::string text = trim_trailing(query);
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == ' ') {
            out.push_back('+');
        } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '_' || c == '.' || c == '-' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            // A "+" in the text comes here too and becomes "%2B", so it cannot be taken for a
            // blank. The high half of the byte is written first.
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return out;
}

// Only the sides facing the separator are trimmed. The callers in this client pass text whose end
// is already trimmed, so "Artist / " arrives as "Artist /", takes the bare slash way and gives an
// empty title.
std::optional<std::pair<std::string, std::string>> split_artist_title(std::string_view text) {
    // "AC/DC / Back in Black": the separator with blanks around it wins over a bare slash
    // inside a name.
    if (const std::size_t at = text.find(" / "); at != std::string_view::npos)
        return std::pair{trim_trailing(text.substr(0, at)), trim_leading(text.substr(at + 3))};
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(slash + 1);
    // Without a second slash find gives npos and everything is kept; "A/B/C" gives "A" and "B".
    rest = rest.substr(0, rest.find('/'));
    return std::pair{trim_trailing(text.substr(0, slash)), trim_leading(rest)};
}

// read_url puts the category into the URL unencoded. Allowing only these letters keeps out "&",
// "+" and "%", which would change the request.
bool is_valid_category(std::string_view category) {
    if (category.empty() || category.size() > 32) return false;
    return std::all_of(category.begin(), category.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// Both letter cases pass, and the ID is sent back as it was received, without folding.
bool is_valid_discid(std::string_view discid) {
    if (discid.size() != 8) return false;
    return std::all_of(discid.begin(), discid.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// ---- Requests ----

std::string CddbServer::query_url(const std::string& query) const {
    // Only the query text is encoded here. The address and the hello words are inserted as they
    // stand, so replaced values must already be fit for a URL.
    return cddbServer + "?cmd=cddb+query+" + encode_query(query) + "&hello=" + user + "+" + host +
           "+" + app + "+" + version + "&proto=" + std::to_string(protocol);
}

std::string CddbServer::read_url(const CddbDisc& disc) const {
    // Nothing is checked or encoded here; getDiscInfo tests the category and disc ID before it
    // asks for this URL.
    return cddbServer + "?cmd=cddb+read+" + disc.category + "+" + disc.discid + "&hello=" + user +
           "+" + host + "+" + app + "+" + version + "&proto=" + std::to_string(protocol);
}

std::vector<std::string> CddbServer::fetch_lines(const std::string& url) {
    // A session made here is kept in the member, so later requests go through the same one.
    if (!session) session = std::make_shared<HttpSession>();
    HttpRequest request;
    request.url = url;
    request.timeout_seconds = timeout_seconds;
    request.max_body_bytes = MAX_ANSWER_BYTES;
    request.cancelled = cancelled;
    const HttpResponse response = session->get(request);
    // This is the HTTP status alone. The CDDB status is the first line of the body and is read by
    // the callers.
    if (response.status < 200 || response.status > 299)
        throw HttpError("The CDDB server answered with HTTP status " +
                        std::to_string(response.status) + ".");
    // The lines as sent: gnudb serves most entries as UTF-8 today, older ones as ISO-8859-1, and
    // some mix both, so each line (each field of an entry) is decoded on its own later.
    std::vector<std::string> lines;
    // A view that is shortened from the front, so splitting does not move the rest of the body for
    // each line; `response` has to outlive the loop.
    std::string_view body = response.body;
    std::size_t count = 0;
    // A final LF leaves the view empty and ends the loop, so "A\r\nB\r\n" gives two lines and no
    // empty third. An empty body gives no lines at all.
    while (!body.empty()) {
        if (++count % CANCEL_CHECK_LINES == 0) check_cancel();
        const std::size_t lf = body.find('\n');
        std::string_view line = body.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        // The last line had no LF. Leaving here matters because npos + 1 wraps to 0 and the loop
        // would never end.
        if (lf == std::string_view::npos) break;
        body.remove_prefix(lf + 1);
    }
    return lines;
}

namespace {

// The line at `i` decoded (text_line), with its trailing white space removed; past the end of
// the answer an empty line, as a reader that has run out of lines sees it.
std::string line_at(const std::vector<std::string>& lines, std::size_t i) {
    return i < lines.size() ? trim_trailing(text_line(lines[i])) : std::string();
}

}  // namespace

std::optional<std::vector<CddbDisc>> CddbServer::getDiscs(const std::optional<std::string>& query_in) {
    std::string query = query_in.value_or(std::string());
    // The command's output is used as it comes, line end included; encode_query trims that off
    // later.
    if (query.empty()) query = runCommand({"discid", device});
    if (query.empty()) return std::nullopt;

    // The last word is the disc's length in seconds; anything else is no query text.
    std::vector<std::string> words;
    {
        std::size_t i = 0;
        while (i < query.size()) {
            while (i < query.size() && is_cddb_space(static_cast<unsigned char>(query[i]))) ++i;
            const std::size_t start = i;
            while (i < query.size() && !is_cddb_space(static_cast<unsigned char>(query[i]))) ++i;
            // White space at the end of the text leaves `start` equal to `i`, and no empty word is
            // added.
            if (i > start) words.push_back(query.substr(start, i - start));
        }
    }
    // Text of nothing but white space gets this far. It must be refused before words.back(), which
    // is undefined for an empty vector.
    if (words.empty())
        throw CddbProtocolError("The CDDB query text is empty.");
    const std::string& length = words.back();
    if (!std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw CddbProtocolError("The CDDB query text does not end with the disc length: \"" +
                                length.substr(0, 40) + "\".");

    const std::vector<std::string> lines = fetch_lines(query_url(query));
    const std::string status_line = line_at(lines, 0);
    // An empty answer, or a first line that starts with no digit, counts as no result and leaves
    // `code` at its earlier value. A line such as "200x" passes this test and makes status_code
    // throw.
    if (status_line.empty() || status_line[0] < '0' || status_line[0] > '9') return std::nullopt;
    code = status_code(status_line);

    std::string artist;
    std::string title;
    // Changes both strings or neither: text without a slash leaves them as they were, which is
    // empty for an exact match.
    const auto split_title = [&](const std::string& text) {
        if (auto parts = split_artist_title(text)) {
            artist = std::move(parts->first);
            title = std::move(parts->second);
        }
    };
    if (code == 200) {
        // Three cuts give the code, the category, the disc ID and the remaining text, whose own
        // blanks must stay for split_artist_title.
        const std::vector<std::string> parts = split_blanks(status_line, 3);
        if (parts.size() < 4)
            throw CddbProtocolError("The CDDB server's exact match is incomplete: \"" +
                                    status_line.substr(0, 80) + "\".");
        split_title(parts[3]);
        return std::vector<CddbDisc>{{parts[1], parts[2], artist, title}};
    }
    // Both codes announce a list, one candidate to a line, closed by a line holding a single ".".
    if (code == 210 || code == 211) {
        std::vector<CddbDisc> discs;
        for (std::size_t i = 1;; ++i) {
            const std::string line = line_at(lines, i);
            if (line == ".") break;
            const std::vector<std::string> parts = split_blanks(line, 2);
            // This also ends the loop when the closing "." never comes: past the last line line_at
            // gives an empty string, which splits into one part, and the message tells the two
            // cases apart by `i`.
            if (parts.size() < 3)
                throw CddbProtocolError(i < lines.size()
                                            ? "The CDDB server's match list has an incomplete line."
                                            : "The CDDB server's match list ends early.");
            // A line without "/" keeps the artist and title of the line before it.
            split_title(parts[2]);
            discs.push_back({parts[0], parts[1], artist, title});
        }
        // A list closed at once is reported like no match, so a returned vector holds at least one
        // candidate.
        if (discs.empty()) return std::nullopt;
        return discs;
    }
    // Other codes, such as 202, carry no candidates; `code` keeps the number for message().
    return std::nullopt;
}

std::optional<CddbDiscInfo> CddbServer::getDiscInfo(const CddbDisc& disc) {
    // Both come from the server's own answer: they go back into a URL only in the form a
    // CDDB entry has.
    if (!is_valid_category(disc.category))
        throw CddbProtocolError("The CDDB server named a category that cannot be read: \"" +
                                disc.category.substr(0, 40) + "\".");
    if (!is_valid_discid(disc.discid))
        throw CddbProtocolError("The CDDB server named a disc ID that cannot be read: \"" +
                                disc.discid.substr(0, 40) + "\".");

    const std::vector<std::string> lines = fetch_lines(read_url(disc));
    // Stricter than getDiscs: an empty answer or a first line without a number throws here.
    code = status_code(line_at(lines, 0));
    // For a read, 210 means that the entry follows, while in getDiscs the same number starts a
    // list.
    if (code != 210) return std::nullopt;

    return parse_entry(lines, cancelled);
}

void CddbServer::check_cancel() const {
    // The function is tested before the call because calling an empty std::function throws
    // std::bad_function_call.
    if (cancelled && cancelled()) throw HttpCancelled("The CDDB request was cancelled.");
}

CddbDiscInfo parse_entry(const std::vector<std::string>& lines, const std::function<bool()>& cancelled) {
    // An entry may continue a field on further lines of the same keyword (a long title is cut
    // at any byte, blanks included): the parts are joined before anything is trimmed. A field
    // is read as UTF-8 when its joined bytes are UTF-8 (a character cut in two between lines
    // comes together again), else each of its lines is decoded on its own (decode_field).
    //
    // Linear in the answer's size whatever the server sends: values are appended in place and
    // each track keyword is found through a hash map, so an answer of many distinct keywords
    // costs no more than a normal one of the same size. The cancel flag is asked as it goes.
    struct Field {
        std::string bytes;
        std::vector<std::size_t> part_ends;  // where each line's part but the last ends
        void append(std::string_view value) {
            // No end is noted while the field is still empty. "abc", "" and "de" give "abcde" with
            // the ends 3 and 3, and the empty stretch between them adds nothing when decoded.
            if (!bytes.empty()) part_ends.push_back(bytes.size());
            bytes.append(value);
        }
        std::string text() const { return trim_trailing(decode_field(bytes, part_ends)); }
    };
    // The optional keeps a missing line apart from an empty one: without "DYEAR=" the year is
    // nullopt, with a bare "DYEAR=" it is an empty string.
    std::optional<Field> discid, dtitle, year, genre;
    std::vector<Field> tracks;
    // Maps the text between "TTITLE" and "=" to a place in `tracks`. It is compared as text, so
    // "1" and "01" are two keys.
    std::unordered_map<std::string, std::size_t> track_keys;
    const auto append = [](std::optional<Field>& field, std::string_view value) {
        if (!field) field.emplace();
        field->append(value);
    };
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (i % CANCEL_CHECK_LINES == 0 && cancelled && cancelled())
            throw HttpCancelled("The CDDB request was cancelled.");
        std::string_view raw = lines[i];
        // Lines that still carry their CR read the same as those from fetch_lines, which has
        // removed it.
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        const auto value_after = [&](std::size_t prefix) {
            return raw.size() > prefix ? raw.substr(prefix) : std::string_view();
        };
        if (starts_with(raw, "DISCID=")) {
            discid.emplace();  // the last line counts
            discid->append(value_after(7));
        } else if (starts_with(raw, "DTITLE=")) {
            append(dtitle, value_after(7));
        } else if (starts_with(raw, "DYEAR=")) {
            append(year, value_after(6));
        } else if (starts_with(raw, "DGENRE=")) {
            append(genre, value_after(7));
        } else if (starts_with(raw, "TTITLE") && raw.find('=') != std::string_view::npos) {
            const std::size_t eq = raw.find('=');
            const std::string_view value = value_after(eq + 1);
            // A new key gets the next free place, so the list follows the order in which keys
            // first appear. A known key gives its old place: "TTITLE3=Long na" and "TTITLE3=me"
            // join to "Long name". The size is taken before emplace_back, which makes it the new
            // element's index.
            const auto [known, added] = track_keys.try_emplace(std::string(raw.substr(6, eq - 6)), tracks.size());
            if (added) tracks.emplace_back();
            tracks[known->second].append(value);
        }
    }
    CddbDiscInfo info;
    info.tracks.reserve(tracks.size());
    // Decoding waits until all lines are read, since only then is each field complete.
    for (const Field& track : tracks) info.tracks.push_back(track.text());
    if (discid) info.discid = discid->text();
    if (year) info.year = year->text();
    if (genre) info.genre = genre->text();
    if (dtitle) {
        // A disc title without a slash leaves both artist and title at nullopt.
        if (auto parts = split_artist_title(dtitle->text())) {
            info.artist = std::move(parts->first);
            info.title = std::move(parts->second);
        }
    }
    return info;
}

// The text depends on the number alone, so 210 gives "Ok" after a read and after a query list
// alike.
std::string CddbServer::message() const {
    switch (code) {
        case 0: return "";
        case 200: return "Found exact match";
        case 202: return "No match found";
        case 210: return "Ok";
        case 211: return "Found inexact matches";
        case 401: return "Specified CDDB entry not found";
        case 402: return "Server error";
        case 403: return "Database entry is corrupt";
        case 409: return "No handshake";
        default: return "Unknown code " + std::to_string(code);
    }
}

std::string CddbServer::runCommand(const std::vector<std::string>& words) {
    kerv_process::RunOptions options;
    options.timeout = std::chrono::seconds(30);
    const kerv_process::RunResult result = kerv_process::run(words, options);
    const auto to_lf = [](std::string text) {
        std::string out;
        out.reserve(text.size());
        for (std::size_t i = 0; i < text.size(); ++i) {
            // A CR and LF pair becomes one LF and a lone CR becomes one too: "a\r\nb\rc" gives
            // "a\nb\nc".
            if (text[i] == '\r') {
                out.push_back('\n');
                if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
            } else {
                out.push_back(text[i]);
            }
        }
        return out;
    };
    // A program ended by a signal gets the negative signal number, for example -9, so it counts as
    // failed whatever its exit code field holds.
    const int status = result.term_signal ? -result.term_signal : result.exit_code;
    if (status != 0) {
        std::string joined;
        for (const std::string& word : words) joined += (joined.empty() ? "" : " ") + word;
        throw CommandException(status, joined + ": " + to_lf(result.stderr_text));
    }
    return to_lf(result.stdout_text);
}

}  // namespace cddb
