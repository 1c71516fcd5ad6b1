// SPDX-License-Identifier: GPL-3.0-or-later
// The commit's journal: a rerun killed at any rename of its commit leaves, once the next run
// takes the output's lock, the earlier dictionary and its res/ exactly as they were.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "io/large_file.h"
#include "io/output_file.h"
#include "io/output_set.h"
#include "tests/convert/test_util.h"

namespace lexivert::testing {
namespace {

namespace fs = std::filesystem;

using EntryList = std::vector<std::pair<std::string, std::string>>;

int s_killAt = 0;

// The folders beneath `dir`, relative to it.
std::set<std::string> FoldersBeneath(const std::string& dir) {
    std::set<std::string> folders;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_directory() && !entry.is_symlink()) {
            folders.insert(fs::relative(entry.path(), dir).string());
        }
    }
    return folders;
}

// Holds the lock an unpack takes on `path` (another run writing there) while it lives.
struct FolderHeld {
    explicit FolderHeld(const std::string& path)
        : fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        locked = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    }
    ~FolderHeld() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    int fd;
    bool locked = false;
};

void KillAtStep() {
    if (--s_killAt == 0) {
        ::raise(SIGKILL);
    }
}

// Every step k of the commit (a rename, the removal of a file the rerun no longer writes, or
// the end of the renames) is killed once; the next lock of the output rolls it back, files and
// the folders the rerun made, but not while another run holds res/ (it would put files there
// meanwhile): that lock is refused and leaves everything as the kill did. When k passes the
// last step the run completes. Reruns with synonyms (the .syn replaced) and without (the .syn
// removed at the commit).
TEST(ConvertCommitJournal, AKillAtAnyStepOfTheCommitLeavesTheEarlierSet) {
    for (const bool synonyms : {true, false}) {
        SCOPED_TRACE(synonyms ? "rerun with synonyms" : "rerun without synonyms");
        TempDir dir;
        MdictWriterOptions writer;
        WriteDictionary(dir.File("book.mdx"),
                        Entries({{"a", "A"}, {"b", "@@@LINK=a"}}, writer.encoding), writer);
        WriteArchive(dir.File("book.mdd"),
                     {{"\\x.png", "old x"}, {"\\img\\a.png", "old a"}, {"\\kept.png", "kept"}});
        const std::string out = dir.File("out");
        fs::create_directory(out);
        const ConvertOptions options = StarDictOptions(dir.File("book.mdx"), out + "/book");
        ASSERT_EQ(RunConversion(options).result, RunResult::Completed);
        const Files before = FilesBeneath(out);
        const std::set<std::string> foldersBefore = FoldersBeneath(out);
        ASSERT_EQ(before.count("res/img/a.png"), 1u);
        ASSERT_EQ(before.count("book.syn"), 1u);

        // The rerun: other articles; resources replaced, added, and in a new folder.
        WriteDictionary(dir.File("book.mdx"),
                        Entries(synonyms ? EntryList{{"a", "A2"}, {"c", "C"}, {"d", "@@@LINK=c"}}
                                         : EntryList{{"a", "A2"}, {"c", "C"}},
                                writer.encoding),
                        writer);
        WriteArchive(dir.File("book.mdd"), {{"\\x.png", "new x"},
                                            {"\\img\\a.png", "new a"},
                                            {"\\new.png", "new"},
                                            {"\\img\\deep\\n.png", "deep"},
                                            {"\\new\\er\\n.png", "nested"}});
        int k = 1;
        for (; k < 64; ++k) {
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                s_killAt = k;
                g_pfnCommitStep = KillAtStep;
                _exit(RunConversion(options).result == RunResult::Completed ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            if (WIFEXITED(status)) {
                ASSERT_EQ(WEXITSTATUS(status), 0) << "step " << k;
                break;
            }
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "step " << k;
            const Files killed = FilesBeneath(out);
            {
                const FolderHeld other(out + "/res");
                ASSERT_TRUE(other.locked);
                COutputSet next;
                ASSERT_EQ(next.Lock(out + "/book.ifo"), COutputSet::LockResult::Held)
                    << "step " << k;
                ASSERT_EQ(FilesBeneath(out), killed) << "killed at step " << k;
            }
            {
                COutputSet next;
                ASSERT_EQ(next.Lock(out + "/book.ifo"), COutputSet::LockResult::Locked);
            }
            ASSERT_EQ(FilesBeneath(out), before) << "killed at step " << k;
            ASSERT_EQ(FoldersBeneath(out), foldersBefore) << "killed at step " << k;
        }
        // The .ifo, .idx, .dict (and .syn), five resources and the end of the renames.
        EXPECT_GE(k, synonyms ? 10 : 9);

        const Files after = FilesBeneath(out);
        EXPECT_EQ(after.at("res/x.png"), "new x");
        EXPECT_EQ(after.at("res/img/deep/n.png"), "deep");
        EXPECT_EQ(after.at("res/new/er/n.png"), "nested");
        EXPECT_EQ(after.at("res/kept.png"), "kept");
        EXPECT_EQ(after.count("book.syn"), synonyms ? 1u : 0u);
        for (const auto& [name, bytes] : after) {
            EXPECT_EQ(name.find("lexivert"), std::string::npos) << name;
        }
    }
}

// A rename that fails in the commit puts back what the renames before it replaced or added.
TEST(ConvertCommitJournal, AFailedCommitPutsTheEarlierFilesBack) {
    TempDir dir;
    std::ofstream(dir.File("book.idx"), std::ios::binary) << "old idx";
    COutputSet set;
    ASSERT_EQ(set.Lock(dir.File("book.ifo")), COutputSet::LockResult::Locked);
    for (const char* name : {"book.ifo", "book.idx", "book.syn", "book.dict"}) {
        COutputFile file;
        ASSERT_TRUE(file.Create(dir.File(name), &set)) << name;
        file.Write(std::string("new ") + name);
        file.Close();
    }
    // Something that a file cannot replace now stands where the .dict goes.
    ASSERT_EQ(::mkdir(dir.File("book.dict").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.File("book.dict/x").c_str(), 0755), 0);
    EXPECT_THROW(set.Commit(), CFileException);
    Files left = FilesBeneath(dir.Path());
    left.erase("book.ifo.lexivert-lock");
    EXPECT_EQ(left, (Files{{"book.idx", "old idx"}}));
}

// A journal is followed only for the very files it lists: a name that holds another file
// than the one listed is left as it stands, and so is a backup that is not the listed file;
// of the folders listed as made, only the very one listed goes, and only while empty.
TEST(ConvertCommitJournal, OnlyTheListedFilesAreTouched) {
    TempDir dir;
    auto write = [&](const std::string& name, const std::string& bytes) {
        std::ofstream(dir.File(name), std::ios::binary) << bytes;
    };
    auto identity = [&](const std::string& name) {
        struct stat st {};
        ::lstat(dir.File(name).c_str(), &st);
        return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino);
    };
    write("book.ifo", "ifo");
    write("other.png", "theirs");
    write(".back\\lexivert-part-old-AAAAAA", "a backup in name only");
    write("added.png", "added");
    for (const char* folder : {"made", "made/inner", "full", "other"}) {
        fs::create_directory(dir.File(folder));
    }
    write("full/f.png", "f");
    const std::string folders = "d " + identity("made") + " made\n" + "d " +
                                identity("made/inner") + " made/inner\n" + "d " +
                                identity("full") + " full\n" + "d " + identity("made") +
                                " other\n";
    const std::string lock = folders + "+ " + identity("ifo-gone") + " other.png\n" + "< 1 2 " +
                             identity("book.ifo") + " .back\\lexivert-part-old-AAAAAA/book.ifo\n" +
                             "+ " + identity("added.png") + " added.png\n";
    write("book.ifo.lexivert-lock", lock);
    {
        COutputSet next;
        ASSERT_EQ(next.Lock(dir.File("book.ifo")), COutputSet::LockResult::Locked);
    }
    EXPECT_EQ(FilesBeneath(dir.Path()),
              (Files{{"book.ifo", "ifo"},
                     {"other.png", "theirs"},
                     {".back\\lexivert-part-old-AAAAAA", "a backup in name only"},
                     {"full/f.png", "f"}}));
    EXPECT_FALSE(fs::exists(dir.File("made")));
    EXPECT_TRUE(fs::is_directory(dir.File("other")));
}

}  // namespace
}  // namespace lexivert::testing
