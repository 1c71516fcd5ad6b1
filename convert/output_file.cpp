// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/output_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "convert/output_set.h"

namespace lexivert {

namespace {

constexpr std::size_t kScratchBufferSize = 1 << 20;
// Appends at least this large are written without the buffer.
constexpr std::size_t kScratchDirectBytes = 64 << 10;
// Most bytes waiting for a write-behind thread.
constexpr std::size_t kWriteBehindBytes = std::size_t{4} << 20;
// Mapped pages are let go again once about this much may have become resident through
// views (each view may bring in the pages the kernel maps around a fault), so that the
// resident size stays small while the page cache keeps the data.
constexpr std::uint64_t kScratchReleaseBytes = std::uint64_t{8} << 20;
constexpr std::uint64_t kFaultAroundBytes = std::uint64_t{64} << 10;

// The input of the run on this thread: device and inode, or none.
struct ProtectedFile {
    bool active = false;
    dev_t device = 0;
    ino_t inode = 0;
};
thread_local ProtectedFile t_protected;

bool IsProtected(const std::string& path) {
    struct stat st;
    return t_protected.active && ::stat(path.c_str(), &st) == 0 &&
           st.st_dev == t_protected.device && st.st_ino == t_protected.inode;
}

}  // namespace

CProtectedInput::CProtectedInput(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        t_protected = {true, st.st_dev, st.st_ino};
    }
}

CProtectedInput::~CProtectedInput() {
    t_protected = {};
}

COutputFile::~COutputFile() {
    if (!m_file.IsOpen()) {
        return;
    }
    try {
        Flush();
    } catch (const CFileException&) {
        // The error that ended the run is reported already; the descriptor is released below.
    }
    m_writer.reset();
    // CLargeFile's destructor closes without throwing.
}

bool COutputFile::Create(const std::string& path) {
    m_writer.reset();
    m_nUsed = 0;
    m_nWritten = 0;
    // Within a run's output set the file is written under its temporary name.
    COutputSet* set = COutputSet::Current();
    const std::string target = set ? set->PathFor(path) : path;
    if (IsProtected(path) || IsProtected(target)) {
        return false;
    }
    if (set) {
        set->Join(path, target);
    }
    int error = 0;
    if (!m_file.Open(target, CLargeFile::modeCreate | CLargeFile::modeWrite, &error)) {
        if (set) {
            set->ReportCreateFailure(path, error);
        }
        return false;
    }
    if (m_buffer.size() < kBufferSize) {
        m_buffer.resize(kBufferSize);
        m_nCapacity = kBufferSize;
    }
    return true;
}

void COutputFile::WriteSlow(const void* data, std::size_t count) {
    const char* bytes = static_cast<const char*>(data);
    if (count >= m_nCapacity) {
        Flush();
        m_nWritten += count;
        m_file.Write(bytes, count);
        return;
    }
    if (!m_bWriteBehind) {
        Flush();
        std::memcpy(m_buffer.data(), bytes, count);
        m_nUsed = count;
        m_nWritten += count;
        return;
    }
    // The buffer is filled up first, so that every buffer handed over is a full one.
    const std::size_t first = m_nCapacity - m_nUsed;
    std::memcpy(m_buffer.data() + m_nUsed, bytes, first);
    m_nUsed = m_nCapacity;
    HandOver();
    std::memcpy(m_buffer.data(), bytes + first, count - first);
    m_nUsed = count - first;
    m_nWritten += count;
}

// Hands the full buffer to the writing thread and goes on in another.
void COutputFile::HandOver() {
    if (!m_writer) {
        m_writer = std::make_unique<CWriteBehind>(
            [this](const char* data, std::size_t size) { m_file.Write(data, size); },
            kWriteBehindBytes, m_nCapacity, true);
    }
    const std::size_t pending = m_nUsed;
    m_nUsed = 0;  // emptied first, so that a failed write is not repeated by the destructor
    m_writer->Push(m_buffer, pending);
    if (m_buffer.size() < m_nCapacity) {
        m_buffer.resize(m_nCapacity);
    }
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

// Writes out everything handed over and what the buffer holds.
void COutputFile::Flush() {
    if (m_writer) {
        try {
            m_writer->Drain();
        } catch (...) {
            m_nUsed = 0;  // nothing is written after a failed write
            throw;
        }
    }
    if (m_nUsed != 0) {
        // Emptied first, so that a failed write is not repeated by the destructor.
        const std::size_t pending = m_nUsed;
        m_nUsed = 0;
        m_file.Write(m_buffer.data(), pending);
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
    m_writer.reset();
    Unmap();
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

bool CScratchFile::Create(const std::string& basePath) {
    std::string pattern = basePath + ".tmp-XXXXXX";
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        return false;
    }
    ::unlink(pattern.c_str());
    m_fd = fd;
    m_strPath = pattern;
    m_buffer.reserve(kScratchBufferSize);
    return true;
}

std::uint64_t CScratchFile::Append(std::string_view bytes) {
    const std::uint64_t position = m_nLength;
    m_nLength += bytes.size();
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

std::uint64_t CScratchFile::AppendBuffer(std::string& buffer) {
    if (buffer.size() < kScratchDirectBytes) {
        const std::uint64_t position = Append(buffer);
        buffer.clear();
        return position;
    }
    if (!m_buffer.empty()) {
        FlushBuffer();
    }
    const std::uint64_t position = m_nLength;
    m_nLength += buffer.size();
    if (!m_bWriteBehind) {
        WriteOut(buffer.data(), buffer.size());
        buffer.clear();
        return position;
    }
    if (!m_writer) {
        m_writer = std::make_unique<CWriteBehind>(
            [this](const char* data, std::size_t size) { WriteOut(data, size); },
            kWriteBehindBytes, kScratchBufferSize, false);
    }
    m_writer->Push(buffer, buffer.size());
    buffer.clear();
    return position;
}

void CScratchFile::Drain() {
    if (m_writer) {
        m_writer->Drain();
    }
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

// Writes out the buffer after whatever the writing thread holds.
void CScratchFile::FlushBuffer() {
    Drain();
    WriteOut(m_buffer.data(), m_buffer.size());
    m_buffer.clear();
}

void CScratchFile::ReadAt(std::uint64_t position, std::size_t count, std::string& out) {
    out.resize(count);
    ReadInto(position, count, out.data());
}

void CScratchFile::ReadInto(std::uint64_t position, std::size_t count, char* out) {
    Drain();
    if (!m_buffer.empty()) {
        FlushBuffer();
    }
    std::size_t done = 0;
    while (done < count) {
        ssize_t n =
            ::pread(m_fd, out + done, count - done, static_cast<off_t>(position + done));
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
    m_writer.reset();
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
    m_writer.reset();  // what it still holds is dropped
    Unmap();
    m_buffer = {};
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_nLength = 0;
    m_nFileSize = 0;
    m_bAppending = true;
}

void CScratchFile::Throw(int error) const {
    throw CFileException(error, m_strPath);
}

}  // namespace lexivert
