/*
 * Reopens a freshly encoded audio file and checks that it holds what the encode was meant to
 * write. verify_output_file picks one reader: the in-process header reader for the formats it
 * handles, otherwise ffprobe, otherwise a full ffmpeg decode with a metadata dump. The first two
 * readers fill a Found and hand it to compare_found, while the fallback compares tags itself and
 * does not look at codec, rate, channels or duration. An OutputCheck is passed by value through
 * the chosen method and returned with the results; a failed comparison leaves by exception
 * instead. When the accepted audio is supplied, compare_decoded_audio must run last, because it
 * extends the status text the method has written.
 */
#include "output/verify_output.h"

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>

#include "core/errors.h"
#include "core/kerv_process.h"
#include "core/textutil.h"
#include "core/wxg.h"
#include "output/audio_decode.h"
#include "output/file_header.h"
#include "output/manifest.h"

namespace verify_output {

namespace {

using nlohmann::json;
using TagMap = std::map<std::string, std::string>;

// For WAV only these keys are expected back; other metadata the track carries is not looked for in
// the file.
constexpr const char* WAV_TAG_KEYS[] = {"title", "artist", "album", "genre", "date"};
constexpr const char* NO_PICTURE = "Embedded album artwork was requested but no attached picture was found";

std::string trimmed(std::string_view s) { return std::string(kerv::textutil::strip(s)); }

// Any value as trimmed valid UTF-8 text.
std::string text_of(const json& value) { return trimmed(wxg::_text_bytes(wxg::_text(value))); }

// %g drops trailing zeros, so 1500 ms reads "1.5 seconds", 2000 ms reads "2 seconds" and exactly
// 1000 ms reads "1 second".
std::string seconds_text(std::chrono::milliseconds d) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", static_cast<double>(d.count()) / 1000.0);
    return std::string(buf) + (d.count() == 1000 ? " second" : " seconds");
}

// The separator goes only between parts, so an empty list gives an empty text and a single part
// comes back unchanged.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// A missing key or a non-object yields a shared null instead of throwing, so lookups can be
// nested: member(member(s, "disposition"), "attached_pic") is null when there is no disposition at
// all. The result is a reference into the object, which must therefore outlive it; do not pass a
// temporary.
const json& member(const json& object, const char* key) {
    static const json null_value;
    if (!object.is_object()) return null_value;
    const auto it = object.find(key);
    return it == object.end() ? null_value : *it;
}

// The text is tested untrimmed: "" counts as empty but " " does not, and whole_number rejects the
// latter as no number.
bool absent_or_empty(const json& v) {
    return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty());
}

// A whole number as ffprobe writes one (a number, or digits in a text). Absent, null and the
// empty text count as 0; anything else that is no whole number is a value error.
int64_t whole_number(const json& v, const char* what) {
    if (absent_or_empty(v)) return 0;
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // The bound keeps the cast inside the int64_t range, where an out-of-range conversion
        // would be undefined. A fraction is cut toward zero, so 44100.7 gives 44100; infinities,
        // NaN and larger values fall through to the throw.
        if (std::isfinite(d) && std::fabs(d) < 9.0e18) return static_cast<int64_t>(d);
    } else if (v.is_boolean()) {
        return v.get<bool>() ? 1 : 0;
    } else if (v.is_string()) {
        const std::string s = trimmed(v.get_ref<const std::string&>());
        // Skips one optional sign; a sign with nothing after it leaves no digits and is rejected.
        size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
        // At most 18 digits are accepted because any such number fits in int64_t, so strtoll below
        // cannot overflow. "44100" passes, while "44100 Hz" stops at the space and throws.
        bool digits = i < s.size() && s.size() - i <= 18;
        for (size_t k = i; digits && k < s.size(); ++k) digits = s[k] >= '0' && s[k] <= '9';
        if (digits) return std::strtoll(s.c_str(), nullptr, 10);
    }
    // This is std::invalid_argument, not the kerv::IoError that the comparisons throw, so a caller
    // that catches only the latter will not catch it.
    throw std::invalid_argument(std::string("Encoded ") + what + " is not a whole number: " + text_of(v));
}

