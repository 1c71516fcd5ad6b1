// SPDX-License-Identifier: GPL-3.0-or-later
#include "io/output_set.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <random>
#include <string>

#include "io/large_file.h"
#include "io/safe_file.h"

namespace lexivert {

namespace {

// A name relative to the lock's folder, without empty, "." or ".." components.
bool IsRelativeName(const std::string& name) {
    if (name.empty() || name.front() == '/') {
        return false;
    }
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos) {
            end = name.size();
        }
        const std::string part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

// A listed name that may be removed: relative to the lock's folder, and a temporary by its
// form (an output's suffix, or an unpacked file's mark).
bool IsListableName(const std::string& name) {
    const std::string suffix = kTemporarySuffix;
    const std::size_t slash = name.rfind('/');
    const std::string_view last =
        std::string_view(name).substr(slash == std::string::npos ? 0 : slash + 1);
    const bool temporary = (last.size() > suffix.size() && last.ends_with(suffix)) ||
                           (last.starts_with('.') && last.find(kStagedFileMark) != last.npos);
    return temporary && IsRelativeName(name);
}

// The part of `name` up to and with its last '/', or nothing.
std::string FolderPart(const std::string& name) {
    const std::size_t slash = name.rfind('/');
    return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

std::string IdentityText(FileIdentity id) {
    return std::to_string(id.device) + " " + std::to_string(id.inode);
}

// Whether `path` (not followed) is the file `id`, a regular file or a link.
bool StandsAs(const std::string& path, FileIdentity id) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) &&
           st.st_dev == id.device && st.st_ino == id.inode;
}

// Lines of the commit's journal in the lock, beside the list of temporaries:
//   "+ DEV INO NAME"                  NAME is new and takes the file DEV INO
//   "< DEV INO NDEV NINO BACKUP/NAME"  NAME stood as DEV INO, linked aside as BACKUP (in
//                                      NAME's folder), and takes the file NDEV NINO
//   "!"                               every rename is done: the backups only go
struct JournalEntry {
    bool replaced = false;
    FileIdentity standing, incoming;
    std::string backup, name;
};

bool ParseJournal(const std::string& line, JournalEntry& entry) {
    unsigned long long v[4] = {};
    int used = 0;
    if (line.starts_with("+ ")) {
        if (std::sscanf(line.c_str() + 2, "%llu %llu %n", &v[0], &v[1], &used) != 2 || used <= 0)
            return false;
        entry.incoming = {static_cast<dev_t>(v[0]), static_cast<ino_t>(v[1])};
        entry.name = line.substr(2 + static_cast<std::size_t>(used));
        return IsRelativeName(entry.name);
    }
    if (!line.starts_with("< ") ||
        std::sscanf(line.c_str() + 2, "%llu %llu %llu %llu %n", &v[0], &v[1], &v[2], &v[3],
                    &used) != 4 ||
        used <= 0) {
        return false;
    }
    entry.replaced = true;
    entry.standing = {static_cast<dev_t>(v[0]), static_cast<ino_t>(v[1])};
    entry.incoming = {static_cast<dev_t>(v[2]), static_cast<ino_t>(v[3])};
    const std::string rest = line.substr(2 + static_cast<std::size_t>(used));
    const std::size_t slash = rest.find('/');
    if (slash == std::string::npos) {
        return false;
    }
    entry.name = rest.substr(slash + 1);
    entry.backup = FolderPart(entry.name) + rest.substr(0, slash);
    return IsRelativeName(entry.name) && IsListableName(entry.backup);
}

// `path` with `suffix` added to its last component, which is shortened (and told apart by
// a hash of it) where the whole would pass the longest name a folder takes.
std::string RandomName() {
    static thread_local std::mt19937 engine{std::random_device{}()};
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::uniform_int_distribution<int> pick(0, sizeof kAlphabet - 2);
    std::string name(6, ' ');
    for (char& c : name) {
        c = kAlphabet[pick(engine)];
    }
    return name;
}

// A line of the lock's list: "DEVICE INODE NAME". False when it is not one.
bool ParseListed(const std::string& line, dev_t& device, ino_t& inode, std::string& name) {
    unsigned long long dev = 0, ino = 0;
    int used = 0;
    if (std::sscanf(line.c_str(), "%llu %llu %n", &dev, &ino, &used) != 2 || used <= 0) {
        return false;
    }
    device = static_cast<dev_t>(dev);
    inode = static_cast<ino_t>(ino);
    name = line.substr(static_cast<std::size_t>(used));
    return true;
}

std::string WithSuffix(const std::string& path, const std::string& suffix) {
    constexpr std::size_t kNameMax = 255;
    const std::size_t slash = path.rfind('/');
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    const std::string name = path.substr(start);
    if (name.size() + suffix.size() <= kNameMax) {
        return path + suffix;
    }
    char hash[18];
    std::snprintf(hash, sizeof hash, "-%016zx", std::hash<std::string>{}(name));
    std::size_t keep = kNameMax - suffix.size() - (sizeof hash - 1);
    // Cut at a character's start, so that the name stays valid UTF-8.
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) {
        --keep;
    }
    return path.substr(0, start) + name.substr(0, keep) + hash + suffix;
}

