// The re-tags: the copy of a track file with its REPLAYGAIN tags (a FLAC file written here; an MP3
// or Ogg file by ffmpeg, on its own or in a group of one run), the checks that the copy is
// faithful, and the rename that puts it in place.
#include "output/replaygain.h"

#include <functional>
#include <memory>
#include <system_error>
#include <utility>

#include "core/errors.h"
#include "core/fsutil.h"
#include "core/kerv_process.h"
#include "core/textutil.h"
#include "core/wxg.h"
#include "output/encoder.h"
#include "output/flac_copy.h"
#include "output/replaygain_internal.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace replaygain {
namespace {

// Every tag of the file's format and streams as ffprobe reports them, keys in upper case.
// nullopt when ffprobe fails or answers something that is not the expected JSON.
std::optional<std::vector<std::pair<std::string, std::string>>> probe_tags(const fs::path& ffprobe,
                                                                           const fs::path& file) {
    const auto r = run_tool({ffprobe.string(), "-v", "error", "-show_entries", "format_tags:stream_tags", "-of", "json",
                             ffmpeg_path_arg(file)});
    if (!succeeded(r)) return std::nullopt;
    const auto doc = kerv::textutil::parse_stored_json(r.stdout_text);
    if (!doc || !doc->is_object()) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> tags;
    auto collect = [&tags](const json& holder) {
        if (!holder.is_object()) return;
        auto it = holder.find("tags");
        if (it == holder.end() || !it->is_object()) return;
        for (auto t = it->begin(); t != it->end(); ++t) {
            std::string key = t.key();
            for (char& c : key) {
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            }
            if (t->is_string()) tags.emplace_back(std::move(key), t->get<std::string>());
        }
    };
    if (auto f = doc->find("format"); f != doc->end()) collect(*f);
    if (auto s = doc->find("streams"); s != doc->end() && s->is_array()) {
        for (const auto& stream : *s) collect(stream);
    }
    return tags;
}

std::vector<std::pair<std::string, std::string>> tag_values(const ReplayGainMeasurement& track_rg,
                                                            const std::optional<ReplayGainMeasurement>& album_rg) {
    std::vector<std::pair<std::string, std::string>> out{
        {"REPLAYGAIN_TRACK_GAIN", _gain_text(track_rg.gain_db)},
        {"REPLAYGAIN_TRACK_PEAK", _peak_text(track_rg.peak)},
    };
    if (album_rg) {
        out.emplace_back("REPLAYGAIN_ALBUM_GAIN", _gain_text(album_rg->gain_db));
        out.emplace_back("REPLAYGAIN_ALBUM_PEAK", _peak_text(album_rg->peak));
    }
    return out;
}

// The option that sets a tag of the copy. Ogg Vorbis keeps its tags on the audio stream, where
// the copy brings the file's own (older REPLAYGAIN values included) and where they win over a file
// tag: the values are set on that stream.
const char* metadata_option(const fs::path& path) {
    return lower_extension(path) == "ogg" ? "-metadata:s:a:0" : "-metadata";
}

}  // namespace

fs::path _retag_temp_path(const fs::path& path, const std::string& ext) {
    return fs::path(path.string() + ".replaygain." + ext);
}

std::vector<std::string> _retag_command(const fs::path& path, const fs::path& temp,
                                        const ReplayGainMeasurement& track_rg,
                                        const std::optional<ReplayGainMeasurement>& album_rg,
                                        const std::optional<fs::path>& ogg_picture) {
    std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", ffmpeg_path_arg(path)};
    // The audio keeps its own tags (stream copy); the picture comment comes from the file, as the
    // encoder wrote it.
    if (ogg_picture)
        argv.insert(argv.end(), {"-f", "ffmetadata", "-i", ffmpeg_path_arg(*ogg_picture), "-map", "0:a", "-c", "copy",
                                 "-map_metadata", "1"});
    else argv.insert(argv.end(), {"-map", "0", "-c", "copy"});
    for (const auto& [key, value] : tag_values(track_rg, album_rg)) {
        argv.push_back(metadata_option(path));
        argv.push_back(key + "=" + value);
    }
    // The copy's muxer is the original's: the output is a descriptor path, which names none.
    argv.insert(argv.end(), {"-f", lower_extension(path), ffmpeg_path_arg(temp)});
    return argv;
}

