// The SHA-256 of a file, so that the files a run writes name the dark and reference files
// they were made with in a way that tells one version of them from another.
#pragma once

#include <string>

namespace kavri::acquisition {

// The digest in lower-case hex; empty when this build has no SHA-256 (see
// tools/files/CMakeLists.txt). Throws std::runtime_error naming the file when it
// cannot be read.
std::string file_sha256(const std::string& path);

}  // namespace kavri::acquisition
