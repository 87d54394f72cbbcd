// Where the program keeps its own files, and whether it runs in portable mode.
//
// Portable mode is on while a regular file "portable.ini" stands in the folder of the program's
// executable; everything the program keeps for itself then lives in the folder "data" beside the
// executable. Otherwise it lives in the maker's folder "Dravell" in the per-user
// application-data folder (`APPDATA` when set and not empty, else the user's home folder).
//
// Nothing is cached: every call looks at the marker and the environment afresh, so creating or
// deleting the marker while the program runs takes effect at the next call. All functions are
// safe to call from any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace kerv_paths {

// The application's folder inside the maker folder (installed mode).
inline constexpr const char* APP_DIRNAME = "Kerv CD Vizoro";
// The maker folder's name.
inline constexpr const char* COMPANY_DIRNAME = "Dravell";

// The absolute folder of the program's executable; when that cannot be determined, the absolute
// current working folder. Never throws.
std::filesystem::path executable_dir();

// executable_dir() / "portable.ini". Never throws.
std::filesystem::path portable_marker();

// True when portable_marker() names an existing regular file (a folder of that name does not
// count; the file's content is never read). Never throws.
bool is_portable();

// The data root, created with its missing parents: "data" beside the program in portable mode,
// else "Dravell" in the application-data folder. Throws kerv::OsError when it cannot be created.
std::filesystem::path appdata_root();

// The settings file: "settings.dat" (portable) or "Kerv CD Vizoro.dat" (installed) in the data
// root. Its folder is created; the file is not. Throws kerv::OsError like appdata_root().
std::filesystem::path settings_path();

// The metadata cache root, created: "metadata-cache" in the data root (portable), or
// "Kerv CD Vizoro/metadata-cache" in it (installed). Throws kerv::OsError like appdata_root().
std::filesystem::path metadata_cache_root();

// 1 in portable mode, 0 otherwise (the update check's portable-mode argument). Never throws.
int updater_portable_flag();

// Test hook: while set, executable_dir() returns this folder (made absolute) instead of the
// executable's. Pass std::nullopt to go back to the real folder. Not for use by the program.
void set_executable_dir_override(std::optional<std::filesystem::path> dir);

}  // namespace kerv_paths
