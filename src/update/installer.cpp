/*
 * Fetches one installer and lets it appear under its final name only after its digest matches the
 * signed statement. download_installer takes the steps in order: final path, statement, temporary
 * file, streamed transfer, digest, rename. DownloadState is shared with other threads: atomics
 * carry the progress and the total, and one mutex guards the error text, the temporary path and
 * the abandoned flag. The error text is stored before the end value, so a reader who sees a
 * negative progress finds the reason already there.
 */
#include "update/installer.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "core/kerv_archive.h"
#include "net/http_session.h"
#include "update/release_statement.h"
#include "update/update_check.h"

namespace updator {

namespace {

// Closes its descriptor at the end of the scope; -1 means there is nothing to close.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Writes all of `data`; false on any failure.
bool write_all(int fd, std::string_view data) {
    // write() may take fewer bytes than offered, so the loop drops what was taken and offers the
    // rest: of 10 bytes with 4 written, the next call gets the last 6. On false, errno still holds
    // the reason for the caller's message.
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Pads to 16 hexadecimal digits, so 255 gives "00000000000000ff"; the 17th byte of the buffer is
// for the terminating zero.
std::string random_suffix() {
    std::random_device rd;
    std::uniform_int_distribution<unsigned long long> pick;
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", pick(rd));
    return text;
}

bool is_2xx(long status) { return status >= 200 && status <= 299; }

// True when a Content-Encoding header leaves the body as it is.
bool is_identity(std::string_view encoding) {
    while (!encoding.empty() && (encoding.front() == ' ' || encoding.front() == '\t')) encoding.remove_prefix(1);
    while (!encoding.empty() && (encoding.back() == ' ' || encoding.back() == '\t')) encoding.remove_suffix(1);
    if (encoding.empty()) return true;
    // 8 is the length of "identity". Case is ignored, so "Identity" passes, while "gzip" or
    // "identity, gzip" does not.
    if (encoding.size() != 8) return false;
    for (std::size_t i = 0; i < 8; ++i)
        if (std::tolower(static_cast<unsigned char>(encoding[i])) != "identity"[i]) return false;
    return true;
}

}  // namespace

// parse_statement demands the same pattern of the signed file field, so the two must change
// together.
std::string installer_file_name(const std::string& title, const std::string& version) {
    if (!is_dotted_version(version)) throw std::invalid_argument("the offered version \"" + version + "\" is not a version number");
    return title + " v" + version + " setup.exe";
}

std::filesystem::path downloads_folder() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return {};
    return std::filesystem::path(home) / "downloads";
}

std::string file_sha256(int fd, std::string* why) {
    auto fail = [why](std::string reason) {
        if (why) *why = std::move(reason);
        return std::string();
    };
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return fail("the digest could not start: " + openssl_reason());
    // After the download the descriptor stands at the end of the file; without going back, the
    // loop would read nothing and give the digest of empty input.
    if (::lseek(fd, 0, SEEK_SET) != 0) return fail(std::string("the installer could not be read: ") + std::strerror(errno));
    std::vector<unsigned char> buffer(1u << 20);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(std::string("the installer could not be read: ") + std::strerror(errno));
        }
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n)) != 1)
            return fail("the digest failed: " + openssl_reason());
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) return fail("the digest failed: " + openssl_reason());
    return kerv_archive::Digest::hex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// The flag and the deletion share one lock, so open_temp and place_temp either finish before this
// or see the flag. Clearing temp_ makes a second call harmless.
void DownloadState::abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
}

bool DownloadState::abandoned() const {
    std::lock_guard lock(mutex_);
    return abandoned_;
}

int DownloadState::open_temp(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    if (abandoned_) {
        errno = ECANCELED;
        return -1;
    }
    // O_EXCL refuses a name that already exists, so no other file is overwritten, and 0600 keeps
    // the partial file to its owner. temp_ is set only on success: after a failed open,
    // discard_temp has nothing to delete.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) temp_ = path;
    return fd;
}