// A reported duration in seconds; none for "N/A", for text that is no number and for values
// that are no finite number.
std::optional<double> real_number(const json& v) {
    if (v.is_number()) {
        const double d = v.get<double>();
        return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
    }
    if (!v.is_string()) return std::nullopt;
    const std::string s = trimmed(v.get_ref<const std::string&>());
    if (s.empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    // The whole text must be consumed, so "12.5s" gives none. strtod also accepts "inf" and "nan"
    // and returns infinity on overflow, which is why the finite test is needed as well.
    if (end != s.c_str() + s.size() || !std::isfinite(d)) return std::nullopt;
    return d;
}

// Keys are stored in the form of _normal_tag_key and a later entry overwrites an earlier one with
// the same key. The order in which a caller adds several tag objects therefore decides which one
// wins.
void add_tags(TagMap& found, const json& tags) {
    if (!tags.is_object()) return;
    for (auto it = tags.begin(); it != tags.end(); ++it) found[_normal_tag_key(it.key())] = text_of(it.value());
}

// Names are lower case, as compare_found tests them for an exact match. An extension not listed
// here gets an empty list, so every codec is then a mismatch.
std::vector<std::string> accepted_codecs(const std::string& extension) {
    if (extension == "flac") return {"flac"};
    if (extension == "mp3") return {"mp3"};
    if (extension == "ogg") return {"vorbis"};
    if (extension == "wav") return {"pcm_s16be", "pcm_s16le"};
    return {};
}

// The formats whose files hold the cover inside: FLAC and MP3 as a picture stream, Ogg Vorbis
// as its picture comment (which ffprobe shows as a picture stream as well).
bool embeds_cover(const std::string& extension) {
    return extension == "flac" || extension == "mp3" || extension == "ogg";
}

bool is_nonempty_regular_file(const std::string& path) {
    // stat follows symbolic links, so a link to a nonempty regular file passes; a directory, a
    // missing path or a zero-byte file does not.
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

void check_sidecar(const std::string& artwork_path) {
    if (!is_nonempty_regular_file(artwork_path)) throw kerv::IoError("Album artwork sidecar is missing or empty");
}

std::string fmt_seconds(double s) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", s);
    return buf;
}

kerv_process::RunResult run_program(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                    bool capture_stdout) {
    kerv_process::RunOptions options;
    options.timeout = timeout;
    options.capture_stdout = capture_stdout;
    options.capture_stderr = true;
    // A timeout is reported through timed_out in the result rather than thrown. This lets each
    // caller word its own error, or, for the tag dump, carry on with a warning.
    options.throw_on_timeout = false;
    return kerv_process::run(argv, options);
}

// What a reader found in the file, before it is compared.
struct Found {
    std::string codec;  // lower case
    // Zero means not reported. compare_found does not treat it specially, so a missing rate or
    // channel count fails as a mismatch.
    int64_t sample_rate = 0;
    int64_t channels = 0;
    // Unset means the reader reported no usable duration; compare_found then leaves the duration
    // out of the comparison.
    std::optional<double> duration;
    // Keys must be in the form of _normal_tag_key, since compare_found looks them up that way; a
    // raw "TITLE" would be reported as missing.
    TagMap tags;
};

// The comparisons of the probe method and of the in-process readers, in this order: codec, sample
// rate, channels, duration, tags, cover. `embedded_picture` throws when the file does not hold the
// cover (only called when the format embeds one and the sidecar is there).
OutputCheck compare_found(OutputCheck check, const Found& found, const std::string& extension,
                          double expected_seconds, const std::vector<std::pair<std::string, std::string>>& expected,
                          const std::optional<std::string>& artwork_path,
                          const std::function<void()>& embedded_picture) {
    // The found values are copied first, and the codec, rate and channel tests follow from
    // cheapest assumption to later ones: a wrong codec is reported before any other difference.
    check.codec = found.codec;
    check.sample_rate = found.sample_rate;
    check.channels = found.channels;
    const auto codecs = accepted_codecs(extension);
    if (std::find(codecs.begin(), codecs.end(), check.codec) == codecs.end())
        throw kerv::IoError("Encoded codec mismatch: expected " + extension + ", got " +
                            (check.codec.empty() ? std::string("unknown") : check.codec));
    if (found.sample_rate != EXPECTED_SAMPLE_RATE)
        throw kerv::IoError("Encoded sample rate mismatch: expected 44100 Hz, got " +
                            std::to_string(found.sample_rate));
    if (found.channels != EXPECTED_CHANNELS)
        throw kerv::IoError("Encoded channel count mismatch: expected stereo, got " + std::to_string(found.channels) +
                            " channel(s)");

    check.duration = found.duration;
    if (check.duration) {
        // The allowance is the larger of a fixed minimum and a share of the expected length, so
        // short tracks are not held to a tiny share and long ones get proportionally more room.
        // The difference is taken in both directions.
        const double tolerance = std::max(MIN_DURATION_TOLERANCE_S, expected_seconds * DURATION_TOLERANCE_FACTOR);
        // The figures are decimal fractions: a difference of exactly the tolerance must not
        // fail on the last bit of a binary fraction.
        if (std::fabs(*check.duration - expected_seconds) > tolerance + 1e-9)
            throw kerv::IoError("Encoded duration mismatch: expected " + fmt_seconds(expected_seconds) + "s, got " +
                                fmt_seconds(*check.duration) + "s");
    }

    // Every expected tag is examined before anything is thrown, so one message names all missing
    // and all incorrect tags. Tags in the file that were not expected are ignored.
    std::vector<std::string> missing, incorrect;
    for (const auto& [key, value] : expected) {
        const auto it = found.tags.find(_normal_tag_key(key));
        if (it == found.tags.end()) missing.push_back(key);
        else if (!_compare_tag(value, it->second))
            incorrect.push_back(key + " (wanted " + quoted_form(value) + ", got " + quoted_form(it->second) + ")");
        else ++check.tags_verified;
    }
    if (!missing.empty() || !incorrect.empty()) {
        std::vector<std::string> parts;
        if (!missing.empty()) parts.push_back("missing tags: " + join(missing, ", "));
        if (!incorrect.empty()) parts.push_back("incorrect tags: " + join(incorrect, "; "));
        throw kerv::IoError("Encoded metadata verification failed: " + join(parts, "; "));
    }

    if (artwork_path && !artwork_path->empty()) {
        // The sidecar is tested before the embedded picture because the in-process callback hashes
        // that same sidecar file.
        check_sidecar(*artwork_path);
        if (embeds_cover(extension)) {
            embedded_picture();
            check.artwork = "embedded + sidecar verified";
        } else {
            check.artwork = "sidecar verified";
        }
    }
    // The count is of tags that matched. The text ends here without a suffix, so
    // compare_decoded_audio simply appends its own part to it.
    check.status = "VERIFIED: codec, audio format, duration and " + std::to_string(check.tags_verified) + " tag(s)";
    return check;
}

OutputCheck probe_method(OutputCheck check, const std::string& ffprobe, const std::string& path,
                         const std::string& extension, double expected_seconds,
                         const std::vector<std::pair<std::string, std::string>>& expected,
                         const std::optional<std::string>& artwork_path, const VerifyTimeouts& timeouts) {
    // Asks for container and stream facts together as JSON. Log output is limited to errors, so
    // stderr can be used directly as the failure message below.
    const auto result = run_program({ffprobe, "-v", "error", "-show_format", "-show_streams", "-of", "json",
                                     encoder::file_argument(path)},
                                    timeouts.probe, true);
    if (result.timed_out)
        throw kerv::IoError("ffprobe could not reopen encoded file: ffprobe did not finish within " +
                            seconds_text(timeouts.probe) + ".");
    // A process killed by a signal is treated like a nonzero exit; both fields have to be tested.
    if (result.exit_code != 0 || result.term_signal != 0) {
        std::string err = trimmed(wxg::_text_bytes(result.stderr_text));
        throw kerv::IoError("ffprobe could not reopen encoded file: " + (err.empty() ? "unknown error" : err));
    }
    std::string why;
    const std::optional<json> parsed = kerv::textutil::parse_stored_json(wxg::_text_bytes(result.stdout_text), &why);
    if (!parsed) throw kerv::IoError("ffprobe returned invalid output: " + why);
    const json& root = *parsed;

    // The empty array is static because streams is a reference, also used by the callback at the
    // end. Both branches of the conditional are const json lvalues, so no temporary copy is made
    // and the pointer to the audio stream stays valid as long as parsed lives.
    static const json no_streams = json::array();
    const json& streams = member(root, "streams").is_array() ? member(root, "streams") : no_streams;
    // The first audio stream is the one judged; later audio streams are not examined.
    const json* audio = nullptr;
    for (const json& s : streams) {
        if (member(s, "codec_type") == "audio") {
            audio = &s;
            break;
        }
    }
    if (!audio) throw kerv::IoError("Encoded output contains no audio stream");

    check.method = "ffprobe";
    Found found;
    found.codec = text_of(member(*audio, "codec_name"));
    // GLib returns a newly allocated string that must be released with g_free, which the
    // unique_ptr does. Should it return null, the codec name is kept as it was read.
    if (std::unique_ptr<gchar, decltype(&g_free)> down(
            g_utf8_strdown(found.codec.data(), static_cast<gssize>(found.codec.size())), &g_free);
        down)
        found.codec = down.get();
    found.sample_rate = whole_number(member(*audio, "sample_rate"), "sample rate");
    found.channels = whole_number(member(*audio, "channels"), "channel count");

    const json& format = member(root, "format");
    // The container's duration comes first and the audio stream's is used only when the container
    // gives none or an empty text. Both are held by reference into parsed.
    const json* reported = &member(format, "duration");
    if (absent_or_empty(*reported)) reported = &member(*audio, "duration");
    if (!absent_or_empty(*reported) && !(reported->is_string() && reported->get_ref<const std::string&>() == "N/A"))
        found.duration = real_number(*reported);

    add_tags(found.tags, member(format, "tags"));
    add_tags(found.tags, member(*audio, "tags"));  // a stream tag wins over a container tag

    // The callback captures streams by reference, which is sound because compare_found calls it
    // before returning. A cover shows up as a video stream with its attached_pic disposition set
    // to 1; a video stream without that flag does not count.
    return compare_found(std::move(check), found, extension, expected_seconds, expected, artwork_path, [&streams] {
        bool picture = false;
        for (const json& s : streams) {
            if (member(s, "codec_type") != "video") continue;
            const json& attached = member(member(s, "disposition"), "attached_pic");
            if (whole_number(attached, "picture disposition") == 1) picture = true;
        }
        if (!picture) throw kerv::IoError(NO_PICTURE);
    });
}

// FLAC and WAV: the file's own metadata, read in this process (file_header), compared exactly as
// the probe method compares ffprobe's report. The embedded cover must also be the sidecar's
// image, byte for byte (ffmpeg copies the picture without re-encoding it).
OutputCheck in_process_method(OutputCheck check, const std::string& path, const std::string& extension,
                              double expected_seconds, const std::vector<std::pair<std::string, std::string>>& expected,
                              const std::optional<std::string>& artwork_path) {
    // Reading happens before any comparison, and facts must stay alive until compare_found
    // returns, since the callback refers to its pictures.
    const file_header::HeaderFacts facts = file_header::read_header(path, extension);
    check.method = facts.reader;
    Found found;
    found.codec = facts.codec;
    found.sample_rate = facts.sample_rate;
    found.channels = facts.channels;
    found.duration = facts.duration;
    // Every value as ffprobe would show it; a name given twice keeps its values in file order
    // joined by ";" (so a second, different title never passes as the first).
    std::map<std::string, std::vector<std::string>> values;
    std::vector<std::string> order;
    for (const auto& [name, value] : facts.tags) {
        const std::string key = _normal_tag_key(name);
        auto& list = values[key];
        // A value is always pushed the first time a key is seen, so an empty list here marks a new
        // key and each key enters order once.
        if (list.empty()) order.push_back(key);
        const std::string text = text_of(value);
        // Equal values for one key are kept once: titles "A" and "A" give "A", which matches an
        // expected "A". Titles "A" and "B" give "A;B", which does not.
        if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
    }
    for (const auto& key : order) found.tags[key] = join(values[key], ";");

    return compare_found(std::move(check), found, extension, expected_seconds, expected, artwork_path,
                         [&facts, &artwork_path] {
                             // artwork_path is dereferenced below without a test; compare_found
                             // calls this only when the path is set and not empty.
                             if (facts.pictures.empty()) throw kerv::IoError(NO_PICTURE);
                             // The hash is taken once and compared with each embedded picture. One
                             // picture that agrees in both digest and byte count is enough; if no
                             // digest is returned for the sidecar, nothing can match and the
                             // mismatch is thrown.
                             const auto cover = file_header::file_sha256(*artwork_path, file_header::MAX_BLOCK_BYTES);
                             for (const auto& picture : facts.pictures)
                                 if (cover && picture.sha256 == cover->first && picture.bytes == cover->second) return;
                             throw kerv::IoError(
                                 "Embedded album artwork does not match the album artwork sidecar");
                         });
}

OutputCheck fallback_method(OutputCheck check, const std::string& path, const std::string& extension,
                            const std::vector<std::pair<std::string, std::string>>& expected,
                            const std::optional<std::string>& artwork_path, const VerifyTimeouts& timeouts) {
    const std::string ffmpeg = encoder::_ffmpeg_path();
    const std::string input = encoder::file_argument(path);
    // Decodes the whole first audio stream and discards the samples, so the exit status and stderr
    // are the evidence. Stdout is not captured because nothing in it is needed.
    const auto decode = run_program(
        {ffmpeg, "-hide_banner", "-loglevel", "error", "-i", input, "-map", "0:a:0", "-f", "null", "-"},
        timeouts.decode, false);
    if (decode.timed_out)
        throw kerv::IoError("Encoded file failed full decode verification: ffmpeg did not finish within " +
                            seconds_text(timeouts.decode) + ".");
    if (decode.exit_code != 0 || decode.term_signal != 0) {
        const std::string err = trimmed(wxg::_text_bytes(decode.stderr_text));
        throw kerv::IoError("Encoded file failed full decode verification: " +
                            (err.empty() ? std::string("unknown ffmpeg error") : err));
    }
    check.method = "ffmpeg fallback";

    // Ogg Vorbis keeps its tags with the audio stream, not with the container.
    const std::string source = extension == "ogg" ? "0:s:a:0" : "0";
    const auto dump = run_program(
        {ffmpeg, "-hide_banner", "-loglevel", "error", "-i", input, "-map_metadata", source, "-f", "ffmetadata", "-"},
        timeouts.probe, true);
    // A failed or timed-out dump is not an error, as the decode has already succeeded. It leaves
    // tags_verified at its earlier value and adds a warning, which marks the status as limited.
    if (!dump.timed_out && dump.exit_code == 0 && dump.term_signal == 0) {
        TagMap found;
        // _parse_ffmetadata already returns normalized keys, so they can be stored as they are and
        // looked up with _normal_tag_key.
        for (auto& [k, v] : _parse_ffmetadata(dump.stdout_text)) found[k] = v;
        std::vector<std::string> missing, incorrect;
        for (const auto& [key, value] : expected) {
            const auto it = found.find(_normal_tag_key(key));
            if (it == found.end()) missing.push_back(key);
            else if (!_compare_tag(value, it->second)) incorrect.push_back(key);
            else ++check.tags_verified;
        }
        if (!missing.empty() || !incorrect.empty())
            throw kerv::IoError("Encoded metadata verification failed (ffmpeg fallback): " +
                                (missing.empty() ? std::string() : "missing " + join(missing, ", ")) +
                                (incorrect.empty() ? std::string() : "; incorrect " + join(incorrect, ", ")));
    } else {
        check.warnings.push_back("text tags could not be independently inspected");
    }

    if (artwork_path && !artwork_path->empty()) {
        check_sidecar(*artwork_path);
        // This path checks the sidecar file only, and the text says so for formats that should
        // also carry the picture inside.
        check.artwork = embeds_cover(extension) ? "sidecar verified; embedded picture not independently inspected"
                                                : "sidecar verified";
    }
    // Typical results are "VERIFIED: full decode and 5 tag(s)" and "VERIFIED: full decode (limited
    // inspection)". The suffix must stay last and keep this exact spelling, because
    // compare_decoded_audio looks for it at the end of the status.
    check.status = "VERIFIED: full decode";
    if (check.tags_verified > 0) check.status += " and " + std::to_string(check.tags_verified) + " tag(s)";
    if (!check.warnings.empty()) check.status += " (limited inspection)";
    return check;
}

}  // namespace

