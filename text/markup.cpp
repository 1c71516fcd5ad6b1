// SPDX-License-Identifier: GPL-3.0-or-later
// Markup expansion: style codes, line ends, entry links, and phonetic-font notation.
#include "text/markup.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define LEXIVERT_MARKUP_AVX2 1
#endif

#include "text/ascii.h"

namespace lexivert {
namespace {

// An entry link: the attribute name and '=' (no blanks between), then a double quote, a
// single quote or no quote, then the scheme. The quoting of the article is kept.
constexpr std::string_view kHref = "href=";
constexpr std::string_view kEntryScheme = "entry";
constexpr std::string_view kLinkScheme = "bword";
// A link to an anchor of the article itself stays in the page.
constexpr std::string_view kAnchorScheme = "entry://#";
// The shortest text that starts a link: an unquoted one.
constexpr size_t kShortestLink = kHref.size() + kEntryScheme.size();
// Bound on the markup that style codes write into one article: this many bytes per article
// byte, and this many more (see FirstPass).
constexpr size_t kMarkupPerByte = 64;
constexpr size_t kMarkupBase = size_t{1} << 20;
constexpr std::string_view kFaceAttribute = " face=\"Kingsoft Phonetic Plain, Tahoma\"";
static_assert(kShortestLink == 10 && kFaceAttribute.size() == 39);
static_assert(kHref[4] == '=' && kFaceAttribute[1] == 'f' && kFaceAttribute[5] == '=');

using Byte = unsigned char;

// Equal over `b.size()` bytes with ASCII letters compared without case.
bool EqualNoCase(const Byte* a, std::string_view b) {
    for (size_t i = 0; i < b.size(); ++i) {
        const auto c = static_cast<Byte>(b[i]);
        if (a[i] != c && FoldAscii(a[i]) != FoldAscii(c)) {  // equal bytes need no folding
            return false;
        }
    }
    return true;
}

// The output of a pass: a pre-sized string written through a pointer, grown (doubling) only
// when a hostile input outruns the initial size. `Finish` cuts it to the written length.
// With a sink, the output goes there in pieces of about `piece` bytes instead, and runs
// longer than a piece go there straight from the input.
class Writer {
  public:
    Writer(std::string& out, size_t size, const MarkupSink* sink = nullptr, size_t piece = 0)
        : out_(out), sink_(sink), piece_(std::max<size_t>(piece, 1)) {
        if (sink_ != nullptr) {
            size = std::min(size, piece_);
        }
        if (out_.size() < size) {
            out_.resize(size);  // content beyond what is written is never read
        }
        w_ = out_.data();
        limit_ = w_ + out_.size();
    }
    void Ensure(size_t n) {
        if (static_cast<size_t>(limit_ - w_) < n) {
            Grow(n);
        }
    }
    // A run of input bytes.
    void PutRun(const void* p, size_t n) {
        if (sink_ != nullptr && n >= piece_) {
            Flush();
            (*sink_)(std::string_view(static_cast<const char*>(p), n));
            return;
        }
        Ensure(n);
        Put(p, n);
    }
    // Callers ensure room first.
    void Put(const void* p, size_t n) {
        std::memcpy(w_, p, n);
        w_ += n;
    }
    void Put(std::string_view s) { Put(s.data(), s.size()); }
    void Put(char c) { *w_++ = c; }
    size_t Room() const { return static_cast<size_t>(limit_ - w_); }
    char* Cursor() { return w_; }
    void Advance(size_t n) { w_ += n; }
    void Finish() {
        if (sink_ != nullptr) {
            Flush();
        }
        out_.resize(static_cast<size_t>(w_ - out_.data()));
    }

  private:
    void Flush() {
        if (w_ != out_.data()) {
            (*sink_)(std::string_view(out_.data(), static_cast<size_t>(w_ - out_.data())));
            w_ = out_.data();
        }
    }
    void Grow(size_t n) {
        if (sink_ != nullptr) {
            Flush();
            if (static_cast<size_t>(limit_ - w_) >= n) {
                return;
            }
        }
        const size_t used = static_cast<size_t>(w_ - out_.data());
        out_.resize(std::max(out_.size() * 2, used + n));
        w_ = out_.data() + used;
        limit_ = out_.data() + out_.size();
    }

