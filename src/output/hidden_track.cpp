#include "output/hidden_track.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <system_error>
#include <vector>

#include "cd/cd_stream.h"
#include "cd/kerv_disc.h"
#include "core/errors.h"
#include "core/fsutil.h"
#include "core/kerv_process.h"
#include "core/textutil.h"
#include "core/wxg.h"
#include "output/checkpoint.h"
#include "output/encoder.h"
#include "output/verify_output.h"
#include "reading/ar_context.h"

namespace hidden_track {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// The length to read: the integer value of `htoa_pregap_bytes`; anything that is no number (or
// a false value) counts as 0, so a damaged record leaves the drive alone.
int64_t pregap_length(const ordered_json* features) {
    if (!features || !features->is_object()) return 0;
    const auto it = features->find("htoa_pregap_bytes");
    if (it == features->end()) return 0;
    const ordered_json& v = *it;
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                               : static_cast<int64_t>(u);
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!std::isfinite(d) || d <= 0) return 0;
        if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
        return static_cast<int64_t>(d);
    }
    return 0;
}

// The error text of the exception in flight, as text.
std::string error_text(const std::exception& e) { return wxg::_text_bytes(e.what()); }

HtoaReport with_reason(const char* status, const std::string& reason) {
    HtoaReport r = HtoaReport::object();
    r["status"] = status;
    r["reason"] = reason;
    return r;
}

HtoaReport failed_read(const char* status, const std::string& reason, const PcmActivity& analysis) {
    HtoaReport r = with_reason(status, reason);
    r["analysis"] = analysis.to_json();
    return r;
}

}  // namespace

ordered_json PcmActivity::to_json() const {
    ordered_json j = ordered_json::object();
    j["active"] = active;
    j["peak"] = peak;
    j["rms"] = rms;
    j["nonzero_samples"] = nonzero_samples;
    return j;
}

std::string crc_hex(uint32_t crc) { return accuraterip::_crc_text(crc); }

SpecialRead _read_special_cd_stream(const pycda::Binding& cd, const pybass::Bass& bass, DWORD drive,
                                    DWORD selector, int64_t bytes, bool want_c2, int64_t skip) {
    const cd_stream::StreamOpen s = cd_stream::open_cd_decode_stream(cd, bass, drive, selector, want_c2, std::nullopt);
    SpecialRead out;
    secure_read::BlockHasher crc;  // zlib's CRC-32 of the whole read
    try {
        // Like a track's pass, a read of the pregap is exactly its length or it is no read.
        cd_stream::_exact_pass_target(bass, s.handle, skip + bytes);
        auto ended_early = [&](int64_t got) {
            return kerv::IoError("CD stream ended early (" + std::to_string(got) + "/" + std::to_string(skip + bytes) +
                                 " bytes)");
        };
        // The bytes before the wanted part are read and let go.
        int64_t skipped = 0;
        while (skipped < skip) {
            const int64_t left = skip - skipped;
            const size_t want = left < static_cast<int64_t>(READ_CHUNK_BYTES) ? static_cast<size_t>(left)
                                                                              : READ_CHUNK_BYTES;
            const size_t got = cd_stream::read_bass_data(bass, s.handle, want).size();
            if (got == 0) throw ended_early(skipped);
            skipped += static_cast<int64_t>(got);
        }
        while (static_cast<int64_t>(out.data.size()) < bytes) {
            const int64_t missing = bytes - static_cast<int64_t>(out.data.size());
            const size_t want = missing < static_cast<int64_t>(READ_CHUNK_BYTES) ? static_cast<size_t>(missing)
                                                                                 : READ_CHUNK_BYTES;
            const std::string chunk = cd_stream::read_bass_data(bass, s.handle, want);
            if (chunk.empty()) throw ended_early(skip + static_cast<int64_t>(out.data.size()));
            crc.update(chunk);
            out.data += chunk;
        }
    } catch (...) {
        bass.BASS_StreamFree(s.handle);
        throw;
    }
    bass.BASS_StreamFree(s.handle);
    out.bytes = static_cast<int64_t>(out.data.size());
    out.crc32 = crc.stream_crc32();
    out.c2_supported = s.c2_supported;
    out.c2_error_frames = s.monitor->error_frames;
    return out;
}

SpecialRead _read_special_cd_stream(DWORD drive, DWORD selector, int64_t bytes, bool want_c2, int64_t skip) {
    return _read_special_cd_stream(pycda::get(), pybass::get(), drive, selector, bytes, want_c2, skip);
}

