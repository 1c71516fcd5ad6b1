// SPDX-License-Identifier: GPL-3.0-or-later
// lexivert-bench-gen: writes a large synthetic .mdx dictionary of about 1 KB HTML articles.
//
//   lexivert-bench-gen --entries=N [--encoding=utf8|gbk|big5] [--order=sorted|codepoint|shuffled]
//                      [--seed=S] [--chinese=PCT] [--redirects=PCT] [--chains] [--short]
//                      OUTPUT
//
// sorted:    stored in the StarDict keyword order (bytes with ASCII A-Z folded to a-z);
// codepoint: stored in plain byte order, so capitalised keywords stand apart from their
//            lower-case neighbours and a pass in StarDict order jumps between record blocks;
// shuffled:  stored in a random order.
// The content depends only on N, the seed and the options below, not on the order or the
// encoding (but for big5).
// big5:        Chinese made only of characters that have a traditional form of their own in
//              Big5, written in that form, so that the default script conversion changes every
//              Chinese keyword;
// --chinese    the share of Chinese keywords (default 15 %);
// --redirects  the share of entries that are redirects (@@@LINK=) to entries that are not;
// --chains     ... to any entry, so that most redirects name redirects;
// --short      articles of about a tenth of the size.
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench/gen/gen_options.h"
#include "tests/support/mdict_writer.h"
#include "text/encoding.h"

using lexivert::bench::OptionValue;
using lexivert::bench::ParseCount;

namespace {

using lexivert::TextEncoding;
using lexivert::testing::MdictStreamWriter;
using lexivert::testing::MdictWriterOptions;

// splitmix64: small, fast and reproducible.
struct Rng {
    std::uint64_t state;
    std::uint64_t Next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::uint32_t Below(std::uint32_t n) { return static_cast<std::uint32_t>(Next() % n); }
};

// Common characters of GB2312, so that every article encodes in GBK.
constexpr std::string_view kHanzi =
    "的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也能下"
    "过子说产种面而方后多定行学法所民得经十三之进着等部度家电力里如水化高自二理起小物现实加量都两"
    "体制机当使点从业本去把性好应开它合还因由其些然前外天政四日那社义事平形相全表间样与关各重新线"
    "内数正心反你明看原又么利比或但质气第向道命此变条只没结解问意建月公无系军很情者最立代想已通并"
    "提直题党程展五果料象员革位入常文总次品式活设及管特件长求老头基资边流路级少图山统接知较将组见"
    "计别她手角期根论运农指几九区强放决西被干做必战先回则任取据处队南给色光门即保治北造百规热领七"
    "海口东导器压志世金增争济阶油思术极交受联什认六共权收证改清己美再采转更单风切打白教速花带安场"
    "身车例真务具万每目至达走积示议声报斗完类八离华名确才科张信马节话米整空元况今集温传土许步群广"
    "石记需段研界拉林律叫且究观越织装影算低持音众书布复容儿须际商非验连断深难近矿千周委素技备半办"
    "青省列习响约支般史感劳便团往酸历市克何除消构府称太准精值号率族维划选标写存候毛亲快效斯院查江";

std::vector<std::string> SplitHanzi() {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < kHanzi.size(); i += 3)
        out.emplace_back(kHanzi.substr(i, 3));
    return out;
}

// The characters of the Chinese text; for big5 only those that have a traditional form
// of their own in Big5 (see BigFiveHanzi).
std::vector<std::string> g_hanzi;

const std::vector<std::string>& Hanzi() {
    if (g_hanzi.empty())
        g_hanzi = SplitHanzi();
    return g_hanzi;
}

constexpr const char* kConsonants = "bcdfghjklmnprstv";
constexpr const char* kVowels = "aeiou";

// Two-letter syllables (16 x 4 = 64): a number written in base 64 gives a unique word.
std::string LatinWord(std::uint64_t n) {
    std::string word;
    do {
        unsigned digit = n % 64;
        word += kConsonants[digit / 4];
        word += kVowels[digit % 4];
        n /= 64;
    } while (n > 0);
    return word;
}

std::string ChineseWord(std::uint64_t n) {
    const auto& hanzi = Hanzi();
    std::string word;
    do {
        word += hanzi[n % hanzi.size()];
        n /= hanzi.size();
    } while (n > 0);
    return word;
}

