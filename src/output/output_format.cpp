#include "output/output_format.h"

#include <glib.h>

#include <memory>
#include <string_view>

#include "core/wxg.h"

namespace output_format {

namespace {

// White space for trimming: the ASCII controls and blank, and the Unicode spaces and
// separators.
bool is_space(gunichar c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// `s` (valid UTF-8) without the white space at either end.
std::string_view trim(std::string_view s) {
    const char* begin = s.data();
    const char* end = s.data() + s.size();
    while (begin < end && is_space(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
    while (end > begin) {
        const char* prev = g_utf8_find_prev_char(begin, end);
        if (!prev || !is_space(g_utf8_get_char(prev))) break;
        end = prev;
    }
    return {begin, static_cast<size_t>(end - begin)};
}

// Unicode lower case of valid UTF-8 text.
std::string lower(std::string_view s) {
    std::unique_ptr<gchar, decltype(&g_free)> down(
        g_utf8_strdown(s.data(), static_cast<gssize>(s.size())), &g_free);
    return down ? std::string(down.get()) : std::string(s);
}

}  // namespace

std::string normalize_output_format(const nlohmann::json& value) {
    // The GLib calls need valid UTF-8: a stored text with invalid bytes gets U+FFFD for them.
    std::string text = lower(trim(wxg::_text_bytes(wxg::_text(value))));
    if (text == "mp3 (392)") return "mp3 (320)";
    if (text.empty()) return "flac";
    return text;
}

std::string yesno(const nlohmann::json& value) noexcept {
    if (value.is_boolean()) return value.get<bool>() ? "yes" : "no";
    if (value.is_number()) return value.get<double>() == 1.0 ? "yes" : "no";
    return "no";
}

}  // namespace output_format
