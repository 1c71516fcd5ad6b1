// SPDX-License-Identifier: GPL-3.0-or-later
// Engine-2.0 MDict writer: header, keyword index, key blocks, record index, record blocks.
#include "formats/mdict/mdict_writer.h"

#include <libdeflate.h>
#include <lzo/lzo1x.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <stdexcept>

#include "engine/pipeline.h"
#include "io/output_file.h"
#include "reader/ripemd128.h"
#include "text/encoding.h"

namespace lexivert {

namespace {

// The scrambling of the key-block info: the digest's input ends with these four bytes and
// the chain starts with 0x36.
constexpr unsigned char kScrambleKeySuffix[4] = {0x95, 0x36, 0x00, 0x00};
constexpr unsigned char kScrambleFirstPrev = 0x36;
// Whole blocks go through libdeflate (twice as fast as zlib at a level, its streams a little
// smaller, and the same for the same data whatever thread makes them); only a record
// streamed piece by piece uses zlib itself, at its default level.
constexpr int kZlibLevel = Z_DEFAULT_COMPRESSION;
constexpr std::size_t kCopyChunk = std::size_t{1} << 20;
// Compression workers beyond this gain nothing (the entries come from one thread) and each
// holds a compressor of about a megabyte.
constexpr unsigned kMaxWorkers = 32;
// Blocks in flight: at most this many per worker, and at most this many decoded bytes
// beyond the first block (one block is always let through, however large).
constexpr std::size_t kJobsPerWorker = 4;
constexpr std::size_t kWindowBytes = std::size_t{8} << 20;

void PutBe(std::string& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::uint32_t Adler(std::uint32_t start, std::string_view data) {
    return libdeflate_adler32(start, data.data(), data.size());
}

std::uint32_t Adler(std::string_view data) {
    return Adler(1, data);
}

std::string CompressLzo(std::string_view data) {
    static const bool initialised = lzo_init() == LZO_E_OK;
    if (!initialised)
        throw std::runtime_error("lzo_init");
    std::vector<unsigned char> work(LZO1X_1_MEM_COMPRESS);
    std::string out(data.size() + data.size() / 16 + 64 + 3, '\0');
    lzo_uint length = out.size();
    if (lzo1x_1_compress(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         reinterpret_cast<unsigned char*>(out.data()), &length,
                         work.data()) != LZO_E_OK)
        throw std::runtime_error("lzo");
    out.resize(length);
    return out;
}

// The type word and Adler-32 that precede a block's data.
std::string BlockPrefix(BlockCompression compression, std::uint32_t adler) {
    std::string prefix;
    PutBe(prefix, static_cast<std::uint32_t>(compression) << 24, 4);
    PutBe(prefix, adler, 4);
    return prefix;
}

std::string MakeBlock(std::string_view decoded, CBlockCompressor& compressor) {
    std::string stored;
    const std::uint32_t adler = compressor.Compress(decoded, stored);
    return BlockPrefix(compressor.Compression(), adler) + stored;
}

// A key or record block to compress, with what its result needs to be written in order.
struct BlockJob {
    bool key = false;
    std::string decoded;
    // Of a key block: its entry count and first and last index keys.
    std::uint64_t keyEntries = 0;
    std::string firstIndexKey, lastIndexKey;
};
struct BlockResult {
    BlockJob job;
    std::string stored;  // a record block's data; a key block whole, with its prefix
    std::uint32_t adler = 0;
    std::size_t decodedSize = 0;
};

// Scrambles the data of a key-block-info block after its 8-byte prefix, in place.
void ScrambleBlock(std::string& block) {
    unsigned char message[8];
    std::memcpy(message, block.data() + 4, 4);
    std::memcpy(message + 4, kScrambleKeySuffix, 4);
    CRipemd128 digest;
    digest.Add(message, sizeof message);
    std::uint8_t key[16];
    digest.Finish(key);
    unsigned char prev = kScrambleFirstPrev;
    for (std::size_t i = 0; i + 8 < block.size(); ++i) {
        const auto t = static_cast<unsigned char>(static_cast<unsigned char>(block[8 + i]) ^
                                                  key[i % 16] ^ (i & 0xFF) ^ prev);
        const auto stored = static_cast<unsigned char>((t >> 4) | (t << 4));
        block[8 + i] = static_cast<char>(stored);
        prev = stored;
    }
}

std::string Utf16Le(std::u16string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (const char16_t unit : text) {
        out.push_back(static_cast<char>(unit & 0xFF));
        out.push_back(static_cast<char>(unit >> 8));
    }
    return out;
}

const char* EncodingAttribute(TextEncoding encoding) {
    switch (encoding) {
        case TextEncoding::Gbk:
            return "GBK";
        case TextEncoding::Utf8:
            return "UTF-8";
        case TextEncoding::Big5:
            return "BIG5";
        case TextEncoding::Utf16:
            break;
    }
    return "UTF-16";
}

}  // namespace

struct CBlockCompressor::State {
    libdeflate_compressor* deflate = nullptr;
    // The output before it is copied out: never cleared, so not filled with zeros per block.
    std::unique_ptr<char[]> output;
    std::size_t outputSize = 0;
    ~State() { libdeflate_free_compressor(deflate); }
    char* Output(std::size_t size) {
        if (size > outputSize) {
            output = std::make_unique_for_overwrite<char[]>(size);
            outputSize = size;
        }
        return output.get();
    }
};

CBlockCompressor::CBlockCompressor(BlockCompression compression, int level)
    : m_compression(compression),
      m_level(std::clamp(level, kMinLevel, kMaxLevel)),
      m_state(std::make_unique<State>()) {}

CBlockCompressor::~CBlockCompressor() = default;

std::uint32_t CBlockCompressor::Compress(std::string_view decoded, std::string& out) {
    switch (m_compression) {
        case BlockCompression::None:
            out.assign(decoded);
            return Adler(decoded);
        case BlockCompression::Lzo:
            out = CompressLzo(decoded);
            return Adler(decoded);
        case BlockCompression::Zlib:
            break;
    }
    State& st = *m_state;
    if (st.deflate == nullptr) {
        st.deflate = libdeflate_alloc_compressor(m_level);
        if (st.deflate == nullptr)
            throw std::bad_alloc();
    }
    const std::size_t room = libdeflate_zlib_compress_bound(st.deflate, decoded.size());
    char* buffer = st.Output(room);
    const std::size_t size =
        libdeflate_zlib_compress(st.deflate, decoded.data(), decoded.size(), buffer, room);
    if (size < 4)
        throw std::runtime_error("zlib");
    out.assign(buffer, size);
    // The zlib stream ends with the Adler-32 of its data, big-endian: the prefix's checksum.
    std::uint32_t adler = 0;
    for (std::size_t i = size - 4; i < size; ++i)
        adler = (adler << 8) | static_cast<unsigned char>(buffer[i]);
    return adler;
}

std::uint32_t BlockChecksum(std::string_view decoded) {
    return Adler(decoded);
}

std::string StoredBlock(std::string_view decoded, CBlockCompressor& compressor) {
    return MakeBlock(decoded, compressor);
}

std::string EscapeAttribute(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

std::string MdictHeaderText(const MdictWriteOptions& o) {
    auto attribute = [](std::string_view name, std::string_view value) {
        return " " + std::string(name) + "=\"" + EscapeAttribute(value) + "\"";
    };
    const char* yesNo[] = {"No", "Yes"};
    std::string text = o.mdd ? "<Library_Data" : "<Dictionary";
    text += attribute("GeneratedByEngineVersion", "2.0");
    text += attribute("RequiredEngineVersion", "2.0");
    text += attribute("Format", o.mdd ? "" : "Html");
    text += attribute("KeyCaseSensitive", yesNo[o.keyCaseSensitive ? 1 : 0]);
    text += attribute("StripKey", yesNo[!o.mdd && o.stripKey ? 1 : 0]);
    text += attribute("Encrypted", o.scramble ? "2" : "0");
    text += attribute("RegisterBy", "EMail");
    text += attribute("Description", o.description);
    text += attribute("Title", o.title);
    text += attribute("Encoding", o.mdd ? "" : EncodingAttribute(o.encoding));
    text += attribute("CreationDate", o.creationDate);
    if (!o.mdd) {
        text += attribute("Compact", "Yes");
        text += attribute("Compat", "Yes");
        text += attribute("Left2Right", "Yes");
        text += attribute("DataSourceFormat", "106");
        text += attribute("StyleSheet", o.styleSheet);
    }
    return text + "/>";
}

bool StoredWithinDecoded(const std::vector<BlockSize>& blocks) {
    std::uint64_t stored = 0;
    std::uint64_t decoded = 0;
    for (std::size_t k = 0; k + 1 < blocks.size(); ++k) {
        stored += blocks[k].stored;
        decoded += blocks[k].decoded;
        if (stored > decoded)
            return false;
    }
    return true;
}

struct MdictWriter::Impl {
    explicit Impl(MdictWriteOptions o) : options(std::move(o)) {
        unit = (options.mdd || options.encoding == TextEncoding::Utf16) ? 2 : 1;
        headerText = MdictHeaderText(options);
        const unsigned workers = std::clamp(options.threads, 1u, kMaxWorkers);
        for (unsigned k = 0; k < workers; ++k)
            compressors.push_back(
                std::make_unique<CBlockCompressor>(options.compression, options.level));
    }

    // The workers start with the first block to compress (a caller that makes its own
    // blocks needs none).
    COrderedPool<BlockJob, BlockResult>& Pool() {
        if (!pool) {
            const auto workers = static_cast<unsigned>(compressors.size());
            pool.emplace(workers, kJobsPerWorker * workers,
                         [this](BlockJob& job, unsigned worker) { return Run(job, worker); });
        }
        return *pool;
    }

    // On a worker: the job compressed with that worker's compressor.
    BlockResult Run(BlockJob& job, unsigned worker) {
        BlockResult result;
        if (job.key) {
            result.stored = MakeBlock(job.decoded, *compressors[worker]);
        } else {
            result.adler = compressors[worker]->Compress(job.decoded, result.stored);
        }
        // The decoded bytes go now, not when the result is taken.
        result.decodedSize = job.decoded.size();
        job.decoded = std::string();
        result.job = std::move(job);
        return result;
    }

    // Hands a block to the pool, first writing the oldest results while the window is full.
    void Submit(BlockJob job) {
        auto& workers = Pool();
        while (!workers.Empty() &&
               (!workers.CanSubmit() || inFlight + job.decoded.size() > kWindowBytes))
            WriteOldest();
        inFlight += job.decoded.size();
        workers.Submit(std::move(job));
    }

    // Writes the oldest block compressed: a record block to the scratch file, a key block to
    // memory with its entry in the key-block info.
    void WriteOldest() {
        BlockResult r = pool->Take();
        const std::size_t decoded = r.decodedSize;
        inFlight -= decoded;
        if (r.job.key) {
            PutKeyBlock(std::move(r.stored), r.job.keyEntries, decoded, r.job.firstIndexKey,
                        r.job.lastIndexKey);
            return;
        }
        PutRecordBlock(r.stored, r.adler, decoded);
    }

    void PutRecordBlock(std::string_view stored, std::uint32_t adler, std::uint64_t decoded) {
        if (direct) {
            if (blocks.size() == directBlocks)
                throw std::logic_error("MdictWriter: more record blocks than planned");
            output.Write(BlockPrefix(options.compression, adler));
            output.Write(stored);
        } else {
            spool.Append(BlockPrefix(options.compression, adler));
            spool.Append(stored);
        }
        blocks.push_back({stored.size() + 8, decoded});
        storedRecords += stored.size() + 8;
    }

    void Drain() {
        while (pool && !pool->Empty())
            WriteOldest();
    }

    void FlushRecordBlock() {
        if (recordData.empty())
            return;
        BlockJob job;
        job.decoded = std::move(recordData);
        recordData.clear();
        Submit(std::move(job));
    }

    void PutKeyBlock(std::string stored, std::uint64_t count, std::uint64_t decoded,
                     std::string_view first, std::string_view last) {
        PutBe(keyInfo, count, 8);
        PutIndexKey(first);
        PutIndexKey(last);
        PutBe(keyInfo, stored.size(), 8);
        PutBe(keyInfo, decoded, 8);
        keyBlocksStored += stored.size();
        keyBlocks.push_back(std::move(stored));
    }

    // The file up to its record-block index: header, keyword index, key-block info and key
    // blocks.
    void WriteHead(COutputFile& file) {
        std::u16string units = ToWide(kCodePageUtf8, headerText + "\r\n");
        units.push_back(u'\0');
        const std::string header = Utf16Le(units);
        file.WriteBigEndian32(static_cast<std::uint32_t>(header.size()));
        file.Write(header);
        const std::uint32_t headerSum = Adler(header);
        for (int i = 0; i < 4; ++i)
            file.Write(std::string(1, static_cast<char>((headerSum >> (8 * i)) & 0xFF)));

        CBlockCompressor infoCompressor(BlockCompression::Zlib, options.level);
        std::string info = MakeBlock(keyInfo, infoCompressor);
        if (options.scramble)
            ScrambleBlock(info);
        std::string indexHeader;
        PutBe(indexHeader, keyBlocks.size(), 8);
        PutBe(indexHeader, entries, 8);
        PutBe(indexHeader, keyInfo.size(), 8);
        PutBe(indexHeader, info.size(), 8);
        PutBe(indexHeader, keyBlocksStored, 8);
        PutBe(indexHeader, Adler(indexHeader), 4);
        file.Write(indexHeader);
        file.Write(info);
        for (const std::string& block : keyBlocks)
            file.Write(block);
    }

    // The record-block index: counts, then each block's stored and decoded size.
    std::string RecordIndex() const {
        std::string index;
        index.reserve(32 + 16 * blocks.size());
        PutBe(index, blocks.size(), 8);
        PutBe(index, entries, 8);
        PutBe(index, 16 * blocks.size(), 8);
        PutBe(index, storedRecords, 8);
        for (const BlockSize& block : blocks) {
            PutBe(index, block.stored, 8);
            PutBe(index, block.decoded, 8);
        }
        return index;
    }

    void PutIndexKey(std::string_view key) {
        // The length field counts code units; a key is at most 255 bytes, so it fits.
        PutBe(keyInfo, key.size() / unit, 2);
        keyInfo.append(key);
        keyInfo.append(unit, '\0');
    }

    void FlushKeyBlock() {
        if (keyEntries == 0)
            return;
        BlockJob job;
        job.key = true;
        job.decoded = std::move(keyData);
        job.keyEntries = keyEntries;
        job.firstIndexKey = firstIndexKey;
        job.lastIndexKey = lastIndexKey;
        keyData.clear();
        keyEntries = 0;
        Submit(std::move(job));
    }

    void AddKey(std::string_view keyword, std::string_view indexKey, std::uint64_t offset) {
        const std::size_t size = 8 + keyword.size() + unit;
        if (keyEntries > 0 && keyData.size() + size > options.keyBlockSize)
            FlushKeyBlock();
        if (keyEntries == 0)
            firstIndexKey.assign(indexKey);
        lastIndexKey.assign(indexKey);
        PutBe(keyData, offset, 8);
        keyData.append(keyword);
        keyData.append(unit, '\0');
        ++keyEntries;
        ++entries;
    }

    MdictWriteOptions options;
    std::size_t unit = 1;
    std::string headerText;
    CScratchFile spool;
    // The 8-byte prefix of each record block streamed piece by piece (known only at its end,
    // so not in the spool before its data as the others' are), in order.
    std::string streamedPrefixes;
    std::vector<bool> streamed;  // of each record block
    std::vector<BlockSize> blocks;
    std::string recordData;  // decoded data of the open record block
    std::uint64_t recordStream = 0;
    std::uint64_t storedRecords = 0;
    std::string keyData;  // decoded data of the open key block
    std::uint64_t keyEntries = 0;
    std::string firstIndexKey, lastIndexKey;
    std::string keyInfo;
    std::vector<std::string> keyBlocks;
    std::uint64_t keyBlocksStored = 0;
    std::uint64_t entries = 0;
    std::vector<std::unique_ptr<CBlockCompressor>> compressors;  // one per worker
    std::size_t inFlight = 0;             // decoded bytes of the blocks in the pool
    // Record blocks written straight into `output` (BeginRecordBlocks): the place of their
    // index and the count planned.
    bool direct = false;
    COutputFile output;
    std::uint64_t directIndexAt = 0;
    std::uint64_t directBlocks = 0;
    // Last, so that its workers stop before the rest goes.
    std::optional<COrderedPool<BlockJob, BlockResult>> pool;
};

MdictWriter::MdictWriter(MdictWriteOptions options)
    : m_impl(std::make_unique<Impl>(std::move(options))) {}

MdictWriter::~MdictWriter() = default;

void MdictWriter::Begin(const std::string& outputPath) {
    if (!m_impl->spool.Create(outputPath)) {
        const int error = errno;
        throw CFileException(error != 0 ? error : EIO, outputPath);
    }
}

void MdictWriter::Add(std::string_view keyword, std::string_view indexKey,
                      std::string_view record) {
    Impl& im = *m_impl;
    if (!im.recordData.empty() && im.recordData.size() + record.size() > im.options.recordBlockSize)
        im.FlushRecordBlock();
    im.AddKey(keyword, indexKey, im.recordStream);
    im.recordData.append(record);
    im.recordStream += record.size();
    // A record larger than the target stands alone in its block.
    if (im.recordData.size() >= im.options.recordBlockSize)
        im.FlushRecordBlock();
}

std::uint64_t MdictWriter::AddStreamed(
    std::string_view keyword, std::string_view indexKey, std::uint64_t size,
    const std::function<std::size_t(char*, std::size_t)>& read) {
    Impl& im = *m_impl;
    std::string chunk(kCopyChunk, '\0');
    if (size < im.options.recordBlockSize) {
        std::string record;
        for (;;) {
            const std::size_t n = read(chunk.data(), chunk.size());
            if (n == 0)
                break;
            record.append(chunk.data(), n);
        }
        Add(keyword, indexKey, record);
        return record.size();
    }
    // Its own block, compressed as it is read. LZO cannot work piece by piece, so such a
    // block is stored as it is under LZO.
    im.FlushRecordBlock();
    im.Drain();
    im.AddKey(keyword, indexKey, im.recordStream);
    const bool zlib = im.options.compression == BlockCompression::Zlib;
    z_stream z{};
    if (zlib && deflateInit(&z, kZlibLevel) != Z_OK)
        throw std::runtime_error("zlib");
    std::string out(kCopyChunk, '\0');
    std::uint32_t adler = 1;
    std::uint64_t decoded = 0;
    std::uint64_t stored = 0;
    auto emit = [&](std::string_view bytes) {
        im.spool.Append(bytes);
        stored += bytes.size();
    };
    bool end = false;
    while (!end) {
        const std::size_t n = read(chunk.data(), chunk.size());
        end = n == 0;
        const std::string_view piece(chunk.data(), n);
        adler = Adler(adler, piece);
        decoded += n;
        if (!zlib) {
            emit(piece);
            continue;
        }
        z.next_in = reinterpret_cast<Bytef*>(chunk.data());
        z.avail_in = static_cast<uInt>(n);
        int rc = Z_OK;
        do {
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = static_cast<uInt>(out.size());
            rc = deflate(&z, end ? Z_FINISH : Z_NO_FLUSH);
            emit(std::string_view(out.data(), out.size() - z.avail_out));
        } while (z.avail_out == 0 || (end && rc != Z_STREAM_END));
    }
    if (zlib)
        deflateEnd(&z);
    im.streamedPrefixes +=
        BlockPrefix(zlib ? BlockCompression::Zlib : BlockCompression::None, adler);
    im.streamed.resize(im.blocks.size() + 1);
    im.streamed.back() = true;
    im.blocks.push_back({stored + 8, decoded});
    im.storedRecords += stored + 8;
    im.recordStream += decoded;
    return decoded;
}

void MdictWriter::AddKey(std::string_view keyword, std::string_view indexKey,
                         std::uint64_t recordSize) {
    Impl& im = *m_impl;
    im.AddKey(keyword, indexKey, im.recordStream);
    im.recordStream += recordSize;
}

void MdictWriter::AddRecordBlock(std::string_view stored, std::uint32_t adler,
                                 std::uint64_t decodedSize) {
    m_impl->PutRecordBlock(stored, adler, decodedSize);
}

void MdictWriter::AddKeyBlock(std::string_view stored, std::uint64_t entries,
                              std::uint64_t decodedSize, std::string_view firstIndexKey,
                              std::string_view lastIndexKey) {
    m_impl->PutKeyBlock(std::string(stored), entries, decodedSize, firstIndexKey, lastIndexKey);
    m_impl->entries += entries;
}

void MdictWriter::BeginRecordBlocks(const std::string& outputPath, COutputSet* outputs,
                                    std::uint64_t blockCount) {
    Impl& im = *m_impl;
    if (im.direct || im.spool.IsOpen() || im.keyEntries != 0 || !im.blocks.empty())
        throw std::logic_error("MdictWriter: record blocks begun twice or after Begin");
    if (!im.output.Create(outputPath, outputs)) {
        const int error = errno;
        throw CFileException(error != 0 ? error : EACCES, outputPath);
    }
    im.direct = true;
    im.directBlocks = blockCount;
    im.WriteHead(im.output);
    im.directIndexAt = im.output.GetLength();
    // The index's room, filled in by Finish.
    const std::string zeros(std::size_t{1} << 16, '\0');
    for (std::uint64_t left = 32 + 16 * blockCount; left > 0;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
        im.output.Write(zeros.data(), n);
        left -= n;
    }
}

std::uint64_t MdictWriter::EntryCount() const {
    return m_impl->entries;
}

const std::vector<BlockSize>& MdictWriter::RecordBlocks() const {
    return m_impl->blocks;
}

void MdictWriter::Finish(const std::string& outputPath, COutputSet* outputs) {
    Impl& im = *m_impl;
    if (im.direct) {
        if (im.blocks.size() != im.directBlocks)
            throw std::logic_error("MdictWriter: fewer record blocks than planned");
        im.output.WriteAt(im.directIndexAt, im.RecordIndex());
        im.output.Close();
        return;
    }
    im.FlushRecordBlock();
    im.FlushKeyBlock();
    im.Drain();

    COutputFile file;
    if (!file.Create(outputPath, outputs)) {
        const int error = errno;
        throw CFileException(error != 0 ? error : EACCES, outputPath);
    }
    im.WriteHead(file);
    file.Write(im.RecordIndex());
    // The spool holds the record blocks as stored but the prefixes of streamed ones: it is
    // copied in large pieces, from its mapping where it can be mapped.
    std::string copy;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    auto copyOut = [&] {
        while (from < to) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(to - from, kCopyChunk));
            file.Write(im.spool.View(from, n, copy));
            from += n;
        }
    };
    std::size_t streamedBlock = 0;
    for (std::size_t k = 0; k < im.blocks.size(); ++k) {
        if (k < im.streamed.size() && im.streamed[k]) {
            copyOut();
            file.Write(std::string_view(im.streamedPrefixes).substr(8 * streamedBlock++, 8));
            to += im.blocks[k].stored - 8;
        } else {
            to += im.blocks[k].stored;
        }
    }
    copyOut();
    file.Close();
    im.spool.Discard();
}

}  // namespace lexivert
