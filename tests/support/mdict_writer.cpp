// SPDX-License-Identifier: GPL-3.0-or-later
// Test-only MDict writer.
#include "tests/support/mdict_writer.h"

#include <lzo/lzo1x.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "reader/mdict_keys.h"
#include "reader/ripemd128.h"

namespace lexivert::testing {
namespace {

// Fixed values of the key-block-info scrambling: the digest input suffix and the first
// chaining byte.
constexpr unsigned char kScrambleKeySuffix[4] = {0x95, 0x36, 0x00, 0x00};
// Takes the place of the previous stored byte for the first data byte, which has none before it.
constexpr unsigned char kScrambleFirstPrev = 0x36;

// Appends the low `bytes` bytes of value, highest first, so PutBe(out, 0x1234, 4) adds 00 00 12
// 34. Higher bits are dropped without notice, so the value has to fit the width.
void PutBe(std::string& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

// Overwrites four bytes that already exist; pos + 3 must lie inside the string, as the indexing is
// unchecked.
void SetBe32(std::string& out, std::size_t pos, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out[pos + i] = static_cast<char>((value >> (8 * (3 - i))) & 0xFF);
    }
}

// Each byte passes through unsigned char, so that one of 0x80 or more is not sign-extended over
// the bytes read before it.
std::uint32_t GetBe32(std::string_view in, std::size_t pos) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v = (v << 8) | static_cast<unsigned char>(in[pos + i]);
    return v;
}

std::uint32_t Adler(std::string_view data) {
    // A null buffer makes adler32 return its start value 1, which is therefore also the sum of
    // empty data.
    uLong a = adler32(0L, Z_NULL, 0);
    // adler32 takes a uInt length; feed large inputs in pieces.
    std::size_t done = 0;
    while (done < data.size()) {
        std::size_t n = std::min<std::size_t>(data.size() - done, 1u << 30);
        a = adler32(a, reinterpret_cast<const Bytef*>(data.data() + done), static_cast<uInt>(n));
        done += n;
    }
    return static_cast<std::uint32_t>(a);
}

std::string CompressZlib(std::string_view data) {
    // `bound` works both ways: it gives compress2 the room available and comes back as the number
    // of bytes written, hence the resize below.
    uLongf bound = compressBound(static_cast<uLong>(data.size()));
    std::string out(bound, '\0');
    int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &bound,
                       reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()),
                       Z_DEFAULT_COMPRESSION);
    if (rc != Z_OK)
        throw std::runtime_error("zlib compression failed");
    out.resize(bound);
    return out;
}

std::string CompressLzo(std::string_view data) {
    // The static runs lzo_init on the first call and keeps the outcome, so after a failed start
    // later calls throw too.
    static const bool initialised = lzo_init() == LZO_E_OK;
    if (!initialised)
        throw std::runtime_error("lzo_init failed");
    std::vector<unsigned char> work(LZO1X_1_MEM_COMPRESS);
    // Data that does not compress grows a little, and lzo1x_1_compress does not check the space it
    // is given. This is LZO's worst case: 1600 input bytes get 1600 + 100 + 67 = 1767.
    std::string out(data.size() + data.size() / 16 + 64 + 3, '\0');
    lzo_uint outLen = out.size();
    int rc = lzo1x_1_compress(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                              reinterpret_cast<unsigned char*>(out.data()), &outLen, work.data());
    if (rc != LZO_E_OK)
        throw std::runtime_error("LZO compression failed");
    out.resize(outLen);
    return out;
}

// One block: compression-type word, Adler-32 of the decoded data (big-endian), data.
std::string MakeBlock(std::string_view decoded, int compression) {
    std::string block;
    // The type sits in the first byte of the word and the other three are zero: type 2 is written
    // as 02 00 00 00.
    PutBe(block, static_cast<std::uint32_t>(compression & 0xFF) << 24, 4);
    PutBe(block, Adler(decoded), 4);
    if (compression == 2) {
        block += CompressZlib(decoded);
    } else if (compression == 1) {
        block += CompressLzo(decoded);
    } else {
        // A type 0 payload is the decoded data itself, which is what lets FixStoredBlockChecksum
        // work from the image alone.
        block.append(decoded);
    }
    return block;
}

