/*
 * Reads a track once from a CD decode stream and condenses it into a PassRecord of checksums, C2
 * findings and speeds. Each turn of the read loop asks the stop test, reads a chunk, feeds it to
 * PassSums, then to the telemetry, and reports progress. PassSums passes the chunk to a
 * BlockHasher and, when the track's place on the disc is known, to an AccurateRip sum, and keeps
 * the audio that sum leaves out. Chunks must come in stream order without gaps, as the sums carry
 * running state. A pass with C2 reporting that ends early is repeated without it.
 */
#include "reading/secure_read.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

#include "cd/cd_stream.h"
#include "core/errors.h"

namespace secure_read {

// The steady clock does not jump when the system time is set. Its zero point is arbitrary, so only
// differences between two values mean anything.
double monotonic_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// ---- ReadTelemetry ----

ReadTelemetry::ReadTelemetry(Clock clock) : clock_(std::move(clock)) {
    started_ = clock_();
    last_time_ = started_;
}

// Takes the running total of the pass, not the size of the last chunk. Until RECOMPUTE_INTERVAL_S
// has gone by since the last computation, the previous speeds are returned unchanged. Bytes worth
// ten seconds at 1x that arrive within 0.5 s give an instant speed of 20x.
std::pair<double, double> ReadTelemetry::update(int64_t total_bytes) {
    const double now = clock_();
    const double dt = now - last_time_;
    if (dt >= RECOMPUTE_INTERVAL_S) {
        const int64_t delta = std::max<int64_t>(0, total_bytes - last_bytes_);
        instant_x_ = static_cast<double>(delta) / dt / CD_BYTES_PER_SECOND_1X;
        // The floor on the elapsed time keeps the average from shooting up when very little time
        // has passed.
        average_x_ = static_cast<double>(total_bytes) / std::max(AVERAGE_FLOOR_S, now - started_) /
                     CD_BYTES_PER_SECOND_1X;
        peak_x_ = std::max(peak_x_, instant_x_);
        last_time_ = now;
        last_bytes_ = total_bytes;
    }
    // Stored on every call, so summary() also counts the bytes that came after the last
    // recomputation.
    total_bytes_ = total_bytes;
    return {instant_x_, average_x_};
}

TelemetrySummary ReadTelemetry::summary() const {
    TelemetrySummary s;
    s.seconds = std::max(0.0, clock_() - started_);
    s.bytes = total_bytes_;
    s.average_x = s.seconds > 0.0 ? static_cast<double>(total_bytes_) / s.seconds / CD_BYTES_PER_SECOND_1X : 0.0;
    // A pass shorter than the recompute interval sets no peak of its own, so the average stands in
    // as the lower bound.
    s.peak_x = std::max(peak_x_, s.average_x);
    return s;
}

// ---- BlockHasher ----

BlockHasher::BlockHasher(int64_t block_bytes) : block_bytes_(block_bytes) {
    // With a size of 0 update() would take 0 bytes a turn and never end.
    if (block_bytes < 1) throw std::invalid_argument("block size must be at least 1 byte");
    // The operator depends only on the length of the appended piece, so one serves all full
    // blocks.
    combine_op_ = crc32_combine_gen64(static_cast<z_off64_t>(block_bytes));
}

void BlockHasher::update(std::string_view data) {
    const auto* p = reinterpret_cast<const Bytef*>(data.data());
    size_t size = data.size();
    total_bytes_ += static_cast<int64_t>(size);
    while (size > 0) {
        // Cuts at block borders wherever the chunks end. With blocks of 2352 bytes and 1000
        // already in the open block, a chunk of 5000 is taken as 1352, 2352 and 1296, and the last
        // part stays open.
        const size_t take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), block_bytes_ - partial_len_));
        partial_crc_ = static_cast<uint32_t>(crc32_z(partial_crc_, p, take));
        partial_len_ += static_cast<int64_t>(take);
        p += take;
        size -= take;
        if (partial_len_ == block_bytes_) {
            crcs_.push_back(partial_crc_);
            // Derives the CRC of the whole stream from the block's CRC, so each byte is hashed
            // once for both results.
            completed_crc_ = static_cast<uint32_t>(crc32_combine_op(completed_crc_, partial_crc_, combine_op_));
            partial_crc_ = 0;
            partial_len_ = 0;
        }
    }
}

