// The update check without windows: the addresses on the publisher's server, the version file,
// the version comparison, and the check's one result that the GUI thread polls.
//
// The version file is UTF-8 text: the version before the first "/", the change notes after it.
// A check fails (and offers nothing) when no answer comes, the answer is not 2xx, the body is
// not UTF-8 or has no "/", or the version is not dotted digits such as "1.0" or "2.10.3".
//
// What is offered is what the publisher signed (release_statement.h): when the version file
// names another version than the running one, the check fetches the signed release statement
// beside it. Only a statement signed with the publisher's key, for this program, naming the very
// version the version file names, offers anything; and only a newer version, or an older one
// that the statement says replaces the running version (which the publisher withdrew). A version
// file whose version is not the one signed, or an unsigned offer, is refused with a sentence for
// the user: whoever answers for the server cannot put an old installer under a new label.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "update/release_statement.h"

class HttpSession;

namespace updator {

// What the version file names.
struct UpdateInfo {
    std::string version;
    std::string notes;
};

// A version has at most this many parts and this many characters.
inline constexpr std::size_t kMaxVersionParts = 8;
inline constexpr std::size_t kMaxVersionLength = 64;

// True for dotted digits: one to kMaxVersionParts runs of ASCII digits joined by single dots,
// nothing else (no blanks, no line breaks, no sign), at most kMaxVersionLength characters.
bool is_dotted_version(std::string_view text);

// -1, 0 or 1 as `a` is older than, equal to or newer than `b`, part by part as whole numbers (of
// any length); a missing part counts as 0. Both must be dotted versions.
int compare_versions(std::string_view a, std::string_view b);

// The version file's body split at its first "/"; neither part is trimmed. nullopt when the body
// is not valid UTF-8, holds no "/", or the version is not a dotted version.
std::optional<UpdateInfo> parse_version_file(std::string_view body);

// The notes as the offer shows them: line breaks (LF, CR LF, a lone CR) become LF, tabs stay, and
// every other control character (C0, DEL, C1: an escape sequence's ESC, a bell) is left out.
// `notes` is valid UTF-8 (parse_version_file checked it).
std::string displayable_notes(std::string_view notes);

// True when `offered` is a dotted version and newer than `running` (also a dotted version).
bool is_newer(std::string_view offered, std::string_view running);

// True when the signed `statement` may be offered to a program running `running`: its version is
// newer, or older and the statement lists `running` among the versions it replaces (withdrawn).
// The same version in another spelling ("1.0.0" to a program at "1.0") is not offered.
bool is_offered(const ReleaseStatement& statement, std::string_view running);

// `text` with every byte outside the unreserved set (letters, digits, "-", ".", "_", "~") and
// `keep` percent-encoded, so "Kerv CD Vizoro" becomes "Kerv%20CD%20Vizoro".
std::string percent_encode(std::string_view text, std::string_view keep = "/");

// The addresses on the publisher's server `base` (Endpoints::update).
std::string version_file_url(const std::string& base, const std::string& title);
std::string installer_url(const std::string& base, const std::string& title, const std::string& version);
// The signed release statement and its signature, beside the version file.
std::string statement_url(const std::string& base, const std::string& title);
std::string statement_signature_url(const std::string& base, const std::string& title);
std::string newsletter_url(const std::string& base);
std::string software_page_url(const std::string& base);
std::string error_report_url(const std::string& base);

// One check against the server `base`: GET of the version file (20-second connect time-out, a
// whole-transfer bound, at most 64 KiB), then parse_version_file. nullopt on every failure.
// Never throws.
std::optional<UpdateInfo> fetch_update(HttpSession& session, const std::string& base, const std::string& title);

// A release statement as it came from the server: its exact text and its signature.
struct SignedStatement {
    std::string text;
    std::string signature;
};

// GETs the statement and its signature from the server `base` (each bounded, from the same server
// only). nullopt when either is missing or the server cannot be reached. Never throws.
std::optional<SignedStatement> fetch_statement(HttpSession& session, const std::string& base, const std::string& title);

// The check's result, published once per run by the check thread and polled by the GUI thread.
enum class CheckState {
    Pending,  // the check still runs
    Failed,   // no usable answer, or nothing to offer: silent
    Offered,  // `info` is on offer, as `statement` signs it
    Refused,  // the server offered what the publisher did not sign: `refusal` tells the user
};
struct CheckResult {
    CheckState state = CheckState::Pending;
    UpdateInfo info;              // Offered: the signed version and the notes
    SignedStatement statement;    // Offered: the statement, for the download to check again
    std::string refusal;          // Refused: the sentence for the user
    std::string reason;           // Failed or Refused: the detail, for the standard output
};

// What the answers of the server make of a program at `running`: the version file `info`
// (nullopt when there was no usable one) and, when it names another version, the statement
// `signed_statement` (nullopt when there was none), checked against `public_key_pem`.
CheckResult decide_offer(const std::optional<UpdateInfo>& info, const std::optional<SignedStatement>& signed_statement,
                         std::string_view public_key_pem, const std::string& title, const std::string& running);

// The whole check against the server `base`: the version file, and the statement when the
// version file names another version than `running`. Never throws.
CheckResult check_server(HttpSession& session, const std::string& base, const std::string& title,
                         const std::string& running, std::string_view public_key_pem);

// The result now (a copy; safe from any thread).
CheckResult check_result();
// Publishes `result` whole (tests set a result directly; the check thread publishes its own).
void publish_check_result(CheckResult result);

// The check thread's body: check_server against endpoints().update with a session of its own and
// the publisher's key, then publishes the result. Never throws.
void check_thread(const std::string& title, const std::string& version);

}  // namespace updator