PcmActivity _pcm_activity_16le_stereo(std::string_view pcm) {
    PcmActivity a;
    const size_t n = pcm.size() / 2;
    if (n == 0) return a;
    const auto* p = reinterpret_cast<const unsigned char*>(pcm.data());
    auto value = [p](size_t i) {
        return static_cast<int>(static_cast<int16_t>(static_cast<uint16_t>(p[2 * i] | (p[2 * i + 1] << 8))));
    };
    int peak = 0;
    int64_t nonzero = 0;
    for (size_t i = 0; i < n; ++i) {
        const int m = std::abs(value(i));
        if (m > peak) peak = m;
        if (m > SILENCE_MAGNITUDE) ++nonzero;
    }
    const size_t step = std::max<size_t>(1, n / static_cast<size_t>(RMS_TARGET_VALUES));
    double sum = 0.0;
    size_t taken = 0;
    for (size_t i = 0; i < n; i += step) {
        const double v = value(i);
        sum += v * v;
        ++taken;
    }
    a.peak = peak;
    a.nonzero_samples = nonzero;
    a.rms = std::sqrt(sum / static_cast<double>(std::max<size_t>(1, taken)));
    const int64_t needed =
        std::max<int64_t>(SILENCE_MIN_COUNT, static_cast<int64_t>(static_cast<double>(n) * SILENCE_MIN_SHARE));
    a.active = peak >= SILENCE_PEAK && nonzero >= needed;
    return a;
}

std::vector<std::string> htoa_encoder_command(const std::string& output_path, const std::string& album,
                                              const std::string& album_artist) {
    return {encoder::_ffmpeg_path(),
            "-hide_banner",
            "-loglevel",
            "error",
            "-y",
            "-f",
            "s16le",
            "-ar",
            "44100",
            "-ac",
            "2",
            "-i",
            "pipe:0",
            "-c:a",
            "flac",
            "-metadata",
            "title=Hidden track before Track 1",
            "-metadata",
            "album=" + encoder::tag_text(album),
            "-metadata",
            "album_artist=" + encoder::tag_text(album_artist),
            "-metadata",
            "KERV_HTOA=1",
            // The output may be a descriptor path ("/proc/self/fd/N"), which names no format.
            "-f",
            "flac",
            encoder::file_argument(output_path)};
}

