#include "reading/drive_offsets.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <glib.h>

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/wxg.h"
#include "net/endpoints.h"

namespace accuraterip {

namespace {

// ---- PCRE2 ----

// One compiled pattern, shared by every thread (the code is read-only; match data is per call).
// The subjects are valid UTF-8, checked once by the caller, so the per-call check (a scan of the
// whole subject, every time) is switched off.
class Regex {
public:
    explicit Regex(const char* pattern) {
        int error = 0;
        PCRE2_SIZE where = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP,
                              &error, &where, nullptr);
        if (!code_) throw std::logic_error(std::string("bad pattern: ") + pattern);
        // The JIT keeps lazy scans over long hostile rows linear; without it the interpreter runs.
        pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
    }
    ~Regex() { pcre2_code_free(code_); }
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // Calls `fn(ovector)` for every match in `subject`, left to right, not overlapping. The
    // ovector holds the start and end of the whole match and of each group (PCRE2_UNSET when a
    // group took no part).
    template <class F>
    void for_each(std::string_view subject, F&& fn) const {
        std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
            pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
        if (!md) throw std::bad_alloc();
        PCRE2_SIZE start = 0;
        while (start <= subject.size()) {
            const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                                       PCRE2_NO_UTF_CHECK, md.get(), nullptr);
            if (rc == PCRE2_ERROR_NOMATCH) return;
            if (rc < 0) fail(rc);
            const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
            if (!fn(ov)) return;
            if (ov[1] > ov[0]) {
                start = ov[1];
            } else {  // an empty match: step over one character
                start = ov[1] + 1;
                while (start < subject.size() && (static_cast<unsigned char>(subject[start]) & 0xC0) == 0x80) ++start;
            }
        }
    }

    // `subject` with every match replaced by what `replace(subject, ovector)` gives.
    template <class F>
    std::string replace_each(std::string_view subject, F&& replace) const {
        std::string out;
        out.reserve(subject.size());
        std::size_t copied = 0;
        for_each(subject, [&](const PCRE2_SIZE* ov) {
            out.append(subject.substr(copied, ov[0] - copied));
            out += replace(subject, ov);
            copied = ov[1];
            return true;
        });
        out.append(subject.substr(copied));
        return out;
    }
    std::string replace_all(std::string_view subject, std::string_view with) const {
        return replace_each(subject, [&](std::string_view, const PCRE2_SIZE*) { return std::string(with); });
    }

private:
    [[noreturn]] static void fail(int rc) {
        PCRE2_UCHAR buffer[256];
        pcre2_get_error_message(rc, buffer, sizeof buffer);
        throw std::runtime_error(std::string("the drive-offset page could not be searched: ") +
                                 reinterpret_cast<const char*>(buffer));
    }

    pcre2_code* code_ = nullptr;
};

std::string_view group(std::string_view subject, const PCRE2_SIZE* ov, int n) {
    if (ov[2 * n] == PCRE2_UNSET) return {};
    return subject.substr(ov[2 * n], ov[2 * n + 1] - ov[2 * n]);
}

const Regex& block_end_tag() {
    static const Regex re("(?i)</(?:tr|p|div|br|li|td|th)\\s*>");
    return re;
}
const Regex& any_tag() {
    static const Regex re("(?s)<[^>]+>");
    return re;
}
const Regex& char_reference() {
    static const Regex re("&(#[0-9]+;?|#[xX][0-9a-fA-F]+;?|[^\\t\\n\\f <&#;]{1,32};?)");
    return re;
}
const Regex& table_row() {
    static const Regex re("(?is)<tr[^>]*>(.*?)</tr>");
    return re;
}
const Regex& white_space() {
    static const Regex re("\\s+");
    return re;
}
const Regex& offset_tail() {
    static const Regex re("([+-]\\d+)\\s+(\\d+)\\s+(\\d+)%\\s*$");
    return re;
}

// ---- Script and style elements ----

bool starts_with_ci(std::string_view s, std::size_t at, std::string_view word) {
    return s.size() - at >= word.size() && g_ascii_strncasecmp(s.data() + at, word.data(), word.size()) == 0;
}

std::size_t find_ci(std::string_view s, std::string_view word, std::size_t from) {
    for (std::size_t p = s.find('<', from); p != std::string_view::npos; p = s.find('<', p + 1))
        if (starts_with_ci(s, p, word)) return p;
    return std::string_view::npos;
}

