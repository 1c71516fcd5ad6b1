// SPDX-License-Identifier: GPL-3.0-or-later
// HTML to structured content. The article is parsed by an HTML5 parser (gumbo), which
// builds the tree a browser would from broken markup; the tree is then mapped element by
// element onto what Yomitan's term-bank schema accepts.
#include "formats/yomitan/structured_content.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <new>
#include <memory>
#include <utility>

#include <gumbo.h>

#include "formats/yomitan/json_text.h"
#include "text/resource_links.h"

namespace lexivert {

namespace {

// Input elements nested deeper than this give only their text (the parser's tree of a
// hostile article can be very deep; the mapping recurses once per level).
constexpr int kMaxInputDepth = 400;

// The parser allocates and frees many small pieces for each article; they are cut from a few
// large chunks instead and given back together when the tree goes. Large pieces, and every
// piece once a parse holds kArenaCap, come from the heap and are freed as the parser frees
// them, so a hostile article costs no more than with the heap alone.
class ParseArena {
  public:
    static void* Allocate(void* self, std::size_t size) {
        return static_cast<ParseArena*>(self)->Take(size);
    }
    static void Deallocate(void*, void* piece) {
        if (piece == nullptr) {
            return;
        }
        unsigned char* head = static_cast<unsigned char*>(piece) - kHead;
        if (head[0] == kFromHeap) {
            std::free(head);
        }
    }
    // Forgets every piece cut from the chunks, keeping the first chunk for the next parse.
    void Reset() {
        if (m_chunks.size() > 1) {
            m_chunks.resize(1);
        }
        m_used = 0;
        m_held = m_chunks.empty() ? 0 : kChunk;
    }

  private:
    static constexpr std::size_t kHead = 16;  // keeps every piece 16-byte aligned
    static constexpr unsigned char kFromHeap = 1;
    static constexpr std::size_t kChunk = std::size_t{256} << 10;
    static constexpr std::size_t kArenaCap = std::size_t{64} << 20;

    void* Take(std::size_t size) {
        const std::size_t need = (size + kHead + 15) & ~std::size_t{15};
        if (need > kChunk / 4 || (m_used + need > kChunk && m_held + kChunk > kArenaCap)) {
            auto* head = static_cast<unsigned char*>(std::malloc(size + kHead));
            if (head == nullptr) {
                throw std::bad_alloc();
            }
            head[0] = kFromHeap;
            return head + kHead;
        }
        if (m_chunks.empty() || m_used + need > kChunk) {
            m_chunks.push_back(std::make_unique_for_overwrite<unsigned char[]>(kChunk));
            m_held += kChunk;
            m_used = 0;
        }
        unsigned char* head = m_chunks.back().get() + m_used;
        m_used += need;
        head[0] = 0;
        return head + kHead;
    }

    std::vector<std::unique_ptr<unsigned char[]>> m_chunks;
    std::size_t m_used = 0;  // bytes cut from the last chunk
    std::size_t m_held = 0;  // bytes of all chunks
};

// A parsed article with the arena its tree lives in; arenas are kept per thread for reuse.
class ParsedHtml {
  public:
    explicit ParsedHtml(std::string_view html) {
        std::vector<std::unique_ptr<ParseArena>>& spare = SpareArenas();
        if (spare.empty()) {
            m_arena = std::make_unique<ParseArena>();
        } else {
            m_arena = std::move(spare.back());
            spare.pop_back();
        }
        m_options = kGumboDefaultOptions;
        m_options.max_errors = 0;  // the parse errors are not needed: keep none
        m_options.allocator = &ParseArena::Allocate;
        m_options.deallocator = &ParseArena::Deallocate;
        m_options.userdata = m_arena.get();
        m_output = gumbo_parse_with_options(&m_options, html.data(), html.size());
    }
    ~ParsedHtml() {
        if (m_output != nullptr) {
            gumbo_destroy_output(&m_options, m_output);
        }
        m_arena->Reset();
        SpareArenas().push_back(std::move(m_arena));
    }
    ParsedHtml(const ParsedHtml&) = delete;
    ParsedHtml& operator=(const ParsedHtml&) = delete;
    const GumboOutput& operator*() const { return *m_output; }

  private:
    static std::vector<std::unique_ptr<ParseArena>>& SpareArenas() {
        thread_local std::vector<std::unique_ptr<ParseArena>> spare;
        return spare;
    }

