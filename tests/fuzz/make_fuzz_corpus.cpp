// SPDX-License-Identifier: GPL-3.0-or-later
// Writes a fuzzer's seed corpus into a directory. For the reader: small images from the test
// writer in every layout, encoding and block kind (engine 3.0 and registered files too, and
// the header forms of the larger real files), and the shared fixtures of up to 64 KiB;
// registered seeds use the user ids and codes the fuzzer retries. For the text layer, the
// writers and pack: short inputs in their own layouts (see the
// targets).
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "tests/support/mdict_writer.h"

namespace fs = std::filesystem;
using namespace lexivert;
using namespace lexivert::testing;

namespace {

// Writes images from nested option loops first, then groups of special cases, then copies of
// fixtures, and returns how many files that made. One counter, written, both numbers the writer-N
// names and gives the result, so each write must raise it by one or a later seed takes an earlier
// name. The first loops give 54 images: 36 for version 20 and 18 for version 12.
int ReaderCorpus(const fs::path& out) {
    int written = 0;
    for (int version : {20, 12}) {
        for (TextEncoding encoding : {TextEncoding::Utf8, TextEncoding::Gbk, TextEncoding::Utf16}) {
            for (int compression : {0, 1, 2}) {
                for (bool mdd : {false, true}) {
                    for (bool scramble : {false, true}) {
                        // Scrambling is combined with version 20 only, as it is for the registered
                        // files further down.
                        if (scramble && version == 12)
                            continue;
                        MdictWriterOptions options;
                        options.engineVersion = version;
                        options.encoding = encoding;
                        options.mdd = mdd;
                        options.keyInfoCompression = options.keyCompression =
                            options.recordCompression = compression;
                        options.scramble = scramble;
                        // Both limits are kept tiny so that seven entries cannot fit one block.
                        // The records come to 105 bytes in UTF-8, 15 each, against a record block
                        // size of 48.
                        options.keyBlockEntries = 3;
                        options.recordBlockSize = 48;
                        if (!mdd)
                            options.styleSheet = "1\n<b>\n</b>";
                        std::vector<MdictEntry> entries;
                        for (int i = 0; i < 7; ++i) {
                            const std::string key = "k" + std::to_string(i);
                            const std::string text = "record " + std::to_string(i) + " 中文";
                            // Resource files take UTF-16 keys whatever the encoding loop says,
                            // while their records below are raw bytes that skip EncodeText. Record
                            // i is 5 * i copies of one letter, so the first is empty and the last
                            // is 30 times 'g'.
                            const TextEncoding keyEncoding = mdd ? TextEncoding::Utf16 : encoding;
                            entries.push_back({EncodeText(key, keyEncoding),
                                               mdd ? std::string(i * 5, char('a' + i))
                                                   : EncodeText(text, encoding)});
                        }
                        const MdictImage image = BuildMdict(entries, options);
                        WriteFileBytes((out / ("writer-" + std::to_string(written++))).string(),
                                       image.bytes);
                    }
                }
            }
        }
    }
    // The same seven entries without any EncodeText call, which is why the callers below leave the
    // encoding option unset. Resource keys become paths here, such as /k0.bin.
    auto entriesOf = [](bool mdd) {
        std::vector<MdictEntry> entries;
        for (int i = 0; i < 7; ++i) {
            const std::string key = "k" + std::to_string(i);
            entries.push_back(
                {mdd ? "/" + key + ".bin" : key, mdd ? std::string(i * 5, char('a' + i))
                                                     : "record " + std::to_string(i) + " 中文"});
        }
        return entries;
    };
    // Captures written by reference, so the numbering goes on from the loops above and the first
    // file written here is writer-54.
    auto write = [&](const std::string& bytes) {
        WriteFileBytes((out / ("writer-" + std::to_string(written++))).string(), bytes);
    };
    for (bool mdd : {false, true}) {
        for (int compression : {0, 1, 2}) {
            for (bool registered : {false, true}) {
                Mdict3Options options;
                options.mdd = mdd;
                options.keyCompression = options.recordCompression = compression;
                options.keyBlockEntries = 3;
                options.recordBlockSize = 48;
                if (registered) {
                    // This pair must stay equal to the one the reader fuzzer tries last. If they
                    // differ, its retries fail on these seeds and nothing beyond opening them is
                    // exercised.
                    options.registrationUserId = "pzyyll@gmail.com";
                    options.registrationCode = "366BC489F522542A8976ED39060E7D87";
                }
                write(BuildMdict3(entriesOf(mdd), options).bytes);
            }
        }
    }
    // Engine 2.0 and 1.2 registered files with their code in the header.
    for (int version : {20, 12}) {
        for (const char* encrypted : {"1", "3"}) {
            MdictWriterOptions options;
            options.engineVersion = version;
            options.encryptedValue = encrypted;
            // With version 12 the value "3" still goes into the options, but scrambling stays off.
            options.scramble = version == 20 && encrypted[0] == '3';
            options.registrationUserId = "example@example.com";
            options.registrationCode = "7EBEEE4D255C819859D9362BA80FF096";
            // The fuzzer prefers the code it finds in the header and pairs it with the user id set
            // above, so RegCode here has to match registrationCode.
            options.extraAttributes =
                "RegisterBy=\"EMail\" RegCode=\"7EBEEE4D255C819859D9362BA80FF096\"";
            options.keyBlockEntries = 3;
            options.recordBlockSize = 48;
            std::vector<MdictEntry> entries = entriesOf(false);
            write(BuildMdict(entries, options).bytes);
        }
    }
    // Headers as other makers write them, in small images: the real files that show them
    // (knifer-webx.mdx: Encoding="utf8"; knifer-libai.mdx: a byte-order mark before the text)
    // are larger than the seeds taken whole below.
    for (const char* header :
         {"<Dictionary GeneratedByEngineVersion=\"2.0\" RequiredEngineVersion=\"2.0\" PLOD=\"1\" "
          "Encrypted=\"0\" Encoding=\"utf8\" Format=\"Html\" KeyCaseSensitive=\"Yes\" "
          "Title=\"\" StyleSheet=\"\"/>",
          "\xEF\xBB\xBF<Dictionary GeneratedByEngineVersion=\"2.0\" RequiredEngineVersion=\"2.0\" "
          "Encrypted=\"0\" Encoding=\"UTF-8\" StripKey=\"Yes\" StyleSheet=\"1\n<b>\n</b>\"/>\r\n",
          "<Dictionary GeneratedByEngineVersion=\"2.0\" Encoding=\"utf-8\"/>\r\n"}) {
        MdictWriterOptions options;
        // All three headers name UTF-8 in some spelling, which agrees with the unconverted bytes
        // entriesOf returns.
        options.headerOverride = header;
        options.keyCompression = options.recordCompression = 1;  // LZO, as knifer-webx.mdx
        options.keyBlockEntries = 3;
        options.recordBlockSize = 48;
        write(BuildMdict(entriesOf(false), options).bytes);
    }
    // Shared fixtures whole, up to the fuzzer's input size (run-fuzz: -max_len=65536); the
    // registered writemdict files open with the codes the fuzzer retries.
    const fs::path fixtures = LEXIVERT_FIXTURES_DIR;
    for (const char* sub : {"gen", "real"}) {
        // With the error code, a folder that is missing or cannot be opened gives an empty loop
        // instead of an exception. The size query and the copy below take no error code and still
        // throw.
        std::error_code error;
        for (const auto& item : fs::directory_iterator(fixtures / sub, error)) {
            const auto ext = item.path().extension();
            // The extension is tested first, so the size is asked only of dictionary files. The
            // limit is inclusive: 65536 bytes is taken, 65537 is not.
            if ((ext != ".mdx" && ext != ".mdd") || item.file_size() > 64 * 1024)
                continue;
            // The folder name in front keeps files of the same name in gen and real apart.
            // Overwriting lets the tool run again on the same directory, where the copy would
            // otherwise throw.
            fs::copy_file(item.path(),
                          out / (std::string(sub) + "-" + item.path().filename().string()),
                          fs::copy_options::overwrite_existing);
            ++written;
        }
    }
    return written;
}

// Flags, the sheet's length in two bytes, the sheet, the article.
std::string TextInput(std::uint8_t flags, const std::string& sheet, const std::string& article) {
    std::string input(1, static_cast<char>(flags));
    // The low byte goes first, because the text fuzzer reads data[1] | data[2] << 8. A sheet of
    // 300 bytes gives 0x2C, 0x01. Two bytes hold at most 65535, and the fuzzer itself cuts the
    // sheet at 2048.
    input += static_cast<char>(sheet.size() & 0xFF);
    input += static_cast<char>(sheet.size() >> 8);
    return input + sheet + article;
}

int TextCorpus(const fs::path& out) {
    // Each style is three lines: code, opening markup, closing markup. The fuzzer pastes the sheet
    // into a quoted attribute as it stands, so the markup is written with entities and must not
    // contain a double quote.
    const std::string sheet = "1\n&lt;b&gt;\n&lt;/b&gt;\n2\n&lt;i&gt;\n&lt;/i&gt;\n";
    const std::string crlfSheet = "1\r\n&lt;b&gt;\r\n&lt;/b&gt;\r\n2\r\n(\r\n)\r\n";
    // Codes 1 and 2 are in the sheets, 9 is not, and the last backtick opens a code that never
    // closes. The bytes A2 FE are not valid UTF-8.
    const std::string article =
        "`1`a`2`b`9`c`1` <a href=\"entry://#x\">x</a> <a HREF=\"ENTRY://w/\">w</a> "
        "<font face=\"Kingsoft Phonetic Plain, Tahoma\">5AB\\</font>\r\n\\ \xA2\xFE 中文`";
    const std::string header =
        EncodeText("<Dictionary StyleSheet=\"" + sheet + "\" Title=\"t\"/>", TextEncoding::Utf16);
    // Flag bits as the text fuzzer reads them: 1 takes the sheet as a whole UTF-16 header, 2
    // escapes, 4 turns on the phonetic pass, 8 and 16 set the two script options. The last input
    // is for the keyword order, which splits the article at line feeds: it has pairs differing
    // only in case and an empty line.
    const std::string inputs[] = {
        TextInput(0, sheet, article),
        TextInput(2 | 4, crlfSheet, article),
        TextInput(1 | 2, header, article),
        TextInput(8, "", EncodeText("漢字，中文。", TextEncoding::Big5)),
        TextInput(16, "", EncodeText("汉字，中文。", TextEncoding::Gbk)),
        TextInput(0, "", EncodeText("漢字", TextEncoding::Utf16)),
        TextInput(0, "", "apple\nApple\n_x\n[y\n\xC3\xA9\n\xC3\x89\n\napple-pie"),
    };
    int written = 0;
    for (const std::string& input : inputs) {
        WriteFileBytes((out / ("text-" + std::to_string(written++))).string(), input);
    }
    return written;
}

// The text in `encoding`, or its UTF-8 bytes where the encoding lacks a character.
std::string Encoded(const std::string& utf8, TextEncoding encoding) {
    // The fallback covers the whole string, not just the character that failed. Big5 has no
    // simplified 汉, for example, so that keyword goes in as UTF-8.
    try {
        return EncodeText(utf8, encoding);
    } catch (const std::exception&) {
        return utf8;
    }
}

int WritersCorpus(const fs::path& out) {
    // Dictionary options: encoding in the low two bits (UTF-8, GBK, BIG5, UTF-16).
    const struct {
        // The three numbers are written out in this order as the first bytes of the input. The
        // encoding field repeats the low two bits of the first one, so change them together: 0x01
        // | 1 << 3 | 1 << 5 is 0x29, whose low bits are 1, GBK.
        std::uint8_t dictionary, run, blocks;
        TextEncoding encoding;
    } kinds[] = {
        {0x00 | 2 << 3 | 2 << 5, 1 | 4 | 8, 0x21, TextEncoding::Utf8},
        {0x80 | 0 << 3 | 0 << 5, 2 | 4, 0x09, TextEncoding::Utf8},  // records without terminators
        {0x01 | 1 << 3 | 1 << 5, 3 | 4 | 32, 0x12, TextEncoding::Gbk},
        {0x02 | 0x04, 1 | 4 | 16, 0x40, TextEncoding::Big5},  // engine 1.2
        {0x03 | 2 << 3, 1 | 4, 0x0B, TextEncoding::Utf16},
        {0x00, 0x80 | 1 | 4, 0x11, TextEncoding::Utf8},  // one byte damaged
    };
    // Chosen for edge cases: keywords that differ only in case, a line break and a tab inside a
    // keyword, an empty keyword, an empty text, and style codes beside plain markup.
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"apple", "`1`apple`2` a fruit <a href=\"entry://pear/\">pear</a>\r\nnext line"},
        {"Apple", "<a href=\"entry://#sec\">top</a>`9`\\"},
        {"line\nbreak", "tab\there"},
        {"tab\tkey", "`x`unknown"},
        {"", "empty keyword"},
        {"empty", ""},
        {"汉字", "<font face=\"Kingsoft Phonetic Plain, Tahoma\">5AIN</font>"},
    };
    int written = 0;
    for (const auto& kind : kinds) {
        std::string input;
        input += static_cast<char>(kind.dictionary);
        input += static_cast<char>(kind.run);
        input += static_cast<char>(kind.blocks);
        // The explicit length is needed because the middle byte is zero; without it the string
        // would end after the first byte.
        input += std::string("\x40\x00\x55", 3);
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            // 0xFF stands between pairs only, not before the first or after the last, and 0xFE
            // parts a keyword from its text.
            if (i != 0) {
                input += '\xFF';
            }
            input += Encoded(pairs[i].first, kind.encoding) + '\xFE' +
                     Encoded(pairs[i].second, kind.encoding);
        }
        WriteFileBytes((out / ("writers-" + std::to_string(written++))).string(), input);
    }
    return written;
}

