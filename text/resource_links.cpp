// SPDX-License-Identifier: GPL-3.0-or-later
#include "text/resource_links.h"

#include <cstddef>
#include <cstring>
#include <vector>

#include "text/ascii.h"

namespace lexivert {

namespace {

constexpr std::string_view kFileScheme = "file://";
constexpr std::string_view kSoundScheme = "sound://";
constexpr std::string_view kSoundTarget = "gdau://search/";

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) {
        return false;
    }
    text.remove_prefix(text.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        if (FoldAscii(static_cast<unsigned char>(text[i])) !=
            static_cast<unsigned char>(suffix[i])) {
            return false;
        }
    }
    return true;
}

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

bool IsNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == ':';
}

enum class Attribute { None, Src, Href };

// The attribute whose value begins at `valueStart` of `html` (after `=`, blanks and an
// optional quote), or None when the value is not an attribute value.
Attribute AttributeBefore(std::string_view html, std::size_t valueStart) {
    std::size_t i = valueStart;
    if (i > 0 && (html[i - 1] == '"' || html[i - 1] == '\'')) {
        --i;
    }
    while (i > 0 && IsSpace(html[i - 1])) {
        --i;
    }
    if (i == 0 || html[i - 1] != '=') {
        return Attribute::None;
    }
    --i;
    while (i > 0 && IsSpace(html[i - 1])) {
        --i;
    }
    std::size_t nameStart = i;
    while (nameStart > 0 && IsNameChar(html[nameStart - 1])) {
        --nameStart;
    }
    const std::string_view name = html.substr(nameStart, i - nameStart);
    // A whole name only, preceded by a blank (inside a tag).
    if (nameStart == 0 || !IsSpace(html[nameStart - 1])) {
        return Attribute::None;
    }
    if (name.size() == 3 && EndsWithNoCase(name, "src")) {
        return Attribute::Src;
    }
    if (name.size() == 4 && EndsWithNoCase(name, "href")) {
        return Attribute::Href;
    }
    return Attribute::None;
}

// Where each link to rewrite begins (its scheme) and whether it is a sound link.
struct Link {
    std::size_t start;
    bool sound;
};

void FindLinks(std::string_view html, std::vector<Link>& links) {
    links.clear();
    for (std::size_t pos = html.find("://"); pos != std::string_view::npos;
         pos = html.find("://", pos + 3)) {
        const std::string_view before = html.substr(0, pos);
        bool sound = false;
        if (EndsWithNoCase(before, "sound")) {
            sound = true;
        } else if (!EndsWithNoCase(before, "file")) {
            continue;
        }
        const std::size_t start = pos - (sound ? kSoundScheme.size() : kFileScheme.size()) + 3;
        const Attribute attribute = AttributeBefore(html, start);
        if (attribute == Attribute::Href || (attribute == Attribute::Src && !sound)) {
            links.push_back({start, sound});
        }
    }
}

}  // namespace

void RewriteResourceLinks(std::string& html) {
    thread_local std::vector<Link> links;
    FindLinks(html, links);
    if (links.empty()) {
        return;
    }
    // In place, so that a large article costs no second copy: the file:// prefixes are
    // dropped front to back (the text only shrinks), then the sound links widened back to
    // front (it only grows).
    std::size_t write = 0, read = 0, sounds = 0;
    for (Link& link : links) {
        std::memmove(&html[write], &html[read], link.start - read);
        write += link.start - read;
        read = link.start;
        if (link.sound) {
            link.start = write;
            ++sounds;
        } else {
            read += kFileScheme.size();
        }
    }
    std::memmove(&html[write], &html[read], html.size() - read);
    html.resize(write + html.size() - read);
    if (sounds == 0) {
        return;
    }
    const std::size_t grow = kSoundTarget.size() - kSoundScheme.size();
    std::size_t end = html.size();  // of the text still to move
    html.resize(html.size() + sounds * grow);
    std::size_t dest = html.size();
    for (auto it = links.rbegin(); it != links.rend(); ++it) {
        if (!it->sound) {
            continue;
        }
        const std::size_t tail = end - (it->start + kSoundScheme.size());
        dest -= tail;
        std::memmove(&html[dest], &html[it->start + kSoundScheme.size()], tail);
        dest -= kSoundTarget.size();
        std::memcpy(&html[dest], kSoundTarget.data(), kSoundTarget.size());
        end = it->start;
    }
}

}  // namespace lexivert
