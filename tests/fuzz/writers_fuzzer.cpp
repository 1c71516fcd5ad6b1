// SPDX-License-Identifier: GPL-3.0-or-later
// Builds a small dictionary from the input bytes with the test writer, optionally damages a
// few of its bytes, and converts it into every output form. An undamaged dictionary must
// convert completely: a UTF-8 text file of exactly one line per entry, and a StarDict index
// of every entry in index order whose articles fill the .dict exactly.
//
// Input: a byte of dictionary options, a byte of run options, a byte of block sizes, three
// damage bytes (position and value pairs are taken from them when damage is on), then entries
// separated by 0xFF, each a keyword and an article separated by 0xFE (raw bytes in the
// dictionary's encoding).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "run/run.h"
#include "reader/mdx_reader.h"
#include "tests/support/mdict_writer.h"
#include "text/keyword_sort.h"

namespace {

using namespace lexivert;
using namespace lexivert::testing;

constexpr std::size_t kMaxEntries = 64;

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
    void AppendLog(const std::string& text, LogSeverity severity) override {
        if (severity == LogSeverity::Failure) {
            ++failures;
            lastFailure = text;
        }
    }
    void ShowProgress(bool) override {}
    void ShowProgressText(bool) override {}
    void SetProgressText(const std::string&) override {}
    void SetProgressPos(int) override {}
    void EnableStart(bool) override {}
    void ShowMessage(const std::string&) override {}

    int failures = 0;
    std::string lastFailure;
};

// A scratch directory for the outputs of one input, removed with its content afterwards
// (libFuzzer may end the process without running exit handlers).
class ScratchDir {
  public:
    ScratchDir() {
        m_path = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
        m_path += "/lexivert-writers-fuzz-XXXXXX";
        if (::mkdtemp(m_path.data()) == nullptr) {
            std::abort();
        }
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& Path() const { return m_path; }

  private:
    std::string m_path;
};

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The input file: an in-memory file reached through its /proc path.
std::string WriteInput(std::string_view bytes) {
    static const int fd = ::memfd_create("writers-fuzz", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, 0) != 0) {
        std::abort();
    }
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n =
            ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n <= 0) {
            std::abort();
        }
        done += static_cast<std::size_t>(n);
    }
    return "/proc/self/fd/" + std::to_string(fd);
}

std::vector<MdictEntry> ParseEntries(std::string_view rest, TextEncoding encoding) {
    std::vector<MdictEntry> entries;
    const bool utf16 = encoding == TextEncoding::Utf16;
    for (std::size_t at = 0; at < rest.size() && entries.size() < kMaxEntries;) {
        std::size_t end = rest.find('\xFF', at);
        if (end == std::string_view::npos) {
            end = rest.size();
        }
        const std::string_view entry = rest.substr(at, end - at);
        const std::size_t split = entry.find('\xFE');
        std::string keyword(entry.substr(0, split));
        std::string record(split == std::string_view::npos ? std::string_view()
                                                           : entry.substr(split + 1));
        if (utf16) {
            keyword.resize(keyword.size() & ~std::size_t{1});
            record.resize(record.size() & ~std::size_t{1});
        }
        // A terminator inside a keyword would end it early and shift the key block.
        std::string clean;
        for (std::size_t i = 0; i < keyword.size(); i += utf16 ? 2 : 1) {
            if (utf16 ? (keyword[i] != '\0' || keyword[i + 1] != '\0') : keyword[i] != '\0') {
                clean.append(keyword, i, utf16 ? 2 : 1);
            }
        }
        // A redirect could become a synonym and leave the index; articles here are articles.
        if (!record.empty() && record[0] == '@') {
            record[0] = '?';
        }
        entries.push_back({clean, record});
        at = end + 1;
    }
    return entries;
}

std::size_t Count(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string_view::npos;
         at = text.find(part, at + part.size())) {
        ++n;
    }
    return n;
}