// The ordered JSON type keeps the keys in the order assigned here. Unset duration, rate and
// channels are written as null rather than left out, so the set of keys is the same for every
// method. The results of the decoded-audio comparison appear only through the status text.
nlohmann::ordered_json to_json(const OutputCheck& c) {
    nlohmann::ordered_json j;
    j["status"] = c.status;
    j["method"] = c.method;
    j["size"] = c.size;
    j["duration"] = c.duration ? nlohmann::ordered_json(*c.duration) : nlohmann::ordered_json(nullptr);
    j["codec"] = c.codec;
    j["sample_rate"] = c.sample_rate ? nlohmann::ordered_json(*c.sample_rate) : nlohmann::ordered_json(nullptr);
    j["channels"] = c.channels ? nlohmann::ordered_json(*c.channels) : nlohmann::ordered_json(nullptr);
    j["tags_checked"] = c.tags_checked;
    j["tags_verified"] = c.tags_verified;
    j["artwork"] = c.artwork;
    j["warnings"] = c.warnings;
    return j;
}

namespace {

std::string crc_hex(uint32_t crc) {
    // Eight digits, zero padded and upper case: 255 becomes "000000FF". The buffer has ample room
    // for these and the terminator.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", crc);
    return buf;
}

}  // namespace

namespace {

// Whether a lossy file's decoded length is the accepted one as exactly as the codec gives it.
bool lossy_length_holds(const std::string& extension, int64_t expected, int64_t decoded) {
    // MP3 may decode to extra samples up to the limit but not to fewer: for 1000 expected samples,
    // 999 fails and 1000 passes. Any other lossy extension follows the Ogg rules below, exact from
    // a certain length on and with a tolerance in both directions for shorter audio.
    if (extension == "mp3") return decoded >= expected && decoded - expected <= MP3_EXTRA_SAMPLES;
    if (expected >= OGG_EXACT_FROM_SAMPLES) return decoded == expected;
    return std::llabs(decoded - expected) <= OGG_SAMPLE_TOLERANCE;
}

}  // namespace

