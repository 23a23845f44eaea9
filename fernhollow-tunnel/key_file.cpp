#include "fernhollow-tunnel/key_file.hpp"

#include <sys/stat.h>

#include "support/file_sync.hpp"
#include "support/log.hpp"
#include "support/read_file.hpp"
#include "support/write_file.hpp"

namespace tunnel::identity {

namespace {

// The line belongs with the rest of the hub link's start-up lines.
constinit support::log::Logger kKeyFileLog("darezazivuv::hub");

}  // namespace

support::Result<DeviceKeyPair> load_or_generate_device_key(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    TRY(auto text, support::read_text_file(path));
    return parse_device_key(text);
  }
  const auto dir = path.parent_path();
  // The directory is the state directory, which holds this private key: made
  // its owner's alone when it is made here.
  if (!dir.empty()) {
    TRY(support::create_private_directory(dir).context("failed to create " + dir.string()));
  }
  TRY(auto key, generate_device_key());
  TRY(support::create_new_file(path, device_key_pem(key), 0600));
  const std::string device = device_id(key).text();
  kKeyFileLog.info("generated a device key", {{"path", path.string()}, {"device", device}});
  return key;
}

}  // namespace tunnel::identity