// Every script or style element, from "<script" (or "<style") to the nearest "</script>" (or
// "</style>") after it, in any letter case, replaced by one blank; leftmost first, a script
// opener tried before a style opener at the same place. This is what the pattern
// "(?is)<script.*?</script>|<style.*?</style>" does, written out because a backtracking matcher
// rescans the rest of the text for every opener that is never closed (quadratic on a row of
// unclosed "<style" tags). Here the next closer of each kind is remembered, so one pass suffices.
std::string without_scripts_and_styles(std::string_view s) {
    struct Element {
        std::string_view open, close;
        std::size_t next_close = 0;  // first closer at or after the last position asked; npos: none
        bool searched = false;
    } elements[2] = {{"<script", "</script>"}, {"<style", "</style>"}};
    std::string out;
    std::size_t copied = 0;
    for (std::size_t p = s.find('<'); p != std::string_view::npos; p = s.find('<', p)) {
        bool removed = false;
        for (Element& e : elements) {
            if (!starts_with_ci(s, p, e.open)) continue;
            const std::size_t from = p + e.open.size();
            if (!e.searched || (e.next_close != std::string_view::npos && e.next_close < from)) {
                e.next_close = find_ci(s, e.close, from);
                e.searched = true;
            }
            if (e.next_close == std::string_view::npos) continue;
            out.append(s.substr(copied, p - copied));
            out += ' ';
            p = copied = e.next_close + e.close.size();
            removed = true;
            break;
        }
        if (!removed) ++p;
    }
    if (copied == 0) return std::string(s);
    out.append(s.substr(copied));
    return out;
}

// ---- Character references ----

void append_utf8(std::string& out, char32_t c) {
    char buffer[6];
    const int n = g_unichar_to_utf8(static_cast<gunichar>(c), buffer);
    out.append(buffer, static_cast<std::size_t>(n));
}

struct NamedEntities {
    std::unordered_map<std::string, char32_t> with_semicolon;  // "amp;" ...
    std::unordered_map<std::string, char32_t> legacy;          // also valid without ";": "amp" ...

