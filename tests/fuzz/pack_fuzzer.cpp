// SPDX-License-Identifier: GPL-3.0-or-later
// Packs the input bytes as MDX source text and reads the dictionary back. The source parser
// never crashes; when it takes the text, a pack that succeeds holds every entry it parsed,
// in key order; when it refuses the text, so does the pack. For a UTF-8 source the keywords
// and records read back are the parsed ones, byte for byte.
//
// Input: a byte of options (bits 0-1 compression, 2 scramble, 3 case-sensitive keys, 4 no
// key stripping, 5 long keywords, 6 three threads, 7 the source parsed in chunks of 16
// bytes), then the source text.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "formats/mdict/key_order.h"
#include "formats/mdict/pack.h"
#include "formats/mdict/source_text.h"
#include "reader/mdx_reader.h"

namespace {

using namespace lexivert;

// A broken promise: the line is printed, the run ends as a crash.
void Check(bool condition, int line = __builtin_LINE()) {
    if (!condition) {
        std::fprintf(stderr, "check failed at line %d\n", line);
        __builtin_trap();
    }
}

class QuietProgress final : public ConvertProgress {
  public:
    void ClearLog() override {}
    void AppendLog(const std::string&, LogSeverity severity) override {
        failures += severity == LogSeverity::Failure ? 1 : 0;
    }
    void ShowProgress(bool) override {}
    void ShowProgressText(bool) override {}
    void SetProgressText(const std::string&) override {}
    void SetProgressPos(int) override {}
    void EnableStart(bool) override {}
    void ShowMessage(const std::string&) override {}

    int failures = 0;
};

// A scratch directory for one input, removed with its content afterwards.
class ScratchDir {
  public:
    ScratchDir() {
        m_path = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
        m_path += "/lexivert-pack-fuzz-XXXXXX";
        if (::mkdtemp(m_path.data()) == nullptr)
            std::abort();
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string File(const char* name) const { return m_path + "/" + name; }

  private:
    std::string m_path;
};

using Entry = std::pair<std::string, std::string>;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const std::uint8_t flags = data[0];
    ScratchDir dir;
    const std::string source = dir.File("s.txt");
    {
        std::ofstream out(source, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
        Check(static_cast<bool>(out));
    }

    // What the parser makes of the text on its own.
    std::vector<Entry> parsed;
    bool parses = true;
    TextEncoding encoding = TextEncoding::Utf8;
    try {
        CSourceReader reader;
        reader.Open(source, std::nullopt);
        encoding = reader.Encoding();
        SourceEntry entry;
        while (reader.Next(entry)) {
            Check(entry.keywordLine >= 1 && entry.articleLine > entry.keywordLine);
            parsed.emplace_back(entry.keyword, entry.article);
        }
    } catch (const PackError&) {
        parses = false;
    }

    PackOptions pack;
    pack.input = source;
    pack.output = dir.File("s.mdx");
    pack.title = "t";
    constexpr BlockCompression kCompressions[] = {BlockCompression::None, BlockCompression::Lzo,
                                                  BlockCompression::Zlib, BlockCompression::Zlib};
    pack.compression = kCompressions[flags & 3];
    pack.scramble = (flags & 4) != 0;
    pack.keyCaseSensitive = (flags & 8) != 0;
    pack.stripKey = (flags & 16) == 0;
    pack.longKeywords = (flags & 32) != 0;
    pack.threads = (flags & 64) != 0 ? 3 : 1;
    if ((flags & 128) != 0)
        pack.chunkSize = 16;
    QuietProgress progress;
    const bool packed = PackSource(pack, progress, {});
    Check(packed || progress.failures > 0);
    if (!parses) {
        Check(!packed);
        return 0;
    }
    if (!packed)
        return 0;  // a keyword too long, or text the encoding does not take

    CMdxReader reader;
    Check(reader.Open(pack.output));
    Check(reader.GetEntryCount() == parsed.size());
    const KeyRule rule{encoding, pack.keyCaseSensitive, pack.stripKey};
    std::vector<Entry> read;
    std::string previous, key;
    for (std::uint64_t i = 0; i < reader.GetEntryCount(); ++i) {
        std::uint64_t offset = 0;
        const std::string keyword(reader.GetKeywordText(i, offset));
        key.clear();
        AppendOrderKey(keyword, rule, key);
        Check(i == 0 || previous <= key);
        previous = key;
        read.emplace_back(keyword, std::string(reader.GetRecordText(offset)));
    }
    if (encoding != TextEncoding::Utf8)
        return 0;
    // Each record as stored ends with its line break, which the reader gives back.
    for (Entry& entry : parsed)
        entry.second += "\r\n";
    std::sort(parsed.begin(), parsed.end());
    std::sort(read.begin(), read.end());
    Check(parsed == read);
    return 0;
}
