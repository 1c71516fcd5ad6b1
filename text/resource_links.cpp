#include "text/resource_links.h"

#include <cstddef>

namespace lexivert {

namespace {

constexpr std::string_view kSoundTarget = "gdau://search/";

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) {
        return false;
    }
    text.remove_prefix(text.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        if (Lower(text[i]) != suffix[i]) {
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

}  // namespace

bool RewriteResourceLinks(std::string_view html, std::string& out) {
    bool rewritten = false;
    std::size_t copied = 0;  // bytes of `html` already handled
    for (std::size_t pos = html.find("://"); pos != std::string_view::npos;
         pos = html.find("://", pos + 3)) {
        const std::string_view before = html.substr(0, pos);
        std::size_t schemeLength = 0;
        bool sound = false;
        if (EndsWithNoCase(before, "file")) {
            schemeLength = 4;
        } else if (EndsWithNoCase(before, "sound")) {
            schemeLength = 5;
            sound = true;
        } else {
            continue;
        }
        const std::size_t start = pos - schemeLength;
        const Attribute attribute = AttributeBefore(html, start);
        if (attribute == Attribute::None || (sound && attribute != Attribute::Href)) {
            continue;
        }
        if (!rewritten) {
            out.clear();
            out.reserve(html.size() + 16);
            rewritten = true;
        }
        out.append(html.substr(copied, start - copied));
        if (sound) {
            out.append(kSoundTarget);
        }
        copied = pos + 3;
    }
    if (rewritten) {
        out.append(html.substr(copied));
    }
    return rewritten;
}

void RewriteResourceLinks(std::string& html) {
    if (html.find("://") == std::string::npos) {
        return;
    }
    thread_local std::string scratch;
    if (RewriteResourceLinks(html, scratch)) {
        html.swap(scratch);
    }
}

}  // namespace lexivert