    NamedEntities() {
        // Latin-1, U+00A0 to U+00FF in order; all of them are also written without ";".
        static const char* const latin1[96] = {
            "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",    "copy",
            "ordf",   "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn", "sup2",   "sup3",
            "acute",  "micro",  "para",   "middot", "cedil",  "sup1",   "ordm",   "raquo",  "frac14", "frac12",
            "frac34", "iquest", "Agrave", "Aacute", "Acirc",  "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil",
            "Egrave", "Eacute", "Ecirc",  "Euml",   "Igrave", "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde",
            "Ograve", "Oacute", "Ocirc",  "Otilde", "Ouml",   "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",
            "Uuml",   "Yacute", "THORN",  "szlig",  "agrave", "aacute", "acirc",  "atilde", "auml",   "aring",
            "aelig",  "ccedil", "egrave", "eacute", "ecirc",  "euml",   "igrave", "iacute", "icirc",  "iuml",
            "eth",    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide", "oslash", "ugrave",
            "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml"};
        for (int i = 0; i < 96; ++i) add(latin1[i], static_cast<char32_t>(0xA0 + i), true);
        const std::pair<const char*, char32_t> legacy_ascii[] = {
            {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"AMP", '&'},
            {"LT", '<'},  {"GT", '>'}, {"QUOT", '"'}, {"COPY", 0xA9}, {"REG", 0xAE}};
        for (const auto& [name, c] : legacy_ascii) add(name, c, true);
        // The other names of HTML 4, and &apos;: only with ";".
        const std::pair<const char*, char32_t> others[] = {
            {"apos", '\''},     {"OElig", 0x152},   {"oelig", 0x153},   {"Scaron", 0x160},  {"scaron", 0x161},
            {"Yuml", 0x178},    {"fnof", 0x192},    {"circ", 0x2C6},    {"tilde", 0x2DC},   {"Alpha", 0x391},
            {"Beta", 0x392},    {"Gamma", 0x393},   {"Delta", 0x394},   {"Epsilon", 0x395}, {"Zeta", 0x396},
            {"Eta", 0x397},     {"Theta", 0x398},   {"Iota", 0x399},    {"Kappa", 0x39A},   {"Lambda", 0x39B},
            {"Mu", 0x39C},      {"Nu", 0x39D},      {"Xi", 0x39E},      {"Omicron", 0x39F}, {"Pi", 0x3A0},
            {"Rho", 0x3A1},     {"Sigma", 0x3A3},   {"Tau", 0x3A4},     {"Upsilon", 0x3A5}, {"Phi", 0x3A6},
            {"Chi", 0x3A7},     {"Psi", 0x3A8},     {"Omega", 0x3A9},   {"alpha", 0x3B1},   {"beta", 0x3B2},
            {"gamma", 0x3B3},   {"delta", 0x3B4},   {"epsilon", 0x3B5}, {"zeta", 0x3B6},    {"eta", 0x3B7},
            {"theta", 0x3B8},   {"iota", 0x3B9},    {"kappa", 0x3BA},   {"lambda", 0x3BB},  {"mu", 0x3BC},
            {"nu", 0x3BD},      {"xi", 0x3BE},      {"omicron", 0x3BF}, {"pi", 0x3C0},      {"rho", 0x3C1},
            {"sigmaf", 0x3C2},  {"sigma", 0x3C3},   {"tau", 0x3C4},     {"upsilon", 0x3C5}, {"phi", 0x3C6},
            {"chi", 0x3C7},     {"psi", 0x3C8},     {"omega", 0x3C9},   {"thetasym", 0x3D1}, {"upsih", 0x3D2},
            {"piv", 0x3D6},     {"ensp", 0x2002},   {"emsp", 0x2003},   {"thinsp", 0x2009}, {"zwnj", 0x200C},
            {"zwj", 0x200D},    {"lrm", 0x200E},    {"rlm", 0x200F},    {"ndash", 0x2013},  {"mdash", 0x2014},
            {"lsquo", 0x2018},  {"rsquo", 0x2019},  {"sbquo", 0x201A},  {"ldquo", 0x201C},  {"rdquo", 0x201D},
            {"bdquo", 0x201E},  {"dagger", 0x2020}, {"Dagger", 0x2021}, {"bull", 0x2022},   {"hellip", 0x2026},
            {"permil", 0x2030}, {"prime", 0x2032},  {"Prime", 0x2033},  {"lsaquo", 0x2039}, {"rsaquo", 0x203A},
            {"oline", 0x203E},  {"frasl", 0x2044},  {"euro", 0x20AC},   {"image", 0x2111},  {"weierp", 0x2118},
            {"real", 0x211C},   {"trade", 0x2122},  {"alefsym", 0x2135}, {"larr", 0x2190},  {"uarr", 0x2191},
            {"rarr", 0x2192},   {"darr", 0x2193},   {"harr", 0x2194},   {"crarr", 0x21B5},  {"lArr", 0x21D0},
            {"uArr", 0x21D1},   {"rArr", 0x21D2},   {"dArr", 0x21D3},   {"hArr", 0x21D4},   {"forall", 0x2200},
            {"part", 0x2202},   {"exist", 0x2203},  {"empty", 0x2205},  {"nabla", 0x2207},  {"isin", 0x2208},
            {"notin", 0x2209},  {"ni", 0x220B},     {"prod", 0x220F},   {"sum", 0x2211},    {"minus", 0x2212},
            {"lowast", 0x2217}, {"radic", 0x221A},  {"prop", 0x221D},   {"infin", 0x221E},  {"ang", 0x2220},
            {"and", 0x2227},    {"or", 0x2228},     {"cap", 0x2229},    {"cup", 0x222A},    {"int", 0x222B},
            {"there4", 0x2234}, {"sim", 0x223C},    {"cong", 0x2245},   {"asymp", 0x2248},  {"ne", 0x2260},
            {"equiv", 0x2261},  {"le", 0x2264},     {"ge", 0x2265},     {"sub", 0x2282},    {"sup", 0x2283},
            {"nsub", 0x2284},   {"sube", 0x2286},   {"supe", 0x2287},   {"oplus", 0x2295},  {"otimes", 0x2297},
            {"perp", 0x22A5},   {"sdot", 0x22C5},   {"lceil", 0x2308},  {"rceil", 0x2309},  {"lfloor", 0x230A},
            {"rfloor", 0x230B}, {"lang", 0x2329},   {"rang", 0x232A},   {"loz", 0x25CA},    {"spades", 0x2660},
            {"clubs", 0x2663},  {"hearts", 0x2665}, {"diams", 0x2666}};
        for (const auto& [name, c] : others) add(name, c, false);
    }

