// SPDX-License-Identifier: GPL-3.0-or-later
#include "io/output_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "io/i18n.h"
#include "io/output_set.h"

namespace lexivert {

namespace {

constexpr std::size_t kScratchBufferSize = 1 << 20;
// Appends at least this large are written without the buffer.
constexpr std::size_t kScratchDirectBytes = 64 << 10;
// Mapped pages are let go again once about this much may have become resident through
// views (each view may bring in the pages the kernel maps around a fault), so that the
// resident size stays small while the page cache keeps the data.
constexpr std::uint64_t kScratchReleaseBytes = std::uint64_t{8} << 20;
constexpr std::uint64_t kFaultAroundBytes = std::uint64_t{64} << 10;

}  // namespace

COutputFile::~COutputFile() {
    if (!m_file.IsOpen()) {
        return;
    }
    try {
        Flush();
    } catch (const CFileException&) {
        // The error that ended the run is reported already; the descriptor is released below.
    }
    // CLargeFile's destructor closes without throwing.
}

bool COutputFile::Create(const std::string& path, COutputSet* set) {
    m_nUsed = 0;
    m_nWritten = 0;
    // Within a run's output set the file is written under its temporary name.
    if (set ? !set->OpenOutput(path, m_file)
            : !m_file.Open(path, CLargeFile::modeCreate | CLargeFile::modeWrite)) {
        return false;
    }
    if (!m_buffer) {
        m_buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
        m_nCapacity = kBufferSize;
    }
    return true;
}

bool COutputFile::OpenStandardOutput() {
    m_nUsed = 0;
    m_nWritten = 0;
    const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    m_file.Adopt(fd, Tr("标准输出"));
    if (!m_buffer) {
        m_buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
        m_nCapacity = kBufferSize;
    }
    return true;
}

void COutputFile::WriteSlow(const void* data, std::size_t count) {
    const char* bytes = static_cast<const char*>(data);
    Flush();
    m_nWritten += count;
    if (count >= m_nCapacity) {
        m_file.Write(bytes, count);
        return;
    }
    std::memcpy(m_buffer.get(), bytes, count);
    m_nUsed = count;
}

void COutputFile::WriteGather(std::span<const std::string_view> pieces) {
    std::uint64_t total = 0;
    for (const std::string_view piece : pieces)
        total += piece.size();
    if (total <= m_nCapacity - m_nUsed) {
        for (const std::string_view piece : pieces)
            Write(piece);
        return;
    }
    Flush();
    m_file.WriteGather(pieces);
    m_nWritten += total;
}

void COutputFile::WriteAt(std::uint64_t position, std::string_view bytes) {
    if (position > m_nWritten || bytes.size() > m_nWritten - position)
        throw std::out_of_range("COutputFile::WriteAt beyond the written bytes");
    Flush();
    m_file.WriteAt(position, bytes.data(), bytes.size());
}

void COutputFile::WriteBigEndian32(std::uint32_t value) {
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
        static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
    Write(bytes, sizeof bytes);
}

void COutputFile::WriteBigEndian64(std::uint64_t value) {
    WriteBigEndian32(static_cast<std::uint32_t>(value >> 32));
    WriteBigEndian32(static_cast<std::uint32_t>(value));
}

void COutputFile::Flush() {
    if (m_nUsed != 0) {
        // Emptied first, so that a failed write is not repeated by the destructor.
        const std::size_t pending = m_nUsed;
        m_nUsed = 0;
        m_file.Write(m_buffer.get(), pending);
    }
}

void COutputFile::Close() {
    if (!m_file.IsOpen()) {
        return;
    }
    try {
        Flush();
    } catch (...) {
        try {
            m_file.Close();
        } catch (...) {
        }
        throw;
    }
    m_file.Close();
}

CScratchFile::~CScratchFile() {
    Unmap();
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

int CreateScratchDescriptor(const std::string& basePath, std::string& name) {
    name = basePath + ".tmp-XXXXXX";
    // Unnamed from the start where the file system can, so that a killed run leaves no
    // scratch file behind; else named and unlinked at once.
    const std::size_t slash = basePath.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : basePath.substr(0, slash);
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        fd = ::mkstemp(name.data());
        if (fd >= 0) {
            ::unlink(name.c_str());
        }
    }
    return fd;
}

bool CScratchFile::Create(const std::string& basePath) {
    std::string pattern;
    const int fd = CreateScratchDescriptor(basePath, pattern);
    if (fd < 0) {
        return false;
    }
    m_fd = fd;
    m_strPath = pattern;
    m_buffer.reserve(kScratchBufferSize);
    return true;
}

std::uint64_t CScratchFile::Append(std::string_view bytes) {
    std::uint64_t position = m_nFileSize + m_buffer.size();
    if (m_buffer.size() + bytes.size() > kScratchBufferSize ||
        (bytes.size() >= kScratchDirectBytes && !m_buffer.empty())) {
        FlushBuffer();
    }
    if (bytes.size() >= kScratchDirectBytes) {
        // Large pieces go to the file as they are, without a copy into the buffer.
        WriteOut(bytes.data(), bytes.size());
        return position;
    }
    m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.end());
    return position;
}