    std::unique_ptr<ParseArena> m_arena;
    GumboOptions m_options;
    GumboOutput* m_output = nullptr;
};

// Open elements the parser is given at most: its tree building slows down with the square
// of the depth (20 000 nested tags take seconds), so start tags beyond it are left out before
// parsing (their text stays). Tags are found roughly, as a bound needs no more.
constexpr int kMaxParseDepth = 512;

bool IsVoidElement(std::string_view name) {
    static constexpr std::array<std::string_view, 14> kVoid{
        "br", "img", "hr", "meta", "link", "input", "area", "base", "col", "embed", "param",
        "source", "track", "wbr"};
    const std::string lower = [&] {
        std::string out(name);
        for (char& c : out)
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        return out;
    }();
    return std::find(kVoid.begin(), kVoid.end(), lower) != kVoid.end();
}

bool IsAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// `html` with the start tags that would open more than kMaxParseDepth elements left out;
// a view of `html` itself when there are none, else of `buffer`.
std::string_view LimitNesting(std::string_view html, std::string& buffer) {
    int depth = 0;
    bool copied = false;
    std::size_t kept = 0;  // html[kept, i) is still to be copied
    for (std::size_t i = html.find('<'); i != std::string_view::npos && i + 1 < html.size();
         i = html.find('<', i + 1)) {
        if (html.substr(i, 4) == "<!--") {
            const std::size_t end = html.find("-->", i + 4);
            i = end == std::string_view::npos ? html.size() : end + 2;
            continue;
        }
        if (html[i + 1] == '/') {
            depth = std::max(depth - 1, 0);
            continue;
        }
        if (!IsAsciiLetter(html[i + 1])) {
            continue;
        }
        std::size_t name = i + 1;
        while (name < html.size() && (IsAsciiLetter(html[name]) || (html[name] >= '0' && html[name] <= '9'))) {
            ++name;
        }
        const std::size_t close = html.find('>', name);
        const std::size_t end = close == std::string_view::npos ? html.size() : close + 1;
        const bool selfClosing = close != std::string_view::npos && close > 0 && html[close - 1] == '/';
        if (IsVoidElement(html.substr(i + 1, name - i - 1)) || selfClosing) {
            continue;
        }
        if (depth >= kMaxParseDepth) {
            if (!copied) {
                buffer.clear();
                copied = true;
            }
            buffer.append(html.substr(kept, i - kept));
            kept = end;
            i = end - 1;
            continue;
        }
        ++depth;
    }
    if (!copied) {
        return html;
    }
    buffer.append(html.substr(std::min(kept, html.size())));
    return buffer;
}

ParsedHtml Parse(std::string_view html) {
    thread_local std::string limited;
    return ParsedHtml(LimitNesting(html, limited));
}

const GumboNode* BodyOf(const GumboOutput& output) {
    const GumboVector& children = output.root->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) {
        const auto* child = static_cast<const GumboNode*>(children.data[i]);
        if (child->type == GUMBO_NODE_ELEMENT && child->v.element.tag == GUMBO_TAG_BODY) {
            return child;
        }
    }
    return output.root;
}

std::string_view Attribute(const GumboNode* node, const char* name) {
    const GumboAttribute* attribute = gumbo_get_attribute(&node->v.element.attributes, name);
    return attribute == nullptr ? std::string_view() : std::string_view(attribute->value);
}

bool IsHtmlSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

std::string_view TrimStart(std::string_view text) {
    while (!text.empty() && IsHtmlSpace(text.front())) {
        text.remove_prefix(1);
    }
    return text;
}

std::string_view TrimEnd(std::string_view text) {
    while (!text.empty() && IsHtmlSpace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

std::string_view Trim(std::string_view text) {
    return TrimEnd(TrimStart(text));
}

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && Lower(text.substr(0, prefix.size())) == prefix;
}

// Runs of HTML white space as one space: the glossary is shown with white-space: pre-line.
void AppendCollapsed(std::string& out, std::string_view text) {
    bool space = !out.empty() && out.back() == ' ';
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t end = i;
        while (end < text.size() && !IsHtmlSpace(text[end])) {
            ++end;
        }
        if (end != i) {
            out.append(text.substr(i, end - i));
            space = false;
            i = end;
        }
        if (i == text.size()) {
            break;
        }
        if (!space) {
            out += ' ';
        }
        space = true;
        while (i < text.size() && IsHtmlSpace(text[i])) {
            ++i;
        }
    }
}

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string PercentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A positive whole number of pixels ("40", "40px"); 0 when it is none.
int PixelSize(std::string_view value) {
    value = Trim(value);
    if (value.ends_with("px")) {
        value.remove_suffix(2);
    }
    int number = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (error != std::errc() || end != value.data() + value.size() || number < 1) {
        return 0;
    }
    return std::min(number, 8192);
}

bool OneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
    return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// A style object of the output. Its keys are names of static storage; the entries of the
// styles being built lie on one stack (`pool`), each style's above those of the elements
// around it, so that building one costs no allocation of its own.
struct StyleEntry {
    std::string_view key;
    enum class Kind { Text, Number, Lines } kind = Kind::Text;
    std::string text;
    int number = 0;  // a Number, or a Lines' bits (kLineWords)
};

// The words of textDecorationLine, in the order a list of them is written.
constexpr std::array<std::string_view, 3> kLineWords{"underline", "overline", "line-through"};

class Style {
  public:
    explicit Style(std::vector<StyleEntry>& pool) : m_pool(pool), m_base(pool.size()) {}
    ~Style() { m_pool.resize(m_base); }
    Style(const Style&) = delete;
    Style& operator=(const Style&) = delete;

    bool empty() const { return m_pool.size() == m_base; }
    const StyleEntry* Find(std::string_view key) const {
        for (std::size_t i = m_base; i < m_pool.size(); ++i) {
            if (m_pool[i].key == key) {
                return &m_pool[i];
            }
        }
        return nullptr;
    }
    void Set(std::string_view key, std::string_view text) {
        StyleEntry& entry = Slot(key);
        entry.kind = StyleEntry::Kind::Text;
        entry.text.assign(text);
    }
    void SetNumber(std::string_view key, int number) {
        StyleEntry& entry = Slot(key);
        entry.kind = StyleEntry::Kind::Number;
        entry.number = number;
    }
    void SetLines(std::string_view key, int bits) {
        StyleEntry& entry = Slot(key);
        entry.kind = StyleEntry::Kind::Lines;
        entry.number = bits;
    }
    // The object, its keys in byte order (as a JSON object of std::map is written).
    void Write(std::string& out) {
        std::sort(m_pool.begin() + static_cast<std::ptrdiff_t>(m_base), m_pool.end(),
                  [](const StyleEntry& a, const StyleEntry& b) { return a.key < b.key; });
        out += '{';
        for (std::size_t i = m_base; i < m_pool.size(); ++i) {
            const StyleEntry& entry = m_pool[i];
            out += i == m_base ? "\"" : ",\"";
            out += entry.key;
            out += "\":";
            if (entry.kind == StyleEntry::Kind::Text) {
                AppendJsonString(out, entry.text);
            } else if (entry.kind == StyleEntry::Kind::Number) {
                out += std::to_string(entry.number);
            } else {
                char separator = '[';
                for (std::size_t w = 0; w < kLineWords.size(); ++w) {
                    if ((entry.number & (1 << w)) != 0) {
                        out += separator;
                        separator = ',';
                        AppendJsonString(out, kLineWords[w]);
                    }
                }
                out += ']';
            }
        }
        out += '}';
    }