// The options that shape the content.
struct Content {
    std::uint32_t chinese = 15;   // per cent of the keywords
    std::uint32_t redirects = 0;  // per cent of the entries
    bool chains = false;
    bool shortArticles = false;
} g_content;

// Keyword of entry i: mostly lower-case Latin words, some capitalised, some Chinese. All
// distinct, also after folding ASCII case.
std::string Keyword(std::uint64_t i, std::uint64_t seed) {
    Rng rng{seed * 0x100000001B3ull + i};
    std::uint32_t kind = rng.Below(100);
    if (kind < g_content.chinese)
        return ChineseWord(i + 300);
    std::string word = LatinWord(i + 4096);
    if (kind < 35)
        word[0] = static_cast<char>(word[0] - 'a' + 'A');
    if (kind >= 90)
        word += kind % 2 ? " ing" : "-ed";
    return word;
}

const std::vector<std::string>& EnglishWords() {
    static const std::vector<std::string> words = [] {
        std::vector<std::string> out;
        Rng rng{42};
        for (int i = 0; i < 3000; ++i) {
            std::string w;
            int syllables = 1 + static_cast<int>(rng.Below(3));
            for (int s = 0; s < syllables; ++s) {
                w += kConsonants[rng.Below(16)];
                w += kVowels[rng.Below(5)];
                if (rng.Below(3) == 0)
                    w += kConsonants[rng.Below(16)];
            }
            out.push_back(std::move(w));
        }
        return out;
    }();
    return words;
}

void AppendEnglish(std::string& out, Rng& rng, int words) {
    const auto& vocab = EnglishWords();
    for (int i = 0; i < words; ++i) {
        if (i)
            out += ' ';
        out += vocab[rng.Below(static_cast<std::uint32_t>(vocab.size()))];
    }
}

void AppendChinese(std::string& out, Rng& rng, int chars) {
    const auto& hanzi = Hanzi();
    for (int i = 0; i < chars; ++i) {
        out += hanzi[rng.Below(static_cast<std::uint32_t>(hanzi.size()))];
        if (i % 9 == 8)
            out += "，";
    }
    out += "。";
}

// About 1 KB of HTML: headword, sometimes a phonetic font element, style codes, senses with
// examples, and links to other entries.
std::string Article(std::uint64_t i, std::uint64_t entries, std::uint64_t seed,
                    const std::string& keyword) {
    Rng rng{(seed << 32) ^ (i * 0x9E3779B97F4A7C15ull)};
    const std::size_t target =
        g_content.shortArticles ? 50 + rng.Below(70) : 500 + rng.Below(700);
    std::string a;
    a.reserve(target + 400);
    a += "<div class=\"entry\"><b>" + keyword + "</b>";
    if (rng.Below(3) == 0) {
        a += " <font face=\"Kingsoft Phonetic Plain, Tahoma\">";
        AppendEnglish(a, rng, 1);
        a += "5";
        AppendEnglish(a, rng, 1);
        a += "</font>";
    }
    a += "\r\n";
    static const char* const kParts[] = {"n.", "v.", "adj.", "adv.", "prep."};
    int sense = 1;
    while (a.size() < target) {
        a += "`1`" + std::to_string(sense++) + ". <i>" + kParts[rng.Below(5)] + "</i>`2` ";
        AppendChinese(a, rng, 6 + static_cast<int>(rng.Below(20)));
        a += " ";
        AppendEnglish(a, rng, 4 + static_cast<int>(rng.Below(10)));
        a += "<br>\r\n<span class=\"ex\">";
        AppendEnglish(a, rng, 6 + static_cast<int>(rng.Below(8)));
        a += ". ";
        AppendChinese(a, rng, 8 + static_cast<int>(rng.Below(12)));
        a += "</span><br>\r\n";
    }
    std::string link = Keyword(rng.Next() % entries, seed);
    a += "See also <a href=\"entry://" + link + "\">" + link + "</a>.</div>";
    return a;
}