bool _has_picture_stream(const std::string& fingerprint) {
    // One line "<index>,<type>,SHA256=<hex>" a stream; "v" is a video (here: picture) stream.
    std::string_view rest = fingerprint;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        const auto comma = line.find(',');
        if (comma != std::string_view::npos && line.substr(comma).starts_with(",v,")) return true;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return false;
}

std::optional<std::string> _ogg_picture_ffmetadata(const fs::path& file) {
    const auto r = run_tool({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-i", ffmpeg_path_arg(file),
                             "-map", "0:v:0", "-c", "copy", "-f", "image2pipe", "-"});
    if (!succeeded(r) || r.stdout_text.empty()) return std::nullopt;
    try {
        return ";FFMETADATA1\n" + std::string(encoder::OGG_PICTURE_TAG) + "=" +
               encoder::ffmetadata_escape(encoder::ogg_picture_tag(r.stdout_text, file.string())) + "\n";
    } catch (const kerv::IoError&) {
        return std::nullopt;  // no JPEG or PNG image
    }
}

// The two halves of the copy check, so that they can run side by side.
// The copy's packets are the original's (nullopt: the original's fingerprint could not be taken,
// so nothing can be proven and the copy is refused).
bool packets_match(const std::optional<std::string>& original_fingerprint, const fs::path& copy) {
    if (!original_fingerprint) return false;
    const auto after = _packet_fingerprint(copy);
    return after && *after == *original_fingerprint;
}

// The copy carries every tag just written with exactly its value. Without ffprobe (`ffprobe`
// nullopt) the tags cannot be read back; the packets alone prove that nothing of the recording is
// lost, which is what matters before the original is replaced.
bool tags_match(const std::optional<fs::path>& ffprobe, const fs::path& copy, const ReplayGainMeasurement& track_rg,
                const std::optional<ReplayGainMeasurement>& album_rg) {
    if (!ffprobe) return true;
    const auto tags = probe_tags(*ffprobe, copy);
    if (!tags) return false;
    for (const auto& [key, value] : tag_values(track_rg, album_rg)) {
        bool found = false;
        for (const auto& [k, v] : *tags) found = found || (k == key && v == value);
        if (!found) return false;
    }
    return true;
}

bool is_retagged_kind(const fs::path& path) {
    const std::string ext = lower_extension(path);
    return ext == "flac" || ext == "mp3" || ext == "ogg";
}

// A FLAC copy is checked by reading both files here (flac_copy); the other containers through the
// packet fingerprint and ffprobe's view of the tags.
bool is_flac(const fs::path& path) { return lower_extension(path) == "flac"; }

// Whether the copy check needs the original's packet fingerprint.
bool needs_fingerprint(const fs::path& path) { return is_retagged_kind(path) && !is_flac(path); }

bool flac_copy_matches(const fs::path& original, const fs::path& copy, const ReplayGainMeasurement& track_rg,
                       const std::optional<ReplayGainMeasurement>& album_rg, std::string* copy_sha256,
                       std::string* original_sha256) {
    return flac_copy::is_faithful_copy(original, copy, tag_values(track_rg, album_rg), copy_sha256, original_sha256);
}

fs::path retag_temp_path(const fs::path& path) { return _retag_temp_path(path, lower_extension(path)); }

namespace {

// Why a run that made no copy failed: ffmpeg's own first line of error text, else its status.
std::string run_failure(const kerv_process::RunResult& r) {
    if (r.timed_out) return "ffmpeg did not finish in time";
    std::string_view text = kerv::textutil::strip(r.stderr_text);
    text = kerv::textutil::strip(text.substr(0, text.find('\n')));
    if (!text.empty()) return "ffmpeg could not copy it: " + wxg::_text_bytes(std::string(text.substr(0, 300)));
    if (r.term_signal != 0) return "ffmpeg was ended by signal " + std::to_string(r.term_signal);
    return "ffmpeg ended with exit code " + std::to_string(r.exit_code);
}

// The Ogg picture comment of `path` in a private temporary ffmetadata file, removed with this
// object; no file when `path` has no picture stream (by its fingerprint) or is no Ogg file.
class OggPicture {
public:
    OggPicture(const fs::path& path, const std::optional<std::string>& fingerprint) {
        if (lower_extension(path) != "ogg" || !fingerprint || !_has_picture_stream(*fingerprint)) return;
        needed_ = true;
        const auto text = _ogg_picture_ffmetadata(path);
        if (!text) return;
        file_ = kerv::fsutil::write_temp_file("kerv-picture-", *text);
    }
    ~OggPicture() {
        if (file_) remove_quietly(*file_);
    }
    OggPicture(const OggPicture&) = delete;
    OggPicture& operator=(const OggPicture&) = delete;