    std::string& out_;
    const MarkupSink* sink_;
    const size_t piece_;
    char* w_;
    char* limit_;
};

// The link being read, if any: behind its scheme up to the end of its value.
enum class Link : std::uint8_t { kNone, kDoubleQuoted, kSingleQuoted, kUnquoted };

// Whether `c` ends the value of an unquoted link: a blank or the end of the tag.
constexpr bool EndsUnquotedValue(Byte c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '>';
}

// The bytes at which a first-pass rule may act, for the current state: a backquote only with
// a table, line feed and backslash only when escaping; in a quoted link its quote and a slash
// before it, in an unquoted link the bytes that end its value and every slash; carriage
// return, 0xA2 before 0xFE, and 'h' or 'H' with the '=' of "href=" four bytes on, always.
// Every other position is copied as part of a run. A stop where no rule acts is harmless (the
// byte is copied), so a check may stop more often, never less.
struct FirstPassStops {
    bool styles;
    bool escape;
    Link link = Link::kNone;
    Byte quote = 0;  // the closing quote of a quoted link
#if defined(__SSE2__)
    // All ones where the flag is on.
    __m128i stylesMask;
    __m128i escapeMask;
    __m128i quoteVector;
#endif

    FirstPassStops(bool withStyles, bool withEscape) : styles(withStyles), escape(withEscape) {
#if defined(__SSE2__)
        const __m128i ones = _mm_set1_epi8(-1);
        stylesMask = styles ? ones : _mm_setzero_si128();
        escapeMask = escape ? ones : _mm_setzero_si128();
#endif
        SetLink(Link::kNone);
    }
    void SetLink(Link kind) {
        link = kind;
        quote = kind == Link::kDoubleQuoted ? '"' : kind == Link::kSingleQuoted ? '\'' : 0;
#if defined(__SSE2__)
        quoteVector = _mm_set1_epi8(static_cast<char>(quote));
#endif
    }
};

// Whether a rule may act at `p` (`left` bytes remain, at least one).
inline bool IsFirstPassStop(const Byte* p, size_t left, const FirstPassStops& s) {
    switch (p[0]) {
        case '\r':
            return true;
        case '`':
            return s.styles;
        case '\n':
            return s.escape || s.link == Link::kUnquoted;
        case '\\':
            return s.escape;
        case '/':
            return s.link == Link::kUnquoted || (s.quote != 0 && left >= 2 && p[1] == s.quote);
        case '"':
        case '\'':
            return p[0] == s.quote;
        case ' ':
        case '\t':
        case '\f':
        case '>':
            return s.link == Link::kUnquoted;
        case 0xA2:
            return left >= 2 && p[1] == 0xFE;
        case 'h':
        case 'H':
            return left >= kShortestLink && p[4] == '=';
        default:
            return false;
    }
}

// How the block scan looks at link bytes: not at all outside a link.
enum class LinkScan { kOutside, kQuoted, kUnquoted };

// The first stop in [p, end). With `copy`, the bytes scanned in blocks of 16 are also stored
// there (at the same offsets from `p`; up to 15 bytes beyond the stop are written, so `copy`
// needs room for `end - p + 16` bytes), and `copied` tells how many bytes from `p` that was.
template <LinkScan kScan>
const Byte* ScanFirstPass(const Byte* p, const Byte* end, const FirstPassStops& s, char* copy,
                          size_t& copied) {
    const Byte* const start = p;
    copied = 0;
#if defined(__SSE2__)
    // Each block of 16 positions also reads the 4 bytes behind it (the '=' of a link prefix).
    constexpr std::ptrdiff_t kReach = 16 + 4;
    if (end - p >= kReach) {
        const __m128i cr = _mm_set1_epi8('\r');
        const __m128i backquote = _mm_set1_epi8('`');
        const __m128i lineFeed = _mm_set1_epi8('\n');
        const __m128i backslash = _mm_set1_epi8('\\');
        const __m128i slash = _mm_set1_epi8('/');
        const __m128i a2 = _mm_set1_epi8(static_cast<char>(0xA2));
        const __m128i fe = _mm_set1_epi8(static_cast<char>(0xFE));
        const __m128i lowerBit = _mm_set1_epi8(0x20);
        const __m128i h = _mm_set1_epi8('h');
        const __m128i equals = _mm_set1_epi8('=');
        const __m128i stylesMask = s.stylesMask;
        const __m128i escapeMask = s.escapeMask;
        const __m128i quote = s.quoteVector;
        for (const Byte* const last = end - kReach; p <= last; p += 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
            const __m128i fourOn = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4));
            if (copy != nullptr) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(copy + (p - start)), a);
            }
            __m128i m = _mm_cmpeq_epi8(a, cr);
            m = _mm_or_si128(m, _mm_and_si128(_mm_cmpeq_epi8(a, backquote), stylesMask));
            m = _mm_or_si128(m, _mm_and_si128(_mm_or_si128(_mm_cmpeq_epi8(a, lineFeed),
                                                           _mm_cmpeq_epi8(a, backslash)),
                                              escapeMask));
            if constexpr (kScan == LinkScan::kQuoted) {
                const __m128i slashQuote =
                    _mm_and_si128(_mm_cmpeq_epi8(a, slash), _mm_cmpeq_epi8(next, quote));
                m = _mm_or_si128(m, _mm_or_si128(slashQuote, _mm_cmpeq_epi8(a, quote)));
            } else if constexpr (kScan == LinkScan::kUnquoted) {
                // CR is a stop already.
                const __m128i ends = _mm_or_si128(
                    _mm_or_si128(_mm_cmpeq_epi8(a, _mm_set1_epi8(' ')),
                                 _mm_cmpeq_epi8(a, _mm_set1_epi8('\t'))),
                    _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(a, lineFeed),
                                              _mm_cmpeq_epi8(a, _mm_set1_epi8('\f'))),
                                 _mm_cmpeq_epi8(a, _mm_set1_epi8('>'))));
                m = _mm_or_si128(m, _mm_or_si128(ends, _mm_cmpeq_epi8(a, slash)));
            }
            m = _mm_or_si128(m, _mm_and_si128(_mm_cmpeq_epi8(a, a2), _mm_cmpeq_epi8(next, fe)));
            m = _mm_or_si128(m, _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, lowerBit), h),
                                              _mm_cmpeq_epi8(fourOn, equals)));
            const int mask = _mm_movemask_epi8(m);
            if (mask != 0) {
                p += __builtin_ctz(static_cast<unsigned>(mask));
                copied = copy != nullptr ? static_cast<size_t>(p - start) : 0;
                return p;
            }
        }
        copied = copy != nullptr ? static_cast<size_t>(p - start) : 0;
    }
