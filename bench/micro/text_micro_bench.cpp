// SPDX-License-Identifier: GPL-3.0-or-later
// Throughput of ToUtf8Text and ExpandMarkup on articles of about 1 KB. A plain copy of the
// same bytes runs alongside as the baseline.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "text/encoding.h"
#include "text/markup.h"
#include "text/style_table.h"

namespace lexivert {
namespace {

// A typical article: markup, style codes, a link, Chinese text and a phonetic element.
std::string Utf8Article() {
    const std::string part =
        "`1`词条 word`2` <font face=\"Kingsoft Phonetic Plain, Tahoma\">5wE:d</font>\r\n"
        "<b>释义</b>：单词；话语；消息。例句：He gave his word. 他作了保证。\r\n"
        "参见 <a href=\"entry://words/\">words</a>、<a href=\"entry://wording\">wording</a>\r\n";
    std::string article;
    // Whole parts are added, so no tag or multibyte character is cut. A part is 250 bytes in
    // UTF-8, so four of them reach 1000 and end the loop.
    while (article.size() < 1000) {
        article += part;
    }
    return article;
}

// An article shaped like those of large dictionaries: more plain text and attributes, a
// phonetic element, a few style codes, line breaks and a single link.
std::string TypicalUtf8Article() {
    std::string article =
        "<div class=\"entry\"><b>abandon</b> <font face=\"Kingsoft Phonetic Plain, "
        "Tahoma\">E5bAndEn</font>\r\n";
    const char* const senses[] = {
        "`1`1. <i>v.</i>`2` 放弃，抛弃，离弃，丢弃，使屈从，沉溺于 to leave behind or give up "
        "completely<br>\r\n<span class=\"ex\">They had to abandon the car in the snow. "
        "他们不得不把汽车弃置在雪地里。</span><br>\r\n",
        "`1`2. <i>n.</i>`2` 放任，狂热，纵情 a complete lack of inhibition or restraint"
        "<br>\r\n<span class=\"ex\">She danced with wild abandon at the party last night. "
        "她昨晚在聚会上尽情地跳舞。</span><br>\r\n",
    };
    // The two senses alternate until the text, heading included, reaches 900 bytes. The last one
    // is added whole, so the result runs somewhat over.
    for (int i = 0; article.size() < 900; ++i) {
        article += senses[i % 2];
    }
    return article + "See also <a href=\"entry://abandoned\">abandoned</a>.</div>";
}

const std::string& TypicalArticle(TextEncoding encoding) {
    // The terminator is part of the string because ToUtf8Text is given only a pointer, with no
    // length. The GBK text is derived from this one, so this must be initialised first.
    static const std::string utf8 = TypicalUtf8Article() + '\0';
    static const std::string gbk = FromWide(kCodePageGbk, ToWide(kCodePageUtf8, utf8)) + '\0';
    return encoding == TextEncoding::Gbk ? gbk : utf8;
}

const std::string& Article(TextEncoding encoding) {
    // Kept without a terminator as the source for the GBK and UTF-16 forms; `utf8z` below is the
    // terminated copy handed to callers. All forms are built on the first call, whichever encoding
    // is asked for, and callers fetch their article before timing starts.
    static const std::string utf8 = Utf8Article();
    static const std::string gbk = FromWide(kCodePageGbk, ToWide(kCodePageUtf8, utf8)) + '\0';
    static const std::string big5 = [] {
        std::string text = gbk;  // the same article in traditional characters
        ConvertScript(text, TextEncoding::Gbk, {false, true});
        return text + '\0';
    }();
    static const std::string utf16 = [] {
        std::string bytes;
        // Each code unit is stored low byte first: the opening backquote, 0x0060, becomes 60 00,
        // and U+8BCD becomes CD 8B.
        for (const char16_t u : ToWide(kCodePageUtf8, utf8)) {
            bytes += static_cast<char>(u & 0xFF);
            bytes += static_cast<char>(u >> 8);
        }
        // The terminator is a whole code unit, two zero bytes. A single zero byte would not do,
        // since every ASCII character already has one as its high byte.
        return bytes + std::string(2, '\0');
    }();
    static const std::string utf8z = utf8 + '\0';
    switch (encoding) {
        case TextEncoding::Gbk:
            return gbk;
        case TextEncoding::Big5:
            return big5;
        case TextEncoding::Utf16:
            return utf16;
        case TextEncoding::Utf8:
            break;
    }
    return utf8z;
}

const StyleTable& Styles() {
    // Parsed on the first call and kept, so later calls from the timed bodies only return the
    // reference.
    static const StyleTable table = [] {
        StyleTable t;
        // Each style takes three lines: its number, the opening markup and the closing markup.
        // Numbers 1 and 2 match the backquoted codes in both sample articles. The markup is
        // entity-escaped because it sits inside an XML attribute.
        ParseStyleSheet(
            u"<Dictionary StyleSheet=\"1\n&lt;b&gt;&lt;font color=&quot;#0000FF&quot;&gt;\n"
            u"&lt;/font&gt;&lt;/b&gt;\n2\n&lt;i&gt;\n&lt;/i&gt;\n\"/>",
            t);
        return t;
    }();
    return table;
}

// Nanoseconds for one plain copy of the UTF-8 article, measured once, so that every figure
// below also shows as a multiple of it ("x_copy").
double CopyNanoseconds() {
    // The static makes the 200000 rounds run once per process; later callers get the stored
    // average.
    static const double ns = [] {
        const std::string& in = Article(TextEncoding::Utf8);
        std::string out;
        constexpr int kRounds = 200000;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kRounds; ++i) {
            // Copying from c_str() stops at the terminator, so it is not copied, and the time
            // includes finding the length. `out` keeps its capacity between rounds, so allocation
            // does not weigh on the average.
            out.assign(in.c_str());
            // These two calls keep the compiler from dropping copies whose result is never read.
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
        const std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - start;
        return d.count() / kRounds;
    }();
    return ns;
}

// Runs `body` for the benchmark's iterations and records throughput and the copy ratio.
template <typename Body>
void Measure(benchmark::State& state, size_t bytes, Body body) {
    // Fetched before the clock starts, because the first call runs the whole copy measurement.
    const double baseline = CopyNanoseconds();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        body();
    }
    const std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - start;
    // `bytes` is the size of the input, so throughput is per byte read, not per byte produced.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    if (state.iterations() > 0) {
        // Time per iteration over time per copy: 1000 iterations in 5,000,000 ns are 5000 ns each,
        // and with a 50 ns copy that gives 100. The check above avoids dividing by zero
        // iterations.
        state.counters["x_copy"] = d.count() / static_cast<double>(state.iterations()) / baseline;
    }
}

