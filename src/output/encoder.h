// The output formats and the ffmpeg command that encodes one track: the format table, the
// encoder description tags, where the ffmpeg program is, and the argument list that turns raw
// PCM on standard input into the track's ".part" file with its tags and cover art.
//
// Nothing here keeps state or starts a process. Every tag value becomes one element of the
// argument list (no shell, no quoting), so quotes, "=", ";", "#", backslashes and line breaks in
// a value reach ffmpeg unchanged. The one place where text is written in ffmpeg's own metadata
// syntax, the Ogg Vorbis cover file, escapes it (ffmetadata_escape).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace encoder {

// The per-track tag map the rip worker builds (string keys; a value may be null, text or a
// number). Keys outside TAG_KEYS are ignored.
using TagMetadata = nlohmann::json;

// The tag keys the command writes, in the order it writes them (album before album_artist).
inline constexpr const char* TAG_KEYS[] = {
    "title",
    "artist",
    "album",
    "album_artist",
    "track",
    "disc",
    "genre",
    "date",
    "isrc",
    "barcode",
    "label",
    "catalog_number",
    "musicbrainz_releaseid",
    "musicbrainz_releasegroupid",
    "musicbrainz_recordingid",
    "musicbrainz_artistid",
    "musicbrainz_albumartistid",
    "musicbrainz_discid",
    "kerv_pre_emphasis",
};

// The Vorbis comment that carries an Ogg Vorbis file's cover: a FLAC picture block in Base64.
inline constexpr std::string_view OGG_PICTURE_TAG = "METADATA_BLOCK_PICTURE";

// (container, bitrate): the container is also the file extension; the bitrate is set for the two
// MP3 formats only. Throws std::invalid_argument "Unsupported output format: %s" (the normalised
// text) for anything but "flac", "mp3 (128)", "mp3 (320)", "ogg" and "wav".
std::pair<std::string, std::optional<std::string>> get_format_settings(const nlohmann::json& output_format);

// Whether the container (as get_format_settings gives it) holds lossy audio: "mp3" and "ogg".
inline bool is_lossy(std::string_view container) { return container == "mp3" || container == "ogg"; }

// The four encoder description tags, in order: encoded_format, encoded_bitrate,
// encoded_samplerate, encoder. Empty for a format without a row. Never throws.
std::vector<std::pair<std::string, std::string>> get_encoding_metadata(const nlohmann::json& output_format);

// The ffmpeg program to run: the "ffmpeg" folder beside the program, then the search path
// (kerv_process::find_program, never the working folder). When neither has it, the path where
// the bundled copy would be, so that running it fails with the system's "no such file" error.
// Never throws.
std::string _ffmpeg_path();

// A tag value as text: null gives "", numbers their decimal digits, and invalid UTF-8 bytes
// become U+FFFD and NUL characters are dropped, so that what the file stores reads back as the
// same text.
std::string tag_text(const nlohmann::json& value);

// A file path as one ffmpeg argument that names a local file and nothing else: absolute paths
// unchanged; a relative one gets "./" in front, so that "-x.flac" is no option and "a:b.flac"
// no protocol.
std::string file_argument(const std::string& path);

// The ffmpeg argument list for one track, argv[0] being _ffmpeg_path():
//   -hide_banner -loglevel error -y -f s16le -ar 44100 -ac 2 -i -
//   [cover input and mapping]  -metadata key=value ...  [-b:a bitrate]  -f <container> <temp_path>
// FLAC and MP3 embed `artwork_path` as an attached picture stream. Ogg Vorbis carries its cover
// as the METADATA_BLOCK_PICTURE comment instead; since that value can exceed what one argument
// may hold, it is read from an ffmetadata file: `ogg_cover_file`, written by the caller with
// ogg_cover_ffmetadata(). Without that file, or for WAV, no cover goes in. An empty
// `artwork_path` is no cover. Throws the std::invalid_argument of get_format_settings before
// anything is built.
std::vector<std::string> build_ffmpeg_command(const TagMetadata& metadata, const nlohmann::json& output_format,
                                              const std::string& temp_path,
                                              const std::optional<std::string>& artwork_path = std::nullopt,
                                              const std::optional<std::string>& ogg_cover_file = std::nullopt);

// Text in ffmpeg's metadata file syntax: "=", ";", "#", "\" and line breaks get a backslash.
std::string ffmetadata_escape(std::string_view text);

// The FLAC picture block (front cover) of an image, Base64-encoded: the METADATA_BLOCK_PICTURE
// value. JPEG and PNG are recognised by their content, and their size and colour depth go into
// the block. Throws kerv::IoError "Album artwork is not a JPEG or PNG image: %s" for anything
// else.
std::string ogg_picture_tag(std::string_view image, const std::string& path_for_messages = {});

// The whole ffmetadata file that gives an Ogg Vorbis file the cover at `artwork_path`. Reads the
// image as a regular file of at most 64 MiB (kerv::OsError otherwise); errors of
// ogg_picture_tag.
std::string ogg_cover_ffmetadata(const std::string& artwork_path);

// The cover file to embed: `artwork_path` itself when ffmpeg can decode the image in it (which
// embedding it needs), or when there is no cover. nullopt when it cannot (a corrupt download, a
// damaged cached copy): such a cover would fail every file's embedded-picture check, so it is
// dropped instead. The first time, `g`'s cover is taken out when it is this image, the artwork
// store's copy of it and the sidecar (when it holds this image, which the rip wrote) are removed,
// and one "Album artwork dropped: ..." line goes to standard output; the rip goes on without a
// cover. `why` (when given) receives the reason. Each file is checked once while it is unchanged,
// so the encode and the verification of a track always agree.
std::optional<std::string> embeddable_cover(const std::optional<std::string>& artwork_path,
                                            std::string* why = nullptr);

// Why ffmpeg cannot decode `image` as a picture, or nullopt when it can. Runs ffmpeg on a
// private temporary file; an ffmpeg that cannot be run counts as no reason (the encode then
// says what is wrong).
std::optional<std::string> cover_decode_problem(std::string_view image);

}  // namespace encoder
