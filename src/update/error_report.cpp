#include "update/error_report.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include "core/wxg.h"
#include "net/endpoints.h"
#include "net/http_session.h"
#include "update/update_check.h"

namespace updator {

namespace {

// The live captures. Never destroyed: the reader of the standard error may hand on a line
// while the process ends.
std::mutex& g_captures_mutex = *new std::mutex;
std::vector<pylog*>& g_captures = *new std::vector<pylog*>;  // guarded by g_captures_mutex

bool is_https(std::string_view url) {
    if (url.size() < 8) return false;
    std::string scheme(url.substr(0, 8));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    return scheme == "https://" && kerv::is_http_url(url);
}

std::string form_part(std::string_view text) {
    std::string encoded = percent_encode(text, " ");
    std::replace(encoded.begin(), encoded.end(), ' ', '+');
    return encoded;
}

// The standard error turned into a pipe (see error_report.h). Started once, by the first
// capture; it stays for the rest of the process, since a child process may hold the pipe as its
// own standard error. The reader thread and take_in() both read under one lock, without
// blocking, so take_in() sees every byte whose write() has returned.
class ErrorLines {
public:
    static void start() {
        static ErrorLines* lines = [] {
            auto* made = new ErrorLines;  // never destroyed: its thread runs to the end
            // An ordinary exit passes on what is still in the pipe.
            std::atexit([] { take_in(); });
            return made;
        }();
        instance_.store(lines);
    }
    // Handles everything written so far (no-op before start()).
    static void take_in() {
        if (ErrorLines* lines = instance_.load()) lines->pump();
    }

private:
    ErrorLines() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        const int original = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        if (original < 0 || ::dup2(ends[1], STDERR_FILENO) < 0) {
            ::close(ends[0]);
            ::close(ends[1]);
            if (original >= 0) ::close(original);
            return;
        }
        ::close(ends[1]);  // the standard error is the pipe's only write end now
        ::fcntl(ends[0], F_SETFL, ::fcntl(ends[0], F_GETFL) | O_NONBLOCK);
        read_fd_ = ends[0];
        original_fd_ = original;
        std::thread([this] {
            pollfd p{read_fd_, POLLIN, 0};
            for (;;) {
                if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
                if (!pump()) return;
            }
        }).detach();
    }

    // Reads what is there; false once the pipe has no writer left.
    bool pump() {
        if (read_fd_ < 0) return false;
        std::lock_guard lock(mutex_);
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(read_fd_, buffer, sizeof buffer);
            if (n == 0) return false;
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            pass_on(std::string_view(buffer, static_cast<std::size_t>(n)));
            partial_.append(buffer, static_cast<std::size_t>(n));
            std::size_t start = 0;
            for (std::size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
                std::string_view line(partial_.data() + start, end - start);
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                if (!line.empty()) log_record("ERROR", "stderr", line);
            }
            partial_.erase(0, start);
        }
    }

    void pass_on(std::string_view data) const {
        while (!data.empty()) {
            const ssize_t n = ::write(original_fd_, data.data(), data.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    static inline std::atomic<ErrorLines*> instance_{nullptr};
    int read_fd_ = -1;
    int original_fd_ = -1;
    std::mutex mutex_;
    std::string partial_;  // the start of a line whose end has not come yet
};

int level_number(std::string_view level) {
    if (level == "DEBUG") return 10;
    if (level == "INFO") return 20;
    if (level == "WARNING") return 30;
    if (level == "CRITICAL") return 50;
    return 40;
}

}  // namespace

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out += '&';
        out += form_part(name);
        out += '=';
        out += form_part(value);
    }
    return out;
}

std::string error_report_form(std::string_view failure, const std::optional<std::string>& response_body) {
    std::string text = wxg::_text_bytes(failure);
    text += "\r\n";
    if (response_body) text += wxg::_text_bytes(*response_body);
    return form_encode({{"error", text}});
}

void post_form(HttpSession& session, const std::string& url, const std::string& form) {
    if (!is_https(url)) throw std::runtime_error("reports are sent over HTTPS only, and " + url + " is not an HTTPS address");
    HttpRequest request;
    request.url = url;
    request.headers = {"Content-Type: application/x-www-form-urlencoded"};
    request.post_body = form;
    request.connect_timeout_seconds = 10;
    request.timeout_seconds = 30;
    request.max_redirects = 0;
    request.max_body_bytes = 1u << 20;
    session.get(request);
}

void upload_error_report(HttpSession& session, const std::string& form) {
    try {
        post_form(session, error_report_url(kerv::endpoints().update), form);
    } catch (const std::exception& error) {
        std::printf("Could not send lookup error report: %s\n", error.what());
        std::fflush(stdout);
    }
}

void start_error_report(std::shared_ptr<HttpSession> session, std::string form) {
    std::thread([session = std::move(session), form = std::move(form)]() mutable {
        pthread_setname_np(pthread_self(), "KervErrorReport");
        try {
            if (!session) session = std::make_shared<HttpSession>();
            upload_error_report(*session, form);
        } catch (const std::exception& error) {
            std::printf("Could not send lookup error report: %s\n", error.what());
            std::fflush(stdout);
        }
    }).detach();
}

pylog::pylog(std::string url_, std::string name_, std::string version_)
    : url(std::move(url_)), name(std::move(name_)), version(std::move(version_)) {
    ErrorLines::take_in();  // what was written before this capture is not in it
    {
        std::lock_guard lock(g_captures_mutex);
        g_captures.push_back(this);
    }
    ErrorLines::start();
}

pylog::~pylog() {
    std::lock_guard lock(g_captures_mutex);
    g_captures.erase(std::remove(g_captures.begin(), g_captures.end(), this), g_captures.end());
}

void pylog::append(const std::string& lines) {
    std::lock_guard lock(mutex_);
    log_ << lines;
}

std::string pylog::text() const {
    ErrorLines::take_in();
    std::lock_guard lock(mutex_);
    return log_.str();
}

std::string pylog::form() const {
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    return form_encode({{"Name", name}, {"Version", version}, {"Log", text()}, {"Path", cwd}});
}

bool pylog::post(HttpSession& session, const std::function<bool()>& user_agrees) {
    if (!user_agrees || !user_agrees()) return false;
    post_form(session, url, form());
    return true;
}

void log_record(std::string_view level, std::string_view logger, std::string_view message) {
    if (level_number(level) < 40) return;
    const std::string lvl = wxg::_text_bytes(level);
    const std::string who = wxg::_text_bytes(logger);
    const std::string what = wxg::_text_bytes(message);
    nlohmann::ordered_json json;
    json["message"] = what;
    json["level"] = lvl;
    json["logger"] = who;
    const std::string lines = lvl + ":" + who + ":" + what + "\n" + json.dump() + "\n";
    std::lock_guard lock(g_captures_mutex);
    for (pylog* capture : g_captures) capture->append(lines);
}

}  // namespace updator