    void add(const char* name, char32_t c, bool also_without_semicolon) {
        with_semicolon[std::string(name) + ";"] = c;
        if (also_without_semicolon) legacy[name] = c;
    }
};

const NamedEntities& named_entities() {
    static const NamedEntities entities;
    return entities;
}

// What a numeric reference to `n` gives (n saturates far above U+10FFFF).
std::string numeric_reference(uint64_t n) {
    // 0x80 to 0x9F as Windows-1252 (0 where that code page has no character: kept as it is).
    static const char32_t cp1252[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                        0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                        0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                        0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
    std::string out;
    if (n == 0) {
        append_utf8(out, 0xFFFD);
    } else if (n == 0x0D) {
        out = "\r";
    } else if (n >= 0x80 && n <= 0x9F) {
        const char32_t c = cp1252[n - 0x80];
        append_utf8(out, c ? c : static_cast<char32_t>(n));
    } else if ((n >= 0xD800 && n <= 0xDFFF) || n > 0x10FFFF) {
        append_utf8(out, 0xFFFD);
    } else if ((n >= 0x01 && n <= 0x08) || n == 0x0B || (n >= 0x0E && n <= 0x1F) || n == 0x7F ||
               (n >= 0xFDD0 && n <= 0xFDEF) || (n & 0xFFFE) == 0xFFFE) {
        // control characters and non-characters: dropped
    } else {
        append_utf8(out, static_cast<char32_t>(n));
    }
    return out;
}

std::string replace_reference(std::string_view s) {
    if (s[0] == '#') {
        const bool hex = s.size() > 1 && (s[1] == 'x' || s[1] == 'X');
        uint64_t n = 0;
        for (std::size_t i = hex ? 2 : 1; i < s.size() && s[i] != ';'; ++i) {
            const int d = hex ? g_ascii_xdigit_value(s[i]) : g_ascii_digit_value(s[i]);
            n = n * (hex ? 16 : 10) + static_cast<uint64_t>(d);
            if (n > 0x10FFFF) n = 0x110000;  // saturate: a thousand digits are still "too large"
        }
        return numeric_reference(n);
    }
    const NamedEntities& e = named_entities();
    std::string out;
    if (auto it = e.with_semicolon.find(std::string(s)); it != e.with_semicolon.end()) {
        append_utf8(out, it->second);
        return out;
    }
    if (auto it = e.legacy.find(std::string(s)); it != e.legacy.end()) {
        append_utf8(out, it->second);
        return out;
    }
    // The longest name written without ";" that starts the text ("&copy2024" is "©2024").
    for (std::size_t x = s.size() - 1; x >= 2; --x) {
        if (auto it = e.legacy.find(std::string(s.substr(0, x))); it != e.legacy.end()) {
            append_utf8(out, it->second);
            out.append(s.substr(x));
            return out;
        }
    }
    return "&" + std::string(s);
}

// ---- Text helpers ----

// Lower case of valid UTF-8 text. GLib's result ends at a NUL, so the runs between NULs are
// lowered one by one.
std::string lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    while (true) {
        const std::size_t nul = s.find('\0');
        const std::string_view run = s.substr(0, nul);
        std::unique_ptr<gchar, decltype(&g_free)> down(
            g_utf8_strdown(run.data(), static_cast<gssize>(run.size())), &g_free);
        out += down ? std::string(down.get()) : std::string(run);
        if (nul == std::string_view::npos) return out;
        out += '\0';
        s.remove_prefix(nul + 1);
    }
}

std::string_view trim(std::string_view s, std::string_view chars) {
    const auto first = s.find_first_not_of(chars);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(chars) - first + 1);
}

// Every run of white space as one blank, then trimmed of blanks (and of `more`).
std::string collapse(std::string_view s, std::string_view more = "") {
    const std::string spaced = white_space().replace_all(s, " ");
    return std::string(trim(spaced, std::string(" ") + std::string(more)));
}

