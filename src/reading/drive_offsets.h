// AccurateRip drive read offsets: the published drive-offset page fetched and searched for the
// current drive's vendor and product.
//
// The page is HTML whose table rows each name a drive and end with its signed read offset in
// samples, the number of submissions and the agreement as "NN%"; rows marked "[Purged]" are
// withdrawn. The regular expressions run on PCRE2 (compiled once, JIT where available) over the
// page decoded as UTF-8, every invalid sequence replaced.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "reading/accuraterip_db.h"

namespace accuraterip {

// An offset beyond this many samples either way is not a drive's read offset: such a value, from
// the page or from the settings, is ignored.
inline constexpr int MAX_DRIVE_OFFSET = 10000;

inline bool plausible_drive_offset(long long offset) {
    return offset >= -MAX_DRIVE_OFFSET && offset <= MAX_DRIVE_OFFSET;
}

// HTML character references decoded as a browser does: named ones (those of HTML 4 and &apos;;
// the Latin-1 names and amp, lt, gt, quot also without the ";"), decimal and hexadecimal ones.
// A reference to 0, to a surrogate or beyond U+10FFFF gives U+FFFD; one to a control character
// or a non-character gives nothing; 0x80 to 0x9F are read as Windows-1252. One pass: "&amp;lt;"
// gives "&lt;". Unknown names stay as written. `text` must be valid UTF-8.
std::string html_unescape(std::string_view text);

// The plain text of an HTML fragment: script and style elements become a space; the end tags of
// table rows, paragraphs, divisions, line breaks, list items and cells a line break; every other
// tag a space; then the character references are decoded. `text` must be valid UTF-8.
std::string _plain_html(std::string_view text);

// The read offset the page gives for the drive, or nullopt: the product (trimmed, blanks
// collapsed, any letter case) must occur in the row's plain text, the row must not be marked
// "[Purged]" and must end in "<offset> <submissions> <agreement>%". A row that also names the
// vendor outranks one that does not; when the best rows disagree the answer is nullopt. An
// offset outside +-MAX_DRIVE_OFFSET does not count. An empty product gives nullopt. `page` may
// be any bytes (invalid UTF-8 is replaced). Throws std::runtime_error when the page defeats the
// pattern matcher's limits.
std::optional<int> drive_offset_from_page(std::string_view page, std::optional<std::string_view> vendor,
                                          std::optional<std::string_view> product);

// Fetches the drive-offset page (KERV_AR_OFFSETS_URL) with USER_AGENT and reads the drive's offset
// from it. An empty product gives nullopt without a request. Throws HttpStatusError for a status
// from 400 to 599 (404 included), HttpError (HttpCancelled for a cancel) when no answer came
// within `timeout` seconds, and the errors of drive_offset_from_page.
std::optional<int> lookup_drive_offset(std::optional<std::string_view> vendor,
                                       std::optional<std::string_view> product,
                                       double timeout = DEFAULT_TIMEOUT_S, const Network& network = {});

}  // namespace accuraterip