// Whether entry i is a redirect, and the entry it names (the next one that is not).
bool IsRedirect(std::uint64_t i, std::uint64_t seed) {
    return g_content.redirects != 0 &&
           Rng{(seed << 16) ^ (i * 0xA24BAED4963EE407ull)}.Below(100) < g_content.redirects;
}
std::uint64_t RedirectTarget(std::uint64_t i, std::uint64_t entries, std::uint64_t seed) {
    std::uint64_t j = Rng{seed ^ (i * 0x9FB21C651E98DF25ull)}.Next() % entries;
    for (std::uint64_t tries = 0; !g_content.chains && IsRedirect(j, seed) && tries < entries;
         ++tries) {
        j = (j + 1) % entries;
    }
    return j;
}

// StarDict keyword order: unsigned bytes with A-Z folded to a-z, shorter prefix first.
bool FoldedLess(std::string_view a, std::string_view b) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t k = 0; k < n; ++k) {
        unsigned char x = static_cast<unsigned char>(a[k]), y = static_cast<unsigned char>(b[k]);
        if (x >= 'A' && x <= 'Z')
            x += 'a' - 'A';
        if (y >= 'A' && y <= 'Z')
            y += 'a' - 'A';
        if (x != y)
            return x < y;
    }
    return a.size() < b.size();
}

// UTF-8 to GBK with one converter for the whole run.
class GbkEncoder {
  public:
    GbkEncoder() {
        UErrorCode status = U_ZERO_ERROR;
        m_conv = ucnv_open("windows-936-2000", &status);
        if (U_FAILURE(status))
            throw std::runtime_error("no GBK converter");
        ucnv_setFromUCallBack(m_conv, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                              &status);
    }
    ~GbkEncoder() { ucnv_close(m_conv); }
    GbkEncoder(const GbkEncoder&) = delete;
    GbkEncoder& operator=(const GbkEncoder&) = delete;

    std::string Encode(std::string_view utf8) {
        UErrorCode status = U_ZERO_ERROR;
        m_units.resize(utf8.size() + 1);
        int32_t n = 0;
        u_strFromUTF8(m_units.data(), static_cast<int32_t>(m_units.size()), &n, utf8.data(),
                      static_cast<int32_t>(utf8.size()), &status);
        std::string out(static_cast<std::size_t>(n) * 2 + 1, '\0');
        int32_t length = ucnv_fromUChars(m_conv, out.data(), static_cast<int32_t>(out.size()),
                                         m_units.data(), n, &status);
        if (U_FAILURE(status))
            throw std::runtime_error("text not encodable as GBK");
        out.resize(static_cast<std::size_t>(length));
        return out;
    }

  private:
    UConverter* m_conv = nullptr;
    std::vector<UChar> m_units;
};

// The characters that the traditional mapping changes and Big5 holds, so that every Chinese
// keyword of a big5 dictionary has a simplified form of its own.
std::vector<std::string> BigFiveHanzi(GbkEncoder& gbk) {
    std::vector<std::string> out;
    for (const std::string& c : SplitHanzi()) {
        const std::string simplified = gbk.Encode(c);
        std::string text = simplified;
        lexivert::ToTraditional(text);
        if (text == simplified)
            continue;
        lexivert::GbkToBig5(text);
        if (text.find('?') == std::string::npos)
            out.push_back(c);
    }
    return out;
}

const char kStyleSheet[] =
    "1\n&lt;font color=&quot;#0000C0&quot;&gt;\n&lt;/font&gt;\n"
    "2\n&lt;span class=&quot;pos&quot;&gt;\n&lt;/span&gt;\n";

int Usage() {
    std::fprintf(stderr,
                 "usage: lexivert-bench-gen --entries=N [--encoding=utf8|gbk|big5] "
                 "[--order=sorted|codepoint|shuffled] [--seed=S] [--chinese=PCT] "
                 "[--redirects=PCT] [--chains] [--short] OUTPUT\n");
    return 64;
}


}  // namespace

