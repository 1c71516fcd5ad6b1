// Writes the fuzzer's seed corpus into a directory: small images from the test writer in
// every layout, encoding and block kind (engine 3.0 and registered files too), and the shared
// fixtures of up to 64 KiB. Registered seeds use the user ids and codes the fuzzer retries.
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "tests/support/mdict_writer.h"

namespace fs = std::filesystem;
using namespace lexivert;
using namespace lexivert::testing;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make_fuzz_corpus DIR\n";
        return 2;
    }
    const fs::path out = argv[1];
    fs::create_directories(out);
    int written = 0;
    for (int version : {20, 12}) {
        for (TextEncoding encoding : {TextEncoding::Utf8, TextEncoding::Gbk, TextEncoding::Utf16}) {
            for (int compression : {0, 1, 2}) {
                for (bool mdd : {false, true}) {
                    for (bool scramble : {false, true}) {
                        if (scramble && version == 12)
                            continue;
                        MdictWriterOptions options;
                        options.engineVersion = version;
                        options.encoding = encoding;
                        options.mdd = mdd;
                        options.keyInfoCompression = options.keyCompression =
                            options.recordCompression = compression;
                        options.scramble = scramble;
                        options.keyBlockEntries = 3;
                        options.recordBlockSize = 48;
                        if (!mdd)
                            options.styleSheet = "1\n<b>\n</b>";
                        std::vector<MdictEntry> entries;
                        for (int i = 0; i < 7; ++i) {
                            const std::string key = "k" + std::to_string(i);
                            const std::string text = "record " + std::to_string(i) + " 中文";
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
            options.scramble = version == 20 && encrypted[0] == '3';
            options.registrationUserId = "example@example.com";
            options.registrationCode = "7EBEEE4D255C819859D9362BA80FF096";
            options.extraAttributes =
                "RegisterBy=\"EMail\" RegCode=\"7EBEEE4D255C819859D9362BA80FF096\"";
            options.keyBlockEntries = 3;
            options.recordBlockSize = 48;
            std::vector<MdictEntry> entries = entriesOf(false);
            write(BuildMdict(entries, options).bytes);
        }
    }
    const fs::path fixtures = LEXIVERT_FIXTURES_DIR;
    for (const char* sub : {"gen", "real"}) {
        std::error_code error;
        for (const auto& item : fs::directory_iterator(fixtures / sub, error)) {
            const auto ext = item.path().extension();
            if ((ext != ".mdx" && ext != ".mdd") || item.file_size() > 64 * 1024)
                continue;
            fs::copy_file(item.path(),
                          out / (std::string(sub) + "-" + item.path().filename().string()),
                          fs::copy_options::overwrite_existing);
            ++written;
        }
    }
    std::cout << written << " seed files in " << out.string() << "\n";
    return 0;
}