  private:
    StyleEntry& Slot(std::string_view key) {
        for (std::size_t i = m_base; i < m_pool.size(); ++i) {
            if (m_pool[i].key == key) {
                return m_pool[i];
            }
        }
        StyleEntry& entry = m_pool.emplace_back();
        entry.key = key;
        return entry;
    }

    std::vector<StyleEntry>& m_pool;
    std::size_t m_base;
};

// One declaration of a style attribute into Yomitan's style object: the properties it has
// a key for, with values its enums take; everything else is dropped.
void AddDeclaration(std::string_view property, std::string_view value, Style& style) {
    const std::string name = Lower(Trim(property));
    std::string text(Trim(value));
    if (const std::size_t important = Lower(text).find("!important");
        important != std::string::npos) {
        text = std::string(Trim(std::string_view(text).substr(0, important)));
    }
    if (text.empty()) {
        return;
    }
    const std::string lower = Lower(text);
    // Keys whose value is any CSS text.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kFree{{
        {"font-size", "fontSize"},
        {"color", "color"},
        {"background", "background"},
        {"background-color", "backgroundColor"},
        {"text-decoration-color", "textDecorationColor"},
        {"border-color", "borderColor"},
        {"border-style", "borderStyle"},
        {"border-radius", "borderRadius"},
        {"border-width", "borderWidth"},
        {"clip-path", "clipPath"},
        {"text-emphasis", "textEmphasis"},
        {"text-shadow", "textShadow"},
        {"margin", "margin"},
        {"margin-top", "marginTop"},
        {"margin-left", "marginLeft"},
        {"margin-right", "marginRight"},
        {"margin-bottom", "marginBottom"},
        {"padding", "padding"},
        {"padding-top", "paddingTop"},
        {"padding-left", "paddingLeft"},
        {"padding-right", "paddingRight"},
        {"padding-bottom", "paddingBottom"},
        {"white-space", "whiteSpace"},
        {"list-style-type", "listStyleType"},
    }};
    for (const auto& [css, key] : kFree) {
        if (name == css) {
            style.Set(key, text);
            return;
        }
    }
    if (name == "cursor") {
        style.Set("cursor", text);
    } else if (name == "font-style") {
        if (lower == "italic" || lower == "oblique") {
            style.Set("fontStyle", "italic");
        } else if (lower == "normal") {
            style.Set("fontStyle", "normal");
        }
    } else if (name == "font-weight") {
        int weight = 0;
        std::from_chars(lower.data(), lower.data() + lower.size(), weight);
        if (lower == "bold" || lower == "bolder" || weight >= 600) {
            style.Set("fontWeight", "bold");
        } else if (lower == "normal" || lower == "lighter" || weight > 0) {
            style.Set("fontWeight", "normal");
        }
    } else if (name == "text-decoration" || name == "text-decoration-line") {
        int lines = 0, count = 0;
        for (std::size_t w = 0; w < kLineWords.size(); ++w) {
            if (lower.find(kLineWords[w]) != std::string::npos) {
                lines |= 1 << w;
                ++count;
            }
        }
        if (count == 1) {
            style.Set("textDecorationLine", kLineWords[static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(lines)))]);
        } else if (count != 0) {
            style.SetLines("textDecorationLine", lines);
        } else if (lower.find("none") != std::string::npos) {
            style.Set("textDecorationLine", "none");
        }
    } else if (name == "text-decoration-style") {
        if (OneOf(lower, {"solid", "double", "dotted", "dashed", "wavy"}))
            style.Set("textDecorationStyle", lower);
    } else if (name == "vertical-align") {
        if (OneOf(lower, {"baseline", "sub", "super", "text-top", "text-bottom", "middle", "top",
                          "bottom"}))
            style.Set("verticalAlign", lower);
    } else if (name == "text-align") {
        if (OneOf(lower, {"start", "end", "left", "right", "center", "justify", "justify-all",
                          "match-parent"}))
            style.Set("textAlign", lower);
    } else if (name == "word-break") {
        if (OneOf(lower, {"normal", "break-all", "keep-all"}))
            style.Set("wordBreak", lower);
    }
}

void AddStyleAttribute(std::string_view css, Style& style) {
    while (!css.empty()) {
        const std::size_t end = std::min(css.find(';'), css.size());
        const std::string_view declaration = css.substr(0, end);
        css.remove_prefix(std::min(end + 1, css.size()));
        const std::size_t colon = declaration.find(':');
        if (colon != std::string_view::npos) {
            AddDeclaration(declaration.substr(0, colon), declaration.substr(colon + 1), style);
        }
    }
}

