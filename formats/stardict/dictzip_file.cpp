// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/stardict/dictzip_file.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "io/system_error.h"

namespace lexivert {

namespace {

constexpr std::size_t kCopySlice = std::size_t{1} << 20;
constexpr std::size_t kChunksPerThread = 4;  // per batch

// What deflate writes after the last full flush to end the stream: an empty final block
// with fixed codes. It lies outside every chunk, so chunk readers never meet the end.
constexpr std::string_view kFinalBlock("\x03\x00", 2);

void PutLittleEndian16(std::string& out, std::uint32_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}

void PutLittleEndian32(std::string& out, std::uint32_t value) {
    PutLittleEndian16(out, value & 0xFFFF);
    PutLittleEndian16(out, value >> 16);
}

}  // namespace

// A raw deflate stream that is reset for each chunk, so that a chunk depends on nothing
// before it and its bytes do not depend on which thread made them.
struct CDictzipFile::Compressor {
    z_stream z{};
    bool open = false;
    std::vector<std::string> outputs;  // compressed chunks of the batch that fell to it
    bool failed = false;

    ~Compressor() {
        if (open) {
            deflateEnd(&z);
        }
    }
    bool Open() {
        open =
            deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) == Z_OK;
        return open;
    }
    // Deflates one chunk into `out`, ended by a full flush (an empty chunk gives only the
    // flush marker).
    void Compress(const std::string& input, std::string& out) {
        out.clear();
        if (deflateReset(&z) != Z_OK) {
            failed = true;
            return;
        }
        out.resize(deflateBound(&z, input.size()) + 16);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        z.avail_in = static_cast<uInt>(input.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        // The bound leaves room for all of it: one call consumes the input and flushes.
        if (deflate(&z, Z_FULL_FLUSH) != Z_OK || z.avail_in != 0 || z.avail_out == 0) {
            failed = true;
            return;
        }
        out.resize(out.size() - z.avail_out);
    }
};

CDictzipFile::CDictzipFile() = default;
CDictzipFile::~CDictzipFile() = default;

bool CDictzipFile::Create(const std::string& path, COutputSet* outputs, unsigned threads) {
    m_compressors.clear();
    m_batch.clear();
    m_nFilled = 0;
    m_sizes.clear();
    m_nCompressed = 0;
    m_nLength = 0;
    m_nCrc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    m_createError.clear();
    if (!m_file.Create(path, outputs)) {
        return false;
    }
    threads = std::max(threads, 1u);
    for (unsigned k = 0; k < threads; ++k) {
        auto compressor = std::make_unique<Compressor>();
        if (!compressor->Open()) {
            m_createError = SystemErrorText(ENOMEM);
            m_compressors.clear();
            m_file.Close();
            return false;
        }
        m_compressors.push_back(std::move(compressor));
    }
    if (!m_chunks.Create(path)) {
        m_createError = SystemErrorText(errno);
        m_compressors.clear();
        m_file.Close();
        return false;
    }
    m_batch.resize(std::size_t{threads} * kChunksPerThread);
    for (std::string& chunk : m_batch) {
        chunk.reserve(kChunkLength);
    }
    return true;
}

void CDictzipFile::Write(std::string_view bytes) {
    if (bytes.size() > kMaxLength - m_nLength) {
        throw CFileException(EFBIG, m_file.GetFilePath());
    }
    m_nLength += bytes.size();
    m_nCrc = static_cast<std::uint32_t>(
        crc32_z(m_nCrc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
    while (!bytes.empty()) {
        if (m_nFilled == 0 || m_batch[m_nFilled - 1].size() == kChunkLength) {
            if (m_nFilled == m_batch.size()) {
                CompressBatch();
            }
            m_batch[m_nFilled++].clear();
        }
        std::string& chunk = m_batch[m_nFilled - 1];
        const std::size_t take = std::min<std::size_t>(bytes.size(), kChunkLength - chunk.size());
        chunk.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
    }
}

// Compresses the filled chunks of the batch, compressor k taking chunks k, k + n, ..., and
// appends them in order.
void CDictzipFile::CompressBatch() {
    const std::size_t n = std::min(m_compressors.size(), m_nFilled);
    auto work = [this, n](std::size_t k) {
        Compressor& compressor = *m_compressors[k];
        compressor.outputs.resize(kChunksPerThread);
        for (std::size_t c = k, slot = 0; c < m_nFilled; c += n, ++slot) {
            compressor.Compress(m_batch[c], compressor.outputs[slot]);
        }
    };
    {
        std::vector<std::jthread> threads;
        for (std::size_t k = 1; k < n; ++k) {
            threads.emplace_back(work, k);
        }
        work(0);
    }
    for (std::size_t k = 0; k < n; ++k) {
        if (m_compressors[k]->failed) {
            throw CFileException(EIO, m_file.GetFilePath());
        }
    }
    for (std::size_t c = 0; c < m_nFilled; ++c) {
        const std::string& out = m_compressors[c % n]->outputs[c / n];
        if (out.size() > 0xFFFF) {
            throw CFileException(EIO, m_file.GetFilePath());  // kChunkLength rules it out
        }
        m_sizes.push_back(static_cast<std::uint16_t>(out.size()));
        m_chunks.Append(out);
        m_nCompressed += out.size();
    }
    m_nFilled = 0;
}

void CDictzipFile::Close() {
    if (!m_file.IsOpen()) {
        return;
    }
    // An empty file still gets one (empty) chunk: readers refuse a chunk list without one.
    if (m_nFilled == 0 && m_sizes.empty()) {
        m_batch[m_nFilled++].clear();
    }
    if (m_nFilled != 0) {
        CompressBatch();
    }
    m_compressors.clear();
    m_batch.clear();
    m_chunks.Append(kFinalBlock);
    m_nCompressed += kFinalBlock.size();

    std::string header;
    header += "\x1F\x8B\x08\x04";               // gzip, deflate, FEXTRA
    PutLittleEndian32(header, 0);               // no modification time
    header += std::string_view("\x00\x03", 2);  // no extra flags, Unix
    const std::uint32_t count = static_cast<std::uint32_t>(m_sizes.size());
    PutLittleEndian16(header, 10 + 2 * count);  // XLEN
    header += "RA";
    PutLittleEndian16(header, 6 + 2 * count);  // subfield length
    PutLittleEndian16(header, 1);              // version
    PutLittleEndian16(header, kChunkLength);
    PutLittleEndian16(header, count);
    for (const std::uint16_t size : m_sizes) {
        PutLittleEndian16(header, size);
    }
    m_file.Write(header);

    std::string copy;
    for (std::uint64_t at = 0; at < m_nCompressed; at += kCopySlice) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(kCopySlice, m_nCompressed - at));
        m_file.Write(m_chunks.View(at, n, copy));
    }
    m_chunks.Discard();

    std::string trailer;
    PutLittleEndian32(trailer, m_nCrc);
    PutLittleEndian32(trailer, static_cast<std::uint32_t>(m_nLength));
    m_file.Write(trailer);
    m_file.Close();
}

}  // namespace lexivert
