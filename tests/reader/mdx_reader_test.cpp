// SPDX-License-Identifier: GPL-3.0-or-later
// The reader against images made by the test writer: every layout, encoding and block
// kind, the header attribute rules, the three checksum faults, the one-block caches and
// damaged or truncated files.
#include "reader/mdx_reader.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "reader_test_util.h"
#include "tests/support/mdict_writer.h"

namespace lexivert::testing {
namespace {

// Builds dictionary images with the test writer, puts them into scratch files and checks what
// CMdxReader makes of them. An image comes with a layout that lists where its blocks, indexes and
// sizes lie; tests take expected offsets and counts from it and use its positions to damage a
// chosen byte or field. OpenBytes carries an image to the reader, and ExpectEntries is the common
// walk that compares keywords, offsets and records. Load, fault and byte counters of the reader
// show what was decoded, refused or served from a cache.
std::string Terminator(TextEncoding encoding) {
    return std::string(encoding == TextEncoding::Utf16 ? 2 : 1, '\0');
}

// Keywords ascend because their number is zero-padded, and two of three end in a Chinese
// character, so encodings differ in their bytes. Record lengths vary with i % 5: entry 4 is
// "word0004文" with "article 4 中文" followed by four repeats. Both strings are returned encoded,
// without terminators.
std::vector<MdictEntry> MakeEntries(int count, TextEncoding encoding) {
    std::vector<MdictEntry> entries;
    for (int i = 0; i < count; ++i) {
        char key[32];
        std::snprintf(key, sizeof key, "word%04d", i);
        std::string record = "article " + std::to_string(i) + " 中文";
        for (int k = 0; k < i % 5; ++k)
            record += " 字典文章";
        entries.push_back({EncodeText(std::string(key) + (i % 3 ? "文" : ""), encoding),
                           EncodeText(record, encoding)});
    }
    return entries;
}

// Binary records of 10 + 17 * i bytes, so 10 for the first and 673 for the fortieth. They contain
// zero bytes (the first is nothing but zeros), so a reader that looked for a terminator would cut
// them short. The names are UTF-16 whatever the case's encoding.
std::vector<MdictEntry> MakeResources(int count) {
    std::vector<MdictEntry> entries;
    for (int i = 0; i < count; ++i) {
        std::string data;
        for (int k = 0; k < 10 + 17 * i; ++k)
            data.push_back(static_cast<char>((k * i) & 0xFF));
        entries.push_back(
            {EncodeText("\\res\\file" + std::to_string(i) + ".bin", TextEncoding::Utf16), data});
    }
    return entries;
}

// Keeps the scratch directory together with the path, because the reader goes back to the file for
// blocks after Open has returned.
struct Opened {
    ScratchDir dir;
    std::string path;
};

// Writes `bytes` to a scratch file and opens it with `reader`.
bool OpenBytes(CMdxReader& reader, Opened& file, const std::string& bytes) {
    // The name is fixed: a second call with the same Opened overwrites the first image, while a
    // second Opened gives a separate file.
    file.path = file.dir.File("dict.mdx");
    WriteFileBytes(file.path, bytes);
    return reader.Open(file.path);
}

// Overwrites four bytes in place, most significant first, so the image keeps its size and later
// positions stay valid. There is no bounds check: pos + 3 must lie inside the image.
void PutBe32(std::string& image, std::uint64_t pos, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        image[pos + i] = static_cast<char>(value >> (24 - 8 * i));
}
void PutBe64(std::string& image, std::uint64_t pos, std::uint64_t value) {
    PutBe32(image, pos, static_cast<std::uint32_t>(value >> 32));
    PutBe32(image, pos + 4, static_cast<std::uint32_t>(value));
}

// Every entry reads back: keyword, offset, both record forms, lengths.
void ExpectEntries(CMdxReader& reader, const std::vector<MdictEntry>& entries,
                   const MdictLayout& layout, bool mdd, TextEncoding keyEncoding) {
    // A fatal assertion leaves just this function; the calling test goes on with its next
    // statement.
    ASSERT_EQ(reader.GetEntryCount(), entries.size());
    const std::string keyEnd = Terminator(keyEncoding);
    // Archive records are stored without a terminator, while keywords have one in both kinds of
    // file.
    const std::string recordEnd = mdd ? "" : keyEnd;
    std::uint64_t entryInBlock = 0, block = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        // The nonzero start makes sure that the length 0 expected for a block's last entry was
        // really written by the call.
        std::uint64_t offset = 0, length = 7;
        const char* keyword = reader.GetKeyword(i, offset, length);
        ASSERT_NE(keyword, nullptr);
        const std::string wantKey = entries[i].keyword + keyEnd;
        EXPECT_EQ(std::string(keyword, wantKey.size()), wantKey);
        EXPECT_EQ(offset, layout.recordOffsets[i]);
        const std::string wantRecord = entries[i].record + recordEnd;
        // Follows the writer's block division. With 60 entries in blocks of 7, the entries 6, 13
        // and so on up to 55 close a block, and 59 closes the last one, which holds 4.
        const bool lastInBlock = ++entryInBlock == layout.keyBlockEntryCount[block];
        if (lastInBlock) {
            // A length is known from where the next entry of the same key block starts; the last
            // one has no such neighbour, and 0 stands for unknown.
            EXPECT_EQ(length, 0u);
            entryInBlock = 0;
            ++block;
        } else {
            EXPECT_EQ(length, wantRecord.size());
        }
        // Passed in as the wanted length and replaced by the length given. For a block's last
        // entry 0 goes in and the rest of the record block comes out, hence the test for at least
        // the wanted size below.
        std::uint64_t got = length;
        const char* record = reader.GetRecord(offset, got);
        ASSERT_NE(record, nullptr);
        ASSERT_GE(got, wantRecord.size());
        EXPECT_EQ(std::string(record, wantRecord.size()), wantRecord);
        if (!mdd) {
            // The block is in the cache now, so the form without a length must return the very
            // same address. The text view points there too and merely leaves out the terminator.
            EXPECT_EQ(reader.GetRecord(offset), record);
            const std::string_view text = reader.GetRecordText(offset);
            EXPECT_EQ(text.data(), record);
            EXPECT_EQ(text, entries[i].record);
        }
        std::uint64_t viewOffset = 0;
        EXPECT_EQ(reader.GetKeywordText(i, viewOffset), entries[i].keyword);
        EXPECT_EQ(viewOffset, offset);
    }
}

// One file variant for the parameterized tests. The version is ten times the engine number (20 or
// 12), and compression is 0 for stored, 1 for LZO and 2 for zlib, which is also the index into the
// names used by LayoutName.
struct LayoutCase {
    int version;
    TextEncoding encoding;
    int compression;  // of key-block info, key blocks and record blocks
    bool scramble;
    bool mdd;
};

class ReaderLayouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ReaderLayouts, EveryEntryReadsBack) {
    const LayoutCase& c = GetParam();
    MdictWriterOptions options;
    options.engineVersion = c.version;
    options.encoding = c.encoding;
    options.mdd = c.mdd;
    options.keyInfoCompression = options.keyCompression = options.recordCompression = c.compression;
    options.scramble = c.scramble;
    // Small blocks force many of them: 60 entries make nine key blocks, 40 make six, so block
    // borders fall in the middle of the walk.
    options.keyBlockEntries = 7;
    options.recordBlockSize = 300;
    const auto entries = c.mdd ? MakeResources(40) : MakeEntries(60, c.encoding);
    const MdictImage image = BuildMdict(entries, options);

    CMdxReader reader;
    Opened file;
    ASSERT_TRUE(OpenBytes(reader, file, image.bytes));
    // The header encoding does not decide an archive's keyword encoding: its names are read as
    // UTF-16.
    const TextEncoding keyEncoding = c.mdd ? TextEncoding::Utf16 : c.encoding;
    EXPECT_EQ(reader.GetEncoding(), keyEncoding);
    EXPECT_EQ(reader.GetEngineVersion(), c.version);
    EXPECT_EQ(reader.GetEncrypted(), c.scramble ? 2 : 0);
    EXPECT_EQ(reader.GetKeyBlockCount(), image.layout.keyBlockPos.size());
    EXPECT_EQ(reader.GetRecordBlockCount(), image.layout.recordBlockPos.size());
    // Guards the test itself: with a single record block the load counts below would prove nothing
    // about caching.
    EXPECT_GT(reader.GetRecordBlockCount(), 3u);
    EXPECT_EQ(reader.GetKeyBlockLoads(), 0u);  // Open decodes no block
    EXPECT_EQ(reader.GetRecordBlockLoads(), 0u);
    ExpectEntries(reader, entries, image.layout, c.mdd, keyEncoding);
    // One pass in index order decodes every key block once and, since the offsets grow,
    // every record block once.
    EXPECT_EQ(reader.GetKeyBlockLoads(), reader.GetKeyBlockCount());
    EXPECT_EQ(reader.GetRecordBlockLoads(), reader.GetRecordBlockCount());
    EXPECT_EQ(DamagedLookups(reader), 0u);
}

// A reader made by Share reads every entry as the original does, on the same layout (not a
// copy of its index) and file, with caches and counts of its own; it outlives the original.
TEST_P(ReaderLayouts, SharedReaderReadsTheSame) {
    const LayoutCase& c = GetParam();
    MdictWriterOptions options;
    options.engineVersion = c.version;
    options.encoding = c.encoding;
    options.mdd = c.mdd;
    options.keyInfoCompression = options.keyCompression = options.recordCompression = c.compression;
    options.scramble = c.scramble;
    options.keyBlockEntries = 7;
    options.recordBlockSize = 300;
    const auto entries = c.mdd ? MakeResources(40) : MakeEntries(60, c.encoding);
    const MdictImage image = BuildMdict(entries, options);

    CMdxReader reader;
    Opened file;
    ASSERT_TRUE(OpenBytes(reader, file, image.bytes));
    // Taken before Share, so that the comparison below asks for exactly one more owner, whatever
    // number the reader itself holds.
    const long owners = reader.GetLayout().use_count();
    std::unique_ptr<CMdxReader> shared = reader.Share();
    ASSERT_TRUE(shared->IsOpen());
    EXPECT_EQ(shared->GetLayout().get(), reader.GetLayout().get());
    EXPECT_EQ(reader.GetLayout().use_count(), owners + 1);
    EXPECT_EQ(shared->GetEncoding(), reader.GetEncoding());
    EXPECT_EQ(shared->GetEngineVersion(), reader.GetEngineVersion());
    EXPECT_EQ(shared->GetEntryCount(), reader.GetEntryCount());
    EXPECT_EQ(shared->GetHeaderText(), reader.GetHeaderText());
    const TextEncoding keyEncoding = c.mdd ? TextEncoding::Utf16 : c.encoding;
    ExpectEntries(*shared, entries, image.layout, c.mdd, keyEncoding);
    EXPECT_EQ(shared->GetRecordBlockLoads(), shared->GetRecordBlockCount());
    // The full walk went through the shared reader; zero loads and bytes here show that the
    // original's counters and caches were not touched by it.
    EXPECT_EQ(reader.GetKeyBlockLoads(), 0u);
    EXPECT_EQ(reader.GetRecordBytesDecoded(), 0u);
    EXPECT_EQ(reader.GetCachedBytes(), 0u);

    // Closing the original must not take the layout or the file away from the shared reader, which
    // still decodes afterwards.
    reader.Close();
    std::uint64_t offset = 0;
    EXPECT_EQ(shared->GetKeywordText(0, offset), entries[0].keyword);
    EXPECT_NE(shared->GetRecord(offset), nullptr);
    // Sharing a closed reader gives a closed reader, not a null pointer.
    EXPECT_EQ(CMdxReader().Share()->IsOpen(), false);
}