#endif
    for (; p < end; ++p) {
        if (IsFirstPassStop(p, static_cast<size_t>(end - p), s)) {
            return p;
        }
    }
    return end;
}

// The block scan for the current state; outside links it skips the link bytes altogether.
const Byte* FindFirstPassStop(const Byte* p, const Byte* end, const FirstPassStops& s, char* copy,
                              size_t& copied) {
    switch (s.link) {
        case Link::kNone:
            break;
        case Link::kDoubleQuoted:
        case Link::kSingleQuoted:
            return ScanFirstPass<LinkScan::kQuoted>(p, end, s, copy, copied);
        case Link::kUnquoted:
            return ScanFirstPass<LinkScan::kUnquoted>(p, end, s, copy, copied);
    }
    return ScanFirstPass<LinkScan::kOutside>(p, end, s, copy, copied);
}

// Phonetic-font bytes and the UTF-8 form of the symbol each stands for (empty: copied).
struct PhoneticTable {
    std::array<std::string_view, 256> symbol{};
    constexpr PhoneticTable() {
        symbol['5'] = "\xCB\x88";  // ˈ
        symbol['7'] = "\xCB\x8C";  // ˌ
        symbol['9'] = "\xCB\x8C";  // ˌ
        symbol['A'] = "\xC3\xA6";  // æ
        symbol['B'] = "\xC9\x91";  // ɑ
        symbol['C'] = "\xC9\x94";  // ɔ
        symbol['E'] = "\xC9\x99";  // ə
        symbol['F'] = "\xCA\x83";  // ʃ
        symbol['I'] = "\xC9\xAA";  // ɪ
        symbol['J'] = "\xCA\x8A";  // ʊ
        symbol['L'] = "\xC9\x9A";  // ɚ
        symbol['N'] = "\xC5\x8B";  // ŋ
        symbol['Q'] = "\xCA\x8C";  // ʌ
        symbol['R'] = "\xC9\x94";  // ɔ
        symbol['T'] = "\xC3\xB0";  // ð
        symbol['U'] = "u";
        symbol['V'] = "\xCA\x92";   // ʒ
        symbol['W'] = "\xCE\xB8";   // θ
        symbol['Z'] = "\xC9\x9B";   // ɛ
        symbol['['] = "\xC9\x99";   // ə
        symbol['\\'] = "\xC9\x9C";  // ɜ
        symbol['^'] = "\xC9\xA1";   // ɡ
    }
};
constexpr PhoneticTable kPhonetic;

