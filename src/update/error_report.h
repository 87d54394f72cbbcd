// Sending diagnostic text to the publisher, without windows: the lookup-error report and the
// error-log capture ("pylog").
//
// Both go only over HTTPS (an http:// or any other address is refused before a connection is
// made, and a redirect is never followed, so the text cannot be bounced to a plain address), and
// only after the user has agreed: the report's question is asked by the window half
// (error_report_gui.h); the log capture's post asks the caller's consent check and sends nothing
// unless it says yes.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class HttpSession;

namespace updator {

// application/x-www-form-urlencoded: each name and value percent-encoded (a blank as "+"),
// "name=value" pairs joined by "&", in the order given.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

// The report's one field: `error` = the failure, CR LF, and the lookup response's body decoded
// as UTF-8 (invalid bytes replaced by U+FFFD); no body gives the failure and CR LF alone.
std::string error_report_form(std::string_view failure, const std::optional<std::string>& response_body);

// POSTs `form` (URL-encoded) to `url`. Throws std::runtime_error, without connecting, when `url`
// is not an https:// address; HttpError when no answer comes (10-second connect time-out, 30 s
// in all). A redirect answer fails. The answer itself is not examined.
void post_form(HttpSession& session, const std::string& url, const std::string& form);

// The upload of a lookup-error report: post_form to the publisher's "/log_vx2.php"
// (Endpoints::update). A failure prints "Could not send lookup error report: <reason>" as one
// line on standard output and nothing else. Never throws.
void upload_error_report(HttpSession& session, const std::string& form);

// Starts a detached thread named "KervErrorReport" running upload_error_report with `session`
// (a new session when null) and returns at once.
void start_error_report(std::shared_ptr<HttpSession> session, std::string form);

// The error-log capture. While one exists, every record of level ERROR or above passed to
// log_record() lands in its text, twice: as the plain line "LEVEL:logger:message" and as a JSON
// object on a line of its own ({"message", "level", "logger"}). Records below ERROR are dropped.
// Thread-safe; each record is written whole.
//
// The program's own error lines feed it: every part of the program writes its errors to the
// standard error stream (and its ordinary diagnostics to the standard output). When the first
// capture is made, the standard error is turned, for the rest of the process, into a pipe whose
// reader passes every byte on to the original standard error unchanged and hands each line to
// log_record() as an ERROR record of the logger "stderr". text() and form() first take in
// everything written so far, so a line written before them is in them.
class pylog {
public:
    // `url`: where post() sends the log; `name`, `version`: the program's.
    pylog(std::string url, std::string name, std::string version);
    ~pylog();
    pylog(const pylog&) = delete;
    pylog& operator=(const pylog&) = delete;

    // Asks `user_agrees` and, only on yes, POSTs the fields Name, Version, Log (everything
    // captured so far; nothing is cleared) and Path (the current working folder) to the stored
    // address, over HTTPS only (see post_form). Returns false when the user declined; throws
    // what post_form throws.
    bool post(HttpSession& session, const std::function<bool()>& user_agrees);

    // The captured text so far.
    std::string text() const;
    // The form post() would send now.
    std::string form() const;

    const std::string url, name, version;

private:
    friend void log_record(std::string_view level, std::string_view logger, std::string_view message);
    void append(const std::string& lines);

    mutable std::mutex mutex_;
    std::ostringstream log_;
};

// Hands one log record to every live pylog. Levels: "DEBUG", "INFO", "WARNING", "ERROR",
// "CRITICAL"; an unknown level counts as ERROR.
void log_record(std::string_view level, std::string_view logger, std::string_view message);

}  // namespace updator
