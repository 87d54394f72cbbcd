// The cover sidecar beside a rip's audio files: the image the lookup found for the release,
// written once per folder as "cover." plus its extension, for players that look for a cover
// file; and the picture the encoder embeds, which is always this rip's own image.
//
// Runs on the rip thread before each track is encoded. The cover is read from `g` as one
// immutable record (D20), so a download that ends during the rip is either seen whole or not at
// all; tracks encoded before it arrived keep no cover.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/wxg.h"

namespace album_art {

// The cover files of one rip. A file already at the sidecar's name that holds other bytes (a
// cover the user put there, or one left by another release) is never embedded: the encoder gets
// a private copy of this rip's image instead, and the sidecar stays as it is (a note says so),
// unless `replace_sidecar` is set (the folder holds this disc's own earlier archive), when this
// rip's image replaces it. The private copies are removed when the object goes.
class CoverFiles {
public:
    CoverFiles() = default;
    ~CoverFiles();
    CoverFiles(const CoverFiles&) = delete;
    CoverFiles& operator=(const CoverFiles&) = delete;

    bool replace_sidecar = false;
    // Called with the sidecar's path before this rip writes it, or takes over the one there that
    // holds the same image: the album folder records it as one of the rip's files.
    std::function<void(const std::filesystem::path&)> before_write;

    // The picture to embed in the track written to `output_path` (its final path), or nullopt
    // when `g` holds no cover art (then no folder is made and nothing is written). The folder is
    // created with its parents; a missing sidecar is written through a temporary file and one
    // rename. Throws kerv::OsError when the folder or a file cannot be written.
    std::optional<std::string> ensure(const std::filesystem::path& output_path);

    // The log lines of the sidecars that were kept, one per sidecar.
    std::vector<std::string> notes() const { return notes_; }

private:
    std::optional<std::string> private_copy(const std::shared_ptr<const wxg::CoverArt>& art);

    std::shared_ptr<const wxg::CoverArt> copied_;  // the image of `copy_`
    std::string copy_;                             // its private copy, empty when none
    std::vector<std::string> notes_;
    std::vector<std::string> noted_;               // sidecar paths already noted
};

}  // namespace album_art