// The value of the digits of a signed number ("+6", "-12", Unicode decimal digits included),
// saturating far beyond any plausible offset.
long long number_value(std::string_view text) {
    long long value = 0;
    bool negative = false;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        const gunichar c = g_utf8_get_char(p);
        p = g_utf8_next_char(p);
        if (c == '-') {
            negative = true;
        } else if (c != '+') {
            const int d = g_unichar_digit_value(c);
            if (d < 0) continue;
            value = std::min<long long>(value * 10 + d, 1'000'000'000LL);
        }
    }
    return negative ? -value : value;
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// The end of the last "</tr>" (any letter case), or 0 when there is none. No row can extend
// beyond it, and matching only up to there keeps the row pattern from rescanning the tail for
// every unclosed "<tr" (linear even without the JIT).
std::size_t end_of_last_row(std::string_view text) {
    static constexpr std::string_view close = "</tr>";
    if (text.size() < close.size()) return 0;
    for (std::size_t i = text.size() - close.size() + 1; i-- > 0;) {
        if (g_ascii_strncasecmp(text.data() + i, close.data(), close.size()) == 0) return i + close.size();
    }
    return 0;
}

// Lines as a text editor sees them (\n, \r\n, \r and the other line separators of Unicode).
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0, i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t len = 0;  // length of the line break at i, 0: none
        if (c == '\r') len = (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
        else if (c == '\n' || c == '\v' || c == '\f' || c == 0x1C || c == 0x1D || c == 0x1E) len = 1;
        else if (text.substr(i, 2) == "\xC2\x85") len = 2;
        else if (text.substr(i, 3) == "\xE2\x80\xA8" || text.substr(i, 3) == "\xE2\x80\xA9") len = 3;
        if (len) {
            out.push_back(text.substr(start, i - start));
            i += len;
            start = i;
        } else {
            ++i;
        }
    }
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

}  // namespace

std::string html_unescape(std::string_view text) {
    if (text.find('&') == std::string_view::npos) return std::string(text);
    return char_reference().replace_each(
        text, [](std::string_view subject, const PCRE2_SIZE* ov) { return replace_reference(group(subject, ov, 1)); });
}

std::string _plain_html(std::string_view text) {
    std::string s = without_scripts_and_styles(text);
    s = block_end_tag().replace_all(s, "\n");
    s = any_tag().replace_all(s, " ");
    return html_unescape(s);
}

std::optional<int> drive_offset_from_page(std::string_view page_bytes, std::optional<std::string_view> vendor,
                                          std::optional<std::string_view> product) {
    const std::string product_key = lower(collapse(wxg::_text_bytes(product.value_or(""))));
    if (product_key.empty()) return std::nullopt;
    const std::string vendor_key = lower(collapse(wxg::_text_bytes(vendor.value_or(""))));

    const std::string page = wxg::_text_bytes(page_bytes);  // valid UTF-8 from here on
    std::vector<std::string_view> rows;
    const std::string_view table = std::string_view(page).substr(0, end_of_last_row(page));
    table_row().for_each(table, [&](const PCRE2_SIZE* ov) {
        rows.push_back(group(table, ov, 1));
        return true;
    });
    if (rows.empty()) rows = lines_of(page);

    struct Candidate {
        int score;
        long long count;
        int offset;
    };
    std::vector<Candidate> candidates;
    for (const std::string_view row : rows) {
        const std::string line = collapse(_plain_html(row), "-\t");
        const std::string low = lower(line);
        if (!contains(low, product_key) || contains(low, "[purged]")) continue;
        std::optional<Candidate> found;
        offset_tail().for_each(line, [&](const PCRE2_SIZE* ov) {
            const long long offset = number_value(group(line, ov, 1));
            if (plausible_drive_offset(offset)) {
                const int score = (!vendor_key.empty() && contains(low, vendor_key)) ? 2 : 1;
                found = Candidate{score, number_value(group(line, ov, 2)), static_cast<int>(offset)};
            }
            return false;  // the first match only
        });
        if (found) candidates.push_back(*found);
    }
    if (candidates.empty()) return std::nullopt;

    int best = 0;
    for (const Candidate& c : candidates) best = std::max(best, c.score);
    std::optional<int> offset;
    for (const Candidate& c : candidates) {
        if (c.score != best) continue;
        if (offset && *offset != c.offset) return std::nullopt;  // the best rows disagree
        offset = c.offset;
    }
    return offset;
}

std::optional<int> lookup_drive_offset(std::optional<std::string_view> vendor, std::optional<std::string_view> product,
                                       double timeout, const Network& network) {
    if (collapse(wxg::_text_bytes(product.value_or(""))).empty()) return std::nullopt;
    const HttpResponse response =
        accuraterip_get(kerv::endpoints().ar_offsets, timeout, network, MAX_OFFSET_PAGE_BYTES);
    return drive_offset_from_page(response.body, vendor, product);
}

}  // namespace accuraterip
