// SPDX-License-Identifier: GPL-3.0-or-later
#include "io/large_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "reader_test_util.h"

namespace lexivert {
namespace {

using testing::ScratchDir;

// Exercises CLargeFile on real files in a scratch directory. The tests write, reopen and read back
// through one object, move positions and lengths past 4 GiB, check that failures arrive as an
// errno value from Open or as a CFileException from the other calls, and look up the open
// descriptor in /proc to see its close-on-exec flag. An object is reused for several files, with
// Close between them.
TEST(LargeFile, CreateWriteReadAndTruncate) {
    ScratchDir dir;
    const std::string path = dir.File("a.bin");
    CLargeFile file;
    ASSERT_TRUE(file.Open(path, CLargeFile::modeCreate | CLargeFile::modeWrite));
    file.Write("hello world", 11);
    file.Close();
    EXPECT_FALSE(file.IsOpen());

    ASSERT_TRUE(file.Open(path, CLargeFile::modeRead));
    EXPECT_EQ(file.GetLength64(), 11u);
    // Zero-filled, so the 11 bytes read are followed by a terminator and can be compared as a C
    // string.
    char buffer[32] = {};
    EXPECT_EQ(file.Read(buffer, sizeof buffer), 11u);  // a short read at the end is no error
    EXPECT_EQ(std::string(buffer), "hello world");
    // The read left the position at 11, so five back is 6, the start of "world".
    EXPECT_EQ(file.Seek64(-5, CLargeFile::current), 6u);
    EXPECT_EQ(file.Read(buffer, 5), 5u);
    EXPECT_EQ(std::string(buffer, 5), "world");
    EXPECT_EQ(file.Seek64(-1, CLargeFile::end), 10u);
    file.Close();

    // Creating again truncates the existing file.
    ASSERT_TRUE(file.Open(path, CLargeFile::modeCreate | CLargeFile::modeWrite));
    EXPECT_EQ(file.GetLength64(), 0u);
}

TEST(LargeFile, PositionsBeyondFourGigabytes) {
    ScratchDir dir;
    CLargeFile file;
    ASSERT_TRUE(file.Open(dir.File("big.bin"), CLargeFile::modeCreate | CLargeFile::modeReadWrite));
    const std::uint64_t four = std::uint64_t{1} << 32;
    // Seeking past the end of the still empty file is allowed and does not lengthen it.
    EXPECT_EQ(file.Seek64(static_cast<std::int64_t>(four), CLargeFile::begin), four);
    EXPECT_EQ(file.GetPosition64(), four);

    // Sparse files: no real disk space is used.
    file.SetLength64(0xFFFFFFFFu);
    EXPECT_EQ(file.GetLength64(), 0xFFFFFFFFu);
    EXPECT_EQ(file.GetPosition64(), 0xFFFFFFFFu);  // SetLength64 leaves the position at the end
    file.SetLength64(four + 10);
    EXPECT_EQ(file.GetLength64(), four + 10);
    // The position stands at the new end, 2^32 + 10, so one byte makes the length 2^32 + 11.
    file.Write("x", 1);
    EXPECT_EQ(file.GetLength64(), four + 11);
    file.LockRange64(four, 100);
    file.UnlockRange64(four, 100);
}

TEST(LargeFile, FileSystemErrorsCarryErrnoAndPath) {
    ScratchDir dir;
    CLargeFile file;
    int error = 0;
    EXPECT_FALSE(file.Open(dir.File("missing/none.bin"), CLargeFile::modeRead, &error));
    EXPECT_EQ(error, ENOENT);
    // On Linux a directory can be opened for reading, so EISDIR has to come from a check of the
    // file's kind, not from the open itself.
    EXPECT_FALSE(file.Open(dir.File(""), CLargeFile::modeRead, &error));  // a directory
    EXPECT_EQ(error, EISDIR);

    const std::string path = dir.File("r.bin");
    ASSERT_TRUE(file.Open(path, CLargeFile::modeCreate | CLargeFile::modeWrite));
    file.Close();
    ASSERT_TRUE(file.Open(path, CLargeFile::modeRead));
    try {
        file.Write("x", 1);
        FAIL() << "writing a read-only file must throw";
    } catch (const CFileException& e) {
        EXPECT_EQ(e.Error(), EBADF);
        EXPECT_EQ(e.FileName(), path);
        EXPECT_FALSE(e.ErrorText().empty());
    }
    EXPECT_THROW(file.Seek64(-1, CLargeFile::begin), CFileException);
    file.Close();
    EXPECT_THROW(file.GetLength64(), CFileException);
    EXPECT_NO_THROW(file.Close());  // closing a closed file does nothing
}

TEST(LargeFile, DescriptorIsNotInherited) {
    ScratchDir dir;
    CLargeFile file;
    ASSERT_TRUE(file.Open(dir.File("c.bin"), CLargeFile::modeCreate | CLargeFile::modeWrite));
    const std::string fdPath = "/proc/self/fd";
    bool found = false;
    for (int fd = 3; fd < 1024 && !found; ++fd) {
        char link[256] = {};
        const std::string entry = fdPath + "/" + std::to_string(fd);
        // readlink adds no terminator; the zeroed buffer and the one byte held back supply it.
        const ssize_t n = ::readlink(entry.c_str(), link, sizeof link - 1);
        if (n > 0 && std::string(link) == dir.File("c.bin")) {
            found = true;
            EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
        }
    }
    // Without this the test would pass when no descriptor matched and the flag was not looked at.
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace lexivert
