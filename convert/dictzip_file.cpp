#include "convert/dictzip_file.h"

#include <zlib.h>

#include <cerrno>

namespace lexivert {

namespace {

constexpr std::size_t kCopySlice = std::size_t{1} << 20;

void PutLittleEndian16(std::string& out, std::uint32_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}

void PutLittleEndian32(std::string& out, std::uint32_t value) {
    PutLittleEndian16(out, value & 0xFFFF);
    PutLittleEndian16(out, value >> 16);
}

}  // namespace

struct CDictzipFile::Stream {
    z_stream z{};
    bool open = false;
    ~Stream() {
        if (open) {
            deflateEnd(&z);
        }
    }
};

CDictzipFile::CDictzipFile() = default;
CDictzipFile::~CDictzipFile() = default;

bool CDictzipFile::Create(const std::string& path) {
    m_stream.reset();
    m_pending.clear();
    m_sizes.clear();
    m_nCompressed = 0;
    m_nLength = 0;
    m_nCrc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    if (!m_file.Create(path)) {
        return false;
    }
    auto stream = std::make_unique<Stream>();
    // A raw deflate stream: the gzip header and trailer are written here.
    if (deflateInit2(&stream->z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        m_file.Close();
        return false;
    }
    stream->open = true;
    if (!m_chunks.Create(path)) {
        m_file.Close();
        return false;
    }
    m_stream = std::move(stream);
    m_pending.reserve(kChunkLength);
    return true;
}

void CDictzipFile::Write(std::string_view bytes) {
    if (bytes.size() > kMaxLength - m_nLength) {
        throw CFileException(EFBIG, m_file.GetFilePath());
    }
    m_nLength += bytes.size();
    while (!bytes.empty()) {
        const std::size_t take =
            std::min<std::size_t>(bytes.size(), kChunkLength - m_pending.size());
        m_pending.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (m_pending.size() == kChunkLength) {
            CompressChunk(false);
        }
    }
}

// Runs deflate over all pending input with `flush`, appending the output to m_out.
void CDictzipFile::Deflate(int flush) {
    z_stream& z = m_stream->z;
    z.next_in = reinterpret_cast<Bytef*>(m_pending.data());
    z.avail_in = static_cast<uInt>(m_pending.size());
    char buffer[16384];
    for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        const int result = deflate(&z, flush);
        if (result == Z_STREAM_ERROR) {
            throw CFileException(EIO, m_file.GetFilePath());
        }
        m_out.append(buffer, sizeof buffer - z.avail_out);
        // Done once deflate had room left over: all input taken and the flush complete.
        if (z.avail_out != 0 && z.avail_in == 0) {
            break;
        }
    }
}

void CDictzipFile::CompressChunk(bool last) {
    m_out.clear();
    // An empty file still gets one (empty) chunk: readers refuse a chunk list without one.
    if (!m_pending.empty() || (last && m_sizes.empty())) {
        m_nCrc = static_cast<std::uint32_t>(crc32(m_nCrc,
                                                  reinterpret_cast<const Bytef*>(m_pending.data()),
                                                  static_cast<uInt>(m_pending.size())));
        Deflate(Z_FULL_FLUSH);
        if (m_out.size() > 0xFFFF) {
            throw CFileException(EIO, m_file.GetFilePath());  // kChunkLength rules it out
        }
        m_sizes.push_back(static_cast<std::uint16_t>(m_out.size()));
        m_pending.clear();
    }
    if (last) {
        // The final empty block ends the stream for whole-file readers; it lies after the
        // last chunk, outside every chunk, so chunk readers never meet the stream's end.
        Deflate(Z_FINISH);
    }
    m_chunks.Append(m_out);
    m_nCompressed += m_out.size();
}

void CDictzipFile::Close() {
    if (!m_file.IsOpen()) {
        return;
    }
    CompressChunk(true);
    m_stream.reset();

    std::string header;
    header += "\x1F\x8B\x08\x04";  // gzip, deflate, FEXTRA
    PutLittleEndian32(header, 0);  // no modification time
    header += "\x02\x03";          // best compression, Unix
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