// The font sizes of <font size=1..7>.
constexpr std::array<std::string_view, 7> kFontSizes{
    "x-small", "small", "medium", "large", "x-large", "xx-large", "xxx-large"};
constexpr std::array<std::string_view, 6> kHeadingSizes{"2em",  "1.5em",  "1.17em",
                                                         "1em", "0.83em", "0.67em"};

// What an HTML element becomes.
enum class Shape {
    Drop,       // nothing, not even its text
    Content,    // its content only
    Same,       // the element of the same name
    Span,       // a span with the style of the tag
    Block,      // a div with the style of the tag and data-sc-tag
};

Shape ShapeOf(GumboTag tag) {
    switch (tag) {
        case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_HEAD: case GUMBO_TAG_TITLE:
        case GUMBO_TAG_META: case GUMBO_TAG_LINK: case GUMBO_TAG_BASE: case GUMBO_TAG_TEMPLATE:
        case GUMBO_TAG_IFRAME: case GUMBO_TAG_OBJECT: case GUMBO_TAG_EMBED: case GUMBO_TAG_AUDIO:
        case GUMBO_TAG_VIDEO: case GUMBO_TAG_SOURCE: case GUMBO_TAG_TRACK: case GUMBO_TAG_INPUT:
        case GUMBO_TAG_SELECT: case GUMBO_TAG_TEXTAREA: case GUMBO_TAG_CANVAS: case GUMBO_TAG_SVG:
        case GUMBO_TAG_NOSCRIPT: case GUMBO_TAG_PARAM: case GUMBO_TAG_AREA: case GUMBO_TAG_MAP:
            return Shape::Drop;
        case GUMBO_TAG_DIV: case GUMBO_TAG_SPAN: case GUMBO_TAG_UL: case GUMBO_TAG_OL:
        case GUMBO_TAG_LI: case GUMBO_TAG_TABLE: case GUMBO_TAG_THEAD: case GUMBO_TAG_TBODY:
        case GUMBO_TAG_TFOOT: case GUMBO_TAG_TR: case GUMBO_TAG_TD: case GUMBO_TAG_TH:
        case GUMBO_TAG_RUBY: case GUMBO_TAG_RT: case GUMBO_TAG_RP: case GUMBO_TAG_DETAILS:
        case GUMBO_TAG_SUMMARY:
            return Shape::Same;
        case GUMBO_TAG_B: case GUMBO_TAG_STRONG: case GUMBO_TAG_I: case GUMBO_TAG_EM:
        case GUMBO_TAG_CITE: case GUMBO_TAG_VAR: case GUMBO_TAG_DFN: case GUMBO_TAG_U:
        case GUMBO_TAG_INS: case GUMBO_TAG_S: case GUMBO_TAG_STRIKE: case GUMBO_TAG_DEL:
        case GUMBO_TAG_SUP: case GUMBO_TAG_SUB: case GUMBO_TAG_SMALL: case GUMBO_TAG_BIG:
        case GUMBO_TAG_FONT: case GUMBO_TAG_TT: case GUMBO_TAG_CODE: case GUMBO_TAG_KBD:
        case GUMBO_TAG_SAMP: case GUMBO_TAG_MARK: case GUMBO_TAG_ABBR: case GUMBO_TAG_Q:
        case GUMBO_TAG_LABEL: case GUMBO_TAG_TIME: case GUMBO_TAG_NOBR:
            return Shape::Span;
        case GUMBO_TAG_P: case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_CENTER: case GUMBO_TAG_SECTION:
        case GUMBO_TAG_ARTICLE: case GUMBO_TAG_HEADER: case GUMBO_TAG_FOOTER: case GUMBO_TAG_NAV:
        case GUMBO_TAG_ASIDE: case GUMBO_TAG_MAIN: case GUMBO_TAG_FIGURE:
        case GUMBO_TAG_FIGCAPTION: case GUMBO_TAG_PRE: case GUMBO_TAG_FORM:
        case GUMBO_TAG_FIELDSET: case GUMBO_TAG_LEGEND: case GUMBO_TAG_ADDRESS:
        case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4:
        case GUMBO_TAG_H5: case GUMBO_TAG_H6: case GUMBO_TAG_DL: case GUMBO_TAG_DT:
        case GUMBO_TAG_DD: case GUMBO_TAG_HR: case GUMBO_TAG_CAPTION: case GUMBO_TAG_LISTING:
            return Shape::Block;
        default:
            return Shape::Content;
    }
}