int DownloadState::place_temp(const std::filesystem::path& final_path) {
    std::lock_guard lock(mutex_);
    if (abandoned_ || temp_.empty()) return ECANCELED;
    // A failed rename leaves temp_ set, so the caller's discard_temp still deletes the file. After
    // success it is cleared, which keeps discard_temp and abandon() away from the installer now in
    // place.
    if (::rename(temp_.c_str(), final_path.c_str()) != 0) return errno;
    temp_.clear();
    return 0;
}

void DownloadState::discard_temp() {
    std::lock_guard lock(mutex_);
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
}

void DownloadState::set_error(std::string text) {
    std::lock_guard lock(mutex_);
    error_ = std::move(text);
}

std::string DownloadState::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

std::filesystem::path prepare_download(const DownloadJob& job) {
    const std::string name = installer_file_name(job.title, job.version);
    if (job.folder.empty()) throw std::runtime_error("there is no home folder to download into");
    struct stat st {};
    // stat() follows symbolic links, so a link to a folder is accepted.
    if (::stat(job.folder.c_str(), &st) != 0)
        throw std::runtime_error("the folder " + job.folder.string() + " cannot be used: " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) throw std::runtime_error(job.folder.string() + " is not a folder");
    return job.folder / name;
}

// Until the temporary file exists, each early return stores the error and the end state itself;
// from then on end() does so, after deleting the file.
void download_installer(HttpSession& session, const DownloadJob& job, DownloadState& state) {
    std::filesystem::path final_path;
    try {
        final_path = prepare_download(job);
    } catch (const std::exception& error) {
        state.set_error(error.what());
        state.progress.store(kTransferFailed);
        return;
    }
    // Only what the publisher signed is fetched: the statement for this program and this version.
    std::string why;
    const auto statement =
        verified_statement(job.statement.text, job.statement.signature, job.public_key_pem, job.title, &why);
    // verified_statement compares the product but not the version. A correctly signed statement
    // for 2.0 is therefore refused here when the job offers 2.1; if verification itself failed,
    // `why` already holds its reason.
    if (statement && statement->version != job.version)
        why = "the signed statement is for version " + statement->version + ", not " + job.version;
    if (!statement || statement->version != job.version) {
        state.set_error(why);
        state.progress.store(kNotVerified);
        return;
    }

    // The temporary file sits in the same folder as the final one because rename() cannot cross
    // file systems.
    const std::filesystem::path temp_path =
        job.folder / ("." + final_path.filename().string() + "." + random_suffix() + ".part");
    Fd file;
    file.fd = state.open_temp(temp_path);
    if (file.fd < 0) {
        state.set_error("the file " + temp_path.string() + " could not be created: " + std::strerror(errno));
        state.progress.store(kTransferFailed);
        return;
    }
    // Whatever ends the download before the file is in place deletes it, before the end state
    // is published: whoever sees the end finds no temporary file left.
    struct Discard {
        DownloadState& state;
        ~Discard() { state.discard_temp(); }
    } discard{state};

    auto end = [&state](std::int64_t value, std::string why) {
        state.discard_temp();
        state.set_error(std::move(why));
        state.progress.store(value);
    };

    const std::string url = installer_url(job.base, job.title, job.version);
    std::int64_t received = 0;
    // -1 means there is no length to compare with; 0 is a real announcement of an empty body.
    std::int64_t announced = -1;
    // This flag and `refusal` carry the callbacks' verdict to the catch block, which uses them to
    // tell a disk failure from a transfer failure and prefers `refusal` to the exception's own
    // text.
    bool write_failed = false;
    std::string refusal;

    HttpRequest request;
    request.url = url;
    request.connect_timeout_seconds = 30;
    // A large installer on a slow line takes a while: the whole transfer may last an hour, and
    // closing the download window cancels it at any moment.
    request.timeout_seconds = 3600;
    // The lambda holds its own share of the flag, so the flag lives as long as the request can ask
    // for it.
    request.cancelled = [cancel = job.cancel] { return cancel->load(); };
    // The signed digest covers the file's own bytes: ask for them as they are. A server that
    // compresses the body anyway is still understood (the body is decoded), but its announced
    // length then counts the compressed bytes, which the HTTP client itself checks against what
    // came; a decoded byte count is never compared with it.
    request.headers = {"Accept-Encoding: identity"};
    // Only the publisher's own server offers the installer: a redirect elsewhere is refused
    // before anything is asked there.
    request.redirects = HttpRedirects::SameServer;
    request.on_head = [&](const HttpResponse& head) {
        if (!is_2xx(head.status)) {
            refusal = "the server answered " + std::to_string(head.status);
            return false;
        }
        if (head.content_length > kMaxInstallerBytes) {
            refusal = "the installer is larger than " + std::to_string(kMaxInstallerBytes) + " bytes";
            return false;
        }
        // A plain body announced as 1000 bytes gives a total of 1000; a compressed one gives -1
        // here and a total of 0.
        announced = is_identity(head.content_encoding) ? head.content_length : -1;
        state.total.store(announced > 0 ? announced : 0);
        return true;
    };
    try {
        const HttpResponse response = session.get_streamed(request, [&](std::string_view chunk) {
            // The limit is checked again on the bytes that arrive, since the announced length may
            // be absent or count compressed bytes. A file of exactly 536870912 bytes passes; one
            // byte more is refused before it is written.
            if (received + static_cast<std::int64_t>(chunk.size()) > kMaxInstallerBytes) {
                refusal = "the installer is larger than " + std::to_string(kMaxInstallerBytes) + " bytes";
                return false;
            }
            received += static_cast<std::int64_t>(chunk.size());
            state.progress.store(received);
            if (!write_all(file.fd, chunk)) {
                write_failed = true;
                refusal = std::string("the installer could not be written: ") + std::strerror(errno);
                return false;
            }
            std::printf("%lld\n", static_cast<long long>(received));
            std::fflush(stdout);
            return true;
        });
        // An answer without a body never reached the checks above.
        if (!is_2xx(response.status)) return end(kTransferFailed, "the server answered " + std::to_string(response.status));
        // With 1000 bytes announced and 600 received, the transfer counts as cut off even though
        // the session reported no error.
        if (announced >= 0 && received != announced)
            return end(kTransferFailed, "the download was cut off after " + std::to_string(received) + " of " +
                                            std::to_string(announced) + " bytes");
    } catch (const HttpRedirectRefused&) {
        // This handler stands before the general one so that a refused redirect gets its own
        // message.
        return end(kTransferFailed, "the download was redirected to another server");
    } catch (const std::exception& error) {
        if (write_failed) return end(kWriteFailed, refusal);
        return end(kTransferFailed, refusal.empty() ? std::string(error.what()) : refusal);
    }

    // The file is the one the publisher signed, byte for byte.
    if (job.cancel->load()) return end(kTransferFailed, "the download was cancelled");
    // The digest is read back through the open descriptor, so it covers what is in the file and
    // not just what the chunks held. `cancel` is not looked at again after the test above;
    // abandon() still stops the placement.
    const std::string digest = file_sha256(file.fd, &why);
    if (digest.empty()) return end(kWriteFailed, why);
    if (digest != statement->sha256)
        return end(kNotVerified, "the installer's SHA-256 " + digest + " is not the " + statement->sha256 +
                                     " the publisher signed for version " + statement->version);

    int placed = 0;
    // The data is flushed to disk before the rename, so that after a crash the final name does not
    // stand for unwritten content. The mode then widens from 0600 to 0644, letting other users
    // read the installer.
    if (::fsync(file.fd) != 0 || ::fchmod(file.fd, 0644) != 0) placed = errno;
    if (placed == 0) placed = state.place_temp(final_path);
    // place_temp gives ECANCELED when abandon() came first; that is told apart from a real failure
    // to write or rename.
    if (placed == ECANCELED) return end(kTransferFailed, "the download was abandoned: the program is ending");
    if (placed != 0)
        return end(kWriteFailed, "the installer could not be put in place as " + final_path.string() + ": " +
                                     std::strerror(placed));
    state.set_error("");
    state.progress.store(kDownloadComplete);
}

}  // namespace updator
