// SPDX-License-Identifier: GPL-3.0-or-later
// MDX source text: a keyword line, the article's lines, a line "</>", entry after entry; in
// UTF-8, UTF-16 (with its byte-order mark), GBK or BIG5. Read line by line from a file of any
// size, and recoded strictly: text that is not valid, or has no form in the target encoding,
// is an error, never a substitute.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "io/large_file.h"
#include "text/text_encoding.h"

namespace lexivert {

// A reason why a pack cannot go on, as the user reads it.
class PackError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Name of an encoding as the messages and the option --encoding spell it.
const char* EncodingLabel(TextEncoding encoding);

// Strict conversion between two encodings (UTF-16 as little-endian bytes).
class CRecoder {
  public:
    CRecoder(TextEncoding from, TextEncoding to);
    ~CRecoder();
    CRecoder(const CRecoder&) = delete;
    CRecoder& operator=(const CRecoder&) = delete;
    enum class Result { Ok, Invalid, Unmappable };
    Result Convert(std::string_view in, std::string& out);
    // The same, appended to `out` (which keeps what it held before, also on failure).
    Result Append(std::string_view in, std::string& out);
    // Whether `in` is valid text of the source encoding (for a conversion to itself).
    Result Check(std::string_view in);

  private:
    TextEncoding m_from, m_to;
    void* m_pFrom = nullptr;  // UConverter*
    void* m_pTo = nullptr;
    std::u16string m_units;
};

struct SourceEntry {
    std::string_view keyword;  // source bytes, without line break
    std::string_view article;  // source bytes, lines joined by their own breaks, no final break
    std::uint64_t keywordLine = 0;  // 1-based line numbers
    std::uint64_t articleLine = 0;
};

// A fault of the source found while parsing: at a line (counted from the first line of
// the piece parsed), or of the file as a whole (line 0).
struct SourceFault {
    std::uint64_t line = 0;
    std::string reason;
    // The user's message, with the line counted from the file's start (`firstLine` being
    // the first line parsed) or the file's path.
    PackError At(std::uint64_t firstLine, const std::string& path) const;
};

// A piece of the source that holds whole entries: it ends just after a line "</>", or at
// the end of the file (`last`), or it is longer than any entry may be.
struct SourceChunk {
    std::uint64_t offset = 0;  // of its first byte in the file
    std::size_t size = 0;
    bool last = false;
    std::unique_ptr<char[]> data;  // its bytes, once read
    std::size_t capacity = 0;
    std::string_view View() const { return {data.get(), size}; }
};

// The entries of one chunk, in order. Thread-safe across chunks: each worker parses its own.
class CChunkParser {
  public:
    // `unit`: 1, or 2 for UTF-16 (little-endian by then).
    CChunkParser(const SourceChunk& chunk, std::size_t unit);
    // The next entry (views into the chunk); false at the end. Throws SourceFault.
    bool Next(SourceEntry& entry);
    // Lines parsed so far (the chunk's line count once Next gave false).
    std::uint64_t Lines() const { return m_nLine; }

  private:
    bool NextLine(std::string_view& line, std::size_t& end);
    bool HasNul(std::string_view line) const;

    std::string_view m_text;
    bool m_bLast;
    std::size_t m_unit;
    std::size_t m_nPos = 0;
    std::uint64_t m_nLine = 0;
};

class CSourceReader {
  public:
    // The longest article accepted, in source bytes.
    static constexpr std::size_t kMaxArticle = std::size_t{8} << 20;
    // The size from which a chunk is cut at its last entry's end.
    static constexpr std::size_t kChunkSize = std::size_t{512} << 10;

    // Opens the source; its encoding comes from a byte-order mark, else `given`, else UTF-8.
    // Throws PackError.
    void Open(const std::string& path, std::optional<TextEncoding> given,
              std::size_t chunkSize = kChunkSize);
    TextEncoding Encoding() const { return m_encoding; }
    std::size_t Unit() const { return m_unit; }
    // The place of the next chunk (cut after the last entry that ends within chunkSize
    // bytes, else after the first that ends beyond), false at the end; the faults in it are
    // left to its parser. Only the bytes around the cut are read here: ReadChunk reads the
    // chunk, on any thread (so the workers read in parallel). Throws CFileException.
    bool NextChunk(SourceChunk& chunk);
    // Reads the bytes of the chunk into its buffer (grown as needed). Throws PackError when
    // the file has become shorter.
    void ReadChunk(SourceChunk& chunk) const;
    // The next entry, parsed on this thread; false at the end. Throws PackError for a
    // malformed source. The views stay valid until the next call.
    bool Next(SourceEntry& entry);
    std::uint64_t Position() const { return m_nNext; }
    // Whether the file's bytes are the text as parsed (not UTF-16 big-endian).
    bool InPlace() const { return !m_bSwap; }
    // `count` bytes of the file at `position`, from any thread. Throws PackError when the
    // file has become shorter.
    void ReadAt(std::uint64_t position, std::size_t count, char* out) const;
    std::uint64_t Size() const { return m_nSize; }

  private:
    std::uint64_t FindCut(std::uint64_t start, std::uint64_t from, std::uint64_t to);

    CLargeFile m_file;
    std::string m_path;
    TextEncoding m_encoding = TextEncoding::Utf8;
    bool m_bSwap = false;  // UTF-16 big-endian, turned little-endian as it is read
    std::size_t m_unit = 1;
    std::size_t m_nChunk = kChunkSize;
    std::string m_probe;  // the bytes read to find a cut
    // A chunk without an entry's end was handed out: nothing after it is read (its parse
    // fails).
    bool m_bOverlong = false;
    std::uint64_t m_nNext = 0;  // where the next chunk starts
    std::uint64_t m_nSize = 0;
    // Of Next: the chunk being parsed, its parser and the line before it.
    SourceChunk m_current;
    std::optional<CChunkParser> m_parser;
    std::uint64_t m_nLineBase = 0;
};

// A whole small text file (style file, description) as UTF-8; its encoding comes from a
// byte-order mark, else `fallback`. Throws PackError.
std::string ReadTextFileUtf8(const std::string& path, TextEncoding fallback, const char* what);

}  // namespace lexivert
