/*
 * Checks whether path text can reach the system whole and, if so, whether `stat` finds a directory
 * there.
 */
#include "support/path_text.hpp"

#include <sys/stat.h>

#include <string>

namespace support {

bool is_path_text(std::string_view text) { return text.find('\0') == std::string_view::npos; }

bool names_directory(std::string_view text) {
  if (!is_path_text(text)) return false;
  struct stat info {};
  return ::stat(std::string(text).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace support
