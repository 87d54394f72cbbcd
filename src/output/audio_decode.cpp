#include "output/audio_decode.h"

#include <FLAC/stream_decoder.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "core/errors.h"
#include "core/kerv_archive.h"
#include "core/kerv_process.h"
#include "core/textutil.h"
#include "core/wxg.h"
#include "output/encoder.h"

namespace audio_decode {

namespace {

[[noreturn]] void failed(const std::string& reason) { throw kerv::IoError(DECODE_FAILED + reason); }

uint32_t crc_update(uint32_t crc, const void* data, size_t size) {
    return static_cast<uint32_t>(crc32_z(crc, static_cast<const Bytef*>(data), size));
}

// ---- FLAC, in this process ----

struct FlacState {
    DecodedPcm out;
    std::vector<unsigned char> buffer;
    std::string error;  // the first thing that went wrong
    int64_t samples = 0;
    const PcmSink* sink = nullptr;
    std::exception_ptr sink_error;

    // The file, read here in one pass from its start: every byte read goes into the file's digest.
    int fd = -1;
    kerv_archive::Digest file_digest{kerv_archive::Digest::Kind::sha256};
    int64_t file_bytes = 0;
    bool at_end = false;
    int read_errno = 0;
    // The MD5 of the decoded audio (16-bit interleaved little-endian samples, as the STREAMINFO
    // signature is defined), and the signature itself once the STREAMINFO block was read.
    kerv_archive::Digest audio_md5{kerv_archive::Digest::Kind::md5};
    std::optional<std::string> signature;
};

FLAC__StreamDecoderReadStatus flac_read(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                        void* client) {
    auto& s = *static_cast<FlacState*>(client);
    if (*bytes == 0) return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    for (;;) {
        const ssize_t n = ::read(s.fd, buffer, *bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            s.read_errno = errno;
            *bytes = 0;
            return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
        }
        if (n == 0) {
            s.at_end = true;
            *bytes = 0;
            return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
        }
        s.file_digest.update(buffer, static_cast<size_t>(n));
        s.file_bytes += n;
        *bytes = static_cast<size_t>(n);
        return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    }
}

FLAC__bool flac_eof(const FLAC__StreamDecoder*, void* client) { return static_cast<FlacState*>(client)->at_end; }

FLAC__StreamDecoderWriteStatus flac_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                          const FLAC__int32* const channel[], void* client) {
    auto& s = *static_cast<FlacState*>(client);
    const unsigned channels = frame->header.channels;
    const unsigned blocksize = frame->header.blocksize;
    if (frame->header.bits_per_sample != 16) {
        s.error = "the FLAC stream holds " + std::to_string(frame->header.bits_per_sample) + "-bit audio, not 16-bit";
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    s.out.channels = static_cast<int>(channels);
    s.out.sample_rate = frame->header.sample_rate;
    s.buffer.resize(static_cast<size_t>(blocksize) * channels * 2);
    unsigned char* p = s.buffer.data();
    for (unsigned i = 0; i < blocksize; ++i) {
        for (unsigned c = 0; c < channels; ++c) {
            const auto v = static_cast<uint16_t>(static_cast<int16_t>(channel[c][i]));
            *p++ = static_cast<unsigned char>(v & 0xff);
            *p++ = static_cast<unsigned char>(v >> 8);
        }
    }
    s.out.crc32 = crc_update(s.out.crc32, s.buffer.data(), s.buffer.size());
    s.audio_md5.update(s.buffer.data(), s.buffer.size());
    s.out.bytes += static_cast<int64_t>(s.buffer.size());
    s.samples += blocksize;
    if (s.sink && *s.sink) {
        try {
            (*s.sink)(std::string_view(reinterpret_cast<const char*>(s.buffer.data()), s.buffer.size()),
                      SampleFormat::int16);
        } catch (...) {
            s.sink_error = std::current_exception();
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        }
    }
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void flac_metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* client) {
    auto& s = *static_cast<FlacState*>(client);
    if (metadata->type == FLAC__METADATA_TYPE_STREAMINFO)
        s.signature = std::string(reinterpret_cast<const char*>(metadata->data.stream_info.md5sum), 16);
}

void flac_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* client) {
    auto& s = *static_cast<FlacState*>(client);
    if (!s.error.empty()) return;
    const char* what = "a damaged FLAC frame";
    switch (status) {
        case FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC: what = "the FLAC stream lost sync"; break;
        case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER: what = "a FLAC frame header is damaged"; break;
        case FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH: what = "a FLAC frame fails its CRC"; break;
        case FLAC__STREAM_DECODER_ERROR_STATUS_UNPARSEABLE_STREAM: what = "the FLAC stream cannot be parsed"; break;
        default: break;
    }
    s.error = std::string(what) + " after " + std::to_string(s.samples) + " samples";
}

DecodedPcm decode_flac(const std::string& path, const PcmSink& sink) {
    std::unique_ptr<FLAC__StreamDecoder, decltype(&FLAC__stream_decoder_delete)> decoder(FLAC__stream_decoder_new(),
                                                                                         &FLAC__stream_decoder_delete);
    if (!decoder) throw std::bad_alloc();
    FlacState state;
    state.out.decoder = "libFLAC";
    state.sink = &sink;
    // The file is read here, once, from its start to its end, by the callbacks below: a missing
    // or unreadable file gives the system's own error, and the bytes that decode are the bytes
    // whose digest the result carries.
    state.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (state.fd < 0) throw kerv::OsError::from_errno(errno, path);
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close_file{state.fd};
    // The STREAMINFO block's MD5 signature of the whole audio is checked against the decoded
    // audio's, computed here (an unset, all-zero signature cannot be, as with the reference tool).
    const FLAC__StreamDecoderInitStatus init =
        FLAC__stream_decoder_init_stream(decoder.get(), &flac_read, nullptr, nullptr, nullptr, &flac_eof,
                                         &flac_write, &flac_metadata, &flac_error, &state);
    if (init != FLAC__STREAM_DECODER_INIT_STATUS_OK)
        failed(std::string("the FLAC decoder could not start (") + FLAC__StreamDecoderInitStatusString[init] + ")");
    const bool ran = FLAC__stream_decoder_process_until_end_of_stream(decoder.get());
    const FLAC__StreamDecoderState end = FLAC__stream_decoder_get_state(decoder.get());
    FLAC__stream_decoder_finish(decoder.get());
    if (state.sink_error) std::rethrow_exception(state.sink_error);
    if (state.read_errno != 0) throw kerv::OsError::from_errno(state.read_errno, path);
    if (!state.error.empty()) failed(state.error);
    if (!ran || end != FLAC__STREAM_DECODER_END_OF_STREAM)
        failed(std::string("the FLAC stream did not decode to its end (") + FLAC__StreamDecoderStateString[end] + ")");
    if (state.signature && *state.signature != std::string(16, '\0') && state.audio_md5.finish() != *state.signature)
        failed("the FLAC stream's MD5 signature does not match its decoded audio");
    // The decoder asked for bytes until the file had none left: every byte of it was read once.
    if (state.at_end) state.out.file_sha256 = kerv_archive::Digest::hex(state.file_digest.finish());
    return state.out;
}

// ---- WAV, read directly ----

uint32_t le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
uint32_t be32(const unsigned char* p) {
    return static_cast<uint32_t>(p[3]) | static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[0]) << 24;
}
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint16_t be16(const unsigned char* p) { return static_cast<uint16_t>(p[1] | p[0] << 8); }

