// The release's front cover: the download from the Cover Art Archive, the background fetch
// that puts it into `g` and the artwork store, and the cover file beside the audio files.
//
// A release ID reaches a URL or a file name only when it is a UUID, the form MusicBrainz gives
// every release. A download is accepted only when it is a JPEG or PNG image of at most
// MAX_IMAGE_BYTES. A download that ends after the album has changed (a new lookup reset it)
// goes into the artwork store under its own release but never into `g`. See docs/metadata.md.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class HttpSession;

namespace cover_art {

inline constexpr long TIMEOUT_SECONDS = 20;
// The archive's 500-pixel rendition is some 50 to 300 KB; anything near this bound is not it.
inline constexpr std::size_t MAX_IMAGE_BYTES = 16u << 20;

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" of hexadecimal digits (either case).
bool is_release_uuid(std::string_view release_id);

// "jpg" for JPEG bytes (FF D8 FF), "png" for the PNG signature, nullopt for anything else
// (an HTML page, a truncated or empty file).
std::optional<std::string> image_extension(std::string_view bytes);

struct CoverImage {
    std::string bytes;
    std::string ext;  // "jpg" or "png"
};

// The user agent of a cover-art request: "KervCDVizoro/1.0 (<contact>)".
std::string user_agent(const std::string& contact);

// Downloads the release's "front-500" image from the Cover Art Archive (kerv::endpoints()),
// with a 20-second time-out. nullopt, never an exception, when the release ID is not a UUID,
// the answer is not 200, the body is empty, too large or not an image, or the request fails.
// The extension is the image's own kind (its bytes, not the Content-Type header).
std::optional<CoverImage> fetch_cover_art(HttpSession& session, const std::string& release_id,
                                          const std::string& contact,
                                          long timeout_seconds = TIMEOUT_SECONDS);

// What the fetch reports to the window. Each is called on the thread that runs the step and
// must only post the change to the GUI thread; what it throws is ignored.
struct ArtworkHooks {
    std::function<void(const std::string& text)> post_status;  // the artwork status field
    std::function<void(const std::string& text)> announce;     // spoken, forced
};

enum class FetchStart {
    NotAvailable,    // no usable release ID: "Artwork: not available"
    FromCache,       // the artwork store had it: in `g` now
    AlreadyRunning,  // a download runs: nothing done
    Started,         // a download thread "KervArtworkLookup" runs
};

// `Mywin._start_artwork_fetch`, called on the lookup thread. Returns at once; the disc ID plays
// no part. The download thread keeps `session` alive while it runs.
FetchStart start_artwork_fetch(const std::string& release_id, const std::string& disc_id,
                               std::shared_ptr<HttpSession> session, const std::string& contact,
                               ArtworkHooks hooks);

// True while a download thread runs.
bool download_running();
// Waits until no download thread runs; false when `limit` passed first (tests).
bool wait_for_download(std::chrono::milliseconds limit);

// The album reset's part: clears the cover art in `g` and forgets the release whose cover is
// wanted, in one step, so a download still running for the previous album cannot put its image
// into the new one.
void forget_album_art();

// The cover file beside a track: "cover." plus the extension in the folder of `output_path`
// ("." when it has none), created with its parents. An existing file of that name is left as
// it is and its path returned; otherwise the image is written to a temporary file and renamed
// into place (never half-written). nullopt, creating nothing, when `g` holds no cover art.
// Throws kerv::OsError when the folder or the file cannot be written.
std::optional<std::filesystem::path> ensure_album_art(const std::filesystem::path& output_path);

}  // namespace cover_art