    // The file has a picture that could not be read: no copy could keep it.
    bool missing() const { return needed_ && !file_; }
    const std::optional<fs::path>& file() const { return file_; }

private:
    bool needed_ = false;
    std::optional<fs::path> file_;
};

}  // namespace

namespace {

std::function<void(const fs::path&)> flac_copy_written;

// Creates the copy's file at `temp`, exclusively (NewFile); false, with `why` set, when it cannot.
bool create_copy(std::optional<kerv::fsutil::NewFile>& copy, const fs::path& temp, std::string& why) {
    try {
        copy.emplace(temp);
        return true;
    } catch (const kerv::OsError& e) {
        why = std::string("its copy could not be created: ") + e.what();
        return false;
    }
}

// Writes the re-tagged copy of a FLAC file at `temp` here, without ffmpeg (flac_copy): starting
// ffmpeg costs more than the copy, and the file is the same to every reader (the same blocks and
// frames, the comment with the new tags). Created as ffmpeg's copy is, exclusively; true when it
// was written whole and its name still holds it. Otherwise nothing is left at `temp` and `why`
// says what failed.
bool make_flac_copy(const fs::path& path, const fs::path& temp, const ReplayGainMeasurement& track_rg,
                    const std::optional<ReplayGainMeasurement>& album_rg, std::string& why) {
    bool ok = false;
    try {
        std::optional<kerv::fsutil::NewFile> copy;
        if (!create_copy(copy, temp, why)) return false;
        ok = flac_copy::write_retagged_copy(path, copy->fd(), tag_values(track_rg, album_rg), why);
        if (ok && flac_copy_written) flac_copy_written(temp);
        if (ok && !copy->named()) {
            ok = false;
            why = "its copy was moved or replaced while it was written";
        }
    } catch (...) {
        remove_quietly(temp);
        throw;
    }
    if (!ok) remove_quietly(temp);
    return ok;
}

}  // namespace

void _set_flac_copy_written_hook(std::function<void(const fs::path&)> hook) { flac_copy_written = std::move(hook); }

// Makes the re-tagged copy at `temp`: a FLAC file here (make_flac_copy), any other by ffmpeg. True
// when the copy was made and is still the file made for it. The copy is created here, exclusively
// (a copy left behind by a run that was killed, or anything planted under that name, is removed
// first rather than written through), and ffmpeg writes it through the inherited descriptor,
// never by name. On false or an exception nothing is left at `temp`, and `why` says what failed.
// `fingerprint` (the original's packets) tells whether an Ogg file carries a picture, which is
// then written again.
bool make_copy(const fs::path& path, const fs::path& temp, const ReplayGainMeasurement& track_rg,
               const std::optional<ReplayGainMeasurement>& album_rg, const std::optional<std::string>& fingerprint,
               std::string& why) {
    if (is_flac(path)) return make_flac_copy(path, temp, track_rg, album_rg, why);
    remove_quietly(temp);
    bool ok = false;
    try {
        const OggPicture picture(path, fingerprint);
        if (picture.missing()) {
            why = "its cover picture could not be read";
            return false;
        }
        std::optional<kerv::fsutil::NewFile> copy;
        if (!create_copy(copy, temp, why)) return false;
        const auto r = run_tool(_retag_command(path, copy->child_path(), track_rg, album_rg, picture.file()),
                                {copy->fd()});
        ok = succeeded(r) && copy->named();
        if (!ok) why = succeeded(r) ? "ffmpeg left no copy" : run_failure(r);
    } catch (...) {
        remove_quietly(temp);
        throw;
    }
    if (!ok) remove_quietly(temp);
    return ok;
}

