// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/stardict/beside_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <algorithm>
#include <memory>
#include <set>
#include <string>

#include "engine/records.h"
#include "io/i18n.h"
#include "io/large_file.h"
#include "io/output_file.h"
#include "io/output_set.h"
#include "io/system_error.h"

namespace lexivert {

namespace {

// Puts an icon and a style sheet next to a converted dictionary, named after the output path.
// CopyIcon and CopyStyleSheet copy a file found beside the input, and finding none counts as
// success. LinkedStyleSheets works out which sheets the articles link and in what order;
// WriteStyleSheet takes such an order with the sheets' texts, merges them through
// CombinedStyleSheet and falls back to the plain copy when none of them is at hand. The merging
// rests on CssReferences, which locates the references in a sheet, and CssReferencePath, which
// turns each into a path from the resource root.
constexpr std::size_t kCopyChunk = std::size_t{1} << 16;

// The input's path without its extension.
std::string InputBase(const std::string& inputPath) {
    // Drops the last extension alone: "/d/a.b.mdx" gives "/d/a.b", to which the callers append a
    // suffix such as ".css".
    const std::filesystem::path input(inputPath);
    return (input.parent_path() / input.stem()).string();
}

// Copies the regular file `from` to the output `to`; false with the reason in `reason`.
bool CopyFile(const std::string& from, const std::string& to, COutputSet* outputs,
              std::string& reason) {
    // O_NONBLOCK keeps the open from hanging if the path turns out to be a FIFO without a writer;
    // the fstat below then turns it away.
    const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        reason = SystemErrorText(errno);
        return false;
    }
    // Closes the descriptor on every way out, the early returns and exceptions included, so no
    // branch below calls close itself.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    // Asked of the open descriptor, not of the path: CopyBeside tested the path earlier, and
    // another file may have taken its place since.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        reason = Tr("不是普通文件");
        return false;
    }
    COutputFile out;
    if (!out.Create(to, outputs)) {
        reason = Tr("无法创建");
        return false;
    }
    try {
        const auto buffer = std::make_unique_for_overwrite<char[]>(kCopyChunk);
        for (;;) {
            const ssize_t got = ::read(fd, buffer.get(), kCopyChunk);
            // A signal that interrupts the read before any byte arrives is no failure; the same
            // read is tried again.
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                reason = SystemErrorText(errno);
                return false;
            }
            if (got == 0) {
                break;
            }
            out.Write(buffer.get(), static_cast<std::size_t>(got));
        }
        // Close stays inside the try, so that a CFileException from it makes the copy fail with a
        // reason, as one from Write does.
        out.Close();
    } catch (const CFileException& e) {
        reason = e.ErrorText();
        return false;
    }
    return true;
}

// Copies the first of NAME + `suffixes` beside the input that is a regular file; `what`
// names it in the log. Nothing found: true.
template <typename Suffixes>
bool CopyBeside(ConvertContext& context, const Suffixes& suffixes, const std::string& what) {
    // The order of `suffixes` is the order of preference. The first regular file decides the
    // outcome: if copying it fails, the result is false and the later suffixes are not tried.
    const std::string source = InputBase(context.options.inputPath);
    for (const char* suffix : suffixes) {
        const std::string from = source + suffix;
        struct stat st;
        // stat follows symbolic links, so a link to a regular file counts as one; a missing file
        // or a directory just passes the turn to the next suffix.
        if (::stat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        const std::string to = context.options.outputPath + suffix;
        if (IsSameFile(from, to)) {
            return true;  // the output is beside the input under its name: it stands already
        }
        std::string reason;
        if (!CopyFile(from, to, context.outputs, reason)) {
            context.progress.AppendLog(Format(Tr("%1复制错误（%2）：%3"), what, reason, to),
                                       LogSeverity::Failure);
            return false;
        }
        context.progress.AppendLog(Format(Tr("已复制%1：%2"), what, to));
        return true;
    }
    return true;
}

}  // namespace

// Of several icons beside the input only one is copied, the first in the order of kIconSuffixes.
bool CopyIcon(ConvertContext& context) {
    return CopyBeside(context, kIconSuffixes, Tr("图标文件"));
}

// Serves also as the fallback of WriteStyleSheet, so its true may mean that there was no sheet to
// copy.
bool CopyStyleSheet(ConvertContext& context) {
    constexpr const char* kSuffixes[] = {".css"};
    return CopyBeside(context, kSuffixes, Tr("样式文件"));
}

}  // namespace lexivert