// 30 cases: two versions with four encodings and three compressions make 24, one archive for each
// version makes 26, three scrambled files 29 and one scrambled archive 30. Scrambling is combined
// with version 20 alone.
std::vector<LayoutCase> AllLayouts() {
    std::vector<LayoutCase> cases;
    for (int version : {20, 12}) {
        for (TextEncoding encoding :
             {TextEncoding::Utf8, TextEncoding::Gbk, TextEncoding::Big5, TextEncoding::Utf16}) {
            for (int compression : {0, 1, 2}) {
                cases.push_back({version, encoding, compression, false, false});
            }
        }
        cases.push_back({version, TextEncoding::Utf16, 2, false, true});
    }
    for (int compression : {0, 1, 2}) {
        cases.push_back({20, TextEncoding::Utf8, compression, true, false});
    }
    cases.push_back({20, TextEncoding::Utf16, 1, true, true});
    return cases;
}

// Builds the test's name from the case; {20, Utf8, 2, true, false} gives "V20Utf8ZlibScrambled".
// Names must be unique and hold no punctuation, or GoogleTest refuses them. The encoding names are
// indexed by the enum's value, so their order has to follow TextEncoding.
std::string LayoutName(const ::testing::TestParamInfo<LayoutCase>& info) {
    const LayoutCase& c = info.param;
    static const char* const kEncodings[] = {"Gbk", "Utf8", "Utf16", "Big5"};
    static const char* const kCompressions[] = {"Stored", "Lzo", "Zlib"};
    return std::string("V") + std::to_string(c.version) + kEncodings[static_cast<int>(c.encoding)] +
           kCompressions[c.compression] + (c.scramble ? "Scrambled" : "") + (c.mdd ? "Mdd" : "");
}

INSTANTIATE_TEST_SUITE_P(All, ReaderLayouts, ::testing::ValuesIn(AllLayouts()), LayoutName);

// The header's engine-version tests are plain substring searches, first match wins; the
// encoding is the value of the first Encoding attribute.
TEST(ReaderHeader, AttributeRules) {
    // The layout fields say how the image is really written, the later ones what the reader should
    // report from the header text. The two may differ on purpose. For a refused header the
    // expected version, encoding and encryption are not compared.
    struct Case {
        const char* name;
        std::string header;  // empty: the writer's own header
        int layoutVersion;   // layout the image is written in
        TextEncoding layoutEncoding;
        bool opens;
        // 0 when the header names no engine version, although the file is then read in the 1.2
        // layout.
        int version;
        TextEncoding encoding;
        int encrypted;
    };
    const Case cases[] = {
        {"no engine version: 1.2 layout", "<Dictionary Encoding=\"UTF-8\" Encrypted=\"0\"/>", 12,
         TextEncoding::Utf8, true, 0, TextEncoding::Utf8, 0},
        {"both versions: 2.0 wins",
         "<Dictionary RequiredEngineVersion=\"1.2\" RequiredEngineVersion=\"2.0\" "
         "Encoding=\"UTF-8\"/>",
         20, TextEncoding::Utf8, true, 20, TextEncoding::Utf8, 0},
        {"no encoding: UTF-16", "<Dictionary RequiredEngineVersion=\"2.0\"/>", 20,
         TextEncoding::Utf16, true, 20, TextEncoding::Utf16, 0},
        {"unknown encoding: UTF-16",
         "<Dictionary RequiredEngineVersion=\"2.0\" Encoding=\"Latin-1\"/>", 20,
         TextEncoding::Utf16, true, 20, TextEncoding::Utf16, 0},
        {"two Encoding attributes: the first counts",
         "<Dictionary RequiredEngineVersion=\"2.0\" Encoding=\"GBK\" Encoding=\"UTF-8\"/>", 20,
         TextEncoding::Utf8, true, 20, TextEncoding::Gbk, 0},
        {"Encoding inside a longer name is not it",
         "<Dictionary RequiredEngineVersion=\"2.0\" KeyEncoding=\"GBK\" Encoding=\"UTF-8\"/>",
         20, TextEncoding::Utf8, true, 20, TextEncoding::Utf8, 0},
        {"case-sensitive match", "<Dictionary RequiredEngineVersion=\"2.0\" encoding=\"UTF-8\"/>",
         20, TextEncoding::Utf16, true, 20, TextEncoding::Utf16, 0},
        {"Encrypted 2 in 1.2 changes nothing",
         "<Dictionary RequiredEngineVersion=\"1.2\" Encoding=\"GBK\" Encrypted=\"2\"/>", 12,
         TextEncoding::Gbk, true, 12, TextEncoding::Gbk, 2},
        {"Encrypted No: not scrambled",
         "<Dictionary RequiredEngineVersion=\"2.0\" Encoding=\"BIG5\" Encrypted=\"No\"/>", 20,
         TextEncoding::Big5, true, 20, TextEncoding::Big5, 0},
        {"leading white space before the element",
         "\n\t<Library_Data RequiredEngineVersion=\"2.0\"/>", 20, TextEncoding::Utf16, true, 20,
         TextEncoding::Utf16, 0},
        {"Encrypted 1 rejected",
         "<Dictionary RequiredEngineVersion=\"2.0\" Encoding=\"UTF-8\" Encrypted=\"1\"/>", 20,
         TextEncoding::Utf8, false, 0, TextEncoding::Utf8, 0},
        {"Encrypted 3 rejected",
         "<Dictionary RequiredEngineVersion=\"2.0\" Encoding=\"UTF-8\" Encrypted=\"3\"/>", 20,
         TextEncoding::Utf8, false, 0, TextEncoding::Utf8, 0},
        {"other root element rejected", "<ZDB RequiredEngineVersion=\"2.0\" Encoding=\"UTF-8\"/>",
         20, TextEncoding::Utf8, false, 0, TextEncoding::Utf8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MdictWriterOptions options;
        options.engineVersion = c.layoutVersion;
        options.encoding = c.layoutEncoding;
        // Replaces the header text alone; indexes and blocks still follow the layout version and
        // encoding set above.
        options.headerOverride = c.header;
        options.keyBlockEntries = 3;
        const auto entries = MakeEntries(10, c.layoutEncoding);
        const MdictImage image = BuildMdict(entries, options);
        CMdxReader reader;
        Opened file;
        ASSERT_EQ(OpenBytes(reader, file, image.bytes), c.opens);
        // A refusal has to come from the attributes: this shows that the checksum over the
        // replaced header is right.
        EXPECT_NE(reader.GetOpenError(), OpenError::HeaderChecksum);
        if (!c.opens) {
            EXPECT_EQ(reader.GetEntryCount(), 0u);
            continue;
        }
        EXPECT_EQ(reader.GetEngineVersion(), c.version);
        EXPECT_EQ(reader.GetEncoding(), c.encoding);
        EXPECT_EQ(reader.GetEncrypted(), c.encrypted);
        // Where the header names another encoding than the data has, as with GBK over a UTF-8
        // image, just the reported encoding is checked.
        if (c.encoding == c.layoutEncoding) {
            ExpectEntries(reader, entries, image.layout, false, c.encoding);
        }
    }
}

// Headers as other makers write them: an encoding name in any case, with or without its
// hyphen; a byte-order mark before the text; only one of the two engine-version attributes.
// An unknown encoding whose index does not read as UTF-16 is refused, naming it.
TEST(ReaderHeader, OtherMakersHeaders) {
    // Unlike in the table above, a refused case also states its error code and, except for files
    // that open, a piece of the message that must name the offending encoding or version.
    struct Case {
        const char* header;  // the header text (UTF-8 here; the file holds it as UTF-16LE)
        int layoutVersion;
        TextEncoding layoutEncoding;
        OpenError error;     // None: opens
        int version;
        TextEncoding encoding;
        const char* reason;  // part of the refusal's text
    };
    constexpr auto U8 = TextEncoding::Utf8;
    constexpr auto U16 = TextEncoding::Utf16;
    constexpr auto Gbk = TextEncoding::Gbk;
    constexpr auto Big5 = TextEncoding::Big5;
    constexpr auto None = OpenError::None;
    // An unknown name is judged by the data: "latin1" is refused here because the index is UTF-8
    // and does not read as UTF-16, whereas "Latin-1" over a UTF-16 index opens in the test above.
    // Of the two version attributes the required one wins; the generating one counts when the
    // other is absent or empty.
    const Case cases[] = {
        {"<Dictionary RequiredEngineVersion=\"2.0\" Encoding=\"utf8\"/>", 20, U8, None, 20, U8, ""},
        {"<Dictionary RequiredEngineVersion=\"2.0\" Encoding=\"UTF8\"/>", 20, U8, None, 20, U8, ""},
        {"<Dictionary RequiredEngineVersion=\"2.0\" Encoding=\"utf-8\"/>", 20, U8, None, 20, U8, ""},
        {"<Dictionary RequiredEngineVersion=\"2.0\" Encoding=\" Utf_8 \"/>", 20, U8, None, 20, U8, ""},
        {"<Dictionary RequiredEngineVersion=\"2.0\" Encoding=\"utf16\"/>", 20, U16, None, 20, U16, ""},
        {"<Dictionary RequiredEngineVersion=\"2.0\" Encoding=\"UTF-16LE\"/>", 20, U16, None, 20, U16, ""},
        {"<Dictionary RequiredEngineVersion=\"2.0\" Encoding=\"gbk\"/>", 20, Gbk, None, 20, Gbk, ""},
        {"<Dictionary RequiredEngineVersion=\"2.0\" Encoding=\"GB2312\"/>", 20, Gbk, None, 20, Gbk, ""},
        {"<Dictionary RequiredEngineVersion=\"1.2\" Encoding=\"gb18030\"/>", 12, Gbk, None, 12, Gbk, ""},
        {"<Dictionary RequiredEngineVersion=\"2.0\" Encoding=\"big5\"/>", 20, Big5, None, 20, Big5, ""},
        {"<Dictionary RequiredEngineVersion=\"2.0\" Encoding=\"\"/>", 20, U16, None, 20, U16, ""},
        {"<Dictionary RequiredEngineVersion=\"2.0\" Encoding=\"latin1\"/>", 20, U8,
         OpenError::UnsupportedVersion, 0, U16, "不支持的词典格式（编码latin1）"},
        {"<Dictionary RequiredEngineVersion=\"9.9\" Encoding=\"koi8\"/>", 20, U8,
         OpenError::UnsupportedVersion, 0, U16, "（引擎版本9.9，编码koi8）"},
        // The byte-order mark.
        {"\xEF\xBB\xBF<Dictionary RequiredEngineVersion=\"2.0\" Encoding=\"UTF-8\"/>", 20, U8,
         None, 20, U8, ""},
        {"\xEF\xBB\xBF<Library_Data RequiredEngineVersion=\"1.2\"/>", 12, U16, None, 12, U16, ""},
        // One of the two engine versions.
        {"<Dictionary GeneratedByEngineVersion=\"2.0\" Encoding=\"UTF-8\"/>", 20, U8, None, 20, U8,
         ""},
        {"<Dictionary GeneratedByEngineVersion=\"1.2\" Encoding=\"UTF-8\"/>", 12, U8, None, 12, U8,
         ""},
        {"<Dictionary GeneratedByEngineVersion=\"2.0\" RequiredEngineVersion=\"\" "
         "Encoding=\"UTF-8\"/>",
         20, U8, None, 20, U8, ""},
        {"<Dictionary GeneratedByEngineVersion=\"1.2\" RequiredEngineVersion=\"2.0\" "
         "Encoding=\"UTF-8\"/>",
         20, U8, None, 20, U8, ""},
        {"<Dictionary GeneratedByEngineVersion=\"2.0\" RequiredEngineVersion=\"1.2\" "
         "Encoding=\"UTF-8\"/>",
         12, U8, None, 12, U8, ""},
        {"<Dictionary GeneratedByEngineVersion=\"4.0\" Encoding=\"UTF-8\"/>", 20, U8,
         OpenError::UnsupportedVersion, 0, U8, "（引擎版本4.0）"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        MdictWriterOptions options;
        options.engineVersion = c.layoutVersion;
        options.encoding = c.layoutEncoding;
        options.headerOverride = std::string(c.header) + "\r\n";
        options.keyBlockEntries = 3;
        const auto entries = MakeEntries(10, c.layoutEncoding);
        const MdictImage image = BuildMdict(entries, options);
        CMdxReader reader;
        Opened file;
        // Not a fatal assertion, so that on a mismatch the next check still prints the reader's
        // own error text.
        EXPECT_EQ(OpenBytes(reader, file, image.bytes), c.error == None);
        EXPECT_EQ(reader.GetOpenError(), c.error) << reader.GetOpenErrorText();
        if (c.error != None) {
            EXPECT_NE(reader.GetOpenErrorText().find(c.reason), std::string::npos)
                << reader.GetOpenErrorText();
            EXPECT_EQ(reader.GetEntryCount(), 0u);
            continue;
        }
        EXPECT_EQ(reader.GetEngineVersion(), c.version);
        EXPECT_EQ(reader.GetEncoding(), c.encoding);
        ExpectEntries(reader, entries, image.layout, false, c.encoding);
        // The header text as its users see it: no byte-order mark.
        const std::u16string text = reader.GetHeaderText();
        // For the two cases with a mark this fails if the mark is handed on as the first
        // character.
        EXPECT_EQ(text.substr(0, 1), u"<");
    }
}

// A byte-order mark before the header text is not seen by the header's users: the style
// sheet and the title read as without it, and the header checksum covers the stored bytes.
TEST(ReaderHeader, ByteOrderMarkIsNotText) {
    MdictWriterOptions options;
    options.headerOverride =
        "\xEF\xBB\xBF<Dictionary GeneratedByEngineVersion=\"2.0\" RequiredEngineVersion=\"2.0\" "
        "Encoding=\"UTF-8\" Title=\"Marked\" StyleSheet=\"1\n<b>\n</b>\"/>\r\n";
    const MdictImage image = BuildMdict(MakeEntries(3, TextEncoding::Utf8), options);
    // Makes sure the mark really got into the file: after the four-byte length come FF FE and then
    // "<" as a UTF-16LE unit. The explicit length 4 keeps the literal's final zero byte.
    ASSERT_EQ(image.bytes.substr(4, 4), std::string("\xFF\xFE<\0", 4));
    CMdxReader reader;
    Opened file;
    ASSERT_TRUE(OpenBytes(reader, file, image.bytes)) << reader.GetOpenErrorText();
    const std::u16string text = reader.GetHeaderText();
    EXPECT_EQ(text.substr(0, 11), u"<Dictionary");
    StyleTable table;
    ParseStyleSheet(text, table);
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0].beginMarkup, "<b>");

    // A changed mark is a changed header.
    std::string damaged = image.bytes;
    // The mark now reads FE FF and the stored checksum is left as it was. If the reader skipped
    // the mark before summing, this change would go unnoticed.
    damaged[4] = '\xFE';
    damaged[5] = '\xFF';
    Opened other;
    // The reader still has the first file open; a failed Open on another file must report the new
    // file's error.
    EXPECT_FALSE(OpenBytes(reader, other, damaged));
    EXPECT_EQ(reader.GetOpenError(), OpenError::HeaderChecksum);
}