// The style a tag stands for.
void TagStyle(const GumboNode* node, Style& style) {
    const GumboTag tag = node->v.element.tag;
    switch (tag) {
        case GUMBO_TAG_B: case GUMBO_TAG_STRONG: case GUMBO_TAG_DT: case GUMBO_TAG_TH:
            style.Set("fontWeight", "bold");
            break;
        case GUMBO_TAG_I: case GUMBO_TAG_EM: case GUMBO_TAG_CITE: case GUMBO_TAG_VAR:
        case GUMBO_TAG_DFN: case GUMBO_TAG_ADDRESS:
            style.Set("fontStyle", "italic");
            break;
        case GUMBO_TAG_U: case GUMBO_TAG_INS:
            style.Set("textDecorationLine", "underline");
            break;
        case GUMBO_TAG_S: case GUMBO_TAG_STRIKE: case GUMBO_TAG_DEL:
            style.Set("textDecorationLine", "line-through");
            break;
        case GUMBO_TAG_SUP: case GUMBO_TAG_SUB:
            style.Set("verticalAlign", tag == GUMBO_TAG_SUP ? "super" : "sub");
            style.Set("fontSize", "smaller");
            break;
        case GUMBO_TAG_SMALL:
            style.Set("fontSize", "smaller");
            break;
        case GUMBO_TAG_BIG:
            style.Set("fontSize", "larger");
            break;
        case GUMBO_TAG_CENTER:
            style.Set("textAlign", "center");
            break;
        case GUMBO_TAG_DD: case GUMBO_TAG_BLOCKQUOTE:
            style.SetNumber("marginLeft", 2);
            break;
        case GUMBO_TAG_PRE: case GUMBO_TAG_LISTING:
            style.Set("whiteSpace", "pre-wrap");
            break;
        case GUMBO_TAG_HR:
            style.Set("borderStyle", "solid none none");
            style.Set("borderWidth", "1px");
            style.Set("margin", "0.5em 0");
            break;
        case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4:
        case GUMBO_TAG_H5: case GUMBO_TAG_H6:
            style.Set("fontWeight", "bold");
            style.Set("fontSize", kHeadingSizes[static_cast<std::size_t>(tag - GUMBO_TAG_H1)]);
            break;
        case GUMBO_TAG_FONT: {
            const std::string_view color = Trim(Attribute(node, "color"));
            if (!color.empty()) {
                style.Set("color", color);
            }
            const std::string_view size = Trim(Attribute(node, "size"));
            if (size.size() == 1 && size[0] >= '1' && size[0] <= '7') {
                style.Set("fontSize", kFontSizes[static_cast<std::size_t>(size[0] - '1')]);
            } else if (size.starts_with('+')) {
                style.Set("fontSize", "larger");
            } else if (size.starts_with('-')) {
                style.Set("fontSize", "smaller");
            }
            break;
        }
        default:
            break;
    }
    const std::string align = Lower(Trim(Attribute(node, "align")));
    if (!align.empty() && tag != GUMBO_TAG_IMG && tag != GUMBO_TAG_TABLE) {
        AddDeclaration("text-align", align, style);
    }
    const std::string_view background = Trim(Attribute(node, "bgcolor"));
    if (!background.empty()) {
        style.Set("backgroundColor", background);
    }
}

bool TakesStyle(std::string_view tag) {
    return OneOf(tag, {"span", "div", "ol", "ul", "li", "details", "summary", "td", "th"});
}

// The class, id and sound of an element: its data object (data-sc-* in the page).
struct Data {
    std::string classes;
    std::string_view id;
    std::string_view tag;
    std::string sound;
    bool empty() const { return classes.empty() && id.empty() && tag.empty() && sound.empty(); }
    void Write(std::string& out) const {
        char separator = '{';
        for (const auto& [key, value] : {std::pair<std::string_view, std::string_view>{"class", classes},
                                         {"id", id}, {"sound", sound}, {"tag", tag}}) {
            if (!value.empty()) {
                out += separator;
                separator = ',';
                out += '"';
                out += key;
                out += "\":";
                AppendJsonString(out, value);
            }
        }
        out += '}';
    }
};

// The keys of one JSON object being written, which the caller gives in byte order.
class ObjectWriter {
  public:
    explicit ObjectWriter(std::string& out) : m_out(out) { m_out += '{'; }
    void Key(std::string_view key) {
        m_out += m_first ? "\"" : ",\"";
        m_first = false;
        m_out += key;
        m_out += "\":";
    }
    void String(std::string_view key, std::string_view value) {
        Key(key);
        AppendJsonString(m_out, value);
    }
    void Number(std::string_view key, int value) {
        Key(key);
        m_out += std::to_string(value);
    }
    void Bool(std::string_view key, bool value) {
        Key(key);
        m_out += value ? "true" : "false";
    }
    // Takes back the key just written and what followed it.
    struct Mark {
        std::size_t size;
        bool first;
    };
    Mark Here() const { return {m_out.size(), m_first}; }
    void Back(Mark mark) {
        m_out.resize(mark.size);
        m_first = mark.first;
    }
    void End() { m_out += '}'; }

  private:
    std::string& m_out;
    bool m_first = true;
};

// A content list being written: its items so far, and the text at its end, which is held
// until the next item (or the list's end) so that text after text joins into one string.
struct ContentList {
    std::size_t start = 0;  // where its first item begins in the output
    std::size_t items = 0;
    std::string text;
    bool top = false;  // the article's own list, whose text is trimmed at both ends
};

// The room a list's text keeps from one article to the next.
constexpr std::size_t kKeptText = std::size_t{64} << 10;

// What the builder keeps from article to article (per thread): the lists and style entries
// being written, with the room their strings have taken.
struct BuildSpace {
    std::vector<ContentList> lists;
    std::vector<StyleEntry> styles;
};

// Writes the structured content of an article as JSON while it walks the parsed tree. Each
// content list is written as the schema takes it (nothing, one item or an array), so an
// array's bracket is put in front of its items once a second one is met.
class Builder {
  public:
    Builder(const ResourceNames* names, ContentMedia& media, BuildSpace& space, std::string& out)
        : m_names(names), m_media(media), m_space(space), m_out(out) {}

    // The content of `body` as the value of the glossary's "content".
    void Article(const GumboNode* body) {
        OpenList(true);
        Children(body, 0);
        if (CloseList() == 0) {
            m_out += "[]";
        }
    }

  private:
    void Children(const GumboNode* node, int inputDepth) {
        const GumboVector& children = node->type == GUMBO_NODE_ELEMENT
                                          ? node->v.element.children
                                          : node->v.document.children;
        for (unsigned i = 0; i < children.length; ++i) {
            Node(static_cast<const GumboNode*>(children.data[i]), inputDepth + 1);
        }
    }

