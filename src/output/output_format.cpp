#include "output/output_format.h"

#include <glib.h>

#include <memory>
#include <string_view>

#include "core/textutil.h"
#include "core/wxg.h"

namespace output_format {

namespace {

// Unicode lower case of valid UTF-8 text.
std::string lower(std::string_view s) {
    std::unique_ptr<gchar, decltype(&g_free)> down(
        g_utf8_strdown(s.data(), static_cast<gssize>(s.size())), &g_free);
    return down ? std::string(down.get()) : std::string(s);
}

}  // namespace

std::string normalize_output_format(const nlohmann::json& value) {
    // The GLib calls need valid UTF-8: a stored text with invalid bytes gets U+FFFD for them.
    std::string text = lower(kerv::textutil::strip(wxg::_text_bytes(wxg::_text(value))));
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
