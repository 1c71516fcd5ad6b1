// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/yomitan/style_sheet.h"

#include <algorithm>
#include <array>
#include <optional>

namespace lexivert {

namespace {

// Turns a dictionary's CSS into rules that match the rendered glossary, and lists what could not
// be carried over. ScopeStyleSheet strips the comments and hands the text to Scoper, which splits
// it into statements, recursing into @media and @supports. Each selector of a rule goes through
// ScopeSelector, which maps tags, classes and ids to .gloss- classes and data-sc- attributes,
// while declarations are copied as they are. Comments must go first, because the brace and
// semicolon searches step over strings but know nothing of comments. Most helpers pass views into
// that stripped text, so it has to outlive the walk.
std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Only ASCII letters change, whatever the locale, so the bytes of UTF-8 names pass through
        // intact.
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return out;
}

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The result is a view into the caller's storage, not a copy.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

// Bytes from 0x80 up count, so a UTF-8 class name is read whole. A backslash does not, so an
// escaped name stops there and ScopeSelector then rejects the selector.
bool IsNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

// The text without comments; strings are kept as they are.
std::string WithoutComments(std::string_view css) {
    std::string out;
    out.reserve(css.size());
    for (std::size_t i = 0; i < css.size();) {
        const char c = css[i];
        if (c == '/' && i + 1 < css.size() && css[i + 1] == '*') {
            const std::size_t end = css.find("*/", i + 2);
            // A comment that never closes swallows the rest of the sheet.
            i = end == std::string_view::npos ? css.size() : end + 2;
            out += ' ';
        } else if (c == '"' || c == '\'') {
            std::size_t j = i + 1;
            while (j < css.size() && css[j] != c && css[j] != '\n') {
                // A backslash takes the next character with it, so an escaped quote does not end
                // the string.
                j += css[j] == '\\' ? 2 : 1;
            }
            // Takes in the closing quote. The clamp is needed because a backslash as the last byte
            // moves j past the end.
            j = std::min(j + 1, css.size());
            out.append(css.substr(i, j - i));
            i = j;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

// Where the block that opens at `open` closes (its '}'), or npos when it does not.
std::size_t BlockEnd(std::string_view css, std::size_t open) {
    // The brace at `open` itself raises this to 1. In "a{b{}}" with open at 1, depth goes 1, 2, 1,
    // 0 and the result is 5.
    int depth = 0;
    for (std::size_t i = open; i < css.size(); ++i) {
        const char c = css[i];
        // Braces in strings must not count, as in content:"}".
        if (c == '"' || c == '\'') {
            std::size_t j = i + 1;
            while (j < css.size() && css[j] != c && css[j] != '\n') {
                j += css[j] == '\\' ? 2 : 1;
            }
            // Leaves i on the closing quote; the loop's own increment steps past it.
            i = j;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}' && --depth == 0) {
            return i;
        }
    }
    return std::string_view::npos;
}

// The selector of a tag in the rendered glossary; nothing when it has none.
std::optional<std::string> TagSelector(const std::string& tag) {
    static constexpr std::array<std::string_view, 17> kSame{
        "span", "div",   "ol",    "ul",    "li", "table", "thead",   "tbody",  "tfoot",
        "tr",   "td",    "th",    "ruby",  "rt", "rp",    "details", "summary"};
    static constexpr std::array<std::string_view, 28> kBlocks{
        "p",       "blockquote", "center", "section", "article", "header",     "footer",
        "nav",     "aside",      "main",   "figure",  "figcaption", "pre",      "form",
        "fieldset", "legend",    "address", "h1",     "h2",      "h3",         "h4",
        "h5",      "h6",         "dl",     "dt",      "dd",      "hr",         "caption"};
    // Both lists are lower case and compared exactly, so the caller lowers the tag first. "td"
    // gives .gloss-sc-td.
    if (std::find(kSame.begin(), kSame.end(), tag) != kSame.end()) {
        return ".gloss-sc-" + tag;
    }
    // These tags are matched by a data attribute that holds the source tag: "h1" gives
    // [data-sc-tag="h1"].
    if (std::find(kBlocks.begin(), kBlocks.end(), tag) != kBlocks.end()) {
        return "[data-sc-tag=\"" + tag + "\"]";
    }
    if (tag == "a") {
        return std::string(".gloss-link");
    }
    if (tag == "img") {
        return std::string(".gloss-image");
    }
    if (tag == "body" || tag == "html") {
        return std::string(".gloss-content");
    }
    return std::nullopt;
}

// One selector rewritten; nothing when it cannot be kept.
std::optional<std::string> ScopeSelector(std::string_view selector) {
    // Built up piece by piece from left to right: "ul > li.x" becomes .gloss-sc-ul >
    // .gloss-sc-li[data-sc-class~="x"].
    std::string out;
    bool any = false;  // a part that names something of the glossary
    std::size_t i = 0;
    while (i < selector.size()) {
        const char c = selector[i];
        if (IsSpace(c) || c == '>' || c == '+' || c == '~') {
            // A combinator: written with single spaces around it.
            std::size_t j = i;
            char combinator = ' ';
            // Takes the whole run of spaces and signs at once, so "a>b" and "a  >  b" come out
            // alike. A run of spaces alone stays the descendant combinator.
            while (j < selector.size() &&
                   (IsSpace(selector[j]) || selector[j] == '>' || selector[j] == '+' ||
                    selector[j] == '~')) {
                if (!IsSpace(selector[j])) {
                    combinator = selector[j];
                }
                ++j;
            }
            out += combinator == ' ' ? std::string(" ") : std::string(" ") + combinator + " ";
            i = j;
        } else if (c == '.') {
            std::size_t j = i + 1;
            while (j < selector.size() && IsNameChar(selector[j])) {
                ++j;
            }
            if (j == i + 1) {
                return std::nullopt;
            }
            // The ~= operator matches one word of a space-separated list, as a class selector
            // does; the id below is compared whole.
            out += "[data-sc-class~=\"" + std::string(selector.substr(i + 1, j - i - 1)) + "\"]";
            any = true;
            i = j;
        } else if (c == '#') {
            std::size_t j = i + 1;
            while (j < selector.size() && IsNameChar(selector[j])) {
                ++j;
            }
            if (j == i + 1) {
                return std::nullopt;
            }
            out += "[data-sc-id=\"" + std::string(selector.substr(i + 1, j - i - 1)) + "\"]";
            any = true;
            i = j;
        } else if (c == ':') {
            // Pseudo-classes and elements stay, with their arguments.
            std::size_t j = i + 1;
            // A second colon marks a pseudo-element such as ::before.
            if (j < selector.size() && selector[j] == ':') {
                ++j;
            }
            while (j < selector.size() && IsNameChar(selector[j])) {
                ++j;
            }
            if (j < selector.size() && selector[j] == '(') {
                const std::size_t close = selector.find(')', j);
                if (close == std::string_view::npos) {
                    return std::nullopt;
                }
                const std::string_view argument = selector.substr(j + 1, close - j - 1);
                // An argument that is itself a selector would need the same rewriting.
                if (argument.find_first_of(".#[") != std::string_view::npos) {
                    return std::nullopt;
                }
                j = close + 1;
            }
            out.append(selector.substr(i, j - i));
            i = j;
        } else if (IsNameChar(c) || c == '*') {
            std::size_t j = i + 1;
            while (c != '*' && j < selector.size() && IsNameChar(selector[j])) {
                ++j;
            }
            if (c != '*') {
                const std::optional<std::string> tag = TagSelector(Lower(selector.substr(i, j - i)));
                if (!tag) {
                    return std::nullopt;
                }
                out += *tag;
                any = true;
            } else if (out.empty() || out.back() == ' ') {
                // Written only where a compound selector starts; after another part, the star adds
                // nothing to the match.
                out += '*';
            }
            i = j;
        } else {
            return std::nullopt;  // attribute selectors, escapes, nesting marks
        }
    }
    // A selector such as "*" or ":root" names no part of the glossary and would reach beyond it,
    // so it is refused.
    if (!any) {
        return std::nullopt;
    }
    return std::string(Trim(out));
}

// Holds the state of one pass over a sheet. Nested Statements calls write to their own string but
// share the list of dropped pieces.
class Scoper {
  public:
    StyleSheetResult result;

    // The statements of `css` (a whole sheet or the inside of @media) into `out`.
    void Statements(std::string_view css, std::string& out, int depth) {
        std::size_t i = 0;
        while (i < css.size()) {
            // Stray semicolons and closing braces between statements are skipped, so they do not
            // become part of the next selector.
            while (i < css.size() && (IsSpace(css[i]) || css[i] == ';' || css[i] == '}')) {
                ++i;
            }
            if (i >= css.size()) {
                break;
            }
            const std::size_t open = Find(css, i, '{');
            const std::size_t semicolon = Find(css, i, ';');
            // npos is the largest value, so this also holds when a semicolon follows but no brace
            // does.
            if (css[i] == '@' && semicolon < open) {
                Drop(css.substr(i, semicolon - i));  // @import, @charset, @namespace
                i = semicolon + 1;
                continue;
            }
            if (open == std::string_view::npos) {
                Drop(css.substr(i));
                break;
            }
            const std::size_t close = BlockEnd(css, open);
            const std::string_view head = Trim(css.substr(i, open - i));
            if (close == std::string_view::npos) {
                Drop(head);  // a block that never closes: the rest is lost
                break;
            }
            const std::string_view body = css.substr(open + 1, close - open - 1);
            // Set before the branches below, so each of them resumes after the block.
            i = close + 1;
            if (head.starts_with('@')) {
                // The name also ends at a parenthesis, so "@media(min-width: 1px)" is recognised.
                const std::string name = Lower(head.substr(0, head.find_first_of(" \t\r\n\f(")));
                // The limit bounds the recursion on hostile or broken nesting; the top level
                // starts at 0, so eight levels are entered and a ninth is dropped.
                if ((name == "@media" || name == "@supports") && depth < 8) {
                    std::string inner;
                    Statements(body, inner, depth + 1);
                    // A block whose rules were all dropped leaves no empty shell behind.
                    if (!inner.empty()) {
                        out += std::string(head) + " {\n" + inner + "}\n";
                    }
                } else {
                    Drop(head);
                }
                continue;
            }
            Rule(head, body, out);
        }
    }

  private:
    // The first `c` at or after `from` outside strings; npos when there is none.
    static std::size_t Find(std::string_view css, std::size_t from, char c) {
        for (std::size_t i = from; i < css.size(); ++i) {
            if (css[i] == '"' || css[i] == '\'') {
                const char quote = css[i];
                for (++i; i < css.size() && css[i] != quote && css[i] != '\n';) {
                    i += css[i] == '\\' ? 2 : 1;
                }
            } else if (css[i] == c) {
                return i;
            }
        }
        return std::string_view::npos;
    }

    // Records a shortened copy, so the entry does not depend on the sheet's text. Sizes are in
    // bytes: a piece over 80 is cut to at most 77 plus the three dots.
    void Drop(std::string_view text) {
        text = Trim(text);
        if (text.size() > 80) {
            text = text.substr(0, 77);
            // The cut may fall inside a UTF-8 character: its continuation bytes go first, then its
            // lead byte, so no partial sequence remains.
            while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) {
                text.remove_suffix(1);
            }
            if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) {
                text.remove_suffix(1);
            }
            result.dropped.push_back(std::string(text) + "...");
        } else if (!text.empty()) {
            result.dropped.emplace_back(text);
        }
    }

    void Rule(std::string_view head, std::string_view body, std::string& out) {
        // Declarations of a nested rule would need rewriting of their own: not kept.
        if (body.find('{') != std::string_view::npos) {
            Drop(head);
            return;
        }
        std::string selectors;
        std::size_t start = 0;
        // The last pass sets start to head.size() + 1, which ends the loop; an empty head gets one
        // pass and yields nothing.
        while (start <= head.size()) {
            std::size_t end = start;
            int parens = 0;
            // Commas inside parentheses belong to an argument, as in ":is(p, li)", and do not
            // split the list.
            while (end < head.size() && (head[end] != ',' || parens > 0)) {
                parens += head[end] == '(' ? 1 : head[end] == ')' ? -1 : 0;
                ++end;
            }
            const std::string_view selector = Trim(head.substr(start, end - start));
            if (!selector.empty()) {
                if (const std::optional<std::string> scoped = ScopeSelector(selector)) {
                    // Selectors stand or fall one by one: "p, b" keeps [data-sc-tag="p"] and
                    // reports "b" as dropped.
                    selectors += (selectors.empty() ? "" : ", ") + *scoped;
                } else {
                    Drop(selector);
                }
            }
            start = end + 1;
        }
        // With no selector left, the declarations have nothing to apply to and the rule is left
        // out.
        if (!selectors.empty()) {
            out += selectors + " {" + std::string(body) + "}\n";
        }
    }
};

}  // namespace

StyleSheetResult ScopeStyleSheet(std::string_view css) {
    const std::string text = WithoutComments(css);
    Scoper scoper;
    // The output string is a member of the same result that Drop appends to, but Drop touches only
    // the dropped list.
    scoper.Statements(text, scoper.result.css, 0);
    // A member is not moved implicitly on return, so without std::move the result would be copied.
    return std::move(scoper.result);
}

// Needs at least one character before the extension, which may be in any case: "A.CSS" passes,
// ".css" does not.
bool StyleSheetName(std::string_view path) {
    return path.size() > 4 && Lower(path.substr(path.size() - 4)) == ".css";
}

}  // namespace lexivert
