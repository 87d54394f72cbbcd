// The lookup-error report's question: after a failed disc lookup the caller hands the failure
// and the lookup's response body here; the user is asked, and only on Yes the report is sent
// (error_report.h) on the thread "KervErrorReport".
#pragma once

#include <memory>
#include <optional>
#include <string>

class HttpSession;
class wxWindow;

namespace updator {

// Prints `failure` as a line on standard output, asks "Send lookup error?" (Yes / No) over
// `parent`, and on Yes starts the upload with `session` (a new session when null). Returns at
// once; true when an upload was started. GUI thread only.
bool report_error(wxWindow* parent, const std::string& failure, const std::optional<std::string>& response_body,
                  std::shared_ptr<HttpSession> session);

}  // namespace updator
