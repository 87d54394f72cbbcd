// The installer download without windows: the file's name and folder, the transfer into a
// temporary file, the signature check, and the atomic placement under the installer's name.
//
// Signature scheme: the publisher signs each installer with its private key as
//     openssl dgst -sha256 -sign publisher-key.pem -out "<installer>.sig" "<installer>"
// (an RSA key, PKCS #1 v1.5, or an EC key, ECDSA; the signature in DER as openssl writes it) and
// serves the signature beside the installer, at the installer's address followed by ".sig". The
// matching public key is built into the program (the CMake setting KERV_UPDATE_PUBLIC_KEY_FILE,
// a PEM file). A build without a key refuses every installer.
//
// Nothing opens the installer before the whole file has arrived and its signature has been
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

class HttpSession;

namespace updator {

// Bounds: an installer larger than this is refused, and so is a signature file.
inline constexpr std::int64_t kMaxInstallerBytes = std::int64_t{512} << 20;
inline constexpr std::size_t kMaxSignatureBytes = 16u << 10;

// The progress value of a download (`is_there_an_update`): 0 before the first byte, then the
// number of bytes received, or one of these end states.
inline constexpr std::int64_t kDownloadComplete = -1;  // received, verified and in place
inline constexpr std::int64_t kWriteFailed = -2;       // a chunk could not be written
inline constexpr std::int64_t kTransferFailed = -3;    // no usable answer, cut off, redirected away
inline constexpr std::int64_t kNotVerified = -4;       // the signature is missing or does not match

// "<title> v<version> setup.exe". Throws std::invalid_argument when `version` is not a dotted
// version (it names a file).
std::string installer_file_name(const std::string& title, const std::string& version);

// The folder "downloads" under the home folder ($HOME); empty when HOME is unset or empty.
std::filesystem::path downloads_folder();

// The public key (PEM) that installers must be signed with: the built-in one, or the one a test
// set. Empty when the build has none.
std::string publisher_key();
void set_publisher_key_for_tests(std::optional<std::string> pem);

// True when `signature` is a valid SHA-256 signature of the whole content of the open file `fd`
// (read from its start) under `public_key_pem`. Otherwise false, with the reason in `why`.
bool verify_file_signature(int fd, std::string_view signature, std::string_view public_key_pem,
                           std::string* why = nullptr);

// One download: which installer, from where, into which folder, checked against which key.
struct DownloadJob {
    std::string base;     // the publisher's server (Endpoints::update)
    std::string title;    // "Kerv CD Vizoro"
    std::string version;  // the offered version
    std::filesystem::path folder;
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
// reason otherwise.
std::filesystem::path prepare_download(const DownloadJob& job);

// The whole download: GET of the installer, streamed into a new temporary file in the folder
// (at most kMaxInstallerBytes; only a 2xx answer from the same server as `base`, redirects
// within that server followed; the body is asked for unencoded, and one that comes compressed
// anyway is decoded and measured as it was sent); then the signature file, the check, and the
// file renamed over any earlier installer of that name. Publishes the byte count while it runs
// and exactly one end state last; on every failure the temporary file is deleted before the end
// state is published, and `state.error()` says why. Never throws.
void download_installer(HttpSession& session, const DownloadJob& job, DownloadState& state);

}  // namespace updator
