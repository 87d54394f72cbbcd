/*
 * Hands "basswebm", the folder and the binding to the shared add-on registration, returning its
 * path.
 */
#include "cd/pybass_webm.h"

#include "cd/sound_lib.h"

namespace pybass_webm {

std::filesystem::path setup(const std::filesystem::path& library_dir, const pybass::Bass& bass) {
    return sound_lib::external::register_addon("basswebm", library_dir, bass);
}

}  // namespace pybass_webm
