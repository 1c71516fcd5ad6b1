// SPDX-License-Identifier: GPL-3.0-or-later
// lexivert-bench-huge: writes an .mdx dictionary whose few huge records each fill a record
// block of their own, for the memory benchmark of huge records (bench/memory-records).
//
//   lexivert-bench-huge [--records=N] [--mib=M] [--order=sorted|shuffled]
//                       [--encoding=utf8|gbk|big5|utf16] [--shared] OUTPUT
//
// N huge records (default 1) of nearly M MiB each (default 1024), each in a record block of
// its own, among 300 small entries of about 1 KB in blocks of their own and three redirects
// (@@@LINK=) to the huge ones. --shared: each huge record is 1 MiB shorter, so that the
// small records stored beside it share its block. BIG5 articles have their Chinese in
// traditional characters.
// The huge articles repeat a piece of HTML with every markup the expansions change: style
// codes, CR LF, backslashes, entry links and anchors, file:// and sound:// links and a
// phonetic font, so that they compress about a hundredfold. sorted: stored in the StarDict
// keyword order, the redirects last; shuffled: in a random order.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/gen/gen_options.h"
#include "tests/support/mdict_writer.h"

using lexivert::bench::OptionValue;
using lexivert::bench::ParseCount;

namespace {

using lexivert::TextEncoding;
using lexivert::testing::MdictStreamWriter;
using lexivert::testing::MdictWriterOptions;

constexpr std::string_view kPiece =
    "<p>`1`1. <i>n.</i>`2` 词义 a sense of the word <font face=\"Kingsoft Phonetic Plain, "
    "Tahoma\">5AB[C</font> see <a href=\"entry://a0001\">a0001</a>, <a href=\"entry://#top\">"
    "top</a> <img src=\"file://img/pic.png\"> <a href=\"sound://snd/a.mp3\">play</a> "
    "back\\slash `3`unknown`2`</p>\r\n";

const char kStyleSheet[] =
    "1\n&lt;font color=&quot;#0000C0&quot;&gt;\n&lt;/font&gt;\n"
    "2\n&lt;span class=&quot;pos&quot;&gt;\n&lt;/span&gt;\n";

// `text` with its simplified characters in traditional ones, for BIG5.
std::string Traditional(std::string text) {
    for (const auto& [from, to] : {std::pair<std::string_view, std::string_view>{"词", "詞"},
                                   {"义", "義"},
                                   {"条", "條"}}) {
        for (std::size_t at; (at = text.find(from)) != std::string::npos;)
            text.replace(at, from.size(), to);
    }
    return text;
}

std::string SmallArticle(const std::string& keyword, std::uint64_t n) {
    std::string a = "<div class=\"entry\"><b>" + keyword + "</b>\r\n";
    while (a.size() < 900)
        a += "`1`" + std::to_string(n) + ". <i>adj.</i>`2` 小词条 a small entry<br>\r\n";
    a += "See <a href=\"entry://huge0\">huge0</a>.</div>";
    return a;
}

// The huge article in `encoding`, of at most `size` bytes and less than a piece fewer.
std::string HugeArticle(std::size_t size, TextEncoding encoding) {
    auto encoded = [encoding](std::string_view utf8) {
        return lexivert::testing::EncodeText(utf8, encoding).size();
    };
    const std::string text =
        encoding == TextEncoding::Big5 ? Traditional(std::string(kPiece)) : std::string(kPiece);
    std::string a = "<div id=\"top\"><b>huge</b>\r\n";
    const std::size_t piece = encoded(text);
    std::size_t length = encoded(a) + encoded("</div>");
    a.reserve(size + text.size());
    while (length + piece <= size) {
        a += text;
        length += piece;
    }
    a += "</div>";
    return encoding == TextEncoding::Utf8 ? a : lexivert::testing::EncodeText(a, encoding);
}

int Usage() {
    std::fprintf(stderr,
                 "usage: lexivert-bench-huge [--records=N] [--mib=M] [--order=sorted|shuffled] "
                 "[--encoding=utf8|gbk|big5|utf16] [--shared] OUTPUT\n");
    return 64;
}


}  // namespace

