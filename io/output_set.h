// SPDX-License-Identifier: GPL-3.0-or-later
// The outputs of one run: written under temporary names, renamed into place only when the
// run completes, and guarded by a lock beside them against a second run.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace lexivert {

class CLargeFile;
class CTargetFolder;

// The device and inode of a file: what the lock lists, so that only our own files are touched.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// For tests: called before each rename of a commit and once after the last (none when null).
inline void (*g_pfnCommitStep)() = nullptr;

// Suffix of an output's temporary ("book.idx" is written as "book.idx.lexivert-tmp") and of
// the lock beside an output ("book.ifo.lexivert-lock").
inline constexpr const char* kTemporarySuffix = ".lexivert-tmp";
inline constexpr const char* kLockSuffix = ".lexivert-lock";

// The one way a run writes its outputs. Every COutputFile created with the set for a regular
// file (one that is new or stands as a regular file) is written under its temporary name in
// the same folder, and so is every file an unpack stages through a CTargetFolder of the set. Commit renames them into place in creation order with the files
// ending in ".ifo" last, so that an .ifo marks a complete set. Whatever is not committed is
// removed by the destructor, so an early end, a stop or a failure leaves nothing behind.
//
// The lock is a file beside the output, held with flock for the whole run. It lists the
// temporaries of its run, so that a run for the same output clears what a run killed
// outright left behind. It is removed when the set goes away.
//
// The lock is also the commit's journal: before the first rename every file the commit
// replaces is linked aside under a backup name and every name it adds is listed. A run for
// the output that finds the journal of a run killed in its commit puts the backups back and
// removes the added files, so the earlier outputs stand exactly as they were. The folders a
// run made are listed too, and go again, while empty, when its outputs are rolled back or
// removed; the folders an unpack locked are listed, and the roll-back holds their locks, so
// that it never meets another run putting files there.
//
// The inputs of the run are protected: no file of the set may replace one of them.
class COutputSet {
  public:
    COutputSet();
    ~COutputSet();
    COutputSet(const COutputSet&) = delete;
    COutputSet& operator=(const COutputSet&) = delete;

    enum class LockResult {
        Locked,       // this run holds the output
        Held,         // another run holds it
        Unavailable,  // no lock: it cannot be made there, or the target is a device or pipe
    };
    // Takes the lock of `target` (the final path that marks the output) and removes the
    // temporaries that a previous run for it listed (that run is gone: its lock was not
    // held). Held too when a folder that run unpacked into is locked by another run now:
    // nothing is rolled back then. `error` receives errno when Unavailable.
    LockResult Lock(const std::string& target, int* error = nullptr);

    // Off: files are created under their final names (the set only holds the lock).
    void UseTemporaries(bool on) { m_bTemporaries = on; }
    // Called with the final path and errno when an output of the set cannot be created.
    void OnCreateFailure(std::function<void(const std::string&, int)> report) {
        m_onCreateFailure = std::move(report);
    }

    // Renames every temporary into place. Throws CFileException for the first rename that
    // fails; the files already renamed are rolled back and the temporaries removed then.
    void Commit();
    // `action` runs in Commit once the temporaries other than the .ifo files stand under their
    // names, before the .ifo files are put in place; never when the set is not committed.
    // For files of an earlier run that this one replaces by others.
    void AtCommit(std::function<void()> action) { m_atCommit.push_back(std::move(action)); }
    // `path` (a file or a link of an earlier run that this one does not write again) is
    // removed at the commit, before the .ifo files are put in place, and journaled like a
    // replaced file: a run killed in the commit gets it back. Never a protected input.
    void RemoveAtCommit(const std::string& path) { m_removals.push_back(path); }

    // No output of the set may replace the file at `path` (an input of the run). A path that
    // does not exist is ignored.
    void Protect(const std::string& path);
    // Whether `path`, or `name` inside the folder `dirFd` (not followed when a link), is a
    // protected input.
    bool IsProtected(const std::string& path) const;
    bool IsProtectedAt(int dirFd, const std::string& name) const;

    // For COutputFile: opens `file` for the output `finalPath`, under a new temporary name
    // (a name that stands is never reused or removed: another is picked) or, when the set
    // writes it as named, under `finalPath`. False when it is a protected input or cannot be
    // created (reported through OnCreateFailure).
    bool OpenOutput(const std::string& finalPath, CLargeFile& file);
    // The path OpenOutput tries first for `finalPath`. Has no effect on the file system.
    std::string PathFor(const std::string& finalPath) const;
    // Lists the temporary `path` (just created, open as `fd`) in the lock, so that the next
    // run for the output removes it when this one is killed. Only a file whose name is a
    // temporary's, beneath the lock's folder, is listed. `identity`, when given, receives
    // the file's.
    void ListTemporary(const std::string& path, int fd, FileIdentity* identity = nullptr);
    // For the commit: journals that `name` (relative to the folder `dirFd`, the path `path`)
    // is to take the file `incoming`; `standing` is the file there now (linked aside), or
    // null for a new name (its line is written by the commit before its first rename).
    void JournalPut(int dirFd, const std::string& name, const std::string& path,
                    FileIdentity incoming, const FileIdentity* standing);
    // Lists the folder `path` (open as `fd`), which this run has just made, so that the
    // roll-back of a run killed before its commit ended removes it if it is still empty.
    void ListMadeFolder(const std::string& path, int fd);
    // Lists the folder `path` (open as `fd`), whose lock an unpack of this run holds: a
    // roll-back takes that lock too, and a run that cannot have it now is refused (Held).
    void ListLockedFolder(const std::string& path, int fd);

    // Folders an unpack stages files in until the commit; they and their locks live as long
    // as the set. The commit puts their files in place before the .ifo files.
    CTargetFolder& AddFolder();

  private:
    struct Member {
        std::string finalPath;
        std::string temporary;
        FileIdentity identity;
    };
    void RemoveTemporaries();
    bool ClearListedTemporaries(bool lockFolders);
    void ListFolder(char kind, const std::string& path, int fd);
    void CommitFolders();
    bool ListedName(const std::string& path, std::string& name) const;
    void AppendToList(const std::string& lines);
    void FlushJournal();
    void EndJournal();

    bool IsProtectedFile(dev_t device, ino_t inode) const;

    bool m_bTemporaries = true;
    std::vector<Member> m_members;
    std::function<void(const std::string&, int)> m_onCreateFailure;
    std::vector<std::function<void()>> m_atCommit;
    std::vector<std::string> m_removals;
    int m_nLockFd = -1;
    std::string m_strLockPath;
    std::string m_strLockDir;            // the lock's folder with a trailing '/'
    std::uint64_t m_nListEnd = 0;        // bytes of the lock's list of temporaries
    std::string m_journal;               // lines of new names not yet written
    std::vector<std::string> m_backups;  // paths of the commit's backups
    std::vector<std::pair<dev_t, ino_t>> m_protected;
    std::vector<std::unique_ptr<CTargetFolder>> m_folders;
};

// Whether the two paths name one file (both exist and lead to the same device and inode).
bool IsSameFile(const std::string& a, const std::string& b);

// Creates the new file `name` (relative to the folder `dirFd`, or AT_FDCWD) for writing,
// never over anything that stands there (EEXIST then), and calls `beforeNamed` with its
// descriptor before the file has its name: where the file system can, the file is made
// unnamed and linked to its name only after that, so that a run killed in between leaves
// nothing that its lock does not list. The descriptor, or -1 with errno set.
int CreateNamedNew(int dirFd, const std::string& name, const std::function<void(int)>& beforeNamed);

}  // namespace lexivert
