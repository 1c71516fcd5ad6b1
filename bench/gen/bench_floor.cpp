// SPDX-License-Identifier: GPL-3.0-or-later
// lexivert-bench-floor [--threads=N] FILE: the cost of decoding a dictionary once. Reads the
// header and the keyword-index header, skips the key blocks, reads the record-block index and
// inflates every record block once with libdeflate (which checks the Adler-32 of each) into
// a reused buffer per thread, writing nothing; N threads take the blocks in turn. Prints the
// byte counts and the seconds taken.
//
// lexivert-bench-floor --deflate [--threads=N] FILE: the cost of compressing the same record
// bytes again: each thread inflates its blocks as above (not counted) and deflates each with
// libdeflate's zlib format at level 1 (the packer's default) into a reused buffer; the
// seconds printed are those of the busiest thread's deflating.
//
// lexivert-bench-floor --write=BYTES PATH: the cost of writing an output of BYTES bytes: PATH
// is created, written in 1 MiB writes and closed (no fsync: the converter does not sync
// either), then removed.
#include <fcntl.h>
#include <libdeflate.h>
#include <lzo/lzo1x.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Largest block accepted: a block is held in memory whole.
constexpr std::uint64_t kMaxBlock = 256ull << 20;

// Sequential reader over the file's front matter that tracks its own position, so each read or
// skip is checked against the file size. It owns the stdio handle, and copying is disabled because
// two owners would close it twice.
class File {
  public:
    explicit File(const char* path) : m_f(std::fopen(path, "rb")) {
        if (!m_f)
            throw std::runtime_error(std::string("cannot open ") + path);
        // The size is found by seeking to the end, and the rewind below brings the handle back in
        // line with m_pos, which starts at 0.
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

    // Keeps m_pos at or below m_size, so the subtraction cannot wrap. A request beyond the end
    // throws before any byte is read.
    void Read(void* out, std::uint64_t n) {
        if (n > m_size - m_pos || std::fread(out, 1, n, m_f) != n) {
            throw std::runtime_error("file is truncated");
        }
        m_pos += n;
    }
    // Needs its own bounds check because seeking past the end of a file is not an error in stdio.
    // Skipping exactly to the end is allowed.
    void Skip(std::uint64_t n) {
        if (n > m_size - m_pos)
            throw std::runtime_error("file is truncated");
        m_pos += n;
        if (fseeko(m_f, static_cast<off_t>(m_pos), SEEK_SET) != 0) {
            throw std::runtime_error("cannot seek");
        }
    }
    // Reads a big-endian integer of at most 8 bytes, the size of the buffer. For example, the four
    // bytes 00 00 01 2C give 1 * 256 + 44 = 300.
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

// Searches UTF-16LE text for an ASCII string by widening it, each character followed by a zero
// byte. The scan moves two bytes at a time so that a match can start only on a code unit boundary.
// A header shorter than the widened text gives false.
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

// Writes `bytes` bytes to `path` and removes it; the seconds taken.
double WriteFloor(std::uint64_t bytes, const char* path) {
    // The clock covers creating, writing and closing the file; the removal comes after it has been
    // read.
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error(std::string("cannot create ") + path);
    std::vector<char> chunk(std::size_t{1} << 20, 'x');
    for (std::uint64_t done = 0; done < bytes;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), bytes - done));
        const ssize_t written = ::write(fd, chunk.data(), n);
        if (written <= 0) {
            ::close(fd);
            throw std::runtime_error(std::string("cannot write ") + path);
        }
        // A short write only advances the count. The next write can start at the front of the
        // chunk again because all its bytes are the same.
        done += static_cast<std::uint64_t>(written);
    }
    if (::close(fd) != 0)
        throw std::runtime_error(std::string("cannot close ") + path);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::unlink(path);
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned threads = 1;
    int first = 1;
    bool deflate = false;
    // This option is recognised only as the first argument. Shifting argv and argc lets the checks
    // below treat the rest as if it had not been there.
    if (argc >= 2 && std::strcmp(argv[1], "--deflate") == 0) {
        deflate = true;
        ++argv;
        --argc;
    }
    // Write mode needs exactly an option and a path, and is not combined with deflating: after
    // --deflate these arguments end in the usage message.
    if (!deflate && argc == 3 && std::strncmp(argv[1], "--write=", 8) == 0) {
        try {
            const double seconds = WriteFloor(std::stoull(argv[1] + 8), argv[2]);
            std::printf("written_bytes=%s seconds=%.3f\n", argv[1] + 8, seconds);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "lexivert-bench-floor: %s\n", e.what());
            return 1;
        }
        return 0;
    }
    if (argc == 3 && std::strncmp(argv[1], "--threads=", 10) == 0) {
        // Text without digits converts to 0, which the check below turns into the usage message.
        threads = static_cast<unsigned>(std::strtoul(argv[1] + 10, nullptr, 10));
        first = 2;
    }
    if (argc != first + 1 || threads == 0 || threads > 256) {
        std::fprintf(stderr,
                     "usage: lexivert-bench-floor [--deflate] [--threads=N] FILE\n"
                     "       lexivert-bench-floor --write=BYTES PATH\n");
        return 64;
    }
    try {
        // Started before the file is opened, so without --deflate the reported time includes
        // reading the header and the index.
        auto start = std::chrono::steady_clock::now();
        const char* path = argv[first];
        File f(path);
        std::uint64_t headerSize = f.Be(4);
        // Checked before the allocation, so a damaged length cannot ask for a buffer larger than
        // the file.
        if (headerSize > f.Size())
            throw std::runtime_error("header size beyond the file");
        std::vector<unsigned char> header(headerSize);
        f.Read(header.data(), headerSize);
        f.Skip(4);
        const bool v2 = HeaderHas(header, "RequiredEngineVersion=\"2.0\"");
        // Width of the numeric fields from here on: 8 bytes when the header names version 2.0,
        // otherwise 4. The version 2.0 layout also has the two extra fields skipped below.
        const int w = v2 ? 8 : 4;

        f.Skip(2 * w);  // key blocks, entries
        if (v2)
            f.Skip(8);  // decoded size of the key-block info
        // The order matters: each call consumes the next field, and the two declarators are
        // evaluated left to right.
        std::uint64_t keyInfoSize = f.Be(w), keyBlocksSize = f.Be(w);
        if (v2)
            f.Skip(4);
        f.Skip(keyInfoSize);
        f.Skip(keyBlocksSize);

        std::uint64_t blocks = f.Be(w);
        f.Skip(w);
        std::uint64_t indexSize = f.Be(w);
        f.Skip(w);
        // Each index entry is two fields of w bytes, so with w = 8 an index of 48 bytes must go
        // with 3 blocks. Dividing avoids the overflow that multiplying a damaged block count could
        // cause, and the last condition bounds the allocation below by the bytes left in the file.
        if (indexSize / (2 * w) != blocks || indexSize % (2 * w) != 0 ||
            indexSize > f.Size() - f.Pos()) {
            throw std::runtime_error("damaged record-block index");
        }
        // Flat pairs: the stored size of block b is at 2 * b and its decoded size at 2 * b + 1.
        std::vector<std::uint64_t> sizes(2 * blocks);
        for (auto& s : sizes)
            s = f.Be(w);

        // Running sum of the stored sizes, starting where the index ends. With a start of 1000 and
        // stored sizes 300 and 200 it holds 1000, 1300, 1500.
        std::vector<std::uint64_t> offsets(blocks + 1, f.Pos());
        for (std::uint64_t b = 0; b < blocks; ++b) {
            const std::uint64_t stored = sizes[2 * b], decoded = sizes[2 * b + 1];
            // At least 8 bytes are required because the workers subtract an 8-byte prefix from the
            // stored size. The last condition keeps every offset within the file, so the
            // subtraction cannot wrap in the next round.
            if (stored < 8 || stored > kMaxBlock || decoded > kMaxBlock ||
                stored > f.Size() - offsets[b]) {
                throw std::runtime_error("record block " + std::to_string(b) + " too large");
            }
            offsets[b + 1] = offsets[b] + stored;
        }
        // The threads take the blocks in turn and read them with pread, each into its own
        // buffers.
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            throw std::runtime_error(std::string("cannot open ") + path);
        // `next` hands out block numbers; the totals are added to once by each thread as it ends,
        // not per block.
        std::atomic<std::uint64_t> next{0}, storedTotal{0}, decodedTotal{0}, deflatedTotal{0};
        // Nanoseconds of the busiest thread's deflating.
        std::atomic<std::int64_t> deflateNanos{0};
        std::atomic<bool> failed{false};
        std::string failure;
        std::mutex failureMutex;
        // Run by every thread, including the main one. It captures by reference, so sizes and
        // offsets must stay unchanged and alive until the joins.
        auto work = [&] {
            // Each thread allocates its own codec objects, since a libdeflate object must not be
            // used by two threads at once.
            libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
            libdeflate_compressor* deflater = deflate ? libdeflate_alloc_compressor(1) : nullptr;
            std::vector<unsigned char> in, out, again;
            std::uint64_t stored = 0, produced = 0, deflated = 0;
            std::chrono::steady_clock::duration deflating{};
            try {
                // fetch_add gives each block to exactly one thread, and a number at or past
                // `blocks` ends the loop. After a failure the other threads finish their current
                // block and take no more.
                for (std::uint64_t b; !failed && (b = next.fetch_add(1)) < blocks;) {
                    const std::uint64_t size = sizes[2 * b], decoded = sizes[2 * b + 1];
                    in.resize(size);
                    out.resize(decoded);
                    // pread takes an explicit offset and leaves the shared descriptor's position
                    // alone, so the threads need no lock.
                    if (::pread(fd, in.data(), size, static_cast<off_t>(offsets[b])) !=
                        static_cast<ssize_t>(size)) {
                        throw std::runtime_error("file is truncated");
                    }
                    std::size_t n = 0;
                    // The first byte of a block selects its codec, 2 for zlib and 1 for LZO; the
                    // compressed data starts after the 8-byte prefix. Because n is passed,
                    // libdeflate accepts output shorter than the index says and reports the real
                    // length.
                    if (in[0] == 2) {
                        if (libdeflate_zlib_decompress(inflater, in.data() + 8, size - 8,
                                                       out.data(), decoded, &n) !=
                            LIBDEFLATE_SUCCESS) {
                            throw std::runtime_error("record block " + std::to_string(b) +
                                                     " damaged");
                        }
                    } else if (in[0] == 1) {
                        // In and out parameter: the room in the output buffer before the call, the
                        // bytes produced after it.
                        lzo_uint m = decoded;
                        if (lzo1x_decompress_safe(in.data() + 8, size - 8, out.data(), &m,
                                                  nullptr) != LZO_E_OK) {
                            throw std::runtime_error("record block " + std::to_string(b) +
                                                     " damaged");
                        }
                        n = m;
                    } else {
                        n = size - 8;
                    }
                    stored += size;
                    produced += n;
                    if (deflater != nullptr) {
                        const auto begin = std::chrono::steady_clock::now();
                        // Sized to the worst case for n input bytes, so the result always fits; a
                        // return of 0 would mean that it did not.
                        again.resize(libdeflate_zlib_compress_bound(deflater, n));
                        const std::size_t m = libdeflate_zlib_compress(deflater, out.data(), n,
                                                                       again.data(), again.size());
                        deflating += std::chrono::steady_clock::now() - begin;
                        if (m == 0)
                            throw std::runtime_error("deflate failed");
                        deflated += m;
                    }
                }
            } catch (const std::exception& e) {
                // An exception leaving a thread's function would end the process, so it is kept as
                // text for the main thread. The message is stored before the flag is set, and if
                // several threads fail the last message stays.
                const std::lock_guard lock(failureMutex);
                failure = e.what();
                failed = true;
            }
            // Outside the try block, so this also runs after a failure. Freeing a null compressor
            // does nothing.
            libdeflate_free_decompressor(inflater);
            libdeflate_free_compressor(deflater);
            storedTotal += stored;
            decodedTotal += produced;
            deflatedTotal += deflated;
            const std::int64_t nanos =
                std::chrono::duration_cast<std::chrono::nanoseconds>(deflating).count();
            // Atomic maximum: a failed exchange reloads `seen`, and the loop ends once the stored
            // value is at least `nanos`. With 5 stored, a thread bringing 8 replaces it and one
            // bringing 3 leaves it.
            for (std::int64_t seen = deflateNanos.load();
                 nanos > seen && !deflateNanos.compare_exchange_weak(seen, nanos);) {
            }
        };
        std::vector<std::thread> pool;
        // Starts at 1 because the main thread does a share itself; with one thread the pool stays
        // empty.
        for (unsigned k = 1; k < threads; ++k)
            pool.emplace_back(work);
        work();
        // The joins must come before the failure text and the totals are read, as only then has
        // every worker finished writing them.
        for (std::thread& t : pool)
            t.join();
        ::close(fd);
        if (failed)
            throw std::runtime_error(failure);
        double seconds =
            deflate ? static_cast<double>(deflateNanos.load()) / 1e9
                    : std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Printed without a newline, so that it becomes the first field of the result line below.
        if (deflate)
            std::printf("deflated_bytes=%llu ", static_cast<unsigned long long>(deflatedTotal.load()));
        std::printf("record_blocks=%llu stored_bytes=%llu decoded_bytes=%llu threads=%u "
                    "seconds=%.3f\n",
                    static_cast<unsigned long long>(blocks),
                    static_cast<unsigned long long>(storedTotal.load()),
                    static_cast<unsigned long long>(decodedTotal.load()), threads, seconds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lexivert-bench-floor: %s\n", e.what());
        return 1;
    }
    return 0;
}
