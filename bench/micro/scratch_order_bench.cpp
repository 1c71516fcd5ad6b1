// SPDX-License-Identifier: GPL-3.0-or-later
// scratch_order_bench [--entries=N] [--order=shuffled|sorted|codepoint] [--dir=DIR]:
// ways of writing the StarDict articles in index order when they are produced in stored
// order, on articles of the benchmark dictionaries' sizes. Each way writes the same .dict
// (checked); the figures are wall, user and system time and minor faults, with the ratio of
// each way's wall time to writing the .dict straight through, measured in the same run.
//
//   mapping   scratch file in stored order, read through a mapping in index order
//   preads    the same scratch file, read with one pread per article in batches of index
//             order, each batch in file order
//   buckets   articles go to rank buckets of about 32 MiB, each kept in chunks of 256 KiB in
//             the scratch file; each bucket is read back with large preads and ordered in
//             memory
//   direct    articles written to the .dict as they come (only right in index order)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Rng {
    std::uint64_t state;
    std::uint64_t Next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
};

void Check(bool ok, const char* what) {
    if (!ok) {
        std::perror(what);
        std::exit(1);
    }
}

void PwriteAll(int fd, const char* data, std::size_t n, std::uint64_t at) {
    while (n) {
        ssize_t w = ::pwrite(fd, data, n, static_cast<off_t>(at));
        Check(w > 0, "pwrite");
        data += w;
        n -= static_cast<std::size_t>(w);
        at += static_cast<std::uint64_t>(w);
    }
}

void PreadAll(int fd, char* data, std::size_t n, std::uint64_t at) {
    while (n) {
        ssize_t r = ::pread(fd, data, n, static_cast<off_t>(at));
        Check(r > 0, "pread");
        data += r;
        n -= static_cast<std::size_t>(r);
        at += static_cast<std::uint64_t>(r);
    }
}

// A file written front to back through a 1 MiB buffer, with a running hash of its bytes.
class Out {
  public:
    explicit Out(const std::string& path)
        : m_fd(::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644)) {
        Check(m_fd >= 0, "open");
        m_buf.reserve(1 << 20);
    }
    ~Out() {
        Flush();
        ::close(m_fd);
    }
    void Write(std::string_view b) {
        for (unsigned char c : b.substr(0, 16))
            m_hash = (m_hash ^ c) * 0x100000001B3ull;
        m_hash = (m_hash ^ b.size()) * 0x100000001B3ull;
        if (m_buf.size() + b.size() > m_buf.capacity())
            Flush();
        m_buf.insert(m_buf.end(), b.begin(), b.end());
    }
    std::uint64_t Hash() const { return m_hash; }

  private:
    void Flush() {
        PwriteAll(m_fd, m_buf.data(), m_buf.size(), m_at);
        m_at += m_buf.size();
        m_buf.clear();
    }
    int m_fd;
    std::vector<char> m_buf;
    std::uint64_t m_at = 0;
    std::uint64_t m_hash = 0xCBF29CE484222325ull;
};

// A scratch file appended through a 1 MiB buffer.
class Scratch {
  public:
    explicit Scratch(const std::string& path)
        : m_fd(::open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600)) {
        Check(m_fd >= 0, "open scratch");
        ::unlink(path.c_str());
        m_buf.reserve(1 << 20);
    }
    ~Scratch() { ::close(m_fd); }
    std::uint64_t Append(std::string_view b) {
        if (m_buf.size() + b.size() > m_buf.capacity())
            Flush();
        const std::uint64_t at = m_size + m_buf.size();
        m_buf.insert(m_buf.end(), b.begin(), b.end());
        return at;
    }
    void Flush() {
        PwriteAll(m_fd, m_buf.data(), m_buf.size(), m_size);
        m_size += m_buf.size();
        m_buf.clear();
    }
    int Fd() const { return m_fd; }
    std::uint64_t Size() const { return m_size; }

  private:
    int m_fd;
    std::vector<char> m_buf;
    std::uint64_t m_size = 0;
};

struct Figures {
    double wall, user, sys;
    long faults;
};

