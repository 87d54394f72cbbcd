#include "update/update_check.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "core/fsutil.h"
#include "net/endpoints.h"
#include "net/http_session.h"

namespace updator {

namespace {

std::mutex g_result_mutex;
CheckResult g_result;  // guarded by g_result_mutex; Pending until the check thread ends

std::string_view strip_leading_zeros(std::string_view digits) {
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    return digits;
}

// The next dot-separated part of `rest` ("0" when none is left), consumed from `rest`.
std::string_view next_part(std::string_view& rest) {
    if (rest.empty()) return "0";
    const auto dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    return strip_leading_zeros(part);
}

}  // namespace

bool is_dotted_version(std::string_view text) {
    if (text.empty() || text.size() > kMaxVersionLength) return false;
    std::size_t parts = 1;
    bool digit_seen = false;
    for (const char c : text) {
        if (c == '.') {
            if (!digit_seen) return false;
            digit_seen = false;
            if (++parts > kMaxVersionParts) return false;
        } else if (c >= '0' && c <= '9') {
            digit_seen = true;
        } else {
            return false;
        }
    }
    return digit_seen;
}

int compare_versions(std::string_view a, std::string_view b) {
    while (!a.empty() || !b.empty()) {
        const std::string_view x = next_part(a);
        const std::string_view y = next_part(b);
        // Whole numbers of any length: the longer (without leading zeros) is the larger.
        if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
        if (const int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
    }
    return 0;
}

std::optional<UpdateInfo> parse_version_file(std::string_view body) {
    if (!kerv::fsutil::is_valid_utf8(body)) return std::nullopt;
    const auto slash = body.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    UpdateInfo info{std::string(body.substr(0, slash)), std::string(body.substr(slash + 1))};
    if (!is_dotted_version(info.version)) return std::nullopt;
    return info;
}

bool is_newer(std::string_view offered, std::string_view running) {
    return is_dotted_version(offered) && is_dotted_version(running) && compare_versions(offered, running) > 0;
}

bool is_offered(std::string_view offered, std::string_view running) {
    return is_dotted_version(offered) && offered != running;
}

std::string percent_encode(std::string_view text, std::string_view keep) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) != 0 && c < 0x80) {
            out += ch;
        } else if (ch == '-' || ch == '.' || ch == '_' || ch == '~' || keep.find(ch) != std::string_view::npos) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

std::string version_file_url(const std::string& base, const std::string& title) {
    return kerv::url_join(base, "files/update%20files/" + percent_encode(title + " Version.txt", ""));
}

std::string installer_url(const std::string& base, const std::string& title, const std::string& version) {
    return kerv::url_join(base, "download.php?file=" + percent_encode(title + " v" + version + " setup.exe", ""));
}

std::string signature_url(const std::string& base, const std::string& title, const std::string& version) {
    return installer_url(base, title, version) + ".sig";
}

std::string newsletter_url(const std::string& base) { return kerv::url_join(base, "subscribe.php"); }
std::string software_page_url(const std::string& base) { return kerv::url_join(base, "software.php"); }
std::string error_report_url(const std::string& base) { return kerv::url_join(base, "log_vx2.php"); }

std::optional<UpdateInfo> fetch_update(HttpSession& session, const std::string& base, const std::string& title) {
    try {
        HttpRequest request;
        request.url = version_file_url(base, title);
        request.connect_timeout_seconds = 20;
        request.timeout_seconds = 60;
        request.max_body_bytes = 64u * 1024u;
        // Only the publisher's own server names the version on offer: a redirect elsewhere is
        // not followed.
        request.redirects = HttpRedirects::SameServer;
        const HttpResponse response = session.get(request);
        if (response.status < 200 || response.status > 299) return std::nullopt;
        return parse_version_file(response.body);
    } catch (...) {
        return std::nullopt;
    }
}

CheckResult check_result() {
    std::lock_guard lock(g_result_mutex);
    return g_result;
}

void publish_check_result(CheckResult result) {
    std::lock_guard lock(g_result_mutex);
    g_result = std::move(result);
}

void check_thread(const std::string& title, const std::string& /*version*/) {
    CheckResult result;
    result.state = CheckState::Failed;
    try {
        HttpSession session;
        if (auto info = fetch_update(session, kerv::endpoints().update, title)) {
            result.state = CheckState::Answered;
            result.info = std::move(*info);
        }
    } catch (...) {
        // A session that cannot be made is a failed check like any other: silent.
    }
    publish_check_result(std::move(result));
}

}  // namespace updator
