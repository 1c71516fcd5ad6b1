// SPDX-License-Identifier: GPL-3.0-or-later
#include "io/safe_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <random>

#include "io/i18n.h"
#include "io/output_set.h"
#include "io/system_error.h"

namespace lexivert {

namespace {

constexpr const char* kProtectedReason = TrMark("此处是正在读取的输入文件");
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
// Longest part of a final name that goes into a temporary name, so that the temporary of a
// name near the length limit can still be made.
constexpr std::size_t kTempStemBytes = 160;

void CloseFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// What stands at `name` in `dirFd` that is not what was wanted, or the system's reason.
std::string InTheWay(int dirFd, const std::string& name, int error) {
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) {
            return Tr("此处已有一个符号链接，不会经由它写入");
        }
        if (S_ISDIR(st.st_mode)) {
            return Tr("此处已有一个文件夹");
        }
        if (!S_ISREG(st.st_mode)) {
            return Tr("此处已有一个非普通文件（如管道或设备）");
        }
        if (error == ENOTDIR) {
            return Tr("此处已有一个同名文件，不是文件夹");
        }
    }
    return SystemErrorText(error);
}

// Opens the folder `name` inside `dirFd`, making it when missing (`made` tells); never
// through a link.
int OpenFolderAt(int dirFd, const std::string& name, std::string& reason, bool& made) {
    made = ::mkdirat(dirFd, name.c_str(), 0777) == 0;
    if (!made && errno != EEXIST) {
        const int error = errno;
        reason = SystemErrorText(error);
        return -1;
    }
    const int fd = ::openat(dirFd, name.c_str(), kFolderFlags);
    if (fd < 0) {
        const int error = errno;
        reason = InTheWay(dirFd, name, error);
    }
    return fd;
}

std::string RandomSuffix() {
    static thread_local std::mt19937 engine{std::random_device{}()};
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::uniform_int_distribution<int> pick(0, sizeof kAlphabet - 2);
    std::string suffix(6, ' ');
    for (char& c : suffix) {
        c = kAlphabet[pick(engine)];
    }
    return suffix;
}

// The first bytes of `name`, cut at a UTF-8 character boundary.
std::string TempStem(const std::string& name) {
    if (name.size() <= kTempStemBytes) {
        return name;
    }
    std::size_t end = kTempStemBytes;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) {
        --end;
    }
    return name.substr(0, end);
}

