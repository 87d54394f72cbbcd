// The installer download without windows: the file's name and folder, the transfer into a
// temporary file, the check against the publisher's signed release statement, and the atomic
// placement under the installer's name.
//
// What may be installed is what the publisher signed (release_statement.h): the statement names
// the version, the installer's file name and its SHA-256 together, and carries the publisher's
// signature. The download checks the statement's signature again, downloads only the file it
// names for the offered version, and keeps the file only when its SHA-256 is the one signed. The
// matching public key is built into the program (the CMake setting KERV_UPDATE_PUBLIC_KEY_FILE,
// a PEM file). A build without a key refuses every update.
//
// Nothing opens the installer before the whole file has arrived and its digest has been
// checked: until then it lives under a temporary name in the same folder, and every failure
// deletes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "update/release_statement.h"
#include "update/update_check.h"

class HttpSession;

namespace updator {

// An installer larger than this is refused.
inline constexpr std::int64_t kMaxInstallerBytes = std::int64_t{512} << 20;

// The progress value of a download (`is_there_an_update`): 0 before the first byte, then the
// number of bytes received, or one of these end states.
inline constexpr std::int64_t kDownloadComplete = -1;  // received, verified and in place
inline constexpr std::int64_t kWriteFailed = -2;       // a chunk could not be written
inline constexpr std::int64_t kTransferFailed = -3;    // no usable answer, cut off, redirected away
inline constexpr std::int64_t kNotVerified = -4;       // not the installer the publisher signed

// "<title> v<version> setup.exe". Throws std::invalid_argument when `version` is not a dotted
// version (it names a file).
std::string installer_file_name(const std::string& title, const std::string& version);

// The folder "downloads" under the home folder ($HOME); empty when HOME is unset or empty.
std::filesystem::path downloads_folder();

// The SHA-256 of the whole content of the open file `fd` (read from its start, 1 MiB at a time),
// as 64 lower-case hexadecimal digits; empty with the reason in `why` when it cannot be read.
std::string file_sha256(int fd, std::string* why = nullptr);

// One download: which installer, from where, into which folder, checked against which key.
struct DownloadJob {
    std::string base;     // the publisher's server (Endpoints::update)
    std::string title;    // "Kerv CD Vizoro"
    std::string version;  // the offered version
    std::filesystem::path folder;
    SignedStatement statement;  // the publisher's signed statement of that version
    std::string public_key_pem;
    // Set by the window when it closes: the transfer stops and the temporary file goes.
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

// What a running download shares with the window that shows it.
struct DownloadState {
    std::atomic<std::int64_t> progress{0};  // see the values above
    // The announced length of the file as it is written; 0 when none was announced or when the
    // server sent the body encoded (compressed), as the announced length then counts the
    // encoded bytes.
    std::atomic<std::int64_t> total{0};

    void set_error(std::string text);
    std::string error() const;

    // The program is ending (its main frame has gone; the process does not wait for the
    // download thread): the temporary file is deleted now, and none is made or put in place
    // afterwards. Safe from any thread, at any moment, also after the download has ended; an
    // installer already in place stays.
    void abandon();
    bool abandoned() const;

    // For the download thread: the temporary file is made, put in place and discarded under
    // the same lock as abandon(), so a partial file can never be left behind by an ending
    // program. open_temp returns the descriptor, or -1 with errno set (ECANCELED once
    // abandoned); place_temp renames it over `final_path` and returns 0, or an errno value.
    int open_temp(const std::filesystem::path& path);
    int place_temp(const std::filesystem::path& final_path);
    void discard_temp();

private:
    mutable std::mutex mutex_;
    std::string error_;
    std::filesystem::path temp_;  // the temporary file while it exists
    bool abandoned_ = false;
};

// The checks before the transfer: the version names a file, the folder exists and is a folder
// (it is not created). Returns the installer's final path; throws std::runtime_error with the
// reason otherwise. (The statement is checked by download_installer.)
std::filesystem::path prepare_download(const DownloadJob& job);

// The whole download: the statement is checked first (signed with `public_key_pem`, for `title`,
// naming `version`: otherwise nothing is fetched and the end is kNotVerified); then GET of the
// installer the statement names, streamed into a new temporary file in the folder (at most
// kMaxInstallerBytes; only a 2xx answer from the same server as `base`, redirects within that
// server followed; the body is asked for unencoded, and one that comes compressed anyway is
// decoded and measured as it was sent); then its SHA-256 compared with the signed one, and the
// file renamed over any earlier installer of that name. Publishes the byte count while it runs
// and exactly one end state last; on every failure the temporary file is deleted before the end
// state is published, and `state.error()` says why. Never throws.
void download_installer(HttpSession& session, const DownloadJob& job, DownloadState& state);

}  // namespace updator
