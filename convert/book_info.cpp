/*
 * Names a book after its input file.
 */
#include "convert/book_info.h"

#include <filesystem>

namespace lexivert {

std::string DefaultBookName(const std::string& inputPath) {
    // Drops only the last extension: "dir/a.b.mdx" gives "a.b".
    return std::filesystem::path(inputPath).stem().string();
}

}  // namespace lexivert
