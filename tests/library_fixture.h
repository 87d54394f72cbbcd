// A small archived library for the audit tests: track files and the archive manifest that lists
// them with their sums, as a rip leaves them.
#pragma once

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/kerv_archive.h"

namespace library_fixture {

inline void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A track entry of a manifest for the file `name` in `album`, with the file's present sum.
inline nlohmann::ordered_json entry(const std::filesystem::path& album, int track, const std::string& name) {
    return {{"track", track}, {"file_name", name}, {"sha256", kerv_archive::sha256_file(album / name)}};
}

inline void write_manifest(const std::filesystem::path& album, const std::string& title,
                           const std::vector<nlohmann::ordered_json>& tracks) {
    const nlohmann::ordered_json manifest = {{"album", {{"title", title}}}, {"tracks", tracks}};
    write(album / kerv_archive::MANIFEST_NAME, manifest.dump(2));
}

// One album folder per name under `library`, each holding "01.flac" (whose bytes are the name)
// and a manifest that lists it, titled by the name.
inline void one_track_albums(const std::filesystem::path& library, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const std::filesystem::path album = library / name;
        write(album / "01.flac", name);
        write_manifest(album, name, {entry(album, 1, "01.flac")});
    }
}

}  // namespace library_fixture
