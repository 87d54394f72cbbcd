// The update check: asks the maker's server for the newest version and offers it.
#pragma once

#include <string>

namespace updator {

// Starts the update check for the program `title` at `version`; `portable` is 1 in portable mode,
// else 0. Returns at once; the check runs in the background and stays silent when it fails.
// The caller catches and reports anything it throws.
//
// The check itself is not built yet: for now this returns without doing anything.
void run(const std::string& title, const std::string& version, int portable = 0);

}  // namespace updator
