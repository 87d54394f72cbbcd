// AccurateRip, the network half: the disc's database file (dBAR) fetched and parsed into blocks of
// per-track checksums, and the best database row for a track's v1/v2 checksums. The drive-offset
// page lives in drive_offsets.h.
//
// Called on the rip worker thread only. Each request blocks until the answer arrives, the
// time-out fires or the caller's `cancelled` check says yes; nothing is cached here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_session.h"
#include "reading/accuraterip.h"

namespace accuraterip {

// The User-Agent of every AccurateRip request (database and drive-offset page).
inline constexpr const char* USER_AGENT = "KervCDVizoro/1.0";
// Both requests give up after this many seconds unless the caller says otherwise.
inline constexpr double DEFAULT_TIMEOUT_S = 6.0;
// Size bounds of the answers. A real database file is a few kilobytes (at most 99 rows of 9
// bytes per block) and the offset page about a megabyte; anything far beyond is not one of them.
inline constexpr std::size_t MAX_DATABASE_BYTES = 4u << 20;
inline constexpr std::size_t MAX_OFFSET_PAGE_BYTES = 16u << 20;

// One row of a database block.
struct DatabaseTrack {
    int confidence = 0;        // 0..255; a row of 0 never matches
    uint32_t checksum = 0;     // compared with both ARv1 and ARv2
    uint32_t checksum450 = 0;  // kept, never compared
    bool operator==(const DatabaseTrack&) const = default;
};

// One block of a database file; row 0 belongs to the first track of the disc's list.
struct DatabaseResponse {
    std::vector<DatabaseTrack> tracks;
    bool operator==(const DatabaseResponse&) const = default;
};

// The outcome of matching one track: the winning row's confidence and checksum, and the 1-based
// number of its block; all 0 when no row matches.
struct TrackMatch {
    int confidence = 0;
    int response = 0;
    uint32_t checksum = 0;
    bool operator==(const TrackMatch&) const = default;
};

// A server answered with a status from 400 to 599 where the client needs the document. The
// message names the status and the address: "HTTP status 503 for http://...".
class HttpStatusError : public std::runtime_error {
public:
    HttpStatusError(long status, const std::string& url);
    long status() const noexcept { return status_; }

private:
    long status_;
};

// How a request reaches the network.
struct Network {
    // The session to use; null: the reading subsystem's own session (created on first use).
    HttpSession* session = nullptr;
    // Asked while a request runs (also while the server sends nothing, about once a second);
    // true ends it with HttpCancelled. Empty: never cancelled.
    std::function<bool()> cancelled;
};

// The reading subsystem's own HTTP session, shared by its requests.
HttpSession& reading_http_session();

// The blocks of a database file in file order. Throws std::invalid_argument
// "truncated AccurateRip response header" (fewer than 13 bytes left for a header),
// "AccurateRip response header does not match this disc" (track count or one of the three ids
// differ from `expected`), "truncated AccurateRip response tracks" (fewer rows than announced).
// One bad block fails the whole file; an empty body gives an empty list.
std::vector<DatabaseResponse> parse_database(std::string_view data, const DiscId& expected);

// GET of the disc's database file under the AccurateRip endpoint (KERV_ACCURATERIP_URL) with
// USER_AGENT. nullopt for status 404 (the disc is not in the database) and for an answer that
// holds no row: an empty body, one shorter than a block header, or the disc's header without a
// whole row after it (a header of another disc still fails to parse); HttpStatusError for any
// other status from 400 to 599; the parse errors above; HttpError (HttpCancelled for a cancel)
// when no answer came within `timeout` seconds.
std::optional<std::vector<DatabaseResponse>> fetch_database(const DiscId& disc,
                                                            double timeout = DEFAULT_TIMEOUT_S,
                                                            const Network& network = {});

// The best row for the track at 0-based row `track_index`: a row counts when its confidence is
// not 0 and its checksum equals `arv1` or `arv2` (an absent checksum matches nothing); the
// highest confidence wins, a tie goes to the later block, then to the higher checksum. nullopt
// when `responses` is absent; all zeros when nothing matches. A block with too few rows is
// skipped.
std::optional<TrackMatch> match_track(const std::optional<std::vector<DatabaseResponse>>& responses,
                                      int64_t track_index, std::optional<uint32_t> arv1,
                                      std::optional<uint32_t> arv2);

// GET of `url` with USER_AGENT, the time-out and the cancel check, the body bounded by
// `max_body_bytes`. Throws HttpStatusError for a status from 400 to 599 unless it is
// `allowed_status`, and HttpError when no answer came. Shared by the two AccurateRip clients.
HttpResponse accuraterip_get(const std::string& url, double timeout, const Network& network,
                             std::size_t max_body_bytes, long allowed_status = 0);

}  // namespace accuraterip