// Scrambles the data part of a key-block-info block in place; the key comes from the
// checksum word as it stands in the block.
void ScrambleBlock(std::string& block) {
    unsigned char message[8];
    // These four bytes stay as they are, because the loop below starts at offset 8. The same key
    // can thus be derived again from the scrambled block.
    std::memcpy(message, block.data() + 4, 4);
    std::memcpy(message + 4, kScrambleKeySuffix, 4);
    CRipemd128 digest;
    digest.Add(message, sizeof message);
    std::uint8_t key[16];
    digest.Finish(key);
    unsigned char prev = kScrambleFirstPrev;
    // Adding 8 to i, rather than subtracting it from the unsigned size, keeps the bound from
    // wrapping when the block is shorter than 8 bytes.
    for (std::size_t i = 0; i + 8 < block.size(); ++i) {
        unsigned char t = static_cast<unsigned char>(block[8 + i]) ^ key[i % 16] ^
                          static_cast<unsigned char>(i & 0xFF) ^ prev;
        // Swaps the two halves of the byte. With a first data byte 0x41 and key[0] = 0x10, t is
        // 0x41 ^ 0x10 ^ 0 ^ 0x36 = 0x67, stored as 0x76.
        unsigned char stored = static_cast<unsigned char>((t >> 4) | (t << 4));
        block[8 + i] = static_cast<char>(stored);
        // The chain runs over stored bytes, not plain ones, so whoever undoes it finds each
        // chaining value in the block itself.
        prev = stored;
    }
}

