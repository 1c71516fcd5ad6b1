// SPDX-License-Identifier: GPL-3.0-or-later
// The outputs of a run: temporaries beside the final names, put in place .ifo last, removed
// when the run does not complete; the lock beside the output and what it clears.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "io/output_file.h"
#include "io/output_set.h"
#include "io/large_file.h"
#include "tests/convert/test_util.h"

namespace lexivert::testing {
namespace {

namespace fs = std::filesystem;

void WriteOutput(COutputSet& set, const std::string& path, const std::string& bytes) {
    COutputFile file;
    ASSERT_TRUE(file.Create(path, &set)) << path;
    file.Write(bytes);
    file.Close();
}

std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ConvertOutputSet, FilesStandUnderTheirNamesOnlyAfterTheCommit) {
    TempDir dir;
    {
        COutputSet set;
        ASSERT_EQ(set.Lock(dir.File("book.ifo")), COutputSet::LockResult::Locked);
        WriteOutput(set, dir.File("book.idx"), "idx");
        WriteOutput(set, dir.File("book.ifo"), "ifo");
        EXPECT_EQ(Names(dir.Path()),
                  (std::vector<std::string>{"book.idx.lexivert-tmp", "book.ifo.lexivert-lock",
                                            "book.ifo.lexivert-tmp"}));
        set.Commit();
    }
    EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"book.idx", "book.ifo"}));
    EXPECT_EQ(ReadFileBytes(dir.File("book.ifo")), "ifo");

    // Without a commit (an early end, a stop, an exception) nothing is left, and what stood
    // under the final names before stays as it was.
    {
        COutputSet set;
        ASSERT_EQ(set.Lock(dir.File("book.ifo")), COutputSet::LockResult::Locked);
        WriteOutput(set, dir.File("book.idx"), "new");
    }
    EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"book.idx", "book.ifo"}));
    EXPECT_EQ(ReadFileBytes(dir.File("book.idx")), "idx");
}

// Actions at the commit run once the other files stand and before the .ifo; without a commit
// they never run.
TEST(ConvertOutputSet, CommitActionsRunBeforeTheIfoAndOnlyAtTheCommit) {
    TempDir dir;
    int runs = 0;
    {
        COutputSet set;
        ASSERT_EQ(set.Lock(dir.File("book.ifo")), COutputSet::LockResult::Locked);
        WriteOutput(set, dir.File("book.ifo"), "ifo");
        set.AtCommit([&runs] { ++runs; });
    }
    EXPECT_EQ(runs, 0);
    {
        COutputSet set;
        ASSERT_EQ(set.Lock(dir.File("book.ifo")), COutputSet::LockResult::Locked);
        WriteOutput(set, dir.File("book.ifo"), "ifo");
        WriteOutput(set, dir.File("book.idx"), "idx");
        set.AtCommit([&] {
            ++runs;
            EXPECT_TRUE(FileExists(dir.File("book.idx")));
            EXPECT_FALSE(FileExists(dir.File("book.ifo")));
        });
        set.Commit();
    }
    EXPECT_EQ(runs, 1);
}

// Names as long as a folder takes still get a temporary and a lock beside them.
TEST(ConvertOutputSet, LongestNamesAreWritten) {
    TempDir dir;
    // 251 bytes with the extension, ending in a run of three-byte characters.
    std::string stem(199, 'a');
    for (int i = 0; i < 16; ++i) stem += "\xE8\xAF\x8D";
    const std::string base = dir.File(stem);
    {
        COutputSet set;
        ASSERT_EQ(set.Lock(base + ".ifo"), COutputSet::LockResult::Locked);
        WriteOutput(set, base + ".idx", "idx");
        WriteOutput(set, base + ".ifo", "ifo");
        set.Commit();
    }
    EXPECT_EQ(ReadFileBytes(base + ".idx"), "idx");
    EXPECT_EQ(ReadFileBytes(base + ".ifo"), "ifo");
    EXPECT_EQ(Names(dir.Path()).size(), 2u);
}

// The .ifo is renamed last: when an earlier rename fails, no .ifo stands beside the files.
TEST(ConvertOutputSet, AFailedRenameLeavesNoIfo) {
    TempDir dir;
    COutputSet set;
    WriteOutput(set, dir.File("book.ifo"), "ifo");
    WriteOutput(set, dir.File("book.idx"), "idx");
    WriteOutput(set, dir.File("book.dict"), "dict");
    // Something that a file cannot replace now stands where the .dict goes.
    ASSERT_EQ(::mkdir(dir.File("book.dict").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.File("book.dict/x").c_str(), 0755), 0);
    EXPECT_THROW(set.Commit(), CFileException);
    EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"book.dict", "book.idx"}));
}