// Length of a numeric code at `p` (a backquote, one or more digits, a backquote), or 0.
size_t NumericCodeLength(const Byte* p, size_t left) {
    size_t k = 1;
    while (k < left && p[k] >= '0' && p[k] <= '9') {
        ++k;
    }
    return k > 1 && k < left && p[k] == '`' ? k + 1 : 0;
}

// Replaces style codes, drops CRs, escapes LF and backslash, rewrites entry links. A code of
// a style closes the open style (if any) and opens its own; a numeric code that names no
// style only closes the open style; the article's end closes the open style.
void FirstPass(std::string_view text, bool escape, const StyleTable* styles, std::string& out,
               const MarkupSink* sink = nullptr, size_t piece = 0) {
    const size_t n = styles != nullptr ? styles->size() : 0;
    const auto* p = reinterpret_cast<const Byte*>(text.data());
    const Byte* const end = p + text.size();

    // A first guess at the size of the result: every code consumes two backquotes and
    // writes at most the longest end and begin markup; each escape adds one byte. The writer
    // grows beyond it when needed.
    size_t longest = 0;
    size_t longestEnd = 0;
    for (size_t i = 0; i < n; ++i) {
        const StyleEntry& e = (*styles)[i];
        longestEnd = std::max(longestEnd, e.endMarkup.size());
        longest = std::max(longest, e.beginMarkup.size());
    }
    longest += longestEnd;
    // Guesses rather than counts, which would take a pass of their own: an escape per 8 bytes
    // and a code per 64 (written in pieces, the guess only sizes the first one).
    const size_t escapes = escape ? text.size() / 8 : 0;
    const size_t matches = n > 0 ? text.size() / 64 : 0;
    // A hostile table and article (long markup, many backquotes) could ask for a huge bound;
    // beyond a generous cap the output grows as needed instead.
    const size_t cap = text.size() * 16 + 65536;
    const size_t codes = matches + (n > 0 ? 1 : 0);
    // The guess for markup at most doubles the text (and one markup more): a table of long
    // markup would otherwise size large articles that have few codes far beyond their needs.
    const size_t grown = std::min(longest != 0 && codes > cap / longest ? cap : longest * codes,
                                  text.size() + longest);
    // 16 bytes more let the scan store whole blocks.
    Writer w(out, std::min(cap, text.size() + (escape ? escapes : 0) + grown) + 16, sink, piece);

    // Markup that codes write, bounded in proportion to the article: a hostile header with
    // long markup and an article made of codes could otherwise ask for terabytes. Past the
    // bound, codes are still removed but write nothing; the article's text is never cut.
    size_t markupBudget = text.size() * kMarkupPerByte + kMarkupBase;
    auto putMarkup = [&](const std::string& markup) {
        if (markup.size() <= markupBudget) {
            markupBudget -= markup.size();
            w.Ensure(markup.size());
            w.Put(markup);
        } else {
            markupBudget = 0;
        }
    };
    const StyleEntry* open = nullptr;  // the style whose begin markup was written last
    auto closeOpen = [&]() {
        if (open != nullptr) {
            putMarkup(open->endMarkup);
            open = nullptr;
        }
    };
    FirstPassStops stops(n > 0, escape);
    for (;;) {
        // Copy the run of bytes that no rule acts on; the scan itself stores most of it when
        // the output has room for all the rest of the input and a block more.
        char* const copy = w.Room() >= static_cast<size_t>(end - p) + 16 ? w.Cursor() : nullptr;
        size_t copied = 0;
        const Byte* const stop = FindFirstPassStop(p, end, stops, copy, copied);
        const auto run = static_cast<size_t>(stop - p);
        w.Advance(copied);
        if (run != copied) {
            w.PutRun(p + copied, run - copied);
        }
        p = stop;
        if (p == end) {
            break;
        }
        const Byte c = *p;
        const auto left = static_cast<size_t>(end - p);
        // The end of a link's value ends the link; a slash just before it is dropped. The end
        // byte itself goes on to the rules below (a CR or LF of an unquoted value too).
        if (stops.link == Link::kUnquoted) {
            if (c == '/' && left >= 2 && EndsUnquotedValue(p[1])) {
                ++p;
                continue;
            }
            if (EndsUnquotedValue(c)) {
                stops.SetLink(Link::kNone);
            }
        } else if (stops.link != Link::kNone) {
            if (c == '/' && left >= 2 && p[1] == stops.quote) {
                ++p;
                continue;
            }
            if (c == stops.quote) {
                stops.SetLink(Link::kNone);
            }
        }
        if (c == '`' && n > 0) {
            const StyleEntry* match = nullptr;
            for (size_t i = 0; i < n; ++i) {
                const std::string& code = (*styles)[i].code;
                if (!code.empty() && code.size() <= left && EqualNoCase(p, code)) {
                    match = &(*styles)[i];
                    break;
                }
            }
            if (match != nullptr) {
                closeOpen();
                putMarkup(match->beginMarkup);
                open = match;
                p += match->code.size();
                continue;
            }
            if (const size_t length = NumericCodeLength(p, left); length != 0) {
                closeOpen();
                p += length;
                continue;
            }
        }
        if (c == '\r') {
            if (left >= 2 && p[1] == '\n') {
                // The CR is dropped and the LF behind it met by the next rule at once.
                w.Ensure(2);
                w.Put(escape ? std::string_view("\\n") : std::string_view("\n"));
                p += 2;
                continue;
            }
            ++p;
            continue;
        }
        if (escape && (c == '\n' || c == '\\')) {
            w.Ensure(2);
            w.Put(c == '\n' ? "\\n" : "\\\\");
            ++p;
            continue;
        }
        if ((c | 0x20) == 'h' && left >= kShortestLink && EqualNoCase(p, kHref)) {
            // "href=" in lower case, the article's quote if any, and the rewritten scheme.
            const Byte quote = p[kHref.size()];
            const bool quoted = quote == '"' || quote == '\'';
            const Byte* const value = p + kHref.size() + (quoted ? 1 : 0);
            const auto valueLeft = static_cast<size_t>(end - value);
            if (valueLeft >= kEntryScheme.size() && EqualNoCase(value, kEntryScheme)) {
                w.Ensure(kHref.size() + 1 + kLinkScheme.size());
                w.Put(kHref);
                if (quoted) {
                    w.Put(static_cast<char>(quote));
                }
                if (valueLeft >= kAnchorScheme.size() && EqualNoCase(value, kAnchorScheme)) {
                    w.Put('#');
                    p = value + kAnchorScheme.size();
                    continue;
                }
                w.Put(kLinkScheme);
                p = value + kEntryScheme.size();
                stops.SetLink(!quoted        ? Link::kUnquoted
                              : quote == '"' ? Link::kDoubleQuoted
                                             : Link::kSingleQuoted);
                continue;
            }
        }
        if (c == 0xA2 && left >= 2 && p[1] == 0xFE) {
            w.Ensure(2);
            w.Put("  ");
            p += 2;
            continue;
        }
        w.Ensure(1);
        w.Put(static_cast<char>(c));
        ++p;
    }
    closeOpen();
    w.Finish();
}

