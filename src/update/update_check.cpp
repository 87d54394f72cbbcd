/*
 * Works out whether the publisher's server has a version to offer and leaves the answer where
 * another thread can poll it. check_thread drives one check: check_server fetches the version file
 * and, if that names another version, the signed statement, and decide_offer turns both into a
 * CheckResult without touching the network. The version parsing and comparison here guard each
 * step, since text from the server is used only once it has passed is_dotted_version. The only
 * state shared between threads is the published result, read and written under one mutex.
 */
#include "update/update_check.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "core/fsutil.h"
#include "net/endpoints.h"
#include "net/http_session.h"

namespace updator {

namespace {

std::mutex g_result_mutex;
CheckResult g_result;  // guarded by g_result_mutex; Pending until the check thread ends

// Keeps the last digit, so "007" becomes "7" and "000" becomes "0", the same text next_part gives
// for a missing part.
std::string_view strip_leading_zeros(std::string_view digits) {
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    return digits;
}

// The next dot-separated part of `rest` ("0" when none is left), consumed from `rest`.
std::string_view next_part(std::string_view& rest) {
    if (rest.empty()) return "0";
    const auto dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    // With "1.2.3" the part is "1" and `rest` becomes "2.3"; after the last part `rest` is empty,
    // which is what ends the loop in compare_versions.
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    return strip_leading_zeros(part);
}

}  // namespace

bool is_dotted_version(std::string_view text) {
    if (text.empty() || text.size() > kMaxVersionLength) return false;
    std::size_t parts = 1;
    // Tells whether the current part has a digit yet. It is reset at each dot, so ".1" and "1..2"
    // fail at a dot without digits before it.
    bool digit_seen = false;
    for (const char c : text) {
        if (c == '.') {
            if (!digit_seen) return false;
            digit_seen = false;
            if (++parts > kMaxVersionParts) return false;
        } else if (c >= '0' && c <= '9') {
            digit_seen = true;
        } else {
            return false;
        }
    }
    // False here means the text ended in a dot, as in "1.".
    return digit_seen;
}

// Compares text instead of converting to integers, so a long run of digits cannot overflow. "1.10"
// against "1.9" gives 1 because "10" is longer than "9"; "1" against "1.0" gives 0 because the
// missing part reads as "0".
int compare_versions(std::string_view a, std::string_view b) {
    while (!a.empty() || !b.empty()) {
        const std::string_view x = next_part(a);
        const std::string_view y = next_part(b);
        // Whole numbers of any length: the longer (without leading zeros) is the larger.
        if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
        // Both parts have the same length here, so the order of their characters is also their
        // numeric order.
        if (const int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
    }
    return 0;
}

std::optional<UpdateInfo> parse_version_file(std::string_view body) {
    // The whole body is checked, notes included, because displayable_notes relies on valid UTF-8
    // later.
    if (!kerv::fsutil::is_valid_utf8(body)) return std::nullopt;
    // Only the first slash divides: "1.1/Fixed 1/2 speed" gives version "1.1" and notes "Fixed 1/2
    // speed".
    const auto slash = body.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    UpdateInfo info{std::string(body.substr(0, slash)), std::string(body.substr(slash + 1))};
    if (!is_dotted_version(info.version)) return std::nullopt;
    return info;
}

// Works byte by byte and adds at most one byte for each one read, so the reserved size is enough.
// Bytes of longer UTF-8 sequences pass through unchanged in the last branch.
std::string displayable_notes(std::string_view notes) {
    std::string out;
    out.reserve(notes.size());
    for (std::size_t i = 0; i < notes.size(); ++i) {
        const auto c = static_cast<unsigned char>(notes[i]);
        if (c == '\r') {
            out += '\n';
            // Skips the LF of a CR LF pair, which would otherwise show as two line breaks.
            if (i + 1 < notes.size() && notes[i + 1] == '\n') ++i;
        } else if (c == '\n' || c == '\t') {
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            // left out
        } else if (c == 0xC2 && i + 1 < notes.size() && static_cast<unsigned char>(notes[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(notes[i + 1]) <= 0x9F) {
            // In UTF-8 these controls are the byte C2 and one byte from 80 to 9F. Both must go:
            // dropping only one would leave invalid UTF-8.
            ++i;  // U+0080..U+009F
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool is_newer(std::string_view offered, std::string_view running) {
    return is_dotted_version(offered) && is_dotted_version(running) && compare_versions(offered, running) > 0;
}

// The withdrawn list is matched as exact text, unlike the numeric comparison before it. A
// statement for 1.1 that withdraws "1.2" is offered to a program at "1.2", but not to one at
// "1.2.0" or "1.3".
bool is_offered(const ReleaseStatement& statement, std::string_view running) {
    if (!is_dotted_version(statement.version) || !is_dotted_version(running)) return false;
    const int order = compare_versions(statement.version, running);
    if (order > 0) return true;
    if (order == 0) return false;
    // Older: only in place of a version the publisher withdrew, named as the program names itself.
    return std::find(statement.withdrawn.begin(), statement.withdrawn.end(), running) != statement.withdrawn.end();
}

std::string percent_encode(std::string_view text, std::string_view keep) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Unsigned, so that bytes from 0x80 up are valid for isalnum and give table indexes from 0
        // to 15 below.
        const auto c = static_cast<unsigned char>(ch);
        // The bound keeps to ASCII even where the C locale counts higher bytes as letters.
        if (std::isalnum(c) != 0 && c < 0x80) {
            out += ch;
        } else if (ch == '-' || ch == '.' || ch == '_' || ch == '~' || keep.find(ch) != std::string_view::npos) {
            out += ch;
        } else {
            out += '%';
            // High half first: a space, 0x20, becomes "%20".
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

std::string version_file_url(const std::string& base, const std::string& title) {
    // The folder part is already encoded and must stay outside percent_encode, which would turn
    // its "%20" into "%2520".
    return kerv::url_join(base, "files/update%20files/" + percent_encode(title + " Version.txt", ""));
}

std::string installer_url(const std::string& base, const std::string& title, const std::string& version) {
    return kerv::url_join(base, "download.php?file=" + percent_encode(title + " v" + version + " setup.exe", ""));
}

std::string statement_url(const std::string& base, const std::string& title) {
    return kerv::url_join(base, "files/update%20files/" + percent_encode(title + " Release.txt", ""));
}

std::string statement_signature_url(const std::string& base, const std::string& title) {
    return statement_url(base, title) + ".sig";
}

std::string newsletter_url(const std::string& base) { return kerv::url_join(base, "subscribe.php"); }
std::string software_page_url(const std::string& base) { return kerv::url_join(base, "software.php"); }
std::string error_report_url(const std::string& base) { return kerv::url_join(base, "log_vx2.php"); }

std::optional<UpdateInfo> fetch_update(HttpSession& session, const std::string& base, const std::string& title) {
    try {
        HttpRequest request;
        request.url = version_file_url(base, title);
        request.connect_timeout_seconds = 20;
        request.timeout_seconds = 60;
        request.max_body_bytes = 64u * 1024u;
        // Only the publisher's own server names the version on offer: a redirect elsewhere is
        // not followed.
        request.redirects = HttpRedirects::SameServer;
        const HttpResponse response = session.get(request);
        if (response.status < 200 || response.status > 299) return std::nullopt;
        return parse_version_file(response.body);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<SignedStatement> fetch_statement(HttpSession& session, const std::string& base, const std::string& title) {
    auto get = [&](const std::string& url, std::size_t bound) -> std::optional<std::string> {
        HttpRequest request;
        request.url = url;
        request.connect_timeout_seconds = 20;
        request.timeout_seconds = 60;
        request.max_body_bytes = bound;
        request.redirects = HttpRedirects::SameServer;
        const HttpResponse response = session.get(request);
        if (response.status < 200 || response.status > 299) return std::nullopt;
        // The body is passed on untouched, because the signature covers its exact bytes; trimming
        // or converting line ends would make verification fail.
        return response.body;
    };
    try {
        auto text = get(statement_url(base, title), kMaxStatementBytes);
        if (!text) return std::nullopt;
        auto signature = get(statement_signature_url(base, title), kMaxSignatureBytes);
        if (!signature) return std::nullopt;
        return SignedStatement{std::move(*text), std::move(*signature)};
    } catch (...) {
        return std::nullopt;
    }
}

// The checks run in order: a different version, a valid signature, the same version in both files,
// then is_offered. The state starts as Failed, so a plain return stays silent, while refuse()
// produces the warning.
CheckResult decide_offer(const std::optional<UpdateInfo>& info, const std::optional<SignedStatement>& signed_statement,
                         std::string_view public_key_pem, const std::string& title, const std::string& running) {
    CheckResult result;
    result.state = CheckState::Failed;
    // No usable answer, or up to date: nothing to say.
    if (!info || info->version == running) return result;

    auto refuse = [&](std::string sentence, std::string reason) {
        result.state = CheckState::Refused;
        result.refusal = std::move(sentence);
        result.reason = std::move(reason);
        return result;
    };
    const std::string unsigned_offer = "The update server offers version " + info->version +
                                       ", but the offer is not signed by the publisher, so it is not offered.";
    if (!signed_statement) return refuse(unsigned_offer, "the update server has no signed release statement");
    std::string why;
    const auto statement =
        verified_statement(signed_statement->text, signed_statement->signature, public_key_pem, title, &why);
    if (!statement) return refuse(unsigned_offer, why);
    // Compared as text, so "1.1" in one file and "1.1.0" in the other is refused although they are
    // numerically equal.
    if (statement->version != info->version)
        return refuse("The update server offers version " + info->version + ", but the publisher signed version " +
                          statement->version + ", so the update is not offered.",
                      "the version file names " + info->version + ", the signed statement " + statement->version);
    if (!is_offered(*statement, running)) {
        // The state stays Failed: the user sees no message, and the polling frame only prints this
        // reason.
        result.reason = "The signed version " + statement->version + " is not newer than " + running +
                        " and does not replace it, so it is not offered.";
        return result;
    }
    result.state = CheckState::Offered;
    result.info = *info;
    result.statement = *signed_statement;
    return result;
}

CheckResult check_server(HttpSession& session, const std::string& base, const std::string& title,
                         const std::string& running, std::string_view public_key_pem) {
    const auto info = fetch_update(session, base, title);
    std::optional<SignedStatement> statement;
    // This condition must match the early return in decide_offer. If the fetch were skipped in a
    // case that decide_offer goes on to judge, the absent statement would be reported as a
    // refusal.
    if (info && info->version != running) statement = fetch_statement(session, base, title);
    return decide_offer(info, statement, public_key_pem, title, running);
}

CheckResult check_result() {
    std::lock_guard lock(g_result_mutex);
    return g_result;
}

void publish_check_result(CheckResult result) {
    std::lock_guard lock(g_result_mutex);
    g_result = std::move(result);
}

void check_thread(const std::string& title, const std::string& version) {
    CheckResult result;
    result.state = CheckState::Failed;
    try {
        HttpSession session;
        result = check_server(session, kerv::endpoints().update, title, version, publisher_key());
    } catch (...) {
        // A session that cannot be made is a failed check like any other: silent.
    }
    // Outside the try block, so a failure is published too; the polling frame waits as long as the
    // state is Pending.
    publish_check_result(std::move(result));
}

}  // namespace updator
