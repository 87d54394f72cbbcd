/*
 * Checks a disc ID, asks the MusicBrainz web service for it and rebuilds the JSON answer key by
 * key, so that a field of an unexpected type goes missing instead of reaching the reader.
 * Client::get_releases_by_discid drives the whole path: it builds one request, waits for a slot of
 * the rate gate, sends it, and either retries a 503 or passes the parsed body to
 * disc_from_service_json, which works down through releases, media and tracks. The state shared
 * between threads is the gate's next free slot, kept under its mutex. Both kinds of waiting go
 * through the sleep function of the options, which is where a cancel during a wait takes effect.
 */
#include "metadata/musicbrainz.h"

#include <algorithm>
#include <cctype>
#include <thread>
#include <utility>

#include <ctime>

#include "core/textutil.h"
#include "net/endpoints.h"

namespace musicbrainz {

namespace {

using json = nlohmann::json;

// The cast matters: passing a negative char to std::isxdigit is undefined behaviour.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// A text value of the service's JSON; anything else (null included) reads as absent.
void copy_text(const json& from, json& to, const char* key) {
    // find() is used because operator[] on a const json object must not be given a missing key.
    const auto it = from.find(key);
    if (it != from.end() && it->is_string()) to[key] = *it;
}

json credit_list(const json& value) { return value.is_array() ? value : json::array(); }

json track_from_service_json(const json& track) {
    json out = json::object();
    if (!track.is_object()) return out;  // kept as an empty track: the count still matches
    for (const char* key : {"id", "number", "title"}) copy_text(track, out, key);
    // Integers alone pass: a length of 215000 is kept, while "215000" or 215000.5 is left out.
    for (const char* key : {"position", "length"}) {
        const auto it = track.find(key);
        if (it != track.end() && it->is_number_integer()) out[key] = *it;
    }
    if (const auto it = track.find("artist-credit"); it != track.end() && it->is_array())
        out["artist-credit"] = *it;
    // The recording's own title, length and credit stay nested rather than merged into the track,
    // so a reader can tell the two sets apart. A recording object without usable fields still
    // gives an empty "recording".
    if (const auto it = track.find("recording"); it != track.end() && it->is_object()) {
        json recording = json::object();
        for (const char* key : {"id", "title", "disambiguation"}) copy_text(*it, recording, key);
        if (const auto length = it->find("length"); length != it->end() && length->is_number_integer())
            recording["length"] = *length;
        if (const auto credit = it->find("artist-credit"); credit != it->end() && credit->is_array())
            recording["artist-credit"] = *credit;
        out["recording"] = std::move(recording);
    }
    return out;
}

json medium_from_service_json(const json& medium) {
    json out = json::object();
    if (!medium.is_object()) return out;
    // A position given as text is kept too, but release_from_service_json takes just integer
    // positions into account for "medium-count".
    if (const auto it = medium.find("position"); it != medium.end() && (it->is_number_integer() || it->is_string()))
        out["position"] = *it;
    for (const char* key : {"format", "title"}) copy_text(medium, out, key);
    if (const auto it = medium.find("track-count"); it != medium.end() && it->is_number_integer())
        out["track-count"] = *it;
    // Entries that are not objects are dropped here, unlike tracks, which keep an empty place.
    // Both lists are set even when empty, so an object medium has "disc-list" and "track-list"; a
    // medium that is not an object returns above without them.
    json discs = json::array();
    if (const auto it = medium.find("discs"); it != medium.end() && it->is_array()) {
        for (const json& disc : *it) {
            if (!disc.is_object()) continue;
            json entry = json::object();
            copy_text(disc, entry, "id");
            if (const auto sectors = disc.find("sectors"); sectors != disc.end() && sectors->is_number_integer())
                entry["sectors"] = *sectors;
            discs.push_back(std::move(entry));
        }
    }
    out["disc-list"] = std::move(discs);
    json tracks = json::array();
    if (const auto it = medium.find("tracks"); it != medium.end() && it->is_array())
        for (const json& track : *it) tracks.push_back(track_from_service_json(track));
    out["track-list"] = std::move(tracks);
    return out;
}

std::string status_sentence(long status) {
    return "MusicBrainz answered the disc lookup with HTTP status " + std::to_string(status);
}

}  // namespace

// The accepted characters include no "/", "?", "#" or "%", which is why discid_url can append the
// ID to a path without escaping it.
bool is_disc_id(std::string_view text) {
    if (text.size() != 28) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
    });
}

bool is_mbid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The dash places follow from the group lengths: 8, then 8+1+4 = 13, 18 and 23; the last
        // 12 digits end the text at 36.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !is_hex(text[i])) return false;
    }
    return true;
}

