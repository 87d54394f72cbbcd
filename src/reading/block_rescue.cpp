/*
 * Decides which of two passes over a track to believe by re-reading just the blocks on which their
 * CRC lists differ. adaptive_block_verdict lists and formats those blocks, then calls
 * read_track_block_crc up to three times for each and counts the pass that the agreed CRC matches.
 * read_track_range uses the same open, seek and read loop but hands back the bytes themselves. The
 * overloads without bindings fetch them and forward. No state is kept between calls.
 */
#include "reading/block_rescue.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "cd/cd_stream.h"
#include "core/errors.h"

namespace block_rescue {

using secure_read::_SECURE_BLOCK_BYTES;

std::vector<int64_t> _mismatch_blocks(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    std::vector<int64_t> out;
    const size_t n = std::max(a.size(), b.size());
    // Runs over the longer list, with the size tests placed first so that neither list is indexed
    // past its end. {1, 2, 3} against {1, 9} gives {1, 2}.
    for (size_t i = 0; i < n; ++i)
        if (i >= a.size() || i >= b.size() || a[i] != b[i]) out.push_back(static_cast<int64_t>(i));
    return out;
}

std::string _clock_text(double seconds) {
    // Not-a-number and infinities have no time; they read as the start like negative values.
    if (!(seconds >= 0.0) || !std::isfinite(seconds)) seconds = 0.0;
    const double minutes = std::floor(seconds / 60.0);
    // 75.5 seconds gives 1 minute and a rest of 15.5, printed as "1:15.500".
    const double rest = seconds - minutes * 60.0;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%lld:%06.3f", static_cast<long long>(minutes), rest);
    return buf;
}

// {3, 4, 7} forms the runs 3-4 and 7, printed as the times of blocks 3 to 5 and 7 to 8. A repeated
// or descending index closes the current run and starts a new one.
std::string _format_block_ranges(const std::vector<int64_t>& indices) {
    if (indices.empty()) return "none";
    const double per_block = static_cast<double>(_SECURE_BLOCK_BYTES) / secure_read::CD_BYTES_PER_SECOND_1X;
    std::string out;
    auto close_run = [&](int64_t a, int64_t b) {
        if (!out.empty()) out += ", ";
        // The end is the start of the block after b, so a run of one block still spans a full
        // block of time.
        out += _clock_text(static_cast<double>(a) * per_block) + "-" + _clock_text(static_cast<double>(b + 1) * per_block);
    };
    int64_t start = indices.front(), prev = indices.front();
    for (size_t i = 1; i < indices.size(); ++i) {
        if (indices[i] == prev + 1) {
            prev = indices[i];
            continue;
        }
        close_run(start, prev);
        start = prev = indices[i];
    }
    // The loop closes a run only when a later index breaks it, so the last run is still open here.
    close_run(start, prev);
    return out;
}

namespace {

// Frees the stream handle when the scope ends, which covers the early returns and the errors
// thrown by reads. It keeps a reference to the binding, which must outlive it.
class StreamGuard {
public:
    StreamGuard(const pybass::Bass& bass, HSTREAM handle) : bass_(bass), handle_(handle) {}
    ~StreamGuard() {
        // The destructor may run while another exception is unwinding, and a second one leaving it
        // would end the program.
        try {
            if (handle_ && bass_.BASS_StreamFree) bass_.BASS_StreamFree(handle_);
        } catch (...) {
        }
    }
    // A copy would free the same handle a second time.
    StreamGuard(const StreamGuard&) = delete;
    StreamGuard& operator=(const StreamGuard&) = delete;

private:
    const pybass::Bass& bass_;
    HSTREAM handle_;
};

}  // namespace

std::optional<BlockReading> read_track_block_crc(const pycda::Binding& cd, const pybass::Bass& bass, DWORD drive,
                                                 DWORD physical_track, int64_t block_index, int64_t track_length,
                                                 bool want_c2) {
    // Block indices come from the mismatch list and are never negative; one that is would name
    // no block of the track.
    if (block_index < 0) return std::nullopt;
    const int64_t start = block_index * _SECURE_BLOCK_BYTES;
    if (start >= track_length) return std::nullopt;
    // The last block may be short: in a track of 2.5 blocks, index 2 covers half a block and index
    // 3 was already turned away above. That check also keeps this length positive.
    const int64_t length = std::min(_SECURE_BLOCK_BYTES, track_length - start);

    const cd_stream::StreamOpen stream =
        cd_stream::open_cd_decode_stream(cd, bass, drive, physical_track, want_c2, track_length);
    // Declared after `stream`, so it is destroyed first and the handle is freed while `stream`
    // still exists.
    StreamGuard guard(bass, stream.handle);

    if (!bass.BASS_ChannelSetPosition) return std::nullopt;
    if (!bass.BASS_ChannelSetPosition(stream.handle, static_cast<QWORD>(start), BASS_POS_BYTE)) return std::nullopt;

    uLong crc = 0;
    int64_t gathered = 0;
    while (gathered < length) {
        // The final request shrinks to what is left, so that no bytes of the next block are asked
        // for and mixed into the CRC.
        const auto want = static_cast<size_t>(std::min(READ_REQUEST_BYTES, length - gathered));
        const std::string chunk = cd_stream::read_bass_data(bass, stream.handle, want);
        // Without this exit a read that gives nothing would leave `gathered` unchanged and the
        // loop would never end.
        if (chunk.empty()) return std::nullopt;
        // Passing the previous value back in continues the checksum, so the result does not depend
        // on how the bytes were split into chunks.
        crc = crc32_z(crc, reinterpret_cast<const Bytef*>(chunk.data()), chunk.size());
        gathered += static_cast<int64_t>(chunk.size());
    }
    BlockReading reading;
    reading.crc32 = static_cast<uint32_t>(crc);
    reading.c2_error_frames = stream.monitor->error_frames;
    reading.c2_supported = stream.c2_supported;
    return reading;
}

std::optional<BlockReading> read_track_block_crc(DWORD drive, DWORD physical_track, int64_t block_index,
                                                 int64_t track_length, bool want_c2) {
    return read_track_block_crc(pycda::get(), pybass::get(), drive, physical_track, block_index, track_length,
                                want_c2);
}

std::optional<RangeReading> read_track_range(const pycda::Binding& cd, const pybass::Bass& bass, DWORD drive,
                                             DWORD physical_track, int64_t begin, int64_t length,
                                             int64_t track_length, bool want_c2) {
    // Compares by subtraction because begin + length could overflow. With a track of 1000 bytes
    // and a length of 200, begin 800 is accepted and 801 is not.
    if (begin < 0 || length <= 0 || begin > track_length - length) return std::nullopt;
    const cd_stream::StreamOpen stream =
        cd_stream::open_cd_decode_stream(cd, bass, drive, physical_track, want_c2, track_length);
    StreamGuard guard(bass, stream.handle);
    if (!bass.BASS_ChannelSetPosition) return std::nullopt;
    if (!bass.BASS_ChannelSetPosition(stream.handle, static_cast<QWORD>(begin), BASS_POS_BYTE)) return std::nullopt;
    RangeReading reading;
    // The size of the collected bytes is the progress counter; a failure midway discards them all.
    while (static_cast<int64_t>(reading.bytes.size()) < length) {
        const auto want = static_cast<size_t>(
            std::min(READ_REQUEST_BYTES, length - static_cast<int64_t>(reading.bytes.size())));
        const std::string chunk = cd_stream::read_bass_data(bass, stream.handle, want);
        if (chunk.empty()) return std::nullopt;
        reading.bytes += chunk;
    }
    reading.c2_error_frames = stream.monitor->error_frames;
    return reading;
}

std::optional<RangeReading> read_track_range(DWORD drive, DWORD physical_track, int64_t begin, int64_t length,
                                             int64_t track_length, bool want_c2) {
    return read_track_range(pycda::get(), pybass::get(), drive, physical_track, begin, length, track_length,
                            want_c2);
}

RescueVerdict adaptive_block_verdict(const pycda::Binding& cd, const pybass::Bass& bass, DWORD drive,
                                     DWORD physical_track, int64_t track_length,
                                     const std::vector<uint32_t>& first_blocks,
                                     const std::vector<uint32_t>& second_blocks,
                                     const secure_read::StopCallback& stop, int64_t max_blocks) {
    RescueVerdict verdict;
    verdict.mismatches = _mismatch_blocks(first_blocks, second_blocks);
    verdict.ranges = _format_block_ranges(verdict.mismatches);
    // On this return the mismatches and ranges are filled in, but there is no decision and
    // targeted_reads is 0.
    if (verdict.mismatches.empty() || static_cast<int64_t>(verdict.mismatches.size()) > max_blocks) return verdict;

    std::vector<std::string> votes;
    for (const int64_t index : verdict.mismatches) {
        // Asked once per block, so a stop raised during a block's re-reads takes effect only
        // before the next block.
        if (stop && stop()) throw kerv::InterruptedError();

        std::vector<uint32_t> crcs;
        for (int attempt = 0; attempt < MAX_ATTEMPTS_PER_BLOCK; ++attempt) {
            // Counted before the read, so a failed attempt uses up one of the three. Readings of
            // A, nothing, A still settle the block on the third attempt.
            ++verdict.targeted_reads;
            if (auto reading = read_track_block_crc(cd, bass, drive, physical_track, index, track_length, true))
                crcs.push_back(reading->crc32);
            // Two readings that agree settle the block.
            bool agreed = false;
            for (size_t i = 0; i < crcs.size() && !agreed; ++i)
                agreed = std::count(crcs.begin(), crcs.end(), crcs[i]) >= 2;
            if (agreed) break;
        }

        // The most frequent CRC; with at most three readings a tie can only be between values
        // seen once, which leaves the block unresolved whichever is taken.
        uint32_t consensus = 0;
        ptrdiff_t best = 0;
        for (const uint32_t c : crcs) {
            const ptrdiff_t n = std::count(crcs.begin(), crcs.end(), c);
            if (n > best) {
                best = n;
                consensus = c;
            }
        }
        const auto i = static_cast<size_t>(index);
        // Tested before the comparisons because with no readings `consensus` is still 0, which
        // could equal a real CRC. The two lists differ at this index, so the agreed value can
        // match at most one of them; past the end of the shorter list only the longer one can win.
        if (best < 2)
            verdict.unresolved.push_back(index);
        else if (i < first_blocks.size() && consensus == first_blocks[i])
            votes.emplace_back("first");
        else if (i < second_blocks.size() && consensus == second_blocks[i])
            votes.emplace_back("second");
        else
            verdict.unresolved.push_back(index);  // the re-reads agree on a third value
    }

    // One unresolved block or one split vote leaves the decision empty: blocks voting "first",
    // "first", "second" name no pass.
    if (verdict.unresolved.empty() && !votes.empty() &&
        std::all_of(votes.begin(), votes.end(), [&](const std::string& v) { return v == votes.front(); }))
        verdict.decision = votes.front();
    return verdict;
}

RescueVerdict adaptive_block_verdict(DWORD drive, DWORD physical_track, int64_t track_length,
                                     const std::vector<uint32_t>& first_blocks,
                                     const std::vector<uint32_t>& second_blocks,
                                     const secure_read::StopCallback& stop, int64_t max_blocks) {
    return adaptive_block_verdict(pycda::get(), pybass::get(), drive, physical_track, track_length, first_blocks,
                                  second_blocks, stop, max_blocks);
}

}  // namespace block_rescue
