#include "core/kerv_paths.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <pwd.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

#include "core/errors.h"
#include "core/fsutil.h"

namespace fs = std::filesystem;

namespace kerv_paths {
namespace {

std::mutex g_override_mutex;
std::optional<fs::path> g_override;

// The absolute current working folder, or "." when even that cannot be read (the folder was
// removed under us); never throws.
fs::path current_folder() {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec || cwd.empty()) return fs::path(".");
    return cwd;
}

// The user's home folder: $HOME when set and not empty, else the password database's entry.
fs::path home_folder() {
    const char* home = std::getenv("HOME");
    if (home && *home) return fs::path(home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw{};
    struct passwd* found = nullptr;
    int rc;
    while ((rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found)) == ERANGE)
        buf.resize(buf.size() * 2);
    if (rc == 0 && found && found->pw_dir && *found->pw_dir) return fs::path(found->pw_dir);
    int err = rc != 0 ? rc : ENOENT;
    throw kerv::OsError(err, "The home folder could not be determined");
}

// The folder that holds the program's own data in installed mode.
fs::path application_data() {
    const char* appdata = std::getenv("APPDATA");
    if (appdata && *appdata) return fs::path(appdata);
    return home_folder();
}

// The data root, not yet created.
fs::path data_root_path(bool portable) {
    if (portable) return executable_dir() / "data";
    return application_data() / COMPANY_DIRNAME;
}

}  // namespace

void set_executable_dir_override(std::optional<fs::path> dir) {
    if (dir) {
        std::error_code ec;
        fs::path abs = fs::absolute(*dir, ec);
        if (!ec) dir = abs;
    }
    std::lock_guard<std::mutex> lock(g_override_mutex);
    g_override = std::move(dir);
}

fs::path executable_dir() {
    {
        std::lock_guard<std::mutex> lock(g_override_mutex);
        if (g_override) return *g_override;
    }
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.is_absolute() || !exe.has_parent_path()) return current_folder();
    return exe.parent_path();
}

fs::path portable_marker() { return executable_dir() / "portable.ini"; }

bool is_portable() {
    std::error_code ec;
    return fs::is_regular_file(portable_marker(), ec);
}

fs::path appdata_root() {
    fs::path root = data_root_path(is_portable());
    kerv::fsutil::make_dirs(root);
    return root;
}

fs::path settings_path() {
    // One look at the marker, so the file name and the folder always belong to the same mode.
    bool portable = is_portable();
    fs::path root = data_root_path(portable);
    kerv::fsutil::make_dirs(root);
    return root / (portable ? "settings.dat" : "Kerv CD Vizoro.dat");
}

fs::path metadata_cache_root() {
    bool portable = is_portable();
    fs::path root = data_root_path(portable);
    fs::path cache = portable ? root / "metadata-cache" : root / APP_DIRNAME / "metadata-cache";
    kerv::fsutil::make_dirs(cache);
    return cache;
}

int updater_portable_flag() { return is_portable() ? 1 : 0; }

}  // namespace kerv_paths