namespace lexivert {

namespace {

// The five white space characters of CSS are those of HTML too, which is why AttributeValue can
// use this for tags.
bool IsCssSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Tells where a word ends, so that "@imports" is not read as "@import", nor "curl(" as "url(".
// Bytes from 0x80 up belong to non-ASCII characters, which CSS allows in identifiers; the cast is
// needed because char may be signed.
bool IsIdentChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// `word` must be given in lower case, since only the letters of `text` are folded, and only the
// ASCII ones.
bool StartsNoCase(std::string_view text, std::size_t at, std::string_view word) {
    // The min keeps the unsigned subtraction from wrapping round when `at` lies past the end; such
    // a position simply does not match.
    if (text.size() - std::min(at, text.size()) < word.size()) {
        return false;
    }
    for (std::size_t i = 0; i < word.size(); ++i) {
        char c = text[at + i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != word[i]) {
            return false;
        }
    }
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Zero, surrogates and values above 0x10FFFF have no place in the output and become U+FFFD. For
// example 0x20AC takes the three-byte branch and gives E2 82 AC.
void AppendUtf8(std::uint32_t code, std::string& out) {
    if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        code = 0xFFFD;
    }
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The escape at `at` (just past a backslash): decoded onto `out`; returns the position
// after it.
std::size_t DecodeEscape(std::string_view css, std::size_t at, std::string& out) {
    if (at >= css.size()) {
        return at;
    }
    // Without a hex digit the backslash only quotes the next byte. For a multi-byte character that
    // is its lead byte; the bytes that follow are then copied by the caller as ordinary text.
    if (HexDigit(css[at]) < 0) {
        if (css[at] == '\n') {
            return at + 1;  // a line continued in a string
        }
        out += css[at];
        return at + 1;
    }
    std::uint32_t code = 0;
    std::size_t end = at;
    // At most six digits are taken, so `code` stays within 0xFFFFFF and cannot overflow;
    // AppendUtf8 deals with values out of range.
    while (end < css.size() && end - at < 6 && HexDigit(css[end]) >= 0) {
        code = code * 16 + static_cast<std::uint32_t>(HexDigit(css[end]));
        ++end;
    }
    // One white space after the digits belongs to the escape: "\26 B" is "&B", whereas "\26B"
    // would be the single character 0x26B.
    if (end < css.size() && IsCssSpace(css[end])) {
        ++end;
    }
    AppendUtf8(code, out);
    return end;
}

// Skips white space and comments from `at`.
std::size_t SkipBlank(std::string_view css, std::size_t at) {
    // Blanks and comments may alternate, hence the loop. An unclosed comment runs to the end of
    // the text.
    while (at < css.size()) {
        if (IsCssSpace(css[at])) {
            ++at;
        } else if (css.substr(at, 2) == "/*") {
            const std::size_t end = css.find("*/", at + 2);
            at = end == std::string_view::npos ? css.size() : end + 2;
        } else {
            break;
        }
    }
    return at;
}

// The string that starts with the quote at `at`: its decoded text into `value` (when not
// null); returns the position after it. False in `good` when a line ends it unclosed.
std::size_t ReadString(std::string_view css, std::size_t at, std::string* value, bool& good) {
    // The caller must have seen a quote at `at`. On a line break the returned position is that of
    // the break itself, so scanning resumes there and one unclosed quote does not swallow the rest
    // of the sheet. A string cut off by the end of the text counts as good.
    const char quote = css[at];
    std::string text;
    std::size_t i = at + 1;
    good = true;
    while (i < css.size() && css[i] != quote) {
        if (css[i] == '\n') {
            good = false;
            return i;
        }
        if (css[i] == '\\') {
            i = DecodeEscape(css, i + 1, text);
            continue;
        }
        text += css[i++];
    }
    if (value != nullptr) {
        *value = std::move(text);
    }
    return i < css.size() ? i + 1 : i;
}

// The url( at `at` (its 'u'): its value; returns the position after its ')'. False in
// `good` for a malformed one.
std::size_t ReadUrl(std::string_view css, std::size_t at, std::string& value, bool& good) {
    // Steps over the four characters "url(", which the caller has matched.
    std::size_t i = at + 4;
    while (i < css.size() && IsCssSpace(css[i])) {
        ++i;
    }
    good = true;
    value.clear();
    if (i < css.size() && (css[i] == '"' || css[i] == '\'')) {
        i = ReadString(css, i, &value, good);
        while (i < css.size() && IsCssSpace(css[i])) {
            ++i;
        }
    } else {
        // An unquoted value ends at white space or ')'. A quote or '(' inside it makes the url
        // malformed, unless it is escaped with a backslash.
        while (i < css.size() && css[i] != ')' && !IsCssSpace(css[i])) {
            if (css[i] == '"' || css[i] == '\'' || css[i] == '(') {
                good = false;
                break;
            }
            if (css[i] == '\\') {
                i = DecodeEscape(css, i + 1, value);
                continue;
            }
            value += css[i++];
        }
        while (i < css.size() && IsCssSpace(css[i])) {
            ++i;
        }
    }
    // After the value only blanks may precede the ')'. Reaching the end of the text instead is
    // accepted, as an unclosed string is.
    if (i < css.size() && css[i] != ')') {
        good = false;
    }
    // A bad url runs to its ')'.
    const std::size_t close = css.find(')', i);
    return close == std::string_view::npos ? css.size() : close + 1;
}

}  // namespace

// A single pass that steps over comments, strings and escapes, so that a "url(" inside them is not
// taken for a reference. The results come in ascending order and do not overlap, which AppendSheet
// relies on when it copies the text between them. In "a{b:url(x.png)}" the reference has begin 4
// and end 14, its ')' included. At most `limit` references are returned.
std::vector<CssReference> CssReferences(std::string_view css, std::size_t limit) {
    std::vector<CssReference> references;
    std::size_t i = 0;
    while (i < css.size() && references.size() < limit) {
        const char c = css[i];
        if (c == '/' && css.substr(i, 2) == "/*") {
            const std::size_t end = css.find("*/", i + 2);
            i = end == std::string_view::npos ? css.size() : end + 2;
        } else if (c == '"' || c == '\'') {
            bool good = true;
            i = ReadString(css, i, nullptr, good);
        } else if (c == '\\') {
            // Skips the escaped character too, so an escaped quote opens no string. This may step
            // one past the end, which the loop's condition absorbs.
            i += 2;
        } else if (c == '@' && StartsNoCase(css, i + 1, "import") &&
                   (i + 7 >= css.size() || !IsIdentChar(css[i + 7]))) {
            CssReference ref;
            ref.import = true;
            ref.ruleBegin = i;
            // Seven is the length of "@import"; a comment may stand between it and its target.
            std::size_t at = SkipBlank(css, i + 7);
            bool good = false;
            if (at < css.size() && (css[at] == '"' || css[at] == '\'')) {
                ref.begin = at;
                ref.end = ReadString(css, at, &ref.value, good);
            } else if (StartsNoCase(css, at, "url(")) {
                ref.begin = at;
                ref.end = ReadUrl(css, at, ref.value, good);
            }
            if (!good) {
                // A malformed rule gives no reference. Scanning goes on at what follows the
                // keyword, where the branches for strings and urls step over a broken one in their
                // own way.
                i = std::max(at, i + 1);
                continue;
            }
            // The media list, up to the rule's end.
            std::size_t end = ref.end;
            while (end < css.size() && css[end] != ';' && css[end] != '{' && css[end] != '}') {
                end = css.substr(end, 2) == "/*" ? SkipBlank(css, end) : end + 1;
            }
            // In the rule `@import "a.css" print;` the reference ends at 15 and the loop stops at
            // the ';' at 21, so the media list is "print" after trimming and ruleEnd is 22. A '{'
            // or '}' ends the rule as well, but is left outside it.
            std::string_view media = css.substr(ref.end, end - ref.end);
            while (!media.empty() && IsCssSpace(media.front())) media.remove_prefix(1);
            while (!media.empty() && IsCssSpace(media.back())) media.remove_suffix(1);
            ref.media = std::string(media);
            ref.ruleEnd = end < css.size() && css[end] == ';' ? end + 1 : end;
            i = ref.ruleEnd;
            references.push_back(std::move(ref));
        } else if ((c == 'u' || c == 'U') && (i == 0 || !IsIdentChar(css[i - 1])) &&
                   StartsNoCase(css, i, "url(")) {
            CssReference ref;
            bool good = true;
            ref.begin = i;
            ref.end = ReadUrl(css, i, ref.value, good);
            i = ref.end;
            if (good) {
                references.push_back(std::move(ref));
            }
        } else {
            ++i;
        }
    }
    return references;
}

// Resolves `value` against the folder of `sheet`, as a path from the resource root without a
// leading slash. From "css/a/x.css", "../img/p%20q.png?v=1" gives "css/img/p q.png". Nothing is
// returned for a value that names no file there: a bare fragment, a scheme, a network path, a
// folder, or a path that climbs above the root.
std::optional<std::string> CssReferencePath(std::string_view sheet, std::string_view value) {
    while (!value.empty() && IsCssSpace(value.front())) value.remove_prefix(1);
    while (!value.empty() && IsCssSpace(value.back())) value.remove_suffix(1);
    value = value.substr(0, value.find_first_of("?#"));
    if (value.empty() || value.substr(0, 2) == "//" || value.substr(0, 2) == "\\\\") {
        return std::nullopt;
    }
    // A scheme: letters, digits, '+', '-' or '.' before a ':' that comes before any '/'.
    const std::size_t colon = value.find(':');
    if (colon != std::string_view::npos &&
        value.substr(0, colon).find_first_of("/\\") == std::string_view::npos) {
        return std::nullopt;
    }
    // Decoding comes before the split into parts, so that "%2e%2e" and "..\" count as steps upward
    // like "../".
    std::string path;  // percent escapes decoded, backslashes read as slashes
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 2 < value.size() && HexDigit(value[i + 1]) >= 0 &&
            HexDigit(value[i + 2]) >= 0) {
            path += static_cast<char>(HexDigit(value[i + 1]) * 16 + HexDigit(value[i + 2]));
            i += 2;
        } else {
            path += value[i] == '\\' ? '/' : value[i];
        }
        // No file is named with a control character (a NUL would end the name early).
        if (static_cast<unsigned char>(path.back()) < 0x20) {
            return std::nullopt;
        }
    }
    std::vector<std::string_view> parts;
    std::string_view base;
    // A leading slash means the resource root, so the sheet's own folder is left out. `path` is
    // not empty here: `value` was not, and each round above adds a byte.
    if (path.front() != '/') {
        const std::size_t slash = sheet.rfind('/');
        base = slash == std::string_view::npos ? std::string_view() : sheet.substr(0, slash);
    }
    for (const std::string_view whole : {base, std::string_view(path)}) {
        // The parts are views into `sheet` and `path`, which must stay unchanged until they are
        // joined. Empty parts and "." are dropped, so "a//./b" gives "a/b".
        for (std::size_t at = 0; at <= whole.size();) {
            std::size_t end = whole.find('/', at);
            end = end == std::string_view::npos ? whole.size() : end;
            const std::string_view part = whole.substr(at, end - at);
            if (part == "..") {
                if (parts.empty()) {
                    return std::nullopt;  // above res/
                }
                parts.pop_back();
            } else if (!part.empty() && part != ".") {
                parts.push_back(part);
            }
            at = end + 1;
        }
    }
    if (parts.empty() || path.back() == '/') {
        return std::nullopt;
    }
    std::string joined;
    for (const std::string_view part : parts) {
        joined += (joined.empty() ? "" : "/") + std::string(part);
    }
    return joined;
}