void compare_decoded_audio(OutputCheck& check, const std::string& path, const std::string& extension,
                           int64_t pcm_bytes, const AcceptedAudio& accepted, std::chrono::milliseconds timeout,
                           const audio_decode::PcmSink& sink) {
    // Lossless formats must reproduce the accepted PCM exactly and are compared by byte count and
    // CRC32. The rest are compared by length and, when the accepted audio comes with a sketch, by
    // that sketch too.
    const bool lossy = !(extension == "flac" || extension == "wav");
    // A lossy file's decode is sketched as it comes, for the comparison with the accepted audio.
    std::optional<audio_sketch::Builder> sketch;
    if (lossy && accepted.sketch) sketch.emplace();
    // One decode serves both consumers: each chunk goes to the sketch first and then to the
    // caller's sink. The captured references remain valid because decode_pcm is called within this
    // function.
    const audio_decode::PcmSink feed = [&sketch, &sink](std::string_view pcm, audio_decode::SampleFormat format) {
        if (sketch) {
            if (format == audio_decode::SampleFormat::float32) sketch->add_float(pcm);
            else sketch->add_int16(pcm);
        }
        if (sink) sink(pcm, format);
    };
    const audio_decode::DecodedPcm pcm =
        audio_decode::decode_pcm(path, extension, timeout, sketch || sink ? feed : audio_decode::PcmSink{});
    const int64_t samples = pcm.stereo_samples();
    // One stereo sample of 16-bit PCM takes 4 bytes, so 176400 bytes are 44100 samples, or one
    // second at 44100 Hz.
    const int64_t expected_samples = pcm_bytes / 4;
    check.decoder = pcm.decoder;
    check.decoded_samples = samples;
    std::string said;
    if (!lossy) {
        // The CRC is stored before the test, but the file's SHA-256 only after it, so that a
        // recorded file hash belongs to a file whose audio matched.
        check.decoded_crc32 = pcm.crc32;
        if (pcm.bytes != pcm_bytes || pcm.crc32 != accepted.crc32)
            throw kerv::IoError("Encoded audio does not match the accepted audio: expected " +
                                std::to_string(pcm_bytes) + " bytes (CRC32 " + crc_hex(accepted.crc32) +
                                "), decoded " + std::to_string(pcm.bytes) + " bytes (CRC32 " + crc_hex(pcm.crc32) +
                                ")");
        said = " and decoded audio (CRC32 " + crc_hex(pcm.crc32) + ", " + std::to_string(samples) + " samples)";
        check.file_sha256 = pcm.file_sha256;
    } else {
        // A stereo sample is 4 bytes as int16 and 8 as float32. A decode that ends partway through
        // a sample is rejected even when the whole-sample count would be acceptable.
        const int64_t frame = pcm.format == audio_decode::SampleFormat::int16 ? 4 : 8;
        if (pcm.bytes % frame != 0 || !lossy_length_holds(extension, expected_samples, samples))
            throw kerv::IoError("Encoded audio length mismatch: expected " + std::to_string(expected_samples) +
                                " samples, decoded " + std::to_string(samples) + " samples");
        if (sketch) {
            // finish is called only after the decode has delivered all its chunks and the length
            // has been accepted. The comparison is stored in check before its verdict is tested.
            const audio_sketch::Comparison compared = audio_sketch::compare(*accepted.sketch, sketch->finish());
            check.lossy_comparison = compared;
            if (!compared.matches)
                throw kerv::IoError("Encoded audio does not match the accepted audio: " + compared.reason);
            said = " and decoded audio (" + std::to_string(samples) +
                   " samples; lossy, compared with the accepted audio by the waveform below 3 kHz and the level "
                   "below 13 kHz of every 93 ms block)";
        } else {
            said = " and decoded audio (" + std::to_string(samples) + " samples; lossy, length only)";
        }
    }
    static constexpr std::string_view limited = " (limited inspection)";
    std::string& status = check.status;
    // The new part goes in front of the suffix, so "VERIFIED: full decode (limited inspection)"
    // still ends with the limitation. The length test comes first because the subtraction is
    // unsigned and would wrap for a shorter status.
    if (status.size() >= limited.size() && status.compare(status.size() - limited.size(), limited.size(), limited) == 0)
        status.insert(status.size() - limited.size(), said);
    else
        status += said;
}