// Makes the re-tagged copies of several files in one ffmpeg run: each input's streams and its own
// tags (not those of the first input, ffmpeg's default) go to its copy, with its REPLAYGAIN tags,
// exactly as the one-file command. True when ffmpeg succeeded and left every copy as a regular
// file; otherwise nothing is left at any copy's name.
bool make_copies(const std::vector<RetagFile>& files, const std::optional<ReplayGainMeasurement>& album_rg) {
    auto remove_all = [&files] {
        for (const RetagFile& f : files) remove_quietly(f.temp);
    };
    // Each copy is created here, exclusively, and written by ffmpeg through its descriptor.
    std::vector<std::unique_ptr<kerv::fsutil::NewFile>> copies;
    std::vector<int> fds;
    try {
        for (const RetagFile& f : files) {
            copies.push_back(std::make_unique<kerv::fsutil::NewFile>(f.temp));
            fds.push_back(copies.back()->fd());
        }
    } catch (const kerv::OsError&) {
        remove_all();
        return false;  // each file is tried on its own, which names the reason
    }
    std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
    for (const RetagFile& f : files) argv.insert(argv.end(), {"-i", ffmpeg_path_arg(f.path)});
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string n = std::to_string(i);
        argv.insert(argv.end(), {"-map", n, "-map_metadata", n, "-map_chapters", n, "-c", "copy"});
        for (const auto& [key, value] : tag_values(files[i].track_rg, album_rg)) {
            argv.push_back(metadata_option(files[i].path));
            argv.push_back(key + "=" + value);
        }
        argv.insert(argv.end(), {"-f", lower_extension(files[i].path), copies[i]->child_path()});
    }
    bool ok = false;
    try {
        ok = succeeded(run_tool(argv, fds));
        for (const auto& c : copies) ok = ok && c->named();
    } catch (...) {
        remove_all();
        throw;
    }
    if (!ok) remove_all();
    return ok;
}

// Puts the checked copy in the track file's place in one atomic rename.
// The copy must still be a regular file: a link put at its name never takes the file's place.
void replace_with_copy(const fs::path& temp, const fs::path& path) {
    std::error_code ec;
    kerv::fsutil::move_regular_file(temp, path, ec);
    if (ec) {
        remove_quietly(temp);
        throw kerv::OsError::from_errno(ec.value(), path.string());
    }
}

bool _retag_copy_is_faithful(const fs::path& original, const fs::path& copy, const ReplayGainMeasurement& track_rg,
                             const std::optional<ReplayGainMeasurement>& album_rg) {
    if (is_flac(original)) return flac_copy_matches(original, copy, track_rg, album_rg);
    return packets_match(_packet_fingerprint(original), copy) &&
           tags_match(kerv_process::find_program("ffprobe"), copy, track_rg, album_rg);
}

bool _write_replaygain_tags(const fs::path& path, const ReplayGainMeasurement& track_rg,
                            const std::optional<ReplayGainMeasurement>& album_rg, std::string* why) {
    std::string reason;
    if (!why) why = &reason;
    if (!is_retagged_kind(path)) {
        *why = "its format carries no ReplayGain tags";
        return false;
    }
    const fs::path temp = retag_temp_path(path);
    // The original's packets are taken before the copy is made: were the file changed in between,
    // the copy would not match and the file would be left as it is. A FLAC copy is compared with
    // the original itself, which likewise fails when the original changes.
    std::optional<std::string> original;
    if (needs_fingerprint(path)) original = _packet_fingerprint(path);
    if (!make_copy(path, temp, track_rg, album_rg, original, *why)) return false;
    bool ok = false;
    try {
        if (is_flac(path)) {
            ok = flac_copy_matches(path, temp, track_rg, album_rg);
            if (!ok) *why = AUDIO_DIFFERS;
        } else {
            ok = packets_match(original, temp);
            if (!ok) *why = AUDIO_DIFFERS;
            ok = ok && tags_match(kerv_process::find_program("ffprobe"), temp, track_rg, album_rg);
            if (!ok && why->empty()) *why = TAGS_DIFFER;
        }
    } catch (...) {
        remove_quietly(temp);
        throw;
    }
    if (!ok) {
        remove_quietly(temp);
        return false;
    }
    replace_with_copy(temp, path);
    return true;
}

}  // namespace replaygain