// Converts in two passes, one to measure and one to write. Lengths are cast to int32_t, so the
// text must stay below 2 GiB.
std::u16string Utf8ToUtf16(std::string_view utf8) {
    if (utf8.empty())
        return {};
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    // With no output buffer ICU reports an overflow and sets length to the units needed, so that
    // one error code is the expected result here.
    u_strFromUTF8(nullptr, 0, &length, utf8.data(), static_cast<int32_t>(utf8.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
        throw std::runtime_error("invalid UTF-8 text");
    }
    // ICU functions do nothing when the status already holds a failure, so the overflow from the
    // first pass must be cleared.
    status = U_ZERO_ERROR;
    // There is no room for ICU's own terminator; that yields a warning, which U_FAILURE does not
    // count as a failure.
    std::u16string out(static_cast<std::size_t>(length), u'\0');
    u_strFromUTF8(out.data(), length, &length, utf8.data(), static_cast<int32_t>(utf8.size()),
                  &status);
    if (U_FAILURE(status))
        throw std::runtime_error("invalid UTF-8 text");
    return out;
}

std::string Utf16LeBytes(std::u16string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    // Taking the bytes by value gives low byte first on any host. A character outside the BMP
    // passes through as its two surrogates.
    for (char16_t u : text) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
    return out;
}

const char* EncodingName(TextEncoding encoding) {
    switch (encoding) {
        case TextEncoding::Gbk:
            return "GBK";
        case TextEncoding::Utf8:
            return "UTF-8";
        case TextEncoding::Big5:
            return "BIG5";
        // Leaves the switch for the return below it, which gives every path a result.
        case TextEncoding::Utf16:
            break;
    }
    return "UTF-16";
}

// Returns the header as UTF-16LE bytes whatever the dictionary's own encoding is. The closing zero
// unit is part of the result, so FinishPrefix counts it in the header length and checksum.
std::string HeaderText(const MdictWriterOptions& o) {
    std::string text;
    if (!o.headerOverride.empty()) {
        text = o.headerOverride;
    } else {
        // Only 12 and 20 arrive here, since the Builder constructor refuses other values.
        const char* version = o.engineVersion == 12 ? "1.2" : "2.0";
        text.append(o.mdd ? std::string_view("<Library_Data") : std::string_view("<Dictionary"));
        if (!o.omitEngineVersion) {
            text += std::string(" GeneratedByEngineVersion=\"") + version +
                    "\" RequiredEngineVersion=\"" + version + "\"";
        }
        text += " Encrypted=\"";
        // This sets the attribute text alone. Whether the key-block info is really scrambled
        // depends on o.scramble and the engine version in FinishPrefix, so header and data can be
        // made to disagree.
        text += !o.encryptedValue.empty() ? std::string_view(o.encryptedValue)
                                          : std::string_view(o.scramble ? "2" : "0");
        text += "\"";
        // An .mdd header names no encoding; its keywords are two-byte units whatever o.encoding
        // says.
        if (!o.mdd && !o.omitEncoding) {
            text += std::string(" Encoding=\"") + EncodingName(o.encoding) + "\"";
        }
        text += o.mdd ? " Format=\"\"" : " Format=\"Html\"";
        text += " StyleSheet=\"" + o.styleSheet + "\"";
        if (!o.extraAttributes.empty())
            text += " " + o.extraAttributes;
        text += "/>\r\n";
    }
    std::u16string units = Utf8ToUtf16(text);
    if (units.empty() || units.back() != u'\0')
        units.push_back(u'\0');
    return Utf16LeBytes(units);
}

// Builds the sections in order; record blocks go to a sink (memory or spool file) as they
// fill up, key blocks are kept compressed.
class Builder {
  public:
    // Pass either a spool file or a string as the sink. The options and the sink are kept by
    // reference or pointer, not owned, and must outlive the builder.
    Builder(const MdictWriterOptions& options, std::FILE* spool, std::string* memory)
        : m_o(options), m_spool(spool), m_memory(memory) {
        if (m_o.engineVersion != 20 && m_o.engineVersion != 12) {
            throw std::invalid_argument("engineVersion must be 20 or 12");
        }
        // Bytes per code unit. GBK and Big5 count as 1 although their characters may take two
        // bytes, so their terminator is a single zero byte.
        m_unit = (m_o.mdd || m_o.encoding == TextEncoding::Utf16) ? 2 : 1;
        m_offsetBytes = m_o.engineVersion == 20 ? 8 : 4;
    }

    // Puts one entry into the open record block and the open key block. A block that would grow
    // past its target is flushed first, so an entry is not split between blocks.
    void Add(std::string_view keyword, std::string_view record) {
        if (keyword.size() % m_unit != 0)
            throw std::invalid_argument("odd UTF-16 keyword");
        const bool terminated = !m_o.mdd && m_o.terminateRecords;
        std::size_t recordSize = record.size() + (terminated ? m_unit : 0);
        // The check for an open block lets an oversized record through into a block of its own.
        // With a target of 100, records of 6, 1001 and 2 bytes end up in three blocks.
        if (!m_record.empty() && m_record.size() + recordSize > m_o.recordBlockSize) {
            FlushRecordBlock();
        }
        // The offset counts decoded bytes over all record blocks and does not start again at a
        // flush.
        std::uint64_t offset = m_recordStreamSize;
        m_layout.recordOffsets.push_back(offset);
        m_record.append(record);
        if (terminated)
            m_record.append(m_unit, '\0');
        m_recordStreamSize += recordSize;

        // A key entry is offset, keyword and terminator: "abc" in UTF-8 under engine 2.0 takes 8 +
        // 3 + 1 = 12 bytes.
        std::size_t keySize = m_offsetBytes + keyword.size() + m_unit;
        // A set entry count replaces the size limit altogether. In the size case the first entry
        // of a block is accepted at any length.
        bool full = m_o.keyBlockEntries > 0
                        ? m_keyEntries >= m_o.keyBlockEntries
                        : (m_keyEntries > 0 && m_key.size() + keySize > m_o.keyBlockSize);
        if (full)
            FlushKeyBlock();
        // Both keyword copies are updated after the flush, since FlushKeyBlock still needs those
        // of the block being closed and resets the count that is tested here.
        if (m_keyEntries == 0)
            m_firstKeyword.assign(keyword);
        m_lastKeyword.assign(keyword);
        PutBe(m_key, offset, m_offsetBytes);
        m_key.append(keyword);
        m_key.append(m_unit, '\0');
        ++m_keyEntries;
        ++m_entries;
    }

    // Everything that precedes the record blocks, and the layout (record block positions
    // counted from the start of the image).
    std::string FinishPrefix(MdictLayout& layout) {
        // The open blocks must be closed before anything is written, because the counts and sizes
        // below include them. Without entries there is nothing to flush and both block counts are
        // zero.
        if (!m_record.empty())
            FlushRecordBlock();
        if (m_keyEntries > 0)
            FlushKeyBlock();
        const bool v2 = m_o.engineVersion == 20;
        // Version 1.2 numbers are four bytes wide, and PutBe would cut larger ones silently.
        if (!v2)
            CheckFits32();

        std::string out;
        std::string header = HeaderText(m_o);
        PutBe(out, header.size(), 4);
        out += header;
        std::uint32_t headerSum = Adler(header);
        // The header checksum is stored low byte first, unlike the block checksums, which are
        // big-endian.
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<char>((headerSum >> (8 * i)) & 0xFF));
        m_layout.headerTextSize = header.size();
        m_layout.keyIndexHeaderPos = out.size();

        std::string keyInfo;
        std::uint64_t keyInfoDecoded = m_keyInfo.size();
        if (v2) {
            // Compression comes before scrambling: the checksum word covers the plain descriptors,
            // and ScrambleBlock then takes its key from that word.
            keyInfo = MakeBlock(m_keyInfo, m_o.keyInfoCompression);
            if (m_o.scramble)
                ScrambleBlock(keyInfo);
        } else {
            // Version 1.2 stores the descriptors bare, with no type word, checksum or compression,
            // and o.scramble has no effect on them.
            keyInfo = m_keyInfo;
        }
        std::uint64_t keyBlocksTotal = 0;
        for (const std::string& b : m_keyBlocks)
            keyBlocksTotal += b.size();

        std::string indexHeader;
        int w = m_offsetBytes;
        PutBe(indexHeader, m_keyBlocks.size(), w);
        PutBe(indexHeader, m_entries, w);
        if (v2)
            PutBe(indexHeader, keyInfoDecoded, w);
        PutBe(indexHeader, keyInfo.size(), w);
        PutBe(indexHeader, keyBlocksTotal, w);
        // The argument is evaluated before PutBe appends, so the sum covers exactly the five
        // 8-byte numbers before it.
        if (v2)
            PutBe(indexHeader, Adler(indexHeader), 4);
        if (!m_o.registrationCode.empty()) {
            const auto code = ParseRegistrationCode(m_o.registrationCode);
            if (!code)
                throw std::invalid_argument("registration code is not 32 hex digits");
            // Enciphers the numbers alone, 5 * 8 = 40 bytes or 4 * 4 = 16. The 2.0 checksum behind
            // them stays readable and belongs to the plain numbers.
            Salsa20x8Xor(reinterpret_cast<std::uint8_t*>(indexHeader.data()), v2 ? 40 : 16,
                         RegistrationKey(*code, m_o.registrationUserId));
        }
        out += indexHeader;

        m_layout.keyInfoPos = out.size();
        m_layout.keyInfoStoredSize = keyInfo.size();
        out += keyInfo;
        m_layout.keyBlocksPos = out.size();
        for (const std::string& b : m_keyBlocks) {
            // The prefix starts the image, so out.size() is already the final file position.
            m_layout.keyBlockPos.push_back(out.size());
            m_layout.keyBlockStoredSize.push_back(b.size());
            out += b;
        }
        m_keyBlocks.clear();

        m_layout.recordIndexHeaderPos = out.size();
        std::uint64_t recordTotal = 0;
        for (std::uint64_t s : m_layout.recordBlockStoredSize)
            recordTotal += s;
        PutBe(out, m_layout.recordBlockStoredSize.size(), w);
        PutBe(out, m_entries, w);
        // Size of the index that follows, with two numbers for each block: three blocks under 2.0
        // give 3 * 2 * 8 = 48 bytes.
        PutBe(out, m_layout.recordBlockStoredSize.size() * 2 * w, w);
        PutBe(out, recordTotal, w);
        m_layout.recordIndexPos = out.size();
        for (std::size_t i = 0; i < m_layout.recordBlockStoredSize.size(); ++i) {
            PutBe(out, m_layout.recordBlockStoredSize[i], w);
            PutBe(out, m_layout.recordBlockDecodedSize[i], w);
        }
        m_layout.recordBlocksPos = out.size();
        // The record blocks are not in `out`; their positions hold because the caller appends the
        // sink's contents directly behind this prefix.
        std::uint64_t pos = out.size();
        for (std::uint64_t s : m_layout.recordBlockStoredSize) {
            m_layout.recordBlockPos.push_back(pos);
            pos += s;
        }
        // Moves the layout out of the builder, which is spent after this call.
        layout = std::move(m_layout);
        return out;
    }

  private:
    // Closes the open record block: its bytes go to the sink at once, and its two sizes stay
    // behind for the record index that FinishPrefix writes.
    void FlushRecordBlock() {
        std::string block = MakeBlock(m_record, m_o.recordCompression);
        m_layout.recordBlockStoredSize.push_back(block.size());
        m_layout.recordBlockDecodedSize.push_back(m_record.size());
        if (m_memory) {
            m_memory->append(block);
        } else if (std::fwrite(block.data(), 1, block.size(), m_spool) != block.size()) {
            throw std::runtime_error("cannot write the record spool file");
        }
        m_record.clear();
    }

    // The first/last keyword copies serve no lookup; they are cut to fit the length field.
    std::string_view Clip(std::string_view keyword) const {
        // Version 2.0 has a two-byte length and 1.2 a one-byte length, both counted in units. The
        // limits are 65534 units for single-byte text and 32766 for UTF-16 under 2.0, and 255
        // under 1.2.
        std::size_t maxUnits = m_o.engineVersion == 20 ? 0xFFFF / m_unit - 1 : 0xFF;
        return keyword.substr(0, std::min(keyword.size(), maxUnits * m_unit));
    }

    // The length counts units without the terminator, which only 2.0 writes. In UTF-8 "abc"
    // becomes 00 03 61 62 63 00 under 2.0 and 03 61 62 63 under 1.2.
    void PutKeywordCopy(std::string_view keyword) {
        keyword = Clip(keyword);
        std::size_t units = keyword.size() / m_unit;
        if (m_o.engineVersion == 20) {
            PutBe(m_keyInfo, units, 2);
            m_keyInfo.append(keyword);
            m_keyInfo.append(m_unit, '\0');
        } else {
            PutBe(m_keyInfo, units, 1);
            m_keyInfo.append(keyword);
        }
    }

    // Closes the open key block and appends its descriptor: entry count, first and last keyword,
    // stored size, decoded size. Callers make sure the block has at least one entry.
    void FlushKeyBlock() {
        std::string block = MakeBlock(m_key, m_o.keyCompression);
        PutBe(m_keyInfo, m_keyEntries, m_offsetBytes);
        PutKeywordCopy(m_firstKeyword);
        PutKeywordCopy(m_lastKeyword);
        PutBe(m_keyInfo, block.size(), m_offsetBytes);
        PutBe(m_keyInfo, m_key.size(), m_offsetBytes);
        m_layout.keyBlockEntryCount.push_back(m_keyEntries);
        m_keyBlocks.push_back(std::move(block));
        m_key.clear();
        m_keyEntries = 0;
    }

    void CheckFits32() const {
        constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
        // No record offset exceeds the stream size, so this one comparison covers them all.
        if (m_entries > kMax || m_recordStreamSize > kMax) {
            throw std::length_error("too large for the 32-bit layout");
        }
    }

    const MdictWriterOptions& m_o;
    std::FILE* m_spool;
    std::string* m_memory;
    std::size_t m_unit = 1;
    int m_offsetBytes = 8;
    MdictLayout m_layout;
    std::uint64_t m_entries = 0;
    // Decoded bytes of all records so far, flushed or not; this is the next entry's offset.
    std::uint64_t m_recordStreamSize = 0;
    std::string m_record;  // decoded data of the open record block
    std::string m_key;     // decoded data of the open key block
    std::uint64_t m_keyEntries = 0;
    std::string m_firstKeyword, m_lastKeyword;
    std::string m_keyInfo;                 // key-block descriptors so far
    std::vector<std::string> m_keyBlocks;  // finished key blocks as stored
};

}  // namespace

