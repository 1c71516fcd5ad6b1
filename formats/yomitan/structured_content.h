// SPDX-License-Identifier: GPL-3.0-or-later
// Articles (UTF-8 HTML) as Yomitan's structured content: the elements, attributes and style
// properties its importer accepts, links to entries as its search links, images by their
// paths inside the archive.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lexivert {

class ResourceNames;

// Output elements nested deeper than this are flattened into their parent: Yomitan's
// validator recurses once per level and runs out of stack not far above 250.
constexpr int kMaxContentDepth = 96;

// The resources an article uses, by their paths in the archive.
struct ContentMedia {
    std::vector<std::string> images;  // each with an extension Yomitan takes as an image
    std::vector<std::string> sounds;
};

// Appends the glossary item of an article, its structured content:
// {"content":...,"type":"structured-content"}. `names` (null: none) holds the dictionary's
// resource files: an image or sound that names none of them is left out (an image keeps its
// alt text).
void AppendGlossary(std::string_view html, const ResourceNames* names, ContentMedia& media,
                    std::string& out);

// The plain text of an HTML fragment, line breaks kept (for index.json's description).
std::string HtmlText(std::string_view html);

// A search link of Yomitan for `term`: "?query=TERM&wildcards=off", the term percent-encoded
// as encodeURIComponent does.
std::string SearchLink(std::string_view term);

// Whether Yomitan takes a file of this name as an image (by its extension, any case).
bool IsYomitanImage(std::string_view path);

}  // namespace lexivert
