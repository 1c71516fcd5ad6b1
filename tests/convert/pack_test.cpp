// SPDX-License-Identifier: GPL-3.0-or-later
// Packing source text and folders into MDict files: every readable fixture written as source
// text and packed again reads back to the same entries, in the readers' key order, with its
// header's title, description, encoding and style sheet; every archive unpacked and packed
// again gives the same files; malformed input is refused with its line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>

#include "formats/mdict/key_order.h"
#include "formats/mdict/pack.h"
#include "reader/header_attributes.h"
#include "reader/mdx_reader.h"
#include "tests/convert/test_util.h"
#include "tests/support/fixture_data.h"
#include "text/encoding.h"

namespace lexivert::testing {
using namespace std::string_literals;

namespace {

namespace fs = std::filesystem;

using Entry = std::pair<std::string, std::string>;

// Source text as UTF-8 for UTF-16 (FF FE first), else as it is.
std::string AsBytes8(const std::string& bytes) {
    if (bytes.starts_with("\xFF\xFE"))
        return FromWide(kCodePageUtf8, Utf16FromBytes(std::string_view(bytes).substr(2)));
    return bytes;
}

// Keyword line, article, "</>"; entries apart by a line break (what the source form writes).
std::vector<Entry> ParseSource(const std::string& text) {
    std::vector<Entry> entries;
    std::size_t p = 0;
    while (p < text.size()) {
        const std::size_t keyEnd = text.find("\r\n", p);
        const std::size_t end = text.find("\r\n</>", keyEnd);
        if (keyEnd == std::string::npos || end == std::string::npos) {
            ADD_FAILURE() << "unterminated entry at " << p;
            break;
        }
        entries.emplace_back(text.substr(p, keyEnd - p), text.substr(keyEnd + 2, end - keyEnd - 2));
        p = end + 5 + (text.compare(end + 5, 2, "\r\n") == 0 ? 2 : 0);
    }
    return entries;
}

std::map<std::string, std::string> HeaderOf(const std::string& path, const ConvertOptions* reg) {
    CMdxReader reader;
    if (reg != nullptr)
        reader.SetRegistration(reg->userId, reg->regCode);
    std::map<std::string, std::string> attributes;
    if (!reader.Open(path))
        return attributes;
    for (const auto& [name, value] :
         ParseHeaderAttributes(FromWide(kCodePageUtf8, reader.GetHeaderText())))
        attributes[name] = value;
    attributes["(encoding)"] = std::to_string(static_cast<int>(reader.GetEncoding()));
    attributes["(entries)"] = std::to_string(reader.GetEntryCount());
    return attributes;
}

ConvertOptions SourceOptions(const std::string& input, const std::string& output) {
    ConvertOptions options;
    options.inputPath = input;
    options.outputPath = output;
    options.outputForm = OutputForm::MdxSource;
    // Traditional text stays traditional, so that BIG5 stays BIG5.
    options.tradToSimp = false;
    options.threads = 2;
    if (const auto registration = RegistrationOfFixture(fs::path(input).filename().string())) {
        options.userId = registration->userId;
        options.regCode = registration->code;
    }
    return options;
}

std::vector<std::string> Fixtures(std::string_view extension) {
    std::vector<std::string> fixtures;
    for (const char* sub : {"gen", "real"}) {
        for (const auto& item : fs::directory_iterator(FixturePath(sub))) {
            if (item.is_regular_file() && item.path().extension() == extension)
                fixtures.push_back(item.path().string());
        }
    }
    std::sort(fixtures.begin(), fixtures.end());
    return fixtures;
}

// Fixtures whose source text cannot be packed as it stands, and why.
const std::map<std::string, std::string> kNotPacked = {
    {"pzyyll-demov2_reg.mdx", "registered with a code that is not known: not readable"},
};

// Not kept, as the source text does not carry them: CreationDate (the day of the pack),
// Encrypted (2 unless --no-scramble), RegisterBy/RegCode (a packed file is not registered),
// the engine versions (always 2.0), Format, KeyCaseSensitive, StripKey, Compact, Compat,
// Left2Right and DataSourceFormat (the official builder's fixed values), and any attribute of
// other builders. Title and Description are given back through --title and --description.
TEST(PackRoundTrip, EveryDictionaryReadsBackItsEntriesAndHeader) {
    int packed = 0;
    for (const std::string& fixture : Fixtures(".mdx")) {
        const std::string name = fs::path(fixture).filename().string();
        if (kNotPacked.count(name) != 0)
            continue;
        SCOPED_TRACE(name);
        TempDir dir;
        const ConvertOptions first = SourceOptions(fixture, dir.File("a.txt"));
        ASSERT_EQ(RunConversion(first).result, RunResult::Completed);
        auto original = HeaderOf(fixture, &first);

        PackOptions pack;
        pack.input = first.outputPath;
        pack.output = dir.File("a.mdx");
        pack.encoding = static_cast<TextEncoding>(std::stoi(original["(encoding)"]));
        pack.title = original["Title"];
        pack.description = original["Description"];
        // Several generated fixtures have a keyword of 301 bytes, refused without this.
        pack.longKeywords = true;
        RecordingProgress progress;
        ASSERT_TRUE(PackSource(pack, progress, {})) << ::testing::PrintToString(progress.log);
        ++packed;

        auto again = HeaderOf(pack.output, nullptr);
        EXPECT_EQ(again["(entries)"], original["(entries)"]);
        EXPECT_EQ(again["(encoding)"], original["(encoding)"]);
        EXPECT_EQ(again["Title"], original["Title"]);
        EXPECT_EQ(again["Description"], original["Description"]);
        StyleTable styles, stylesAgain;
        CMdxReader a, b;
        a.SetRegistration(first.userId, first.regCode);
        ASSERT_TRUE(a.Open(fixture) && b.Open(pack.output));
        ParseStyleSheet(a.GetHeaderText(), styles);
        ParseStyleSheet(b.GetHeaderText(), stylesAgain);
        ASSERT_EQ(styles.size(), stylesAgain.size());
        for (std::size_t k = 0; k < styles.size(); ++k) {
            EXPECT_EQ(styles[k].beginMarkup, stylesAgain[k].beginMarkup);
            EXPECT_EQ(styles[k].endMarkup, stylesAgain[k].endMarkup);
        }

        // The source text of the packed file holds the same entries (duplicates included),
        // now in the readers' order. A record without its own final line break reads back
        // with one, which the source text cannot tell apart.
        const ConvertOptions second = SourceOptions(pack.output, dir.File("b.txt"));
        ASSERT_EQ(RunConversion(second).result, RunResult::Completed);
        auto want = ParseSource(AsBytes8(ReadFileBytes(first.outputPath)));
        const auto got = ParseSource(AsBytes8(ReadFileBytes(second.outputPath)));
        ASSERT_EQ(got.size(), want.size());
        const KeyRule rule{*pack.encoding, false, true};
        auto orderKey = [&](const std::string& utf8OrBytes) {
            // The parsed source of a UTF-16 file is UTF-8; the order works on stored units.
            const std::string stored =
                rule.encoding == TextEncoding::Utf16 ? EncodeText(utf8OrBytes, TextEncoding::Utf16)
                                                     : utf8OrBytes;
            std::string key;
            AppendOrderKey(stored, rule, key);
            return key;
        };
        std::stable_sort(want.begin(), want.end(), [&](const Entry& x, const Entry& y) {
            return orderKey(x.first) < orderKey(y.first);
        });
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(orderKey(got[i].first), orderKey(want[i].first)) << i;
        }
        std::sort(want.begin(), want.end());
        auto sortedGot = got;
        std::sort(sortedGot.begin(), sortedGot.end());
        EXPECT_TRUE(sortedGot == want);
    }
    EXPECT_GT(packed, 40);
}

TEST(PackRoundTrip, EveryArchiveGivesBackItsFiles) {
    int packed = 0;
    for (const std::string& fixture : Fixtures(".mdd")) {
        SCOPED_TRACE(fixture);
        TempDir dir;
        ConvertOptions unpack;
        unpack.inputPath = fixture;
        unpack.outputPath = dir.File("unused");
        unpack.unpackDir = dir.File("files");
        ASSERT_EQ(RunConversion(unpack).result, RunResult::Completed);
        if (!fs::is_directory(unpack.unpackDir))
            fs::create_directory(unpack.unpackDir);

        PackOptions pack;
        pack.input = unpack.unpackDir;
        pack.output = dir.File("again.mdd");
        RecordingProgress progress;
        ASSERT_TRUE(PackFolder(pack, progress, {})) << ::testing::PrintToString(progress.log);
        ++packed;

        ConvertOptions again = unpack;
        again.inputPath = pack.output;
        again.unpackDir = dir.File("again");
        ASSERT_EQ(RunConversion(again).result, RunResult::Completed);
        if (!fs::is_directory(again.unpackDir))
            fs::create_directory(again.unpackDir);
        // Media that does not compress is preceded by a zero-filled resource, so that the
        // blocks stay within GoldenDict's rule; it is the one file that the folder lacked.
        Files got = FilesBeneath(again.unpackDir);
        got.erase("!lexivert-filler.bin");
        EXPECT_TRUE(got == FilesBeneath(unpack.unpackDir));
    }
    EXPECT_GE(packed, 5);
}

// The note's evidence of the order: the official files' keys, and the traps of each encoding.
TEST(PackKeyOrder, FollowsTheReadersRule) {
    const struct {
        TextEncoding encoding;
        const char* before;
        const char* after;
    } cases[] = {
        {TextEncoding::Utf8, "中文-key", "中文key2"},    // '-' is stripped
        {TextEncoding::Utf8, "Banana", "cherry-pie"},  // case folded
        {TextEncoding::Utf8, "Zoo", "à"},              // UTF-8: only A-Z fold, bytes compare
        {TextEncoding::Utf16, "à", "Ábc"},             // UTF-16: Unicode lower case
        {TextEncoding::Utf16, "ümlaut", "中文-key"},    // units, not little-endian bytes
        {TextEncoding::Gbk, "啊", "阿"},                // trail bytes are not ASCII
        {TextEncoding::Gbk, "A-1", "a2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        const KeyRule rule{c.encoding, false, true};
        std::string a, b;
        AppendOrderKey(EncodeText(c.before, c.encoding), rule, a);
        AppendOrderKey(EncodeText(c.after, c.encoding), rule, b);
        EXPECT_LT(a, b);
    }
    // A GBK character whose second byte is '@' keeps it.
    std::string key;
    AppendOrderKey("\x81\x40-", {TextEncoding::Gbk, false, true}, key);
    EXPECT_EQ(key, "\x81\x40");
}

struct Packed {
    bool ok = false;
    RecordingProgress progress;
    std::string failure() const {
        return progress.failures.empty() ? std::string() : progress.failures.back();
    }
};

void PackText(const TempDir& dir, const std::string& text, Packed& out,
              std::optional<TextEncoding> encoding = std::nullopt,
              std::size_t chunkSize = CSourceReader::kChunkSize, unsigned threads = 0) {
    WriteFileBytes(dir.File("s.txt"), text);
    PackOptions pack;
    pack.input = dir.File("s.txt");
    pack.output = dir.File("s.mdx");
    pack.encoding = encoding;
    pack.chunkSize = chunkSize;
    pack.threads = threads;
    out.ok = PackSource(pack, out.progress, {});
}

TEST(PackSource, RefusesMalformedSourceWithItsLine) {
    const std::string longKey(256, 'k');
    const struct {
        std::string text;
        std::optional<TextEncoding> encoding;
        const char* reason;
    } cases[] = {
        {"a\r\nx\r\n</>\r\nb\r\ny\r\n", std::nullopt, "源文件第4行起的词条缺少结束标记“</>”"},
        {"a\r\nx\r\n</>\r\n\r\nb\r\ny\r\n</>", std::nullopt, "源文件第4行的关键词为空"},
        {"a\r\nx\r\n</>\r\n" + longKey + "\r\ny\r\n</>", std::nullopt,
         "源文件第4行的关键词长256字节，关键词应少于256字节"},
        {std::string("a\r\nx\0y\r\n</>", 11), std::nullopt, "源文件第2行含有空字符（NUL）"},
        {"a\r\nx\r\n\xC4\xE3\r\n</>", std::nullopt, "源文件第3行不是有效的UTF-8文本"},
        {"a\r\nok\r\nx\x81 y\r\n</>", TextEncoding::Gbk,
         "源文件第3行不是有效的GBK文本"},
        {"\xEF\xBB\xBF" "a\r\nok\r\n\xF0\x9F\x98\x80\r\n</>", TextEncoding::Gbk,
         "源文件第3行含有无法以GBK编码的字符"},
        {"</>\r\n", std::nullopt, "源文件第1行的结束标记“</>”之前没有词条"},
        // The first fault in the file counts, whichever chunk a thread parses first.
        {"a\r\nx\r\n</>\r\nb\r\nx\0\r\n</>\r\nc\r\n\xFF\r\n</>\r\n\r\nd\r\n</>"s,
         std::nullopt, "源文件第5行含有空字符（NUL）"},
        {"\xFF\xFE" "a\0\r\0\n\0x\0\r\0\n\0<\0/\0>\0\r\0\n\0b\0\r\0\n\0y"s,
         std::nullopt, "UTF-16的源文件以半个字符结束"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        // Sources are parsed in chunks on worker threads: also in chunks of a few bytes.
        for (const std::size_t chunkSize : {CSourceReader::kChunkSize, std::size_t{16}}) {
            TempDir dir;
            Packed packed;
            PackText(dir, c.text, packed, c.encoding, chunkSize, 3);
            EXPECT_FALSE(packed.ok);
            EXPECT_TRUE(packed.failure().starts_with(c.reason)) << packed.failure();
        }
    }
}

// A source in the output's encoding is only checked, by a check of its own: it takes the
// texts that ICU's conversion takes, and no others.
TEST(PackSource, CheckAgreesWithConversion) {
    std::mt19937 random(5);
    const std::string edges[] = {
        "\xC2\x80", "\xC1\xBF", "\xE0\xA0\x80", "\xE0\x9F\xBF", "\xED\x9F\xBF",
        "\xED\xA0\x80", "\xEF\xBF\xBF", "\xF0\x90\x80\x80", "\xF0\x8F\xBF\xBF",
        "\xF4\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xE4\xBD",
        "\x80", "\x81\x40", "\x81\x7F", "\xA4\x40", "\xFF", "\xFE\xFE", "\xA1"};
    for (const TextEncoding encoding :
         {TextEncoding::Utf8, TextEncoding::Gbk, TextEncoding::Big5}) {
        SCOPED_TRACE(static_cast<int>(encoding));
        CRecoder check(encoding, encoding);
        CRecoder convert(encoding, TextEncoding::Utf16);
        std::string out;
        auto agree = [&](const std::string& text) {
            EXPECT_EQ(check.Check(text) == CRecoder::Result::Ok,
                      convert.Convert(text, out) == CRecoder::Result::Ok)
                << ::testing::PrintToString(text);
        };
        for (const std::string& edge : edges) {
            agree(edge);
            agree("abcdefghijklmnopq" + edge + "z");
        }
        for (int k = 0; k < 20000; ++k) {
            std::string text;
            for (std::size_t i = 1 + random() % 20; i > 0; --i) {
                text.push_back(static_cast<char>(random() % 3 == 0 ? random() % 0x80
                                                                   : 0x80 + random() % 0x80));
            }
            agree(text);
        }
        // Runs of valid sequences of every length and ASCII, with one byte changed or cut.
        for (int k = 0; k < 20000; ++k) {
            std::string text;
            for (std::size_t i = 1 + random() % 30; i > 0; --i) {
                if (random() % 4 == 0) {
                    text.append(random() % 20, 'a');
                    continue;
                }
                const std::uint32_t ranges[4][2] = {
                    {0x80, 0x7FF}, {0x800, 0xD7FF}, {0xE000, 0xFFFF}, {0x10000, 0x10FFFF}};
                const auto& range = ranges[random() % 4];
                const std::uint32_t cp = range[0] + random() % (range[1] - range[0] + 1);
                if (cp < 0x800) {
                    text.push_back(static_cast<char>(0xC0 | cp >> 6));
                } else if (cp < 0x10000) {
                    text.push_back(static_cast<char>(0xE0 | cp >> 12));
                    text.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
                } else {
                    text.push_back(static_cast<char>(0xF0 | cp >> 18));
                    text.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
                    text.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
                }
                text.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            }
            text.push_back('z');
            if (k % 2 == 1)
                text[random() % text.size()] = static_cast<char>(random());
            else if (k % 4 == 2)
                text.resize(random() % text.size());
            agree(text);
        }
    }
}

TEST(PackSource, KeepsRedirectsDuplicatesAndEmptyArticles) {
    TempDir dir;
    Packed packed;
    const std::string key255(255, 'k');
    PackText(dir,
             "b\r\n@@@LINK=a\r\n</>\r\na\r\nfirst\nline\r\n</>\r\n" + key255 +
                 "\r\n\r\n</>\r\na\r\nsecond\r\n</>\r\n\r\n",
             packed);
    ASSERT_TRUE(packed.ok) << packed.failure();
    CMdxReader reader;
    ASSERT_TRUE(reader.Open(dir.File("s.mdx")));
    ASSERT_EQ(reader.GetEntryCount(), 4u);
    std::vector<Entry> entries;
    for (std::uint64_t i = 0; i < 4; ++i) {
        std::uint64_t offset = 0;
        const std::string keyword(reader.GetKeywordText(i, offset));
        entries.emplace_back(keyword, std::string(reader.GetRecordText(offset)));
    }
    const std::vector<Entry> want = {{"a", "first\nline\r\n"},
                                     {"a", "second\r\n"},
                                     {"b", "@@@LINK=a\r\n"},
                                     {key255, "\r\n"}};
    EXPECT_EQ(entries, want);
}

// Many entries: several key and record blocks, LZO and stored blocks, the index unscrambled;
// and keywords longer than the kept sort prefix that tie on it.
// Enough keys for key blocks made by several jobs; each keyword finds its own record.
TEST(PackSource, ManyEntriesInEveryCompression) {
    std::string text;
    std::vector<std::string> keys;
    for (int i = 0; i < 6000; ++i) {
        keys.push_back(std::string(45, 'p') + std::to_string(i % 1000) + "-" + std::to_string(i));
        text += keys.back() + "\r\n" + std::string(static_cast<std::size_t>(50 + i % 200), 'x') +
                "\r\n</>\r\n";
    }
    // zlib at the default level and others.
    const std::pair<BlockCompression, int> kinds[] = {
        {BlockCompression::None, 1}, {BlockCompression::Lzo, 1}, {BlockCompression::Zlib, 1},
        {BlockCompression::Zlib, 2}, {BlockCompression::Zlib, 6}, {BlockCompression::Zlib, 9}};
    for (const auto& [compression, level] : kinds) {
        SCOPED_TRACE(level);
        TempDir dir;
        WriteFileBytes(dir.File("s.txt"), text);
        PackOptions pack;
        pack.input = dir.File("s.txt");
        pack.output = dir.File("s.mdx");
        pack.compression = compression;
        pack.level = level;
        pack.scramble = compression != BlockCompression::Zlib;
        RecordingProgress progress;
        ASSERT_TRUE(PackSource(pack, progress, {}));
        CMdxReader reader;
        ASSERT_TRUE(reader.Open(pack.output));
        EXPECT_EQ(reader.GetEntryCount(), 6000u);
        EXPECT_GT(reader.GetKeyBlockCount(), 16u);
        EXPECT_GT(reader.GetRecordBlockCount(), 1u);
        std::string previous;
        for (std::uint64_t i = 0; i < 6000; ++i) {
            std::uint64_t offset = 0;
            const std::string keyword(reader.GetKeywordText(i, offset));
            std::string key;
            AppendOrderKey(keyword, {TextEncoding::Utf8, false, true}, key);
            EXPECT_LE(previous, key) << i;
            previous = key;
            const std::string record(reader.GetRecordText(offset));
            const std::size_t n = std::stoul(keyword.substr(keyword.rfind('-') + 1));
            EXPECT_EQ(record, std::string(50 + n % 200, 'x') + "\r\n") << keyword;
        }
    }
}

// The blocks are compressed on worker threads: the file is the same for every thread count,
// with key and record blocks of every size (a record larger than the block target, a
// resource streamed in a block of its own between small ones).
TEST(PackSource, SameFileForEveryThreadCount) {
    ::setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
    std::mt19937 random(3);
    std::string text;
    std::vector<std::size_t> articleSizes;
    for (int i = 0; i < 4000; ++i) {
        std::string article;
        const std::size_t size = i % 997 == 5 ? 200000 : 20 + random() % 400;
        for (std::size_t k = 0; k < size; ++k)
            article.push_back(static_cast<char>('a' + random() % (i % 3 == 0 ? 26 : 4)));
        // Some keywords are not their own sort form (kept beside it, or read again).
        text += (i % 5 == 0 ? "K" : "k") + std::to_string(random() % 100000) + "\r\n" + article +
                "\r\n</>\r\n";
        articleSizes.push_back(article.size() + 2);  // read back with its line break
    }
    std::sort(articleSizes.begin(), articleSizes.end());
    TempDir dir;
    WriteFileBytes(dir.File("s.txt"), text);
    // A UTF-8 output is read back from the source; a UTF-16 one from a scratch file, recoded
    // from UTF-8 (after its byte-order mark) or from UTF-16 big-endian.
    WriteFileBytes(dir.File("bom.txt"), "\xEF\xBB\xBF" + text);
    std::string big = "\xFE\xFF";
    for (const char c : text) {
        big.push_back('\0');
        big.push_back(c);
    }
    WriteFileBytes(dir.File("be.txt"), big);
    const struct {
        BlockCompression compression;
        TextEncoding encoding;
        const char* source;
    } kinds[] = {{BlockCompression::None, TextEncoding::Utf8, "s.txt"},
                 {BlockCompression::Lzo, TextEncoding::Utf8, "s.txt"},
                 {BlockCompression::Zlib, TextEncoding::Utf8, "s.txt"},
                 {BlockCompression::Zlib, TextEncoding::Utf16, "bom.txt"},
                 {BlockCompression::Zlib, TextEncoding::Utf16, "be.txt"}};
    for (const auto& [compression, encoding, source] : kinds) {
        SCOPED_TRACE(static_cast<int>(compression));
        SCOPED_TRACE(source);
        const std::size_t unit = encoding == TextEncoding::Utf16 ? 2 : 1;
        std::string first;
        // The source is parsed in chunks as well: of a few bytes with 7 threads, which also
        // read every keyword of the key blocks back from the file.
        for (const unsigned threads : {1u, 2u, 7u}) {
            PackOptions pack;
            pack.input = dir.File(source);
            pack.output = dir.File("s" + std::to_string(threads) + ".mdx");
            pack.title = "t";  // not the file's name
            pack.compression = compression;
            pack.encoding = encoding;
            pack.threads = threads;
            if (threads == 7) {
                pack.chunkSize = 16;
                pack.keywordMemory = 0;
            }
            RecordingProgress progress;
            ASSERT_TRUE(PackSource(pack, progress, {}));
            const std::string bytes = ReadFileBytes(pack.output);
            if (threads == 1) {
                first = bytes;
                CMdxReader reader;
                ASSERT_TRUE(reader.Open(pack.output));
                EXPECT_EQ(reader.GetEntryCount(), 4000u);
                EXPECT_GT(reader.GetRecordBlockCount(), 20u);
                std::vector<std::size_t> sizes;
                for (std::uint64_t i = 0; i < 4000; ++i) {
                    std::uint64_t offset = 0;
                    reader.GetKeywordText(i, offset);
                    sizes.push_back(reader.GetRecordText(offset).size() / unit);
                }
                std::sort(sizes.begin(), sizes.end());
                EXPECT_EQ(sizes, articleSizes);
            } else {
                EXPECT_TRUE(bytes == first) << threads << " threads";
            }
        }
    }
    std::string media(300000, '\0');
    for (char& c : media)
        c = static_cast<char>(random() % 16);
    const std::string folder = dir.File("media");
    fs::create_directory(folder);
    for (int i = 0; i < 40; ++i)
        WriteFileBytes(folder + "/f" + std::to_string(i),
                       media.substr(0, i == 20 ? media.size() : 3000 + 97 * std::size_t(i)));
    std::string first;
    for (const unsigned threads : {1u, 3u}) {
        PackOptions pack;
        pack.input = folder;
        pack.output = dir.File("m" + std::to_string(threads) + ".mdd");
        pack.title = "t";
        pack.threads = threads;
        RecordingProgress progress;
        ASSERT_TRUE(PackFolder(pack, progress, {}));
        if (threads == 1)
            first = ReadFileBytes(pack.output);
        else
            EXPECT_TRUE(ReadFileBytes(pack.output) == first);
    }
}

// A pack stopped while its record blocks are written leaves no file behind, also when it
// writes the file as named (no output set).
TEST(PackSource, StoppedWhileWritingLeavesNoFile) {
    std::string text;
    for (int i = 0; i < 20000; ++i)
        text += "k" + std::to_string(i) + "\r\n" + std::string(500, 'a' + i % 26) + "\r\n</>\r\n";
    TempDir dir;
    WriteFileBytes(dir.File("s.txt"), text);
    struct StopWhileWriting : RecordingProgress {
        std::stop_source stop;
        void SetProgressPos(int percent) override {
            RecordingProgress::SetProgressPos(percent);
            if (percent > 40)
                stop.request_stop();
        }
    };
    for (const unsigned threads : {1u, 3u}) {
        PackOptions pack;
        pack.input = dir.File("s.txt");
        pack.output = dir.File("s.mdx");
        pack.threads = threads;
        StopWhileWriting progress;
        EXPECT_FALSE(PackSource(pack, progress, progress.stop.get_token()));
        EXPECT_GT(progress.positions.back(), 40);
        EXPECT_FALSE(fs::exists(pack.output)) << threads;
    }
}

TEST(PackFolder, SkipsLinksAndPipesAndRefusesNamesItCannotStore) {
    TempDir dir;
    const std::string folder = dir.File("res");
    fs::create_directories(folder + "/img");
    WriteFileBytes(folder + "/img/Dot.PNG", "png");
    WriteFileBytes(folder + "/a.css", "css");
    fs::create_symlink("a.css", folder + "/link.css");
    ASSERT_EQ(::mkfifo((folder + "/pipe").c_str(), 0600), 0);
    PackOptions pack;
    pack.input = folder;
    pack.output = dir.File("res.mdd");
    RecordingProgress progress;
    ASSERT_TRUE(PackFolder(pack, progress, {}));
    const std::string log = ::testing::PrintToString(progress.log);
    EXPECT_NE(log.find("link.css"), std::string::npos);
    EXPECT_NE(log.find("pipe"), std::string::npos);
    CMdxReader reader;
    ASSERT_TRUE(reader.Open(pack.output));
    ASSERT_EQ(reader.GetEntryCount(), 2u);
    std::uint64_t offset = 0;
    EXPECT_EQ(FromWide(kCodePageUtf8, Utf16FromBytes(reader.GetKeywordText(0, offset))), "\\a.css");
    EXPECT_EQ(FromWide(kCodePageUtf8, Utf16FromBytes(reader.GetKeywordText(1, offset))),
              "\\img\\Dot.PNG");

    for (const std::string& bad : {std::string("back\\slash"), std::string("bad\xFF")}) {
        TempDir other;
        fs::create_directory(other.File("res"));
        WriteFileBytes(other.File("res/") + bad, "x");
        PackOptions badPack;
        badPack.input = other.File("res");
        badPack.output = other.File("res.mdd");
        RecordingProgress failed;
        EXPECT_FALSE(PackFolder(badPack, failed, {}));
        ASSERT_FALSE(failed.failures.empty());
        EXPECT_NE(failed.failures.back().find("无法存入资源文件"), std::string::npos);
    }
}

// Media that does not compress: every volume stays within its size, the blocks before the
// last of each are stored within their decoded size, and the volumes hold every file.
TEST(PackFolder, SplitsIncompressibleMediaIntoVolumes) {
    TempDir dir;
    const std::string folder = dir.File("media");
    fs::create_directory(folder);
    std::mt19937 random(7);
    Files want;
    for (int i = 0; i < 12; ++i) {
        std::string bytes(static_cast<std::size_t>(30000 + 9000 * i), '\0');
        for (char& c : bytes)
            c = static_cast<char>(random());
        const std::string name = "p" + std::to_string(i) + ".jpg";
        WriteFileBytes(folder + "/" + name, bytes);
        want[name] = bytes;
    }
    WriteFileBytes(folder + "/style.css", "b { color: red }");
    want["style.css"] = "b { color: red }";
    PackOptions pack;
    pack.input = folder;
    pack.output = dir.File("media.mdd");
    pack.splitSize = 400 * 1024;
    RecordingProgress progress;
    std::vector<std::string> written;
    ASSERT_TRUE(PackFolder(pack, progress, {}, &written))
        << ::testing::PrintToString(progress.log);
    ASSERT_GT(written.size(), 2u);
    Files got;
    for (std::size_t v = 0; v < written.size(); ++v) {
        EXPECT_EQ(written[v], VolumePath(pack.output, v));
        EXPECT_LE(fs::file_size(written[v]), pack.splitSize);
        ConvertOptions unpack;
        unpack.inputPath = written[v];
        unpack.outputPath = dir.File("unused");
        unpack.unpackDir = dir.File("out" + std::to_string(v));
        ASSERT_EQ(RunConversion(unpack).result, RunResult::Completed);
        for (const auto& [name, bytes] : FilesBeneath(unpack.unpackDir))
            got[name] = bytes;
    }
    got.erase("!lexivert-filler.bin");
    EXPECT_TRUE(got == want);
}

}  // namespace
}  // namespace lexivert::testing
