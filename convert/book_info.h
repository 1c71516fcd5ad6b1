// What a StarDict dictionary says about itself, taken from the source dictionary's header.
#pragma once

#include <string>

namespace lexivert {

// The display name a StarDict dictionary gets when the user names none: the header's
// `Title`, unless it is empty or the builder's placeholder; then the input's file name
// without its extension. `inputPath` is UTF-8; a file that cannot be read gives the file
// name.
std::string DefaultBookName(const std::string& inputPath);

}  // namespace lexivert