class File {
public:
    explicit File(const std::string& path) : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0) throw kerv::OsError::from_errno(errno, path);
    }
    ~File() { ::close(fd_); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Up to `size` bytes; fewer only at the end of the file. Every byte read goes into the
    // file's digest.
    size_t read(void* into, size_t size) {
        size_t got = 0;
        while (got < size) {
            const ssize_t n = ::read(fd_, static_cast<char*>(into) + got, size - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw kerv::OsError::from_errno(errno, path_);
            if (n == 0) break;
            got += static_cast<size_t>(n);
        }
        digest_.update(into, got);
        return got;
    }

    // The SHA-256 of the whole file: what is left of it is read to its end first.
    std::string sha256() {
        std::vector<unsigned char> rest(1 << 16);
        while (read(rest.data(), rest.size()) == rest.size()) {
        }
        return kerv_archive::Digest::hex(digest_.finish());
    }

private:
    std::string path_;
    int fd_;
    kerv_archive::Digest digest_{kerv_archive::Digest::Kind::sha256};
};

DecodedPcm read_wav(const std::string& path, const PcmSink& sink) {
    File file(path);
    DecodedPcm out;
    out.decoder = "WAV reader";
    unsigned char head[12];
    if (file.read(head, 12) != 12) failed("the WAV header is cut short");
    const bool big = std::memcmp(head, "RIFX", 4) == 0;
    if ((!big && std::memcmp(head, "RIFF", 4) != 0) || std::memcmp(head + 8, "WAVE", 4) != 0)
        failed("not a RIFF WAVE file");
    auto u32 = [big](const unsigned char* p) { return big ? be32(p) : le32(p); };
    auto u16 = [big](const unsigned char* p) { return big ? be16(p) : le16(p); };

    bool have_format = false;
    std::vector<unsigned char> buffer(1 << 20);
    for (;;) {
        unsigned char chunk[8];
        const size_t got = file.read(chunk, 8);
        if (got == 0) failed("the WAV file has no data chunk");
        if (got != 8) failed("a WAV chunk header is cut short");
        const uint32_t size = u32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (size < 16 || size > 4096) failed("the WAV format chunk has an invalid size");
            std::vector<unsigned char> fmt(size + (size & 1));
            if (file.read(fmt.data(), fmt.size()) != fmt.size()) failed("the WAV format chunk is cut short");
            const uint16_t tag = u16(fmt.data());
            out.channels = u16(fmt.data() + 2);
            out.sample_rate = u32(fmt.data() + 4);
            const uint16_t bits = u16(fmt.data() + 14);
            bool pcm = tag == 1;
            // WAVE_FORMAT_EXTENSIBLE: the sub-format's first two bytes are the format tag.
            if (tag == 0xFFFE && size >= 26) pcm = u16(fmt.data() + 24) == 1;
            if (!pcm || bits != 16) failed("the WAV file does not hold 16-bit PCM");
            have_format = true;
            continue;
        }
        if (std::memcmp(chunk, "data", 4) != 0) {
            // Another chunk (the tags): skip it, with its pad byte.
            uint64_t left = static_cast<uint64_t>(size) + (size & 1);
            while (left > 0) {
                const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
                if (file.read(buffer.data(), want) != want) failed("a WAV chunk is cut short");
                left -= want;
            }
            continue;
        }
        if (!have_format) failed("the WAV data chunk comes before its format chunk");
        uint64_t left = size;
        while (left > 0) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
            const size_t n = file.read(buffer.data(), want);
            // An odd last byte of a cut file is no sample; the comparison of lengths tells.
            if (big)
                for (size_t i = 0; i + 1 < n; i += 2) std::swap(buffer[i], buffer[i + 1]);
            out.crc32 = crc_update(out.crc32, buffer.data(), n);
            out.bytes += static_cast<int64_t>(n);
            if (sink) sink(std::string_view(reinterpret_cast<const char*>(buffer.data()), n), SampleFormat::int16);
            left -= n;
            if (n != want)
                failed("the WAV data chunk is cut short (" + std::to_string(out.bytes) + " of " +
                       std::to_string(size) + " bytes)");
        }
        out.file_sha256 = file.sha256();
        return out;
    }
}

