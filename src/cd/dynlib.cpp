/*
 * Wraps dlopen and dlsym in a small handle that is filled only after a successful load, so a
 * default-constructed Library answers every symbol lookup with null.
 */
#include "cd/dynlib.h"

#include <cerrno>
#include <dlfcn.h>
#include <system_error>

#include "core/errors.h"

namespace dynlib {

Library Library::open(const std::filesystem::path& file) {
    std::error_code ec;
    // With the error code overload a failed query does not throw; it counts as file not found.
    if (!std::filesystem::is_regular_file(file, ec)) {
        throw kerv::OsError(ENOENT, "Could not load library " + file.string() + ": file not found",
                            std::nullopt, file.string());
    }
    // Clears any older loader error, so that the text read after a failure belongs to this dlopen.
    dlerror();
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        throw kerv::OsError(ELIBBAD,
                            "Could not load library " + file.string() + ": " +
                                (why ? why : "unknown loader error"),
                            std::nullopt, file.string());
    }
    Library lib;
    lib.handle_ = handle;
    lib.file_ = file;
    return lib;
}

void* Library::symbol(const char* name) const {
    if (!handle_) return nullptr;
    return dlsym(handle_, name);
}

}  // namespace dynlib