MdictImage BuildMdict(const std::vector<MdictEntry>& entries, const MdictWriterOptions& options) {
    std::string records;
    Builder builder(options, nullptr, &records);
    for (const MdictEntry& e : entries)
        builder.Add(e.keyword, e.record);
    MdictImage image;
    image.bytes = builder.FinishPrefix(image.layout);
    // FinishPrefix may still flush a last block into `records`, so this has to come after it.
    image.bytes += records;
    return image;
}

struct MdictStreamWriter::Impl {
    Impl(const std::string& p, const MdictWriterOptions& o)
        : path(p), spoolPath(p + ".records"), options(o) {
        // Opened for reading as well, because Finish copies the blocks back out of it.
        spool = std::fopen(spoolPath.c_str(), "w+b");
        if (!spool)
            throw std::runtime_error("cannot create " + spoolPath);
        // The builder refers to the copy of the options held here, so the caller's object may go
        // away.
        builder = std::make_unique<Builder>(options, spool, nullptr);
    }
    ~Impl() {
        if (spool)
            std::fclose(spool);
        // The file is closed before it is removed, which some platforms require.
        std::remove(spoolPath.c_str());
        if (!finished)
            std::remove(path.c_str());
    }

    std::string path, spoolPath;
    MdictWriterOptions options;
    std::FILE* spool = nullptr;
    std::unique_ptr<Builder> builder;
    bool finished = false;
};

