// SPDX-License-Identifier: GPL-3.0-or-later
#include "text/resource_links.h"

#include <cstddef>
#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>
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

namespace {

// The compared form of a resource name: one leading separator dropped, '\\' as '/'.
std::string NormalName(std::string_view name) {
    if (!name.empty() && (name[0] == '/' || name[0] == '\\')) {
        name.remove_prefix(1);
    }
    std::string normal(name);
    for (char& c : normal) {
        if (c == '\\') {
            c = '/';
        }
    }
    return normal;
}

std::string FoldedName(std::string name) {
    for (char& c : name) {
        c = static_cast<char>(FoldAscii(static_cast<unsigned char>(c)));
    }
    return name;
}

// The value of a `src` or `href` attribute whose name starts at `at` (checked by the
// caller to be "src" or "href" of `nameLength` bytes): its start and length, the quote
// excluded. False when no value follows.
bool ValueAfterName(std::string_view html, std::size_t at, std::size_t nameLength,
                    std::size_t& start, std::size_t& length) {
    std::size_t i = at + nameLength;
    while (i < html.size() && IsSpace(html[i])) {
        ++i;
    }
    if (i >= html.size() || html[i] != '=') {
        return false;
    }
    ++i;
    while (i < html.size() && IsSpace(html[i])) {
        ++i;
    }
    if (i >= html.size()) {
        return false;
    }
    if (html[i] == '"' || html[i] == '\'') {
        const std::size_t close = html.find(html[i], i + 1);
        if (close == std::string_view::npos) {
            return false;
        }
        start = i + 1;
        length = close - start;
        return true;
    }
    std::size_t end = i;
    while (end < html.size() && !IsSpace(html[end]) && html[end] != '>') {
        ++end;
    }
    start = i;
    length = end - i;
    return length != 0;
}

}  // namespace

void ResourceNames::Add(std::string_view archiveName, std::string path) {
    std::string normal = NormalName(archiveName);
    auto [it, added] = m_exact.insert_or_assign(normal, std::move(path));
    Folded& folded = m_folded[FoldedName(normal)];
    if (added) {
        ++folded.count;
    }
    folded.path = &it->second;
}

const std::string* ResourceNames::Find(std::string_view value) const {
    if (m_exact.empty() || value.empty()) {
        return nullptr;
    }
    const std::string normal = NormalName(value);
    if (const auto it = m_exact.find(normal); it != m_exact.end()) {
        return &it->second;
    }
    const auto it = m_folded.find(FoldedName(normal));
    return it != m_folded.end() && it->second.count == 1 ? it->second.path : nullptr;
}

void ResourceNames::NoteMiss(std::string_view value) const {
    // Most values are links with a scheme (bword://, http://): refused before any copy.
    if (!m_bCollectMisses || value.empty() ||
        value.find_first_of(":?#") != std::string_view::npos) {
        return;
    }
    const std::string normal = NormalName(value);
    // Only a plain relative path: no scheme, query, fragment or folder above.
    if (normal.empty() || normal.find_first_of(":?#") != std::string::npos ||
        normal.front() == '/' || normal.find("..") != std::string::npos) {
        return;
    }
    const std::lock_guard<std::mutex> lock(m_missLock);
    if (m_misses.size() < kMaxMisses) {
        m_misses.insert(normal);
    }
}

std::vector<std::string> ResourceNames::Misses() const {
    const std::lock_guard<std::mutex> lock(m_missLock);
    return {m_misses.begin(), m_misses.end()};
}

