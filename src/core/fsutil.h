// Small file-system helpers shared by the stores: bounded whole-file reads and atomic replacement.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kerv::fsutil {

// What read_file reads at most when the caller names no bound of its own.
inline constexpr std::size_t kDefaultReadLimit = 64u * 1024u * 1024u;

// Whether read_file follows a symbolic link at the file's own name.
enum class Links { follow, refuse };

// Reads the whole of a regular file as bytes. The file is opened without blocking, so a named
// pipe or a device in its place is refused at once instead of stalling the caller, and the
// opened descriptor must be a regular file: anything else (folder, pipe, socket, device such as
// /dev/zero behind a symbolic link) is refused without reading a byte. At most `max_bytes` are
// read; a larger file is refused. A read that ends before the size the file had when it was
// opened is refused too, never served as data. Throws kerv::OsError in every such case: the
// errno of the failing call, EISDIR for a folder, EINVAL for another kind of file, EFBIG for a
// file over the bound and EIO for a short read. With Links::refuse a symbolic link at the
// file's own name is not followed: ELOOP (links in the folders above are followed).
std::string read_file(const std::filesystem::path& path, std::size_t max_bytes = kDefaultReadLimit,
                      Links links = Links::follow);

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

// A new file that this process creates itself, for a child program (or itself) to write. The
// file's folder is opened once (O_DIRECTORY|O_NOFOLLOW: a symbolic link at the folder's own name
// is refused with ENOTDIR), whatever is at the file's name is removed (a leftover of a killed run,
// or a link planted there: the link goes, its target is never touched; a folder there is left
// and the creation fails), and the name is created in that opened folder with
// O_CREAT|O_EXCL|O_NOFOLLOW, mode 0644 less the umask. Should anything take the name in between,
// the creation fails (EEXIST) instead of opening what was put there.
//
// A child writes the file through child_path(), "/proc/self/fd/N" with N = fd(), after
// inheriting the descriptor (kerv_process pass_fds): it opens this very file, a seekable regular
// file, whatever the name holds by then, so formats whose header is completed at the end (FLAC,
// MP3, WAV) come out whole. The name is never resolved by the child. Throws kerv::OsError.
class NewFile {
public:
    // Whether a symbolic link at the name of the file's own folder is followed: a folder that
    // only the program makes (`make_own_folder`) is entered only when it is a real folder.
    enum class Folder { may_be_link, own };
    explicit NewFile(const std::filesystem::path& path, Folder folder = Folder::may_be_link);
    ~NewFile();
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    int fd() const noexcept { return fd_; }
    std::string child_path() const;
    // True while the file's name still holds this very file.
    bool named() const noexcept;
    // Renames the file to `target_name` (a name in the same folder) in one step: whatever is at
    // that name is replaced, a symbolic link included, and never followed. Throws kerv::OsError,
    // ESTALE when the file's own name no longer holds it (nothing is moved then).
    void commit(const std::string& target_name);
    // Removes the name while it holds this file or a symbolic link put in its place; never fails.
    void remove() noexcept;

private:
    std::filesystem::path path_;
    std::string name_;
    int dir_ = -1;
    int fd_ = -1;
};

// Moves the regular file `from` over `to` in one rename (a link or file at `to` is replaced, never
// followed). Both folders are opened with O_DIRECTORY|O_NOFOLLOW (ENOTDIR for a link), and `from` must be a regular
// file: a symbolic link there is refused (ELOOP), so a link planted at a temporary name never
// becomes the file. A folder at `to` gives EISDIR. Errors come back in `ec`.
void move_regular_file(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec);

// The suffix of a stored file moved aside, added to its whole name: ".<reason>-20261217T071500Z"
// (`when` in UTC, to the second). `reason` is one word that says why ("unreadable", "malformed").
std::string set_aside_suffix(const std::string& reason, std::chrono::system_clock::time_point when);

// Moves `file` (whatever it is; a symbolic link is moved itself, never followed) to `file` +
// `suffix` in the same folder, never over an existing name: when that name is taken, "-2",
// "-3", ... up to "-100" is added. Gives the new path, or nullopt with the reason in `why`
// (nothing moved).
std::optional<std::filesystem::path> move_aside(const std::filesystem::path& file, const std::string& suffix,
                                                std::string& why);

// Creates `folder`, a folder only the program makes inside one that exists (the hidden track's,
// the de-emphasised copies'), without following a link: an existing real folder is accepted; a
// symbolic link or anything else at its name is refused with kerv::OsError (ELOOP for a link,
// whose message says that Kerv does not write through it; ENOTDIR otherwise).
void make_own_folder(const std::filesystem::path& folder);

// Creates the folder with its missing parents; an existing folder is accepted.
// Throws kerv::OsError (with the errno of the failing step) otherwise.
void make_dirs(const std::filesystem::path& path);

// True when `text` is valid UTF-8.
bool is_valid_utf8(std::string_view text);

// A regular file as the file system last reported it. A file whose content was written, or that
// was replaced or renamed over, since its stamp was taken has another stamp (the change time
// cannot be set back).
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

// The stamp of `file` (links followed); nullopt when it is no regular file or cannot be read.
std::optional<FileStamp> file_stamp(const std::filesystem::path& file);

}  // namespace kerv::fsutil