std::vector<uint32_t> BlockHasher::digest() const {
    std::vector<uint32_t> out = crcs_;
    // The open block is added to the copy only, so more data can still be fed afterwards.
    if (partial_len_ > 0) out.push_back(partial_crc_);
    return out;
}

uint32_t BlockHasher::stream_crc32() const {
    if (partial_len_ == 0) return completed_crc_;
    // The open block is shorter than the prepared operator's length, so its own length is used.
    return static_cast<uint32_t>(crc32_combine64(completed_crc_, partial_crc_, static_cast<z_off64_t>(partial_len_)));
}

// ---- PassSums ----

PassSums::PassSums(std::optional<int64_t> track_no, std::optional<int64_t> total_tracks, int64_t track_length) {
    // A missing number and 0 both count as unknown: no AccurateRip sum is made and no edges are
    // kept.
    if (track_no.value_or(0) != 0 && total_tracks.value_or(0) != 0) {
        ar_.emplace(*track_no, *total_tracks, track_length);
        // What the sums will leave out, widened to whole sectors (a few kilobytes at most).
        constexpr int64_t sector = 2352;
        const auto [begin, end] = ar_->summed_bytes();
        // Rounds outwards to sectors and clips to the track: 3000 to 5000 becomes 2352 to 7056.
        // edges_ and edge_ends_ grow together and share their indexes.
        auto keep = [this, track_length](int64_t from, int64_t to) {
            from = std::max<int64_t>(0, from / sector * sector);
            to = std::min(track_length, (to + sector - 1) / sector * sector);
            if (from >= to) return;
            // On a short track the widened tail can reach the head; joining them avoids keeping
            // bytes twice. This relies on calls in ascending order.
            if (!edges_.empty() && from <= edge_ends_.back()) {
                edge_ends_.back() = std::max(edge_ends_.back(), to);
                return;
            }
            edges_.emplace_back(from, std::string());
            edge_ends_.push_back(to);
        };
        // Nothing is summed, so the whole track is kept.
        if (begin >= end) {
            keep(0, track_length);
        } else {
            if (begin > 0) keep(0, begin);
            if (end < track_length) keep(end, track_length);
        }
    }
}

void PassSums::update(std::string_view chunk) {
    // Taken before the hasher counts the chunk: this is the stream position of its first byte.
    const int64_t at = blocks_.total_bytes();
    blocks_.update(chunk);
    if (ar_) ar_->update(chunk);
    for (size_t i = 0; i < edges_.size(); ++i) {
        auto& [from, kept] = edges_[i];
        // The start plus what is kept gives the next byte wanted. For an edge from 0 to 4704 and
        // chunks of 3000, the first chunk gives 3000 bytes, the second 1704 and the third none.
        const int64_t lo = std::max(at, from + static_cast<int64_t>(kept.size()));
        const int64_t hi = std::min(at + static_cast<int64_t>(chunk.size()), edge_ends_[i]);
        if (lo < hi) kept.append(chunk.substr(static_cast<size_t>(lo - at), static_cast<size_t>(hi - lo)));
    }
}

std::pair<std::optional<uint32_t>, std::optional<uint32_t>> PassSums::accuraterip() const {
    if (!ar_) return {std::nullopt, std::nullopt};
    const auto [v1, v2] = ar_->digest();
    return {v1, v2};
}

std::optional<std::pair<int64_t, int64_t>> PassSums::accuraterip_span() const {
    if (!ar_) return std::nullopt;
    const auto [begin, end] = ar_->summed_bytes();
    // Only whole 4-byte samples count, so 1003 bytes fed end the span at 1000. If the data stopped
    // before the summed range began, begin is pulled down too, giving an empty span and not a
    // reversed one.
    const int64_t fed_end = std::min(end, blocks_.total_bytes() / 4 * 4);
    return std::pair<int64_t, int64_t>{std::min(begin, fed_end), fed_end};
}

// ---- The read pass ----

namespace {

// Frees the stream on every way out of the pass.
class StreamGuard {
public:
    StreamGuard(const pybass::Bass& bass, HSTREAM handle) : bass_(bass), handle_(handle) {}
    ~StreamGuard() { release(); }
    StreamGuard(const StreamGuard&) = delete;
    StreamGuard& operator=(const StreamGuard&) = delete;
    void release() {
        if (handle_ == 0) return;
        const HSTREAM h = handle_;
        // Cleared before the free, so the destructor does nothing after an explicit release().
        handle_ = 0;
        try {
            // An exception escaping here would end the process when release() runs in the
            // destructor, so it is swallowed.
            if (bass_.BASS_StreamFree) bass_.BASS_StreamFree(h);
        } catch (...) {
        }
    }

private:
    const pybass::Bass& bass_;
    HSTREAM handle_;
};

// Recognises the error by its message, whatever the letter case. The text thrown in the pass must
// keep these words, or the repeat without C2 no longer happens.
bool is_early_end(const std::exception& e) {
    std::string text = e.what();
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text.find("stream ended early") != std::string::npos;
}

}  // namespace