TEST(ReaderHeader, StyleSheetAndHeaderText) {
    MdictWriterOptions options;
    // Three lines describe a style: its number, the opening markup and the closing markup. Two
    // styles therefore give a table of two.
    options.styleSheet = "1\n<b>\n</b>\n2\n<i>\n</i>";
    const MdictImage image = BuildMdict(MakeEntries(3, TextEncoding::Utf8), options);
    CMdxReader reader;
    Opened file;
    ASSERT_TRUE(OpenBytes(reader, file, image.bytes));
    // The reader holds the table its caller builds from the header text.
    EXPECT_TRUE(reader.GetStyleTable().empty());
    StyleTable table;
    ParseStyleSheet(reader.GetHeaderText(), table);
    ASSERT_EQ(table.size(), 2u);
    // The table keeps the number between backquotes, not the bare digit of the style sheet.
    EXPECT_EQ(table[0].code, "`1`");
    EXPECT_EQ(table[0].beginMarkup, "<b>");
    reader.SetStyleTable(table);
    EXPECT_EQ(reader.GetStyleTable().size(), 2u);
    EXPECT_EQ(reader.GetHeaderText().substr(0, 11), u"<Dictionary");
    reader.Close();
    // Close empties the table, so a caller has to build and set it again after the next Open.
    EXPECT_TRUE(reader.GetStyleTable().empty());
}

// A reopened reader starts from the defaults: the attributes of the previous file do not
// carry over to one that lacks them.
TEST(ReaderHeader, ReopenStartsFromDefaults) {
    MdictWriterOptions first;
    first.encoding = TextEncoding::Gbk;
    // Together with GBK this gives the first file values that differ from the defaults in
    // encoding, version and encryption, so that anything carried over would show.
    first.scramble = true;
    const MdictImage a = BuildMdict(MakeEntries(4, TextEncoding::Gbk), first);
    MdictWriterOptions second;
    second.engineVersion = 12;
    second.omitEngineVersion = true;
    second.omitEncoding = true;
    // The data must be in the encoding a reader assumes when the header names none, and the 1.2
    // layout is the one read when no version is named.
    second.encoding = TextEncoding::Utf16;
    const auto entries = MakeEntries(4, TextEncoding::Utf16);
    const MdictImage b = BuildMdict(entries, second);
    CMdxReader reader;
    Opened fa, fb;
    ASSERT_TRUE(OpenBytes(reader, fa, a.bytes));
    EXPECT_EQ(reader.GetEncoding(), TextEncoding::Gbk);
    ASSERT_TRUE(OpenBytes(reader, fb, b.bytes));
    EXPECT_EQ(reader.GetEngineVersion(), 0);
    EXPECT_EQ(reader.GetEncoding(), TextEncoding::Utf16);
    EXPECT_EQ(reader.GetEncrypted(), 0);
    ExpectEntries(reader, entries, b.layout, false, TextEncoding::Utf16);
}

TEST(ReaderNotices, HeaderChecksumAnyBit) {
    const MdictImage image = BuildMdict(MakeEntries(5, TextEncoding::Utf8), {});
    // The file starts with the four-byte length of the header text, then the text, then the
    // checksum word.
    const std::uint64_t checksumPos = 4 + image.layout.headerTextSize;
    // Bits from all four bytes of the word: 0 and 7 lie in the first, 8 in the second, 17 in the
    // third and 31 in the fourth. Bit 17, for example, flips mask 2 in byte 2.
    for (int bit : {0, 7, 8, 17, 31}) {
        std::string bytes = image.bytes;
        bytes[checksumPos + bit / 8] ^= static_cast<char>(1 << (bit % 8));
        CMdxReader reader;
        Opened file;
        EXPECT_FALSE(OpenBytes(reader, file, bytes)) << bit;
        EXPECT_FALSE(reader.IsOpen());
        EXPECT_EQ(reader.GetOpenError(), OpenError::HeaderChecksum);
    }
    // The checksum is taken little-endian: the same word stored big-endian fails too.
    std::string swapped = image.bytes;
    // Exchanging the outer and then the inner pair reverses the four bytes.
    std::swap(swapped[checksumPos], swapped[checksumPos + 3]);
    std::swap(swapped[checksumPos + 1], swapped[checksumPos + 2]);
    CMdxReader reader;
    Opened file;
    EXPECT_FALSE(OpenBytes(reader, file, swapped));
    EXPECT_EQ(reader.GetOpenError(), OpenError::HeaderChecksum);
}