int main(int argc, char** argv) {
    std::uint64_t records = 1, mib = 1024;
    std::string order = "sorted", encoding = "utf8", output;
    bool shared = false;
    for (int k = 1; k < argc; ++k) {
        const std::string_view arg = argv[k];
        auto value = [&](std::string_view name) { return OptionValue(argv[k], name); };
        if (const char* v = value("--records=")) {
            if (!ParseCount(v, records) || records > 16)
                return Usage();
        } else if (const char* v = value("--mib=")) {
            if (!ParseCount(v, mib) || mib < 4 || mib > 1024)
                return Usage();
        } else if (const char* v = value("--order=")) {
            order = v;
        } else if (const char* v = value("--encoding=")) {
            encoding = v;
        } else if (arg == "--shared") {
            shared = true;
        } else if (!arg.empty() && arg[0] != '-' && output.empty()) {
            output = arg;
        } else {
            return Usage();
        }
    }
    if (output.empty() || (order != "sorted" && order != "shuffled") ||
        (encoding != "utf8" && encoding != "gbk" && encoding != "big5" && encoding != "utf16"))
        return Usage();
    const TextEncoding textEncoding = encoding == "gbk"     ? TextEncoding::Gbk
                                      : encoding == "big5"  ? TextEncoding::Big5
                                      : encoding == "utf16" ? TextEncoding::Utf16
                                                            : TextEncoding::Utf8;

    try {
        // Keywords in StarDict order (lower-case ASCII, so plain byte order): small entries
        // around the huge ones, the redirects last.
        struct Entry {
            std::string keyword;
            int huge = -1;  // which huge record, or -1
            int redirect = -1;
        };
        std::vector<Entry> entries;
        for (int n = 0; n < 100; ++n) {
            char name[16];
            std::snprintf(name, sizeof name, "a%04d", n);
            entries.push_back({name});
        }
        for (std::uint64_t h = 0; h < records; ++h) {
            entries.push_back({"huge" + std::to_string(h), static_cast<int>(h)});
            for (int n = 0; n < 200 / static_cast<int>(records); ++n) {
                char name[48];
                std::snprintf(name, sizeof name, "huge%llum%04d",
                              static_cast<unsigned long long>(h), n);
                entries.push_back({name});
            }
        }
        for (int r = 0; r < 3; ++r)
            entries.push_back({"zz-redirect" + std::to_string(r), -1,
                               static_cast<int>(static_cast<std::uint64_t>(r) % records)});
        if (order == "shuffled") {
            std::uint64_t state = 12345;
            for (std::size_t k = entries.size() - 1; k > 0; --k) {
                state = state * 6364136223846793005ull + 1442695040888963407ull;
                std::swap(entries[k], entries[(state >> 33) % (k + 1)]);
            }
        }

        const std::size_t blockSize = static_cast<std::size_t>(mib) << 20;
        MdictWriterOptions options;
        options.encoding = textEncoding;
        options.keyInfoCompression = options.keyCompression = options.recordCompression = 2;
        options.recordBlockSize = blockSize;
        options.styleSheet = kStyleSheet;
        options.extraAttributes = "Title=\"Lexivert huge records " + std::to_string(records) +
                                  " x " + std::to_string(mib) + " MiB " + order +
                                  "\" Description=\"synthetic\"";
        // Within 64 bytes of the block size: each huge record takes a block of its own; or
        // 1 MiB short of it, with room for the small records stored beside it.
        const std::string huge =
            HugeArticle(blockSize - (shared ? std::size_t{1} << 20 : 64), textEncoding);
        auto encode = [textEncoding](std::string_view utf8) {
            return lexivert::testing::EncodeText(
                textEncoding == TextEncoding::Big5 ? Traditional(std::string(utf8))
                                                   : std::string(utf8),
                textEncoding);
        };
        MdictStreamWriter writer(output, options);
        std::uint64_t n = 0;
        for (const Entry& e : entries) {
            if (e.huge >= 0)
                writer.Add(encode(e.keyword), huge);
            else if (e.redirect >= 0)
                writer.Add(encode(e.keyword),
                           encode("@@@LINK=huge" + std::to_string(e.redirect) + "\r\n"));
            else
                writer.Add(encode(e.keyword), encode(SmallArticle(e.keyword, ++n)));
        }
        const lexivert::testing::MdictLayout layout = writer.Finish();
        std::uint64_t largest = 0;
        for (const std::uint64_t size : layout.recordBlockDecodedSize)
            largest = std::max(largest, size);
        std::printf("%s: %zu entries, %zu record blocks, largest %llu bytes\n", output.c_str(),
                    entries.size(), layout.recordBlockPos.size(),
                    static_cast<unsigned long long>(largest));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lexivert-bench-huge: %s\n", e.what());
        return 1;
    }
    return 0;
}
