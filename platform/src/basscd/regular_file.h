// Opening and reading the files of the virtual drives (drives file, cue sheets, images) without
// ever blocking: a named pipe, a device or a link to /dev/zero is refused, not waited on or read
// for ever. Every CD call runs under the add-on's one lock, so a read that hung would hang them
// all.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace vcd {

// The most a drives file or a cue sheet may hold; both are a few kilobytes in practice.
constexpr size_t kTextFileLimit = size_t{1} << 20;

// Opens a regular file for reading, without blocking (a FIFO without a writer would wait in
// open). Returns the descriptor, or -1 with `fault` set to a short sentence ("not a regular
// file", "No such file or directory", ...).
int open_regular(const std::filesystem::path& path, std::string& fault);

// The whole content of a regular file of at most `limit` bytes; none with `fault` set when the
// file cannot be opened, is not a regular file, is larger than the limit or fails to read.
std::optional<std::string> read_regular(const std::filesystem::path& path, size_t limit, std::string& fault);

}  // namespace vcd
