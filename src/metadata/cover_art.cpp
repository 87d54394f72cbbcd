#include "metadata/cover_art.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/errors.h"
#include "core/fsutil.h"
#include "core/kerv_metadata_cache.h"
#include "core/wxg.h"
#include "net/endpoints.h"
#include "net/http_session.h"

namespace cover_art {

namespace {

// The release whose cover the current album wants (empty: none), and the one-download flag.
// The lock also covers the check-and-set of `g`'s cover art at the end of a download, so the
// album reset (forget_album_art) and a late download cannot interleave.
std::mutex wanted_mutex;
std::string wanted_release;

std::mutex running_mutex;
std::condition_variable running_changed;
bool running = false;

void post(const std::function<void(const std::string&)>& hook, const std::string& text) {
    if (!hook) return;
    try {
        hook(text);
    } catch (...) {
        // A status that cannot be shown changes nothing else.
    }
}

void want(const std::string& release_id) {
    std::lock_guard lock(wanted_mutex);
    wanted_release = release_id;
}

// Posts a status of the download of `release_id` only while the album still wants that
// release: the field always tells the current album's state, never an earlier album's.
void post_if_wanted(const ArtworkHooks& hooks, const std::string& release_id, const std::string& text) {
    {
        std::lock_guard lock(wanted_mutex);
        if (wanted_release != release_id) return;
    }
    post(hooks.post_status, text);
}

// The download's answer: the image, or why there is none.
struct Fetched {
    std::optional<CoverImage> image;
    bool absent = false;  // the archive has no cover for the release (404)
};

Fetched fetch(HttpSession& session, const std::string& release_id, const std::string& contact,
              long timeout_seconds) {
    Fetched out;
    if (!is_release_uuid(release_id)) return out;
    try {
        HttpRequest request;
        request.url = kerv::url_join(kerv::endpoints().coverart, "release/" + release_id + "/front-500");
        request.user_agent = user_agent(contact);
        request.timeout_seconds = timeout_seconds;
        request.max_body_bytes = MAX_IMAGE_BYTES;
        HttpResponse response = session.get(request);
        out.absent = response.status == 404;
        if (response.status != 200 || response.body.empty()) return out;
        std::optional<std::string> ext = image_extension(response.body);
        if (!ext) return out;
        out.image = CoverImage{std::move(response.body), std::move(*ext)};
    } catch (...) {
        // No answer, an answer too large, a redirect loop: no image.
    }
    return out;
}

// Puts the image into `g` when its release is still the one the album wants.
bool set_if_wanted(const std::string& release_id, const CoverImage& image) {
    std::lock_guard lock(wanted_mutex);
    if (wanted_release != release_id) return false;
    g.set_cover_art(image.bytes, image.ext);
    return true;
}

void set_running(bool value) {
    {
        std::lock_guard lock(running_mutex);
        running = value;
    }
    running_changed.notify_all();
}

void download(const std::string& release_id, const std::shared_ptr<HttpSession>& session,
              const std::string& contact, const ArtworkHooks& hooks) {
    const auto start = std::chrono::steady_clock::now();
    const Fetched fetched = fetch(*session, release_id, contact, TIMEOUT_SECONDS);
    const std::optional<CoverImage>& image = fetched.image;
    if (!image) {
        // Nothing is said aloud, but the field no longer claims a download is under way.
        post_if_wanted(hooks, release_id, fetched.absent ? "Artwork: not available" : "Artwork: download failed");
        return;
    }
    try {
        kerv_metadata_cache::save_artwork(release_id, image->bytes, image->ext);
        if (!set_if_wanted(release_id, *image)) {
            std::printf("Cover artwork for release %s arrived after the album changed; kept in "
                        "the cache only.\n", release_id.c_str());
            std::fflush(stdout);
            return;
        }
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const std::size_t kib = std::max<std::size_t>(1, image->bytes.size() / 1024);
        char status[128];
        std::snprintf(status, sizeof status, "Artwork: downloaded in %.1f seconds (%zu KB)",
                      elapsed, kib);
        post(hooks.post_status, status);
        std::printf("Metadata timing: cover artwork %.2f s, %zu bytes\n", elapsed,
                    image->bytes.size());
        std::fflush(stdout);
        if (hooks.announce) hooks.announce("Cover artwork finished downloading in the background.");
    } catch (const std::exception& error) {
        post_if_wanted(hooks, release_id, "Artwork: download failed");
        std::printf("Background cover artwork failed: %s\n", error.what());
        std::fflush(stdout);
    }
}

}  // namespace

bool is_release_uuid(std::string_view id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> image_extension(std::string_view bytes) {
    if (bytes.size() >= 3 && bytes.substr(0, 3) == std::string_view("\xFF\xD8\xFF", 3)) return "jpg";
    if (bytes.size() >= 8 && bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1A\n", 8))
        return "png";
    return std::nullopt;
}

std::string user_agent(const std::string& contact) { return "KervCDVizoro/1.0 (" + contact + ")"; }

std::optional<CoverImage> fetch_cover_art(HttpSession& session, const std::string& release_id,
                                          const std::string& contact, long timeout_seconds) {
    return fetch(session, release_id, contact, timeout_seconds).image;
}

FetchStart start_artwork_fetch(const std::string& release_id, const std::string& /*disc_id*/,
                               std::shared_ptr<HttpSession> session, const std::string& contact,
                               ArtworkHooks hooks) {
    if (!is_release_uuid(release_id)) {
        post(hooks.post_status, "Artwork: not available");
        return FetchStart::NotAvailable;
    }
    want(release_id);
    std::optional<std::pair<std::string, std::string>> stored;
    try {
        stored = kerv_metadata_cache::load_artwork(release_id);
    } catch (const std::exception&) {
        stored.reset();  // an unusable store only means a download
    }
    if (stored && image_extension(stored->first)) {
        g.set_cover_art(std::move(stored->first), std::move(stored->second));
        post(hooks.post_status, "Artwork: loaded from local cache");
        return FetchStart::FromCache;
    }
    {
        std::lock_guard lock(running_mutex);
        if (running) return FetchStart::AlreadyRunning;
        running = true;
    }
    post(hooks.post_status, "Artwork: downloading in background...");
    try {
        if (!session) session = std::make_shared<HttpSession>();
        std::thread([release_id, session, contact, hooks] {
            pthread_setname_np(pthread_self(), "KervArtworkLook");  // 15 characters at most
            try {
                download(release_id, session, contact, hooks);
            } catch (...) {
            }
            set_running(false);
        }).detach();
    } catch (...) {
        set_running(false);
        throw;
    }
    return FetchStart::Started;
}

bool download_running() {
    std::lock_guard lock(running_mutex);
    return running;
}

bool wait_for_download(std::chrono::milliseconds limit) {
    std::unique_lock lock(running_mutex);
    return running_changed.wait_for(lock, limit, [] { return !running; });
}

void forget_album_art() {
    std::lock_guard lock(wanted_mutex);
    wanted_release.clear();
    g.clear_cover_art();
}

std::optional<std::filesystem::path> ensure_album_art(const std::filesystem::path& output_path) {
    const std::shared_ptr<const wxg::CoverArt> art = g.cover_art();
    if (!art || art->bytes.empty() || (art->ext != "jpg" && art->ext != "png")) return std::nullopt;
    std::filesystem::path folder = output_path.parent_path();
    if (folder.empty()) folder = ".";
    kerv::fsutil::make_dirs(folder);
    const std::filesystem::path cover = folder / ("cover." + art->ext);
    std::error_code ec;
    const auto type = std::filesystem::symlink_status(cover, ec).type();
    if (ec && type != std::filesystem::file_type::not_found)
        throw kerv::OsError::from_errno(ec.value(), cover.string());
    // Anything there already (a link included, even a dangling one) is the user's: keep it.
    if (type != std::filesystem::file_type::not_found) return cover;
    kerv::fsutil::atomic_write(cover, art->bytes, true);
    return cover;
}

}  // namespace cover_art
