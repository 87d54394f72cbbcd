// Small file-system helpers shared by the stores: bounded whole-file reads and atomic replacement.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kerv::fsutil {

// What read_file reads at most when the caller names no bound of its own.
inline constexpr std::size_t kDefaultReadLimit = 64u * 1024u * 1024u;

// Reads the whole of a regular file as bytes. The file is opened without blocking, so a named
// pipe or a device in its place is refused at once instead of stalling the caller, and the
// opened descriptor must be a regular file: anything else (folder, pipe, socket, device such as
// /dev/zero behind a symbolic link) is refused without reading a byte. At most `max_bytes` are
// read; a larger file is refused. A read that ends before the size the file had when it was
// opened is refused too, never served as data. Throws kerv::OsError in every such case: the
// errno of the failing call, EISDIR for a folder, EINVAL for another kind of file, EFBIG for a
// file over the bound and EIO for a short read.
std::string read_file(const std::filesystem::path& path, std::size_t max_bytes = kDefaultReadLimit);

// Like read_file, but gives nullopt instead of throwing.
std::optional<std::string> try_read_file(const std::filesystem::path& path,
                                         std::size_t max_bytes = kDefaultReadLimit);

// Writes `data` to a new temporary file beside `path`, optionally forces it to the disk (a
// failed sync is ignored), closes it and renames it over `path` in one atomic step. The
// temporary file is "<path>.<random>.tmp", created exclusively: an existing file or symbolic
// link of that name is never opened, truncated or written through. On any failure it is removed
// again and kerv::OsError is thrown; the previous file at `path` is then unchanged.
void atomic_write(const std::filesystem::path& path, std::string_view data, bool sync);

// Writes `data` to a new private file (mode 0600, created exclusively) in the system's temporary
// folder, named `prefix` and six random characters, and gives its path. On any failure the file
// is removed again and kerv::OsError is thrown. The caller removes the file when done with it.
std::string write_temp_file(const std::string& prefix, std::string_view data);

// Creates the folder with its missing parents; an existing folder is accepted.
// Throws kerv::OsError (with the errno of the failing step) otherwise.
void make_dirs(const std::filesystem::path& path);

// True when `text` is valid UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace kerv::fsutil
