// The MusicBrainz web-service client: the disc-ID lookup over the service's JSON form.
//
// One request per lookup: GET <base>discid/<disc ID>?fmt=json&inc=recordings+artists+
// artist-credits+release-groups+labels, where <base> is kerv::endpoints().musicbrainz (the
// built-in address, or KERV_MUSICBRAINZ_URL). Every request:
//   - sends the program's user agent (the identity start-up sets once) and asks for JSON;
//   - passes the process-wide rate gate first: at most one MusicBrainz request a second from the
//     whole process, whichever thread asks (the service blocks clients that ask faster);
//   - has a whole-transfer and a connect time-out, and a bound on the answer's size;
//   - can be cancelled: the check is asked during the transfer and during every wait, so a
//     cancel ends the call within a fraction of a second (HttpCancelled).
// A 503 (the service is busy) is asked again a bounded number of times, never sooner than its
// Retry-After says; a Retry-After longer than the client is willing to wait ends the lookup at
// once instead.
//
// The answer is handed over in the shape the lookup reads (see disc_from_service_json): a map
// whose "disc" entry holds "release-list", each release a map with the keys of the release
// choice and application (mb_release.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/http_session.h"

namespace musicbrainz {

// The includes of the disc-ID lookup, in the form of the query's `inc` value.
inline constexpr const char* DISCID_INCLUDES = "recordings+artists+artist-credits+release-groups+labels";

// The service answered, but not with a usable disc lookup: a status other than 200 (after the
// retries of a 503), or a body that is not the JSON of a disc. The message is a sentence.
class MusicBrainzError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The service does not know the disc ID (404).
class MusicBrainzNotFound : public MusicBrainzError {
public:
    using MusicBrainzError::MusicBrainzError;
};

// A MusicBrainz disc ID as the service makes them: 28 characters of letters, digits, ".", "_"
// and "-". Only such a text is put into a request's address.
bool is_disc_id(std::string_view text);

// A MusicBrainz identifier (release, artist, ...): a UUID, 8-4-4-4-12 hexadecimal digits in
// either letter case. Only such a text may become part of an address or a file name.
bool is_mbid(std::string_view text);

// The seconds a Retry-After value asks for: delta-seconds, or an HTTP date counted from `now`
// (a date in the past gives 0). nullopt for an empty or unreadable value.
std::optional<long long> retry_after_seconds(std::string_view value,
                                             std::chrono::system_clock::time_point now);

// At most one request per interval, from any number of threads. Each caller reserves the next
// free slot under a lock and then waits for it outside the lock, so callers are served in the
// order they asked and never two within one interval.
class RateGate {
public:
    using Clock = std::chrono::steady_clock;
    explicit RateGate(std::chrono::milliseconds interval = std::chrono::seconds(1),
                      std::function<Clock::time_point()> now = {});

    // Reserves the next slot and returns how long the caller must wait for it (zero when the
    // gate is free now).
    std::chrono::milliseconds reserve();

private:
    std::chrono::milliseconds interval_;
    std::function<Clock::time_point()> now_;
    std::mutex mutex_;
    std::optional<Clock::time_point> next_;
};

// The gate every MusicBrainz client of this process shares: one request a second.
RateGate& process_rate_gate();

// Waits `duration` in steps of at most 100 ms, asking `cancelled` between them; throws
// HttpCancelled when it says yes (also at once, before any wait).
void cancellable_sleep(std::chrono::milliseconds duration, const std::function<bool()>& cancelled);

struct ClientOptions {
    std::string user_agent;             // required: "App/version ( contact )"
    long timeout_seconds = 20;          // one request, the whole transfer
    long connect_timeout_seconds = 10;
    int max_retries = 3;                // further attempts after a 503
    long longest_retry_wait_seconds = 30;  // a longer Retry-After ends the lookup instead
    std::size_t max_body_bytes = 16u << 20;
    RateGate* gate = nullptr;           // null: process_rate_gate()
    // How the client waits (for the gate and between attempts); null: cancellable_sleep.
    std::function<void(std::chrono::milliseconds, const std::function<bool()>&)> sleep;
};

class Client {
public:
    // Throws std::invalid_argument without a session or with an empty user agent.
    Client(std::shared_ptr<HttpSession> session, ClientOptions options);

    // The releases of a disc ID: {"disc": {"id": ..., "release-list": [...]}}. Throws
    // MusicBrainzError for an ID that is not a disc ID (nothing is sent), MusicBrainzNotFound
    // for a 404, MusicBrainzError for any other refusal or an unusable body, HttpError when no
    // answer came (time-out, connection, too many redirects, a body cut short) and
    // HttpCancelled when `cancelled` said yes.
    nlohmann::json get_releases_by_discid(const std::string& disc_id,
                                          const std::function<bool()>& cancelled = {}) const;

    // The address of that lookup (for logs and tests).
    static std::string discid_url(const std::string& disc_id);

    const ClientOptions& options() const { return options_; }

private:
    std::shared_ptr<HttpSession> session_;
    ClientOptions options_;
};

// The web service's JSON answer for a disc ID turned into the lookup's shape:
// {"disc": {"id": <disc id>, "release-list": [release, ...]}}. Throws MusicBrainzError when the
// answer is not an object. Releases that are not objects are left out.
nlohmann::json disc_from_service_json(const nlohmann::json& answer);

// One release of the service's JSON in the lookup's shape. Keys kept (texts only; a null or a
// value of another type is left out, so it reads as absent): id, title, date, country, barcode,
// status, packaging, disambiguation. Renamed: "label-info" to "label-info-list", "media" to
// "medium-list" (each medium: "discs" to "disc-list", "tracks" to "track-list"; the pregap
// track and data tracks stay out of the track list). Copied: "artist-credit" (a list),
// "release-group" (a map). Added: "medium-count", the number of media listed, never less than
// the highest medium position listed.
nlohmann::json release_from_service_json(const nlohmann::json& release);

}  // namespace musicbrainz
