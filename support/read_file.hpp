#pragma once
// Reading a small file whole as UTF-8 text (keys, certificates, settings).

#include <filesystem>
#include <string>

#include "support/error.hpp"

namespace support {

// The contents of `path`. Fails with "failed to read {path}" over the
// operating system's error (a directory included) or over "stream did not
// contain valid UTF-8".
Result<std::string> read_text_file(const std::filesystem::path& path);

}  // namespace support