namespace {

// Every `src` or `href` value that names a file of `names`, written as its path in res/.
void RewriteNamedLinks(std::string& html, const ResourceNames* names) {
    std::string out;
    std::size_t copied = 0;  // of `html`, into `out`
    for (std::size_t pos = 0; pos < html.size(); ++pos) {
        const char c = html[pos];
        if (c != 's' && c != 'S' && c != 'h' && c != 'H') {
            continue;
        }
        if (pos == 0 || !IsSpace(html[pos - 1])) {
            continue;
        }
        const std::string_view rest = std::string_view(html).substr(pos);
        std::size_t nameLength = 0;
        if (rest.size() > 3 && EndsWithNoCase(rest.substr(0, 3), "src") && !IsNameChar(rest[3])) {
            nameLength = 3;
        } else if (rest.size() > 4 && EndsWithNoCase(rest.substr(0, 4), "href") &&
                   !IsNameChar(rest[4])) {
            nameLength = 4;
        } else {
            continue;
        }
        std::size_t start = 0, length = 0;
        if (!ValueAfterName(html, pos, nameLength, start, length)) {
            continue;
        }
        const std::string* path = names->Find(std::string_view(html).substr(start, length));
        if (path == nullptr) {
            names->NoteMiss(std::string_view(html).substr(start, length));
        }
        if (path != nullptr && std::string_view(html).substr(start, length) != *path) {
            out.append(html, copied, start - copied);
            out += *path;
            copied = start + length;
        }
        pos = start + length;
    }
    if (copied != 0) {
        out.append(html, copied, std::string::npos);
        html.swap(out);
    }
}

// Whether a byte can be part of what decides a file:// or sound:// link (its attribute
// name, '=', blanks, quote and scheme): a text cut just behind any other byte is rewritten
// as it would be whole.
bool MayBePartOfLink(char c) {
    return IsSpace(c) || IsNameChar(c) || c == '=' || c == '"' || c == '\'' || c == '/';
}

// Where the text of RewriteResourceLinks(html) may be cut, from the back (0: nowhere).
std::size_t LinkCut(std::string_view text) {
    for (std::size_t k = text.size(); k > 0; --k) {
        if (!MayBePartOfLink(text[k - 1])) {
            return k;
        }
    }
    return 0;
}

// Where the text of RewriteNamedLinks may be cut (0: nowhere): just behind a '>' that its
// scan meets outside every value, before any attribute whose name or value may go on past
// the end of `text`.
std::size_t NamedLinkCut(std::string_view html) {
    std::size_t cut = 0;
    for (std::size_t pos = 0; pos < html.size(); ++pos) {
        const char c = html[pos];
        if (c == '>') {
            cut = pos + 1;
            continue;
        }
        if ((c != 's' && c != 'S' && c != 'h' && c != 'H') || pos == 0 ||
            !IsSpace(html[pos - 1])) {
            continue;
        }
        const std::string_view rest = html.substr(pos);
        if (rest.size() <= 4) {
            return cut;  // the name may go on
        }
        std::size_t nameLength = 0;
        if (EndsWithNoCase(rest.substr(0, 3), "src") && !IsNameChar(rest[3])) {
            nameLength = 3;
        } else if (EndsWithNoCase(rest.substr(0, 4), "href") && !IsNameChar(rest[4])) {
            nameLength = 4;
        } else {
            continue;
        }
        std::size_t i = pos + nameLength;
        while (i < html.size() && IsSpace(html[i])) {
            ++i;
        }
        if (i < html.size() && html[i] != '=') {
            continue;
        }
        ++i;
        while (i < html.size() && IsSpace(html[i])) {
            ++i;
        }
        if (i >= html.size()) {
            return cut;
        }
        std::size_t end = i;
        if (html[i] == '"' || html[i] == '\'') {
            end = html.find(html[i], i + 1);
            if (end == std::string_view::npos) {
                return cut;
            }
        } else {
            while (end < html.size() && !IsSpace(html[end]) && html[end] != '>') {
                ++end;
            }
            if (end >= html.size()) {
                return cut;
            }
            if (end == i) {
                continue;
            }
        }
        pos = end;
        if (html[end] == '>') {
            --pos;  // the '>' that ends an unquoted value is met as the scan's next byte
        }
    }
    return cut;
}

}  // namespace

void RewriteResourceLinks(std::string& html, const ResourceNames* names) {
    RewriteResourceLinks(html);
    if (names == nullptr || names->Empty()) {
        return;
    }
    RewriteNamedLinks(html, names);
}

CResourceLinkStream::CResourceLinkStream(const ResourceNames* names, Sink sink,
                                         std::size_t passBytes)
    : m_names(names != nullptr && !names->Empty() ? names : nullptr),
      m_sink(std::move(sink)),
      m_nPassBytes(std::max<std::size_t>(passBytes, 1)),
      m_nHeldBytes(std::max(8 * m_nPassBytes, std::size_t{1} << 20)) {}

void CResourceLinkStream::Write(std::string_view piece) {
    while (!piece.empty()) {
        const std::size_t take = std::min(piece.size(), m_nPassBytes);
        m_raw.append(piece.data(), take);
        piece.remove_prefix(take);
        if (m_raw.size() >= m_nPassBytes) {
            Pass(false);
        }
    }
}

void CResourceLinkStream::Finish() {
    Pass(true);
}

void CResourceLinkStream::Pass(bool final) {
    std::size_t cut = final ? m_raw.size() : LinkCut(m_raw);
    if (cut == 0 && m_raw.size() >= m_nHeldBytes) {
        cut = m_raw.size();
    }
    if (cut != 0) {
        m_chunk.assign(m_raw, 0, cut);
        m_raw.erase(0, cut);
        RewriteResourceLinks(m_chunk);
        if (m_names == nullptr) {
            m_sink(m_chunk);
            return;
        }
        m_linked += m_chunk;
    }
    if (m_names == nullptr) {
        return;
    }
    cut = final ? m_linked.size() : NamedLinkCut(m_linked);
    if (cut == 0 && m_linked.size() >= m_nHeldBytes) {
        cut = m_linked.size();
    }
    if (cut != 0) {
        m_chunk.assign(m_linked, 0, cut);
        m_linked.erase(0, cut);
        RewriteNamedLinks(m_chunk, m_names);
        m_sink(m_chunk);
    }
}

}  // namespace lexivert