int main(int argc, char** argv) {
    std::uint64_t entries = 0, seed = 1;
    std::string encoding = "utf8", order = "sorted", output;
    for (int k = 1; k < argc; ++k) {
        std::string_view arg = argv[k];
        auto value = [&](std::string_view name) { return OptionValue(argv[k], name); };
        if (const char* v = value("--entries=")) {
            if (!ParseCount(v, entries) || entries > 100'000'000)
                return Usage();
        } else if (const char* v = value("--seed=")) {
            if (!ParseCount(v, seed))
                return Usage();
        } else if (const char* v = value("--encoding=")) {
            encoding = v;
        } else if (const char* v = value("--order=")) {
            order = v;
        } else if (const char* v = value("--chinese=")) {
            g_content.chinese = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10));
        } else if (const char* v = value("--redirects=")) {
            g_content.redirects = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10));
        } else if (arg == "--chains") {
            g_content.chains = true;
        } else if (arg == "--short") {
            g_content.shortArticles = true;
        } else if (!arg.empty() && arg[0] != '-' && output.empty()) {
            output = arg;
        } else {
            return Usage();
        }
    }
    if (!entries || output.empty() ||
        (encoding != "utf8" && encoding != "gbk" && encoding != "big5") ||
        g_content.chinese > 100 || g_content.redirects >= 100 ||
        (order != "sorted" && order != "codepoint" && order != "shuffled")) {
        return Usage();
    }

    try {
        auto start = std::chrono::steady_clock::now();
        if (encoding == "big5") {
            GbkEncoder encoder;
            g_hanzi = BigFiveHanzi(encoder);
        }
        // Only the keywords are held; articles are made again from their entry number.
        std::vector<std::string> keywords(entries);
        for (std::uint64_t i = 0; i < entries; ++i)
            keywords[i] = Keyword(i, seed);
        std::vector<std::uint32_t> stored(entries);
        std::iota(stored.begin(), stored.end(), 0u);
        if (order == "sorted") {
            std::sort(stored.begin(), stored.end(), [&](std::uint32_t a, std::uint32_t b) {
                return FoldedLess(keywords[a], keywords[b]);
            });
        } else if (order == "codepoint") {
            std::sort(stored.begin(), stored.end(),
                      [&](std::uint32_t a, std::uint32_t b) { return keywords[a] < keywords[b]; });
        } else {
            Rng rng{seed ^ 0x5DEECE66Dull};
            for (std::uint64_t k = entries - 1; k > 0; --k) {
                std::swap(stored[k], stored[rng.Next() % (k + 1)]);
            }
        }

        MdictWriterOptions options;
        options.encoding = encoding == "gbk"    ? TextEncoding::Gbk
                           : encoding == "big5" ? TextEncoding::Big5
                                                : TextEncoding::Utf8;
        options.keyInfoCompression = options.keyCompression = options.recordCompression = 2;
        options.keyBlockSize = 32 * 1024;
        options.recordBlockSize = 64 * 1024;
        options.styleSheet = kStyleSheet;
        options.extraAttributes = "Title=\"Lexivert benchmark " + std::to_string(entries) + " " +
                                  encoding + " " + order + "\" Description=\"synthetic\"";
        GbkEncoder gbk;
        const bool toGbk = options.encoding != TextEncoding::Utf8;
        auto encode = [&](std::string_view utf8) {
            std::string text = gbk.Encode(utf8);
            if (options.encoding == TextEncoding::Big5) {
                lexivert::ToTraditional(text);
                lexivert::GbkToBig5(text);
            }
            return text;
        };
        std::uint64_t articleBytes = 0;
        MdictStreamWriter writer(output, options);
        for (std::uint32_t i : stored) {
            std::string article =
                IsRedirect(i, seed) ? "@@@LINK=" + keywords[RedirectTarget(i, entries, seed)]
                                    : Article(i, entries, seed, keywords[i]);
            articleBytes += article.size();
            if (toGbk) {
                writer.Add(encode(keywords[i]), encode(article));
            } else {
                writer.Add(keywords[i], article);
            }
        }
        lexivert::testing::MdictLayout layout = writer.Finish();
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf(
            "%s: %llu entries, %llu article bytes (UTF-8), %zu key blocks, %zu record blocks, "
            "%.1f s\n",
            output.c_str(), static_cast<unsigned long long>(entries),
            static_cast<unsigned long long>(articleBytes), layout.keyBlockPos.size(),
            layout.recordBlockPos.size(), seconds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lexivert-bench-gen: %s\n", e.what());
        return 1;
    }
    return 0;
}