// A new backup name for `name`, in its folder: an output's like its temporaries, an unpacked
// file's with the mark that no archive can name.
std::string BackupName(const std::string& name, bool output) {
    if (output) {
        return WithSuffix(name, "." + RandomName() + ".old" + kTemporarySuffix);
    }
    const std::string folder = FolderPart(name);
    const std::string leaf = name.substr(folder.size());
    std::size_t keep = std::min<std::size_t>(leaf.size(), 160);
    while (keep > 0 && keep < leaf.size() &&
           (static_cast<unsigned char>(leaf[keep]) & 0xC0) == 0x80) {
        --keep;
    }
    return folder + "." + leaf.substr(0, keep) + std::string(kStagedFileMark) + "old-" +
           RandomName();
}

void WriteAll(int fd, const std::string& bytes, std::uint64_t position) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                   static_cast<off_t>(position + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;  // the list is a help for the next run; the run itself goes on
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

COutputSet::COutputSet() = default;

COutputSet::~COutputSet() {
    RemoveTemporaries();
    m_folders.clear();  // their staged files go, and their locks are let go
    if (m_nLockFd >= 0) {
        // Unlinked while still held, so that a run waiting for it never takes a lock file
        // that is gone (Lock checks that the name still leads to the file it locked).
        ::unlink(m_strLockPath.c_str());
        ::close(m_nLockFd);
    }
}

void COutputSet::Protect(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        m_protected.emplace_back(st.st_dev, st.st_ino);
    }
}

bool COutputSet::IsProtectedFile(dev_t device, ino_t inode) const {
    return std::find(m_protected.begin(), m_protected.end(), std::make_pair(device, inode)) !=
           m_protected.end();
}

bool COutputSet::IsProtected(const std::string& path) const {
    struct stat st;
    return !m_protected.empty() && ::stat(path.c_str(), &st) == 0 &&
           IsProtectedFile(st.st_dev, st.st_ino);
}

bool COutputSet::IsProtectedAt(int dirFd, const std::string& name) const {
    struct stat st;
    return !m_protected.empty() &&
           ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           IsProtectedFile(st.st_dev, st.st_ino);
}

int CreateNamedNew(int dirFd, const std::string& name,
                   const std::function<void(int)>& beforeNamed) {
    const std::size_t slash = name.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    int fd = ::openat(dirFd, folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) {
        beforeNamed(fd);
        char self[64];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        if (::linkat(AT_FDCWD, self, dirFd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            return fd;
        }
        const int error = errno;
        ::close(fd);
        if (error == EEXIST) {
            errno = EEXIST;
            return -1;
        }
        // No /proc, or linking refused: created by name below.
    }
    // A file system without unnamed files: a new name only (O_EXCL never follows a link or
    // opens what stands there), listed at once.
    fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0666);
    if (fd >= 0) {
        beforeNamed(fd);
    }
    return fd;
}