// Whether the face attribute may begin at `p` (`left` bytes remain): a space, an 'f' or 'F'
// and the '=' four bytes behind it. The full comparison follows at each such position.
inline bool IsFaceCandidate(const Byte* p, size_t left) {
    return p[0] == ' ' && left >= kFaceAttribute.size() && (p[1] | 0x20) == 'f' && p[5] == '=';
}

#if defined(LEXIVERT_MARKUP_AVX2)
// Whether the processor and the system run AVX2 code; checked once per process.
bool HasAvx2() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

// The block search of FindFaceCandidate 32 bytes at a time, while a block and the 5 bytes
// behind it lie before `end`: returns the first candidate (perhaps at or past `limit`) with
// `found` set, or where the blocks ended.
__attribute__((target("avx2"))) const Byte* FindFaceCandidateWide(const Byte* p,
                                                                  const Byte* limit,
                                                                  const Byte* end, bool& found) {
    constexpr std::ptrdiff_t kReach = 32 + 5;
    found = false;
    if (end - p < kReach) {
        return p;
    }
    const __m256i space = _mm256_set1_epi8(' ');
    const __m256i lowerBit = _mm256_set1_epi8(0x20);
    const __m256i f = _mm256_set1_epi8('f');
    const __m256i equals = _mm256_set1_epi8('=');
    for (const Byte* const last = end - kReach; p <= last && p < limit; p += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
        const __m256i fiveOn = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 5));
        const __m256i m =
            _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(a, space),
                                              _mm256_cmpeq_epi8(_mm256_or_si256(next, lowerBit), f)),
                             _mm256_cmpeq_epi8(fiveOn, equals));
        const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(m));
        if (mask != 0) {
            found = true;
            return p + __builtin_ctz(mask);
        }
    }
    return p;
}
#endif

