#include "core/wxg.h"

#include <cstdint>

namespace wxg {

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
            if (d < l || d > h) break;
            ++k;
        }
        if (k == len) out.append(s.substr(i, len));
        else out += kReplacement;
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
        default: return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}

}  // namespace wxg
