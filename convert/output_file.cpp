#include "convert/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lexivert {

namespace {

constexpr std::size_t kBufferSize = 1 << 20;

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

bool COutputFile::Create(const std::string& path) {
    m_buffer.clear();
    m_nWritten = 0;
    if (!m_file.Open(path, CLargeFile::modeCreate | CLargeFile::modeWrite)) {
        return false;
    }
    m_buffer.reserve(kBufferSize);
    return true;
}

void COutputFile::Write(const void* data, std::size_t count) {
    const char* bytes = static_cast<const char*>(data);
    m_nWritten += count;
    if (m_buffer.size() + count > kBufferSize) {
        Flush();
        if (count >= kBufferSize) {
            m_file.Write(bytes, count);
            return;
        }
    }
    m_buffer.insert(m_buffer.end(), bytes, bytes + count);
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
    if (!m_buffer.empty()) {
        // Emptied first, so that a failed write is not repeated by the destructor.
        std::vector<char> pending;
        pending.swap(m_buffer);
        m_buffer.reserve(kBufferSize);
        m_file.Write(pending.data(), pending.size());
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
    m_buffer.reserve(kBufferSize);
    return true;
}

std::uint64_t CScratchFile::Append(std::string_view bytes) {
    std::uint64_t position = m_nFileSize + m_buffer.size();
    if (m_buffer.size() + bytes.size() > kBufferSize) {
        FlushBuffer();
    }
    m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.end());
    return position;
}

void CScratchFile::FlushBuffer() {
    std::size_t done = 0;
    while (done < m_buffer.size()) {
        ssize_t n = ::pwrite(m_fd, m_buffer.data() + done, m_buffer.size() - done,
                             static_cast<off_t>(m_nFileSize + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            Throw(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    m_nFileSize += m_buffer.size();
    m_buffer.clear();
}

void CScratchFile::ReadAt(std::uint64_t position, std::size_t count, std::string& out) {
    if (!m_buffer.empty()) {
        FlushBuffer();
    }
    out.resize(count);
    std::size_t done = 0;
    while (done < count) {
        ssize_t n =
            ::pread(m_fd, out.data() + done, count - done, static_cast<off_t>(position + done));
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

void CScratchFile::Throw(int error) const {
    throw CFileException(error, m_strPath);
}

}  // namespace lexivert