bool IsSameFile(const std::string& a, const std::string& b) {
    struct stat first, second;
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

COutputSet::LockResult COutputSet::Lock(const std::string& target, int* error) {
    m_strLockPath = WithSuffix(target, kLockSuffix);
    const std::size_t slash = m_strLockPath.rfind('/');
    m_strLockDir = slash == std::string::npos ? std::string() : m_strLockPath.substr(0, slash + 1);
    auto unavailable = [&](int e) {
        if (error) {
            *error = e;
        }
        return LockResult::Unavailable;
    };
    // A device or a pipe has nothing to guard, and no file is made beside it.
    struct stat st;
    if (::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        m_strLockPath.clear();
        return unavailable(0);
    }
    // A few rounds at most: each one that fails saw the holder remove the lock meanwhile.
    for (int round = 0; round < 8; ++round) {
        const int fd = ::open(m_strLockPath.c_str(),
                              O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
        if (fd < 0) {
            if (errno == EINTR) {
                continue;
            }
            return unavailable(errno);
        }
        struct stat held;
        if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
            ::close(fd);
            return unavailable(EEXIST);
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int e = errno;
            ::close(fd);
            if (e == EWOULDBLOCK) {
                return LockResult::Held;
            }
            if (e == EINTR) {
                continue;
            }
            return unavailable(e);
        }
        struct stat now;
        if (::stat(m_strLockPath.c_str(), &now) != 0 || now.st_dev != held.st_dev ||
            now.st_ino != held.st_ino) {
            ::close(fd);  // the holder removed it between our open and flock
            continue;
        }
        m_nLockFd = fd;
        if (!ClearListedTemporaries(true)) {
            m_nLockFd = -1;  // another run writes into a folder of the listed commit now
            ::close(fd);
            return LockResult::Held;
        }
        return LockResult::Locked;
    }
    return LockResult::Held;
}

namespace {

// Calls `each` with every line of the lock's list (those too long to be ours skipped), and
// returns the bytes read.
std::uint64_t ForEachListed(int lockFd, const std::function<void(const std::string&)>& each) {
    constexpr std::size_t kLongestLine = 8192;
    std::string line;
    bool skipping = false;  // inside a line too long to be one of ours
    char buffer[16384];
    std::uint64_t position = 0;
    for (;;) {
        const ssize_t n = ::pread(lockFd, buffer, sizeof buffer, static_cast<off_t>(position));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        position += static_cast<std::uint64_t>(n);
        for (ssize_t k = 0; k < n; ++k) {
            const char c = buffer[k];
            if (c != '\n') {
                if (!skipping && line.size() < kLongestLine) {
                    line.push_back(c);
                } else {
                    skipping = true;
                    line.clear();
                }
                continue;
            }
            if (!skipping) {
                each(line);
            }
            line.clear();
            skipping = false;
        }
    }
    return position;
}

// A commit that did not end is undone: a backup goes back over the file that took its name
// (or where none stands), an added file goes. One that ended leaves its backups only. What
// another run has put at a name since is left alone, and its backup goes.
void UndoJournaled(const std::string& lockDir, const JournalEntry& entry, bool committed) {
    const std::string path = lockDir + entry.name;
    if (!entry.replaced) {
        if (!committed && StandsAs(path, entry.incoming)) {
            ::unlink(path.c_str());
        }
        return;
    }
    const std::string backup = lockDir + entry.backup;
    if (!StandsAs(backup, entry.standing)) {
        return;
    }
    struct stat st;
    if (!committed && (::lstat(path.c_str(), &st) != 0 ||
                       FileIdentity{st.st_dev, st.st_ino} == entry.incoming)) {
        ::rename(backup.c_str(), path.c_str());
    } else {
        ::unlink(backup.c_str());  // the name holds the earlier file itself, or another's
    }
}

// A folder line of the lock: "d DEV INO NAME" for a folder its run made, "L DEV INO NAME"
// for one whose lock an unpack of its run held.
struct FolderLine {
    char kind = 0;
    FileIdentity identity;
    std::string name;
};

bool ParseFolder(const std::string& line, FolderLine& folder) {
    if (line.size() < 2 || (line[0] != 'd' && line[0] != 'L') || line[1] != ' ') {
        return false;
    }
    unsigned long long dev = 0, ino = 0;
    int used = 0;
    if (std::sscanf(line.c_str() + 2, "%llu %llu %n", &dev, &ino, &used) != 2 || used <= 0) {
        return false;
    }
    folder.kind = line[0];
    folder.identity = {static_cast<dev_t>(dev), static_cast<ino_t>(ino)};
    folder.name = line.substr(2 + static_cast<std::size_t>(used));
    return IsRelativeName(folder.name);
}

// Removes, deepest first (the reverse of the order they were made in), the `count` folders
// the lock lists as made by its run, each only while it is still the very folder listed and
// empty. The list is taken from its end in windows of at most kWindowBytes of names, so
// that a list of any length costs bounded memory (one more reading of the lock per window).
void RemoveMadeFolders(int lockFd, const std::string& lockDir, std::uint64_t count) {
    constexpr std::size_t kWindowBytes = std::size_t{8} << 20;
    for (std::uint64_t end = count; end > 0;) {
        std::deque<FolderLine> window;
        std::size_t bytes = 0;
        std::uint64_t index = 0;
        ForEachListed(lockFd, [&](const std::string& line) {
            FolderLine folder;
            if (index >= end || !ParseFolder(line, folder) || folder.kind != 'd') {
                return;
            }
            ++index;
            bytes += folder.name.size();
            window.push_back(std::move(folder));
            while (bytes > kWindowBytes && window.size() > 1) {
                bytes -= window.front().name.size();
                window.pop_front();
            }
        });
        if (index < end) {
            end = index;  // the list changed meanwhile: what it holds now
        }
        for (auto it = window.rbegin(); it != window.rend(); ++it) {
            const std::string path = lockDir + it->name;
            struct stat st;
            if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                FileIdentity{st.st_dev, st.st_ino} == it->identity) {
                ::rmdir(path.c_str());  // refused while anything is inside
            }
        }
        end -= std::min<std::uint64_t>(end, window.size());
    }
}

}  // namespace