// A damaged block fails with its kind's fault on every attempt, caches nothing and leaves the
// reader usable for the other blocks.
TEST(ReaderNotices, DamagedBlocks) {
    struct Case {
        const char* name;
        int compression;
        bool keyBlock;
        bool fixChecksum;  // stored blocks: damage the data, keep the checksum right
    };
    const Case cases[] = {
        {"stored key block, wrong checksum", 0, true, false},
        {"zlib key block, damaged stream", 2, true, false},
        {"LZO key block, damaged stream", 1, true, false},
        {"stored record block, wrong checksum", 0, false, false},
        {"zlib record block, damaged stream", 2, false, false},
        {"LZO record block, damaged stream", 1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MdictWriterOptions options;
        options.keyCompression = options.recordCompression = c.compression;
        // Four entries to a key block put entries 4 to 7 into block 1, the one damaged below;
        // entries 0 and 8 lie in its undamaged neighbours.
        options.keyBlockEntries = 4;
        options.recordBlockSize = 100;
        const auto entries = MakeEntries(20, TextEncoding::Utf8);
        MdictImage image = BuildMdict(entries, options);
        const auto& layout = image.layout;
        // Damage block 1 of its kind in the middle of its data.
        const std::uint64_t pos = c.keyBlock ? layout.keyBlockPos[1] : layout.recordBlockPos[1];
        const std::uint64_t size =
            c.keyBlock ? layout.keyBlockStoredSize[1] : layout.recordBlockStoredSize[1];
        // A block begins with an 8-byte prefix, the type word and the checksum word, so the damage
        // is put into the middle of what follows. A stored size of 108 gives offset 8 + 50 = 58.
        // The XOR with a nonzero value changes the byte whatever it was.
        image.bytes[pos + 8 + (size - 8) / 2] ^= 0x5A;
        const LookupFault fault = c.keyBlock ? LookupFault::KeyBlock : LookupFault::RecordBlock;

        CMdxReader reader;
        Opened file;
        // Open must still succeed: blocks are not decoded, and so not checked, before a lookup
        // needs them.
        ASSERT_TRUE(OpenBytes(reader, file, image.bytes));
        std::uint64_t offset = 0;
        if (c.keyBlock) {
            EXPECT_EQ(reader.GetKeyword(4, offset), nullptr);
            EXPECT_EQ(reader.GetLastFault(), fault);
            EXPECT_EQ(reader.GetKeyword(5, offset), nullptr);  // read and checked again
            EXPECT_EQ(reader.GetLastFault(), fault);
            // Two failed lookups in one block cost two loads, which shows that the failure was not
            // cached. It is counted before the good lookups below, as these load blocks of their
            // own.
            EXPECT_EQ(reader.GetKeyBlockLoads(), 2u);
            EXPECT_NE(reader.GetKeyword(0, offset), nullptr);
            EXPECT_NE(reader.GetKeyword(8, offset), nullptr);
        } else {
            std::uint64_t within = 0;
            // Record offsets run on through the decoded blocks, so the size of block 0 plus half
            // of block 1 lands in the middle of block 1.
            const std::uint64_t inBlock1 =
                layout.recordBlockDecodedSize[0] + layout.recordBlockDecodedSize[1] / 2;
            ASSERT_EQ(reader.FindRecordBlock(inBlock1, within), 1);
            EXPECT_EQ(reader.GetRecord(inBlock1), nullptr);
            EXPECT_EQ(reader.GetLastFault(), fault);
            std::uint64_t length = 0;
            EXPECT_EQ(reader.GetRecord(inBlock1, length), nullptr);
            EXPECT_EQ(reader.GetLastFault(), fault);
            EXPECT_EQ(reader.GetRecordBlockLoads(), 2u);
            EXPECT_NE(reader.GetRecord(0), nullptr);
        }
        // Still two after the good lookups: reading a sound block adds no fault and takes none
        // away.
        EXPECT_EQ(reader.GetFaultCount(fault), 2u);
        EXPECT_EQ(DamagedLookups(reader), 2u);
    }
}

// Stored blocks whose data was edited and whose checksum was then fixed: only the intended
// fault remains.
TEST(ReaderBadInput, KeywordWithoutTerminatorIsDropped) {
    for (int version : {20, 12}) {
        for (TextEncoding encoding : {TextEncoding::Utf8, TextEncoding::Utf16}) {
            // The trace number joins both loop values: version 20 with encoding value 2 shows as
            // 202.
            SCOPED_TRACE(version * 10 + static_cast<int>(encoding));
            MdictWriterOptions options;
            options.engineVersion = version;
            options.encoding = encoding;
            options.keyCompression = 0;
            options.keyBlockEntries = 5;
            const auto entries = MakeEntries(10, encoding);
            MdictImage image = BuildMdict(entries, options);
            const auto& layout = image.layout;
            // The last byte (UTF-16: unit) of key block 0 is the last keyword's terminator.
            const std::uint64_t end = layout.keyBlockPos[0] + layout.keyBlockStoredSize[0];
            image.bytes[end - 1] = 'x';
            FixStoredBlockChecksum(image.bytes, layout.keyBlockPos[0],
                                   layout.keyBlockStoredSize[0]);
            CMdxReader reader;
            Opened file;
            ASSERT_TRUE(OpenBytes(reader, file, image.bytes));
            std::uint64_t offset = 0, length = 0;
            for (int i = 0; i < 4; ++i)
                EXPECT_NE(reader.GetKeyword(i, offset), nullptr);
            // The dropped entry gives a null keyword, yet it keeps its number: entry 5 below is
            // still found in the next block. Since the checksum is right, nothing is counted as
            // damage.
            EXPECT_EQ(reader.GetKeyword(4, offset, length), nullptr);
            // Entry 3 is now the last parsed one of its block.
            reader.GetKeyword(3, offset, length);
            EXPECT_EQ(length, 0u);
            EXPECT_NE(reader.GetKeyword(5, offset), nullptr);
            EXPECT_EQ(DamagedLookups(reader), 0u);
        }
    }
}

TEST(ReaderBadInput, RecordWithoutTerminator) {
    for (TextEncoding encoding : {TextEncoding::Utf8, TextEncoding::Gbk, TextEncoding::Utf16}) {
        SCOPED_TRACE(static_cast<int>(encoding));
        MdictWriterOptions options;
        options.encoding = encoding;
        options.recordCompression = 0;
        // With one block the last record is also the last thing in the block, so no later
        // terminator exists at which a search could stop.
        options.recordBlockSize = 1 << 20;  // one record block
        auto entries = MakeEntries(6, encoding);
        // UTF-16: the last record has a zero byte pair at an odd distance only.
        if (encoding == TextEncoding::Utf16)
            entries.back().record = std::string("A\0\0A", 4);
        MdictImage image = BuildMdict(entries, options);
        const auto& layout = image.layout;
        ASSERT_EQ(layout.recordBlockPos.size(), 1u);
        const std::uint64_t end = layout.recordBlockPos[0] + layout.recordBlockStoredSize[0];
        // The whole terminator is overwritten: one byte, or both bytes of a UTF-16 unit.
        const std::size_t unit = encoding == TextEncoding::Utf16 ? 2 : 1;
        for (std::size_t k = 1; k <= unit; ++k)
            image.bytes[end - k] = 'x';
        FixStoredBlockChecksum(image.bytes, layout.recordBlockPos[0],
                               layout.recordBlockStoredSize[0]);
        CMdxReader reader;
        Opened file;
        ASSERT_TRUE(OpenBytes(reader, file, image.bytes));
        std::uint64_t offset = 0, length = 0;
        // The entry closes its key block, so length is 0 here and the read below gives the rest of
        // the record block: the record and the overwritten terminator.
        ASSERT_NE(reader.GetKeyword(5, offset, length), nullptr);
        EXPECT_EQ(reader.GetRecord(offset), nullptr);
        const char* record = reader.GetRecord(offset, length);  // the length form still reads
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(length, entries.back().record.size() + unit);
        ASSERT_NE(reader.GetKeyword(4, offset), nullptr);
        EXPECT_NE(reader.GetRecord(offset), nullptr);
        // A UTF-16 record at an odd position counts its units from that position: one
        // byte into the last record, the zero pair that was at an odd distance is found.
        if (encoding == TextEncoding::Utf16) {
            ASSERT_NE(reader.GetKeyword(5, offset), nullptr);
            // The record is the bytes 41 00 00 41. From its start the units are 41 00 and 00 41,
            // neither of them zero; one byte later the first unit is 00 00, which ends the text at
            // once.
            EXPECT_NE(reader.GetRecord(offset + 1), nullptr);
        }
        EXPECT_EQ(DamagedLookups(reader), 0u);
    }
}

// Sizes and counts that the file cannot hold fail Open; each case edits one field of an
// engine-1.2 image (whose indexes are stored as they are).
TEST(ReaderBadInput, ImpossibleSizesFailOpen) {
    MdictWriterOptions options;
    // In this layout the index numbers are 32 bits wide, so one four-byte write replaces a whole
    // field.
    options.engineVersion = 12;
    options.keyBlockEntries = 3;
    options.recordBlockSize = 80;
    const MdictImage image = BuildMdict(MakeEntries(12, TextEncoding::Utf8), options);
    const auto& layout = image.layout;
    struct Case {
        const char* name;
        // In the key index header the block count is at 0, the entry count at 4, the size of the
        // key-block info at 8 and that of the key blocks at 12. In the record index header the
        // block count is at 0 and the index size at 8.
        std::uint64_t pos;
        std::uint32_t value;
    };
    const std::uint64_t keyIndex = layout.keyIndexHeaderPos;
    const std::uint64_t recordIndex = layout.recordIndexHeaderPos;
    // The values lie just past the limit as well as far beyond it. 12 entries in blocks of 3 make
    // four key blocks, so a count of 5 is one more than the descriptors present. Values near 2^32
    // would wrap round in 32-bit sums of position and size.
    const Case cases[] = {
        {"header length beyond the file", 0, 0xFFFFFFF0u},
        {"header length odd and short", 0, 5},
        {"more key blocks than descriptors", keyIndex, 5},
        {"huge key block count", keyIndex, 0xFFFFFFFFu},
        {"key-block info beyond the file", keyIndex + 8, 0x7FFFFFFFu},
        {"key-block info shorter than its descriptors", keyIndex + 8,
         static_cast<std::uint32_t>(layout.keyInfoStoredSize - 3)},
        {"key blocks beyond the file", keyIndex + 12, 0xFFFFFF00u},
        {"record blocks beyond the index", recordIndex, 0x10000},
        {"record index beyond the file", recordIndex + 8, 0xFFFFFFF0u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = image.bytes;
        PutBe32(bytes, c.pos, c.value);
        // A changed length at position 0 also moves the place where the header checksum is looked
        // for, so that case is left as it is.
        if (c.pos != 0)
            FixHeaderChecksum(bytes);
        CMdxReader reader;
        Opened file;
        EXPECT_FALSE(OpenBytes(reader, file, bytes));
        EXPECT_EQ(reader.GetEntryCount(), 0u);
    }
}

// The header's entry count is reported as it stands unless the key-block descriptors list
// fewer entries: those beyond them can never be looked up.
TEST(ReaderBadInput, EntryCountAtMostWhatTheKeyBlocksList) {
    MdictWriterOptions options;
    options.engineVersion = 12;
    options.keyBlockEntries = 3;
    const auto entries = MakeEntries(12, TextEncoding::Utf8);
    const MdictImage image = BuildMdict(entries, options);
    struct Case {
        std::uint32_t header;
        std::uint64_t reported;
    };
    // The reported count is the smaller of the two: 12 of 12, 10 when the header says 10, and 12
    // when it says 20 but the descriptors add up to 12.
    for (const Case& c : {Case{12, 12}, Case{10, 10}, Case{20, 12}}) {
        SCOPED_TRACE(c.header);
        std::string bytes = image.bytes;
        PutBe32(bytes, image.layout.keyIndexHeaderPos + 4, c.header);
        FixHeaderChecksum(bytes);
        CMdxReader reader;
        Opened file;
        ASSERT_TRUE(OpenBytes(reader, file, bytes));
        EXPECT_EQ(reader.GetEntryCount(), c.reported);
        EXPECT_EQ(WalkAll(reader), c.reported);
        std::uint64_t offset = 0;
        // The first index past the reported count is refused. With a header count of 10 this holds
        // although the key blocks do contain an entry 10.
        EXPECT_EQ(reader.GetKeyword(c.reported, offset), nullptr);
        EXPECT_EQ(DamagedLookups(reader), 0u);
    }
}

// Declared decoded sizes: too small for the stream fails with the message; absurdly large
// ones never lead to a huge allocation.
TEST(ReaderBadInput, DeclaredDecodedSizes) {
    struct Case {
        const char* name;
        int compression;
        std::uint64_t decoded;  // 0: the true size minus one
        bool reads;
    };
    const Case cases[] = {
        {"zlib, one byte too small", 2, 0, false},
        {"LZO, one byte too small", 1, 0, false},
        {"zlib, 2^40", 2, std::uint64_t{1} << 40, false},
        {"LZO, 2^62", 1, std::uint64_t{1} << 62, false},
        {"zlib, larger than needed", 2, 1 << 20, true},
        {"stored, declared size ignored", 0, 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MdictWriterOptions options;
        options.recordCompression = c.compression;
        // The block size is larger than the eight records together, so block 0 holds them all and
        // one edited descriptor decides the outcome.
        options.recordBlockSize = 1 << 20;
        const auto entries = MakeEntries(8, TextEncoding::Utf8);
        MdictImage image = BuildMdict(entries, options);
        const auto& layout = image.layout;
        ASSERT_EQ(layout.recordBlockPos.size(), 1u);
        // The true size minus one has to be worked out from the image, so the table marks that
        // case with 0.
        const std::uint64_t decoded = c.decoded ? c.decoded : layout.recordBlockDecodedSize[0] - 1;
        // A record block's descriptor is two 64-bit numbers, the stored size and then the decoded
        // size, so +8 from the start of the index is the decoded size of block 0.
        PutBe64(image.bytes, layout.recordIndexPos + 8, decoded);
        CMdxReader reader;
        Opened file;
        ASSERT_TRUE(OpenBytes(reader, file, image.bytes));
        std::uint64_t offset = 0;
        ASSERT_NE(reader.GetKeyword(0, offset), nullptr);
        // A declared size above the real one is harmless: the stream's own end decides how much
        // was decoded. One below it, or one the reader refuses to allocate, fails the block and
        // counts as one fault.
        EXPECT_EQ(reader.GetRecord(offset) != nullptr, c.reads);
        EXPECT_EQ(DamagedLookups(reader), c.reads ? 0u : 1u);
    }
}

// A stored block of exactly 8 bytes holds no data: it passes only with checksum word 1,
// and a block shorter than its prefix fails like a damaged one.
TEST(ReaderBadInput, TinyStoredBlocks) {
    struct Case {
        std::uint64_t storedSize;
        bool checksumOne;
        bool notice;
    };
    // The prefix takes 8 bytes. Size 8 leaves no data, whose Adler-32 is 1, so the checksum word
    // decides; 5 and 0 cannot even hold the prefix and fail whatever the word says.
    const Case cases[] = {{8, true, false}, {8, false, true}, {5, true, true}, {0, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.storedSize * 10 + c.checksumOne);
        MdictWriterOptions options;
        options.recordCompression = 0;
        options.recordBlockSize = 1 << 20;
        MdictImage image = BuildMdict(MakeEntries(3, TextEncoding::Utf8), options);
        const auto& layout = image.layout;
        // Just the index entry changes. The block's bytes stay in the file, so the reader has to
        // go by the stored size it was given.
        PutBe64(image.bytes, layout.recordIndexPos, c.storedSize);
        if (c.checksumOne)
            PutBe32(image.bytes, layout.recordBlockPos[0] + 4, 1);
        CMdxReader reader;
        Opened file;
        ASSERT_TRUE(OpenBytes(reader, file, image.bytes));
        std::uint64_t length = 0;
        EXPECT_EQ(reader.GetRecord(0, length), nullptr);  // no data to point into
        // One load is counted even when nothing could be decoded.
        EXPECT_EQ(reader.GetRecordBlockLoads(), 1u);
        // An empty block with the right checksum returns null without a fault; a caller can tell
        // it from damage by the counters alone.
        EXPECT_EQ(DamagedLookups(reader), c.notice ? 1u : 0u);
    }
}

// An LZO stream followed by further input fails; the block type's other bytes and any type
// byte but 1 and 2 mean stored.
TEST(ReaderBadInput, BlockTypeWord) {
    MdictWriterOptions options;
    options.recordCompression = 1;
    options.recordBlockSize = 1 << 20;
    const auto entries = MakeEntries(8, TextEncoding::Utf8);
    const MdictImage lzo = BuildMdict(entries, options);
    {
        std::string bytes = lzo.bytes + "Z";  // the record block is the last thing in the file
        // The stored size grows by one so that the appended byte belongs to the block. The LZO
        // stream then ends one byte before its input does, which must be an error.
        PutBe64(bytes, lzo.layout.recordIndexPos, lzo.layout.recordBlockStoredSize[0] + 1);
        CMdxReader reader;
        Opened file;
        ASSERT_TRUE(OpenBytes(reader, file, bytes));
        EXPECT_EQ(reader.GetRecord(0), nullptr);
        EXPECT_EQ(DamagedLookups(reader), 1u);
    }
    options.recordCompression = 0;
    const MdictImage stored = BuildMdict(entries, options);
    // The first byte is the type, here 3, 255 and 0; the other three vary to show that they are
    // ignored. memcpy with length 4 is needed because the words contain zero bytes.
    for (const char* type : {"\x03\x00\x00\x00", "\xFF\x01\x02\x03", "\x00\xFF\xFF\xFF"}) {
        std::string bytes = stored.bytes;
        std::memcpy(bytes.data() + stored.layout.recordBlockPos[0], type, 4);
        CMdxReader reader;
        Opened file;
        ASSERT_TRUE(OpenBytes(reader, file, bytes));
        ExpectEntries(reader, entries, stored.layout, false, TextEncoding::Utf8);
        EXPECT_EQ(DamagedLookups(reader), 0u);
    }
}

// Cutting the file anywhere never crashes: Open fails, or the lookups that reach past the
// end fail quietly.
TEST(ReaderBadInput, TruncatedAtEveryLength) {
    for (int version : {20, 12}) {
        MdictWriterOptions options;
        options.engineVersion = version;
        options.keyBlockEntries = 2;
        options.recordBlockSize = 40;
        const MdictImage image = BuildMdict(MakeEntries(6, TextEncoding::Utf8), options);
        ScratchDir dir;
        const std::string path = dir.File("cut.mdx");
        for (std::size_t length = 0; length < image.bytes.size(); ++length) {
            WriteFileBytes(path, std::string_view(image.bytes).substr(0, length));
            CMdxReader reader;
            if (!reader.Open(path)) {
                // Open needs everything in front of the first record block, so it may fail at a
                // length up to and including recordBlocksPos and must succeed beyond it.
                EXPECT_LT(length, image.layout.recordBlocksPos + 1) << length;
                continue;
            }
            EXPECT_GE(length, image.layout.recordBlocksPos);
            // At least the file's last byte is missing, and it belongs to the last record, so not
            // all six entries can be read.
            EXPECT_LT(WalkAll(reader), 6u);
            EXPECT_EQ(DamagedLookups(reader), 0u) << length;  // short reads are no damage
        }
    }
}

// Every single byte of an image flipped: whatever happens is clean.
TEST(ReaderBadInput, EveryByteDamaged) {
    MdictWriterOptions options;
    options.keyBlockEntries = 2;
    options.recordBlockSize = 40;
    options.scramble = true;
    const MdictImage image = BuildMdict(MakeEntries(5, TextEncoding::Utf8), options);
    ScratchDir dir;
    const std::string path = dir.File("flip.mdx");
    for (std::size_t pos = 0; pos < image.bytes.size(); ++pos) {
        std::string bytes = image.bytes;
        // XOR with a nonzero value changes the byte whatever it was, so no round tests an
        // undamaged image.
        bytes[pos] ^= 0xA5;
        // The limit is the first byte behind the length word, header text and checksum. Damage
        // before it is left for the header check to find; for damage behind it the checksums are
        // refreshed, so that the changed byte gets further into the reader.
        if (pos >= 4 + image.layout.headerTextSize + 4)
            FixHeaderChecksum(bytes);
        WriteFileBytes(path, bytes);
        CMdxReader reader;
        // Nothing is asserted about the result, since a changed byte may or may not matter. The
        // test fails when Open or a lookup crashes or throws.
        if (reader.Open(path))
            WalkAll(reader);
    }
}

// A read error of the system reaches the caller as CFileException and leaves the reader
// closed and usable.
TEST(ReaderBadInput, FileSystemErrorThrows) {
    CMdxReader reader;
    // Reading /proc/self/mem at position 0 fails with EIO.
    try {
        reader.Open("/proc/self/mem");
        FAIL() << "no exception";
    } catch (const CFileException& e) {
        EXPECT_EQ(e.Error(), EIO);
        EXPECT_EQ(e.FileName(), "/proc/self/mem");
    }
    EXPECT_FALSE(reader.IsOpen());
    // The two failures differ: a file that cannot be opened gives false, while a read that fails
    // on an open file throws.
    EXPECT_FALSE(reader.Open("/nonexistent/dict.mdx"));  // cannot be opened: just false
    Opened file;
    EXPECT_TRUE(OpenBytes(reader, file, BuildMdict(MakeEntries(2, TextEncoding::Utf8), {}).bytes));
}

TEST(ReaderLookups, BoundariesAndClosedReader) {
    MdictWriterOptions options;
    options.keyBlockEntries = 4;
    options.recordBlockSize = 120;
    const auto entries = MakeEntries(10, TextEncoding::Utf8);
    const MdictImage image = BuildMdict(entries, options);
    CMdxReader reader;
    std::uint64_t offset = 0, length = 0;
    // UTF-16 is the starting value. At the end of the test the encoding of the last file is still
    // reported after Close, so a closed reader may show either.
    EXPECT_EQ(reader.GetEncoding(), TextEncoding::Utf16);  // a new reader
    EXPECT_EQ(reader.GetEntryCount(), 0u);
    EXPECT_EQ(reader.GetKeyword(0, offset), nullptr);
    EXPECT_EQ(reader.GetRecord(0), nullptr);
    // -1 stands for a reader without record blocks; further down, -2 stands for an offset past the
    // last one.
    EXPECT_EQ(reader.FindRecordBlock(0, offset), -1);
    reader.Close();  // harmless

    Opened file;
    ASSERT_TRUE(OpenBytes(reader, file, image.bytes));
    EXPECT_EQ(reader.GetKeyword(10, offset), nullptr);
    ASSERT_NE(reader.GetKeyword(9, offset, length), nullptr);
    EXPECT_EQ(length, 0u);
    // Length 0 gives the rest of the record block; a longer length is cut to it.
    std::uint64_t within = 0;
    const std::int64_t block = reader.FindRecordBlock(offset, within);
    ASSERT_GE(block, 0);
    // What is left of the block from the record on. If the block decodes to 130 bytes and the
    // record starts at 100, the rest is 30, and both a request for 0 and one for 1030 are answered
    // with 30.
    const std::uint64_t rest = reader.GetRecordBlockDecodedSize(block) - within;
    std::uint64_t got = 0;
    ASSERT_NE(reader.GetRecord(offset, got), nullptr);
    EXPECT_EQ(got, rest);
    got = rest + 1000;
    ASSERT_NE(reader.GetRecord(offset, got), nullptr);
    EXPECT_EQ(got, rest);

    std::uint64_t total = 0;
    // The decoded sizes add up to the first offset that lies in no block.
    for (std::uint64_t n = 0; n < reader.GetRecordBlockCount(); ++n) {
        total += reader.GetRecordBlockDecodedSize(n);
    }
    EXPECT_EQ(reader.FindRecordBlock(total, within), -2);
    EXPECT_EQ(reader.GetRecord(total), nullptr);
    EXPECT_NE(reader.GetRecord(total - 1), nullptr);  // the last terminator itself
    // An index one past the last block gives 0, not an error.
    EXPECT_EQ(reader.GetRecordBlockDecodedSize(reader.GetRecordBlockCount()), 0u);

    reader.Close();
    EXPECT_FALSE(reader.IsOpen());
    EXPECT_EQ(reader.GetEntryCount(), 0u);
    EXPECT_EQ(reader.GetKeyword(0, offset), nullptr);
    EXPECT_EQ(reader.GetEncoding(), TextEncoding::Utf8);  // kept after Close
}

// The key cache holds one block and changes only when a lookup needs another; the record
// cache keeps a few small blocks, so that going back to one read before decodes nothing.
TEST(ReaderLookups, OneBlockCaches) {
    MdictWriterOptions options;
    // 20 entries make four key blocks of five: entries 0, 2 and 4 share block 0 and entry 17 lies
    // in block 3.
    options.keyBlockEntries = 5;
    options.recordBlockSize = 60;
    const MdictImage image = BuildMdict(MakeEntries(20, TextEncoding::Utf8), options);
    CMdxReader reader;
    Opened file;
    ASSERT_TRUE(OpenBytes(reader, file, image.bytes));
    std::uint64_t offset = 0;
    const char* first = reader.GetKeyword(0, offset);
    EXPECT_EQ(reader.GetKeyword(4, offset) - first, reader.GetKeyword(4, offset) - first);
    EXPECT_EQ(reader.GetKeyBlockLoads(), 1u);
    // Entry 2 is in the cached block in the first round, so the round costs one load. The other
    // two rounds cost two each, which with the load before the loop makes 1 + 1 + 2 + 2 = 6.
    for (int round = 0; round < 3; ++round) {
        reader.GetKeyword(2, offset);
        reader.GetKeyword(17, offset);
    }
    EXPECT_EQ(reader.GetKeyBlockLoads(), 6u);  // every switch after the first pair

    const auto& offsets = image.layout.recordOffsets;
    std::uint64_t a = 0, b = 0;
    const std::int64_t blockA = reader.FindRecordBlock(offsets[0], a);
    const std::int64_t blockB = reader.FindRecordBlock(offsets[19], b);
    ASSERT_NE(blockA, blockB);
    reader.GetRecord(offsets[0]);
    reader.GetRecord(offsets[0]);
    EXPECT_EQ(reader.GetRecordBlockLoads(), 1u);
    reader.GetRecord(offsets[19]);
    reader.GetRecord(offsets[0]);
    // Going back to the first block costs no third load, as the record cache kept it beside the
    // second; the key cache above loads again in the same situation.
    EXPECT_EQ(reader.GetRecordBlockLoads(), 2u);
    // A failed lookup elsewhere does not disturb the cache of the other kind.
    EXPECT_EQ(reader.GetKeyword(20, offset), nullptr);
    EXPECT_EQ(reader.GetKeyBlockLoads(), 6u);
}

// Records whose order jumps between two large record blocks: each block would be decoded
// again for every entry. The decoding of one open stops at a few passes over all blocks, with
// its own fault; records read in order decode every block once.
TEST(ReaderLookups, DecodingIsBoundedAgainstHostileRecordOrder) {
    const std::size_t big = 20u << 20;  // two blocks too large to be cached together
    std::vector<MdictEntry> entries = {{"a", std::string(big, 'a')}, {"b", std::string(big, 'b')}};
    for (int i = 0; i < 38; ++i)
        entries.push_back({"k" + std::to_string(100 + i), "x"});
    MdictWriterOptions options;
    // Stored key blocks have their record offsets as plain bytes in the image, which the later
    // redirection of the entries works on. 100 entries to a block put all 40 into a single one, so
    // keyword lookups do not reload anything.
    options.keyCompression = 0;
    options.keyBlockEntries = 100;
    options.recordBlockSize = 1 << 20;
    MdictImage image = BuildMdict(entries, options);
    const auto& layout = image.layout;
    // Both large records exceed the block size of 1 MiB and fill a block each; the 38 small ones
    // share the third.
    ASSERT_EQ(layout.recordBlockPos.size(), 3u);
    const std::uint64_t total = layout.recordBlockDecodedSize[0] +
                                layout.recordBlockDecodedSize[1] + layout.recordBlockDecodedSize[2];
    {
        CMdxReader reader;
        Opened file;
        ASSERT_TRUE(OpenBytes(reader, file, image.bytes));
        // In stored order the file counts its decoded bytes once, which stays within the budget.
        // This is the baseline for the run below.
        EXPECT_EQ(WalkAll(reader), entries.size());
        EXPECT_EQ(reader.GetRecordBytesDecoded(), total);  // every block once
        EXPECT_FALSE(reader.IsDecodeBudgetSpent());
    }
    // The small entries now point alternately at the two large records.
    PointRecordsAlternately(image, entries, 2);
    CMdxReader reader;
    Opened file;
    ASSERT_TRUE(OpenBytes(reader, file, image.bytes));
    std::uint64_t read = 0, refused = 0;
    for (std::uint64_t i = 0; i < reader.GetEntryCount(); ++i) {
        std::uint64_t offset = 0;
        ASSERT_NE(reader.GetKeyword(i, offset), nullptr);
        // A null data pointer means refused; a record that is merely empty has a pointer into its
        // block.
        if (reader.GetRecordText(offset).data()) {
            ++read;
        } else {
            EXPECT_EQ(reader.GetLastFault(), LookupFault::DecodeBudget);
            ++refused;
        }
    }
    EXPECT_TRUE(reader.IsDecodeBudgetSpent());
    // More than the two large records were read, so the limit does not stop at the first return to
    // a block. It must still come before the 40 entries are through.
    EXPECT_GT(read, 2u);
    EXPECT_GT(refused, 0u);
    EXPECT_LE(reader.GetRecordBytesDecoded(),
              CMdxReader::kDecodePasses * total + CMdxReader::kDecodeAllowance);
    // From then on no record is handed out, not even from a block read before.
    std::uint64_t offset = 0;
    // Keywords are still handed out once the budget is spent; the refusal concerns records.
    ASSERT_NE(reader.GetKeyword(0, offset), nullptr);
    EXPECT_EQ(reader.GetRecordText(offset).data(), nullptr);
    EXPECT_EQ(reader.GetLastFault(), LookupFault::DecodeBudget);
    EXPECT_NE(std::string(CMdxReader::LookupFaultText(LookupFault::DecodeBudget)), "");
}

// Every refusal has its reason; the system's reasons are in Chinese.
TEST(ReaderOpenErrors, EachRefusalHasItsReason) {
    ScratchDir dir;
    const MdictImage image = BuildMdict(MakeEntries(6, TextEncoding::Utf8), {});
    std::string badChecksum = image.bytes;
    badChecksum[4 + image.layout.headerTextSize] ^= 1;
    MdictWriterOptions zdb;
    zdb.headerOverride = "<Dictionary RequiredEngineVersion=\"2.0\"/>";
    // Frames a text as an engine-3.0 header: big-endian length, the text in UTF-8, its Adler-32
    // little-endian, then 30 zero bytes in place of the sections. The checksum is right, so a
    // refusal must come from the text or from what follows it.
    auto utf8Header = [](const std::string& text) {
        std::string bytes;
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<char>(text.size() >> (24 - 8 * i)));
        bytes += text;
        const std::uint32_t sum = CMdxReader::Adler32(1, text.data(), text.size());
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<char>(sum >> (8 * i)));
        return bytes + std::string(30, '\0');
    };
    struct Case {
        const char* name;
        std::string bytes;  // written to the file unless `path` is given
        std::string path;
        OpenError error;
        const char* reason;
    };
    const std::string fifo = dir.File("fifo.mdx");
    // Opening a pipe for reading normally waits for a writer, and none comes here: a reader that
    // did not guard against it would hang this test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The order of the checks shows in the results. Plain text and three bytes are not taken for a
    // dictionary at all, the first 40 bytes of a real one are a damaged header, and a cut behind
    // the intact header is a damaged index.
    const Case cases[] = {
        {"missing", "", dir.File("none.mdx"), OpenError::CannotOpen, "无法打开文件：文件或文件夹不存在"},
        {"directory", "", dir.File(""), OpenError::CannotOpen, "无法打开文件：这是一个文件夹"},
        {"pipe", "", fifo, OpenError::NotAFile, "这不是普通文件"},
        {"empty", "", "", OpenError::EmptyFile, "文件是空的"},
        {"text", "Hello, this is plain text.\n", "", OpenError::NotMdict, "这不是MDict词典文件"},
        {"three bytes", "abc", "", OpenError::NotMdict, "这不是MDict词典文件"},
        {"header cut", image.bytes.substr(0, 40), "", OpenError::DamagedHeader,
         "文件头不完整或已损坏"},
        {"header checksum", badChecksum, "", OpenError::HeaderChecksum, "文件头校验错误，文件已损坏"},
        {"indexes cut", image.bytes.substr(0, image.layout.keyInfoPos + 3), "", OpenError::Damaged,
         "词典索引已损坏或文件不完整"},
        {"engine 4.0", utf8Header("<ZDB GeneratedByEngineVersion=\"4.0\" RequiredEngineVersion=\"4.0\"/>\r\n"),
         "", OpenError::UnsupportedVersion, "不支持的词典格式（引擎版本4.0）"},
        {"engine 3.0 in UTF-16", utf8Header("<ZDB RequiredEngineVersion=\"3.0\" Encoding=\"UTF-16\"/>"),
         "", OpenError::UnsupportedVersion, "不支持的词典格式（编码UTF-16）"},
        {"engine 3.0 without sections", utf8Header("<ZDB RequiredEngineVersion=\"3.0\"/>"), "",
         OpenError::Damaged, "词典索引已损坏或文件不完整"},
        {"engine 1.2 header naming 5.0",
         BuildMdict(MakeEntries(2, TextEncoding::Utf8), [] {
             // A lambda called on the spot, because the options have to be changed by statements
             // inside the initializer.
             MdictWriterOptions o;
             o.headerOverride = "<Dictionary RequiredEngineVersion=\"5.0\" Encoding=\"UTF-8\"/>";
             return o;
         }()).bytes,
         "", OpenError::UnsupportedVersion, "不支持的词典格式（引擎版本5.0）"},
        {"registered", BuildMdict(MakeEntries(2, TextEncoding::Utf8), [] {
             MdictWriterOptions o;
             o.headerOverride = "<Dictionary RequiredEngineVersion=\"2.0\" Encoding=\"UTF-8\" "
                                "Encrypted=\"1\" RegisterBy=\"DeviceID\"/>";
             return o;
         }()).bytes,
         "", OpenError::RegistrationNeeded, "这是注册词典，需要注册码和注册时使用的设备号"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = c.path;
        // The missing file, the directory and the pipe bring their own path and must not be
        // written to; the other cases get a file named after the case.
        if (path.empty()) {
            path = dir.File(std::string(c.name) + ".mdx");
            WriteFileBytes(path, c.bytes);
        }
        CMdxReader reader;
        EXPECT_FALSE(reader.Open(path));
        EXPECT_FALSE(reader.IsOpen());
        EXPECT_EQ(reader.GetOpenError(), c.error);
        EXPECT_EQ(reader.GetOpenErrorText(), c.reason);
    }
    // A good open clears the reason.
    CMdxReader reader;
    Opened file;
    // Leaves an error behind in the reader, so that the checks after the good open show it being
    // cleared.
    EXPECT_FALSE(reader.Open(dir.File("none.mdx")));
    ASSERT_TRUE(OpenBytes(reader, file, image.bytes));
    EXPECT_EQ(reader.GetOpenError(), OpenError::None);
    EXPECT_EQ(reader.GetOpenErrorText(), "");
}

// Engine 3.0 takes UTF-8 alone, named in any spelling; another name is refused, naming it.
TEST(ReaderEngine3, EncodingNames) {
    struct Case {
        const char* attribute;
        OpenError error;
    };
    // GBK and "utf16" are valid names for the older engines, as the header tests show, so their
    // refusal here belongs to the 3.0 format and not to the spelling. An absent or empty attribute
    // means UTF-8, not UTF-16 as in 2.0.
    const Case cases[] = {
        {"", OpenError::None},
        {"Encoding=\"\"", OpenError::None},
        {"Encoding=\"UTF-8\"", OpenError::None},
        {"Encoding=\"utf8\"", OpenError::None},
        {"Encoding=\"UTF8\"", OpenError::None},
        {"Encoding=\"Utf-8\"", OpenError::None},
        {"Encoding=\"GBK\"", OpenError::UnsupportedVersion},
        {"Encoding=\"utf16\"", OpenError::UnsupportedVersion},
    };
    std::vector<MdictEntry> entries;
    for (int i = 0; i < 4; ++i)
        entries.push_back({"k" + std::to_string(i), "article " + std::to_string(i)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attribute);
        Mdict3Options options;
        options.extraAttributes = c.attribute;
        CMdxReader reader;
        Opened file;
        EXPECT_EQ(OpenBytes(reader, file, BuildMdict3(entries, options).bytes),
                  c.error == OpenError::None);
        EXPECT_EQ(reader.GetOpenError(), c.error);
        if (c.error == OpenError::None) {
            EXPECT_EQ(reader.GetEncoding(), TextEncoding::Utf8);
            EXPECT_EQ(reader.GetEntryCount(), entries.size());
        } else {
            // Skips the ten characters up to and including the opening quote. For GBK this leaves
            // GBK with the closing quote, which the comparison then cuts off, so the message must
            // repeat the name as the header spells it.
            const std::string name = std::string(c.attribute).substr(10);
            EXPECT_EQ(reader.GetOpenErrorText(),
                      "不支持的词典格式（编码" + name.substr(0, name.size() - 1) + "）");
        }
    }
}

// Engine-3.0 images of the test writer: each compression, several blocks of each kind,
// archives, registered files, and keywords that are not in byte order.
TEST(ReaderEngine3, EveryEntryReadsBack) {
    struct Case {
        const char* name;
        bool mdd;
        int keyCompression, recordCompression;
        bool registered;
    };
    const Case cases[] = {
        {"zlib", false, 2, 2, false},   {"LZO", false, 1, 1, false},
        {"stored", false, 0, 0, false}, {"archive", true, 2, 2, false},
        {"registered", false, 2, 2, true},
    };
    const char* kCode = "0123456789ABCDEF0123456789ABCDEF";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<MdictEntry> entries;
        for (int i = 0; i < 30; ++i) {
            // Descending order, and a non-ASCII keyword at the front of a block.
            const std::string key = (i % 7 == 0 ? "ä" : "") + std::string(1, char('z' - i % 26)) +
                                    std::to_string(i);
            // Entry 0 gets the keyword "äz0", entry 1 "y1" and entry 7 "äs7"; blocks hold seven
            // entries, so each one starts with the non-ASCII letter. Archive records are 5 to 92
            // equal bytes, zeros for the first, and so cannot be ended by a terminator.
            entries.push_back(
                {c.mdd ? "/res/" + key + ".bin" : key,
                 c.mdd ? std::string(5 + 3 * i, char(i)) : "article " + std::to_string(i) + " 中文"});
        }
        Mdict3Options options;
        options.mdd = c.mdd;
        options.keyCompression = c.keyCompression;
        options.recordCompression = c.recordCompression;
        options.keyBlockEntries = 7;
        options.recordBlockSize = 120;
        if (c.registered) {
            options.registrationUserId = "someone@example.com";
            options.registrationCode = kCode;
        }
        const MdictImage image = BuildMdict3(entries, options);
        ASSERT_GT(image.layout.recordBlockPos.size(), 2u);
        // 30 entries in blocks of 7 are four full blocks and one of two.
        ASSERT_EQ(image.layout.keyBlockPos.size(), 5u);
        CMdxReader reader;
        Opened file;
        if (c.registered) {
            EXPECT_FALSE(OpenBytes(reader, file, image.bytes));
            EXPECT_EQ(reader.GetOpenError(), OpenError::RegistrationNeeded);
            // The code is right but belongs to another user id. The key is made from both, so this
            // must be told apart from having no registration at all.
            reader.SetRegistration("other@example.com", kCode);
            EXPECT_FALSE(reader.Open(file.path));
            EXPECT_EQ(reader.GetOpenError(), OpenError::WrongCode);
            reader.SetRegistration("someone@example.com", kCode);
        }
        // Opens once more for the registered case too: the registration set on the reader stays in
        // force over later opens, also for the damaged copy further down.
        ASSERT_TRUE(OpenBytes(reader, file, image.bytes)) << reader.GetOpenErrorText();
        EXPECT_EQ(reader.GetEngineVersion(), 30);
        EXPECT_EQ(reader.GetEncoding(), TextEncoding::Utf8);
        EXPECT_EQ(reader.GetKeyBlockCount(), 5u);
        ASSERT_EQ(reader.GetEntryCount(), entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            SCOPED_TRACE(i);
            std::uint64_t offset = 0, length = 0;
            EXPECT_EQ(reader.GetKeywordText(i, offset), entries[i].keyword);
            EXPECT_EQ(offset, image.layout.recordOffsets[i]);
            ASSERT_NE(reader.GetKeyword(i, offset, length), nullptr);
            const char* record = reader.GetRecord(offset, length);
            ASSERT_NE(record, nullptr);
            if (c.mdd) {
                // The last entry of a key block runs to the end of its record block.
                const std::size_t size = entries[i].record.size();
                // Archive records have no terminator to end them, so the wanted size comes from
                // the entry itself.
                ASSERT_GE(length, size);
                EXPECT_EQ(std::string(record, size), entries[i].record);
            } else {
                EXPECT_EQ(reader.GetRecordText(offset), entries[i].record);
            }
        }
        EXPECT_EQ(DamagedLookups(reader), 0u);
        // A damaged record block fails with the record fault; the others still read.
        std::string damaged = image.bytes;
        // 20 bytes behind the 8-byte prefix of record block 1. One flipped bit is enough, as the
        // block's checksum or its stream no longer fits.
        damaged[image.layout.recordBlockPos[1] + 8 + 20] ^= 0x40;
        Opened other;
        ASSERT_TRUE(OpenBytes(reader, other, damaged));
        // Open succeeds because the indexes are whole; the walk returns how many entries could be
        // read, and those of block 1 are missing.
        EXPECT_LT(WalkAll(reader), entries.size());
        EXPECT_GT(reader.GetFaultCount(LookupFault::RecordBlock), 0u);
        EXPECT_EQ(reader.GetFaultCount(LookupFault::KeyBlock), 0u);
    }
}

// A multi-block engine-3.0 image cut anywhere: Open fails with a reason, or the lookups past
// the end fail quietly.
TEST(ReaderEngine3, TruncatedAtEveryLength) {
    std::vector<MdictEntry> entries;
    for (int i = 0; i < 8; ++i)
        entries.push_back({"k" + std::to_string(i), "record " + std::to_string(i)});
    Mdict3Options options;
    options.keyBlockEntries = 3;
    options.recordBlockSize = 30;
    const MdictImage image = BuildMdict3(entries, options);
    ScratchDir dir;
    const std::string path = dir.File("cut.mdx");
    // One reader serves all rounds, so that a failed Open must leave nothing behind that would
    // disturb the next or the good one at the end.
    CMdxReader reader;
    for (std::size_t length = 0; length < image.bytes.size(); ++length) {
        WriteFileBytes(path, std::string_view(image.bytes).substr(0, length));
        // Differs from the older layouts, where the record blocks come last and a cut among them
        // still opens. Here even a file one byte short is refused.
        EXPECT_FALSE(reader.Open(path)) << length;  // the indexes are the last sections
        EXPECT_NE(reader.GetOpenError(), OpenError::None);
        EXPECT_NE(reader.GetOpenError(), OpenError::HeaderChecksum);
    }
    WriteFileBytes(path, image.bytes);
    ASSERT_TRUE(reader.Open(path));
    // The last Open follows a long row of failures and must still find every entry.
    EXPECT_EQ(WalkAll(reader), entries.size());
}

// Engine 2.0 and 1.2 registered images: the keyword-index header opens with the user id and
// code; a wrong code is told apart in 2.0 by the checksum after the header, in 1.2 by the
// layout that the deciphered numbers do not describe.
TEST(ReaderRegistered, LegacyHeaderWithTheCode) {
    const char* kCode = "FEDCBA9876543210FEDCBA9876543210";
    for (int version : {20, 12}) {
        // "1" stands for a ciphered index header; "3" adds the scrambling of the key-block info,
        // which the writer's scramble option is set to match.
        for (const char* encrypted : {"1", "3"}) {
            // Scrambling has no effect in the 1.2 layout, so the value 3 is tried with 2.0 alone.
            if (version == 12 && encrypted[0] == '3')
                continue;
            SCOPED_TRACE(std::to_string(version) + " " + encrypted);
            MdictWriterOptions options;
            options.engineVersion = version;
            options.encryptedValue = encrypted;
            options.scramble = encrypted[0] == '3';
            options.registrationUserId = "reader@example.com";
            options.registrationCode = kCode;
            options.keyBlockEntries = 4;
            const auto entries = MakeEntries(10, TextEncoding::Utf8);
            const MdictImage image = BuildMdict(entries, options);
            CMdxReader reader;
            Opened file;
            EXPECT_FALSE(OpenBytes(reader, file, image.bytes));
            EXPECT_EQ(reader.GetOpenError(), OpenError::RegistrationNeeded);
            // 32 zeros are a well-formed code, so the refusal comes from the index deciphered with
            // the wrong key and not from parsing the code.
            reader.SetRegistration("reader@example.com", "00000000000000000000000000000000");
            EXPECT_FALSE(reader.Open(file.path));
            EXPECT_EQ(reader.GetOpenError(), OpenError::WrongCode);
            reader.SetRegistration("reader@example.com", kCode);
            // The reader that has failed twice opens the same file as soon as the registration
            // fits.
            ASSERT_TRUE(reader.Open(file.path)) << reader.GetOpenErrorText();
            ExpectEntries(reader, entries, image.layout, false, TextEncoding::Utf8);
        }
    }
}

// A key block of many one-letter entries costs its decoded bytes and four bytes per entry,
// whatever the number of entries.
TEST(ReaderLookups, ManySmallEntriesCostLittle) {
    const std::size_t count = 1 << 20;
    MdictWriterOptions options;
    // One GiB is far above what 2^20 entries of 10 bytes need, so they stay in a single key block.
    options.keyBlockSize = std::size_t{1} << 30;  // one key block
    options.recordBlockSize = 1 << 20;
    ScratchDir dir;
    const std::string path = dir.File("many.mdx");
    {
        // The inner scope ends the writer, after Finish, before the reader opens the file.
        MdictStreamWriter writer(path, options);
        for (std::size_t i = 0; i < count; ++i)
            writer.Add("a", "");
        writer.Finish();
    }
    CMdxReader reader;
    ASSERT_TRUE(reader.Open(path));
    ASSERT_EQ(reader.GetEntryCount(), count);
    ASSERT_EQ(reader.GetKeyBlockCount(), 1u);
    std::uint64_t offset = 0;
    // Asking for the last entry makes the reader decode the block and index all its entries, which
    // is where a costly structure per entry would show.
    ASSERT_NE(reader.GetKeyword(count - 1, offset), nullptr);
    // Brings a record block into the cache as well. The records are empty with one terminator byte
    // each, 1 MiB in total. The limit below therefore allows 16 bytes for each of the 2^20 entries
    // and 1 MiB for records, 17 MiB together.
    ASSERT_NE(reader.GetRecord(offset), nullptr);
    // The key block decodes to 10 bytes per entry (offset, letter, terminator).
    EXPECT_LE(reader.GetCachedBytes(), count * (10 + 4 + 2) + (std::uint64_t{1} << 20));
}

// A dictionary larger than the record cache, read in an order unlike its stored one (as a
// sorted fetch does): one small block per entry stays within the bound.
TEST(ReaderLookups, ShuffledFetchOfSmallBlocksIsNotRefused) {
    std::vector<MdictEntry> entries;
    for (int i = 0; i < 5000; ++i) {
        std::string record = "entry " + std::to_string(i) + ":";
        // Fills a record to at least 8000 bytes with changing numbers, so 5000 of them come to
        // about 40 MB. Some eight records fit into a block of 64 KiB, which gives roughly 600
        // blocks.
        while (record.size() < 8000)
            record += " " + std::to_string(i * 7919 % 10007);
        entries.push_back({"k" + std::to_string(10000 + i), record});
    }
    MdictWriterOptions options;
    options.recordBlockSize = 64 * 1024;
    const MdictImage image = BuildMdict(entries, options);
    ASSERT_GT(image.layout.recordBlockPos.size(), 500u);
    CMdxReader reader;
    Opened file;
    ASSERT_TRUE(OpenBytes(reader, file, image.bytes));
    // 2503 shares no factor with 5000, so the walk visits each entry once. It runs 0, 2503, 6,
    // 2509, 12 and so on, jumping between two distant places and coming back to the same blocks in
    // later rounds.
    for (std::uint64_t step = 0, i = 0; step < entries.size(); ++step, i = (i + 2503) % 5000) {
        std::uint64_t offset = 0;
        ASSERT_NE(reader.GetKeyword(i, offset), nullptr);
        ASSERT_EQ(reader.GetRecordText(offset), entries[i].record) << i;
    }
    // The repeated decoding of this walk must stay below the limit that stops the jumping between
    // large blocks in the test further up.
    EXPECT_FALSE(reader.IsDecodeBudgetSpent());
}

TEST(ReaderStatics, ByteOrderAndAdler32) {
    EXPECT_EQ(CMdxReader::SwapBytes16(0x1234), 0x3412);
    EXPECT_EQ(CMdxReader::SwapBytes32(0x12345678u), 0x78563412u);
    const std::uint8_t be[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    // Unlike the two functions above it takes the address of eight bytes, not a number, and reads
    // them most significant first.
    EXPECT_EQ(CMdxReader::SwapBytes64(be), 0x0102030405060708ull);
    EXPECT_EQ(CMdxReader::Adler32(1, "Wikipedia", 9), 0x11E60398u);
    // An empty piece returns the running value it was given, here an arbitrary one.
    EXPECT_EQ(CMdxReader::Adler32(12345, "", 0), 12345u);
    EXPECT_EQ(CMdxReader::Adler32(CMdxReader::Adler32(1, "Wiki", 4), "pedia", 5), 0x11E60398u);
}

// Descrambling undoes the writer's scrambling byte for byte and leaves the prefix alone.
TEST(ReaderStatics, DescrambleKeyBlockInfo) {
    MdictWriterOptions options;
    // Without compression the two images differ in the scrambled bytes of this section, so the
    // plain one can serve as the expected result.
    options.keyInfoCompression = 0;
    options.keyBlockEntries = 2;
    const auto entries = MakeEntries(9, TextEncoding::Utf8);
    const MdictImage plain = BuildMdict(entries, options);
    options.scramble = true;
    const MdictImage scrambled = BuildMdict(entries, options);
    const auto size = static_cast<std::size_t>(plain.layout.keyInfoStoredSize);
    ASSERT_EQ(scrambled.layout.keyInfoStoredSize, size);
    // With whole-number division the limit is 16 + 6 = 22 bytes, so the block is well longer than
    // its 8-byte prefix.
    ASSERT_GT(size, 16u + 256u / 40u);
    std::string block = scrambled.bytes.substr(scrambled.layout.keyInfoPos, size);
    const std::string want = plain.bytes.substr(plain.layout.keyInfoPos, size);
    // Shows that the writer did scramble; otherwise the comparison after descrambling could pass
    // without any work done.
    EXPECT_NE(block, want);
    CMdxReader::DecryptKeyBlockInfo(reinterpret_cast<std::uint8_t*>(block.data()), size);
    EXPECT_EQ(block, want);
    std::string eight = want.substr(0, 8);
    // A block that is nothing but its prefix has no data to descramble, and the count of remaining
    // bytes, 8 - 8, must come out as zero.
    CMdxReader::DecryptKeyBlockInfo(reinterpret_cast<std::uint8_t*>(eight.data()), 8);
    EXPECT_EQ(eight, want.substr(0, 8));
}

}  // namespace
}  // namespace lexivert::testing
