/*
 * Turns an output format, a tag map and a cover path into the ffmpeg arguments that encode one
 * track, and decides beforehand whether the cover is fit to embed. FLAC and MP3 take the image
 * file as a second ffmpeg input. Ogg instead takes a metadata file, whose text
 * ogg_cover_ffmetadata makes from the image by way of ogg_picture_tag and base64, so that file has
 * to be written before ffmpeg is started with the command. embeddable_cover has
 * cover_decode_problem run ffmpeg on the image and keeps each verdict in a mutex-guarded map
 * shared by all callers; a failing cover is also cleared from the global state and the artwork
 * store.
 */
#include "output/encoder.h"

#include <array>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>

#include "core/errors.h"
#include "core/fsutil.h"
#include "core/kerv_metadata_cache.h"
#include "core/kerv_paths.h"
#include "core/kerv_process.h"
#include "core/wxg.h"
#include "output/output_format.h"

namespace encoder {

namespace {

// Limit for reading a cover, shared by the Ogg metadata file and the decode check, so that both
// accept the same images.
constexpr std::size_t kMaxCoverBytes = 64u * 1024u * 1024u;

// Every three bytes become four characters of six bits each. A remainder of one or two bytes is
// filled with zero bits and padded with "=": the single byte "M" (0x4D) gives the indexes 19 and
// 16, so "TQ==". Empty input gives an empty string.
std::string base64(std::string_view data) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        // The cast to unsigned char comes first because a plain char may be signed: a byte such as
        // 0xFF would otherwise widen to a negative number and spoil the neighbouring bits.
        const uint32_t v = (uint32_t{static_cast<unsigned char>(data[i])} << 16) |
                           (uint32_t{static_cast<unsigned char>(data[i + 1])} << 8) |
                           uint32_t{static_cast<unsigned char>(data[i + 2])};
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t rest = data.size() - i;
    if (rest > 0) {
        uint32_t v = uint32_t{static_cast<unsigned char>(data[i])} << 16;
        if (rest == 2) v |= uint32_t{static_cast<unsigned char>(data[i + 1])} << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Appends most significant byte first, the order the picture block uses for all its numbers.
void put_be32(std::string& out, uint32_t v) {
    out += static_cast<char>((v >> 24) & 0xFF);
    out += static_cast<char>((v >> 16) & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
    out += static_cast<char>(v & 0xFF);
}

// Does no bounds check: the caller makes sure that at + 1 lies inside the text, and at + 3 for
// be32.
uint32_t be16(std::string_view s, std::size_t at) {
    return (uint32_t{static_cast<unsigned char>(s[at])} << 8) | static_cast<unsigned char>(s[at + 1]);
}

uint32_t be32(std::string_view s, std::size_t at) { return (be16(s, at) << 16) | be16(s, at + 2); }

struct ImageFacts {
    std::string mime;
    uint32_t width = 0, height = 0, depth = 0;  // 0 where the image does not tell
};

// PNG: the IHDR chunk that must come first. Bits per pixel from bit depth and colour type.
ImageFacts png_facts(std::string_view s) {
    ImageFacts f{"image/png"};
    // 26 bytes reach just past the colour type at offset 25. A shorter or differently ordered file
    // is not refused here; its numbers stay 0.
    if (s.size() >= 26 && s.substr(12, 4) == "IHDR") {
        f.width = be32(s, 16);
        f.height = be32(s, 20);
        const uint32_t bit_depth = static_cast<unsigned char>(s[24]);
        const int colour_type = static_cast<unsigned char>(s[25]);
        // Channels by colour type: 2 is RGB, 4 grey with alpha, 6 RGB with alpha, and the rest
        // count as one. RGBA at 8 bits per channel thus gives a depth of 32.
        const uint32_t channels = colour_type == 2 ? 3 : colour_type == 4 ? 2 : colour_type == 6 ? 4 : 1;
        f.depth = colour_type == 3 ? 24 : bit_depth * channels;  // a palette holds RGB entries
    }
    return f;
}

// JPEG: the first start-of-frame segment, found by walking the segments from the start.
ImageFacts jpeg_facts(std::string_view s) {
    ImageFacts f{"image/jpeg"};
    // Skips the two-byte start marker, which ogg_picture_tag has already matched.
    std::size_t at = 2;
    while (at + 4 <= s.size()) {
        if (static_cast<unsigned char>(s[at]) != 0xFF) break;
        const int marker = static_cast<unsigned char>(s[at + 1]);
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
            at += 2;
            continue;
        }
        // The length counts its own two bytes but not the marker, hence the step of 2 + length
        // below: a segment at 2 with length 16 is followed by one at 20.
        const uint32_t length = be16(s, at + 2);
        // The range 0xC0 to 0xCF also holds three markers that are no frame headers: 0xC4 (Huffman
        // tables), 0xC8 (reserved) and 0xCC (arithmetic coding). Reading those as a frame would
        // give nonsense sizes.
        const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        // The component count at offset 9 is the last byte read, so ten bytes from the marker must
        // be there. Three components of 8 bits give a depth of 24.
        if (sof && length >= 8 && at + 10 <= s.size()) {
            const uint32_t precision = static_cast<unsigned char>(s[at + 4]);
            f.height = be16(s, at + 5);
            f.width = be16(s, at + 7);
            f.depth = precision * static_cast<unsigned char>(s[at + 9]);
            break;
        }
        // A length below 2 cannot even cover its own field, so the place of the next segment is
        // unknown. The facts found so far, all 0, are returned.
        if (marker == 0xDA || length < 2) break;  // image data: no frame header before it
        at += 2 + length;
    }
    return f;
}

}  // namespace

std::pair<std::string, std::optional<std::string>> get_format_settings(const nlohmann::json& output_format) {
    const std::string f = output_format::normalize_output_format(output_format);
    if (f == "mp3 (128)") return {"mp3", "128k"};
    if (f == "mp3 (320)") return {"mp3", "320k"};
    if (f == "wav" || f == "flac" || f == "ogg") return {f, std::nullopt};
    throw std::invalid_argument("Unsupported output format: " + f);
}

std::vector<std::pair<std::string, std::string>> get_encoding_metadata(const nlohmann::json& output_format) {
    const std::string f = output_format::normalize_output_format(output_format);
    // The sample rate is fixed because build_ffmpeg_command passes "-ar 44100" for the input and
    // asks for no other rate.
    auto row = [](const char* format, const char* bitrate) {
        return std::vector<std::pair<std::string, std::string>>{{"encoded_format", format},
                                                                {"encoded_bitrate", bitrate},
                                                                {"encoded_samplerate", "44100"},
                                                                {"encoder", "KervCDVizoro"}};
    };
    // 44100 samples x 16 bits x 2 channels = 1,411,200 bits per second.
    if (f == "wav") return row("WAV (PCM 16-bit)", "1411 kbps");
    if (f == "ogg") return row("OGG Vorbis", "VBR");
    if (f == "flac") return row("FLAC (lossless)", "Lossless");
    if (f.rfind("mp3", 0) == 0) return row("MP3", f.find("128") != std::string::npos ? "128 kbps" : "320 kbps");
    return {};
}

std::string _ffmpeg_path() {
    try {
        for (const char* name : {"ffmpeg", "ffmpeg.exe"})
            if (auto found = kerv_process::find_program(name)) return found->string();
        // Reached only when neither name was found. The path is returned without a check that it
        // exists.
        return (kerv_paths::executable_dir() / "ffmpeg" / "ffmpeg").string();
    } catch (...) {
        return "ffmpeg/ffmpeg";  // a relative path that names no program: starting it fails
    }
}

std::string tag_text(const nlohmann::json& value) {
    // A NUL would end the argument: the file would hold a cut value and its check would fail.
    std::string text = wxg::_text_bytes(wxg::_text(value));
    std::erase(text, '\0');
    return text;
}

std::string file_argument(const std::string& path) {
    if (path.empty() || path.front() == '/') return path;
    return "./" + path;
}

std::vector<std::string> build_ffmpeg_command(const TagMetadata& metadata, const nlohmann::json& output_format,
                                              const std::string& temp_path,
                                              const std::optional<std::string>& artwork_path,
                                              const std::optional<std::string>& ogg_cover_file) {
    // Stands first so that an unsupported format throws before a path is looked up or an argument
    // made.
    const auto [container, bitrate] = get_format_settings(output_format);
    const bool artwork = artwork_path && !artwork_path->empty();

    // Raw PCM has no header, so its format, rate and channel count must stand before the "-i" they
    // describe. Standard input is opened first and is therefore input 0; a cover file added below
    // becomes input 1, which the "-map" values rely on.
    std::vector<std::string> cmd{_ffmpeg_path(), "-hide_banner", "-loglevel", "error", "-y",
                                 "-f",           "s16le",        "-ar",       "44100", "-ac",
                                 "2",            "-i",           "-"};
    if (artwork && (container == "flac" || container == "mp3")) {
        // ffmpeg reads "%d" in an image path as a frame-number pattern ("100%d Hits/cover.jpg"
        // would name no file): such a path is read as the one file it names.
        if (artwork_path->find('%') != std::string::npos)
            cmd.insert(cmd.end(), {"-f", "image2", "-pattern_type", "none"});
        // Once a "-map" is given ffmpeg stops choosing streams itself, so the audio has to be
        // mapped along with the picture. "copy" puts the image in as it is instead of encoding it
        // again.
        cmd.insert(cmd.end(), {"-i", file_argument(*artwork_path), "-map", "0:a:0", "-map", "1:v:0", "-c:v", "copy",
                               "-disposition:v:0", "attached_pic"});
    } else if (artwork && container == "ogg" && ogg_cover_file && !ogg_cover_file->empty()) {
        // "-map_metadata 1" takes the global tags from the second input, here the picture comment.
        // The "-metadata" arguments that follow are added to them.
        cmd.insert(cmd.end(), {"-f", "ffmetadata", "-i", file_argument(*ogg_cover_file), "-map", "0:a:0",
                               "-map_metadata", "1"});
    }
    // Metadata that is no object, such as null, gives no track tags; the encoder description tags
    // are still written.
    if (metadata.is_object()) {
        for (const char* key : TAG_KEYS) {
            const auto it = metadata.find(key);
            if (it == metadata.end() || it->is_null()) continue;
            // Null and empty text leave the key out altogether, while a number 0 is still written.
            if (it->is_string() && it->get_ref<const std::string&>().empty()) continue;
            cmd.push_back("-metadata");
            cmd.push_back(std::string(key) + "=" + tag_text(*it));
        }
    }
    for (const auto& [key, value] : get_encoding_metadata(output_format)) {
        cmd.push_back("-metadata");
        cmd.push_back(key + "=" + value);
    }
    // get_format_settings leaves the bitrate empty for the formats without a fixed one, and then
    // no "-b:a" appears.
    if (bitrate && (container == "mp3" || container == "ogg")) cmd.insert(cmd.end(), {"-b:a", *bitrate});
    // The container must be named because ffmpeg would otherwise guess it from the file name, and
    // a ".part" ending tells it nothing.
    cmd.insert(cmd.end(), {"-f", container, file_argument(temp_path)});
    return cmd;
}

std::string ffmetadata_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // The backslash is in the list too, or one already in the text would be read as the start
        // of an escape. "a=b;c" becomes "a\=b\;c".
        if (c == '=' || c == ';' || c == '#' || c == '\\' || c == '\n') out += '\\';
        out += c;
    }
    return out;
}