MdictStreamWriter::MdictStreamWriter(const std::string& path, const MdictWriterOptions& options)
    : m_pImpl(std::make_unique<Impl>(path, options)) {}

MdictStreamWriter::~MdictStreamWriter() = default;

void MdictStreamWriter::Add(std::string_view keyword, std::string_view record) {
    if (m_pImpl->finished)
        throw std::logic_error("Add after Finish");
    m_pImpl->builder->Add(keyword, record);
}

MdictLayout MdictStreamWriter::Finish() {
    Impl& im = *m_pImpl;
    if (im.finished)
        throw std::logic_error("Finish called twice");
    MdictLayout layout;
    // Must run before the spool is read, as it may write the last record block there.
    std::string prefix = im.builder->FinishPrefix(layout);
    std::FILE* out = std::fopen(im.path.c_str(), "wb");
    if (!out)
        throw std::runtime_error("cannot create " + im.path);
    bool ok = std::fwrite(prefix.data(), 1, prefix.size(), out) == prefix.size();
    // C requires a flush or a seek between writing and reading on the same stream; the seek also
    // returns to the first block.
    ok = ok && std::fflush(im.spool) == 0 && std::fseek(im.spool, 0, SEEK_SET) == 0;
    std::vector<char> buffer(1 << 20);
    while (ok) {
        std::size_t n = std::fread(buffer.data(), 1, buffer.size(), im.spool);
        if (n == 0) {
            // A read of zero bytes means either the end or an error, and ferror tells which.
            ok = !std::ferror(im.spool);
            break;
        }
        ok = std::fwrite(buffer.data(), 1, n, out) == n;
    }
    // fclose stands first so that it runs even after a failure; it can also report writes that
    // were still buffered.
    ok = (std::fclose(out) == 0) && ok;
    if (!ok)
        throw std::runtime_error("cannot write " + im.path);
    // Set only once everything is on disk, so the destructor removes the image if any step above
    // threw.
    im.finished = true;
    return layout;
}

