// Read-ahead for a pass that feeds a slower consumer (the encoder): the decode stream is read on
// a thread of its own into a bounded queue of chunks, so the drive goes on reading while the
// consumer works through what was read, and never waits for it unless the queue is full.
//
// The reads are those of a pass taken on one thread: exactly `target` bytes in chunks of at most
// READ_CHUNK_BYTES, the stop test asked before every read (on the reading thread, and only
// there), "CD stream ended early (%d/%d bytes)" when a read gives nothing before the target, and
// the CD layer's errors unchanged. The consumer gets the chunks in read order, then the reader's
// error, if any, at the place where the reading met it: whatever it does with the chunks before
// (the sums, the encoder) happens exactly as on one thread, and the reading's error reaches it as
// the same exception. Once the reader has seen the stop test true, the consumer gets
// kerv::InterruptedError at its next chunk, without taking the chunks still queued.
//
// Memory: at most `max_chunks` chunks wait in the queue, plus the one being read; with the one
// the consumer holds, a pass holds at most (max_chunks + 2) × READ_CHUNK_BYTES of audio. Chunks
// the consumer gives back (recycle()) go to a pool shared by the readers of the process, at most
// POOL_CHUNKS of them, freed when the last reader ends; a reader reads into a pooled chunk when
// there is one. So a rip allocates (and the kernel maps and zeroes) its chunks once, for its
// first passes, not once a read.
//
// With a drive gate (DriveGate), each read holds the gate while it reads (and only then): a caller
// that needs the drive for reads of its own (another pass's re-reads, while this one reads ahead
// of the next track) locks the gate meanwhile, and this reader waits for it between two chunks.
//
// The reading thread never outlives the object: the destructor (and stop()) cancels it and joins
// it, a read under way being finished first. The stream's handle belongs to the caller, who must
// not free it or read it while this object lives.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <kerv_bass.h>

#include "cd/pybass.h"
#include "reading/secure_read.h"

namespace read_ahead {

// One drive shared by a reader ahead and the reads of another pass. The other pass's reads come
// first: lock() waits only for the chunk under way, and no further chunk is read ahead until
// unlock(), however soon the reader asks again. A plain mutex would let the reader, which asks
// again at once, take the drive chunk after chunk while the other pass waits.
class DriveGate {
public:
    // For the other pass (BasicLockable, so std::unique_lock works).
    void lock();
    void unlock();

    // For the reader ahead: one chunk's read. Returns false without taking the gate when
    // `cancelled` becomes true while it waits.
    bool lock_chunk(const std::function<bool()>& cancelled);
    void unlock_chunk();
    // Wakes a reader waiting in lock_chunk to look at its cancel test again.
    void nudge();

    // For tests: how many wait in lock() for the drive.
    int waiting() const;

private:
    mutable std::mutex m_;
    std::condition_variable changed_;
    bool reading_ = false;  // a chunk is being read ahead
    bool held_ = false;     // the other pass holds the drive
    int wanted_ = 0;        // the other pass waits for the drive
};

// Chunks that may wait for the consumer: 8 MiB, about 47 seconds of audio, two seconds of a 24x
// drive; at most 10 MiB of audio in memory per pass with the chunk read and the chunk consumed.
inline constexpr size_t DEFAULT_MAX_CHUNKS = 8;
// Chunks given back by consumers that are kept for the next reads (of this pass or the next).
inline constexpr size_t POOL_CHUNKS = DEFAULT_MAX_CHUNKS + 2;

class ReadAhead {
public:
    // Starts reading at once. `max_chunks` below 1 counts as 1.
    ReadAhead(const pybass::Bass& bass, HSTREAM handle, int64_t target, secure_read::StopCallback stop,
              size_t max_chunks = DEFAULT_MAX_CHUNKS);
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The next chunk in read order; empty once all `target` bytes were handed out. Waits for the
    // reader when nothing is queued. Throws the reader's error in its place, and
    // kerv::InterruptedError once the reader has seen the stop test true.
    std::string next();

    // Gives a chunk taken from next() back once it is used: a reader reads into it again (up to
    // POOL_CHUNKS are kept; more are freed).
    void recycle(std::string chunk);

    // The bytes this pass reads.
    int64_t target() const { return target_; }

    // Cancels the reading and waits for the thread to end (a read under way is finished first).
    // Chunks still queued are dropped. Safe to call more than once.
    void stop();

    // For tests and benchmarks: the most chunks and bytes that waited in the queue at once, and
    // the number of reads the reader made (calls of the stream's data function).
    size_t peak_chunks() const;
    int64_t peak_bytes() const;
    int64_t reads() const;

    // For tests: called on the reading thread, without the lock held, each time the reader finds
    // the queue full and starts to wait (with the number of chunks queued). Set before the first
    // chunk fills the queue, i.e. through the constructor's `on_full` overload only.
    using FullHook = std::function<void(size_t)>;
    ReadAhead(const pybass::Bass& bass, HSTREAM handle, int64_t target, secure_read::StopCallback stop,
              size_t max_chunks, FullHook on_full);

    // With the drive gate `gate` (see above); it must outlive the object.
    ReadAhead(const pybass::Bass& bass, HSTREAM handle, int64_t target, secure_read::StopCallback stop,
              DriveGate& gate, size_t max_chunks = DEFAULT_MAX_CHUNKS);

private:
    ReadAhead(const pybass::Bass& bass, HSTREAM handle, int64_t target, secure_read::StopCallback stop,
              size_t max_chunks, FullHook on_full, DriveGate* gate);
    void run();
    bool cancelled() const;

    const pybass::Bass& bass_;
    HSTREAM handle_;
    int64_t target_;
    secure_read::StopCallback stop_test_;
    size_t max_chunks_;
    FullHook on_full_;
    DriveGate* gate_ = nullptr;

    mutable std::mutex m_;
    std::condition_variable changed_;
    std::deque<std::string> queue_;
    int64_t queued_bytes_ = 0;
    std::exception_ptr error_;  // the reader's error, after the queued chunks
    bool reader_done_ = false;  // the reader has ended (all read, an error, or cancelled)
    bool stopped_ = false;      // the reader saw the stop test true
    bool cancel_ = false;       // the consumer asks the reader to end
    size_t peak_chunks_ = 0;
    int64_t peak_bytes_ = 0;
    int64_t reads_ = 0;
    std::thread thread_;
};

}  // namespace read_ahead
