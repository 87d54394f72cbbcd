#include "reading/accuraterip_db.h"

#include <cmath>
#include <cstring>
#include <tuple>

#include "net/endpoints.h"

namespace accuraterip {

namespace {

constexpr std::size_t HEADER_BYTES = 13;
constexpr std::size_t ROW_BYTES = 9;

uint32_t le32(const unsigned char* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The session takes whole seconds: a fraction counts as a whole second, and a time-out below one
// second (or one that is not a number) as one second, so no request ever waits without limit.
long whole_seconds(double timeout) {
    if (!(timeout >= 1.0)) return 1;
    if (timeout > 3600.0) return 3600;
    return static_cast<long>(std::ceil(timeout));
}

// Whether a database answer says nothing about `disc`: an empty body, one shorter than a block
// header, or this disc's header without one whole row after it. Such an answer holds no
// checksum, so it is no record of the disc. A header of another disc is left to the parser,
// which refuses it.
bool holds_no_row(std::string_view body, const DiscId& disc) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(body.data());
    if (body.size() < HEADER_BYTES) return true;
    const bool this_disc = bytes[0] == disc.tracks && le32(bytes + 1) == disc.id1 && le32(bytes + 5) == disc.id2 &&
                           le32(bytes + 9) == disc.cddb;
    return this_disc && body.size() < HEADER_BYTES + ROW_BYTES;
}

}  // namespace

HttpStatusError::HttpStatusError(long status, const std::string& url)
    : std::runtime_error("HTTP status " + std::to_string(status) + " for " + url), status_(status) {}

HttpSession& reading_http_session() {
    // Never destroyed: a worker thread may still hold it while the process ends.
    static HttpSession* const session = new HttpSession;
    return *session;
}

std::vector<DatabaseResponse> parse_database(std::string_view data, const DiscId& expected) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t size = data.size();
    std::vector<DatabaseResponse> blocks;
    std::size_t pos = 0;
    while (pos < size) {
        if (size - pos < HEADER_BYTES) throw std::invalid_argument("truncated AccurateRip response header");
        const unsigned char* h = bytes + pos;
        pos += HEADER_BYTES;
        const int count = h[0];
        if (count != expected.tracks || le32(h + 1) != expected.id1 || le32(h + 5) != expected.id2 ||
            le32(h + 9) != expected.cddb)
            throw std::invalid_argument("AccurateRip response header does not match this disc");
        if (size - pos < static_cast<std::size_t>(count) * ROW_BYTES)
            throw std::invalid_argument("truncated AccurateRip response tracks");
        DatabaseResponse block;
        block.tracks.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i, pos += ROW_BYTES) {
            const unsigned char* r = bytes + pos;
            block.tracks.push_back({r[0], le32(r + 1), le32(r + 5)});
        }
        blocks.push_back(std::move(block));
    }
    return blocks;
}

HttpResponse accuraterip_get(const std::string& url, double timeout, const Network& network,
                             std::size_t max_body_bytes, long allowed_status) {
    HttpRequest request;
    request.url = url;
    request.user_agent = USER_AGENT;
    request.timeout_seconds = whole_seconds(timeout);
    request.connect_timeout_seconds = request.timeout_seconds;
    request.max_body_bytes = max_body_bytes;
    request.cancelled = network.cancelled;
    HttpSession& session = network.session ? *network.session : reading_http_session();
    HttpResponse response = session.get(request);
    if (response.status >= 400 && response.status <= 599 && response.status != allowed_status)
        throw HttpStatusError(response.status, response.effective_url.empty() ? url : response.effective_url);
    return response;
}

std::optional<std::vector<DatabaseResponse>> fetch_database(const DiscId& disc, double timeout,
                                                            const Network& network) {
    const HttpResponse response =
        accuraterip_get(disc.url(kerv::endpoints().accuraterip), timeout, network, MAX_DATABASE_BYTES, 404);
    if (response.status == 404) return std::nullopt;
    // An answer without a single row is no record: matched against it, every track would read
    // as a mismatch.
    if (holds_no_row(response.body, disc)) return std::nullopt;
    return parse_database(response.body, disc);
}

std::optional<TrackMatch> match_track(const std::optional<std::vector<DatabaseResponse>>& responses,
                                      int64_t track_index, std::optional<uint32_t> arv1,
                                      std::optional<uint32_t> arv2) {
    if (!responses) return std::nullopt;
    TrackMatch best;
    bool found = false;
    for (std::size_t b = 0; b < responses->size(); ++b) {
        const auto& rows = (*responses)[b].tracks;
        if (track_index < 0 || static_cast<std::size_t>(track_index) >= rows.size()) continue;
        const DatabaseTrack& row = rows[static_cast<std::size_t>(track_index)];
        if (row.confidence == 0) continue;
        if (!((arv1 && row.checksum == *arv1) || (arv2 && row.checksum == *arv2))) continue;
        const TrackMatch candidate{row.confidence, static_cast<int>(b + 1), row.checksum};
        if (!found || std::tie(candidate.confidence, candidate.response, candidate.checksum) >
                          std::tie(best.confidence, best.response, best.checksum)) {
            best = candidate;
            found = true;
        }
    }
    return best;
}

}  // namespace accuraterip