    ContentList& List() { return m_space.lists[m_open - 1]; }

    void OpenList(bool top = false) {
        if (m_open == m_space.lists.size()) {
            m_space.lists.emplace_back();
        }
        ContentList& list = m_space.lists[m_open++];
        list.start = m_out.size();
        list.items = 0;
        list.text.clear();
        list.top = top;
    }

    // Ends the current list; its number of items.
    std::size_t CloseList() {
        WriteText(true);
        const ContentList& list = List();
        --m_open;
        if (list.items > 1) {
            m_out.insert(list.start, 1, '[');
            m_out += ']';
        }
        return list.items;
    }

    // Writes the held text of the current list as an item (it stays held until KeepItem).
    void WriteText(bool last) {
        ContentList& list = List();
        std::string_view text = list.text;
        if (list.top && list.items == 0) {
            text = TrimStart(text);  // blanks at either end show nothing but a gap
        }
        if (list.top && last) {
            text = TrimEnd(text);
        }
        if (text.empty()) {
            return;
        }
        if (list.items++ != 0) {
            m_out += ',';
        }
        AppendJsonString(m_out, text);
    }

    // Starts an item of the current list; it ends with KeepItem, or DropItem when it turns
    // out to be nothing (the text before it then joins the text after it).
    struct ItemMark {
        std::size_t size;
        std::size_t items;
    };
    ItemMark BeginItem() {
        const ItemMark mark{m_out.size(), List().items};
        WriteText(false);
        if (List().items++ != 0) {
            m_out += ',';
        }
        return mark;
    }
    void KeepItem() { List().text.clear(); }
    void DropItem(ItemMark mark) {
        m_out.resize(mark.size);
        List().items = mark.items;
    }

    // The content of `node` as the value of a key just written: true when it has any.
    bool Content(const GumboNode* node, int inputDepth) {
        OpenList();
        Children(node, inputDepth);
        return CloseList() != 0;
    }

    void Node(const GumboNode* node, int inputDepth) {
        switch (node->type) {
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_WHITESPACE:
            case GUMBO_NODE_CDATA:
                Text(node->v.text.text);
                return;
            case GUMBO_NODE_ELEMENT:
            case GUMBO_NODE_TEMPLATE:
                break;
            default:
                return;
        }
        if (inputDepth > kMaxInputDepth) {
            Text(DeepText(node));
            return;
        }
        const GumboTag tag = node->v.element.tag;
        if (tag == GUMBO_TAG_BR) {
            BeginItem();
            m_out += R"({"tag":"br"})";
            KeepItem();
            return;
        }
        if (tag == GUMBO_TAG_IMG) {
            Image(node);
            return;
        }
        if (tag == GUMBO_TAG_A) {
            Link(node, inputDepth);
            return;
        }
        const Shape shape = ShapeOf(tag);
        if (shape == Shape::Drop) {
            return;
        }
        if (shape == Shape::Content) {
            Children(node, inputDepth);
            return;
        }
        const std::string_view name = shape == Shape::Same   ? gumbo_normalized_tagname(tag)
                                      : shape == Shape::Span ? "span"
                                                             : "div";
        Data data;
        if (shape == Shape::Block) {
            data.tag = gumbo_normalized_tagname(tag);
        }
        Style style(m_space.styles);
        TagStyle(node, style);
        AddStyleAttribute(Attribute(node, "style"), style);
        Classes(node, data);
        const std::string_view lang = Lang(node);
        // Table cells take a style but no title in Yomitan's schema, which refuses the key.
        std::string_view title;
        if (TakesStyle(name) && tag != GUMBO_TAG_TD && tag != GUMBO_TAG_TH) {
            title = Attribute(node, "title");
        }
        int colSpan = 0, rowSpan = 0;
        bool open = false;
        if (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) {
            for (const auto& [attribute, span] : {std::pair{"colspan", &colSpan},
                                                  std::pair{"rowspan", &rowSpan}}) {
                if (const int value = PixelSize(Attribute(node, attribute)); value > 1) {
                    *span = std::min(value, 1000);
                }
            }
        } else if (tag == GUMBO_TAG_OL || tag == GUMBO_TAG_UL) {
            static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kTypes{
                {{"1", "decimal"}, {"a", "lower-alpha"}, {"A", "upper-alpha"},
                 {"i", "lower-roman"}, {"I", "upper-roman"}, {"disc", "disc"},
                 {"circle", "circle"}, {"square", "square"}}};
            const std::string_view type = Trim(Attribute(node, "type"));
            for (const auto& [value, css] : kTypes) {
                if (type == value) {
                    style.Set("listStyleType", css);
                }
            }
        } else if (tag == GUMBO_TAG_DETAILS &&
                   gumbo_get_attribute(&node->v.element.attributes, "open") != nullptr) {
            open = true;
        }
        if (tag == GUMBO_TAG_PRE || tag == GUMBO_TAG_LISTING) {
            ++m_pre;
        }
        const bool wrap = !style.empty() && !TakesStyle(name);
        if (m_depth + (wrap ? 2 : 1) > kMaxContentDepth) {
            Children(node, inputDepth);  // too deep: flattened into the parent
        } else {
            // Tables, rows and ruby take no style: a span around them carries it (rows and
            // their groups cannot be wrapped, and lose it).
            const bool outer = wrap && OneOf(name, {"table", "ruby"});
            BeginItem();
            if (outer) {
                m_out += R"({"content":)";
            }
            ObjectWriter element(m_out);
            if (colSpan != 0) {
                element.Number("colSpan", colSpan);
            }
            const ObjectWriter::Mark beforeContent = element.Here();
            element.Key("content");
            m_depth += wrap ? 2 : 1;
            if (!Content(node, inputDepth)) {
                element.Back(beforeContent);
            }
            m_depth -= wrap ? 2 : 1;
            if (!data.empty()) {
                element.Key("data");
                data.Write(m_out);
            }
            if (!lang.empty()) {
                element.String("lang", lang);
            }
            if (open) {
                element.Bool("open", true);
            }
            if (rowSpan != 0) {
                element.Number("rowSpan", rowSpan);
            }
            if (!wrap && !style.empty()) {
                element.Key("style");
                style.Write(m_out);
            }
            element.String("tag", name);
            if (!title.empty()) {
                element.String("title", title);
            }
            element.End();
            if (outer) {
                m_out += R"(,"style":)";
                style.Write(m_out);
                m_out += R"(,"tag":"span"})";
            }
            KeepItem();
        }
        if (tag == GUMBO_TAG_PRE || tag == GUMBO_TAG_LISTING) {
            --m_pre;
        }
    }

