// The publisher's public key as the build embeds it: the bytes of its PEM file, generated into
// a source file by CMake (publisher_key.cmake, from KERV_UPDATE_PUBLIC_KEY_FILE). Empty (size 0)
// in a build without a key.
#pragma once

#include <cstddef>

namespace updator {

extern const unsigned char kBuiltInPublisherKey[];
extern const std::size_t kBuiltInPublisherKeySize;

}  // namespace updator
