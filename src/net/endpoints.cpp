/*
 * Works out which address each web service is reached at, taking an environment variable's value
 * when it passes is_http_url and the built-in default otherwise. The table VARIABLES ties a
 * variable to its field in Endpoints, and endpoints_from_environment walks it and collects a
 * sentence for each value it refuses. endpoints() wraps that call and prints such a sentence once
 * per process, remembering the printed ones in a set guarded by a mutex. url_join then lets
 * clients append a path whether or not the configured base ends in a slash.
 */
#include "net/endpoints.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

#include <curl/curl.h>

namespace kerv {

namespace {

// Frees the parsed address on every return path of is_http_url.
struct UrlHandle {
    CURLU* h = curl_url();
    ~UrlHandle() {
        if (h) curl_url_cleanup(h);
    }
};

// curl allocates the text, so it is copied and then released with curl_free. On false, out is left
// as it was.
bool curl_part(CURLU* url, CURLUPart part, std::string& out) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || !text) return false;
    out = text;
    curl_free(text);
    return true;
}

// A value for a diagnostic line: one line, bounded, control characters spelled out.
std::string printable(std::string_view value) {
    constexpr std::size_t shown = 200;
    std::string out;
    for (std::size_t i = 0; i < value.size() && i < shown; ++i) {
        // Without the cast, bytes from 0x80 up could be negative and count as control characters,
        // which would spell out UTF-8 text. A line feed comes out as "\x0a".
        const auto c = static_cast<unsigned char>(value[i]);
        if (c < 0x20 || c == 0x7f) {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02x", c);
            out += code;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (value.size() > shown) out += "...";
    return out;
}

// The pointer to member lets one loop fill every field of Endpoints.
struct Variable {
    const char* name;
    const char* fallback;
    std::string Endpoints::*member;
};

// The fallback serves the diagnostic text alone; the default in use comes from the field's
// initializer in Endpoints, so both must name the same constant. A new service needs a field there
// and a row here.
const Variable VARIABLES[] = {
    {"KERV_ACCURATERIP_URL", DEFAULT_ACCURATERIP_URL, &Endpoints::accuraterip},
    {"KERV_AR_OFFSETS_URL", DEFAULT_AR_OFFSETS_URL, &Endpoints::ar_offsets},
    {"KERV_MUSICBRAINZ_URL", DEFAULT_MUSICBRAINZ_URL, &Endpoints::musicbrainz},
    {"KERV_COVERART_URL", DEFAULT_COVERART_URL, &Endpoints::coverart},
    {"KERV_GNUDB_URL", DEFAULT_GNUDB_URL, &Endpoints::gnudb},
    {"KERV_UPDATE_URL", DEFAULT_UPDATE_URL, &Endpoints::update},
};

}  // namespace

bool is_http_url(std::string_view text) {
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7f) return false;
    }
    // curl reads "http:///x" as the host "x"; an address must name its host right away.
    const auto mark = text.find("://");
    if (mark == std::string_view::npos || mark + 3 >= text.size() ||
        std::string_view("/?#").find(text[mark + 3]) != std::string_view::npos)
        return false;
    // The same parser as the requests: what it accepts here is what the session will fetch.
    UrlHandle url;
    if (!url.h) return false;
    const std::string owned(text);
    // With no flags set, curl does not guess a missing scheme and refuses ones it does not
    // support.
    if (curl_url_set(url.h, CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK) return false;
    std::string scheme, host;
    if (!curl_part(url.h, CURLUPART_SCHEME, scheme) || (scheme != "http" && scheme != "https"))
        return false;
    return curl_part(url.h, CURLUPART_HOST, host) && !host.empty();
}

Endpoints endpoints_from_environment(std::vector<std::string>* ignored) {
    Endpoints result;
    for (const Variable& v : VARIABLES) {
        const char* value = std::getenv(v.name);
        // An empty value counts as unset and gives no diagnostic.
        if (!value || !*value) continue;
        if (is_http_url(value)) {
            result.*v.member = value;
        } else if (ignored) {
            ignored->push_back(std::string("Kerv ignores ") + v.name + " \"" + printable(value) +
                               "\": not an http or https address; using " + v.fallback);
        }
    }
    return result;
}

Endpoints endpoints() {
    std::vector<std::string> ignored;
    Endpoints result = endpoints_from_environment(&ignored);
    if (!ignored.empty()) {
        static std::mutex lock;
        static std::set<std::string> said;
        // Held across the set and the printing, so threads that meet the same bad value together
        // print one line.
        const std::lock_guard<std::mutex> guard(lock);
        for (const std::string& line : ignored) {
            // The key is the whole sentence, so a variable changed to another bad value is
            // normally reported again. Values longer than 200 bytes that differ just after that
            // point count as the same.
            if (!said.insert(line).second) continue;
            std::fputs((line + "\n").c_str(), stdout);
            std::fflush(stdout);
        }
    }
    return result;
}

std::string url_join(std::string_view base, std::string_view path) {
    // Returns the base untouched, trailing slash included. Otherwise slashes are trimmed on both
    // sides of the joint: "a//" and "//b" give "a/b", and a path of just "/" gives "a/".
    if (path.empty()) return std::string(base);
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::string out(base);
    out += '/';
    out += path;
    return out;
}

}  // namespace kerv