// The index of a StarDict export: every entry once, in index order, articles back to back.
void CheckStarDict(const std::string& base, std::size_t entries) {
    const std::string idx = ReadAll(base + ".idx");
    const std::string dict = ReadAll(base + ".dict");
    Check(ReadAll(base + ".ifo").find("\nwordcount=" + std::to_string(entries) + "\n") !=
          std::string::npos);
    std::size_t count = 0;
    std::uint64_t next = 0;
    std::string_view previous;
    for (std::size_t at = 0; at < idx.size(); ++count) {
        const std::size_t nul = idx.find('\0', at);
        Check(nul != std::string::npos && idx.size() - nul > 8);
        const std::string_view word(idx.data() + at, nul - at);
        Check(count == 0 || !KeywordLess(word, previous));
        previous = word;
        std::uint64_t offset = 0, size = 0;
        for (int k = 1; k <= 4; ++k) {
            offset = offset << 8 | static_cast<unsigned char>(idx[nul + k]);
            size = size << 8 | static_cast<unsigned char>(idx[nul + 4 + k]);
        }
        Check(offset == next);
        next += size;
        at = nul + 9;
    }
    Check(count == entries && next == dict.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 6) {
        return 0;
    }
    const std::uint8_t dictionary = data[0];
    const std::uint8_t run = data[1];
    const std::uint8_t blocks = data[2];
    const std::uint8_t* damage = data + 3;
    static constexpr TextEncoding kEncodings[] = {TextEncoding::Utf8, TextEncoding::Gbk,
                                                  TextEncoding::Big5, TextEncoding::Utf16};
    static constexpr const char* kSheets[] = {
        "", "1\n&lt;b&gt;\n&lt;/b&gt;\n2\n&lt;i&gt;\n&lt;/i&gt;\n",
        "1\r\n&lt;b&gt;\r\n&lt;/b&gt;\r\n2\r\n&lt;i&gt;\r\n&lt;/i&gt;\r\n",
        "x\n(\n)\n3\n&lt;span&gt;\n&lt;/span&gt;\n"};

    MdictWriterOptions writer;
    writer.encoding = kEncodings[dictionary & 3];
    writer.engineVersion = (dictionary & 4) != 0 ? 12 : 20;
    writer.keyCompression = (dictionary >> 3) % 3;
    writer.recordCompression = (dictionary >> 5) % 3;
    writer.terminateRecords = (dictionary & 0x80) == 0;
    writer.styleSheet = kSheets[run & 3];
    writer.keyBlockEntries = blocks & 7;
    writer.recordBlockSize = 8 + (blocks >> 3) * 8;

    const std::vector<MdictEntry> entries = ParseEntries(
        std::string_view(reinterpret_cast<const char*>(data + 6), size - 6), writer.encoding);
    MdictImage image;
    try {
        image = BuildMdict(entries, writer);
    } catch (const std::exception&) {
        return 0;  // options the writer refuses
    }
    const bool damaged = (run & 0x80) != 0;
    if (damaged && !image.bytes.empty()) {
        image.bytes[(damage[0] | damage[1] << 8) % image.bytes.size()] ^=
            static_cast<char>(damage[2] | 1);
    }

    ConvertOptions options;
    options.inputPath = WriteInput(image.bytes);
    if (damaged) {
        // A damaged count can announce millions of entries that each fail; the bound on such
        // work belongs to the reader's own fuzzer, not to this one.
        CMdxReader reader;
        if (!reader.Open(options.inputPath)) {
            return 0;
        }
        if (reader.GetEntryCount() > 4 * kMaxEntries) {
            return 0;
        }
    }
    options.replaceMarkup = (run & 4) != 0;
    options.phonetic = (run & 8) != 0;
    options.tradToSimp = (run & 16) != 0;
    options.simpToTrad = (run & 32) != 0;
    options.bookName = "fuzz";
    const ScratchDir outputs;
    for (const OutputForm form :
         {OutputForm::Utf8Text, OutputForm::StarDict, OutputForm::MdxSource}) {
        options.outputForm = form;
        options.outputPath = outputs.Path() + "/out";
        QuietProgress progress;
        const RunResult result = ConvertWorker(options, progress);
        if (damaged) {
            continue;
        }
        // StarDict readers refuse an empty index, so none is written for no entries.
        if (form == OutputForm::StarDict && entries.empty()) {
            Check(result == RunResult::EndedEarly && progress.failures == 1);
            continue;
        }
        if (result != RunResult::Completed || progress.failures != 0) {
            std::fprintf(stderr, "form %d: %s\n", static_cast<int>(form),
                         progress.lastFailure.c_str());
            __builtin_trap();
        }
        if (form == OutputForm::Utf8Text) {
            // One line per entry: line breaks in keywords and articles are escaped.
            const std::string text = ReadAll(options.outputPath);
            Check(text.rfind("\xEF\xBB\xBF", 0) == 0);
            Check(Count(text, "\r\n") == entries.size());
            Check(Count(text, "\n") == entries.size() && Count(text, "\r") == entries.size());
        } else if (form == OutputForm::StarDict) {
            CheckStarDict(options.outputPath, entries.size());
        }
    }
    return 0;
}
