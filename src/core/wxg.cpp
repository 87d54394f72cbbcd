/*
 * Holds the process-wide record and the conversions that turn JSON values, raw bytes and Base64
 * into strings. Cover-art reads and writes all pass through one pointer guarded by a mutex: a
 * setter swaps in a new immutable object, and readers copy the pointer and then work without the
 * lock. The album reset copies defaults from a pristine record. The conversions use no shared
 * state, and _text hands binary values to _text_bytes.
 */
#include "core/wxg.h"

#include <cstdint>
#include <mutex>
#include <stdexcept>

namespace wxg {

SharedState g;

namespace {
// Guards the cover-art pointer of every SharedState: held only to copy or swap one pointer.
std::mutex cover_art_mutex;
}  // namespace

// The returned copy shares ownership, so the cover stays alive for its holder even if another
// thread replaces it straight afterwards.
std::shared_ptr<const CoverArt> SharedState::cover_art() const {
    std::lock_guard guard(cover_art_mutex);
    return cover_art_;
}

void SharedState::set_cover_art(std::shared_ptr<const CoverArt> art) {
    {
        std::lock_guard guard(cover_art_mutex);
        cover_art_.swap(art);
    }
    // The previous cover (now in `art`) is released here, outside the lock.
}

// The new object is complete before the other overload takes the lock, so a reader never sees new
// bytes with an old extension.
void SharedState::set_cover_art(std::string cover_art_bytes, std::string cover_art_ext) {
    set_cover_art(std::make_shared<const CoverArt>(
        CoverArt{std::move(cover_art_bytes), std::move(cover_art_ext)}));
}

std::optional<std::string> SharedState::cover_art_bytes() const {
    auto art = cover_art();
    if (!art) return std::nullopt;
    // The image bytes are copied outside the lock; `art` keeps them alive meanwhile.
    return art->bytes;
}

std::optional<std::string> SharedState::cover_art_ext() const {
    auto art = cover_art();
    if (!art) return std::nullopt;
    return art->ext;
}

nlohmann::json SharedState::othertitle_json() const {
    // A stored empty text comes back as "", which stays distinct from false.
    if (othertitle) return *othertitle;
    return false;
}

void SharedState::reset_album_fields() {
    // Built once, on the first call, and never modified. The record cannot be copied as a whole,
    // so each field is assigned by name, and a new album field needs its own line below to be
    // reset.
    static const SharedState defaults;  // the declarations in wxg.h are the one source
    const SharedState& d = defaults;
    disctitle = d.disctitle;
    discartist = d.discartist;
    discgenre = d.discgenre;
    discyear = d.discyear;
    discnumber = d.discnumber;
    disctotal = d.disctotal;
    othertitle = d.othertitle;
    musicbrainz_discid = d.musicbrainz_discid;
    musicbrainz_releaseid = d.musicbrainz_releaseid;
    musicbrainz_releasegroupid = d.musicbrainz_releasegroupid;
    musicbrainz_albumartistid = d.musicbrainz_albumartistid;
    barcode = d.barcode;
    label = d.label;
    catalog_number = d.catalog_number;
    compilation = d.compilation;
}

std::string base64_decode(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    // Padding: at most two '=' and only where they complete a group of four.
    size_t end = text.size();
    size_t pad = 0;
    // Stops after two, so a third '=' stays in the data and is refused as an invalid character.
    while (end > 0 && text[end - 1] == '=' && pad < 2) {
        --end;
        ++pad;
    }
    if (pad > 0 && text.size() % 4 != 0)
        throw std::invalid_argument("Base64: padding does not complete a group of four");
    // One leftover character carries only 6 bits, too few for a byte.
    if (end % 4 == 1) throw std::invalid_argument("Base64: impossible length");
    std::string out;
    out.reserve(end / 4 * 3 + 2);
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < end; ++i) {
        int v = value(text[i]);
        if (v < 0) throw std::invalid_argument("Base64: invalid character at position " + std::to_string(i));
        // At most 12 of the low bits still matter here, so older bits may shift out of the top.
        // For "TQ==", T is 19 and Q is 16, which makes 1232; 1232 >> 4 is 77, the byte "M", and
        // the 4 bits left over are dropped.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

std::string _text_bytes(std::string_view s) {
    static const char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        // C0, C1 and F5 to FF keep len at 0. The narrowed second-byte ranges below shut out
        // overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        if (len == 0) {  // a byte that never starts a sequence
            out += kReplacement;
            ++i;
            continue;
        }
        // Take the longest valid prefix; an incomplete one is replaced by one U+FFFD.
        size_t k = 1;
        while (k < len && i + k < n) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            unsigned char l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
            // The byte that breaks the sequence is not consumed. E2 82 41 stops with k at 2, gives
            // one U+FFFD, and 41 is then read afresh as "A".
            if (d < l || d > h) break;
            ++k;
        }
        if (k == len) out.append(s.substr(i, len));
        else out += kReplacement;
        // k is at least 1, so the loop always advances.
        i += k;
    }
    return out;
}

std::string _text(const nlohmann::json& value, const std::string& def) {
    using T = nlohmann::json::value_t;
    switch (value.type()) {
        case T::null: return def;
        case T::string: return value.get_ref<const std::string&>();
        case T::boolean: return value.get<bool>() ? "True" : "False";
        case T::binary: {
            const auto& b = value.get_binary();
            return _text_bytes(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
        }
        // Compact output on one line, with non-ASCII characters left unescaped. The replace
        // handler puts U+FFFD for invalid UTF-8 inside nested strings, where the default handler
        // would throw.
        default: return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}

}  // namespace wxg