OutputCheck verify_output_file(const std::string& path, const encoder::TagMetadata& metadata,
                               const nlohmann::json& output_format, int64_t pcm_bytes,
                               const std::optional<std::string>& artwork_path, const VerifyTimeouts& timeouts,
                               const std::optional<AcceptedAudio>& accepted, const audio_decode::PcmSink& sink) {
    struct stat st{};
    // A missing file and an empty one are told apart here, before any reader is started, so the
    // error names the real cause.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        throw kerv::IoError("Encoded output file was not created: " + path);
    if (st.st_size <= 0) throw kerv::IoError("Encoded output file is empty: " + path);

    const std::string extension = encoder::get_format_settings(output_format).first;
    // The expected length comes from the number of PCM bytes given to the encoder, not from any
    // duration in the metadata.
    const double expected_seconds = static_cast<double>(pcm_bytes) / PCM_BYTES_PER_SECOND;
    const auto expected = _expected_tags_for_format(metadata, output_format);

    OutputCheck check;
    check.size = static_cast<int64_t>(st.st_size);
    check.tags_checked = static_cast<int64_t>(expected.size());

    // A cover the encode dropped (ffmpeg cannot decode it) is not looked for; the track's log
    // block says it was dropped.
    std::string dropped;
    // From here on the methods see cover instead of artwork_path. When it is unset they skip all
    // artwork checks, including the one on the sidecar.
    const std::optional<std::string> cover = encoder::embeddable_cover(artwork_path, &dropped);
    // The in-process reader comes first and needs no external program. ffprobe is searched for
    // only for the other formats, and ffmpeg is used only when it is not found; a failure inside
    // one method is thrown and does not lead on to the next.
    if (file_header::reads_in_process(extension))
        check = in_process_method(std::move(check), path, extension, expected_seconds, expected, cover);
    else if (const auto ffprobe = _find_ffprobe())
        check = probe_method(std::move(check), *ffprobe, path, extension, expected_seconds, expected, cover,
                             timeouts);
    else
        check = fallback_method(std::move(check), path, extension, expected, cover, timeouts);
    // This has to follow the method call, which replaces check as a whole.
    if (!cover && artwork_path && !artwork_path->empty())
        check.artwork = "dropped, the cover image cannot be embedded (" + dropped + ")";
    // The sink is fed only through this call, so it receives nothing when no accepted audio is
    // given.
    if (accepted) compare_decoded_audio(check, path, extension, pcm_bytes, *accepted, timeouts.decode, sink);
    return check;
}

