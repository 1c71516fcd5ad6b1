// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/stardict/book_info.h"

#include <filesystem>

#include "reader/header_attributes.h"
#include "io/large_file.h"
#include "reader/mdx_reader.h"
#include "text/encoding.h"
#include "text/log_text.h"

namespace lexivert {

namespace {

// Texts the dictionary builder puts into a new header; they describe nothing.
constexpr std::string_view kTitlePlaceholder = "Title (No HTML code allowed)";
constexpr std::string_view kDescriptionPlaceholder =
    "Paste the description of this product in HTML source code format here";

std::string_view Trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    const std::size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Whether `text` is the placeholder once its markup and surrounding white space are gone:
// the builder's default may wrap it in tags (`<font size=5 color=red>...</font>`).
bool IsPlaceholder(std::string_view text, std::string_view placeholder) {
    std::string plain;
    plain.reserve(text.size());
    bool inTag = false;
    for (const char c : text) {
        if (inTag) {
            inTag = c != '>';
        } else if (c == '<') {
            inTag = true;
        } else {
            plain += c;
        }
    }
    return Trim(plain) == placeholder;
}

std::string LineBreaksAsHtml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
            out += "<br>";
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

BookInfo ReadBookInfo(std::string_view headerText) {
    BookInfo info;
    // The first of each name counts, as a reader of the header sees it.
    bool title = false, description = false, date = false;
    bool author = false, email = false, website = false;
    // Contact fields: the first of each name, compared without regard to ASCII case.
    auto contact = [](std::string_view name, std::string_view wanted, bool& seen) {
        if (seen || name.size() != wanted.size()) {
            return false;
        }
        for (std::size_t i = 0; i < name.size(); ++i) {
            const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] + 32) : name[i];
            if (c != wanted[i]) {
                return false;
            }
        }
        seen = true;
        return true;
    };
    for (const auto& [name, value] : ParseHeaderAttributes(headerText)) {
        const std::string_view text = Trim(value);
        if (name == "Title" && !title) {
            title = true;
            if (!IsPlaceholder(text, kTitlePlaceholder)) {
                info.title = text;
            }
        } else if (name == "Description" && !description) {
            description = true;
            if (!IsPlaceholder(text, kDescriptionPlaceholder)) {
                info.description = LineBreaksAsHtml(text);
            }
        } else if (name == "CreationDate" && !date) {
            date = true;
            info.date = text;
        } else if (contact(name, "author", author)) {
            info.author = text;
        } else if (contact(name, "email", email)) {
            info.email = text;
        } else if (contact(name, "website", website)) {
            info.website = text;
        }
    }
    return info;
}

std::string DefaultBookName(const std::string& inputPath) {
    std::string title;
    try {
        CMdxReader reader;
        // A registered file refused for want of its code still has a readable header.
        const bool opened = reader.Open(inputPath);
        if (opened || reader.RefusedForRegistration()) {
            title = ReadBookInfo(FromWide(kCodePageUtf8, reader.GetHeaderText())).title;
        }
    } catch (const CFileException&) {
        // Unreadable: the file name stands in.
    }
    if (!title.empty()) {
        return title;
    }
    // A file name need not be UTF-8; the .ifo must be.
    return ToValidUtf8(std::filesystem::path(inputPath).stem().string());
}

}  // namespace lexivert