std::string ogg_picture_tag(std::string_view image, const std::string& path_for_messages) {
    ImageFacts facts;
    // The leading bytes decide the type, not the file name, so a PNG saved as ".jpg" still gets
    // the right MIME type.
    if (image.size() >= 8 && image.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) facts = png_facts(image);
    else if (image.size() >= 3 && image.substr(0, 3) == "\xFF\xD8\xFF") facts = jpeg_facts(image);
    else throw kerv::IoError("Album artwork is not a JPEG or PNG image: " + path_for_messages);
    // The block stores the image size in 32 bits; a larger size would be cut by the cast below.
    if (image.size() > UINT32_MAX) throw kerv::IoError("Album artwork is too large: " + path_for_messages);

    std::string block;
    // 32 is the room for the eight four-byte numbers written below. A reader finds each field from
    // the lengths before it, so the order of these writes is fixed.
    block.reserve(32 + facts.mime.size() + image.size());
    put_be32(block, 3);  // front cover
    put_be32(block, static_cast<uint32_t>(facts.mime.size()));
    block += facts.mime;
    put_be32(block, 0);  // no description
    put_be32(block, facts.width);
    put_be32(block, facts.height);
    put_be32(block, facts.depth);
    put_be32(block, 0);  // colours used: only for palette images, and unknown here
    put_be32(block, static_cast<uint32_t>(image.size()));
    block += image;
    return base64(block);
}

