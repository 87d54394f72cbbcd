// The addresses of the web services the program talks to.
//
// Each has a built-in default and an environment variable that replaces it, so that tests (and a
// user with a mirror) point a client at another server without a settings-file key:
//
//   KERV_ACCURATERIP_URL   AccurateRip database, the base of the dBAR file paths
//   KERV_AR_OFFSETS_URL    the drive read-offset page
//   KERV_MUSICBRAINZ_URL   MusicBrainz web service, the base of its resource paths
//   KERV_COVERART_URL      Cover Art Archive, the base of its resource paths
//   KERV_GNUDB_URL         the gnudb CDDB interface (the whole CGI address)
//   KERV_UPDATE_URL        the publisher's web server, the base of the update paths
//
// A variable that is unset or empty leaves the default. A value that is not an absolute http or
// https address with a host (or holds blanks or control characters) is ignored: the default
// stays, and one diagnostic line on standard output names the variable. The value is otherwise
// used exactly as given. The certificate bundle (KERV_CA_BUNDLE) belongs to the HTTP session.
//
// Nothing is cached: every call reads the environment as it is now.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The publisher's web server (version file, installer, newsletter and software pages). A
// placeholder: the publisher sets its own address with -DKERV_UPDATE_BASE_URL="https://..."
// on the compiler's command line, as for the contact address.
#ifndef KERV_UPDATE_BASE_URL
#define KERV_UPDATE_BASE_URL "https://dravell.example/"
#endif

namespace kerv {

inline constexpr const char* DEFAULT_ACCURATERIP_URL = "http://www.accuraterip.com/accuraterip/";
inline constexpr const char* DEFAULT_AR_OFFSETS_URL = "https://www.accuraterip.com/driveoffsets.htm";
inline constexpr const char* DEFAULT_MUSICBRAINZ_URL = "https://musicbrainz.org/ws/2/";
inline constexpr const char* DEFAULT_COVERART_URL = "https://coverartarchive.org/";
inline constexpr const char* DEFAULT_GNUDB_URL = "http://gnudb.gnudb.org/~cddb/cddb.cgi";
inline constexpr const char* DEFAULT_UPDATE_URL = KERV_UPDATE_BASE_URL;

struct Endpoints {
    std::string accuraterip = DEFAULT_ACCURATERIP_URL;
    std::string ar_offsets = DEFAULT_AR_OFFSETS_URL;
    std::string musicbrainz = DEFAULT_MUSICBRAINZ_URL;
    std::string coverart = DEFAULT_COVERART_URL;
    std::string gnudb = DEFAULT_GNUDB_URL;
    std::string update = DEFAULT_UPDATE_URL;
};

// The defaults with every variable that is set, not empty and an http(s) address applied. For
// each variable that is ignored, its diagnostic sentence is appended to `ignored` when given.
// Prints nothing.
Endpoints endpoints_from_environment(std::vector<std::string>* ignored = nullptr);

// endpoints_from_environment(), printing the sentence of an ignored variable on standard output
// the first time that variable is seen with that value in this process. What the clients call.
Endpoints endpoints();

// True for an absolute http:// or https:// address (scheme in any letter case) with a host and
// without blanks or control characters.
bool is_http_url(std::string_view text);

// `base` and `path` joined by exactly one "/": "http://h/ws/2/" + "/discid/x" and
// "http://h/ws/2" + "discid/x" both give "http://h/ws/2/discid/x". An empty path gives `base`.
std::string url_join(std::string_view base, std::string_view path);

}  // namespace kerv
