#include "reading/drive_identity.h"

#include <glib.h>

#include <memory>
#include <string_view>

#include "core/wxg.h"

namespace accuraterip {

namespace {

// White space for trimming: the ASCII controls and blank, and the Unicode spaces and
// separators.
bool is_space(gunichar c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// A drive text (bytes or null) as trimmed UTF-8 text.
std::string drive_text(const char* bytes) {
    if (!bytes) return {};
    const std::string s = wxg::_text_bytes(bytes);
    const char* begin = s.data();
    const char* end = s.data() + s.size();
    while (begin < end && is_space(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
    while (end > begin) {
        const char* prev = g_utf8_find_prev_char(begin, end);
        if (!prev || !is_space(g_utf8_get_char(prev))) break;
        end = prev;
    }
    return {begin, end};
}

}  // namespace

std::pair<std::string, std::string> _drive_identity(const pycda::Binding* cd) {
    if (g.info) return {drive_text(g.info->vendor), drive_text(g.info->product)};
    if (cd && cd->get_info) {
        if (auto info = cd->get_info(static_cast<pycda::DWORD>(g.drive)))
            return {drive_text(info->vendor.c_str()), drive_text(info->product.c_str())};
    }
    return {};
}

std::pair<std::string, std::string> _drive_identity() {
    return _drive_identity(pycda::instance().get());
}

std::string drive_key(const std::string& vendor, const std::string& product) {
    const std::string key = vendor + "|" + product;
    std::unique_ptr<gchar, decltype(&g_free)> down(
        g_utf8_strdown(key.data(), static_cast<gssize>(key.size())), &g_free);
    return down ? std::string(down.get()) : key;
}

}  // namespace accuraterip