HtoaReport extract_htoa_if_present(const pycda::Binding& cd, const pybass::Bass& bass, int drive,
                                   const ordered_json* features, const fs::path& album_dir,
                                   const secure_read::StopCallback& stop, const ExtractOptions& options) {
    // The pregap stream starts at absolute 00:00:00; its first two seconds are the lead-in, never
    // hidden audio. Only what lies beyond them is read, tested and kept.
    const int64_t pregap = pregap_length(features);
    if (pregap <= kerv_disc::LEAD_IN_BYTES) return HtoaReport{{"status", STATUS_NOT_PRESENT}};
    const int64_t length = pregap - kerv_disc::LEAD_IN_BYTES;

    const DWORD selector = cd.BASS_CD_TRACK_PREGAP_opt.value_or(PREGAP_SELECTOR_FALLBACK);
    const auto d = static_cast<DWORD>(drive);
    // One read; a failed one gives its error text in `failure`. Every read, good or failed, is
    // followed by the caller's disc check, which throws past every status below.
    auto read = [&](std::string& failure) {
        std::optional<SpecialRead> r;
        try {
            r = _read_special_cd_stream(cd, bass, d, selector, length, true, kerv_disc::LEAD_IN_BYTES);
        } catch (const std::exception& e) {
            failure = error_text(e);
        }
        if (options.same_disc) options.same_disc();
        return r;
    };

    std::string failure;
    std::optional<SpecialRead> got = read(failure);
    if (!got) return with_reason(STATUS_UNSUPPORTED, failure);
    SpecialRead first = std::move(*got);
    const PcmActivity analysis = _pcm_activity_16le_stereo(first.data);
    if (!analysis.active) {
        HtoaReport r = HtoaReport::object();
        r["status"] = STATUS_SILENCE;
        r["analysis"] = analysis.to_json();
        r["bytes"] = first.bytes;
        return r;
    }

    if (stop && stop()) throw kerv::InterruptedError();

    got = read(failure);
    if (!got) return failed_read(STATUS_UNVERIFIED, failure, analysis);
    SpecialRead second = std::move(*got);

    // The accepted read: the earliest of those whose CRC at least one other read shares.
    SpecialRead* accepted = &first;
    SpecialRead third;
    if (first.crc32 != second.crc32) {
        got = read(failure);
        if (!got) return failed_read(STATUS_UNSTABLE, failure, analysis);
        third = std::move(*got);
        if (third.crc32 == first.crc32) {
            accepted = &first;
        } else if (third.crc32 == second.crc32) {
            accepted = &second;
        } else {
            HtoaReport r = HtoaReport::object();
            r["status"] = STATUS_UNSTABLE;
            r["crc32"] = {crc_hex(first.crc32), crc_hex(second.crc32), crc_hex(third.crc32)};
            r["analysis"] = analysis.to_json();
            return r;
        }
    }

    // The folder is the program's own: made and entered only as a real folder, never through a
    // link put at its name.
    kerv::fsutil::make_dirs(album_dir);
    const fs::path folder = album_dir / HTOA_FOLDER;
    kerv::fsutil::make_own_folder(folder);
    const fs::path path = fs::absolute(folder / HTOA_FILE_NAME);

    // The file is created here under a temporary name of its own, exclusively (an older file or a
    // link planted at the name is removed first, never followed), and the encoder writes it
    // through the inherited descriptor. Only a clean exit that left this very file there, and a
    // file that decodes to the accepted read, is renamed to the final name: a run cut short
    // leaves no file there that looks finished. Its time limit grows with the audio it is given.
    std::optional<kerv::fsutil::NewFile> out;
    try {
        const std::string name = HTOA_FILE_NAME;
        out.emplace(folder / (name.substr(0, name.size() - 5) + ".part"), kerv::fsutil::NewFile::Folder::own);
    } catch (const kerv::OsError& e) {
        return with_reason(STATUS_ENCODE_FAILED, e.what());
    }
    const auto mib = static_cast<int64_t>(accepted->data.size() >> 20) + 1;
    kerv_process::RunOptions run;
    run.timeout = options.encoder_base + options.encoder_per_mib * mib;
    run.stdin_data = std::move(accepted->data);
    run.throw_on_timeout = false;
    run.pass_fds = {out->fd()};
    // Let the reads go before the encoder runs: the vote may hold three copies of the pregap.
    first.data.clear();
    first.data.shrink_to_fit();
    second.data.clear();
    second.data.shrink_to_fit();
    third.data.clear();
    third.data.shrink_to_fit();
    kerv_process::RunResult result;
    try {
        result = kerv_process::run(htoa_encoder_command(out->child_path(), g.disctitle, g.discartist), run);
    } catch (...) {
        out->remove();
        throw;
    }
    if (result.timed_out || result.exit_code != 0 || !out->named()) {
        out->remove();
        std::string reason = wxg::_text_bytes(result.stderr_text);
        if (result.timed_out) {
            if (!reason.empty() && reason.back() != '\n') reason += '\n';
            reason += "The encoder did not finish within " +
                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(run.timeout).count()) +
                      " seconds.";
        }
        return with_reason(STATUS_ENCODE_FAILED, reason);
    }
    // Only audio that decodes back to the accepted read is "verified-audio": the encoder runs at
    // the log level "error", so a line from it is a failed write even with exit status 0 (as when
    // its final flush did not fit on the disk), and the file must decode to the read's bytes.
    std::string problem(kerv::textutil::strip(wxg::_text_bytes(result.stderr_text)));
    if (problem.empty()) {
        try {
            verify_output::OutputCheck decoded;
            verify_output::compare_decoded_audio(decoded, out->path().string(), "flac", accepted->bytes,
                                                 verify_output::AcceptedAudio{accepted->crc32, nullptr});
        } catch (const kerv::IoError& e) {
            problem = error_text(e);
        }
    }
    if (!problem.empty()) {
        out->remove();
        return with_reason(STATUS_ENCODE_FAILED, problem);
    }
    try {
        out->commit(HTOA_FILE_NAME);
    } catch (const kerv::OsError& e) {
        out->remove();
        return with_reason(STATUS_ENCODE_FAILED, e.what());
    }

    HtoaReport r = HtoaReport::object();
    r["status"] = STATUS_VERIFIED_AUDIO;
    r["path"] = path.string();
    r["bytes"] = accepted->bytes;
    r["crc32"] = crc_hex(accepted->crc32);
    r["sha256"] = rip_checkpoint::_sha256_file(path);
    r["analysis"] = analysis.to_json();
    r["c2_supported"] = accepted->c2_supported;
    r["c2_error_frames"] = accepted->c2_error_frames;
    return r;
}

HtoaReport extract_htoa_if_present(int drive, const ordered_json* features, const fs::path& album_dir,
                                   const secure_read::StopCallback& stop, const ExtractOptions& options) {
    return extract_htoa_if_present(pycda::get(), pybass::get(), drive, features, album_dir, stop, options);
}

}  // namespace hidden_track
