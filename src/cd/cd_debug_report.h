// The CD diagnostic report "Kerv-CD-Debug.txt": everything that decides whether CD drives can
// be seen (the program's place, the bindings, the audio library's version and first error, the
// system's CD letters, what the CD add-on says about its first drive indexes, and the library
// folders). The drive panel writes it when the CD add-on lists no drive.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cd/drives.h"
#include "cd/pybass.h"
#include "cd/pycda.h"

namespace cd_debug_report {

inline constexpr const char* REPORT_FILE_NAME = "Kerv-CD-Debug.txt";
// What to tell the user when the report could not be written (instead of naming a file that
// does not exist).
inline constexpr const char* REPORT_NOT_WRITTEN_MESSAGE =
    "Kerv cannot see any CD drives.\n\nThe CD diagnostic report could not be written.";
// The text of lines 5 and 6 when a binding has no library file on record.
inline constexpr const char* NO_MODULE_FILE = "<built in>";

// Where the report's facts come from. `current()` gives the running program's.
struct ReportSources {
    std::filesystem::path executable;   // the program's executable file
    std::filesystem::path program_dir;  // its folder: the report's first choice of place
    std::shared_ptr<const pycda::Binding> cd;      // null: not set up
    std::shared_ptr<const pybass::Bass> bass;      // null: not loaded
    drives::OsDriveApi os_drives;
    bool delivered_build = true;        // a compiled, delivered build (always so here)

    static ReportSources current();
};

// The report's full path: beside the program when the system's write-access test passes, else
// in the folder named by TEMP (when set and not empty), else in the current folder.
std::filesystem::path _cd_debug_path(const std::filesystem::path& program_dir);
std::filesystem::path _cd_debug_path();

// The report's lines ("label: value"), in order.
std::vector<std::string> build_report_lines(const ReportSources& sources, const std::string& reason);

// Builds the report, writes it (UTF-8, "\n" after every line, an existing file replaced) and
// returns its path, also when it could not be written; `written` (when given) tells which.
std::filesystem::path write_cd_debug_report(const ReportSources& sources,
                                            const std::string& reason = "manual",
                                            bool* written = nullptr);
std::filesystem::path write_cd_debug_report(const std::string& reason = "manual",
                                            bool* written = nullptr);

}  // namespace cd_debug_report
