#pragma once
// The device key file, `device.key.pem` in the state directory: read when it
// exists, made once when it does not, never rewritten.

#include <filesystem>

#include "fernhollow-tunnel/identity.hpp"
#include "support/error.hpp"

namespace tunnel::identity {

// The key kept at `path`. When there is none, makes a key, creates the file
// exclusively with mode 0600 (the private key is readable by its owner only)
// and logs INFO "generated a device key" with `path` and `device`. A file that
// exists but does not parse is an error and is left as it is. A missing
// directory is made as `support::create_private_directory` makes it (0700).
// Failures:
// "failed to read {path}", the parse errors of `parse_device_key`, "failed to
// create {dir}", "failed to generate device key", "failed to create {path}"
// (also when another process created it first), "failed to write {path}".
support::Result<DeviceKeyPair> load_or_generate_device_key(const std::filesystem::path& path);

}  // namespace tunnel::identity