// Devices and pipes are written as named, with no lock beside them; there is nothing to rename.
TEST(ConvertOutputSet, NonRegularOutputsAreWrittenAsNamed) {
    COutputSet set;
    EXPECT_EQ(set.Lock("/dev/null"), COutputSet::LockResult::Unavailable);
    EXPECT_FALSE(FileExists("/dev/null.lexivert-lock"));
    EXPECT_EQ(set.PathFor("/dev/null"), "/dev/null");
    set.UseTemporaries(false);
    EXPECT_EQ(set.PathFor("/tmp/book.txt"), "/tmp/book.txt");
}

TEST(ConvertOutputSet, ASecondRunForTheSameOutputIsRefused) {
    TempDir dir;
    COutputSet first;
    ASSERT_EQ(first.Lock(dir.File("book.ifo")), COutputSet::LockResult::Locked);
    {
        COutputSet second;
        EXPECT_EQ(second.Lock(dir.File("book.ifo")), COutputSet::LockResult::Held);
        COutputSet other;
        EXPECT_EQ(other.Lock(dir.File("other.ifo")), COutputSet::LockResult::Locked);
    }
    // The refused run removed nothing of the first one's.
    EXPECT_TRUE(FileExists(dir.File("book.ifo.lexivert-lock")));

    // A folder that refuses files: no lock, and the reason.
    int error = 0;
    COutputSet nowhere;
    EXPECT_EQ(nowhere.Lock(dir.File("no/such/book.ifo"), &error),
              COutputSet::LockResult::Unavailable);
    EXPECT_EQ(error, ENOENT);
}

// A run killed outright leaves its temporaries and the lock that lists them; the next run for
// the same output removes exactly those, and nothing outside the folder or not a temporary.
TEST(ConvertOutputSet, TheNextRunClearsWhatAKilledRunLeft) {
    TempDir dir;
    // A run that ends without unwinding.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        COutputSet set;
        set.Lock(dir.File("killed.txt"));
        COutputFile file;
        file.Create(dir.File("killed.txt"), &set);
        file.Write("part");
        file.Close();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(Names(dir.Path()),
              (std::vector<std::string>{"killed.txt.lexivert-lock", "killed.txt.lexivert-tmp"}));
    {
        COutputSet set;
        ASSERT_EQ(set.Lock(dir.File("killed.txt")), COutputSet::LockResult::Locked);
    }
    EXPECT_TRUE(Names(dir.Path()).empty());

    // A list line names the device and inode of the file the run made: a file that has come
    // to stand under a listed name since (here one that replaced "book.syn.lexivert-tmp") is
    // not that run's and stays, and so does a temporary that no lock lists.
    ASSERT_EQ(::mkdir(dir.File("out").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.File("out/res").c_str(), 0755), 0);
    const std::string out = dir.File("out/");
    auto listed = [&](const std::string& name) {
        struct stat st {};
        ::lstat((out + name).c_str(), &st);
        return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " + name + "\n";
    };
    const std::string part = "res/.a.png\\lexivert-part-Ab12Cd";
    for (const std::string& name : std::vector<std::string>{"book.idx.lexivert-tmp", "book.dict.lexivert-tmp", "book.idx",
                                   "book.syn.lexivert-tmp", "unlisted.lexivert-tmp", part}) {
        WriteFileBytes(out + name, "stale");
    }
    WriteFileBytes(dir.File("outside.lexivert-tmp"), "kept");
    ASSERT_EQ(
        ::symlink(dir.File("outside.lexivert-tmp").c_str(), (out + "link.lexivert-tmp").c_str()),
        0);
    std::string list = listed("book.idx.lexivert-tmp") + listed("book.dict.lexivert-tmp") +
                       listed("book.idx") + listed("link.lexivert-tmp") + listed(part) +
                       listed("book.syn.lexivert-tmp") + "0 0 ../outside.lexivert-tmp\n" +
                       "book.idx.lexivert-tmp\n" + std::string(20000, 'x') + ".lexivert-tmp\n";
    WriteFileBytes(out + "theirs", "someone else's");
    ASSERT_EQ(::rename((out + "theirs").c_str(), (out + "book.syn.lexivert-tmp").c_str()), 0);
    WriteFileBytes(out + "book.ifo.lexivert-lock", list);
    {
        COutputSet set;
        ASSERT_EQ(set.Lock(out + "book.ifo"), COutputSet::LockResult::Locked);
        EXPECT_EQ(Names(dir.File("out")),
                  (std::vector<std::string>{"book.idx", "book.ifo.lexivert-lock",
                                            "book.syn.lexivert-tmp", "link.lexivert-tmp", "res",
                                            "unlisted.lexivert-tmp"}));
    }
    EXPECT_TRUE(Names(dir.File("out/res")).empty());
    EXPECT_EQ(ReadFileBytes(dir.File("outside.lexivert-tmp")), "kept");
    EXPECT_EQ(ReadFileBytes(out + "book.syn.lexivert-tmp"), "someone else's");
}

}  // namespace
}  // namespace lexivert::testing
