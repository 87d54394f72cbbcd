/*
 * Gathers the program's paths, library bindings and drive functions into one ReportSources value,
 * turns it into text lines and saves them as a file. The calls into the audio libraries sit in try
 * blocks of their own, so a binding that is not loaded, or a call that throws, becomes a line of
 * the report and the next probe still runs. Order matters among the probes, because BASS keeps
 * only the latest error code of a thread. A failed write does not throw: the caller gets the
 * intended path and a flag.
 */
#include "cd/cd_debug_report.h"

#include <cstdlib>
#include <cxxabi.h>
#include <fstream>
#include <system_error>
#include <typeinfo>
#include <unistd.h>

#include "cd/sound_lib.h"
#include "core/fsutil.h"
#include "core/wxg.h"

namespace cd_debug_report {

namespace fs = std::filesystem;

namespace {

// The kind and message of an error, e.g. "runtime_error: ...".
std::string error_text(const std::exception& e) {
    // The exception arrives by reference, so typeid sees the class that was really thrown, not the
    // std::exception base.
    const char* mangled = typeid(e).name();
    int status = 0;
    char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    // The name is copied into `kind` before the malloc'ed buffer is freed. A failed demangling
    // falls back to the raw name, and freeing null does nothing.
    std::string kind = (status == 0 && plain) ? plain : mangled;
    std::free(plain);
    return kind + ": " + e.what();
}

// Call only from inside a catch block: the bare `throw` rethrows the exception being handled, and
// with none active it would end the process.
std::string current_error_text() {
    try {
        throw;
    } catch (const std::exception& e) {
        return error_text(e);
    } catch (...) {
        return "unknown error";
    }
}

// Lower-case hexadecimal with "0x" and no leading zeros.
std::string hex_text(unsigned long long v) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Digits come out lowest first and go in at the front: 0x1F adds "f", then "1", giving "0x1f".
    // Testing after the body makes zero come out as "0x0".
    do {
        out.insert(out.begin(), digits[v & 0xF]);
        v >>= 4;
    } while (v);
    return "0x" + out;
}

fs::path executable_file() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe;
}

}  // namespace

// The shared pointers keep both bindings alive while the report is built, and either may be null.
ReportSources ReportSources::current() {
    ReportSources s;
    s.executable = executable_file();
    s.program_dir = sound_lib::program_directory();
    s.cd = pycda::instance();
    s.bass = pybass::instance();
    s.os_drives = drives::os_drive_api();
    return s;
}

fs::path _cd_debug_path(const fs::path& program_dir) {
    fs::path base;
    try {
        base = fs::absolute(program_dir);
        // The access test creates nothing, so a later write can still fail even when it passes.
        if (::access(base.c_str(), W_OK) != 0) {
            const char* temp = std::getenv("TEMP");
            base = (temp && *temp) ? fs::path(temp) : fs::current_path();
        }
    } catch (...) {
        std::error_code ec;
        // This overload does not throw. If it fails too, `base` is empty and the result is the
        // bare file name, relative to the current folder.
        base = fs::current_path(ec);
    }
    return base / REPORT_FILE_NAME;
}

fs::path _cd_debug_path() { return _cd_debug_path(sound_lib::program_directory()); }

