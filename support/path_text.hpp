#pragma once
// Paths that arrive as text: in a request, in a file, on the command line.
//
// The system reads a path only up to its first NUL byte, so a text holding
// one would be checked, and then used, as a shorter path than the one given,
// and one that may well exist. Such a text names nothing.

#include <string_view>

namespace support {

// Whether `text` can be handed to the system as a path: it holds no NUL byte.
bool is_path_text(std::string_view text);

// Whether `text` names an existing directory once links are followed. A text
// holding a NUL byte, or a path that cannot be inspected, names none.
bool names_directory(std::string_view text);

}  // namespace support