std::string ogg_cover_ffmetadata(const std::string& artwork_path) {
    const std::string image = kerv::fsutil::read_file(artwork_path, kMaxCoverBytes);
    // The first line is the signature by which ffmpeg knows the format. Only the value is escaped:
    // Base64 may end in "=", while the "=" after the key has to stay a separator.
    return ";FFMETADATA1\n" + std::string(OGG_PICTURE_TAG) + "=" +
           ffmetadata_escape(ogg_picture_tag(image, artwork_path)) + "\n";
}

std::optional<std::string> cover_decode_problem(std::string_view image) {
    std::string file;
    try {
        file = kerv::fsutil::write_temp_file("kerv-cover-", image);
    } catch (const std::exception&) {
        return std::nullopt;  // nowhere to check it: the encode will tell
    }
    kerv_process::RunOptions options;
    options.timeout = std::chrono::seconds(60);
    // A timeout must come back as a result: thrown, it would land in the catch below, which clears
    // the reason and so lets the cover through.
    options.throw_on_timeout = false;
    std::optional<std::string> problem;
    try {
        // One frame decoded to a checksum line: a picture ffmpeg can read gives exactly that.
        const kerv_process::RunResult result = kerv_process::run(
            {_ffmpeg_path(), "-hide_banner", "-v", "error", "-i", file_argument(file), "-map", "0:v:0", "-frames:v",
             "1", "-f", "framecrc", "-"},
            options);
        // The exit code alone is not enough, since ffmpeg can succeed without giving a frame.
        // Output lines starting with "#" are the header of the checksum format, so only another
        // non-empty line counts as a picture.
        bool frame = false;
        std::string_view out = result.stdout_text;
        while (!out.empty()) {
            const std::size_t lf = out.find('\n');
            const std::string_view line = out.substr(0, lf);
            if (!line.empty() && line.front() != '#') frame = true;
            // The last line may lack a line break; without this exit remove_prefix would be given
            // a position past the end.
            if (lf == std::string_view::npos) break;
            out.remove_prefix(lf + 1);
        }
        if (result.timed_out) {
            problem = "ffmpeg did not finish reading it";
        } else if (result.exit_code != 0 || !frame) {
            // Its first complaint, without the "[png @ 0x...] " of the part that made it.
            std::string why = wxg::_text_bytes(result.stderr_text);
            // For example, "[png @ 0x55] Invalid data" followed by more lines is shortened to
            // "Invalid data".
            why = why.substr(0, why.find('\n'));
            if (!why.empty() && why.front() == '[')
                if (const std::size_t end = why.find("] "); end != std::string::npos) why.erase(0, end + 2);
            while (!why.empty() && (why.back() == '\r' || why.back() == ' ')) why.pop_back();
            problem = why.empty() ? std::string("ffmpeg found no picture in it") : "ffmpeg cannot read it: " + why;
        }
    } catch (const std::exception&) {
        problem.reset();  // ffmpeg could not be run: the encode will tell
    }
    std::error_code ec;
    // The error code version does not throw, so a failed clean-up cannot replace the verdict.
    std::filesystem::remove(file, ec);
    return problem;
}

