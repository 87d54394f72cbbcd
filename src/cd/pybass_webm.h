// Registration module of the WebM add-on: loads "basswebm" from the audio library's folder and
// registers the same file with the audio library as a plug-in (the result ignored).
#pragma once

#include <filesystem>

#include "cd/pybass.h"

namespace pybass_webm {

// Throws kerv::OsError naming the file when it is missing or cannot be loaded. Returns the path.
std::filesystem::path setup(const std::filesystem::path& library_dir, const pybass::Bass& bass);

}  // namespace pybass_webm