std::optional<long long> retry_after_seconds(std::string_view value,
                                             std::chrono::system_clock::time_point now) {
    const std::string_view text = kerv::textutil::strip(value);
    // This has to come before the digit test, because all_of is true for an empty range and stoll
    // would then throw.
    if (text.empty()) return std::nullopt;
    if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // Nine digits fit a long long, so the stoll below cannot overflow.
        if (text.size() > 9) return 999999999LL;  // far beyond any wait we make
        return std::stoll(std::string(text));
    }
    // An HTTP date (IMF-fixdate, the form servers send): "Wed, 21 Oct 2015 07:28:00 GMT".
    std::tm parts{};
    // strptime needs a terminating zero, which a string_view does not promise.
    const std::string owned(text);
    const char* end = strptime(owned.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
    // A null end means no match; a character left at end means text after "GMT", which is refused
    // as well.
    if (!end || *end) return std::nullopt;
    // timegm reads the parts as UTC; mktime would shift the result by the local time zone.
    const time_t when = timegm(&parts);
    if (when == -1) return std::nullopt;
    // With now at 07:27:30, a date of 07:28:00 gives 30, and one of 07:26:00 gives 0.
    const long long delta = static_cast<long long>(when) - std::chrono::system_clock::to_time_t(now);
    return delta > 0 ? delta : 0;
}

RateGate::RateGate(std::chrono::milliseconds interval, std::function<Clock::time_point()> now)
    : interval_(interval), now_(now ? std::move(now) : [] { return Clock::now(); }) {}

std::chrono::milliseconds RateGate::reserve() {
    // The clock is read and the slot taken under one lock, so two threads cannot get the same
    // slot. With a one-second interval, three calls at 0 ms return 0, 1000 and 2000 ms; a call at
    // 5000 ms finds the next slot in the past and returns 0. A caller that gives up during its
    // wait does not hand its slot back.
    const std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point now = now_();
    const Clock::time_point slot = next_ && *next_ > now ? *next_ : now;
    next_ = slot + interval_;
    // Rounded up: rounding down could wake the caller just before its slot.
    return std::chrono::ceil<std::chrono::milliseconds>(slot - now);
}

RateGate& process_rate_gate() {
    // A local static is built once even when several threads make the first call.
    static RateGate gate;
    return gate;
}

void cancellable_sleep(std::chrono::milliseconds duration, const std::function<bool()>& cancelled) {
    using namespace std::chrono;
    const auto check = [&] {
        if (cancelled && cancelled()) throw HttpCancelled("MusicBrainz request was cancelled");
    };
    check();
    // The end is fixed once and the rest is measured against the clock, so a step that oversleeps
    // does not lengthen the total. A wait of 250 ms runs as about 100, 100 and 50 ms, with a check
    // after each step, the last included. A zero duration still gets the first check.
    const auto end = steady_clock::now() + duration;
    for (auto now = steady_clock::now(); now < end; now = steady_clock::now()) {
        std::this_thread::sleep_for(std::min<steady_clock::duration>(end - now, milliseconds(100)));
        check();
    }
}

Client::Client(std::shared_ptr<HttpSession> session, ClientOptions options)
    : session_(std::move(session)), options_(std::move(options)) {
    // The tests read the members because the parameters have already been moved from.
    if (!session_) throw std::invalid_argument("The MusicBrainz client needs an HTTP session");
    if (options_.user_agent.empty())
        throw std::invalid_argument("The MusicBrainz client needs the program's user agent");
    // Filled in here so that the lookup can call it without a test; calling an empty std::function
    // throws.
    if (!options_.sleep) options_.sleep = &cancellable_sleep;
}

// The base address is looked up on each call, so a changed environment variable applies to the
// next lookup of an existing client.
std::string Client::discid_url(const std::string& disc_id) {
    return kerv::url_join(kerv::endpoints().musicbrainz, "discid/" + disc_id) +
           "?fmt=json&inc=" + DISCID_INCLUDES;
}