std::optional<std::string> embeddable_cover(const std::optional<std::string>& artwork_path, std::string* why) {
    if (!artwork_path || artwork_path->empty()) return artwork_path;
    namespace fs = std::filesystem;
    const fs::path path(*artwork_path);

    // The verdict on each cover file of this run, while the file is as it was checked. A file
    // removed by its drop stays dropped.
    struct Verdict {
        // Size and modification time stand for the content: when either differs from the file on
        // disk, the verdict no longer applies.
        std::uintmax_t size = 0;
        fs::file_time_type modified;
        std::optional<std::string> problem;
        bool removed = false;
    };
    static std::mutex mutex;
    static std::map<std::string, Verdict> verdicts;
    // Held through the whole check, the ffmpeg run included. A second thread asking for the same
    // cover waits and then finds the verdict, so the dropping steps and the message are not done
    // twice.
    std::lock_guard lock(mutex);

    std::error_code ec;
    const bool present = fs::is_regular_file(path, ec);
    const std::uintmax_t size = present ? fs::file_size(path, ec) : 0;
    const fs::file_time_type modified = present ? fs::last_write_time(path, ec) : fs::file_time_type();
    const auto known = verdicts.find(*artwork_path);
    std::optional<std::string> problem;
    // A verdict whose file was removed holds only while the path stays empty: a new file there is
    // judged afresh. Other verdicts need the file present with the same size and time.
    if (known != verdicts.end() && (known->second.removed ? !present
                                                          : present && known->second.size == size &&
                                                                known->second.modified == modified)) {
        problem = known->second.problem;
    } else if (!present || size == 0) {
        // No verdict is stored here or on a failed read, so a later call looks at the file again.
        return artwork_path;  // nothing to judge: the encode or the sidecar check tells
    } else {
        std::string image;
        try {
            image = kerv::fsutil::read_file(path, kMaxCoverBytes);
        } catch (const std::exception&) {
            return artwork_path;  // unreadable: the encode tells
        }
        problem = cover_decode_problem(image);
        // Size and time were taken before the read. If the file changed in between, they will not
        // match next time and the new content gets its own check.
        Verdict verdict{size, modified, problem, false};
        if (problem) {
            // Not to be met again: neither later in this rip nor from the artwork store.
            const std::shared_ptr<const wxg::CoverArt> art = g.cover_art();
            // Ownership is decided by equal bytes, not by the path: only a file holding the very
            // image in the global state counts as written by the rip.
            const bool ours = art && art->bytes == image;
            if (ours) g.clear_cover_art();
            try {
                std::string ext = path.extension().string();
                // extension() includes the dot, so ".jpg" becomes "jpg"; a name without an
                // extension stays empty.
                if (!ext.empty()) ext.erase(0, 1);
                const auto stored = kerv_metadata_cache::artwork_path(g.musicbrainz_releaseid, ext);
                // The stored copy goes only when it is the same image byte for byte; another cover
                // stored for this release is kept.
                if (stored && kerv::fsutil::read_file(*stored, kerv_metadata_cache::MAX_ARTWORK_BYTES) == image)
                    fs::remove(*stored, ec);
            } catch (const std::exception&) {
                // No stored copy to remove.
            }
            // The sidecar the rip wrote from this cover goes too; a file of the user's stays.
            if (ours && fs::remove(path, ec)) verdict.removed = true;
            std::printf("Album artwork dropped: the cover %s cannot be embedded (%s); the rip goes on without "
                        "it.\n",
                        artwork_path->c_str(), problem->c_str());
            std::fflush(stdout);
        }
        // Good covers are recorded as well, which spares the ffmpeg run for the next tracks.
        // Assignment replaces an outdated verdict for the same path.
        verdicts[*artwork_path] = verdict;
    }
    if (!problem) return artwork_path;
    // Set for remembered verdicts too, so each caller learns the reason although the message is
    // printed once. It is left untouched when the cover is kept.
    if (why) *why = *problem;
    return std::nullopt;
}

}  // namespace encoder
