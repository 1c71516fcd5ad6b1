// SPDX-License-Identifier: GPL-3.0-or-later
// Checks the test-only writer with a small decoder of its own, and against files made by an
// independent MDict writer.
#include "tests/support/mdict_writer.h"

#include <gtest/gtest.h>
#include <lzo/lzo1x.h>
#include <zlib.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "reader/ripemd128.h"

namespace lexivert::testing {
namespace {

// Builds dictionary images with the writer and takes them apart again with a decoder that shares
// none of the writer's own helpers. DecodeImage walks an image from front to back, going by its
// header attributes and stored sizes, and can compare the positions it reaches with the writer's
// layout. It passes blocks through Descramble and Decode, and Records then cuts the joined record
// stream at the entry offsets. The tests compare the outcome with the entries put in, with the
// stream writer's file and with fixture files.
std::uint64_t Be(std::string_view s, std::size_t pos, int bytes) {
    if (pos + bytes > s.size())
        throw std::out_of_range("read past the end");
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = (v << 8) | static_cast<unsigned char>(s[pos + i]);
    return v;
}

// Starts from 1, the Adler-32 start value. The length is cast to uInt, which is ample for the
// small images made here.
std::uint32_t Adler(std::string_view s) {
    return static_cast<std::uint32_t>(
        adler32(1, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// Undoes the key-block-info scrambling (the reader's rule, written out here on its own).
void Descramble(std::string& block) {
    unsigned char message[8] = {0, 0, 0, 0, 0x95, 0x36, 0, 0};
    std::memcpy(message, block.data() + 4, 4);
    CRipemd128 md;
    md.Add(message, 8);
    std::uint8_t key[16];
    md.Finish(key);
    unsigned char prev = 0x36;
    for (std::size_t i = 0; i + 8 < block.size(); ++i) {
        // The stored byte is kept before it is overwritten, because it is the chaining value for
        // the next one.
        unsigned char c = static_cast<unsigned char>(block[8 + i]);
        // Swapping the halves is its own inverse, so this is the same step as in the scrambling;
        // the XORs then follow in reverse order.
        unsigned char t = static_cast<unsigned char>((c >> 4) | (c << 4));
        block[8 + i] = static_cast<char>(t ^ key[i % 16] ^ (i & 0xFF) ^ prev);
        prev = c;
    }
}

// Unpacks one block and checks type word, size and checksum. The function returns a value, so it
// uses EXPECT rather than ASSERT, and decoding goes on after a mismatch.
std::string Decode(std::string_view block, std::uint64_t decodedSize, bool checkSum = true) {
    EXPECT_GE(block.size(), 8u);
    EXPECT_EQ(block[1] | block[2] | block[3], 0);
    std::string data(block.substr(8)), out(decodedSize, '\0');
    if (block[0] == 2) {
        // Goes in as the room available and comes back as the bytes produced, so a wrong
        // decodedSize shows up either as an error or in the size check below.
        uLongf n = out.size();
        EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &n,
                             reinterpret_cast<const Bytef*>(data.data()), data.size()),
                  Z_OK);
        out.resize(n);
    } else if (block[0] == 1) {
        lzo_uint n = out.size();
        EXPECT_EQ(
            lzo1x_decompress_safe(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                  reinterpret_cast<unsigned char*>(out.data()), &n, nullptr),
            LZO_E_OK);
        out.resize(n);
    } else {
        EXPECT_EQ(block[0], 0);
        // A stored payload is taken whole, without regard to decodedSize; the comparison below
        // catches a difference.
        out = data;
    }
    EXPECT_EQ(out.size(), decodedSize);
    if (checkSum) {
        EXPECT_EQ(Be(block, 4, 4), Adler(out));
    }
    return out;
}

// What a file holds, decoded from its bytes alone.
struct Decoded {
    std::string headerText;  // UTF-16LE bytes
    std::vector<std::string> keywords;
    std::vector<std::uint64_t> offsets, keyBlockCounts, recordBlockDecoded;
    std::string recordStream;
};

// Follows the sections with a single running position, so a wrong size anywhere throws off all
// that comes after it. When `expect` is given, each section start is compared with the writer's
// layout.
Decoded DecodeImage(std::string_view f, MdictLayout* expect = nullptr) {
    Decoded d;
    std::uint64_t n = Be(f, 0, 4);
    d.headerText = std::string(f.substr(4, n));
    std::uint32_t sum = 0;
    // Read from the last byte down, since the header checksum is stored low byte first.
    for (int i = 3; i >= 0; --i)
        sum = (sum << 8) | static_cast<unsigned char>(f[4 + n + i]);
    EXPECT_EQ(sum, Adler(d.headerText));
    auto has = [&](std::string_view ascii) {
        std::string wide;
        // The header is UTF-16LE, so each ASCII character is searched for as itself followed by a
        // zero byte.
        for (char c : ascii)
            wide += std::string{c, '\0'};
        return d.headerText.find(wide) != std::string::npos;
    };
    // The version is taken from the header text alone; without this exact attribute the image is
    // read as 1.2.
    const bool v2 = has("RequiredEngineVersion=\"2.0\"");
    const int w = v2 ? 8 : 4;
    // An .mdd header has no Encoding attribute and so falls to two-byte units, as UTF-16 does.
    const std::size_t unit =
        has("Encoding=\"UTF-8\"") || has("Encoding=\"GBK\"") || has("Encoding=\"BIG5\"") ? 1 : 2;
    // Skips the 4-byte length, the text and the 4-byte checksum.
    std::size_t pos = 8 + n;
    if (expect) {
        EXPECT_EQ(expect->keyIndexHeaderPos, pos);
    }
    std::uint64_t keyBlocks = Be(f, pos, w), entries = Be(f, pos + w, w);
    std::uint64_t infoDecoded = 0, infoStored = 0, keyTotal = 0;
    if (v2) {
        infoDecoded = Be(f, pos + 16, 8);
        infoStored = Be(f, pos + 24, 8);
        keyTotal = Be(f, pos + 32, 8);
        // Five 8-byte numbers and a 4-byte checksum, which is stepped over without being compared.
        pos += 44;
    } else {
        // Version 1.2 has a single size here because its descriptors are stored as they are.
        infoDecoded = infoStored = Be(f, pos + 8, 4);
        keyTotal = Be(f, pos + 12, 4);
        pos += 16;
    }
    if (expect) {
        EXPECT_EQ(expect->keyInfoPos, pos);
    }
    std::string info(f.substr(pos, infoStored));
    if (v2) {
        // Must come before Decode, which would otherwise be given scrambled data. This is limited
        // to 2.0, as a 1.2 image may carry the attribute while its descriptors are plain.
        if (has("Encrypted=\"2\""))
            Descramble(info);
        info = Decode(info, infoDecoded);
    }
    pos += infoStored;
    if (expect) {
        EXPECT_EQ(expect->keyBlocksPos, pos);
    }
    std::size_t ip = 0;
    std::uint64_t keySeen = 0;
    for (std::uint64_t b = 0; b < keyBlocks; ++b) {
        std::uint64_t count = Be(info, ip, w);
        ip += w;
        for (int k = 0; k < 2; ++k) {
            std::uint64_t len = Be(info, ip, v2 ? 2 : 1);
            // Steps over a keyword copy. Three UTF-16 units take 2 + (3 + 1) * 2 = 10 bytes under
            // 2.0, where an uncounted terminator follows, and 1 + 3 * 2 = 7 under 1.2.
            ip += (v2 ? 2 : 1) + (len + (v2 ? 1 : 0)) * unit;
        }
        std::uint64_t stored = Be(info, ip, w), decoded = Be(info, ip + w, w);
        ip += 2 * w;
        if (expect) {
            EXPECT_EQ(expect->keyBlockPos.at(b), pos);
        }
        std::string data = Decode(f.substr(pos, stored), decoded);
        pos += stored;
        keySeen += stored;
        d.keyBlockCounts.push_back(count);
        std::size_t dp = 0;
        for (std::uint64_t e = 0; e < count; ++e) {
            d.offsets.push_back(Be(data, dp, w));
            dp += w;
            std::size_t end = dp;
            // Compares whole units, so zero bytes from two neighbouring units are not taken for a
            // terminator: U+0041 U+4E00 is 41 00 00 4E.
            while (end + unit <= data.size() && data.compare(end, unit, std::string(unit, '\0')))
                end += unit;
            d.keywords.push_back(data.substr(dp, end - dp));
            dp = end + unit;
        }
        // The counted entries must use up the block exactly.
        EXPECT_EQ(dp, data.size());
    }
    EXPECT_EQ(ip, info.size());
    EXPECT_EQ(keySeen, keyTotal);
    EXPECT_EQ(d.keywords.size(), entries);

    if (expect) {
        EXPECT_EQ(expect->recordIndexHeaderPos, pos);
    }
    std::uint64_t recordBlocks = Be(f, pos, w), indexSize = Be(f, pos + 2 * w, w);
    EXPECT_EQ(Be(f, pos + w, w), entries);
    EXPECT_EQ(indexSize, recordBlocks * 2 * w);
    // Skips the four numbers of the record index header, the same four in both versions.
    std::size_t index = pos + 4 * w;
    pos = index + indexSize;
    for (std::uint64_t b = 0; b < recordBlocks; ++b) {
        std::uint64_t stored = Be(f, index + 2 * w * b, w);
        std::uint64_t decoded = Be(f, index + 2 * w * b + w, w);
        if (expect) {
            EXPECT_EQ(expect->recordBlockPos.at(b), pos);
        }
        d.recordStream += Decode(f.substr(pos, stored), decoded);
        d.recordBlockDecoded.push_back(decoded);
        pos += stored;
    }
    // The last record block has to end where the file ends, so there are no stray bytes.
    EXPECT_EQ(pos, f.size());
    return d;
}

// Records of a decoded file, by the offsets of its entries (stored order assumed).
std::vector<std::string> Records(const Decoded& d) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < d.offsets.size(); ++i) {
        // A record runs to the next entry's offset, or to the end of the stream for the last, so
        // it includes its terminator.
        std::uint64_t end = i + 1 < d.offsets.size() ? d.offsets[i + 1] : d.recordStream.size();
        out.push_back(d.recordStream.substr(d.offsets[i], end - d.offsets[i]));
    }
    return out;
}

// Makes distinct keywords and records of varying length. The Chinese character gives different
// bytes in each encoding, so a mixed-up encoding would show.
std::vector<MdictEntry> SampleEntries(TextEncoding enc, int count) {
    std::vector<MdictEntry> entries;
    for (int i = 0; i < count; ++i) {
        // Multiples of 3 get no suffix: entry 3 is "字3" and entry 4 is "字4abc".
        std::string word = "字" + std::to_string(i) + (i % 3 ? "abc" : "");
        // The padding runs through lengths below 50; entry 8, for example, gets 56 % 50 = 6
        // letters.
        std::string article = "<b>" + word + "</b> " + std::string(i * 7 % 50, 'x');
        entries.push_back({EncodeText(word, enc), EncodeText(article, enc)});
    }
    return entries;
}

struct Case {
    const char* name;
    int engine;
    TextEncoding encoding;
    int keyInfoCompression, keyCompression, recordCompression;
    bool scramble;
    bool mdd;
};

TEST(MdictWriter, RoundTripsEveryLayout) {
    // The rows vary version, encoding, compression and file kind together. In the 1.2 rows
    // keyInfoCompression has no effect, and the scrambled one of them changes only the header
    // attribute.
    const Case cases[] = {
        {"v20-utf8-zlib", 20, TextEncoding::Utf8, 2, 2, 2, false, false},
        {"v20-gbk-lzo-scrambled", 20, TextEncoding::Gbk, 1, 1, 1, true, false},
        {"v20-utf16-stored-scrambled", 20, TextEncoding::Utf16, 0, 0, 0, true, false},
        {"v20-big5-mixed", 20, TextEncoding::Big5, 2, 0, 1, false, false},
        {"v20-mdd", 20, TextEncoding::Utf16, 2, 2, 0, false, true},
        {"v12-utf8-lzo", 12, TextEncoding::Utf8, 0, 1, 1, false, false},
        {"v12-utf16-zlib", 12, TextEncoding::Utf16, 0, 2, 2, true, false},
        {"v12-mdd", 12, TextEncoding::Utf16, 0, 1, 2, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MdictWriterOptions o;
        o.engineVersion = c.engine;
        o.encoding = c.encoding;
        o.mdd = c.mdd;
        o.keyInfoCompression = c.keyInfoCompression;
        o.keyCompression = c.keyCompression;
        o.recordCompression = c.recordCompression;
        o.scramble = c.scramble;
        // Targets far below the defaults spread 60 entries over several blocks, which the checks
        // for more than 3 blocks confirm.
        o.keyBlockSize = 200;
        o.recordBlockSize = 300;
        auto entries = SampleEntries(c.mdd ? TextEncoding::Utf16 : c.encoding, 60);
        MdictImage image = BuildMdict(entries, o);
        Decoded d = DecodeImage(image.bytes, &image.layout);
        // Stops the test here on a mismatch, because the loop below indexes both lists by the same
        // i.
        ASSERT_EQ(d.keywords.size(), entries.size());
        EXPECT_EQ(d.offsets, image.layout.recordOffsets);
        EXPECT_EQ(d.keyBlockCounts, image.layout.keyBlockEntryCount);
        EXPECT_EQ(d.recordBlockDecoded, image.layout.recordBlockDecodedSize);
        EXPECT_GT(d.keyBlockCounts.size(), 3u);
        EXPECT_GT(d.recordBlockDecoded.size(), 3u);
        std::vector<std::string> records = Records(d);
        // Records of .mdd files get no terminator; the others get one zero unit, which is two
        // bytes in UTF-16.
        std::string terminator(c.mdd ? 0 : (c.encoding == TextEncoding::Utf16 ? 2 : 1), '\0');
        for (std::size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(d.keywords[i], entries[i].keyword);
            EXPECT_EQ(records[i], entries[i].record + terminator);
        }
        // Every record lies within one record block, and no block exceeds its target unless
        // it holds a single record.
        std::uint64_t blockStart = 0;
        std::size_t e = 0;
        for (std::uint64_t size : d.recordBlockDecoded) {
            std::size_t inBlock = 0;
            // Collects the entries whose offset falls inside the current block; e carries on from
            // one block to the next.
            while (e < d.offsets.size() && d.offsets[e] < blockStart + size) {
                EXPECT_LE(d.offsets[e] + records[e].size(), blockStart + size);
                ++e, ++inBlock;
            }
            EXPECT_TRUE(size <= o.recordBlockSize || inBlock == 1);
            blockStart += size;
        }
        // The attribute follows the scramble option in 1.2 images too.
        EXPECT_EQ(d.headerText.find(EncodeText("Encrypted=\"2\"", TextEncoding::Utf16)) !=
                      std::string::npos,
                  c.scramble);
    }
}

TEST(MdictWriter, EmptyAndOversizedEntries) {
    for (int engine : {20, 12}) {
        SCOPED_TRACE(engine);
        MdictWriterOptions o;
        o.engineVersion = engine;
        // With no entries the image still has all its headers, and DecodeImage has to reach the
        // exact end of the file with zero blocks.
        Decoded empty = DecodeImage(BuildMdict({}, o).bytes);
        EXPECT_TRUE(empty.keywords.empty());
        EXPECT_TRUE(empty.recordBlockDecoded.empty());

        // A record larger than the block target gets a block of its own; a 300-byte keyword
        // is clipped in the 1.2 descriptor but kept whole in its key block.
        o.recordBlockSize = 100;
        o.keyBlockEntries = 2;
        std::vector<MdictEntry> entries = {
            {"a", "short"}, {std::string(300, 'k'), std::string(1000, 'r')}, {"c", "x"}};
        MdictImage image = BuildMdict(entries, o);
        Decoded d = DecodeImage(image.bytes, &image.layout);
        EXPECT_EQ(d.keywords.at(1), entries[1].keyword);
        // Each size includes the one-byte terminator: 5 + 1, 1000 + 1 and 1 + 1.
        EXPECT_EQ(d.recordBlockDecoded, (std::vector<std::uint64_t>{6, 1001, 2}));
        // The limit of two entries closes the first key block when the third entry arrives.
        EXPECT_EQ(d.keyBlockCounts, (std::vector<std::uint64_t>{2, 1}));
    }
}

TEST(MdictWriter, StreamWriterMatchesImage) {
    MdictWriterOptions o;
    o.encoding = TextEncoding::Gbk;
    o.scramble = true;
    o.keyBlockSize = 256;
    o.recordBlockSize = 512;
    auto entries = SampleEntries(TextEncoding::Gbk, 200);
    MdictImage image = BuildMdict(entries, o);
    // The process id keeps test runs at the same time from writing to the same file.
    std::string path = (std::filesystem::temp_directory_path() /
                        ("lexivert-writer-" + std::to_string(::getpid()) + ".mdx"))
                           .string();
    MdictLayout layout;
    {
        // The inner scope ends the writer's life before the checks, since it is the destructor
        // that removes the spool file.
        MdictStreamWriter writer(path, o);
        for (const MdictEntry& e : entries)
            writer.Add(e.keyword, e.record);
        layout = writer.Finish();
    }
    EXPECT_FALSE(std::filesystem::exists(path + ".records"));
    EXPECT_EQ(ReadFileBytes(path), image.bytes);
    EXPECT_EQ(layout.recordBlockPos, image.layout.recordBlockPos);
    EXPECT_EQ(layout.keyBlockPos, image.layout.keyBlockPos);
    std::filesystem::remove(path);
}

TEST(MdictWriter, ChecksumFixers) {
    MdictWriterOptions o;
    // Stored records can be edited in place, and FixStoredBlockChecksum needs a type 0 block.
    o.recordCompression = 0;
    MdictImage image = BuildMdict({{"a", "hello"}}, o);
    std::string& f = image.bytes;
    // The payload starts 8 bytes into the block, so this turns "hello" into "Jello".
    f[image.layout.recordBlockPos[0] + 8] = 'J';
    FixStoredBlockChecksum(f, image.layout.recordBlockPos[0],
                           image.layout.recordBlockStoredSize[0]);
    // Offset 6 is the low byte of the second header unit, making "<Dictionary" into "<Xictionary".
    // The decoder does not look at that name, so only the checksum is affected.
    f[6] = 'X';  // in the header text
    FixHeaderChecksum(f);
    Decoded d = DecodeImage(f);
    // The explicit length of 6 keeps the record's terminator in the comparison.
    EXPECT_EQ(d.recordStream, std::string("Jello\0", 6));
    // Only 4 bytes remain from this position, fewer than the 8 asked for.
    EXPECT_THROW(FixStoredBlockChecksum(f, f.size() - 4, 8), std::out_of_range);
}

TEST(MdictWriter, EncodeText) {
    EXPECT_EQ(EncodeText("中文", TextEncoding::Gbk), "\xD6\xD0\xCE\xC4");
    EXPECT_EQ(EncodeText("中文", TextEncoding::Big5), "\xA4\xA4\xA4\xE5");
    // The length is given because the text holds a zero byte; U+4E2D comes out as 2D 4E.
    EXPECT_EQ(EncodeText("a中", TextEncoding::Utf16), std::string("a\0\x2D\x4E", 4));
    EXPECT_EQ(EncodeText("中", TextEncoding::Utf8), "中");
    // The emoji has no GBK code, and the conversion must fail rather than put in a substitute.
    EXPECT_THROW(EncodeText("😀", TextEncoding::Gbk), std::runtime_error);
}

// Builds the same entries as an independently written fixture and compares what both
// files hold once decoded.
TEST(MdictWriter, AgreesWithIndependentFixtures) {
    struct Fixture {
        const char* name;
        TextEncoding encoding;
        int engine, compression;
        bool scramble;
    };
    const Fixture fixtures[] = {
        {"v20-utf8-stored.mdx", TextEncoding::Utf8, 20, 0, false},
        {"v20-gbk-enc2.mdx", TextEncoding::Gbk, 20, 2, true},
        {"v12-utf16-zlib.mdx", TextEncoding::Utf16, 12, 2, false},
    };
    for (const Fixture& fx : fixtures) {
        SCOPED_TRACE(fx.name);
        // LEXIVERT_FIXTURES_DIR is a macro that must be defined when this test is compiled.
        std::string path = std::string(LEXIVERT_FIXTURES_DIR) + "/gen/" + fx.name;
        nlohmann::json j = nlohmann::json::parse(ReadFileBytes(path + ".expected.json"));
        std::vector<MdictEntry> entries;
        // file_order holds indexes into the entries array, in the order the entries are stored.
        // The writer keeps the order it is given, so they are added in that sequence.
        for (int index : j["file_order"]) {
            const auto& e = j["entries"][index];
            entries.push_back({EncodeText(e[0].get<std::string>(), fx.encoding),
                               EncodeText(e[1].get<std::string>(), fx.encoding)});
        }
        MdictWriterOptions o;
        o.engineVersion = fx.engine;
        o.encoding = fx.encoding;
        o.keyInfoCompression = o.keyCompression = o.recordCompression = fx.compression;
        o.scramble = fx.scramble;
        // Taking over the fixture's header text makes the two headers comparable. It also tells
        // DecodeImage the version, encoding and scrambling, so it has to agree with the options
        // set above.
        o.headerOverride = j["header_text"].get<std::string>();
        Decoded theirs = DecodeImage(ReadFileBytes(path));
        Decoded ours = DecodeImage(BuildMdict(entries, o).bytes);
        // Decoded contents are compared rather than raw bytes, so the two files may differ in
        // block division and compressed form.
        EXPECT_EQ(ours.headerText, theirs.headerText);
        EXPECT_EQ(ours.keywords, theirs.keywords);
        EXPECT_EQ(ours.recordStream, theirs.recordStream);
        EXPECT_EQ(ours.offsets, theirs.offsets);
    }
}

}  // namespace
}  // namespace lexivert::testing
