// A web server on 127.0.0.1 for the tests of every network client.
//
// It listens on a port the system picks, from construction until destruction. A test gives it
// a handler or a fault per path (exact match of the path, without the query); every request is
// logged. Handlers may be added, replaced or removed while the server runs. A path without a
// handler answers 404 "no handler for <path>".
//
//   kerv_test::LoopbackServer server;
//   server.handle("/ws/2/discid/x", [](const httplib::Request&, httplib::Response& r) {
//       r.set_content(R"({"releases": []})", "application/json");
//   });
//   server.fault("/accuraterip/1/2/3/dBAR-003-x.bin", kerv_test::Fault::Unavailable);
//   ScopedEnv env("KERV_MUSICBRAINZ_URL", server.url("/ws/2/").c_str());
//
// The server is cpp-httplib; link the target kerv_test_server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace kerv_test {

// What a path answers instead of a normal reply.
enum class Fault {
    Delay,          // answers 200 "late" only after delay() (30 s unless set), or at shutdown
    CutOffBody,     // announces 100,000 bytes of body, sends 1,000, then closes the connection
    RedirectLoop,   // 302 back to the same path, for ever
    NotFound,       // 404 with a short text body
    Unavailable,    // 503 with "Retry-After: 120"
    MalformedBody,  // 200 with bytes no format accepts: binary junk, then a JSON text cut short
    BadEncoding,    // 200 announcing a gzip body that is not gzip
};

// The text of a Fault, for test names and messages.
const char* fault_name(Fault fault);

// One request as the server saw it.
struct LoggedRequest {
    std::string method;
    std::string path;            // without the query, percent-decoded as the server routes it
    std::string query;           // the raw query text after "?", empty when none
    httplib::Params params;      // the query's decoded key/value pairs
    httplib::Headers headers;    // names compare without regard to letter case
    std::string body;
    std::string header(const std::string& name) const;  // first value, empty when absent
};

class LoopbackServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    // Binds 127.0.0.1 on a free port and starts listening; throws std::runtime_error when the
    // server does not come up within a few seconds.
    LoopbackServer();
    // Wakes every delayed answer and stops; returns once no handler runs any more.
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" and that followed by `path` (which starts with "/").
    std::string base_url() const;
    std::string url(const std::string& path) const;

    // Per-path behaviour (any method). A later call for the same path replaces the earlier one.
    void handle(const std::string& path, Handler handler);
    void fault(const std::string& path, Fault fault);
    // A fixed answer: `body` with the content type and status given.
    void serve(const std::string& path, std::string body, std::string content_type = "text/plain",
               int status = 200);
    void remove(const std::string& path);

    // How long a Fault::Delay path waits before it answers.
    void set_delay(std::chrono::milliseconds delay);

    // The requests so far, oldest first, and how many went to `path`.
    std::vector<LoggedRequest> requests() const;
    std::size_t count(const std::string& path) const;
    void clear_log();

    // The body that Fault::MalformedBody sends.
    static std::string malformed_body();

private:
    void dispatch(const httplib::Request& request, httplib::Response& response);
    void answer_fault(Fault fault, const httplib::Request& request, httplib::Response& response);

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::chrono::milliseconds delay_{30000};
    std::map<std::string, Handler> handlers_;
    std::map<std::string, Fault> faults_;
    std::vector<LoggedRequest> log_;
};

}  // namespace kerv_test
