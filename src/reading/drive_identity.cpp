/*
 * Reads the current drive's vendor and product as trimmed text, from g.info or else from the
 * binding, and joins such a pair into one lower-cased key.
 */
#include "reading/drive_identity.h"

#include <glib.h>

#include <memory>
#include <string_view>

#include "core/textutil.h"
#include "core/wxg.h"

namespace accuraterip {

namespace {

// A drive text (bytes or null) as trimmed UTF-8 text.
std::string drive_text(const char* bytes) {
    if (!bytes) return {};
    return std::string(kerv::textutil::strip(wxg::_text_bytes(bytes)));
}

}  // namespace

std::pair<std::string, std::string> _drive_identity(const pycda::Binding* cd) {
    // When g.info exists it is final: empty texts in it do not lead to a query of the binding.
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
    // GLib allocates the lowered copy, so g_free must release it.
    std::unique_ptr<gchar, decltype(&g_free)> down(
        g_utf8_strdown(key.data(), static_cast<gssize>(key.size())), &g_free);
    return down ? std::string(down.get()) : key;
}

}  // namespace accuraterip
