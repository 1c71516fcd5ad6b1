// SPDX-License-Identifier: GPL-3.0-or-later
// HTML to structured content. The article is parsed by an HTML5 parser (gumbo), which
// builds the tree a browser would from broken markup; the tree is then mapped element by
// element onto what Yomitan's term-bank schema accepts.
#include "formats/yomitan/structured_content.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <new>
#include <memory>
#include <utility>

#include <gumbo.h>

#include "text/resource_links.h"

namespace lexivert {

namespace {

using Json = nlohmann::json;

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
    for (std::size_t i = 0; i + 1 < html.size(); ++i) {
        if (html[i] != '<') {
            continue;
        }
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
    for (const char c : text) {
        if (IsHtmlSpace(c)) {
            if (!space) {
                out += ' ';
            }
            space = true;
        } else {
            out += c;
            space = false;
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

// One declaration of a style attribute into Yomitan's style object: the properties it has
// a key for, with values its enums take; everything else is dropped.
void AddDeclaration(std::string_view property, std::string_view value, Json& style) {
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
            style[std::string(key)] = text;
            return;
        }
    }
    if (name == "cursor") {
        style["cursor"] = text;
    } else if (name == "font-style") {
        if (lower == "italic" || lower == "oblique") {
            style["fontStyle"] = "italic";
        } else if (lower == "normal") {
            style["fontStyle"] = "normal";
        }
    } else if (name == "font-weight") {
        int weight = 0;
        std::from_chars(lower.data(), lower.data() + lower.size(), weight);
        if (lower == "bold" || lower == "bolder" || weight >= 600) {
            style["fontWeight"] = "bold";
        } else if (lower == "normal" || lower == "lighter" || weight > 0) {
            style["fontWeight"] = "normal";
        }
    } else if (name == "text-decoration" || name == "text-decoration-line") {
        Json lines = Json::array();
        for (const std::string_view word : {"underline", "overline", "line-through"}) {
            if (lower.find(word) != std::string::npos) {
                lines.push_back(word);
            }
        }
        if (lines.size() == 1) {
            style["textDecorationLine"] = lines[0];
        } else if (!lines.empty()) {
            style["textDecorationLine"] = lines;
        } else if (lower.find("none") != std::string::npos) {
            style["textDecorationLine"] = "none";
        }
    } else if (name == "text-decoration-style") {
        if (OneOf(lower, {"solid", "double", "dotted", "dashed", "wavy"}))
            style["textDecorationStyle"] = lower;
    } else if (name == "vertical-align") {
        if (OneOf(lower, {"baseline", "sub", "super", "text-top", "text-bottom", "middle", "top",
                          "bottom"}))
            style["verticalAlign"] = lower;
    } else if (name == "text-align") {
        if (OneOf(lower, {"start", "end", "left", "right", "center", "justify", "justify-all",
                          "match-parent"}))
            style["textAlign"] = lower;
    } else if (name == "word-break") {
        if (OneOf(lower, {"normal", "break-all", "keep-all"}))
            style["wordBreak"] = lower;
    }
}

void AddStyleAttribute(std::string_view css, Json& style) {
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
void TagStyle(const GumboNode* node, Json& style) {
    const GumboTag tag = node->v.element.tag;
    switch (tag) {
        case GUMBO_TAG_B: case GUMBO_TAG_STRONG: case GUMBO_TAG_DT: case GUMBO_TAG_TH:
            style["fontWeight"] = "bold";
            break;
        case GUMBO_TAG_I: case GUMBO_TAG_EM: case GUMBO_TAG_CITE: case GUMBO_TAG_VAR:
        case GUMBO_TAG_DFN: case GUMBO_TAG_ADDRESS:
            style["fontStyle"] = "italic";
            break;
        case GUMBO_TAG_U: case GUMBO_TAG_INS:
            style["textDecorationLine"] = "underline";
            break;
        case GUMBO_TAG_S: case GUMBO_TAG_STRIKE: case GUMBO_TAG_DEL:
            style["textDecorationLine"] = "line-through";
            break;
        case GUMBO_TAG_SUP: case GUMBO_TAG_SUB:
            style["verticalAlign"] = tag == GUMBO_TAG_SUP ? "super" : "sub";
            style["fontSize"] = "smaller";
            break;
        case GUMBO_TAG_SMALL:
            style["fontSize"] = "smaller";
            break;
        case GUMBO_TAG_BIG:
            style["fontSize"] = "larger";
            break;
        case GUMBO_TAG_CENTER:
            style["textAlign"] = "center";
            break;
        case GUMBO_TAG_DD: case GUMBO_TAG_BLOCKQUOTE:
            style["marginLeft"] = 2;
            break;
        case GUMBO_TAG_PRE: case GUMBO_TAG_LISTING:
            style["whiteSpace"] = "pre-wrap";
            break;
        case GUMBO_TAG_HR:
            style["borderStyle"] = "solid none none";
            style["borderWidth"] = "1px";
            style["margin"] = "0.5em 0";
            break;
        case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4:
        case GUMBO_TAG_H5: case GUMBO_TAG_H6:
            style["fontWeight"] = "bold";
            style["fontSize"] = kHeadingSizes[static_cast<std::size_t>(tag - GUMBO_TAG_H1)];
            break;
        case GUMBO_TAG_FONT: {
            const std::string_view color = Trim(Attribute(node, "color"));
            if (!color.empty()) {
                style["color"] = color;
            }
            const std::string_view size = Trim(Attribute(node, "size"));
            if (size.size() == 1 && size[0] >= '1' && size[0] <= '7') {
                style["fontSize"] = kFontSizes[static_cast<std::size_t>(size[0] - '1')];
            } else if (size.starts_with('+')) {
                style["fontSize"] = "larger";
            } else if (size.starts_with('-')) {
                style["fontSize"] = "smaller";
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
        style["backgroundColor"] = background;
    }
}

bool TakesStyle(std::string_view tag) {
    return OneOf(tag, {"span", "div", "ol", "ul", "li", "details", "summary", "td", "th"});
}

// Appends `item` to the content list `out`, joining a string to a string before it.
void Append(Json& out, Json item) {
    if (item.is_string()) {
        if (item.get_ref<const std::string&>().empty()) {
            return;
        }
        if (!out.empty() && out.back().is_string()) {
            out.back().get_ref<std::string&>() += item.get_ref<const std::string&>();
            return;
        }
    }
    out.push_back(std::move(item));
}

// A content list as the schema takes it: nothing, one item or the list.
Json Compact(Json list) {
    if (list.size() == 1) {
        return std::move(list[0]);
    }
    return list;
}

class Builder {
  public:
    Builder(const ResourceNames* names, ContentMedia& media) : m_names(names), m_media(media) {}

    void Children(const GumboNode* node, Json& out, int inputDepth) {
        const GumboVector& children = node->type == GUMBO_NODE_ELEMENT
                                          ? node->v.element.children
                                          : node->v.document.children;
        for (unsigned i = 0; i < children.length; ++i) {
            Node(static_cast<const GumboNode*>(children.data[i]), out, inputDepth + 1);
        }
    }

  private:
    void Node(const GumboNode* node, Json& out, int inputDepth) {
        switch (node->type) {
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_WHITESPACE:
            case GUMBO_NODE_CDATA:
                Text(node->v.text.text, out);
                return;
            case GUMBO_NODE_ELEMENT:
            case GUMBO_NODE_TEMPLATE:
                break;
            default:
                return;
        }
        if (inputDepth > kMaxInputDepth) {
            Text(DeepText(node), out);
            return;
        }
        const GumboTag tag = node->v.element.tag;
        if (tag == GUMBO_TAG_BR) {
            out.push_back(Json{{"tag", "br"}});
            return;
        }
        if (tag == GUMBO_TAG_IMG) {
            Image(node, out);
            return;
        }
        if (tag == GUMBO_TAG_A) {
            Link(node, out, inputDepth);
            return;
        }
        const Shape shape = ShapeOf(tag);
        if (shape == Shape::Drop) {
            return;
        }
        if (shape == Shape::Content) {
            Children(node, out, inputDepth);
            return;
        }
        std::string name = shape == Shape::Same   ? gumbo_normalized_tagname(tag)
                           : shape == Shape::Span ? "span"
                                                  : "div";
        Json element{{"tag", name}};
        Json data = Json::object();
        if (shape == Shape::Block) {
            data["tag"] = gumbo_normalized_tagname(tag);
        }
        Json style = Json::object();
        TagStyle(node, style);
        AddStyleAttribute(Attribute(node, "style"), style);
        Classes(node, data);
        Lang(node, element);
        if (TakesStyle(name)) {
            if (const std::string_view title = Attribute(node, "title"); !title.empty()) {
                element["title"] = title;
            }
        }
        if (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) {
            for (const auto& [attribute, key] : {std::pair{"colspan", "colSpan"},
                                                 std::pair{"rowspan", "rowSpan"}}) {
                if (const int span = PixelSize(Attribute(node, attribute)); span > 1) {
                    element[key] = std::min(span, 1000);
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
                    style["listStyleType"] = css;
                }
            }
        } else if (tag == GUMBO_TAG_DETAILS &&
                   gumbo_get_attribute(&node->v.element.attributes, "open") != nullptr) {
            element["open"] = true;
        }
        if (tag == GUMBO_TAG_PRE || tag == GUMBO_TAG_LISTING) {
            ++m_pre;
        }
        const bool wrap = !style.empty() && !TakesStyle(name);
        if (m_depth + (wrap ? 2 : 1) > kMaxContentDepth) {
            Children(node, out, inputDepth);  // too deep: flattened into the parent
        } else {
            m_depth += wrap ? 2 : 1;
            Json content = Json::array();
            Children(node, content, inputDepth);
            m_depth -= wrap ? 2 : 1;
            if (!content.empty()) {
                element["content"] = Compact(std::move(content));
            }
            if (!data.empty()) {
                element["data"] = std::move(data);
            }
            if (wrap) {
                // Tables, rows and ruby take no style: a span around them carries it (rows
                // and their groups cannot be wrapped, and lose it).
                if (OneOf(name, {"table", "ruby"})) {
                    out.push_back(Json{{"tag", "span"},
                                       {"style", std::move(style)},
                                       {"content", std::move(element)}});
                } else {
                    out.push_back(std::move(element));
                }
            } else {
                if (!style.empty()) {
                    element["style"] = std::move(style);
                }
                out.push_back(std::move(element));
            }
        }
        if (tag == GUMBO_TAG_PRE || tag == GUMBO_TAG_LISTING) {
            --m_pre;
        }
    }

    void Text(std::string_view text, Json& out) {
        if (m_pre > 0) {
            Append(out, std::string(text));
            return;
        }
        std::string collapsed;
        if (!out.empty() && out.back().is_string()) {
            // Joined to the string before it, so that a run across nodes collapses too.
            std::string& last = out.back().get_ref<std::string&>();
            AppendCollapsed(last, text);
            return;
        }
        AppendCollapsed(collapsed, text);
        Append(out, std::move(collapsed));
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
    static void Classes(const GumboNode* node, Json& data) {
        std::string classes;
        AppendCollapsed(classes, Trim(Attribute(node, "class")));
        if (!classes.empty()) {
            data["class"] = classes;
        }
        const std::string_view id = Trim(Attribute(node, "id"));
        if (!id.empty()) {
            data["id"] = id;
        }
    }

    static void Lang(const GumboNode* node, Json& element) {
        const std::string_view lang = Trim(Attribute(node, "lang"));
        if (!lang.empty()) {
            element["lang"] = lang;
        }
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

    void Image(const GumboNode* node, Json& out) {
        const std::string* path = Resource(Attribute(node, "src"));
        const std::string_view alt = Trim(Attribute(node, "alt"));
        if (path == nullptr || !IsYomitanImage(*path)) {
            Text(alt, out);
            return;
        }
        m_media.images.push_back(*path);
        Json image{{"tag", "img"}, {"path", *path}, {"collapsible", false}, {"background", false}};
        Json style = Json::object();
        AddStyleAttribute(Attribute(node, "style"), style);
        for (const char* dimension : {"width", "height"}) {
            int size = PixelSize(Attribute(node, dimension));
            if (size == 0 && style.contains(dimension)) {
                size = PixelSize(style[dimension].get<std::string>());
            }
            if (size != 0) {
                image[dimension] = size;
            }
        }
        if (style.contains("verticalAlign")) {
            image["verticalAlign"] = style["verticalAlign"];
        }
        if (!alt.empty()) {
            image["alt"] = alt;
        }
        if (const std::string_view title = Attribute(node, "title"); !title.empty()) {
            image["title"] = title;
        }
        out.push_back(std::move(image));
    }

    void Link(const GumboNode* node, Json& out, int inputDepth) {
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
            Children(node, out, inputDepth);
            return;
        }
        m_depth += 2;
        ++m_link;
        Json content = Json::array();
        Children(node, content, inputDepth);
        --m_link;
        m_depth -= 2;
        Json style = Json::object();
        AddStyleAttribute(Attribute(node, "style"), style);
        Json data = Json::object();
        Classes(node, data);
        if (kind == Kind::Sound) {
            // Yomitan cannot play sounds from the archive: the file is kept there and named
            // by the span, and its text or picture stays in the article.
            m_media.sounds.push_back(target);
            if (content.empty()) {
                content.push_back("\U0001F50A");
            }
            data["sound"] = target;
            Json span{{"tag", "span"}, {"data", std::move(data)}, {"title", target},
                      {"content", Compact(std::move(content))}};
            if (!style.empty()) {
                span["style"] = std::move(style);
            }
            out.push_back(std::move(span));
            return;
        }
        if (content.empty()) {
            return;  // nothing to click
        }
        Json link{{"tag", "a"},
                  {"href", kind == Kind::Entry ? SearchLink(target) : target},
                  {"content", Compact(std::move(content))}};
        Lang(node, link);
        if (style.empty() && data.empty()) {
            out.push_back(std::move(link));
            return;
        }
        // A link takes no style or data: a span around it carries them.
        Json span{{"tag", "span"}, {"content", std::move(link)}};
        if (!style.empty()) {
            span["style"] = std::move(style);
        }
        if (!data.empty()) {
            span["data"] = std::move(data);
        }
        out.push_back(std::move(span));
    }

    const ResourceNames* m_names;
    ContentMedia& m_media;
    int m_depth = 0;  // elements of the output around the current one
    int m_pre = 0;    // open <pre> elements
    int m_link = 0;   // open links: a link inside a link keeps only its content
};

}  // namespace

nlohmann::json ArticleContent(std::string_view html, const ResourceNames* names,
                              ContentMedia& media) {
    const ParsedHtml parsed = Parse(html);
    Json content = Json::array();
    Builder(names, media).Children(BodyOf(*parsed), content, 0);
    // Blanks at either end show nothing but a gap.
    if (!content.empty() && content.front().is_string()) {
        std::string& first = content.front().get_ref<std::string&>();
        first.erase(0, first.size() - TrimStart(first).size());
    }
    if (!content.empty() && content.back().is_string()) {
        std::string& last = content.back().get_ref<std::string&>();
        last.resize(TrimEnd(last).size());
    }
    if (!content.empty() && content.front().is_string() &&
        content.front().get_ref<const std::string&>().empty()) {
        content.erase(content.begin());
    }
    if (!content.empty() && content.back().is_string() &&
        content.back().get_ref<const std::string&>().empty()) {
        content.erase(content.end() - 1);
    }
    return Compact(std::move(content));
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
