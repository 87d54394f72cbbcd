// Integrity checks of the archive: the SHA-256 of a file, the re-check of one album's archive
// manifest against the track files beside it, and the scan of a library folder for manifests.
// No window, audio library or drive is involved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kerv_archive {

// The manifest's file name in each album folder.
inline constexpr const char* MANIFEST_NAME = "Kerv Archive Manifest.json";

// Row statuses.
inline constexpr const char* STATUS_VERIFIED = "VERIFIED";
inline constexpr const char* STATUS_CHANGED = "CHANGED / CORRUPT";
inline constexpr const char* STATUS_MISSING = "MISSING";
inline constexpr const char* STATUS_NO_HASH = "NO HASH";
inline constexpr const char* STATUS_MANIFEST_ERROR_PREFIX = "MANIFEST ERROR: ";

inline constexpr std::size_t DEFAULT_CHUNK_SIZE = 1048576;

// A manifest larger than this is not read (its scan gives an error row). A manifest of 99 tracks
// is tens of kilobytes; the bound keeps a hostile file (a link to /dev/zero) from filling memory.
inline constexpr std::size_t MAX_MANIFEST_BYTES = 64u * 1024u * 1024u;

// A digest of bytes given in turn (OpenSSL's): SHA-256, or MD5 where a format's own signature
// is MD5. Throws std::runtime_error when the digest is not available or fails.
class Digest {
public:
    enum class Kind { sha256, md5 };
    explicit Digest(Kind kind = Kind::sha256);
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    void update(const void* data, std::size_t size);
    // The digest's bytes; once only.
    std::string finish();
    // Bytes as lower-case hexadecimal digits.
    static std::string hex(std::string_view bytes);

private:
    void* ctx_ = nullptr;
};

// The SHA-256 of the file's bytes as 64 lower-case hexadecimal digits, computed in reads of at
// most `chunk_size` bytes. Throws kerv::OsError when the file cannot be opened or read or is not
// a regular file (a named pipe is refused without blocking), and std::invalid_argument for a
// chunk size of 0.
std::string sha256_file(const std::filesystem::path& path, std::size_t chunk_size = DEFAULT_CHUNK_SIZE);

// Re-checks every track entry of the manifest against the file of the same name in the
// manifest's own folder. Each row is an object with the keys, in this order: `album`, `track`,
// `file_name`, `path`, `status`, `expected_sha256`.
//
// Only the last component of an entry's `file_name` (or, without one, of its `path`) is used,
// split at "/" and "\\", so a manifest cannot make the check read outside its folder. An entry
// whose name is empty, ".", ".." or holds a NUL character is "MISSING" without any look at the
// disk.
//
// The stored sum is compared as a whole, lower-cased: text after a NUL character counts too.
//
// All rows or none: an unreadable manifest (not a regular file, larger than MAX_MANIFEST_BYTES),
// text that is not UTF-8 JSON, a wrong structure or a track file that exists but cannot be read
// throws (std::exception; its text is the reason).
std::vector<nlohmann::ordered_json> revalidate_manifest(const std::filesystem::path& manifest_path);

struct LibraryScanReport {
    std::int64_t manifests = 0;
    std::int64_t verified = 0;
    std::int64_t invalid = 0;  // changed, no hash, and manifests that failed as a whole
    std::int64_t missing = 0;
    std::vector<nlohmann::ordered_json> rows;

    // {"manifests", "verified", "invalid", "missing", "rows"} in that order.
    nlohmann::ordered_json to_json() const;
};

// How far a running scan has come, for a progress display.
struct ScanProgress {
    std::int64_t folders = 0;    // folders listed so far
    std::int64_t manifests = 0;  // manifests found so far
    std::int64_t files = 0;      // track files looked at so far
    std::filesystem::path at;    // the folder or track file about to be read
};

// Called on the scan's own thread before each folder is listed and before each track file is
// looked at. It may throw kerv::InterruptedError to stop the scan there: that error reaches the
// caller of scan_library as it is (it never becomes an error row), and no report comes back.
using ScanObserver = std::function<void(const ScanProgress&)>;

// Walks the folder tree under `root` (root first, each folder before its sub-folders, siblings
// in the order the file system lists them, symbolic links to folders not followed, folders that
// cannot be listed skipped) and re-checks every "Kerv Archive Manifest.json" found. A manifest
// that fails gives one row whose status is "MANIFEST ERROR: " and the reason. Never throws for
// anything found on the disk; only the observer's kerv::InterruptedError passes through.
LibraryScanReport scan_library(const std::filesystem::path& root, const ScanObserver& observer = {});

}  // namespace kerv_archive
