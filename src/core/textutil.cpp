/*
 * Trims, folds, normalises and cleans UTF-8 text, and turns stored JSON text into either a value
 * or a reason for refusing it. Trimming decodes code points through decode_at, while folding and
 * normalising rely on GLib, whose returned buffers are held in owning pointers. The functions keep
 * no state between calls, so they can be called in any order. Malformed UTF-8 does not make the
 * text helpers fail; only the JSON parser rejects it.
 */
#include "core/textutil.h"

#include <memory>
#include <utility>

#include <glib.h>

#include "core/fsutil.h"

namespace kerv::textutil {
namespace {

// The code point at s[i] and its length in bytes; length 0 for an invalid sequence.
std::pair<char32_t, size_t> decode_at(std::string_view s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return {c, 1};
    size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return {0, 0};
    // For lengths 2, 3 and 4 the shift leaves the masks 0x1F, 0x0F and 0x07, the payload bits of
    // the lead byte. "é" is C3 A9: 0xC3 gives 3, then (3 << 6) | 0x29 is 0xE9.
    char32_t cp = c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) return {0, 0};
        cp = (cp << 6) | (d & 0x3F);
    }
    return {cp, len};
}

// The JSON library's message without its "[json.exception.parse_error.N] " tag.
std::string without_tag(std::string reason) {
    if (!reason.empty() && reason.front() == '[') {
        size_t close = reason.find("] ");
        if (close != std::string::npos) reason.erase(0, close + 2);
    }
    return reason;
}

}  // namespace

bool is_space(char32_t c) {
    // The range ending at 0x200A leaves out the zero-width space U+200B, so trimming keeps it.
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view strip(std::string_view s) {
    size_t begin = 0;
    while (begin < s.size()) {
        auto [cp, len] = decode_at(s, begin);
        if (len == 0 || !is_space(cp)) break;
        begin += len;
    }
    size_t end = s.size();
    while (end > begin) {
        // Backs up from the last byte over continuation bytes to the lead byte. For "a" followed
        // by U+3000 (E3 80 80), end is 4, start goes from 3 to 1, the length 3 fits exactly and
        // end becomes 1.
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        auto [cp, len] = decode_at(s, start);
        // If the decoded character ends before `end`, stray continuation bytes follow it, and
        // trimming stops there.
        if (len == 0 || start + len != end || !is_space(cp)) break;
        end = start;
    }
    // The result points into the caller's bytes and must not outlive them. Text made only of white
    // space comes out empty.
    return s.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string name_fold_key(std::string_view s) {
    using Owned = std::unique_ptr<gchar, decltype(&g_free)>;
    const std::string raw(s);
    if (!g_utf8_validate(raw.data(), static_cast<gssize>(raw.size()), nullptr) ||
        raw.find('\0') != std::string::npos)
        return ascii_lower(s);
    // NFKC, full case folding, the dotless i as i, NFKC again: the folding can leave text that a
    // second normalisation changes ("ǅ" folds to "ǆ", whose NFKC is "dž"), and a
    // normalisation can yield letters that fold again, so the steps repeat until nothing changes.
    std::string key = raw;
    // "Straße" becomes "strasse" in the first round, and the second round finds no change and
    // stops. The cap of four rounds bounds the work; the last text reached is then the key.
    for (int round = 0; round < 4; ++round) {
        Owned normal(g_utf8_normalize(key.data(), static_cast<gssize>(key.size()), G_NORMALIZE_NFKC), g_free);
        if (!normal) return ascii_lower(s);
        Owned folded(g_utf8_casefold(normal.get(), -1), g_free);
        std::string next;
        for (const char* p = folded.get(); *p; p = g_utf8_next_char(p)) {
            if (g_utf8_get_char(p) == 0x0131) next += 'i';
            else next.append(p, static_cast<size_t>(g_utf8_next_char(p) - p));
        }
        Owned again(g_utf8_normalize(next.data(), static_cast<gssize>(next.size()), G_NORMALIZE_NFKC), g_free);
        if (!again) return ascii_lower(s);
        next = again.get();
        if (next == key) break;
        key = std::move(next);
    }
    return key;
}

std::string compatibility_normal(std::string_view s) {
    const std::string raw(s);
    // GLib returns a NUL-terminated string, so text with an embedded NUL would come back cut
    // short; it is returned unchanged instead.
    if (raw.find('\0') != std::string::npos ||
        !g_utf8_validate(raw.data(), static_cast<gssize>(raw.size()), nullptr))
        return raw;
    std::unique_ptr<gchar, decltype(&g_free)> normal(
        g_utf8_normalize(raw.data(), static_cast<gssize>(raw.size()), G_NORMALIZE_NFKC), g_free);
    return normal ? std::string(normal.get()) : raw;
}

std::string strip_controls(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
            out.push_back(' ');
        } else if (c < 0x20 || c == 0x7F) {
            // dropped
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            // Steps over the second byte too, which would otherwise remain as a stray continuation
            // byte. C2 85 disappears whole, while C2 A0, the no-break space, is kept.
            ++i;  // U+0080..U+009F
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

void strip_controls_in(nlohmann::json& value) {
    if (value.is_string()) {
        std::string& text = value.get_ref<std::string&>();
        text = strip_controls(text);
    } else if (value.is_array() || value.is_object()) {
        // Iterating over an object yields its values, not its keys. The recursion goes as deep as
        // the value is nested.
        for (nlohmann::json& element : value) strip_controls_in(element);
    }
}

std::optional<nlohmann::json> parse_stored_json(std::string_view text, std::string* why) {
    using json = nlohmann::json;
    // Writes `why` only on failure, so after a success the caller's string still holds what it
    // held before.
    auto fail = [why](std::string reason) -> std::optional<json> {
        if (why) *why = std::move(reason);
        return std::nullopt;
    };
    if (!fsutil::is_valid_utf8(text)) return fail("not valid UTF-8 text");
    // A byte-order mark is itself valid UTF-8 and passes the check above, so it needs a test of
    // its own.
    if (text.starts_with("\xEF\xBB\xBF")) return fail("not valid JSON: it starts with a byte-order mark");
    bool too_deep = false;
    json::parser_callback_t limit_depth = [&too_deep](int depth, json::parse_event_t event, json&) {
        // The outermost container is reported at depth 0, so 512 nested levels pass and the 513th
        // sets the flag.
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            depth >= kMaxJsonDepth) {
            too_deep = true;
            return false;  // drop the nested value instead of building it
        }
        return true;
    };
    try {
        json parsed = json::parse(text, limit_depth);
        // Dropping a value does not stop the parser, so the flag has to be checked afterwards, or
        // a document with parts left out would be returned as complete. A syntax error further on
        // throws first and is the reason reported.
        if (too_deep) return fail("nested more than " + std::to_string(kMaxJsonDepth) + " levels deep");
        return parsed;
    } catch (const json::parse_error& e) {
        return fail("not valid JSON: " + without_tag(e.what()));
    } catch (const json::out_of_range&) {
        // A number beyond what a double holds (1e400): the file is malformed like any other.
        return fail("not valid JSON: it holds a number too large to read");
    } catch (const json::exception& e) {
        return fail("not valid JSON: " + without_tag(e.what()));
    }
}

}  // namespace kerv::textutil
