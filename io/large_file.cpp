// SPDX-License-Identifier: GPL-3.0-or-later
#include "io/large_file.h"

#include "io/system_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>

namespace lexivert {

namespace {

// Gives the text that what() returns, the path first and then the reason, as "path: reason".
std::string MakeWhat(int error, const std::string& fileName) {
    return fileName + ": " + SystemErrorText(error);
}

}  // namespace

// The base class is initialized before the members, so MakeWhat reads fileName before it is moved
// into m_strFileName.
CFileException::CFileException(int error, std::string fileName)
    : std::runtime_error(MakeWhat(error, fileName)),
      m_nError(error),
      m_strFileName(std::move(fileName)) {}

std::string CFileException::ErrorText() const {
    return SystemErrorText(m_nError);
}

// An error of close is dropped here, as a destructor must not throw; a caller that has to know of
// it calls Close first.
CLargeFile::~CLargeFile() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

// A file already open is closed first, so after a failed Open the object holds no descriptor, not
// the earlier file.
bool CLargeFile::Open(const std::string& path, unsigned flags, int* error) {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    int oflags = O_CLOEXEC;
    // modeRead is 0 and cannot be tested as a bit, so reading only is what remains when neither
    // write flag is set. modeReadWrite wins when both are given.
    if (flags & modeReadWrite) {
        oflags |= O_RDWR;
    } else if (flags & modeWrite) {
        oflags |= O_WRONLY;
    } else {
        oflags |= O_RDONLY;
    }
    // modeNew counts only together with modeCreate: O_EXCL then makes an existing path fail with
    // EEXIST instead of being emptied.
    if (flags & modeCreate)
        oflags |= (flags & modeNew) ? O_CREAT | O_EXCL | O_NOFOLLOW : O_CREAT | O_TRUNC;
    int fd;
    do {
        fd = ::open(path.c_str(), oflags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (error)
            *error = errno;
        return false;
    }
    // A directory opens on POSIX but is no file to read or write.
    struct stat st {};
    // Only a read-only open gets this far with a directory; the system itself refuses to open one
    // for writing.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        if (error)
            *error = EISDIR;
        return false;
    }
    m_fd = fd;
    m_strPath = path;
    if (error)
        *error = 0;
    return true;
}

// The descriptor keeps its access mode and file position; from here on this object closes it.
void CLargeFile::Adopt(int fd, const std::string& path) {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
    m_fd = fd;
    m_strPath = path;
}

void CLargeFile::Throw(int error) const {
    throw CFileException(error, m_strPath);
}

namespace {

// Moves `count` bytes with `step(done, chunk)`, one system call of at most 1 GiB at a time,
// again after EINTR; returns the bytes moved, fewer when a step moves none. Throws through
// `fail` (which throws) on an error.
template <typename Step, typename Fail>
std::size_t Transfer(std::size_t count, Step step, Fail fail) {
    std::size_t done = 0;
    while (done < count) {
        // A step may move less than its chunk, and the next one asks for the rest. 2.5 GiB takes
        // three full steps of 1, 1 and 0.5 GiB; if the first moves only 10 bytes, the second
        // starts at done = 10.
        const std::size_t chunk = std::min(count - done, std::size_t{1} << 30);
        const ssize_t n = step(done, chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail(errno);  // throws
            return done;
        }
        // Zero means the end of the file to the readers; the writers see the short count and throw
        // ENOSPC.
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

}  // namespace

std::size_t CLargeFile::Read(void* buffer, std::size_t count) {
    if (m_fd < 0)
        Throw(EBADF);
    auto* out = static_cast<char*>(buffer);
    // Fewer bytes than asked: the end of the file.
    return Transfer(
        count, [&](std::size_t done, std::size_t chunk) { return ::read(m_fd, out + done, chunk); },
        [this](int error) { Throw(error); });
}

std::size_t CLargeFile::ReadAt(std::uint64_t position, void* buffer, std::size_t count) const {
    if (m_fd < 0)
        Throw(EBADF);
    // No file reaches past off_t's maximum, so such a position reads as one beyond the end: 0
    // bytes, no error.
    if (position > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        return 0;
    auto* out = static_cast<char*>(buffer);
    return Transfer(
        count,
        [&](std::size_t done, std::size_t chunk) {
            return ::pread(m_fd, out + done, chunk, static_cast<off_t>(position + done));
        },
        [this](int error) { Throw(error); });
}

void CLargeFile::Write(const void* buffer, std::size_t count) {
    if (m_fd < 0)
        Throw(EBADF);
    const auto* in = static_cast<const char*>(buffer);
    const std::size_t done = Transfer(
        count, [&](std::size_t at, std::size_t chunk) { return ::write(m_fd, in + at, chunk); },
        [this](int error) { Throw(error); });
    if (done < count)
        Throw(ENOSPC);  // a write that takes nothing
}

// The pair (next, skip) marks where the output stands. With pieces of 3, 0 and 5 bytes and a
// writev that takes 4, the first piece uses 3, the empty one is passed, and the third leaves skip
// = 1; the next round sends its last 4 bytes.
void CLargeFile::WriteGather(std::span<const std::string_view> pieces) {
    if (m_fd < 0)
        Throw(EBADF);
    constexpr std::size_t kMaxPieces = IOV_MAX;
    iovec vectors[kMaxPieces];
    std::size_t next = 0, skip = 0;  // the first piece not written, and its bytes written
    while (next < pieces.size()) {
        int count = 0;
        for (std::size_t k = next; k < pieces.size() && count < static_cast<int>(kMaxPieces); ++k) {
            const std::size_t from = k == next ? skip : 0;
            // Empty pieces take no vector and do not count towards the limit of one call.
            if (pieces[k].size() == from)
                continue;
            vectors[count].iov_base = const_cast<char*>(pieces[k].data() + from);
            vectors[count].iov_len = pieces[k].size() - from;
            ++count;
        }
        // Only empty pieces are left; a writev without vectors could return 0 and be taken for a
        // full disk below.
        if (count == 0)
            return;
        const ssize_t n = ::writev(m_fd, vectors, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            Throw(errno);
        if (n == 0)
            Throw(ENOSPC);  // a write that takes nothing
        // Moves past what was written, the empty pieces among it included.
        auto left = static_cast<std::size_t>(n);
        while (next < pieces.size() && (left > 0 || pieces[next].size() == skip)) {
            const std::size_t rest = pieces[next].size() - skip;
            if (left < rest) {
                skip += left;
                left = 0;
                break;
            }
            left -= rest;
            skip = 0;
            ++next;
        }
    }
}

void CLargeFile::WriteAt(std::uint64_t position, const void* buffer, std::size_t count) const {
    if (m_fd < 0)
        Throw(EBADF);
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    // The order matters: once position is known to be at most kMax, kMax - position cannot wrap,
    // while position + count could.
    if (position > kMax || count > kMax - position)
        Throw(EFBIG);
    const auto* in = static_cast<const char*>(buffer);
    const std::size_t done = Transfer(
        count,
        [&](std::size_t at, std::size_t chunk) {
            return ::pwrite(m_fd, in + at, chunk, static_cast<off_t>(position + at));
        },
        [this](int error) { Throw(error); });
    if (done < count)
        Throw(ENOSPC);
}

void CLargeFile::Flush() {
    if (m_fd < 0)
        Throw(EBADF);
    // EINVAL and EROFS come from files that cannot be synced, such as a pipe, and count as
    // success.
    if (::fsync(m_fd) != 0 && errno != EINVAL && errno != EROFS)
        Throw(errno);
}

void CLargeFile::Close() {
    if (m_fd < 0)
        return;
    int fd = m_fd;
    // Cleared before the close, so that a throw leaves the object closed and the destructor does
    // not close the same number again, which may belong to another file by then.
    m_fd = -1;
    // The descriptor is released even when close reports an error; EINTR is not retried.
    if (::close(fd) != 0 && errno != EINTR)
        Throw(errno);
}

std::uint64_t CLargeFile::Seek64(std::int64_t offset, int origin) {
    if (m_fd < 0)
        Throw(EBADF);
    int whence = origin == begin ? SEEK_SET : origin == current ? SEEK_CUR : SEEK_END;
    if (origin != begin && origin != current && origin != end)
        Throw(EINVAL);
    off_t pos = ::lseek(m_fd, static_cast<off_t>(offset), whence);
    if (pos < 0)
        Throw(errno);
    return static_cast<std::uint64_t>(pos);
}

void CLargeFile::SetLength64(std::uint64_t length) {
    if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        Throw(EFBIG);
    // Leaves the file position at the new end, and also checks that the file is open.
    Seek64(static_cast<std::int64_t>(length), begin);
    int rc;
    do {
        rc = ::ftruncate(m_fd, static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        Throw(errno);
}

namespace {

// The lock belongs to the open file description, not the process, so two separate opens in one
// program exclude each other too. The call does not wait: a conflicting lock makes it fail at
// once.
int LockCommand(int fd, short type, std::uint64_t position, std::uint64_t count) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(position);
    lock.l_len = static_cast<off_t>(count);
    return ::fcntl(fd, F_OFD_SETLK, &lock);
}

}  // namespace

void CLargeFile::LockRange64(std::uint64_t position, std::uint64_t count) {
    if (m_fd < 0)
        Throw(EBADF);
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    // A zero count is refused because fcntl takes length 0 as "to the end of the file, however far
    // it grows".
    if (position > kMax || count > kMax - position || count == 0)
        Throw(EINVAL);
    int mode = ::fcntl(m_fd, F_GETFL);
    // An exclusive lock needs a descriptor open for writing; a read-only one gets a shared lock,
    // which other readers may hold as well.
    short type = (mode >= 0 && (mode & O_ACCMODE) != O_RDONLY) ? F_WRLCK : F_RDLCK;
    if (LockCommand(m_fd, type, position, count) != 0)
        Throw(errno);
}

void CLargeFile::UnlockRange64(std::uint64_t position, std::uint64_t count) {
    if (m_fd < 0)
        Throw(EBADF);
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    if (position > kMax || count > kMax - position || count == 0)
        Throw(EINVAL);
    if (LockCommand(m_fd, F_UNLCK, position, count) != 0)
        Throw(errno);
}

std::uint64_t CLargeFile::GetPosition64() const {
    if (m_fd < 0)
        Throw(EBADF);
    // Moving by 0 from the current position reports it without changing it.
    off_t pos = ::lseek(m_fd, 0, SEEK_CUR);
    if (pos < 0)
        Throw(errno);
    return static_cast<std::uint64_t>(pos);
}

// Asks fstat instead of seeking to the end, so the file position stays where it is.
std::uint64_t CLargeFile::GetLength64() const {
    if (m_fd < 0)
        Throw(EBADF);
    struct stat st {};
    if (::fstat(m_fd, &st) != 0)
        Throw(errno);
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace lexivert
