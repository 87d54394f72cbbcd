/*
 * Puts a modal question between a failed lookup and its report: the failure is printed first,
 * whatever the answer, and the form is built and handed to the upload thread only after a Yes.
 */
#include "update/error_report_gui.h"

#include <cstdio>

#include <wx/msgdlg.h>

#include "update/error_report.h"

namespace updator {

bool report_error(wxWindow* parent, const std::string& failure, const std::optional<std::string>& response_body,
                  std::shared_ptr<HttpSession> session) {
    std::printf("%s\n", failure.c_str());
    std::fflush(stdout);
    wxMessageDialog ask(parent,
                        "Something went wrong while looking up the disc. Send the lookup error to the developer? "
                        "The report may include the disc lookup response.",
                        "Send lookup error?", wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION);
    // Any other answer ends here, before a form exists.
    if (ask.ShowModal() != wxID_YES) return false;
    start_error_report(std::move(session), error_report_form(failure, response_body));
    return true;
}

}  // namespace updator
