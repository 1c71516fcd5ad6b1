// SPDX-License-Identifier: GPL-3.0-or-later
// lexivert-bench-floor FILE: the cost of decoding a dictionary once. Reads the header and the
// keyword-index header, skips the key blocks, reads the record-block index and inflates every
// record block once into a reused buffer, writing nothing. Prints the byte counts and the
// seconds taken.
#include <lzo/lzo1x.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Largest block accepted: a block is held in memory whole.
constexpr std::uint64_t kMaxBlock = 256ull << 20;

class File {
  public:
    explicit File(const char* path) : m_f(std::fopen(path, "rb")) {
        if (!m_f)
            throw std::runtime_error(std::string("cannot open ") + path);
        if (std::fseek(m_f, 0, SEEK_END) != 0)
            throw std::runtime_error("cannot seek");
        long size = std::ftell(m_f);
        if (size < 0)
            throw std::runtime_error("cannot tell the file size");
        m_size = static_cast<std::uint64_t>(size);
        std::rewind(m_f);
    }
    ~File() { std::fclose(m_f); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    std::uint64_t Size() const { return m_size; }
    std::uint64_t Pos() const { return m_pos; }

    void Read(void* out, std::uint64_t n) {
        if (n > m_size - m_pos || std::fread(out, 1, n, m_f) != n) {
            throw std::runtime_error("file is truncated");
        }
        m_pos += n;
    }
    void Skip(std::uint64_t n) {
        if (n > m_size - m_pos)
            throw std::runtime_error("file is truncated");
        m_pos += n;
        if (fseeko(m_f, static_cast<off_t>(m_pos), SEEK_SET) != 0) {
            throw std::runtime_error("cannot seek");
        }
    }
    std::uint64_t Be(int bytes) {
        unsigned char b[8];
        Read(b, bytes);
        std::uint64_t v = 0;
        for (int i = 0; i < bytes; ++i)
            v = (v << 8) | b[i];
        return v;
    }

  private:
    std::FILE* m_f;
    std::uint64_t m_size = 0;
    std::uint64_t m_pos = 0;
};

bool HeaderHas(const std::vector<unsigned char>& header, const char* ascii) {
    std::vector<unsigned char> wide;
    for (const char* p = ascii; *p; ++p) {
        wide.push_back(static_cast<unsigned char>(*p));
        wide.push_back(0);
    }
    for (std::size_t i = 0; i + wide.size() <= header.size(); i += 2) {
        if (std::memcmp(header.data() + i, wide.data(), wide.size()) == 0)
            return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: lexivert-bench-floor FILE\n");
        return 64;
    }
    try {
        auto start = std::chrono::steady_clock::now();
        File f(argv[1]);
        std::uint64_t headerSize = f.Be(4);
        if (headerSize > f.Size())
            throw std::runtime_error("header size beyond the file");
        std::vector<unsigned char> header(headerSize);
        f.Read(header.data(), headerSize);
        f.Skip(4);
        const bool v2 = HeaderHas(header, "RequiredEngineVersion=\"2.0\"");
        const int w = v2 ? 8 : 4;

        f.Skip(2 * w);  // key blocks, entries
        if (v2)
            f.Skip(8);  // decoded size of the key-block info
        std::uint64_t keyInfoSize = f.Be(w), keyBlocksSize = f.Be(w);
        if (v2)
            f.Skip(4);
        f.Skip(keyInfoSize);
        f.Skip(keyBlocksSize);

        std::uint64_t blocks = f.Be(w);
        f.Skip(w);
        std::uint64_t indexSize = f.Be(w);
        f.Skip(w);
        if (indexSize / (2 * w) != blocks || indexSize % (2 * w) != 0 ||
            indexSize > f.Size() - f.Pos()) {
            throw std::runtime_error("damaged record-block index");
        }
        std::vector<std::uint64_t> sizes(2 * blocks);
        for (auto& s : sizes)
            s = f.Be(w);

        std::vector<unsigned char> in, out;
        std::uint64_t storedTotal = 0, decodedTotal = 0;
        for (std::uint64_t b = 0; b < blocks; ++b) {
            std::uint64_t stored = sizes[2 * b], decoded = sizes[2 * b + 1];
            if (stored < 8 || stored > kMaxBlock || decoded > kMaxBlock) {
                throw std::runtime_error("record block " + std::to_string(b) + " too large");
            }
            if (in.size() < stored)
                in.resize(stored);
            if (out.size() < decoded)
                out.resize(decoded);
            f.Read(in.data(), stored);
            std::uint64_t produced = 0;
            if (in[0] == 2) {
                uLongf n = decoded;
                if (uncompress(out.data(), &n, in.data() + 8, stored - 8) != Z_OK) {
                    throw std::runtime_error("record block " + std::to_string(b) + " damaged");
                }
                produced = n;
            } else if (in[0] == 1) {
                lzo_uint n = decoded;
                if (lzo1x_decompress_safe(in.data() + 8, stored - 8, out.data(), &n, nullptr) !=
                    LZO_E_OK) {
                    throw std::runtime_error("record block " + std::to_string(b) + " damaged");
                }
                produced = n;
            } else {
                produced = stored - 8;
            }
            storedTotal += stored;
            decodedTotal += produced;
        }
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("record_blocks=%llu stored_bytes=%llu decoded_bytes=%llu seconds=%.3f\n",
                    static_cast<unsigned long long>(blocks),
                    static_cast<unsigned long long>(storedTotal),
                    static_cast<unsigned long long>(decodedTotal), seconds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lexivert-bench-floor: %s\n", e.what());
        return 1;
    }
    return 0;
}
