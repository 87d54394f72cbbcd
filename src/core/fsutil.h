// Small file-system helpers shared by the stores: whole-file reads and atomic replacement.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kerv::fsutil {

// Reads the whole file as bytes. Throws kerv::OsError when it cannot be opened or read.
std::string read_file(const std::filesystem::path& path);

// Like read_file, but gives nullopt instead of throwing.
std::optional<std::string> try_read_file(const std::filesystem::path& path);

// Writes `data` to `<path>.tmp` (created or truncated), optionally forces it to the disk
// (a failed sync is ignored), closes it and renames it over `path` in one atomic step.
// Throws kerv::OsError on any other failure; the previous file at `path` is then unchanged.
void atomic_write(const std::filesystem::path& path, std::string_view data, bool sync);

// Creates the folder with its missing parents; an existing folder is accepted.
// Throws kerv::OsError (with the errno of the failing step) otherwise.
void make_dirs(const std::filesystem::path& path);

// True when `text` is valid UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace kerv::fsutil