int PackCorpus(const fs::path& out) {
    // An options byte (see pack_fuzzer.cpp), then source text.
    const std::string entries =
        "apple\r\n<b>apple</b> a fruit\r\n</>\r\nApple\r\n@@@LINK=apple\r\n</>\r\n"
        "pear\nfirst\nsecond\n</>\n汉字\r\n中文\r\n</>\r\n-x-\r\n\r\n</>\r\n";
    // By the pack fuzzer's bits, 0x02 is zlib, 0x05 | 64 is LZO with scrambling and three threads,
    // 0x18 is uncompressed with case-sensitive, unstripped keys, and 0x22 is zlib with long
    // keywords, here one of 300 bytes. The rest vary the source: byte-order marks, GBK without a
    // mark, an entry with no end line, an empty keyword.
    const std::string inputs[] = {
        std::string(1, '\x02') + entries,
        std::string(1, '\x05' | 64) + entries,
        std::string(1, '\x18') + entries,
        std::string(1, '\x22') + std::string(300, 'k') + "\r\nlong\r\n</>\r\n",
        std::string(1, '\x02') + "\xEF\xBB\xBF" + entries,
        std::string(1, '\x02') + "\xFF\xFE" + EncodeText("a\r\nb\r\n</>\r\n", TextEncoding::Utf16),
        std::string(1, '\x02') + EncodeText("汉字\r\n中文\r\n</>\r\n", TextEncoding::Gbk),
        std::string(1, '\x02') + "no end\r\nline\r\n",
        std::string(1, '\x02') + "\r\nempty keyword\r\n</>\r\n",
    };
    int written = 0;
    for (const std::string& input : inputs)
        WriteFileBytes((out / ("pack-" + std::to_string(written++))).string(), input);
    return written;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string kind = argc == 3 ? argv[2] : "reader";
    // The count is checked before argv[1] is used below. With a wrong count kind falls back to
    // "reader", so the name test alone would let it through.
    if ((argc != 2 && argc != 3) ||
        (kind != "reader" && kind != "text" && kind != "writers" && kind != "pack")) {
        std::cerr << "usage: make_fuzz_corpus DIR [reader|text|writers|pack]\n";
        return 2;
    }
    const fs::path out = argv[1];
    // An existing directory is accepted; a failure throws and ends the program.
    fs::create_directories(out);
    // The last branch takes whatever is left, so a new kind must be added both here and in the
    // test above, or it would be refused or get the reader seeds.
    const int written = kind == "text"      ? TextCorpus(out)
                        : kind == "writers" ? WritersCorpus(out)
                        : kind == "pack"    ? PackCorpus(out)
                                            : ReaderCorpus(out);
    std::cout << written << " seed files in " << out.string() << "\n";
    return 0;
}