    void Text(std::string_view text) {
        if (m_pre > 0) {
            List().text += text;
        } else {
            // Joined to the text before it, so that a run across nodes collapses too.
            AppendCollapsed(List().text, text);
        }
    }

    // The text beneath `node`, without recursion (for trees too deep to map).
    static std::string DeepText(const GumboNode* node) {
        std::string text;
        std::vector<const GumboNode*> stack{node};
        while (!stack.empty()) {
            const GumboNode* next = stack.back();
            stack.pop_back();
            if (next->type == GUMBO_NODE_TEXT || next->type == GUMBO_NODE_WHITESPACE ||
                next->type == GUMBO_NODE_CDATA) {
                text += next->v.text.text;
            } else if (next->type == GUMBO_NODE_ELEMENT &&
                       ShapeOf(next->v.element.tag) != Shape::Drop) {
                const GumboVector& children = next->v.element.children;
                for (unsigned i = children.length; i > 0; --i) {
                    stack.push_back(static_cast<const GumboNode*>(children.data[i - 1]));
                }
            }
        }
        return text;
    }

    // The class and id as data-sc-class and data-sc-id, which styles.css selects on.
    static void Classes(const GumboNode* node, Data& data) {
        AppendCollapsed(data.classes, Trim(Attribute(node, "class")));
        data.id = Trim(Attribute(node, "id"));
    }

    static std::string_view Lang(const GumboNode* node) {
        return Trim(Attribute(node, "lang"));
    }

    // The archive path of the resource a src or href value names.
    const std::string* Resource(std::string_view value) const {
        if (m_names == nullptr) {
            return nullptr;
        }
        value = Trim(value);
        if (StartsWithNoCase(value, "file://")) {
            value.remove_prefix(7);
        }
        if (value.empty()) {
            return nullptr;
        }
        if (const std::string* path = m_names->Find(value)) {
            return path;
        }
        return m_names->Find(PercentDecoded(value));
    }

    void Image(const GumboNode* node) {
        const std::string* path = Resource(Attribute(node, "src"));
        const std::string_view alt = Trim(Attribute(node, "alt"));
        if (path == nullptr || !IsYomitanImage(*path)) {
            Text(alt);
            return;
        }
        m_media.images.push_back(*path);
        Style style(m_space.styles);
        AddStyleAttribute(Attribute(node, "style"), style);
        std::array<int, 2> sizes{};
        for (std::size_t k = 0; k < sizes.size(); ++k) {
            const char* dimension = k == 0 ? "width" : "height";
            int size = PixelSize(Attribute(node, dimension));
            if (const StyleEntry* entry = style.Find(dimension); size == 0 && entry != nullptr) {
                size = PixelSize(entry->text);
            }
            sizes[k] = size;
        }
        const StyleEntry* verticalAlign = style.Find("verticalAlign");
        const std::string_view title = Attribute(node, "title");
        BeginItem();
        ObjectWriter image(m_out);
        if (!alt.empty()) {
            image.String("alt", alt);
        }
        image.Bool("background", false);
        image.Bool("collapsible", false);
        if (sizes[1] != 0) {
            image.Number("height", sizes[1]);
        }
        image.String("path", *path);
        image.String("tag", "img");
        if (!title.empty()) {
            image.String("title", title);
        }
        if (verticalAlign != nullptr) {
            image.String("verticalAlign", verticalAlign->text);
        }
        if (sizes[0] != 0) {
            image.Number("width", sizes[0]);
        }
        image.End();
        KeepItem();
    }

