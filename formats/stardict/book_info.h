// SPDX-License-Identifier: GPL-3.0-or-later
// What a StarDict dictionary says about itself, taken from the source dictionary's header.
#pragma once

#include <string>
#include <string_view>

namespace lexivert {

// The header's description of the dictionary, with references decoded and the builder's
// placeholder texts left out (such a field is empty).
struct BookInfo {
    std::string title;        // `Title`
    std::string description;  // `Description`, each line break (CR LF, LF or CR) as <br>
    std::string date;         // `CreationDate`
    std::string author;       // `Author`
    std::string email;        // `Email`
    std::string website;      // `Website`
};

// Reads the fields from the header text (UTF-8). Surrounding white space is dropped; a
// field that is missing, blank or a placeholder is empty.
BookInfo ReadBookInfo(std::string_view headerText);

// The display name a StarDict dictionary gets when the user names none: the header's
// `Title`, unless it is empty or the builder's placeholder; then the input's file name
// without its extension. `inputPath` is UTF-8; a file that cannot be read gives the file
// name, a registered one refused for want of its code its header's `Title`.
std::string DefaultBookName(const std::string& inputPath);

}  // namespace lexivert