std::optional<std::string> _find_ffprobe() {
    // Any exception during the search counts as not found, so verification goes on with the ffmpeg
    // fallback instead of failing.
    try {
        for (const char* name : {"ffprobe", "ffprobe.exe"})
            if (auto found = kerv_process::find_program(name)) return found->string();
    } catch (...) {
    }
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> _expected_tags_for_format(const encoder::TagMetadata& metadata,
                                                                           const nlohmann::json& output_format) {
    const std::string extension = encoder::get_format_settings(output_format).first;
    std::vector<std::string> keys;
    if (extension == "wav") {
        keys.assign(std::begin(WAV_TAG_KEYS), std::end(WAV_TAG_KEYS));
    } else {
        // The kerv_pre_emphasis key is left out of the expected tags, so its presence or value in
        // the file does not affect the result.
        for (const char* key : encoder::TAG_KEYS)
            if (std::string_view(key) != "kerv_pre_emphasis") keys.emplace_back(key);
    }
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& key : keys) {
        const json& value = member(metadata, key.c_str());
        // The encoder was given encoder::tag_text of the value; that is what must read back.
        std::string text = trimmed(encoder::tag_text(value));
        // Keys whose text is empty after trimming are dropped. They count neither as checked nor
        // as missing, and the remaining pairs keep the order of the key list.
        if (!text.empty()) out.emplace_back(key, std::move(text));
    }
    return out;
}

