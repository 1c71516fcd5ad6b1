// SPDX-License-Identifier: GPL-3.0-or-later
// MDX source text: a keyword line, the article's lines, a line "</>", entry after entry; in
// UTF-8, UTF-16 (with its byte-order mark), GBK or BIG5. Read line by line from a file of any
// size, and recoded strictly: text that is not valid, or has no form in the target encoding,
// is an error, never a substitute.
#pragma once

#include <cstdint>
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

  private:
    TextEncoding m_from, m_to;
    void* m_pFrom = nullptr;  // UConverter*
    void* m_pTo = nullptr;
    std::u16string m_units;
};

struct SourceEntry {
    std::string keyword;  // source bytes, without line break
    std::string article;  // source bytes, lines joined by their own breaks, no final break
    std::uint64_t keywordLine = 0;  // 1-based line numbers
    std::uint64_t articleLine = 0;
};

class CSourceReader {
  public:
    // The longest article accepted, in source bytes.
    static constexpr std::size_t kMaxArticle = std::size_t{8} << 20;

    // Opens the source; its encoding comes from a byte-order mark, else `given`, else UTF-8.
    // Throws PackError.
    void Open(const std::string& path, std::optional<TextEncoding> given);
    TextEncoding Encoding() const { return m_encoding; }
    // The next entry; false at the end. Throws PackError for a malformed source.
    bool Next(SourceEntry& entry);
    std::uint64_t Position() const { return m_nConsumed; }
    std::uint64_t Size() const { return m_nSize; }

  private:
    bool ReadLine(std::string& line, std::string& lineBreak);
    bool Fill();

    CLargeFile m_file;
    std::string m_path;
    TextEncoding m_encoding = TextEncoding::Utf8;
    bool m_bSwap = false;  // UTF-16 big-endian, turned little-endian as it is read
    std::size_t m_unit = 1;
    std::string m_buffer;
    std::size_t m_nPos = 0;
    bool m_bEof = false;
    std::uint64_t m_nLine = 0;
    std::uint64_t m_nConsumed = 0;
    std::uint64_t m_nSize = 0;
};

// A whole small text file (style file, description) as UTF-8; its encoding comes from a
// byte-order mark, else `fallback`. Throws PackError.
std::string ReadTextFileUtf8(const std::string& path, TextEncoding fallback, const char* what);

}  // namespace lexivert
