// The read-ahead of a pass on a scripted stream: the chunks in read order, the bound of the
// queue (seen through the reader's own counters and its full-queue hook, never through time),
// the stop test on the reading thread, and the reading's errors reaching the consumer in their
// place, with their own type and text.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/errors.h"
#include "reading/read_ahead.h"

using read_ahead::ReadAhead;

namespace {

constexpr int64_t kChunk = static_cast<int64_t>(secure_read::READ_CHUNK_BYTES);

// `chunks` chunks and a half of bytes that differ from chunk to chunk.
std::string pattern(int chunks) {
    std::string s(static_cast<size_t>(kChunk * chunks + kChunk / 2), '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 7 + i / 4093) & 0xFF);
    return s;
}

// One stream of scripted bytes; a read at or past `fail_at` fails with error 37, one at or past
// `ends_at` gives nothing.
struct Stream {
    pybass::Bass bass;
    std::string pcm;
    int64_t pos = 0;
    int64_t fail_at = -1;
    int64_t ends_at = -1;
    int error = 0;

    explicit Stream(std::string bytes) : pcm(std::move(bytes)) {
        bass.BASS_ErrorGetCode = [this] { return error; };
        bass.BASS_ChannelGetData = [this](DWORD, void* buffer, DWORD length) -> DWORD {
            if (fail_at >= 0 && pos >= fail_at) {
                error = 37;
                return 0xFFFFFFFFu;
            }
            const int64_t end = ends_at >= 0 ? ends_at : static_cast<int64_t>(pcm.size());
            const int64_t n = std::min<int64_t>(length, end - pos);
            if (n <= 0) {
                error = BASS_ERROR_ENDED;
                return 0xFFFFFFFFu;
            }
            std::memcpy(buffer, pcm.data() + pos, static_cast<size_t>(n));
            pos += n;
            return static_cast<DWORD>(n);
        };
    }
    int64_t size() const { return static_cast<int64_t>(pcm.size()); }
};

// A one-shot event: the test waits for the reader to reach a point, never for a time.
struct Event {
    std::mutex m;
    std::condition_variable cv;
    bool set = false;
    void fire() {
        {
            std::lock_guard lk(m);
            set = true;
        }
        cv.notify_all();
    }
    void wait() {
        std::unique_lock lk(m);
        cv.wait(lk, [this] { return set; });
    }
};

}  // namespace

TEST(ReadAhead, HandsOutEveryByteInReadOrderThenEmpty) {
    Stream s(pattern(5));
    ReadAhead reader(s.bass, 1, s.size(), {});
    std::string got;
    std::vector<size_t> sizes;
    for (std::string chunk; !(chunk = reader.next()).empty();) {
        sizes.push_back(chunk.size());
        got += chunk;
    }
    EXPECT_EQ(got, s.pcm);
    EXPECT_EQ(sizes, (std::vector<size_t>{1048576, 1048576, 1048576, 1048576, 1048576, 524288}));
    EXPECT_TRUE(reader.next().empty());  // and stays so
    EXPECT_EQ(reader.reads(), 6);
}

// A consumer that gives every chunk back once used has the readers read into those chunks again:
// after the first few, no read gets fresh memory (the fake sees the bytes of an earlier chunk
// in the buffer it is handed), so a pass does not map, fault in and return a megabyte a read;
// nor does the next pass while one reader lives (a rip's next track is read ahead before the
// pass before ends). The chunks handed out are still exactly the stream's bytes in order.
TEST(ReadAhead, ReadsIntoTheChunksTheConsumerGivesBack) {
    Stream s(pattern(40));
    int fresh = 0;  // reads handed a buffer that holds nothing of an earlier chunk
    const auto data = s.bass.BASS_ChannelGetData;
    s.bass.BASS_ChannelGetData = [&](DWORD h, void* buffer, DWORD length) -> DWORD {
        const auto* b = static_cast<const unsigned char*>(buffer);
        if (std::all_of(b, b + std::min<DWORD>(length, 4096), [](unsigned char c) { return c == 0; })) ++fresh;
        return data(h, buffer, length);
    };
    auto reader = std::make_unique<ReadAhead>(s.bass, 1, s.size(), secure_read::StopCallback{}, 2);
    std::string got;
    for (std::string chunk; !(chunk = reader->next()).empty();) {
        got += chunk;
        reader->recycle(std::move(chunk));
    }
    EXPECT_TRUE(got == s.pcm);
    EXPECT_EQ(reader->reads(), 41);
    EXPECT_LE(fresh, 2 + 2);

    // The next pass, started while this one's reader still lives.
    Stream next(pattern(10));
    const auto next_data = next.bass.BASS_ChannelGetData;
    next.bass.BASS_ChannelGetData = [&](DWORD h, void* buffer, DWORD length) -> DWORD {
        const auto* b = static_cast<const unsigned char*>(buffer);
        if (std::all_of(b, b + std::min<DWORD>(length, 4096), [](unsigned char c) { return c == 0; })) ++fresh;
        return next_data(h, buffer, length);
    };
    fresh = 0;
    ReadAhead second(next.bass, 1, next.size(), {}, 2);
    reader.reset();
    got.clear();
    for (std::string chunk; !(chunk = second.next()).empty();) {
        got += chunk;
        second.recycle(std::move(chunk));
    }
    EXPECT_TRUE(got == next.pcm);
    EXPECT_EQ(fresh, 0);
}

// The reader runs ahead of a consumer that takes nothing until the queue holds `max_chunks`,
// and then reads no further: the audio a pass holds stays bounded however far the consumer
// falls behind.
TEST(ReadAhead, StopsReadingWhenTheQueueIsFull) {
    for (size_t bound : {size_t{1}, size_t{3}, read_ahead::DEFAULT_MAX_CHUNKS}) {
        SCOPED_TRACE(bound);
        Stream s(pattern(12));
        Event full;
        std::atomic<int> full_waits{0};
        ReadAhead reader(s.bass, 1, s.size(), {}, bound, [&](size_t queued) {
            EXPECT_EQ(queued, bound);
            if (full_waits++ == 0) full.fire();
        });
        full.wait();
        // Waiting: exactly `bound` reads made, all of them queued.
        EXPECT_EQ(reader.reads(), static_cast<int64_t>(bound));
        EXPECT_EQ(s.pos, static_cast<int64_t>(bound) * kChunk);
        EXPECT_EQ(reader.peak_chunks(), bound);

        std::string got;
        for (std::string chunk; !(chunk = reader.next()).empty();) got += chunk;
        EXPECT_EQ(got, s.pcm);
        EXPECT_EQ(reader.peak_chunks(), bound);
        EXPECT_LE(reader.peak_bytes(), static_cast<int64_t>(bound) * kChunk);
        EXPECT_GE(full_waits.load(), 1);
    }
}

// Abort: the stop test is asked on the reading thread before every read and never again once it
// said yes; the consumer gets "Rip aborted by user" at its next chunk, without the chunks still
// queued, and the reader has made at most the one read that was under way.
TEST(ReadAhead, StopTestEndsTheReadingAndInterruptsTheConsumer) {
    Stream s(pattern(20));
    std::atomic<bool> stop{false};
    std::atomic<int> asked_after_yes{0};
    std::atomic<bool> said_yes{false};
    ReadAhead reader(s.bass, 1, s.size(), [&] {
        if (said_yes) ++asked_after_yes;
        const bool v = stop.load();
        if (v) said_yes = true;
        return v;
    }, 2);
    EXPECT_EQ(reader.next().size(), secure_read::READ_CHUNK_BYTES);
    stop = true;
    const int64_t reads_at_stop = reader.reads();
    int taken = 0;
    try {
        for (;;) {
            ASSERT_FALSE(reader.next().empty()) << "the whole track was read after the stop";
            ++taken;
        }
    } catch (const kerv::InterruptedError& e) {
        EXPECT_STREQ(e.what(), "Rip aborted by user");
    }
    EXPECT_LE(taken, 3);  // what was queued or read before the reader saw the stop
    EXPECT_THROW(reader.next(), kerv::InterruptedError);  // and so on
    reader.stop();  // the thread has ended
    EXPECT_LE(reader.reads(), reads_at_stop + 1);
    EXPECT_TRUE(said_yes.load());
    EXPECT_EQ(asked_after_yes.load(), 0);
}

// The reading's failure comes after the chunks read before it, with the type and text a pass on
// one thread gives.
TEST(ReadAhead, TheReadingsErrorComesInItsPlace) {
    struct Case {
        const char* name;
        int64_t fail_at, ends_at;
        bool stop_throws;
        int chunks_before;
        std::string message;
    } cases[] = {
        {"read error", 3 * kChunk, -1, false, 3, "BASS CD read failed (error 37)"},
        {"early end", -1, 2 * kChunk + 4704, false, 3,
         "CD stream ended early (" + std::to_string(2 * kChunk + 4704) + "/" + std::to_string(5 * kChunk + kChunk / 2) +
             " bytes)"},
        {"stop test throws", -1, -1, true, 0, "the stop test's own error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stream s(pattern(5));
        s.fail_at = c.fail_at;
        s.ends_at = c.ends_at;
        secure_read::StopCallback stop;
        if (c.stop_throws) stop = []() -> bool { throw std::logic_error("the stop test's own error"); };
        ReadAhead reader(s.bass, 1, s.size(), stop, 2);
        int chunks = 0;
        std::string message;
        try {
            for (;;) {
                ASSERT_FALSE(reader.next().empty());
                ++chunks;
            }
        } catch (const kerv::IoError& e) {
            EXPECT_FALSE(c.stop_throws);
            message = e.what();
        } catch (const std::logic_error& e) {
            EXPECT_TRUE(c.stop_throws);
            message = e.what();
        }
        EXPECT_EQ(chunks, c.chunks_before);
        EXPECT_EQ(message, c.message);
    }
}

// A consumer that gives up (the encoder failed) ends the reader at once, even one that waits
// on a full queue; the destructor does the same.
TEST(ReadAhead, StopEndsAReaderWaitingOnAFullQueue) {
    Stream s(pattern(12));
    Event full;
    {
        ReadAhead reader(s.bass, 1, s.size(), {}, 2, [&](size_t) { full.fire(); });
        full.wait();
        reader.stop();
        EXPECT_EQ(reader.reads(), 2);
        reader.stop();  // again: nothing
    }
    Event full2;
    Stream s2(pattern(12));
    {
        ReadAhead reader(s2.bass, 1, s2.size(), {}, 2, [&](size_t) { full2.fire(); });
        full2.wait();
    }  // the destructor joins the waiting reader
    EXPECT_EQ(s2.pos, 2 * kChunk);
}

// A pass that needs the drive while a reader reads ahead of the next track (the gate): it waits
// only for the chunk under way, however soon the reader asks for the next one, and no chunk is
// read while it holds the drive; the reader then goes on where it stopped.
TEST(ReadAhead, AGateHolderWaitsOnlyForTheChunkUnderWay) {
    Stream s(pattern(4));
    read_ahead::DriveGate gate;
    // Every read waits for the test's leave; the test learns when a read has begun.
    std::mutex m;
    std::condition_variable cv;
    int begun = 0, allowed = 0;
    std::atomic<bool> held{false}, read_while_held{false};
    const auto data = s.bass.BASS_ChannelGetData;
    s.bass.BASS_ChannelGetData = [&](DWORD h, void* buffer, DWORD length) -> DWORD {
        if (held) read_while_held = true;
        std::unique_lock lk(m);
        ++begun;
        cv.notify_all();
        cv.wait(lk, [&] { return begun <= allowed; });
        lk.unlock();
        return data(h, buffer, length);
    };
    ReadAhead reader(s.bass, 1, s.size(), {}, gate);
    {
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return begun == 1; });  // the first read is under way
    }
    int64_t pos_when_held = -1;
    std::thread pass([&] {
        std::unique_lock drive(gate);
        held = true;
        pos_when_held = s.pos;
        held = false;
    });
    while (gate.waiting() == 0) std::this_thread::yield();  // the pass waits for the drive
    {
        std::lock_guard lk(m);
        allowed = 100;  // the first read may end, and every later one go on at once
    }
    cv.notify_all();
    pass.join();
    EXPECT_EQ(pos_when_held, kChunk);  // the drive went to the pass after exactly one chunk
    std::string got;
    for (std::string chunk; !(chunk = reader.next()).empty();) got += chunk;
    EXPECT_EQ(got, s.pcm);
    EXPECT_FALSE(read_while_held.load());
}

// A reader waiting for the gate ends when it is stopped, without reading.
TEST(ReadAhead, StopEndsAReaderWaitingForTheGate) {
    Stream s(pattern(2));
    read_ahead::DriveGate gate;
    std::unique_lock drive(gate);  // held before the reader starts
    {
        ReadAhead reader(s.bass, 1, s.size(), {}, gate);
        reader.stop();
        EXPECT_EQ(reader.reads(), 0);
    }
    EXPECT_EQ(s.pos, 0);
}
