/*
 * Runs an HTTP server on its own thread, answering by path from two maps and logging requests
 * before they are answered. The registered methods lead to dispatch(), which copies the path's
 * handler or fault out under mutex_ and answers with the lock released, so tests may change the
 * maps or read the log meanwhile. handle() and fault() each erase the path from the other map, so
 * it sits in at most one. Destruction wakes delayed answers first, then stops the server and joins
 * the thread.
 */
#include "loopback/loopback_server.h"

#include <stdexcept>
#include <utility>

namespace kerv_test {

const char* fault_name(Fault fault) {
    switch (fault) {
        case Fault::Delay: return "Delay";
        case Fault::CutOffBody: return "CutOffBody";
        case Fault::RedirectLoop: return "RedirectLoop";
        case Fault::NotFound: return "NotFound";
        case Fault::Unavailable: return "Unavailable";
        case Fault::MalformedBody: return "MalformedBody";
        case Fault::BadEncoding: return "BadEncoding";
    }
    return "?";
}

std::string LoggedRequest::header(const std::string& name) const {
    // An absent header and one with an empty value give the same result; look in headers to tell
    // them apart.
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

LoopbackServer::LoopbackServer() {
    const auto route = [this](const httplib::Request& request, httplib::Response& response) {
        dispatch(request, response);
    };
    server_.Get(".*", route);
    server_.Post(".*", route);
    server_.Put(".*", route);
    server_.Delete(".*", route);
    server_.Patch(".*", route);
    server_.Options(".*", route);
    // An idle kept-alive connection holds a worker until this runs out, and stop() waits for the
    // workers: one second keeps the teardown short and still lets a client reuse a connection.
    server_.set_keep_alive_timeout(1);

    // Binding comes before the thread starts, so port_ is final by the time a second thread
    // exists.
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("loopback server: cannot bind 127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // 0.11 has no wait_until_ready(): listen_after_bind() sets is_running() once it accepts.
    for (int i = 0; i < 500 && !server_.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // 500 polls of 10 ms allow about five seconds. The join must precede the throw: a throwing
    // constructor does not run ~LoopbackServer(), and destroying a joinable std::thread ends the
    // process.
    if (!server_.is_running()) {
        server_.stop();
        thread_.join();
        throw std::runtime_error("loopback server: did not start listening");
    }
}

LoopbackServer::~LoopbackServer() {
    {
        // Setting the flag under mutex_ closes the gap between a delayed answer's check of
        // stopping_ and its sleep, where a wake-up would be lost and the join would wait out
        // delay_. The scope then frees the mutex, which a waking answer must retake.
        const std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

std::string LoopbackServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string LoopbackServer::url(const std::string& path) const { return base_url() + path; }

void LoopbackServer::handle(const std::string& path, Handler handler) {
    const std::lock_guard<std::mutex> guard(mutex_);
    // dispatch() looks in faults_ first, so a fault left here would hide the new handler.
    faults_.erase(path);
    handlers_[path] = std::move(handler);
}

void LoopbackServer::fault(const std::string& path, Fault fault) {
    const std::lock_guard<std::mutex> guard(mutex_);
    handlers_.erase(path);
    faults_[path] = fault;
}

void LoopbackServer::serve(const std::string& path, std::string body, std::string content_type,
                           int status) {
    handle(path, [body = std::move(body), content_type = std::move(content_type), status](
                     const httplib::Request&, httplib::Response& response) {
        response.status = status;
        response.set_content(body, content_type.c_str());
    });
}

void LoopbackServer::remove(const std::string& path) {
    const std::lock_guard<std::mutex> guard(mutex_);
    handlers_.erase(path);
    faults_.erase(path);
}

void LoopbackServer::set_delay(std::chrono::milliseconds delay) {
    const std::lock_guard<std::mutex> guard(mutex_);
    delay_ = delay;
}

std::vector<LoggedRequest> LoopbackServer::requests() const {
    const std::lock_guard<std::mutex> guard(mutex_);
    return log_;
}

std::size_t LoopbackServer::count(const std::string& path) const {
    const std::lock_guard<std::mutex> guard(mutex_);
    std::size_t n = 0;
    // Paths are compared without the query, so "/a?x=1" and "/a?x=2" both count towards "/a".
    for (const auto& entry : log_) n += entry.path == path;
    return n;
}

void LoopbackServer::clear_log() {
    const std::lock_guard<std::mutex> guard(mutex_);
    log_.clear();
}

std::string LoopbackServer::malformed_body() {
    std::string body;
    // Steps of 37 from 0x80, cut to one byte: 0x80, 0xA5, 0xCA and so on. The first byte already
    // cannot start UTF-8 text.
    for (int i = 0; i < 64; ++i) body += static_cast<char>((i * 37 + 0x80) & 0xff);
    // A count is given because += "\0" would append an empty C string.
    body.append(1, '\0');
    body += "{\"releases\": [{\"id\": \"";
    return body;
}

void LoopbackServer::dispatch(const httplib::Request& request, httplib::Response& response) {
    LoggedRequest entry;
    entry.method = request.method;
    entry.path = request.path;
    if (const auto mark = request.target.find('?'); mark != std::string::npos)
        entry.query = request.target.substr(mark + 1);
    entry.params = request.params;
    entry.headers = request.headers;
    entry.body = request.body;

    Handler handler;
    bool has_fault = false;
    Fault fault = Fault::NotFound;
    {
        // Logging before the answer means a client that holds its response finds the request in
        // requests(). The lock ends before the handler runs: mutex_ is not recursive, so a handler
        // calling handle() or count() would otherwise deadlock.
        const std::lock_guard<std::mutex> guard(mutex_);
        log_.push_back(std::move(entry));
        if (const auto it = faults_.find(request.path); it != faults_.end()) {
            has_fault = true;
            fault = it->second;
        } else if (const auto h = handlers_.find(request.path); h != handlers_.end()) {
            // A copy, so replacing or removing the entry meanwhile cannot destroy the function
            // being run.
            handler = h->second;
        }
    }
    if (has_fault) {
        answer_fault(fault, request, response);
    } else if (handler) {
        handler(request, response);
    } else {
        response.status = 404;
        response.set_content("no handler for " + request.path, "text/plain");
    }
}

void LoopbackServer::answer_fault(Fault fault, const httplib::Request& request,
                                  httplib::Response& response) {
    switch (fault) {
        case Fault::Delay: {
            std::unique_lock<std::mutex> lock(mutex_);
            // The wait releases mutex_ while it sleeps, so other requests go on. The predicate
            // ignores spurious wake-ups and returns at once when shutdown has already begun.
            wake_.wait_for(lock, delay_, [this] { return stopping_; });
            lock.unlock();
            response.set_content("late", "text/plain");
            return;
        }
        case Fault::CutOffBody:
            // The provider sends part of the announced length and then gives up, so the
            // connection closes with the body short.
            response.set_content_provider(
                100000, "application/octet-stream",
                [](std::size_t, std::size_t, httplib::DataSink& sink) {
                    const std::string part(1000, 'x');
                    sink.write(part.data(), part.size());
                    return false;
                });
            return;
        case Fault::RedirectLoop:
            response.set_redirect(request.path);
            return;
        case Fault::NotFound:
            response.status = 404;
            response.set_content("not found", "text/plain");
            return;
        case Fault::Unavailable:
            response.status = 503;
            response.set_header("Retry-After", "120");
            response.set_content("service unavailable", "text/plain");
            return;
        case Fault::MalformedBody:
            response.set_content(malformed_body(), "application/octet-stream");
            return;
        case Fault::BadEncoding:
            response.set_header("Content-Encoding", "gzip");
            response.set_content("this is not gzip data", "application/octet-stream");
            return;
    }
}

}  // namespace kerv_test