// The first candidate in [p, limit) of a text that goes on to `end`, or `limit`.
const Byte* FindFaceCandidate(const Byte* p, const Byte* limit, const Byte* end) {
#if defined(LEXIVERT_MARKUP_AVX2)
    // Texts of a few blocks gain nothing from the wider search.
    if (limit - p >= 128 && HasAvx2()) {
        bool found = false;
        p = FindFaceCandidateWide(p, limit, end, found);
        if (found) {
            return std::min(limit, p);
        }
    }
#endif
#if defined(__SSE2__)
    constexpr std::ptrdiff_t kReach = 16 + 5;
    if (end - p >= kReach) {
        const __m128i space = _mm_set1_epi8(' ');
        const __m128i lowerBit = _mm_set1_epi8(0x20);
        const __m128i f = _mm_set1_epi8('f');
        const __m128i equals = _mm_set1_epi8('=');
        for (const Byte* const last = end - kReach; p <= last && p < limit; p += 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
            const __m128i fiveOn = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 5));
            const __m128i m =
                _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(a, space),
                                            _mm_cmpeq_epi8(_mm_or_si128(next, lowerBit), f)),
                              _mm_cmpeq_epi8(fiveOn, equals));
            const int mask = _mm_movemask_epi8(m);
            if (mask != 0) {
                return std::min(limit, p + __builtin_ctz(static_cast<unsigned>(mask)));
            }
        }
    }
#endif
    for (; p < limit; ++p) {
        if (IsFaceCandidate(p, static_cast<size_t>(end - p))) {
            return p;
        }
    }
    return limit;
}

// Position of the first face attribute (ASCII case ignored) in [p, limit) of a text that
// goes on to `end`, or `limit`.
const Byte* FindFaceAttribute(const Byte* p, const Byte* limit, const Byte* end) {
    for (;; ++p) {
        p = FindFaceCandidate(p, limit, end);
        if (p == limit ||
            (static_cast<size_t>(end - p) >= kFaceAttribute.size() && EqualNoCase(p, kFaceAttribute))) {
            return p;
        }
    }
}

// Where the second pass is: inside the start tag of a phonetic font (up to its '>'), and
// inside its content (up to its end tag).
struct PhoneticState {
    bool faceMode = false;
    bool phoneticMode = false;
};