    void Link(const GumboNode* node, int inputDepth) {
        const std::string_view href = Trim(Attribute(node, "href"));
        enum class Kind { None, Entry, Web, Sound } kind = Kind::None;
        std::string target;
        if (m_link == 0) {
            if (StartsWithNoCase(href, "entry://") || StartsWithNoCase(href, "bword://")) {
                std::string_view term = href.substr(8);
                term = term.substr(0, term.find('#'));
                target = std::string(Trim(PercentDecoded(term)));
                kind = target.empty() ? Kind::None : Kind::Entry;
            } else if (StartsWithNoCase(href, "http://") || StartsWithNoCase(href, "https://")) {
                target = std::string(href);
                kind = Kind::Web;
            } else if (StartsWithNoCase(href, "sound://")) {
                if (const std::string* path = Resource(href.substr(8))) {
                    target = *path;
                    kind = Kind::Sound;
                }
            }
        }
        if (kind == Kind::None || m_depth + 2 > kMaxContentDepth) {
            Children(node, inputDepth);
            return;
        }
        Style style(m_space.styles);
        AddStyleAttribute(Attribute(node, "style"), style);
        Data data;
        Classes(node, data);
        const ItemMark mark = BeginItem();
        m_depth += 2;
        ++m_link;
        if (kind == Kind::Sound) {
            // Yomitan cannot play sounds from the archive: the file is kept there and named
            // by the span, and its text or picture stays in the article.
            m_out += R"({"content":)";
            if (!Content(node, inputDepth)) {
                AppendJsonString(m_out, "\U0001F50A");
            }
            --m_link;
            m_depth -= 2;
            m_media.sounds.push_back(target);
            data.sound = target;
            m_out += R"(,"data":)";
            data.Write(m_out);
            if (!style.empty()) {
                m_out += R"(,"style":)";
                style.Write(m_out);
            }
            m_out += R"(,"tag":"span","title":)";
            AppendJsonString(m_out, target);
            m_out += '}';
            KeepItem();
            return;
        }
        // A link takes no style or data: a span around it carries them.
        const bool span = !style.empty() || !data.empty();
        m_out += span ? R"({"content":{"content":)" : R"({"content":)";
        const bool content = Content(node, inputDepth);
        --m_link;
        m_depth -= 2;
        if (!content) {
            DropItem(mark);  // nothing to click
            return;
        }
        m_out += R"(,"href":)";
        AppendJsonString(m_out, kind == Kind::Entry ? SearchLink(target) : target);
        if (const std::string_view lang = Lang(node); !lang.empty()) {
            m_out += R"(,"lang":)";
            AppendJsonString(m_out, lang);
        }
        m_out += R"(,"tag":"a"})";
        if (span) {
            if (!data.empty()) {
                m_out += R"(,"data":)";
                data.Write(m_out);
            }
            if (!style.empty()) {
                m_out += R"(,"style":)";
                style.Write(m_out);
            }
            m_out += R"(,"tag":"span"})";
        }
        KeepItem();
    }

    const ResourceNames* m_names;
    ContentMedia& m_media;
    BuildSpace& m_space;
    std::string& m_out;
    std::size_t m_open = 0;  // lists open in m_space.lists
    int m_depth = 0;  // elements of the output around the current one
    int m_pre = 0;    // open <pre> elements
    int m_link = 0;   // open links: a link inside a link keeps only its content
};

}  // namespace

void AppendGlossary(std::string_view html, const ResourceNames* names, ContentMedia& media,
                    std::string& out) {
    thread_local BuildSpace space;
    const ParsedHtml parsed = Parse(html);
    out += R"({"content":)";
    Builder(names, media, space, out).Article(BodyOf(*parsed));
    out += R"(,"type":"structured-content"})";
    // A large article's text is not held on for the rest of the run.
    for (ContentList& list : space.lists) {
        if (list.text.capacity() > kKeptText) {
            std::string().swap(list.text);
        }
    }
}

std::string HtmlText(std::string_view html) {
    const ParsedHtml parsed = Parse(html);
    std::string text;
    std::vector<const GumboNode*> stack{BodyOf(*parsed)};
    while (!stack.empty()) {
        const GumboNode* node = stack.back();
        stack.pop_back();
        if (node == nullptr) {
            text += '\n';  // the end of a block
        } else if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE ||
                   node->type == GUMBO_NODE_CDATA) {
            AppendCollapsed(text, node->v.text.text);
        } else if (node->type == GUMBO_NODE_ELEMENT) {
            const GumboTag tag = node->v.element.tag;
            if (tag == GUMBO_TAG_BR) {
                text += '\n';
                continue;
            }
            if (ShapeOf(tag) == Shape::Drop) {
                continue;
            }
            if (ShapeOf(tag) == Shape::Block || tag == GUMBO_TAG_DIV || tag == GUMBO_TAG_LI ||
                tag == GUMBO_TAG_TR) {
                text += '\n';
                stack.push_back(nullptr);
            }
            const GumboVector& children = node->v.element.children;
            for (unsigned i = children.length; i > 0; --i) {
                stack.push_back(static_cast<const GumboNode*>(children.data[i - 1]));
            }
        }
    }
    // Each line without blanks at its ends, no empty lines at the ends.
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = Trim(std::string_view(text).substr(start, end - start));
        if (!line.empty()) {
            if (!out.empty()) {
                out += '\n';
            }
            out += line;
        }
        start = end + 1;
    }
    return out;
}

std::string SearchLink(std::string_view term) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string link = "?query=";
    for (const char c : term) {
        const auto byte = static_cast<unsigned char>(c);
        const bool alnum = (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= 'A' && byte <= 'Z');
        if (alnum || std::string_view("-_.!~*'()").find(c) != std::string_view::npos) {
            link += c;
        } else {
            link += '%';
            link += kHex[byte >> 4];
            link += kHex[byte & 15];
        }
    }
    return link + "&wildcards=off";
}

bool IsYomitanImage(std::string_view path) {
    const std::size_t dot = path.rfind('.');
    if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) {
        return false;
    }
    return OneOf(Lower(path.substr(dot + 1)),
                 {"apng", "avif", "bmp", "gif", "ico", "cur", "jpg", "jpeg", "jfif", "pjpeg",
                  "pjp", "png", "svg", "tif", "tiff", "webp"});
}

}  // namespace lexivert
