// Output naming: each track's folders and file name from the user's name template, made safe as
// a relative path that cannot climb out of the output folder, and the track's absolute output
// path under that folder.
//
// The template (`g.outputname`) separates folders with "/" or the backslash. Values that come
// from outside (titles, artists, album, year, genre) are cleaned before they join the template:
// a "/", a backslash or a control character in a value becomes "_", so "AC/DC" or "a\nb" stay
// one file or folder name, and a value is never read as a token itself. Every component is then
// cleaned on its own (bidirectional controls removed, so that no name can show its letters in
// another order; trimmed, characters that Windows forbids replaced, trailing dots and spaces
// removed, device names prefixed) and held within 255 bytes, cut on a UTF-8 boundary.
//
// No state: `g` is read at the moment of the call, on the rip worker thread.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace output_naming {

// The longest file or folder name the file systems we write to accept, in bytes.
inline constexpr std::size_t MAX_COMPONENT_BYTES = 255;

// The longest track file name that format_name gives, before "." and the extension are added.
// It leaves room within MAX_COMPONENT_BYTES for the names made from a track file: its ".part"
// file while it is encoded, its ReplayGain copy ("07 - Song.flac.replaygain.flac", 21 bytes more
// than the stem for a four-letter extension) and its de-emphasised copy ("07 - Song -
// de-emphasized.flac", 21 bytes more).
inline constexpr std::size_t MAX_TRACK_STEM_BYTES = MAX_COMPONENT_BYTES - 21;

// The default template: album artist folder, album folder, a disc folder for sets of several
// discs, then the two-digit track number and the title.
inline constexpr const char* DEFAULT_TEMPLATE = "%albumartist\\%album\\%discdir%tracknum - %name";

// The 22 Windows device names. A component equal to one of them (any letter case, the whole
// component) gets "_" in front.
extern const std::array<std::string_view, 22> WINDOWS_RESERVED_NAMES;

// One safe folder or file name, never empty: the text (invalid UTF-8 replaced by U+FFFD) without
// the bidirectional embedding, override and isolate characters (U+202A..U+202E,
// U+2066..U+2069), trimmed of white space at both ends; "<", ">", ":", the double quote, "/", the backslash, "|", "?", "*"
// and U+0000 to U+001F replaced by "_"; cut to `max_bytes` on a UTF-8 boundary; trailing spaces
// and dots removed; "Unknown" when nothing is left; "_" in front of a Windows device name.
std::string _safe_path_component(std::string_view value, std::size_t max_bytes = MAX_COMPONENT_BYTES);

// A clean relative path: the text split at "/" and the backslash, components that are exactly
// empty, "." or ".." dropped, each other one made safe (the last one within `last_max_bytes`),
// joined by the backslash; "Unknown" when nothing is left.
std::string sanitize_relative_path(std::string_view value, std::size_t last_max_bytes = MAX_COMPONENT_BYTES);

// A value from outside as it enters the template: "/", the backslash and every control character
// (Unicode category Cc) become "_"; invalid UTF-8 becomes U+FFFD.
std::string clean_field_value(std::string_view value);

// The relative output path, without extension, of the track at 0-based list position `t` of
// `g.tracks`: `g.outputname` with its tokens replaced, then sanitize_relative_path with the file
// name held within MAX_TRACK_STEM_BYTES (an empty template gives "Unknown").
// Tokens: %albumartist, %disctotal, %tracknum, %discnum, %discdir, %artist, %album, %genre,
// %name, %year; the template is read once from left to right, the longest token matching at a
// "%" wins, and the values put in are not read again. Components are joined by the backslash.
// Throws std::out_of_range when `t` is not a position of `g.tracks`.
std::string format_name(std::size_t t);

// The output root: the absolute, normalised form of `g.outputdir`, the current working folder
// when it is empty. Throws std::filesystem::filesystem_error when the working folder is gone.
std::filesystem::path output_root();

// The absolute output path of a relative name such as format_name(t) + ".flac": the output root
// joined with the name's components (split at the backslash and "/"), normalised. Throws
// std::invalid_argument "Output filename escaped the selected output directory" unless the path
// lies strictly inside the root.
std::filesystem::path output_path(std::string_view relative_name);

// output_path(format_name(t) + "." + extension): the path the track at list position `t` is
// written to in this run.
std::filesystem::path track_output_path(std::size_t t, std::string_view extension);

}  // namespace output_naming