// Renames `from` to `to` in `dirFd` unless something stands at `to` (then false with errno
// EEXIST), in one step: renameat2 with RENAME_NOREPLACE, or, on a file system without it, a
// hard link (which never replaces) and the removal of `from`. Only where neither exists is
// the name checked first.
bool RenameNoReplace(int dirFd, const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
    if (::renameat2(dirFd, from.c_str(), dirFd, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        return false;
    }
#endif
    if (::linkat(dirFd, from.c_str(), dirFd, to.c_str(), 0) == 0) {
        ::unlinkat(dirFd, from.c_str(), 0);
        return true;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) {
        return false;
    }
    struct stat st;
    if (::fstatat(dirFd, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::renameat(dirFd, from.c_str(), dirFd, to.c_str()) == 0;
}

}  // namespace

bool SplitEntryName(std::string_view name, std::vector<std::string>& parts, std::string& reason) {
    parts.clear();
    if (!name.empty() && (name.front() == '\\' || name.front() == '/')) {
        name.remove_prefix(1);
    }
    if (name.empty()) {
        reason = Tr("文件名为空");
        return false;
    }
    for (;;) {
        const std::size_t end = name.find_first_of("\\/");
        const std::string_view part = name.substr(0, end);
        if (part.empty() || part == "." || part == "..") {
            reason = Tr("文件名中有空的、“.”或“..”的路径部分");
            parts.clear();
            return false;
        }
        parts.emplace_back(part);
        if (end == std::string_view::npos) {
            return true;
        }
        name.remove_prefix(end + 1);
    }
}

CTargetFolder::~CTargetFolder() {
    for (const Staged& staged : m_staged) {
        RemoveStaged(staged);
    }
    CloseHolder();
    if (m_bDefer && !m_bCommitted) {
        RemoveMadeFolders();
    }
    CloseFd(m_fd);
}

// The folders this object made, deepest first, each while it is the very one made and
// empty; the folder's lock is still held.
void CTargetFolder::RemoveMadeFolders() {
    for (auto it = m_made.rbegin(); it != m_made.rend(); ++it) {
        struct stat st;
        const bool root = it->first.empty();
        const int found = root ? ::lstat(m_path.c_str(), &st)
                               : ::fstatat(m_fd, it->first.c_str(), &st, AT_SYMLINK_NOFOLLOW);
        if (found != 0 || !S_ISDIR(st.st_mode) || !(FileIdentity{st.st_dev, st.st_ino} == it->second)) {
            continue;
        }
        if (root) {
            ::rmdir(m_path.c_str());  // refused while anything is inside
        } else {
            ::unlinkat(m_fd, it->first.c_str(), AT_REMOVEDIR);
        }
    }
    m_made.clear();
}

// The folder `relative` beneath this one (itself when empty), open as `fd`, was made now:
// listed in the set's lock, and remembered.
void CTargetFolder::NoteMade(const std::string& relative, int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        return;
    }
    m_outputs.ListMadeFolder(relative.empty() ? m_path : m_path + "/" + relative, fd);
    m_made.emplace_back(relative, FileIdentity{st.st_dev, st.st_ino});
}

void CTargetFolder::CloseHolder() {
    CloseFd(m_holderFd);
    m_holderParts.clear();
}

bool CTargetFolder::LockFolder(std::string& reason) {
    m_bBusy = false;
    while (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        if (errno == EWOULDBLOCK) {
            m_bBusy = true;
            reason = Tr(kFolderBusyReason.data());
            CloseFd(m_fd);
            return false;
        }
        break;  // a file system without locks: written unguarded, as before
    }
    m_outputs.ListLockedFolder(m_path, m_fd);
    return true;
}

bool CTargetFolder::OpenNamed(const std::string& path, std::string& reason) {
    CloseHolder();
    CloseFd(m_fd);
    m_path = path;
    std::error_code made;
    struct stat st;
    const bool missing = ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
    std::filesystem::create_directories(path, made);  // a failure shows in the open below
    m_fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0) {
        // A folder that is missing because it could not be made: why it could not.
        const int error = errno == ENOENT && made ? made.value() : errno;
        reason = SystemErrorText(error);
        return false;
    }
    if (!LockFolder(reason)) {
        return false;
    }
    if (missing) {
        NoteMade(std::string(), m_fd);
    }
    return true;
}