// ---- Any other format, through ffmpeg ----

DecodedPcm decode_with_ffmpeg(const std::string& path, std::chrono::milliseconds timeout, const PcmSink& sink) {
    DecodedPcm out;
    out.decoder = "ffmpeg";
    out.format = SampleFormat::float32;
    kerv_process::RunOptions options;
    options.timeout = timeout;
    options.capture_stdout = true;
    options.capture_stderr = true;
    options.throw_on_timeout = false;
    options.stdout_sink = [&out, &sink](std::string_view piece) {
        out.crc32 = crc_update(out.crc32, piece.data(), piece.size());
        out.bytes += static_cast<int64_t>(piece.size());
        if (sink) sink(piece, SampleFormat::float32);
    };
    const auto result = kerv_process::run({encoder::_ffmpeg_path(), "-hide_banner", "-nostdin", "-loglevel", "error",
                                           "-i", encoder::file_argument(path), "-map", "0:a:0", "-c:a", "pcm_f32le",
                                           "-f", "f32le", "pipe:1"},
                                          options);
    if (result.timed_out) failed("ffmpeg did not finish within " + std::to_string(timeout.count() / 1000) + " seconds.");
    const std::string err(kerv::textutil::strip(wxg::_text_bytes(result.stderr_text)));
    if (result.exit_code != 0 || result.term_signal != 0)
        failed(err.empty() ? (result.term_signal != 0 ? "ffmpeg was ended by signal " + std::to_string(result.term_signal)
                                                      : "ffmpeg returned exit code " + std::to_string(result.exit_code))
                           : err);
    // At this log level ffmpeg says nothing about a sound file: any line is a damaged frame.
    if (!err.empty()) failed(err);
    return out;
}

}  // namespace

DecodedPcm decode_pcm(const std::string& path, const std::string& extension, std::chrono::milliseconds timeout,
                      const PcmSink& sink) {
    if (extension == "flac") return decode_flac(path, sink);
    if (extension == "wav") return read_wav(path, sink);
    return decode_with_ffmpeg(path, timeout, sink);
}

}  // namespace audio_decode