void FixHeaderChecksum(std::string& image) {
    if (image.size() < 4)
        throw std::out_of_range("image too short");
    std::uint64_t n = GetBe32(image, 0);
    // The image must hold the 4-byte length, n bytes of text and the 4-byte checksum.
    if (image.size() < 8 + n)
        throw std::out_of_range("image too short");
    std::uint32_t sum = Adler(std::string_view(image).substr(4, n));
    for (int i = 0; i < 4; ++i)
        image[4 + n + i] = static_cast<char>((sum >> (8 * i)) & 0xFF);
}

void FixStoredBlockChecksum(std::string& image, std::uint64_t blockPos, std::uint64_t storedSize) {
    // The order matters: once blockPos is known to be inside the image, the subtraction cannot
    // wrap, and a size below 8 would wrap in the call below.
    if (storedSize < 8 || blockPos > image.size() || image.size() - blockPos < storedSize) {
        throw std::out_of_range("block outside the image");
    }
    SetBe32(image, blockPos + 4,
            Adler(std::string_view(image).substr(blockPos + 8, storedSize - 8)));
}

void PointRecordsAlternately(MdictImage& image, const std::vector<MdictEntry>& entries,
                             std::size_t first) {
    const MdictLayout& layout = image.layout;
    // Skips the type word and checksum to reach the first key entry.
    std::uint64_t pos = layout.keyBlockPos.at(0) + 8;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i >= first) {
            // Overwrites the 8-byte big-endian offset, so even entries get the record of entry 0
            // and odd ones that of entry 1. The layout keeps the offsets as first written.
            for (int k = 0; k < 8; ++k)
                image.bytes.at(pos + k) =
                    static_cast<char>(layout.recordOffsets.at(i % 2) >> (56 - 8 * k));
        }
        // Steps over offset, keyword and a one-byte terminator, so the image must use a
        // single-byte-unit encoding.
        pos += 8 + entries[i].keyword.size() + 1;
    }
    FixStoredBlockChecksum(image.bytes, layout.keyBlockPos[0], layout.keyBlockStoredSize[0]);
}