PassRecord _read_track_checksum_once(const pycda::Binding& cd, const pybass::Bass& bass, DWORD drive,
                                     DWORD physical_track, int64_t track_length, const StopCallback& stop,
                                     bool want_c2, const ProgressCallback& progress,
                                     std::optional<int64_t> track_no, std::optional<int64_t> total_tracks,
                                     const Clock& clock) {
    const cd_stream::StreamOpen stream =
        cd_stream::open_cd_decode_stream(cd, bass, drive, physical_track, want_c2, track_length);
    // Guards the handle before anything else can throw, the check of the target length included.
    StreamGuard guard(bass, stream.handle);

    PassSums sums(track_no, total_tracks, track_length);  // AccurateRip over the drive's length
    int64_t done = 0;
    // A pass is evidence only for the track's whole length: a stream that ends before it fails
    // below, one that reports more fails here.
    const int64_t target = cd_stream::_exact_pass_target(bass, stream.handle, track_length);
    // Started once the stream is open, so the time spent opening it does not lower the speeds.
    ReadTelemetry telemetry(clock);

    std::string chunk;  // one buffer for every chunk of the pass
    while (done < target) {
        // Asked between reads only; a read under way is finished first.
        if (stop && stop()) throw kerv::InterruptedError();
        const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(READ_CHUNK_BYTES), target - done));
        cd_stream::read_bass_data_into(bass, stream.handle, want, chunk);
        if (chunk.empty())
            throw kerv::IoError("CD stream ended early (" + std::to_string(done) + "/" + std::to_string(target) +
                                " bytes)");
        sums.update(chunk);
        done += static_cast<int64_t>(chunk.size());
        const auto [instant_x, average_x] = telemetry.update(done);
        if (progress) progress(done, target, instant_x, average_x);
    }
    // The C2 monitor is read below through `stream`, so it must outlive the freed handle.
    guard.release();

    PassRecord record;
    const auto [arv1, arv2] = sums.accuraterip();
    record.crc32 = sums.crc32();
    record.arv1 = arv1;
    record.arv2 = arv2;
    record.ar_span = sums.accuraterip_span();
    record.bytes = done;
    record.c2_supported = stream.c2_supported;
    record.c2_error_frames = stream.monitor->error_frames;
    record.c2_positions = stream.monitor->positions;
    record.block_crc32 = sums.block_crc32();
    record.telemetry = telemetry.summary();
    return record;
}

PassRecord read_track_checksum(const pycda::Binding& cd, const pybass::Bass& bass, DWORD drive,
                               DWORD physical_track, int64_t track_length, const StopCallback& stop,
                               bool want_c2, const ProgressCallback& progress, std::optional<int64_t> track_no,
                               std::optional<int64_t> total_tracks, const Clock& clock) {
    try {
        return _read_track_checksum_once(cd, bass, drive, physical_track, track_length, stop, want_c2, progress,
                                         track_no, total_tracks, clock);
    } catch (const kerv::IoError& e) {
        // Some drives end a C2 stream early where the plain stream reads on: one more pass
        // without C2 reporting.
        if (!want_c2 || !is_early_end(e)) throw;
    }
    // Starts over from the first byte with new sums and telemetry, so progress goes back to the
    // beginning. An error in this pass goes to the caller.
    return _read_track_checksum_once(cd, bass, drive, physical_track, track_length, stop, false, progress,
                                     track_no, total_tracks, clock);
}

// Uses the shared bindings and leaves the clock at its default.
PassRecord read_track_checksum(DWORD drive, DWORD physical_track, int64_t track_length, const StopCallback& stop,
                               bool want_c2, const ProgressCallback& progress, std::optional<int64_t> track_no,
                               std::optional<int64_t> total_tracks) {
    return read_track_checksum(pycda::get(), pybass::get(), drive, physical_track, track_length, stop, want_c2,
                               progress, track_no, total_tracks);
}

}  // namespace secure_read