// Writes `count` bytes at the end of the file.
void CScratchFile::WriteOut(const char* data, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        ssize_t n =
            ::pwrite(m_fd, data + done, count - done, static_cast<off_t>(m_nFileSize + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            Throw(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    m_nFileSize += count;
}

void CScratchFile::FlushBuffer() {
    WriteOut(m_buffer.data(), m_buffer.size());
    m_buffer.clear();
}

void CScratchFile::ReadAt(std::uint64_t position, std::size_t count, std::string& out) {
    out.resize(count);
    ReadInto(position, count, out.data());
}

void CScratchFile::ReadInto(std::uint64_t position, std::size_t count, char* out) {
    if (!m_buffer.empty()) {
        FlushBuffer();
    }
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = ::pread(m_fd, out + done, count - done, static_cast<off_t>(position + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            Throw(errno);
        }
        if (n == 0) {
            Throw(EIO);  // the scratch file is shorter than what was written to it
        }
        done += static_cast<std::size_t>(n);
    }
}

void CScratchFile::FinishAppending() {
    m_bAppending = false;
    FlushBuffer();
    m_buffer = {};
    Unmap();
    if (m_nFileSize == 0 || m_nFileSize > std::numeric_limits<std::size_t>::max()) {
        return;
    }
    void* map =
        ::mmap(nullptr, static_cast<std::size_t>(m_nFileSize), PROT_READ, MAP_SHARED, m_fd, 0);
    if (map == MAP_FAILED) {
        return;  // View reads with pread
    }
    m_pMap = static_cast<const char*>(map);
    m_nMapSize = static_cast<std::size_t>(m_nFileSize);
    m_nResidentEstimate = 0;
}

std::string_view CScratchFile::View(std::uint64_t position, std::size_t count, std::string& copy) {
    if (m_bAppending) {
        FinishAppending();
    }
    if (m_pMap == nullptr || position > m_nMapSize || count > m_nMapSize - position) {
        ReadAt(position, count, copy);
        return copy;
    }
    m_nResidentEstimate += count + kFaultAroundBytes;
    if (m_nResidentEstimate > kScratchReleaseBytes) {
        ReleaseViewed();
    }
    return std::string_view(m_pMap + position, count);
}

// Drops the page mappings of the whole file (the kernel may have mapped far more around a
// fault than was viewed).
void CScratchFile::ReleaseViewed() {
    ::madvise(const_cast<char*>(m_pMap), m_nMapSize, MADV_DONTNEED);
    m_nResidentEstimate = 0;
}

void CScratchFile::Unmap() {
    if (m_pMap != nullptr) {
        ::munmap(const_cast<char*>(m_pMap), m_nMapSize);
        m_pMap = nullptr;
        m_nMapSize = 0;
    }
}

std::uint64_t CScratchFile::FreeSpace() const {
    struct statvfs st;
    if (m_fd < 0 || ::fstatvfs(m_fd, &st) != 0) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

void CScratchFile::Discard() {
    Unmap();
    m_buffer = {};
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_nFileSize = 0;
    m_bAppending = true;
}

void CScratchFile::Throw(int error) const {
    throw CFileException(error, m_strPath);
}

}  // namespace lexivert
