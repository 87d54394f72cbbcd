// Shared libraries opened at run time. A library, once opened, stays loaded until the process
// ends: nothing here ever closes one.
#pragma once

#include <filesystem>
#include <string>

namespace dynlib {

class Library {
public:
    Library() = default;

    // Opens the file (dlopen with immediate binding). Throws kerv::OsError naming the file when
    // it is missing (ENOENT) or cannot be loaded (ELIBBAD, with the loader's own text).
    static Library open(const std::filesystem::path& file);

    // The address of an exported symbol, or null when the library has none of that name.
    void* symbol(const char* name) const;

    bool loaded() const noexcept { return handle_ != nullptr; }
    const std::filesystem::path& file() const noexcept { return file_; }

private:
    void* handle_ = nullptr;
    std::filesystem::path file_;
};

}  // namespace dynlib