// Bytes the second pass looks ahead of the byte it acts on: the face attribute.
constexpr size_t kPhoneticLookahead = 64;
static_assert(kPhoneticLookahead >= kFaceAttribute.size());

// The second pass over the bytes from `p` on of a text that goes on to `end`, acting at the
// positions before `limit` (past `end`, it reads a terminator): returns where it stopped, at
// or behind `limit`. Callers ensure that `end` lies kPhoneticLookahead bytes beyond `limit`
// unless `end` is the end of the whole text.
const Byte* PhoneticRun(const Byte* p, const Byte* limit, const Byte* end, bool escape,
                        PhoneticState& s, Writer& w) {
    // Lookahead sees the end of the text as a terminator.
    const auto at = [end](const Byte* q) -> Byte { return q < end ? *q : Byte{0}; };
    while (p < limit) {
        if (!s.phoneticMode) {
            // Outside phonetic mode bytes are copied: up to the '>' in face mode, up to the
            // next face attribute otherwise.
            const Byte* stop;
            if (s.faceMode) {
                const void* gt = std::memchr(p, '>', static_cast<size_t>(limit - p));
                stop = gt != nullptr ? static_cast<const Byte*>(gt) : limit;
            } else {
                stop = FindFaceAttribute(p, limit, end);
            }
            w.PutRun(p, static_cast<size_t>(stop - p));
            p = stop;
            if (p == limit) {
                break;
            }
            if (s.faceMode) {
                s.faceMode = false;  // at the '>', which phonetic mode writes unchanged
                s.phoneticMode = true;
            } else {
                p += kFaceAttribute.size();
                s.faceMode = true;
                continue;
            }
        }
        const Byte c = *p;
        w.Ensure(2);
        if (!s.faceMode && IsFaceCandidate(p, static_cast<size_t>(end - p)) &&
            EqualNoCase(p, kFaceAttribute)) {
            p += kFaceAttribute.size();
            s.faceMode = true;
            continue;
        }
        if (s.faceMode && c == '>') {
            s.faceMode = false;
        }
        if (c == '<') {
            w.Put('<');
            if (at(p + 1) == '/' && (at(p + 2) | 0x20) == 'f') {
                s.phoneticMode = false;
            }
            ++p;
            continue;
        }
        if (c == '\\' && escape) {
            // The first pass doubled backslashes and wrote line feeds as backslash and n.
            if (at(p + 1) == '\\' && at(p + 2) != 'n') {
                w.Put(kPhonetic.symbol['\\']);
                p += 2;
            } else {
                w.Put('\\');
                ++p;
            }
            continue;
        }
        const std::string_view symbol = kPhonetic.symbol[c];
        if (symbol.empty()) {
            w.Put(static_cast<char>(c));
        } else {
            w.Put(symbol);
        }
        ++p;
    }
    return p;
}

// Replaces phonetic-font notation inside font elements that carry the face attribute.
// `face` is the first face attribute in `text`.
void SecondPass(std::string_view text, const Byte* face, bool escape, std::string& out) {
    const auto* const begin = reinterpret_cast<const Byte*>(text.data());
    const Byte* const end = begin + text.size();
    // Everything before the first attribute is copied, the attribute is dropped, and each
    // byte behind it gives at most two bytes.
    const auto before = static_cast<size_t>(face - begin);
    Writer w(out, before + 2 * (text.size() - before - kFaceAttribute.size()));
    w.Put(begin, before);
    PhoneticState state;
    state.faceMode = true;
    PhoneticRun(face + kFaceAttribute.size(), end, end, escape, state, w);
    w.Finish();
}

// The second pass over a text that comes in pieces, written to a sink in pieces: each piece
// is done up to the lookahead the pass needs, the bytes behind that wait for the next.
class PhoneticStream {
  public:
    PhoneticStream(bool escape, const MarkupSink& sink, size_t piece)
        : escape_(escape), sink_(sink), w_(out_, piece, &sink_, piece) {}