std::string EncodeText(std::string_view utf8, TextEncoding encoding) {
    if (encoding == TextEncoding::Utf8)
        return std::string(utf8);
    std::u16string units = Utf8ToUtf16(utf8);
    if (encoding == TextEncoding::Utf16)
        return Utf16LeBytes(units);
    // These are ICU converter names, distinct from the names EncodingName puts into the header.
    const char* name = encoding == TextEncoding::Gbk ? "windows-936-2000" : "windows-950-2000";
    UErrorCode status = U_ZERO_ERROR;
    UConverter* conv = ucnv_open(name, &status);
    if (U_FAILURE(status))
        throw std::runtime_error(std::string("no converter for ") + name);
    // Unmappable characters are an error, not a silent substitution.
    ucnv_setFromUCallBack(conv, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    // Two bytes for each UTF-16 unit are enough in these code pages; the extra one leaves room for
    // a terminator.
    std::string out(units.size() * 2 + 1, '\0');
    int32_t length = ucnv_fromUChars(conv, out.data(), static_cast<int32_t>(out.size()),
                                     units.data(), static_cast<int32_t>(units.size()), &status);
    // Closed before the status is looked at, so the converter is released on failure too.
    ucnv_close(conv);
    if (U_FAILURE(status))
        throw std::runtime_error(std::string("text not encodable as ") + name);
    out.resize(static_cast<std::size_t>(length));
    return out;
}

void WriteFileBytes(const std::string& path, std::string_view bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f)
        throw std::runtime_error("cannot create " + path);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing here brings out errors from buffered data while they can still be checked; the
    // destructor would swallow them.
    f.close();
    if (!f)
        throw std::runtime_error("cannot write " + path);
}

std::string ReadFileBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f)
        throw std::runtime_error("cannot open " + path);
    // The extra parentheses keep this from being parsed as a function declaration.
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (f.bad())
        throw std::runtime_error("cannot read " + path);
    return bytes;
}

}  // namespace lexivert::testing