void BM_CopyBaseline(benchmark::State& state) {
    const std::string& in = Article(TextEncoding::Utf8);
    std::string out;
    for (auto _ : state) {
        out.assign(in.c_str());
        benchmark::DoNotOptimize(out.data());
    }
    // One less than the size, as the copy leaves out the terminator.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (in.size() - 1)));
}
BENCHMARK(BM_CopyBaseline);

void BM_ToUtf8Text(benchmark::State& state, TextEncoding encoding, ScriptOptions options) {
    const std::string& in = Article(encoding);
    std::string out;
    Measure(state, in.size(), [&] {
        ToUtf8Text(in.data(), encoding, options, out);
        benchmark::DoNotOptimize(out.data());
    });
    // Set after the loop from what the last conversion left in `out`.
    state.counters["out_bytes"] = static_cast<double>(out.size());
}
BENCHMARK_CAPTURE(BM_ToUtf8Text, Utf8, TextEncoding::Utf8, ScriptOptions{false, false});
BENCHMARK_CAPTURE(BM_ToUtf8Text, Utf16, TextEncoding::Utf16, ScriptOptions{false, false});
BENCHMARK_CAPTURE(BM_ToUtf8Text, Gbk, TextEncoding::Gbk, ScriptOptions{false, false});
BENCHMARK_CAPTURE(BM_ToUtf8Text, Big5, TextEncoding::Big5, ScriptOptions{false, false});
// The first script option is traditional to simplified, the second the reverse; the cases above
// leave both off to time the encoding step alone.
BENCHMARK_CAPTURE(BM_ToUtf8Text, Big5TradToSimp, TextEncoding::Big5, ScriptOptions{true, false});
BENCHMARK_CAPTURE(BM_ToUtf8Text, GbkSimpToTrad, TextEncoding::Gbk, ScriptOptions{false, true});

// ExpandMarkup runs on the UTF-8 form of each article.
void BM_ExpandMarkup(benchmark::State& state, TextEncoding encoding, bool escape, bool phonetic,
                     bool styles) {
    // Converted outside the timed body, so `encoding` only decides where the UTF-8 text came from,
    // and throughput counts UTF-8 bytes in each case.
    const std::string utf8 = ToUtf8Text(Article(encoding).data(), encoding, {false, false});
    std::string out;
    Measure(state, utf8.size(), [&] {
        ExpandMarkup(utf8, escape, phonetic, styles ? &Styles() : nullptr, out);
        benchmark::DoNotOptimize(out.data());
    });
}
// The three flags are escape, phonetic and styles. With styles off, ExpandMarkup gets a null
// table.
BENCHMARK_CAPTURE(BM_ExpandMarkup, Utf8Plain, TextEncoding::Utf8, false, false, false);
BENCHMARK_CAPTURE(BM_ExpandMarkup, Utf8StarDict, TextEncoding::Utf8, false, true, true);
BENCHMARK_CAPTURE(BM_ExpandMarkup, Utf8Text, TextEncoding::Utf8, true, true, true);
BENCHMARK_CAPTURE(BM_ExpandMarkup, FromGbkStarDict, TextEncoding::Gbk, false, true, true);
BENCHMARK_CAPTURE(BM_ExpandMarkup, FromUtf16StarDict, TextEncoding::Utf16, false, true, true);