std::vector<std::string> build_report_lines(const ReportSources& s, const std::string& reason) {
    std::vector<std::string> lines;
    auto add = [&lines](const std::string& label, const nlohmann::json& value) {
        lines.push_back(label + ": " + wxg::_text(value));
    };
    auto module_file = [](const fs::path& p) { return p.empty() ? std::string(NO_MODULE_FILE) : p.string(); };

    // Lines 1 to 9.
    add("Reason", reason);
    add("Program file", s.executable.string());
    add("Delivered build", s.delivered_build);
    std::error_code ec;
    add("Working directory", fs::current_path(ec).string());
    add("pycda module", module_file(s.cd ? s.cd->library_file : fs::path()));
    add("pybass module", module_file(s.bass ? s.bass->library_file : fs::path()));
    add("pycda has get_info", static_cast<bool>(s.cd && s.cd->get_info));
    add("pycda has raw GetInfo", static_cast<bool>(s.cd && s.cd->GetInfo));
    add("pycda has BASS_CD_INFO", static_cast<bool>(s.cd && s.cd->has_BASS_CD_INFO));

    // Throws instead of dereferencing null, so call it only inside a try block, where a missing
    // library becomes an ERROR line.
    auto bass = [&s]() -> const pybass::Bass& {
        if (!s.bass) throw std::logic_error("The audio library is not loaded");
        return *s.bass;
    };

    // Line 10.
    try {
        add("BASS version", hex_text(bass().BASS_GetVersion()));
    } catch (...) {
        add("BASS version ERROR", current_error_text());
    }
    // Line 11.
    try {
        // Has to stay ahead of the drive queries below, which would replace the error code it
        // reads.
        add("Initial BASS error", bass().BASS_ErrorGetCode());
    } catch (...) {
        add("Initial BASS error ERROR", current_error_text());
    }
    // Line 12.
    try {
        const auto letters = drives::get_cds(drives::get_drives(s.os_drives), s.os_drives);
        std::string joined;
        for (const auto& l : letters) joined += (joined.empty() ? "" : ",") + l;
        add("CD letters", letters.empty() ? std::string("<none>") : joined);
    } catch (...) {
        add("CD enumeration ERROR", current_error_text());
    }
    // Drive lines: indexes 0 to 2 always, then up to the first index without a drive, at most 15.
    for (int index = 0; index <= 15; ++index) {
        // The try is inside the loop, so one failing index does not stop the others. Without the
        // CD library, all sixteen indexes get an exception line.
        try {
            if (!s.cd) throw std::logic_error("The CD library is not loaded");
            const auto info = drives::_basscd_get_info(index, *s.cd);
            const int code = bass().BASS_ErrorGetCode();
            if (!info) {
                add("BASSCD drive " + std::to_string(index), "no info; BASS error " + std::to_string(code));
                // With a single drive at index 0, indexes 1, 2 and 3 each get a "no info" line and
                // the loop ends at 3.
                if (index >= 3) break;
                continue;
            }
            // Letter number 3 gives "D"; anything outside 0 to 25 gives "?".
            const std::string letter =
                (info->letter >= 0 && info->letter < 26) ? std::string(1, static_cast<char>('A' + info->letter)) : "?";
            add("BASSCD drive " + std::to_string(index),
                "letter=" + letter + " vendor=" + wxg::_text_bytes(info->vendor) +
                    " product=" + wxg::_text_bytes(info->product) +
                    " maxspeed=" + wxg::_text(info->maxspeed) + " error=" + std::to_string(code));
        } catch (...) {
            add("BASSCD drive " + std::to_string(index) + " exception", current_error_text());
        }
    }
    // Library folders.
    try {
        add("sound_lib x86 path", sound_lib::x86_path(s.program_dir).string());
        add("sound_lib x64 path", sound_lib::x64_path(s.program_dir).string());
    } catch (...) {
        add("sound_lib path inspection ERROR", current_error_text());
    }
    return lines;
}

fs::path write_cd_debug_report(const ReportSources& sources, const std::string& reason, bool* written) {
    // Built outside the try below: an exception from here reaches the caller, while one from the
    // write only clears `ok`.
    const std::vector<std::string> lines = build_report_lines(sources, reason);
    const fs::path path = _cd_debug_path(sources.program_dir);
    bool ok = false;
    try {
        std::string text;
        for (const auto& line : lines) text += line + "\n";
        // A new file of its own renamed into place: a link at the report's name is replaced,
        // never written through.
        kerv::fsutil::atomic_write(path, text, false);
        ok = true;
    } catch (...) {
        ok = false;
    }
    if (written) *written = ok;
    return path;
}

fs::path write_cd_debug_report(const std::string& reason, bool* written) {
    return write_cd_debug_report(ReportSources::current(), reason, written);
}

}  // namespace cd_debug_report