// The size test comes first so that the subtraction cannot wrap; it also refuses a bare ".css".
bool IsStyleSheetName(std::string_view name) {
    return name.size() > 4 && StartsNoCase(name, name.size() - 4, ".css");
}

namespace {

// `text` as a CSS string.
std::string CssString(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (c == '\n' || c == '\r' || c == '\f') {
            quoted += "\\a ";
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

// Sheets inlined at most this deep, and in all at most this many times.
constexpr int kMaxImportDepth = 8;
// Counted over one whole CombinedStyleSheet call, not per sheet. The sheets of the order have
// depth 0, so an import in a sheet at depth 7 is still inlined and one at depth 8 is not. An
// import beyond either limit stays an @import rule with its path resolved.
constexpr std::size_t kMaxInlined = 256;

// Appends the sheet `path` with its imports inlined and its urls rewritten. The caller enters
// `path` in `taken` beforehand; this is what stops a sheet that imports itself, directly or
// through others.
void AppendSheet(const std::string& path, const StyleSheets& sheets, int depth,
                 std::set<std::string>& taken, std::size_t& inlined, std::string& out) {
    const auto sheet = sheets.find(path);
    if (sheet == sheets.end()) {
        return;
    }
    const std::string_view css = sheet->second;
    // Everything before this position of `css` has been written or replaced. A reference left as
    // it stands does not move it, so its text goes out with the next piece or with the rest at the
    // end.
    std::size_t copied = 0;
    for (const CssReference& ref : CssReferences(css)) {
        const std::optional<std::string> target = CssReferencePath(path, ref.value);
        if (ref.import) {
            out.append(css.substr(copied, ref.ruleBegin - copied));
            copied = ref.ruleEnd;
            const bool atHand = target && sheets.count(*target) != 0;
            if (atHand && taken.count(*target) != 0) {
                continue;  // inlined already: once is enough, and a cycle ends here
            }
            if (atHand && depth < kMaxImportDepth && inlined < kMaxInlined) {
                taken.insert(*target);
                ++inlined;
                // The condition of the import must go on holding for the inlined rules: `@import
                // "a.css" print;` becomes an "@media print" block around the text of a.css.
                if (!ref.media.empty()) {
                    out += "@media " + ref.media + " {\n";
                }
                AppendSheet(*target, sheets, depth + 1, taken, inlined, out);
                if (!ref.media.empty()) {
                    out += "\n}\n";
                }
            } else if (target) {
                // Not at hand: still imported, by its path inside res/.
                out += "@import url(" + CssString(*target) + ")" +
                       (ref.media.empty() ? "" : " " + ref.media) + ";";
            } else {
                out.append(css.substr(ref.ruleBegin, ref.ruleEnd - ref.ruleBegin));
            }
            continue;
        }
        if (!target) {
            continue;  // a value with a scheme, a fragment: as it stands
        }
        // A url is relative to the sheet that holds it, and that folder is lost once the texts are
        // merged. In "css/a.css", url(../img/x.png) therefore becomes url("img/x.png").
        out.append(css.substr(copied, ref.begin - copied));
        out += "url(" + CssString(*target) + ")";
        copied = ref.end;
    }
    out.append(css.substr(copied));
    // Ends the sheet with a line break, so that whatever is appended next starts on a line of its
    // own.
    if (!out.empty() && out.back() != '\n') {
        out += '\n';
    }
}

}  // namespace

std::string CombinedStyleSheet(const std::vector<std::string>& order, const StyleSheets& sheets) {
    std::string out;
    std::set<std::string> taken;
    std::size_t inlined = 0;
    for (const std::string& path : order) {
        // A sheet that an earlier one has already imported is in `taken` and is not repeated; one
        // without a text in `sheets` is passed over.
        if (sheets.count(path) != 0 && taken.insert(path).second) {
            std::string name = path;  // a name cannot end the comment
            for (std::size_t at = name.find("*/"); at != std::string::npos; at = name.find("*/", at)) {
                name.replace(at, 2, "* /");
            }
            out += "/* " + name + " */\n";
            AppendSheet(path, sheets, 0, taken, inlined, out);
        }
    }
    return out;
}

}  // namespace lexivert

namespace lexivert {

namespace {

// The articles looked at for the order of their style sheets: every article of a dictionary
// links the same ones, as a rule.
constexpr std::uint64_t kSampledArticles = 64;

// The value of the attribute `name` in the tag `tag` (from '<' to '>'), or nothing.
std::optional<std::string_view> AttributeValue(std::string_view tag, std::string_view name) {
    // White space is required before the name, so "data-href" does not pass for "href". Blanks
    // around '=' are allowed and the value may be unquoted; a quote that is never closed gives
    // nothing.
    for (std::size_t at = 1; at + name.size() < tag.size(); ++at) {
        if (!IsCssSpace(tag[at - 1]) || !StartsNoCase(tag, at, name)) {
            continue;
        }
        std::size_t i = at + name.size();
        while (i < tag.size() && IsCssSpace(tag[i])) ++i;
        if (i >= tag.size() || tag[i] != '=') {
            continue;
        }
        ++i;
        while (i < tag.size() && IsCssSpace(tag[i])) ++i;
        if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
            const std::size_t end = tag.find(tag[i], i + 1);
            if (end == std::string_view::npos) {
                return std::nullopt;
            }
            return tag.substr(i + 1, end - i - 1);
        }
        std::size_t end = i;
        while (end < tag.size() && !IsCssSpace(tag[end]) && tag[end] != '>') ++end;
        return tag.substr(i, end - i);
    }
    return std::nullopt;
}

}  // namespace

// The order is that of first appearance in the sampled articles, each path once. It may name
// sheets that are not at hand; WriteStyleSheet and CombinedStyleSheet pass over those.
std::vector<std::string> LinkedStyleSheets(ConvertContext& context, const ResourceNames* names) {
    std::vector<std::string> order;
    std::set<std::string> seen;
    std::string utf8;
    const std::uint64_t count = std::min(context.entryCount, kSampledArticles);
    for (std::uint64_t i = 0; i < count; ++i) {
        // Quiet: the conversion has reported every fault of these already.
        std::uint64_t offset = 0, length = 0;
        if (KeywordAt(context.reader, nullptr, i, offset, length).data() == nullptr) {
            continue;
        }
        std::string_view text = RecordText(
            context.reader, nullptr, context.encoding, offset,
            RecordLimit(context.reader, nullptr, context.entryCount, i, offset, length));
        if (text.data() == nullptr) {
            continue;
        }
        if (context.encoding != TextEncoding::Utf8) {
            // Both script conversions are off, so that a file name in an href keeps its
            // characters. `text` then views `utf8`, which the next article overwrites; `order`
            // therefore holds strings of its own.
            ToUtf8Text(text, context.encoding, ScriptOptions{false, false}, utf8);
            text = utf8;
        }
        for (std::size_t at = 0; (at = text.find('<', at)) != std::string_view::npos; ++at) {
            // The character after "link" must end the word, so that a longer tag name beginning
            // with it does not match.
            if (!StartsNoCase(text, at + 1, "link") || at + 5 >= text.size() ||
                IsIdentChar(text[at + 5])) {
                continue;
            }
            const std::size_t end = text.find('>', at);
            const std::string_view tag =
                text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
            std::optional<std::string_view> href = AttributeValue(tag, "href");
            if (!href) {
                continue;
            }
            std::string_view value = *href;
            if (value.substr(0, 7) == "file://") {
                value.remove_prefix(7);
            }
            // A name found in `names` is taken as it is given there; only without one is the href
            // resolved, from the root, as an article has no folder of its own.
            const std::string* archived = names != nullptr ? names->Find(value) : nullptr;
            std::optional<std::string> path =
                archived != nullptr ? std::optional<std::string>(*archived)
                                    : CssReferencePath("", value);
            if (path && IsStyleSheetName(*path) && seen.insert(*path).second) {
                order.push_back(std::move(*path));
            }
        }
    }
    // Those that later articles alone name, in name order.
    if (names != nullptr) {
        for (const std::string& miss : names->Misses()) {
            if (IsStyleSheetName(miss) && seen.insert(miss).second) {
                order.push_back(miss);
            }
        }
    }
    return order;
}

bool WriteStyleSheet(ConvertContext& context, const std::vector<std::string>& order,
                     const StyleSheets& sheets) {
    // One sheet at hand is enough to build the file; the missing ones are then left out of both
    // the result and the log line.
    const bool any = std::any_of(order.begin(), order.end(),
                                 [&](const std::string& path) { return sheets.count(path) != 0; });
    const std::string from = InputBase(context.options.inputPath) + ".css";
    const std::string to = context.options.outputPath + ".css";
    // The output beside the input under its name: NAME.css there is the input's own.
    if (!any || IsSameFile(from, to)) {
        return CopyStyleSheet(context);
    }
    COutputFile out;
    try {
        if (!out.Create(to, context.outputs)) {
            context.progress.AppendLog(Format(Tr("样式文件复制错误（无法创建）：%1"), to), LogSeverity::Failure);
            return false;
        }
        out.Write(CombinedStyleSheet(order, sheets));
        out.Close();
    } catch (const CFileException& e) {
        context.progress.AppendLog(Format(Tr("样式文件复制错误（%1）：%2"), e.ErrorText(), to),
                                   LogSeverity::Failure);
        return false;
    }
    std::string named;
    for (const std::string& path : order) {
        if (sheets.count(path) != 0) {
            named += (named.empty() ? "" : Tr("、")) + path;
        }
    }
    context.progress.AppendLog(Format(Tr("已写出样式文件：%1（由%2合成）"), to, named));
    return true;
}

}  // namespace lexivert