    void Feed(std::string_view piece) {
        const auto* p = reinterpret_cast<const Byte*>(piece.data());
        const Byte* const end = p + piece.size();
        if (!carry_.empty()) {
            // The bytes held back, with enough of this piece behind them to act on them.
            const size_t held = carry_.size();
            const size_t head = std::min(piece.size(), 2 * kPhoneticLookahead);
            carry_.append(piece.data(), head);
            const auto* c = reinterpret_cast<const Byte*>(carry_.data());
            if (head < 2 * kPhoneticLookahead) {
                const Byte* const stop =
                    carry_.size() > kPhoneticLookahead
                        ? PhoneticRun(c, c + carry_.size() - kPhoneticLookahead,
                                      c + carry_.size(), escape_, state_, w_)
                        : c;
                carry_.erase(0, static_cast<size_t>(stop - c));
                return;
            }
            const Byte* const stop = PhoneticRun(c, c + held, c + carry_.size(), escape_, state_, w_);
            p += stop - c - held;  // steps end at most a face attribute behind the limit
            carry_.clear();
        }
        const Byte* stop = p;
        if (static_cast<size_t>(end - p) > kPhoneticLookahead) {
            stop = PhoneticRun(p, end - kPhoneticLookahead, end, escape_, state_, w_);
        }
        carry_.assign(reinterpret_cast<const char*>(stop), static_cast<size_t>(end - stop));
    }

    void Finish() {
        const auto* c = reinterpret_cast<const Byte*>(carry_.data());
        PhoneticRun(c, c + carry_.size(), c + carry_.size(), escape_, state_, w_);
        carry_.clear();
        w_.Finish();
    }

  private:
    const bool escape_;
    const MarkupSink& sink_;
    PhoneticState state_;
    std::string out_, carry_;
    Writer w_;
};

std::string_view UpToNul(std::string_view text) {
    const void* nul = std::memchr(text.data(), '\0', text.size());
    return nul == nullptr
               ? text
               : text.substr(0, static_cast<size_t>(static_cast<const char*>(nul) - text.data()));
}

}  // namespace

void ExpandMarkup(std::string_view text, bool escape, bool phonetic, const StyleTable* styles,
                  std::string& out) {
    if (text.data() == nullptr) {
        // The byte copies below never see a null pointer.
        text = std::string_view("", 0);  // NOLINT(bugprone-string-constructor)
    }
    text = UpToNul(text);
    if (!text.empty() && text.data() >= out.data() && text.data() <= out.data() + out.size()) {
        std::string result;  // the text lies in `out` itself
        ExpandMarkup(text, escape, phonetic, styles, result);
        out.swap(result);
        return;
    }
    if (!phonetic) {
        FirstPass(text, escape, styles, out);
        return;
    }
    thread_local std::string firstPass;
    FirstPass(text, escape, styles, firstPass);
    const auto* const begin = reinterpret_cast<const Byte*>(firstPass.data());
    const Byte* const end = begin + firstPass.size();
    const Byte* const face = FindFaceAttribute(begin, end, end);
    if (face == end) {
        out.swap(firstPass);  // nothing for the second pass to change
        return;
    }
    SecondPass(firstPass, face, escape, out);
}

void ExpandMarkup(std::string_view text, bool escape, bool phonetic, const StyleTable* styles,
                  const MarkupSink& sink, size_t piece) {
    if (text.data() == nullptr) {
        return;
    }
    text = UpToNul(text);
    std::string buffer;
    if (!phonetic) {
        FirstPass(text, escape, styles, buffer, &sink, piece);
        return;
    }
    PhoneticStream second(escape, sink, piece);
    const MarkupSink toSecond = [&second](std::string_view bytes) { second.Feed(bytes); };
    FirstPass(text, escape, styles, buffer, &toSecond, piece);
    second.Finish();
}

std::string ExpandMarkup(std::string_view text, bool escape, bool phonetic,
                         const StyleTable* styles) {
    std::string out;
    ExpandMarkup(text, escape, phonetic, styles, out);
    // The output was sized for the worst case; a returned string keeps no large excess.
    if (out.capacity() - out.size() > out.size() / 8 + 64) {
        out.shrink_to_fit();
    }
    return out;
}

}  // namespace lexivert