bool CTargetFolder::OpenDerived(const std::string& parent, const std::string& name,
                                std::string& reason) {
    CloseHolder();
    CloseFd(m_fd);
    m_path = parent.empty() ? name : parent + "/" + name;
    int parentFd = ::open(parent.empty() ? "." : parent.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (parentFd < 0) {
        reason = SystemErrorText(errno);
        return false;
    }
    bool made = false;
    m_fd = OpenFolderAt(parentFd, name, reason, made);
    CloseFd(parentFd);
    if (m_fd < 0 || !LockFolder(reason)) {
        return false;
    }
    if (made) {
        NoteMade(std::string(), m_fd);
    }
    return true;
}

int CTargetFolder::HolderOf(const std::vector<std::string>& parts, std::string& reason) {
    const std::size_t depth = parts.empty() ? 0 : parts.size() - 1;
    if (depth == 0) {
        return m_fd;
    }
    if (m_holderFd >= 0 && m_holderParts.size() == depth &&
        std::equal(m_holderParts.begin(), m_holderParts.end(), parts.begin())) {
        return m_holderFd;
    }
    CloseHolder();
    int fd = m_fd;
    std::string walked;
    for (std::size_t i = 0; i < depth; ++i) {
        walked += (i == 0 ? "" : "/") + parts[i];
        std::string why;
        bool made = false;
        const int next = OpenFolderAt(fd, parts[i], why, made);
        if (fd != m_fd) {
            ::close(fd);
        }
        if (next < 0) {
            reason = Format(Tr("“%1”：%2"), walked, why);
            return -1;
        }
        if (made) {
            NoteMade(walked, next);
        }
        fd = next;
    }
    m_holderFd = fd;
    m_holderParts.assign(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(depth));
    return fd;
}

void CTargetFolder::RemoveStaged(const Staged& staged) {
    std::string reason;
    const int dirFd = HolderOf(staged.parts, reason);
    if (dirFd >= 0) {
        ::unlinkat(dirFd, staged.temp.c_str(), 0);
    }
}

void CTargetFolder::AddStaged(const std::vector<std::string>& parts, const std::string& temp,
                              bool keep, FileIdentity incoming, const FileIdentity* standing) {
    std::string relative;
    for (const std::string& part : parts) {
        relative += (relative.empty() ? "" : "/") + part;
    }
    Staged staged{parts, temp, keep, incoming, standing != nullptr,
                  standing ? *standing : FileIdentity{}};
    const auto [at, added] = m_stagedIndex.emplace(relative, m_staged.size());
    if (added) {
        m_staged.push_back(std::move(staged));
        return;
    }
    RemoveStaged(m_staged[at->second]);  // a later file of the same name wins
    m_staged[at->second] = std::move(staged);
}

std::string CTargetFolder::PathOf(const std::vector<std::string>& parts) const {
    std::string path = m_path;
    for (const std::string& part : parts) {
        path += "/" + part;
    }
    return path;
}

void CTargetFolder::JournalStaged() {
    for (const Staged& staged : m_staged) {
        // A new name costs a line of the journal only; a file that stood, its backup too.
        int dirFd = -1;
        std::string reason;
        if (staged.stood && (dirFd = HolderOf(staged.parts, reason)) < 0) {
            continue;  // not put in place at the commit either
        }
        m_outputs.JournalPut(dirFd, staged.parts.back(), PathOf(staged.parts), staged.incoming,
                             staged.stood ? &staged.standing : nullptr);
    }
}

void CTargetFolder::CommitStaged(const std::function<void(const std::string&, int)>& failed) {
    for (const Staged& staged : m_staged) {
        const std::string path = PathOf(staged.parts);
        std::string reason;
        const int dirFd = HolderOf(staged.parts, reason);
        if (dirFd < 0) {
            failed(path, ENOENT);
            continue;
        }
        const std::string& name = staged.parts.back();
        if (g_pfnCommitStep) {
            g_pfnCommitStep();
        }
        // A new name needs no look at what stands there first.
        int error = RenameNoReplace(dirFd, staged.temp, name) ? 0 : errno;
        if (error == EEXIST && !staged.keep) {
            struct stat st;
            if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode) && !m_outputs.IsProtectedAt(dirFd, name)) {
                const FileIdentity now{st.st_dev, st.st_ino};
                if (!staged.stood || !(now == staged.standing)) {
                    // Came to stand since the file was made: journaled before it is replaced.
                    m_outputs.JournalPut(dirFd, name, path, staged.incoming, &now);
                }
                error = ::renameat(dirFd, staged.temp.c_str(), dirFd, name.c_str()) == 0 ? 0 : errno;
            }
        }
        if (error != 0) {
            ::unlinkat(dirFd, staged.temp.c_str(), 0);
            failed(path, error);
        }
    }
    m_staged.clear();
    m_stagedIndex.clear();
    m_bCommitted = true;
}

CStagedFile::~CStagedFile() {
    Discard();
}

