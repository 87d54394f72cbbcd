// Decode streams of CD tracks, their reads and lengths, the C2 error counter of a stream, the
// CD add-on's automatic speed reduction and the drive's read speed.
//
// Every operation has a form that uses the process-wide bindings (pycda::get(), pybass::get())
// and a form that takes the bindings, for tests with fakes. Everything runs on the thread that
// reads; nothing here takes a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <kerv_bass.h>

#include "cd/pybass.h"
#include "cd/pycda.h"

namespace cd_stream {

inline constexpr int _CD_FRAME_BYTES = 2352;  // PCM bytes per CD sector
inline constexpr int _C2_FRAME_BYTES = 296;   // one C2 record per sector
inline constexpr int _C2_OR_BYTE = 294;       // non-zero when any C2 bit of the sector is set
inline constexpr int MAX_C2_POSITIONS = 64;
inline constexpr double CD_SPEED_1X_KBPS = 176.4;  // KB/s (of 1000 bytes) of CD speed 1x
inline constexpr int64_t LENGTH_TOLERANCE_BYTES = 2352;

// True for the values by which the libraries report "no value": -1, 0xFFFFFFFF and
// 0xFFFFFFFFFFFFFFFF (the last is -1 as a signed 64-bit number).
constexpr bool is_failure_marker(int64_t v) { return v == -1 || v == 0xFFFFFFFFLL; }

// The C2 error counter of one stream. The add-on delivers the C2 records inside the read call,
// on the reading thread; the reader looks at the fields between or after its reads. The caller
// that opened the stream keeps the monitor at least as long as the stream exists.
class C2Monitor {
public:
    // `data_c2`: the data type of C2 deliveries (the binding's BASS_CD_DATA_C2, 1 without it).
    explicit C2Monitor(DWORD data_c2 = 1) : data_c2_(data_c2) {}

    int error_frames = 0;            // sectors whose C2 OR byte was non-zero
    std::vector<int64_t> positions;  // stream byte position of each counted sector, at most 64
    CDDATAPROC* _callback = nullptr; // set when a C2 stream was opened with this monitor

    // Counts the error frames of one delivery: `pos` is the stream byte position of the first
    // sector; one 296-byte record per sector (a trailing partial record is ignored). Deliveries
    // of another data type, or without a buffer, change nothing.
    void callback(HSTREAM handle, int pos, DWORD type, const void* buffer, DWORD length, void* user);

    // The add-on's callback: `user` is the monitor.
    static void deliver(HSTREAM handle, int pos, DWORD type, void* buffer, DWORD length, void* user);

private:
    DWORD data_c2_;
};

struct StreamOpen {
    HSTREAM handle = 0;
    std::shared_ptr<C2Monitor> monitor;  // never null
    bool c2_supported = false;           // the stream reports C2 errors into `monitor`
};

// Opens a decode stream of `track` (the add-on's 0-based track or selector). With `want_c2` and
// a binding that offers C2 streams, a C2 stream whose length matches is returned with
// c2_supported true; otherwise a plain decode stream. Throws kerv::IoError
// "Could not open CD track %d (BASS error %d)" when the stream cannot be made, and, after freeing
// it, "CD track %d stream length does not match the drive's track length (stream %s bytes,
// track %s bytes)." when `expected_length` is given and the lengths differ by more than 2352.
StreamOpen open_cd_decode_stream(DWORD drive, DWORD track, bool want_c2 = true,
                                 std::optional<int64_t> expected_length = std::nullopt);
StreamOpen open_cd_decode_stream(const pycda::Binding& cd, const pybass::Bass& bass, DWORD drive,
                                 DWORD track, bool want_c2 = true,
                                 std::optional<int64_t> expected_length = std::nullopt);

// At most `size` decoded bytes; empty at the end of the stream (error 45) or when the library
// delivers nothing. Throws kerv::IoError "BASS CD read failed (error %s)" on any other failure.
std::string read_bass_data(HSTREAM handle, size_t size);
std::string read_bass_data(const pybass::Bass& bass, HSTREAM handle, size_t size);
// The same into `buffer`, whose memory is reused: it ends up holding exactly the bytes read
// (empty at the end). A pass that reads chunk after chunk into one buffer touches fresh memory
// once, not at every chunk.
void read_bass_data_into(const pybass::Bass& bass, HSTREAM handle, size_t size, std::string& buffer);

// The stream's byte length, nullopt when the library cannot tell (never throws).
std::optional<int64_t> _channel_length_bytes(HSTREAM handle);
std::optional<int64_t> _channel_length_bytes(const pybass::Bass& bass, HSTREAM handle);

// The stream's byte length when the library tells it, else `expected_length` (never throws).
int64_t _effective_stream_length(HSTREAM handle, int64_t expected_length);
int64_t _effective_stream_length(const pybass::Bass& bass, HSTREAM handle, int64_t expected_length);

// What a whole-track pass reads: exactly `track_length`, the bytes the table of contents gives
// the track, whatever the stream would deliver beyond it. Throws kerv::IoError "CD stream is
// longer than the track (%d/%d bytes)" (the stream's length, the track's) when the stream
// reports more bytes than that. A stream that ends before is found by the reader, which fails
// with "CD stream ended early (%d/%d bytes)".
int64_t _exact_pass_target(const pybass::Bass& bass, HSTREAM handle, int64_t track_length);

// True when either is unknown or they differ by at most 2352 bytes.
bool _stream_length_matches(std::optional<int64_t> actual, std::optional<int64_t> expected);

// Switches the add-on's automatic read-speed reduction. The state read back, or the requested
// one when it cannot be read back; nullopt when the library cannot set it or refuses (never
// throws).
std::optional<bool> configure_cd_autospeed(bool enabled = false);
std::optional<bool> configure_cd_autospeed(const pybass::Bass& bass, bool enabled = false);

// Asks the drive for `multiplier` × 176.4 KB/s (rounded, halves to even) or, without a
// multiplier, its maximum (0xFFFFFFFF). The speed the drive then reports (KB/s; the requested
// value without GetSpeed), or nullopt when refused or anything failed (never throws).
std::optional<int64_t> set_drive_speed_multiplier(DWORD drive,
                                                  std::optional<double> multiplier = std::nullopt);
std::optional<int64_t> set_drive_speed_multiplier(const pycda::Binding& cd, DWORD drive,
                                                  std::optional<double> multiplier = std::nullopt);

// KB/s as a multiple of CD speed 1x; nullopt for nullopt or a failure marker.
std::optional<double> _drive_speed_x(std::optional<int64_t> kbps);

}  // namespace cd_stream