json Client::get_releases_by_discid(const std::string& disc_id,
                                    const std::function<bool()>& cancelled) const {
    // Tested before the address is built; the message quotes at most 64 characters of a wrong ID.
    if (!is_disc_id(disc_id))
        throw MusicBrainzError("\"" + disc_id.substr(0, 64) + "\" is not a MusicBrainz disc ID");
    HttpRequest request;
    request.url = discid_url(disc_id);
    request.headers = {"Accept: application/json"};
    request.user_agent = options_.user_agent;
    request.timeout_seconds = options_.timeout_seconds;
    request.connect_timeout_seconds = options_.connect_timeout_seconds;
    request.max_body_bytes = options_.max_body_bytes;
    request.cancelled = cancelled;
    // The client does not own a gate given in the options, so that gate must outlive its lookups.
    RateGate& gate = options_.gate ? *options_.gate : process_rate_gate();

    // The loop ends by a return or a throw. Each attempt, retries included, takes a fresh slot of
    // the gate, on top of any wait made after a 503. An exception from the session is not caught,
    // so a time-out or lost connection is not retried.
    for (int attempt = 0;; ++attempt) {
        options_.sleep(gate.reserve(), cancelled);
        const HttpResponse response = session_->get(request);
        if (response.status == 200) {
            std::string why;
            const auto parsed = kerv::textutil::parse_stored_json(response.body, &why);
            if (!parsed) throw MusicBrainzError("MusicBrainz sent a disc lookup that is not JSON: " + why);
            return disc_from_service_json(*parsed);
        }
        if (response.status == 404)
            throw MusicBrainzNotFound("MusicBrainz does not know the disc ID " + disc_id + " (HTTP status 404)");
        if (response.status != 503) throw MusicBrainzError(status_sentence(response.status));

        // Busy. Ask again after the wait the service names, or after 1, 2, 4 ... seconds.
        if (attempt >= options_.max_retries)
            throw MusicBrainzError(status_sentence(503) + " (busy) " + std::to_string(attempt + 1) + " times");
        // Attempts 0, 1 and 2 give 1, 2 and 4 seconds; the cap on the shift holds the wait at 32.
        // This value stands when Retry-After is missing or unreadable.
        long long wait = 1LL << std::min(attempt, 5);
        if (const auto asked = retry_after_seconds(response.retry_after, std::chrono::system_clock::now())) {
            if (*asked > options_.longest_retry_wait_seconds)
                throw MusicBrainzError(status_sentence(503) + " (busy) and asks to wait " +
                                       std::to_string(*asked) + " seconds");
            wait = *asked;
        }
        options_.sleep(std::chrono::seconds(wait), cancelled);
    }
}

// An answer without a "releases" list is not an error: it gives an empty "release-list", so a
// reader can loop over it without a test.
json disc_from_service_json(const json& answer) {
    if (!answer.is_object()) throw MusicBrainzError("MusicBrainz sent a disc lookup that is not a JSON object");
    json disc = json::object();
    copy_text(answer, disc, "id");
    json releases = json::array();
    if (const auto it = answer.find("releases"); it != answer.end() && it->is_array())
        for (const json& release : *it)
            if (release.is_object()) releases.push_back(release_from_service_json(release));
    disc["release-list"] = std::move(releases);
    // nlohmann turns a list of pairs that start with a text into an object, so this makes {"disc":
    // {...}} and not an array.
    return json{{"disc", std::move(disc)}};
}

json release_from_service_json(const json& release) {
    json out = json::object();
    if (!release.is_object()) return out;
    for (const char* key : {"id", "title", "date", "country", "barcode", "status", "packaging", "disambiguation"})
        copy_text(release, out, key);
    if (const auto it = release.find("artist-credit"); it != release.end() && it->is_array())
        out["artist-credit"] = credit_list(*it);
    // Copied whole, so unlike the fields above its contents have not been checked for type.
    if (const auto it = release.find("release-group"); it != release.end() && it->is_object())
        out["release-group"] = *it;

    json labels = json::array();
    if (const auto it = release.find("label-info"); it != release.end() && it->is_array()) {
        for (const json& info : *it) {
            if (!info.is_object()) continue;
            // An entry may hold a catalog number, a label, both or neither; it is added in each
            // case.
            json entry = json::object();
            copy_text(info, entry, "catalog-number");
            if (const auto label = info.find("label"); label != info.end() && label->is_object())
                entry["label"] = *label;
            labels.push_back(std::move(entry));
        }
    }
    out["label-info-list"] = std::move(labels);

    json media = json::array();
    long long count = 0;
    if (const auto it = release.find("media"); it != release.end() && it->is_array()) {
        for (const json& medium : *it) {
            // A medium that is not an object still adds an empty entry, which keeps the later
            // media at their places in the list.
            media.push_back(medium_from_service_json(medium));
            ++count;
            // A medium's position says at least that many media exist, even if a shortened
            // answer lists fewer.
            if (const auto pos = media.back().find("position");
                pos != media.back().end() && pos->is_number_integer() && pos->get<long long>() <= 999)
                count = std::max(count, pos->get<long long>());
        }
    }
    out["medium-count"] = count;
    out["medium-list"] = std::move(media);
    return out;
}

}  // namespace musicbrainz
