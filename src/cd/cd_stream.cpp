/*
 * Opens CD tracks as decoding streams, checks their length against the track, reads their data and
 * controls the drive speed. Opening tries a stream with C2 error reporting first, if wanted and
 * supported, then a plain one; the result carries the handle, a C2Monitor and a flag telling which
 * kind it is. The library calls the monitor back through a raw pointer, so the monitor must
 * outlive the stream. Lengths and speeds that cannot be learned become an empty optional, while a
 * failed open or read throws IoError. Overloads without a binding parameter use the process-wide
 * binding.
 */
#include "cd/cd_stream.h"

#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/errors.h"
#include "core/wxg.h"

namespace cd_stream {

// ---- C2Monitor ----

void C2Monitor::callback(HSTREAM, int pos, DWORD type, const void* buffer, DWORD length, void*) {
    if (type != data_c2_ || buffer == nullptr) return;
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    // Integer division drops an incomplete record at the end, so the loop never reads past
    // `length`.
    const DWORD records = length / _C2_FRAME_BYTES;
    for (DWORD i = 0; i < records; ++i) {
        const unsigned char* record = bytes + static_cast<size_t>(i) * _C2_FRAME_BYTES;
        if (record[_C2_OR_BYTE] == 0) continue;
        // Counts every flagged record, while `positions` stops growing at its limit; the list's
        // size is therefore no substitute for this count. Record i is placed i CD frames after
        // `pos`, so the third one lies two frames on.
        ++error_frames;
        if (positions.size() < MAX_C2_POSITIONS)
            positions.push_back(static_cast<int64_t>(pos) + static_cast<int64_t>(i) * _CD_FRAME_BYTES);
    }
}

// The library takes a plain function pointer, so the monitor travels as `user`, set when the
// stream is created. A null `user` drops the report.
void C2Monitor::deliver(HSTREAM handle, int pos, DWORD type, void* buffer, DWORD length, void* user) {
    if (user) static_cast<C2Monitor*>(user)->callback(handle, pos, type, buffer, length, nullptr);
}

// ---- Lengths ----

std::optional<int64_t> _channel_length_bytes(const pybass::Bass& bass, HSTREAM handle) {
    if (!bass.BASS_ChannelGetLength) return std::nullopt;
    try {
        const QWORD value = bass.BASS_ChannelGetLength(handle, BASS_POS_BYTE);
        // The 64-bit all-ones value is caught by the comparison with the int64_t maximum, which
        // also keeps the cast below in range.
        if (value == 0xFFFFFFFFull || value > static_cast<QWORD>(std::numeric_limits<int64_t>::max()))
            return std::nullopt;  // the failure markers, and anything that is not a positive length
        const auto v = static_cast<int64_t>(value);
        // Only zero can still be caught here, since larger values were refused above.
        if (v <= 0) return std::nullopt;
        return v;
    } catch (...) {
        return std::nullopt;
    }
}

// The try is needed for pybass::get(); the overload it calls already turns its own failures into
// an empty result.
std::optional<int64_t> _channel_length_bytes(HSTREAM handle) {
    try {
        return _channel_length_bytes(pybass::get(), handle);
    } catch (...) {
        return std::nullopt;
    }
}

int64_t _effective_stream_length(const pybass::Bass& bass, HSTREAM handle, int64_t expected_length) {
    return _channel_length_bytes(bass, handle).value_or(expected_length);
}

int64_t _effective_stream_length(HSTREAM handle, int64_t expected_length) {
    return _channel_length_bytes(handle).value_or(expected_length);
}

// Only a stream known to be longer is refused. For a track of 1000 bytes, a stream of 1200 throws,
// while one of 900 or of unknown length gives 1000.
int64_t _exact_pass_target(const pybass::Bass& bass, HSTREAM handle, int64_t track_length) {
    const auto length = _channel_length_bytes(bass, handle);
    if (length && *length > track_length)
        throw kerv::IoError("CD stream is longer than the track (" + std::to_string(*length) + "/" +
                            std::to_string(track_length) + " bytes)");
    return track_length;
}

// An unknown length on either side counts as a match, so a missing length never rejects a stream.
// The tolerance applies in both directions and includes its limit.
bool _stream_length_matches(std::optional<int64_t> actual, std::optional<int64_t> expected) {
    if (!actual || !expected) return true;
    const int64_t diff = *actual - *expected;
    return (diff < 0 ? -diff : diff) <= LENGTH_TOLERANCE_BYTES;
}

// ---- Streams ----

StreamOpen open_cd_decode_stream(const pycda::Binding& cd, const pybass::Bass& bass, DWORD drive,
                                 DWORD track, bool want_c2, std::optional<int64_t> expected_length) {
    const DWORD data_c2 = cd.BASS_CD_DATA_C2_opt.value_or(1);
    // Shared ownership lets the caller hold the monitor through StreamOpen while the library knows
    // only its raw address.
    auto monitor = std::make_shared<C2Monitor>(data_c2);

    if (want_c2 && cd.StreamCreateEx && cd.BASS_CD_C2ERRORS_opt) {
        monitor->_callback = &C2Monitor::deliver;
        const DWORD flags = BASS_STREAM_DECODE | *cd.BASS_CD_C2ERRORS_opt;
        const HSTREAM handle = cd.StreamCreateEx(drive, track, flags, monitor->_callback, monitor.get());
        // A zero handle is no error yet: control falls through to the plain stream with the same,
        // still unused monitor.
        if (handle != 0) {
            const auto length = _channel_length_bytes(bass, handle);
            if (_stream_length_matches(length, expected_length)) return {handle, monitor, true};
            // A C2 stream that ends far from the track's end is dropped; the plain stream below
            // reads the track without C2 reporting.
            bass.BASS_StreamFree(handle);
            // Replaced only after the stream is freed, because until then the library may still
            // hold the old monitor's address. Errors reported by the dropped stream go with it.
            monitor = std::make_shared<C2Monitor>(data_c2);
        }
    }

    // No callback is passed here, so the monitor returned with a plain stream receives nothing.
    const HSTREAM handle = cd.StreamCreate(drive, track, BASS_STREAM_DECODE);
    if (handle == 0) {
        // Read at once, before another BASS call can replace the code. Tracks count from 0 here
        // and from 1 in the message, so track 0 is reported as "CD track 1".
        const int code = bass.BASS_ErrorGetCode();
        throw kerv::IoError("Could not open CD track " + std::to_string(static_cast<int64_t>(track) + 1) +
                            " (BASS error " + std::to_string(code) + ")");
    }
    const auto length = _channel_length_bytes(bass, handle);
    if (expected_length && !_stream_length_matches(length, expected_length)) {
        // Freed before the throw, since the caller never receives the handle and could not free
        // it.
        bass.BASS_StreamFree(handle);
        const nlohmann::json len = length ? nlohmann::json(*length) : nlohmann::json();
        throw kerv::IoError("CD track " + std::to_string(static_cast<int64_t>(track) + 1) +
                            " stream length does not match the drive's track length (stream " +
                            wxg::_text(len) + " bytes, track " + wxg::_text(*expected_length) +
                            " bytes).");
    }
    return {handle, monitor, false};
}

StreamOpen open_cd_decode_stream(DWORD drive, DWORD track, bool want_c2,
                                 std::optional<int64_t> expected_length) {
    return open_cd_decode_stream(pycda::get(), pybass::get(), drive, track, want_c2, expected_length);
}

void read_bass_data_into(const pybass::Bass& bass, HSTREAM handle, size_t size, std::string& buffer) {
    // Without the cap, the cast to 32 bits would wrap: a size of exactly 4 GiB would become 0.
    const DWORD want = size > 0xFFFFFFF0u ? 0xFFFFFFF0u : static_cast<DWORD>(size);
    // A buffer that held a chunk of this size already is not written before the read.
    buffer.resize(want);
    const DWORD got = bass.BASS_ChannelGetData(handle, buffer.data(), want);
    if (got == 0xFFFFFFFFu) {
        // Emptied first, so that reaching the end of the stream returns an empty buffer instead of
        // an error, and no stale bytes remain if this throws.
        buffer.clear();
        const int code = bass.BASS_ErrorGetCode();
        if (code == BASS_ERROR_ENDED) return;
        throw kerv::IoError("BASS CD read failed (error " + std::to_string(code) + ")");
    }
    // A short read leaves only the bytes delivered, so callers must go by the buffer's size and
    // not by the size they asked for.
    buffer.resize(got < want ? got : want);
}

std::string read_bass_data(const pybass::Bass& bass, HSTREAM handle, size_t size) {
    std::string buffer;
    read_bass_data_into(bass, handle, size, buffer);
    return buffer;
}

std::string read_bass_data(HSTREAM handle, size_t size) {
    return read_bass_data(pybass::get(), handle, size);
}

// ---- Speed ----

std::optional<bool> configure_cd_autospeed(const pybass::Bass& bass, bool enabled) {
    if (!bass.BASS_SetConfig) return std::nullopt;
    try {
        // A refused set means the option is not under our control: no answer.
        if (!bass.BASS_SetConfig(BASS_CONFIG_CD_AUTOSPEED, enabled ? 1 : 0)) return std::nullopt;
        // The value read back wins over the requested one: asking for true and reading 0 answers
        // false. If it cannot be read, the accepted request is the answer.
        if (bass.BASS_GetConfig) {
            const DWORD value = bass.BASS_GetConfig(BASS_CONFIG_CD_AUTOSPEED);
            if (value != 0xFFFFFFFFu) return value != 0;
        }
        return enabled;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<bool> configure_cd_autospeed(bool enabled) {
    try {
        return configure_cd_autospeed(pybass::get(), enabled);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<int64_t> set_drive_speed_multiplier(const pycda::Binding& cd, DWORD drive,
                                                  std::optional<double> multiplier) {
    try {
        DWORD speed = 0xFFFFFFFFu;
        if (multiplier) {
            const double want = *multiplier * CD_SPEED_1X_KBPS;
            // Converting NaN, a negative or a too large double to DWORD would be undefined, so
            // these are refused before the cast.
            if (!std::isfinite(want) || want < 0 || want >= 4294967295.0) return std::nullopt;
            // nearbyint follows the thread's rounding mode, so it is set to nearest and then
            // restored for the caller. A product of 705.6 becomes 706, where the cast alone would
            // give 705.
            const int saved = std::fegetround();
            std::fesetround(FE_TONEAREST);
            speed = static_cast<DWORD>(std::nearbyint(want));
            std::fesetround(saved);
        }
        if (!cd.SetSpeed) return std::nullopt;
        const bool ok = cd.SetSpeed(drive, speed);
        // Asked after the set, so the result is the speed the drive reports and may differ from
        // the request. Without GetSpeed the requested value is returned.
        const int64_t actual = cd.GetSpeed ? static_cast<int64_t>(cd.GetSpeed(drive)) : speed;
        if (!ok) return std::nullopt;
        return actual;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<int64_t> set_drive_speed_multiplier(DWORD drive, std::optional<double> multiplier) {
    try {
        return set_drive_speed_multiplier(pycda::get(), drive, multiplier);
    } catch (...) {
        return std::nullopt;
    }
}

// Turns a reported speed back into a multiplier, without rounding; an empty value or a failure
// marker gives no answer.
std::optional<double> _drive_speed_x(std::optional<int64_t> kbps) {
    if (!kbps || is_failure_marker(*kbps)) return std::nullopt;
    return static_cast<double>(*kbps) / CD_SPEED_1X_KBPS;
}

}  // namespace cd_stream
