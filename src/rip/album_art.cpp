#include "rip/album_art.h"

#include <system_error>

#include "core/fsutil.h"
#include "core/wxg.h"

namespace fs = std::filesystem;

namespace album_art {

std::optional<std::string> ensure_album_art(const fs::path& output_path) {
    // One read of the pair: the image and its extension always come from the same write.
    const std::shared_ptr<const wxg::CoverArt> art = g.cover_art();
    if (!art || art->bytes.empty() || art->ext.empty()) return std::nullopt;

    fs::path folder = output_path.parent_path();
    if (folder.empty()) folder = ".";
    kerv::fsutil::make_dirs(folder);
    const fs::path cover = folder / ("cover." + art->ext);

    // Whatever is already there stays: an earlier track of this folder wrote it, or the user put
    // a cover of their own there. A dangling link counts as present too, so nothing is ever
    // written through it.
    std::error_code ec;
    if (fs::symlink_status(cover, ec).type() != fs::file_type::not_found) return cover.string();

    // A temporary file of its own, created exclusively, then one rename: a reader never sees a
    // half-written cover, and a file or link at a guessable ".part" name is never written through.
    kerv::fsutil::atomic_write(cover, art->bytes, true);
    return cover.string();
}

}  // namespace album_art