// Keeps ASCII letters, lowered, and digits, and drops everything else: "Album Artist",
// "album_artist" and "ALBUMARTIST" all become "albumartist". A name with no such character becomes
// the empty key. The ranges are tested by hand, so the locale has no influence.
std::string _normal_tag_key(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
    }
    return out;
}

bool _compare_tag(std::string_view expected, std::string_view actual) {
    // Only surrounding whitespace is forgiven: "Blue " equals "Blue", but "blue" does not.
    return kerv::textutil::strip(expected) == kerv::textutil::strip(actual);
}

std::vector<std::pair<std::string, std::string>> _parse_ffmetadata(std::string_view raw) {
    const std::string text = wxg::_text_bytes(raw);
    // The map holds the last value given for a key, while order remembers where the key first
    // appeared; the result combines the two.
    std::map<std::string, std::string> found;
    std::vector<std::string> order;
    size_t at = 0;
    while (at < text.size()) {
        // One logical line: a backslash takes the next character literally, a line break too.
        std::string name, value;
        // Characters go to the name until the first unescaped equals sign, then to the value.
        // Later equals signs stay in the value, so "title=A=B" gives "A=B".
        std::string* into = &name;
        bool seen_equals = false;
        std::string first_chars;  // the line as written, for the comment and section tests
        for (; at < text.size(); ++at) {
            const char c = text[at];
            // An escaped character joins the text without being interpreted: "title=A\;B" gives
            // "A;B". A backslash as the very last character has nothing to escape and is kept
            // literally.
            if (c == '\\' && at + 1 < text.size()) {
                *into += text[++at];
                // Only the backslash is recorded for an escaped pair, so a line that begins with
                // an escaped semicolon or hash is not mistaken for a comment.
                first_chars += '\\';
                continue;
            }
            if (c == '\n' || c == '\r') {
                ++at;
                // A carriage return followed by a line feed is consumed as one break. Advancing
                // past the break also ensures that the outer loop moves on at an empty line.
                if (c == '\r' && at < text.size() && text[at] == '\n') ++at;
                break;
            }
            first_chars += c;
            if (c == '=' && !seen_equals) {
                seen_equals = true;
                into = &value;
                continue;
            }
            *into += c;
        }
        const std::string line = trimmed(first_chars);
        // Section headings such as "[STREAM]" contain no equals sign and are dropped by the last
        // test.
        if (line.empty() || line[0] == ';' || line[0] == '#' || !seen_equals) continue;
        const std::string key = _normal_tag_key(trimmed(name));
        // The lookup must come before the assignment below, which inserts the key.
        if (!found.count(key)) order.push_back(key);
        found[key] = trimmed(value);
    }
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& key : order) out.emplace_back(key, found[key]);
    return out;
}

std::string quoted_form(std::string_view raw) { return archive_manifest::quoted_text(std::string(raw)); }

}  // namespace verify_output