// Removes the regular files that the lock lists (temporaries of a run that did not end) and
// undoes the commit it journals when that did not end, with the folders that run made, then
// empties the list. With `lockFolders` the folders its unpacks locked are locked for the
// while: false, with nothing done, when another run holds one of them.
bool COutputSet::ClearListedTemporaries(bool lockFolders) {
    // A journal lists the few folders of a run's unpacks; more than this is not a run's.
    constexpr std::size_t kMostLockedFolders = 64;
    bool committed = false;
    bool busy = false;
    std::uint64_t made = 0;
    std::vector<int> held;
    ForEachListed(m_nLockFd, [&](const std::string& line) {
        committed |= line == "!";
        FolderLine folder;
        if (!ParseFolder(line, folder)) {
            return;
        }
        if (folder.kind == 'd') {
            ++made;
            return;
        }
        if (!lockFolders || busy || held.size() >= kMostLockedFolders) {
            return;
        }
        const int dirFd = ::open((m_strLockDir + folder.name).c_str(),
                                 O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
        struct stat st;
        if (dirFd < 0) {
            return;
        }
        held.push_back(dirFd);
        if (::fstat(dirFd, &st) != 0 || !(FileIdentity{st.st_dev, st.st_ino} == folder.identity)) {
            return;  // another folder than that run's: its entries are checked one by one
        }
        while (::flock(dirFd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) {
                continue;
            }
            busy = errno == EWOULDBLOCK;
            break;  // a file system without locks: rolled back unguarded
        }
    });
    auto release = [&held] {
        for (const int fd : held) {
            ::close(fd);
        }
    };
    if (busy) {
        release();
        return false;
    }
    const std::uint64_t end = ForEachListed(m_nLockFd, [&](const std::string& line) {
        // Only the very file that run made: a file named like it since is left alone.
        dev_t device = 0;
        ino_t inode = 0;
        std::string name;
        JournalEntry entry;
        if (ParseJournal(line, entry)) {
            UndoJournaled(m_strLockDir, entry, committed);
        } else if (ParseListed(line, device, inode, name) && IsListableName(name)) {
            const std::string path = m_strLockDir + name;
            struct stat st;
            if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == device &&
                st.st_ino == inode) {
                ::unlink(path.c_str());
            }
        }
    });
    if (!committed && made != 0) {
        RemoveMadeFolders(m_nLockFd, m_strLockDir, made);
    }
    release();
    if (::ftruncate(m_nLockFd, 0) == 0) {
        m_nListEnd = 0;
    } else {
        m_nListEnd = end;
    }
    return true;
}

// `path` relative to the lock's folder, when it lies beneath it and can be listed.
bool COutputSet::ListedName(const std::string& path, std::string& name) const {
    if (m_nLockFd < 0 || !path.starts_with(m_strLockDir)) {
        return false;  // outside the lock's folder: not listed
    }
    name = path.substr(m_strLockDir.size());
    return IsRelativeName(name) && name.find('\n') == std::string::npos;
}

void COutputSet::AppendToList(const std::string& lines) {
    WriteAll(m_nLockFd, lines, m_nListEnd);
    m_nListEnd += lines.size();
}