bool CStagedFile::Create(CTargetFolder& folder, const std::vector<std::string>& parts,
                         std::string& reason, Existing existing) {
    Discard();
    m_bKeep = existing == Existing::Keep;
    m_bStoodAlready = false;
    if (!folder.IsOpen() || parts.empty()) {
        reason = SystemErrorText(EBADF);
        return false;
    }
    const int dirFd = folder.HolderOf(parts, reason);
    if (dirFd < 0) {
        return false;
    }
    const std::string& name = parts.back();
    // A file put in place at its Commit is checked there, only when its name stands already;
    // one that waits for the folder's commit is checked now, so that its reason comes with it.
    if (name.size() > NAME_MAX) {
        reason = SystemErrorText(ENAMETOOLONG);  // known without asking the file system
        return false;
    }
    struct stat st;
    m_bStood = false;
    if (folder.StagesUntilCommit()) {
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (!S_ISREG(st.st_mode)) {
                reason = InTheWay(dirFd, name, EEXIST);
                return false;
            }
            if (m_bKeep) {
                m_bStoodAlready = true;
                reason = Tr(kStoodAlreadyReason.data());
                return false;
            }
            if (folder.Outputs().IsProtectedAt(dirFd, name)) {
                reason = Tr(kProtectedReason);
                return false;
            }
            m_bStood = true;
            m_standing = {st.st_dev, st.st_ino};
        } else if (errno != ENOENT) {
            reason = SystemErrorText(errno);  // a name too long, a folder that cannot be searched
            return false;
        }
    }
    const std::string stem = "." + TempStem(name) + std::string(kStagedFileMark);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temp = stem + RandomSuffix();
        std::string path = folder.Path();
        for (const std::string& part : parts) {
            path += "/" + (&part == &parts.back() ? temp : part);
        }
        // A new name only, listed in the run's lock before it has that name.
        const int fd = CreateNamedNew(dirFd, temp, [&](int created) {
            folder.Outputs().ListTemporary(path, created, &m_incoming);
        });
        if (fd >= 0) {
            m_folder = &folder;
            m_parts = parts;
            m_dirFd = dirFd;
            m_fd = fd;
            m_tempName = std::move(temp);
            m_name = name;
            return true;
        }
        if (errno != EEXIST) {
            reason = SystemErrorText(errno);
            return false;
        }
    }
    reason = SystemErrorText(EEXIST);
    return false;
}

bool CStagedFile::Write(const void* data, std::size_t count, std::string& reason) {
    const char* bytes = static_cast<const char*>(data);
    while (count > 0) {
        const ssize_t n = ::write(m_fd, bytes, count);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            reason = SystemErrorText(errno);
            return false;
        }
        bytes += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

bool CStagedFile::Commit(std::string& reason) {
    if (m_fd < 0) {
        reason = SystemErrorText(EBADF);
        return false;
    }
    const int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0) {
        reason = SystemErrorText(errno);
        Discard();
        return false;
    }
    if (m_folder->StagesUntilCommit()) {
        m_folder->AddStaged(m_parts, m_tempName, m_bKeep, m_incoming,
                            m_bStood ? &m_standing : nullptr);
        m_tempName.clear();
        m_dirFd = -1;
        return true;
    }
    // A new name is taken in one step that never replaces anything. Only when something
    // stands there is it looked at: a regular file that is not an input is replaced unless it
    // is to be kept; anything else stays. A rename never writes through a link.
    if (!RenameNoReplace(m_dirFd, m_tempName, m_name)) {
        int error = errno;
        struct stat st;
        if (error != EEXIST || ::fstatat(m_dirFd, m_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            reason = SystemErrorText(error != EEXIST ? error : errno);
        } else if (!S_ISREG(st.st_mode)) {
            reason = InTheWay(m_dirFd, m_name, EEXIST);
        } else if (m_bKeep) {
            m_bStoodAlready = true;
            reason = Tr(kStoodAlreadyReason.data());
        } else if (m_folder->Outputs().IsProtectedAt(m_dirFd, m_name)) {
            reason = Tr(kProtectedReason);
        } else if (::renameat(m_dirFd, m_tempName.c_str(), m_dirFd, m_name.c_str()) == 0) {
            error = 0;
        } else {
            reason = SystemErrorText(errno);
        }
        if (error != 0) {
            Discard();
            return false;
        }
    }
    m_tempName.clear();
    m_dirFd = -1;
    return true;
}

void CStagedFile::Discard() {
    CloseFd(m_fd);
    if (!m_tempName.empty() && m_dirFd >= 0) {
        ::unlinkat(m_dirFd, m_tempName.c_str(), 0);
    }
    m_tempName.clear();
    m_dirFd = -1;
}

}  // namespace lexivert
