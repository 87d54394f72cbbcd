// Holder of a process-wide object that start-up sets once. Objects handed out are never
// destroyed (a replaced one is kept too), so a reference taken from `get()` stays valid for the
// life of the process even when a test installs another object.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace kerv_cd_detail {

template <typename T>
class ProcessWide {
public:
    explicit ProcessWide(const char* what) : what_(what) {}

    void set(std::shared_ptr<const T> object) {
        std::lock_guard lock(mutex_);
        if (object) kept_.push_back(object);
        current_.store(object.get());
    }

    // Null before set().
    std::shared_ptr<const T> shared() const {
        std::lock_guard lock(mutex_);
        const T* cur = current_.load();
        for (const auto& k : kept_)
            if (k.get() == cur) return k;
        return nullptr;
    }

    const T& get() const {
        const T* cur = current_.load();
        if (!cur) throw std::logic_error(std::string(what_) + " is not loaded");
        return *cur;
    }

private:
    const char* what_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<const T>> kept_;
    std::atomic<const T*> current_{nullptr};
};

}  // namespace kerv_cd_detail
