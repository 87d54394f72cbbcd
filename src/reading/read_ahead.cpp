/*
 * Moves the reads of a decode stream onto a thread of their own and passes the chunks to the
 * consumer through a bounded queue. run() fills the queue and next() drains it; both sleep on
 * changed_ and wake the other side after altering the queue. m_ guards the queue, the counters and
 * the end flags, and is let go during the stop test, the gate wait and the stream read, so slow
 * work holds up nobody. Buffers circle from the pool through reader and consumer back to the pool.
 */
#include "reading/read_ahead.h"

#include <algorithm>
#include <vector>

#include "cd/cd_stream.h"
#include "core/errors.h"

namespace read_ahead {

namespace {

// The chunks given back by the consumers, shared by every reader of the process while one lives.
class ChunkPool {
public:
    void enter() {
        std::lock_guard lk(m_);
        ++readers_;
    }
    void leave() {
        // Receives the pooled buffers under the lock and frees them when it goes out of scope,
        // after the lock is released.
        std::vector<std::string> gone;
        {
            std::lock_guard lk(m_);
            if (--readers_ == 0) gone.swap(free_);
        }
    }
    std::string take() {
        std::lock_guard lk(m_);
        if (free_.empty()) return {};
        std::string chunk = std::move(free_.back());
        free_.pop_back();
        return chunk;
    }
    void give(std::string chunk) {
        std::lock_guard lk(m_);
        // Capacity counts, not size: a short last chunk in a full-sized buffer is kept, while a
        // smaller buffer would have to grow at the next full read. With no reader alive the chunk
        // is dropped, as no leave() would follow to free it.
        if (readers_ > 0 && free_.size() < POOL_CHUNKS && chunk.capacity() >= secure_read::READ_CHUNK_BYTES)
            free_.push_back(std::move(chunk));
    }

private:
    std::mutex m_;
    std::vector<std::string> free_;
    int readers_ = 0;
};

ChunkPool& pool() {
    static ChunkPool* p = new ChunkPool;  // never destroyed: readers may end after the statics
    return *p;
}

}  // namespace

void DriveGate::lock() {
    std::unique_lock lk(m_);
    // Raised before the wait because lock_chunk() tests it: once the chunk under way ends, this
    // caller goes ahead of the next chunk.
    ++wanted_;
    changed_.wait(lk, [this] { return !reading_ && !held_; });
    --wanted_;
    held_ = true;
}

void DriveGate::unlock() {
    {
        std::lock_guard lk(m_);
        held_ = false;
    }
    // Lockers and chunk readers wait here with different tests, so waking just one could pick a
    // waiter that cannot go on.
    changed_.notify_all();
}

// `cancelled` runs with the gate's lock held and takes the reader's lock inside it. The reverse
// nesting could deadlock, which is why ReadAhead::stop() lets go of its own lock before nudge().
bool DriveGate::lock_chunk(const std::function<bool()>& cancelled) {
    std::unique_lock lk(m_);
    changed_.wait(lk, [&] { return (!held_ && wanted_ == 0 && !reading_) || cancelled(); });
    if (cancelled()) return false;
    reading_ = true;
    return true;
}

void DriveGate::unlock_chunk() {
    {
        std::lock_guard lk(m_);
        reading_ = false;
    }
    changed_.notify_all();
}

int DriveGate::waiting() const {
    std::lock_guard lk(m_);
    return wanted_;
}

// Taking the lock without changing anything closes a gap: a waiter that has just tested the old
// cancel value is asleep by the time the lock is free, so it gets the notification.
void DriveGate::nudge() {
    { std::lock_guard lk(m_); }
    changed_.notify_all();
}

ReadAhead::ReadAhead(const pybass::Bass& bass, HSTREAM handle, int64_t target, secure_read::StopCallback stop,
                     size_t max_chunks)
    : ReadAhead(bass, handle, target, std::move(stop), max_chunks, {}) {}

ReadAhead::ReadAhead(const pybass::Bass& bass, HSTREAM handle, int64_t target, secure_read::StopCallback stop,
                     size_t max_chunks, FullHook on_full)
    : ReadAhead(bass, handle, target, std::move(stop), max_chunks, std::move(on_full), nullptr) {}

ReadAhead::ReadAhead(const pybass::Bass& bass, HSTREAM handle, int64_t target, secure_read::StopCallback stop,
                     DriveGate& gate, size_t max_chunks)
    : ReadAhead(bass, handle, target, std::move(stop), max_chunks, {}, &gate) {}

ReadAhead::ReadAhead(const pybass::Bass& bass, HSTREAM handle, int64_t target, secure_read::StopCallback stop,
                     size_t max_chunks, FullHook on_full, DriveGate* gate)
    : bass_(bass),
      handle_(handle),
      target_(target),
      stop_test_(std::move(stop)),
      max_chunks_(std::max<size_t>(1, max_chunks)),
      on_full_(std::move(on_full)),
      gate_(gate) {
    pool().enter();
    // Started in the body, when the members run() uses are initialised.
    thread_ = std::thread([this] { run(); });
}

ReadAhead::~ReadAhead() {
    stop();
    pool().leave();
}

void ReadAhead::stop() {
    {
        std::lock_guard lk(m_);
        cancel_ = true;
    }
    // The reader may be asleep in either of two places, on a full queue or at the gate, and each
    // needs its own wake-up before the join.
    changed_.notify_all();
    if (gate_) gate_->nudge();
    if (thread_.joinable()) thread_.join();
}

void ReadAhead::run() {
    int64_t done = 0;
    try {
        while (done < target_) {
            {
                std::unique_lock lk(m_);
                if (queue_.size() >= max_chunks_ && !cancel_ && on_full_) {
                    const size_t queued = queue_.size();
                    lk.unlock();
                    // Called unlocked, so the hook may use the object's locking methods; the wait
                    // below tests the queue afresh, as a chunk may have been taken meanwhile.
                    on_full_(queued);
                    lk.lock();
                }
                changed_.wait(lk, [this] { return queue_.size() < max_chunks_ || cancel_; });
                if (cancel_) break;
            }
            // The stop test before every read, as a pass on one thread asks it.
            if (stop_test_ && stop_test_()) {
                std::lock_guard lk(m_);
                stopped_ = true;
                error_ = std::make_exception_ptr(kerv::InterruptedError());
                break;
            }
            // A target of 2.5 chunks asks for a full chunk twice, then for half a chunk.
            const size_t want =
                static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(secure_read::READ_CHUNK_BYTES), target_ - done));
            // The wait for the gate may be long (another pass's re-reads): a cancel that came
            // meanwhile ends the reader before it reads.
            if (gate_ && !gate_->lock_chunk([this] { return cancelled(); })) break;
            // Gives the gate back at the end of this turn of the loop, also when the read throws,
            // so the gate is not held while the reader waits for room in the queue.
            struct Release {
                DriveGate* gate;
                ~Release() {
                    if (gate) gate->unlock_chunk();
                }
            } release{gate_};
            {
                std::lock_guard lk(m_);
                ++reads_;
            }
            std::string chunk = pool().take();
            cd_stream::read_bass_data_into(bass_, handle_, want, chunk);
            if (chunk.empty())
                throw kerv::IoError("CD stream ended early (" + std::to_string(done) + "/" + std::to_string(target_) +
                                    " bytes)");
            done += static_cast<int64_t>(chunk.size());
            {
                std::lock_guard lk(m_);
                queued_bytes_ += static_cast<int64_t>(chunk.size());
                queue_.push_back(std::move(chunk));
                peak_chunks_ = std::max(peak_chunks_, queue_.size());
                peak_bytes_ = std::max(peak_bytes_, queued_bytes_);
            }
            changed_.notify_all();
        }
    } catch (...) {
        std::lock_guard lk(m_);
        // An exception leaving the thread's function would end the process; next() rethrows it on
        // the consumer's thread instead.
        error_ = std::current_exception();
    }
    {
        std::lock_guard lk(m_);
        // Without this flag a consumer waiting on an empty queue would sleep for ever after the
        // last chunk, an error or a cancel.
        reader_done_ = true;
    }
    changed_.notify_all();
}

bool ReadAhead::cancelled() const {
    std::lock_guard lk(m_);
    return cancel_;
}

std::string ReadAhead::next() {
    std::unique_lock lk(m_);
    changed_.wait(lk, [this] { return stopped_ || !queue_.empty() || reader_done_; });
    // The reader sets stopped_ and error_ under one lock, so error_ is not null here.
    if (stopped_) std::rethrow_exception(error_);
    if (!queue_.empty()) {
        std::string chunk = std::move(queue_.front());
        queue_.pop_front();
        queued_bytes_ -= static_cast<int64_t>(chunk.size());
        lk.unlock();
        changed_.notify_all();
        return chunk;
    }
    // error_ is kept, so further calls throw it again.
    if (error_) std::rethrow_exception(error_);
    return {};
}

void ReadAhead::recycle(std::string chunk) { pool().give(std::move(chunk)); }

size_t ReadAhead::peak_chunks() const {
    std::lock_guard lk(m_);
    return peak_chunks_;
}

int64_t ReadAhead::peak_bytes() const {
    std::lock_guard lk(m_);
    return peak_bytes_;
}

int64_t ReadAhead::reads() const {
    std::lock_guard lk(m_);
    return reads_;
}

}  // namespace read_ahead