void BM_TypicalToUtf8Text(benchmark::State& state, TextEncoding encoding) {
    const std::string& in = TypicalArticle(encoding);
    std::string out;
    Measure(state, in.size(), [&] {
        ToUtf8Text(in.data(), encoding, {false, false}, out);
        benchmark::DoNotOptimize(out.data());
    });
}
BENCHMARK_CAPTURE(BM_TypicalToUtf8Text, Utf8, TextEncoding::Utf8);
BENCHMARK_CAPTURE(BM_TypicalToUtf8Text, Gbk, TextEncoding::Gbk);

void BM_TypicalExpandMarkup(benchmark::State& state, bool escape, bool phonetic, bool styles) {
    // Going through c_str() drops the stored terminator, so ExpandMarkup sees only the article
    // text.
    const std::string utf8 = TypicalArticle(TextEncoding::Utf8).c_str();
    std::string out;
    Measure(state, utf8.size(), [&] {
        ExpandMarkup(utf8, escape, phonetic, styles ? &Styles() : nullptr, out);
        benchmark::DoNotOptimize(out.data());
    });
}
BENCHMARK_CAPTURE(BM_TypicalExpandMarkup, Plain, false, false, false);
BENCHMARK_CAPTURE(BM_TypicalExpandMarkup, StarDict, false, true, true);
BENCHMARK_CAPTURE(BM_TypicalExpandMarkup, Text, true, true, true);

// The same article without its link: the scan never enters a link.
void BM_TypicalExpandMarkupNoLink(benchmark::State& state, bool escape, bool phonetic,
                                  bool styles) {
    std::string utf8 = TypicalArticle(TextEncoding::Utf8).c_str();
    // Cuts from the closing sentence to the end, which removes the final </div> along with the
    // link. Throughput is then figured on the shorter text.
    utf8 = utf8.substr(0, utf8.rfind("See also"));
    std::string out;
    Measure(state, utf8.size(), [&] {
        ExpandMarkup(utf8, escape, phonetic, styles ? &Styles() : nullptr, out);
        benchmark::DoNotOptimize(out.data());
    });
}
BENCHMARK_CAPTURE(BM_TypicalExpandMarkupNoLink, Plain, false, false, false);
BENCHMARK_CAPTURE(BM_TypicalExpandMarkupNoLink, StarDict, false, true, true);

// The whole per-article chain of the StarDict writer: ToUtf8Text, then ExpandMarkup.
void BM_Chain(benchmark::State& state, TextEncoding encoding, ScriptOptions options) {
    const std::string& in = Article(encoding);
    std::string utf8;
    std::string out;
    // Throughput is per byte of the original encoding, though the second step reads the converted
    // text. Both strings are reused across iterations.
    Measure(state, in.size(), [&] {
        ToUtf8Text(in.data(), encoding, options, utf8);
        ExpandMarkup(utf8, false, true, &Styles(), out);
        benchmark::DoNotOptimize(out.data());
    });
}
// The chain cases all ask for traditional to simplified conversion, so their times include it,
// unlike the BM_TypicalChain cases.
BENCHMARK_CAPTURE(BM_Chain, Utf8, TextEncoding::Utf8, ScriptOptions{true, false});
BENCHMARK_CAPTURE(BM_Chain, Utf16, TextEncoding::Utf16, ScriptOptions{true, false});
BENCHMARK_CAPTURE(BM_Chain, Gbk, TextEncoding::Gbk, ScriptOptions{true, false});
BENCHMARK_CAPTURE(BM_Chain, Big5, TextEncoding::Big5, ScriptOptions{true, false});

void BM_TypicalChain(benchmark::State& state, TextEncoding encoding, bool escape) {
    const std::string& in = TypicalArticle(encoding);
    std::string utf8;
    std::string out;
    Measure(state, in.size(), [&] {
        ToUtf8Text(in.data(), encoding, {false, false}, utf8);
        // Only escaping varies here: off for the StarDict cases, on for the Text ones. Phonetic
        // conversion and styles stay on.
        ExpandMarkup(utf8, escape, true, &Styles(), out);
        benchmark::DoNotOptimize(out.data());
    });
}
BENCHMARK_CAPTURE(BM_TypicalChain, Utf8StarDict, TextEncoding::Utf8, false);
BENCHMARK_CAPTURE(BM_TypicalChain, Utf8Text, TextEncoding::Utf8, true);
BENCHMARK_CAPTURE(BM_TypicalChain, GbkStarDict, TextEncoding::Gbk, false);
BENCHMARK_CAPTURE(BM_TypicalChain, GbkText, TextEncoding::Gbk, true);

}  // namespace
}  // namespace lexivert

// Supplies main, which runs the benchmarks registered above, so it has to stand outside the
// namespaces.
BENCHMARK_MAIN();
