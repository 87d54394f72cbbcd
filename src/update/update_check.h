// The update check without windows: the addresses on the publisher's server, the version file,
// the version comparison, and the check's one result that the GUI thread polls.
//
// The version file is UTF-8 text: the version before the first "/", the change notes after it.
// A check fails (and offers nothing) when no answer comes, the answer is not 2xx, the body is
// not UTF-8 or has no "/", or the version is not dotted digits such as "1.0" or "2.10.3". A
// version that differs from the running one as text is offered, older or newer alike: the
// publisher names the version to run, and the installer's signature, not its version, decides
// whether it may be installed.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// True when `offered` is a dotted version and newer than `running` (also a dotted version).
bool is_newer(std::string_view offered, std::string_view running);

// True when `offered` should be offered to a program running `running`: `offered` is a dotted
// version and differs from `running` as text (an older version, and "1.0.0" to a program at
// "1.0", are offered too).
bool is_offered(std::string_view offered, std::string_view running);

// `text` with every byte outside the unreserved set (letters, digits, "-", ".", "_", "~") and
// `keep` percent-encoded, so "Kerv CD Vizoro" becomes "Kerv%20CD%20Vizoro".
std::string percent_encode(std::string_view text, std::string_view keep = "/");

// The addresses on the publisher's server `base` (Endpoints::update).
std::string version_file_url(const std::string& base, const std::string& title);
std::string installer_url(const std::string& base, const std::string& title, const std::string& version);
std::string signature_url(const std::string& base, const std::string& title, const std::string& version);
std::string newsletter_url(const std::string& base);
std::string software_page_url(const std::string& base);
std::string error_report_url(const std::string& base);

// One check against the server `base`: GET of the version file (20-second connect time-out, a
// whole-transfer bound, at most 64 KiB), then parse_version_file. nullopt on every failure.
// Never throws.
std::optional<UpdateInfo> fetch_update(HttpSession& session, const std::string& base, const std::string& title);

// The check's result, published once per run by the check thread and polled by the GUI thread.
enum class CheckState { Pending, Failed, Answered };
struct CheckResult {
    CheckState state = CheckState::Pending;
    UpdateInfo info;  // Answered only
};

// The result now (a copy; safe from any thread).
CheckResult check_result();
// Publishes `result` whole (tests set a result directly; the check thread publishes its own).
void publish_check_result(CheckResult result);

// The check thread's body: fetch_update against endpoints().update with a session of its own,
// then publishes Failed or Answered. Never throws.
void check_thread(const std::string& title, const std::string& version);

}  // namespace updator
