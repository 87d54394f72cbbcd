#include "rip/album_art.h"

#include <algorithm>
#include <system_error>
#include <unistd.h>

#include "core/fsutil.h"

namespace fs = std::filesystem;

namespace album_art {

namespace {

// The bytes of the regular file at `path` (not through a link), or nullopt.
std::optional<std::string> sidecar_bytes(const fs::path& path, std::size_t expected) {
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() != fs::file_type::regular) return std::nullopt;
    // Only a file of the image's own size can hold the image; nothing larger is read.
    return kerv::fsutil::try_read_file(path, expected);
}

}  // namespace

CoverFiles::~CoverFiles() {
    if (!copy_.empty()) ::unlink(copy_.c_str());
}

std::optional<std::string> CoverFiles::private_copy(const std::shared_ptr<const wxg::CoverArt>& art) {
    if (copied_ != art) {
        if (!copy_.empty()) ::unlink(copy_.c_str());
        copy_.clear();
        copied_.reset();
        copy_ = kerv::fsutil::write_temp_file("kerv-cover-", art->bytes);
        copied_ = art;
    }
    return copy_;
}

std::optional<std::string> CoverFiles::ensure(const fs::path& output_path) {
    // One read of the pair: the image and its extension always come from the same write.
    const std::shared_ptr<const wxg::CoverArt> art = g.cover_art();
    if (!art || art->bytes.empty() || art->ext.empty()) return std::nullopt;

    fs::path folder = output_path.parent_path();
    if (folder.empty()) folder = ".";
    kerv::fsutil::make_dirs(folder);
    const fs::path cover = folder / ("cover." + art->ext);

    std::error_code ec;
    const fs::file_type type = fs::symlink_status(cover, ec).type();
    // A temporary file of its own, created exclusively, then one rename: a reader never sees a
    // half-written cover, and a file or link at a guessable name is never written through.
    if (type == fs::file_type::not_found) {
        if (before_write) before_write(cover);
        kerv::fsutil::atomic_write(cover, art->bytes, true);
        return cover.string();
    }
    if (sidecar_bytes(cover, art->bytes.size()) == art->bytes) {
        if (before_write) before_write(cover);
        return cover.string();
    }
    // Something else has the sidecar's name: this disc's earlier cover is replaced (a rename
    // over the name, never a write through a link); anything else stays as it is. Either way
    // the tracks get this rip's own image.
    if (replace_sidecar && (type == fs::file_type::regular || type == fs::file_type::symlink)) {
        if (before_write) before_write(cover);
        kerv::fsutil::atomic_write(cover, art->bytes, true);
        return cover.string();
    }
    if (std::find(noted_.begin(), noted_.end(), cover.string()) == noted_.end()) {
        noted_.push_back(cover.string());
        notes_.push_back("Cover: " + cover.string() +
                         " was already there with another picture and was kept; the tracks carry this "
                         "release's cover.");
    }
    return private_copy(art);
}

}  // namespace album_art