void COutputSet::ListTemporary(const std::string& temporary, int fd, FileIdentity* identity) {
    struct stat st;
    if (m_nLockFd < 0 || ::fstat(fd, &st) != 0) {
        return;
    }
    if (identity) {
        *identity = {st.st_dev, st.st_ino};
    }
    std::string name;
    if (!ListedName(temporary, name) || !IsListableName(name)) {
        return;
    }
    AppendToList(IdentityText({st.st_dev, st.st_ino}) + " " + name + "\n");
}

void COutputSet::ListFolder(char kind, const std::string& path, int fd) {
    struct stat st;
    std::string name;
    if (m_nLockFd < 0 || ::fstat(fd, &st) != 0 || !ListedName(path, name)) {
        return;
    }
    AppendToList(std::string(1, kind) + " " + IdentityText({st.st_dev, st.st_ino}) + " " + name +
                 "\n");
}

void COutputSet::ListMadeFolder(const std::string& path, int fd) {
    ListFolder('d', path, fd);
}

void COutputSet::ListLockedFolder(const std::string& path, int fd) {
    ListFolder('L', path, fd);
}

void COutputSet::JournalPut(int dirFd, const std::string& name, const std::string& path,
                            FileIdentity incoming, const FileIdentity* standing) {
    std::string listed;
    if (!ListedName(path, listed)) {
        return;
    }
    const std::string added = "+ " + IdentityText(incoming) + " " + listed + "\n";
    if (!standing) {
        m_journal += added;
        if (m_journal.size() >= (1u << 20)) {
            AppendToList(m_journal);  // an unpack of many files holds no more than this
            m_journal.clear();
        }
        return;
    }
    // Listed before it is made, so that no backup is ever left unlisted. A name that stands
    // is not ours: another is picked. The set's own outputs are named from the working folder.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string backup = BackupName(name, dirFd == AT_FDCWD);
        const std::string leaf = backup.substr(FolderPart(backup).size());
        AppendToList("< " + IdentityText(*standing) + " " + IdentityText(incoming) + " " + leaf +
                     "/" + listed + "\n");
        bool made = ::linkat(dirFd, name.c_str(), dirFd, backup.c_str(), 0) == 0;
        if (!made && errno != EEXIST) {
            // A file system without hard links: the file itself is moved aside.
#ifdef RENAME_NOREPLACE
            made = ::renameat2(dirFd, name.c_str(), dirFd, backup.c_str(), RENAME_NOREPLACE) == 0;
#endif
        }
        if (made) {
            m_backups.push_back(m_strLockDir + FolderPart(listed) + leaf);
            return;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    AppendToList(added);  // no backup: replaced as without a journal
}

// Writes the journal's pending lines and makes the whole journal durable before the first
// rename.
void COutputSet::FlushJournal() {
    if (m_nLockFd < 0) {
        return;
    }
    if (!m_journal.empty()) {
        AppendToList(m_journal);
        m_journal.clear();
    }
    ::fdatasync(m_nLockFd);
}

// Every rename is done: the backups go, and the list with them.
void COutputSet::EndJournal() {
    if (m_nLockFd < 0) {
        return;
    }
    if (!m_backups.empty()) {
        AppendToList("!\n");
        for (const std::string& backup : m_backups) {
            ::unlink(backup.c_str());
        }
        m_backups.clear();
    }
    if (::ftruncate(m_nLockFd, 0) == 0) {
        m_nListEnd = 0;
    }
}

std::string COutputSet::PathFor(const std::string& finalPath) const {
    if (!m_bTemporaries) {
        return finalPath;
    }
    for (const Member& member : m_members) {
        if (member.finalPath == finalPath) {
            return member.temporary;
        }
    }
    // Devices, pipes and folders are used as named: there is nothing to put in place.
    struct stat st;
    if (::stat(finalPath.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        return finalPath;
    }
    return WithSuffix(finalPath, kTemporarySuffix);
}

bool COutputSet::OpenOutput(const std::string& finalPath, CLargeFile& file) {
    auto failed = [&](int error) {
        if (m_onCreateFailure) {
            m_onCreateFailure(finalPath, error);
        }
        return false;
    };
    if (IsProtected(finalPath)) {
        return false;
    }
    int error = 0;
    for (const Member& member : m_members) {
        if (member.finalPath == finalPath) {
            // Created again: its own temporary is truncated.
            return file.Open(member.temporary, CLargeFile::modeCreate | CLargeFile::modeWrite,
                             &error) || failed(error);
        }
    }
    const std::string first = PathFor(finalPath);
    if (first == finalPath) {
        return file.Open(finalPath, CLargeFile::modeCreate | CLargeFile::modeWrite, &error) ||
               failed(error);
    }
    // Only a new file: whatever stands under a temporary's name is not this run's.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temporary =
            attempt == 0 ? first
                         : WithSuffix(finalPath, "." + RandomName() + kTemporarySuffix);
        FileIdentity identity;
        const int fd = CreateNamedNew(AT_FDCWD, temporary, [&](int created) {
            ListTemporary(temporary, created, &identity);
        });
        if (fd >= 0) {
            file.Adopt(fd, temporary);
            m_members.push_back({finalPath, temporary, identity});
            return true;
        }
        error = errno;
        if (error != EEXIST) {
            return failed(error);
        }
    }
    return failed(EEXIST);
}

CTargetFolder& COutputSet::AddFolder() {
    m_folders.push_back(std::make_unique<CTargetFolder>(*this));
    return *m_folders.back();
}

// Puts the staged files of the folders in place; one that cannot be is reported and removed.
void COutputSet::CommitFolders() {
    for (const auto& folder : m_folders) {
        folder->CommitStaged([this](const std::string& path, int error) {
            if (m_onCreateFailure) {
                m_onCreateFailure(path, error);
            }
        });
    }
}

void COutputSet::Commit() {
    // The .ifo files go last: once one stands, the files it describes stand too.
    std::stable_partition(m_members.begin(), m_members.end(),
                          [](const Member& m) { return !m.finalPath.ends_with(".ifo"); });
    // The journal, before the first rename: what each rename replaces and what it adds.
    for (const Member& member : m_members) {
        struct stat st;
        if (::lstat(member.finalPath.c_str(), &st) == 0 &&
            (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
            const FileIdentity standing{st.st_dev, st.st_ino};
            JournalPut(AT_FDCWD, member.finalPath, member.finalPath, member.identity, &standing);
        } else {
            JournalPut(AT_FDCWD, member.finalPath, member.finalPath, member.identity, nullptr);
        }
    }
    // Files to remove: backed up as replaced by nothing, so that a roll-back puts them back.
    std::vector<std::pair<std::string, FileIdentity>> removals;
    for (const std::string& path : m_removals) {
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) &&
            !IsProtected(path)) {
            const FileIdentity standing{st.st_dev, st.st_ino};
            JournalPut(AT_FDCWD, path, path, FileIdentity{}, &standing);
            removals.emplace_back(path, standing);
        }
    }
    m_removals.clear();
    for (const auto& folder : m_folders) {
        folder->JournalStaged();
    }
    FlushJournal();
    bool actionsDone = false;
    auto runActions = [&] {
        if (!actionsDone) {
            actionsDone = true;
            CommitFolders();
            for (const auto& [path, identity] : removals) {
                struct stat st;
                if (::lstat(path.c_str(), &st) == 0 && st.st_dev == identity.device &&
                    st.st_ino == identity.inode) {
                    ::unlink(path.c_str());
                }
            }
            for (const auto& action : m_atCommit) {
                action();
            }
            m_atCommit.clear();
        }
    };
    while (!m_members.empty()) {
        const Member member = m_members.front();
        if (member.finalPath.ends_with(".ifo")) {
            runActions();
        }
        if (g_pfnCommitStep) {
            g_pfnCommitStep();
        }
        if (::rename(member.temporary.c_str(), member.finalPath.c_str()) != 0) {
            const int e = errno;
            RemoveTemporaries();
            // What was put in place goes back, as the next run would put it.
            m_backups.clear();
            if (m_nLockFd >= 0) {
                ClearListedTemporaries(false);  // the set's own folders are locked by it
            }
            throw CFileException(e, member.finalPath);
        }
        m_members.erase(m_members.begin());
    }
    runActions();
    if (g_pfnCommitStep) {
        g_pfnCommitStep();
    }
    EndJournal();
}

void COutputSet::RemoveTemporaries() {
    for (const Member& member : m_members) {
        ::unlink(member.temporary.c_str());
    }
    m_members.clear();
}

}  // namespace lexivert
