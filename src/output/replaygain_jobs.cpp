// The runs of the album step side by side: JobRunner and the number of processors to use.
#include "output/replaygain.h"

#include <sched.h>

#include <algorithm>
#include <thread>
#include <utility>

namespace replaygain {

JobRunner::JobRunner(std::size_t workers) : workers_(std::max<std::size_t>(workers, 1)) {}

void JobRunner::add(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.emplace_back(added_++, std::move(job));
    }
    changed_.notify_one();
}

void JobRunner::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // Wait while nothing is queued but a running job may still add one.
        changed_.wait(lock, [this] { return error_ || !queue_.empty() || running_ == 0; });
        if (error_ || queue_.empty()) break;
        auto [number, job] = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        lock.unlock();
        std::exception_ptr thrown;
        try {
            job();
        } catch (...) {
            thrown = std::current_exception();
        }
        job = nullptr;  // what the job holds goes before the next one starts
        lock.lock();
        --running_;
        if (thrown && (!error_ || number < error_number_)) {
            error_ = thrown;
            error_number_ = number;
        }
        changed_.notify_all();
    }
}

void JobRunner::run() {
    std::vector<std::thread> threads;
    try {
        for (std::size_t w = 1; w < workers_; ++w) threads.emplace_back([this] { work(); });
    } catch (...) {
        // No further thread to be had: the ones started and this one do all the work.
    }
    work();
    for (std::thread& t : threads) t.join();
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.clear();
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

std::size_t _worker_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace replaygain