template <typename F>
Figures Measure(F&& f) {
    rusage a{}, b{};
    getrusage(RUSAGE_SELF, &a);
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    getrusage(RUSAGE_SELF, &b);
    auto sec = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return {std::chrono::duration<double>(t1 - t0).count(), sec(b.ru_utime) - sec(a.ru_utime),
            sec(b.ru_stime) - sec(a.ru_stime), b.ru_minflt - a.ru_minflt};
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t n = 300000;
    std::string order = "shuffled", dir = "/tmp";
    for (int k = 1; k < argc; ++k) {
        std::string_view a = argv[k];
        if (a.rfind("--entries=", 0) == 0)
            n = std::strtoull(argv[k] + 10, nullptr, 10);
        else if (a.rfind("--order=", 0) == 0)
            order = argv[k] + 8;
        else if (a.rfind("--dir=", 0) == 0)
            dir = argv[k] + 6;
        else {
            std::fprintf(stderr,
                         "usage: scratch_order_bench [--entries=N] "
                         "[--order=shuffled|sorted|codepoint] [--dir=DIR]\n");
            return 64;
        }
    }
    // Articles of 650 to 1560 bytes (the benchmark's 500 to 1200 bytes after expansion),
    // made from their stored number; rank[i] is the index position of stored entry i.
    Rng rng{7};
    std::vector<std::uint32_t> size(n), rank(n);
    for (auto& s : size)
        s = 650 + static_cast<std::uint32_t>(rng.Next() % 910);
    std::iota(rank.begin(), rank.end(), 0u);
    if (order == "shuffled") {
        for (std::size_t k = n - 1; k > 0; --k)
            std::swap(rank[k], rank[rng.Next() % (k + 1)]);
    } else if (order == "codepoint") {
        // A fifth of the entries (the capitalised ones) stand apart in stored order.
        std::vector<std::uint32_t> caps, rest;
        for (std::uint32_t k = 0; k < n; ++k)
            (rng.Next() % 5 == 0 ? caps : rest).push_back(k);
        std::vector<std::uint32_t> stored = caps;
        stored.insert(stored.end(), rest.begin(), rest.end());
        for (std::uint32_t k = 0; k < n; ++k)
            rank[k] = stored[k];
    }
    std::vector<std::uint32_t> byRank(n);
    for (std::uint32_t i = 0; i < n; ++i)
        byRank[rank[i]] = i;
    std::uint64_t total = 0;
    for (auto s : size)
        total += s;
    std::string pool(4096, 'x');
    for (std::size_t k = 0; k < pool.size(); ++k)
        pool[k] = static_cast<char>('a' + (rng.Next() % 26));
    auto article = [&](std::uint32_t i) {
        std::string a(size[i], '\0');
        for (std::size_t k = 0; k < a.size(); k += 64) {
            const std::size_t m = std::min<std::size_t>(64, a.size() - k);
            std::memcpy(a.data() + k, pool.data() + ((i * 131 + k) % (pool.size() - 64)), m);
        }
        std::memcpy(a.data(), &i, sizeof i);
        return a;
    };

    const std::string dictPath = dir + "/scratch-order-bench.dict";
    std::uint64_t expected = 0;
    {
        Out out(dictPath);
        for (std::uint32_t r = 0; r < n; ++r)
            out.Write(article(byRank[r]));
        expected = out.Hash();
    }
    std::printf("%zu entries, %s order, %.1f MiB of articles\n", n, order.c_str(),
                total / 1048576.0);
    std::printf("%-9s %8s %8s %8s %9s %7s\n", "way", "wall_s", "user_s", "sys_s", "faults",
                "ratio");
    double directWall = 0;
    auto report = [&](const char* name, const Figures& f, std::uint64_t hash) {
        if (directWall == 0)
            directWall = f.wall;
        std::printf("%-9s %8.3f %8.3f %8.3f %9ld %7.2f%s\n", name, f.wall, f.user, f.sys, f.faults,
                    f.wall / directWall, hash == expected ? "" : "  WRONG OUTPUT");
    };

    // direct: the articles in index order straight into the .dict (the baseline).
    {
        std::uint64_t hash = 0;
        const Figures f = Measure([&] {
            Out out(dictPath);
            for (std::uint32_t r = 0; r < n; ++r)
                out.Write(article(byRank[r]));
            hash = out.Hash();
        });
        report("direct", f, hash);
    }

    // mapping: the present way.
    {
        std::uint64_t hash = 0;
        const Figures f = Measure([&] {
            Scratch scratch(dir + "/scratch-order-bench.tmp");
            std::vector<std::uint64_t> at(n);
            for (std::uint32_t i = 0; i < n; ++i)
                at[i] = scratch.Append(article(i));
            scratch.Flush();
            const char* map = static_cast<const char*>(
                ::mmap(nullptr, scratch.Size(), PROT_READ, MAP_SHARED, scratch.Fd(), 0));
            Check(map != MAP_FAILED, "mmap");
            Out out(dictPath);
            std::uint64_t resident = 0;
            for (std::uint32_t r = 0; r < n; ++r) {
                const std::uint32_t i = byRank[r];
                out.Write(std::string_view(map + at[i], size[i]));
                resident += size[i] + (64 << 10);
                if (resident > (8u << 20)) {
                    ::madvise(const_cast<char*>(map), scratch.Size(), MADV_DONTNEED);
                    resident = 0;
                }
            }
            ::munmap(const_cast<char*>(map), scratch.Size());
            hash = out.Hash();
        });
        report("mapping", f, hash);
    }

    // preads: batches of index order, each read in file order.
    {
        std::uint64_t hash = 0;
        const Figures f = Measure([&] {
            Scratch scratch(dir + "/scratch-order-bench.tmp");
            std::vector<std::uint64_t> at(n);
            for (std::uint32_t i = 0; i < n; ++i)
                at[i] = scratch.Append(article(i));
            scratch.Flush();
            Out out(dictPath);
            constexpr std::size_t kBatchBytes = 16 << 20;
            std::vector<char> buffer;
            std::vector<std::uint32_t> batch;
            std::vector<std::uint64_t> where;
            for (std::uint32_t r = 0; r < n;) {
                batch.clear();
                std::uint64_t bytes = 0;
                const std::uint32_t first = r;
                while (r < n && (batch.empty() || bytes + size[byRank[r]] <= kBatchBytes)) {
                    batch.push_back(r);
                    bytes += size[byRank[r]];
                    ++r;
                }
                // Place of each article in the buffer, in rank order; read in file order.
                where.assign(batch.size(), 0);
                std::uint64_t pos = 0;
                for (std::size_t k = 0; k < batch.size(); ++k) {
                    where[k] = pos;
                    pos += size[byRank[batch[k]]];
                }
                buffer.resize(pos);
                std::sort(batch.begin(), batch.end(), [&](std::uint32_t a, std::uint32_t b) {
                    return at[byRank[a]] < at[byRank[b]];
                });
                for (std::uint32_t rr : batch) {
                    const std::uint32_t i = byRank[rr];
                    PreadAll(scratch.Fd(), buffer.data() + where[rr - first], size[i], at[i]);
                }
                for (std::uint32_t rr = first; rr < r; ++rr)
                    out.Write(
                        std::string_view(buffer.data() + where[rr - first], size[byRank[rr]]));
            }
            hash = out.Hash();
        });
        report("preads", f, hash);
    }

    // buckets: rank buckets of about 32 MiB kept in 256 KiB chunks.
    {
        std::uint64_t hash = 0;
        const Figures f = Measure([&] {
            Scratch scratch(dir + "/scratch-order-bench.tmp");
            constexpr std::uint64_t kBucketBytes = 32 << 20;
            constexpr std::size_t kChunk = 256 << 10;
            const std::uint64_t average = 1100;  // an estimate, as a real run would have it
            const std::uint32_t perBucket =
                static_cast<std::uint32_t>(std::max<std::uint64_t>(1, kBucketBytes / average));
            const std::size_t buckets = (n + perBucket - 1) / perBucket;
            std::vector<std::string> open(buckets);
            struct Chunk {
                std::uint64_t at;
                std::uint32_t size;
            };
            std::vector<std::vector<Chunk>> chunks(buckets);
            auto flush = [&](std::size_t b) {
                chunks[b].push_back(
                    {scratch.Append(open[b]), static_cast<std::uint32_t>(open[b].size())});
                open[b].clear();
            };
            for (std::uint32_t i = 0; i < n; ++i) {
                const std::string a = article(i);
                const std::size_t b = rank[i] / perBucket;
                std::string& o = open[b];
                if (o.capacity() < kChunk)
                    o.reserve(kChunk);
                if (!o.empty() && o.size() + 8 + a.size() > kChunk)
                    flush(b);
                const std::uint32_t head[2] = {rank[i], static_cast<std::uint32_t>(a.size())};
                o.append(reinterpret_cast<const char*>(head), sizeof head);
                o.append(a);
            }
            for (std::size_t b = 0; b < buckets; ++b)
                if (!open[b].empty())
                    flush(b);
            open = {};
            scratch.Flush();
            Out out(dictPath);
            std::vector<char> buffer;
            std::vector<const char*> place(perBucket);
            for (std::size_t b = 0; b < buckets; ++b) {
                std::uint64_t bytes = 0;
                for (const Chunk& c : chunks[b])
                    bytes += c.size;
                buffer.resize(bytes);
                std::uint64_t pos = 0;
                for (const Chunk& c : chunks[b]) {
                    PreadAll(scratch.Fd(), buffer.data() + pos, c.size, c.at);
                    pos += c.size;
                }
                const std::uint32_t base = static_cast<std::uint32_t>(b * perBucket);
                for (std::uint64_t p = 0; p < bytes;) {
                    std::uint32_t head[2];
                    std::memcpy(head, buffer.data() + p, sizeof head);
                    place[head[0] - base] = buffer.data() + p;
                    p += 8 + head[1];
                }
                const std::uint32_t end = static_cast<std::uint32_t>(
                    std::min<std::size_t>(n, base + std::size_t{perBucket}));
                for (std::uint32_t r = base; r < end; ++r) {
                    std::uint32_t head[2];
                    std::memcpy(head, place[r - base], sizeof head);
                    out.Write(std::string_view(place[r - base] + 8, head[1]));
                }
            }
            hash = out.Hash();
        });
        report("buckets", f, hash);
    }
    ::unlink(dictPath.c_str());
    return 0;
}
