// SPDX-License-Identifier: GPL-3.0-or-later
// File object with 64-bit positions over POSIX file descriptors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lexivert {

// A file-system error: the errno value and the file's path. Only file-system errors
// throw it.
class CFileException : public std::runtime_error {
public:
    CFileException(int error, std::string fileName);
    int Error() const noexcept { return m_nError; }
    const std::string& FileName() const noexcept { return m_strFileName; }
    // The system's reason for Error(), in Chinese where users meet it (SystemErrorText).
    std::string ErrorText() const;

private:
    int m_nError;
    std::string m_strFileName;
};

class CLargeFile {
public:
    enum OpenMode : unsigned {
        modeRead = 0x0000,
        modeWrite = 0x0001,
        modeReadWrite = 0x0002,
        modeCreate = 0x1000,  // create, truncating an existing file
        modeNew = 0x2000,     // with modeCreate: only a file that is not there yet
    };
    enum SeekOrigin : int { begin = 0, current = 1, end = 2 };

    CLargeFile() = default;
    ~CLargeFile();  // closes without throwing
    CLargeFile(const CLargeFile&) = delete;
    CLargeFile& operator=(const CLargeFile&) = delete;

    // Opens `path` (UTF-8). Returns false when the file cannot be opened; `error`, when
    // given, receives errno. Never throws.
    bool Open(const std::string& path, unsigned flags, int* error = nullptr);
    // Takes over `fd`, an open file named `path` (closed with the object).
    void Adopt(int fd, const std::string& path);
    bool IsOpen() const noexcept { return m_fd >= 0; }
    const std::string& GetFilePath() const noexcept { return m_strPath; }
    int Descriptor() const noexcept { return m_fd; }

    // Reads up to `count` bytes; returns the number read (fewer only at the end of file).
    std::size_t Read(void* buffer, std::size_t count);
    // Reads up to `count` bytes at `position` without moving the file position (pread), so
    // that several threads may read one descriptor at once; returns the number read (fewer
    // only at the end of file).
    std::size_t ReadAt(std::uint64_t position, void* buffer, std::size_t count) const;
    // Writes all `count` bytes or throws.
    void Write(const void* buffer, std::size_t count);
    // Writes the pieces one after the other, as many at a time as one call takes, or throws.
    void WriteGather(std::span<const std::string_view> pieces);
    // Writes all `count` bytes at `position` without moving the file position (pwrite), or
    // throws.
    void WriteAt(std::uint64_t position, const void* buffer, std::size_t count) const;
    void Flush();
    // Closes; an error reported by close throws (the descriptor is released anyway).
    void Close();

    std::uint64_t Seek64(std::int64_t offset, int origin);
    void SetLength64(std::uint64_t length);
    void LockRange64(std::uint64_t position, std::uint64_t count);
    void UnlockRange64(std::uint64_t position, std::uint64_t count);
    std::uint64_t GetPosition64() const;
    std::uint64_t GetLength64() const;

private:
    [[noreturn]] void Throw(int error) const;

    int m_fd = -1;
    std::string m_strPath;
};

}  // namespace lexivert
