// The cover sidecar beside a rip's audio files: the image the lookup found for the release,
// written once per folder as "cover." plus its extension, for the encoder to embed and for
// players that look for a cover file.
//
// Runs on the rip thread before each track is encoded. The cover is read from `g` as one
// immutable record (D20), so a download that ends during the rip is either seen whole or not at
// all; tracks encoded before it arrived keep no cover.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace album_art {

// The path of the cover file beside `output_path` (a track's final path), or nullopt when `g`
// holds no cover art (then no folder is made and nothing is written). The folder is created
// with its parents. Anything already at the cover path is left as it is and its path returned;
// otherwise the bytes go to the cover path plus ".part", which then replaces the cover path in
// one rename. Throws kerv::OsError when the folder or the file cannot be written.
std::optional<std::string> ensure_album_art(const std::filesystem::path& output_path);

}  // namespace album_art
