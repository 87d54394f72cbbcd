// A daemon worker thread for the window layer's long jobs (the rip, the metadata lookup, the
// library audit): started detached, never joined, so that a job stuck in the drive or on the
// network never holds the window or the program's end.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

// `is_alive()` is true exactly while its body runs (from start() until the body returns or
// throws). Safe to query from any thread. The rip command keeps one as `rip_thread`, the lookup
// as `_lookup_thread`.
class DaemonThread {
public:
    DaemonThread(std::string name, std::function<void()> body);
    DaemonThread(const DaemonThread&) = delete;
    DaemonThread& operator=(const DaemonThread&) = delete;

    // Starts the body on a new detached thread named `name` (the first 15 bytes, the system's
    // limit). Call once.
    void start();
    bool is_alive() const noexcept { return alive_->load(); }
    const std::string& name() const noexcept { return name_; }

private:
    std::string name_;
    std::function<void()> body_;
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(false);
};
