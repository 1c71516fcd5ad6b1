// SPDX-License-Identifier: GPL-3.0-or-later
// Creation of files beneath one folder that never leaves it: every name is resolved from the
// folder's descriptor one part at a time, no symbolic link is followed, and nothing but a
// regular file is ever replaced. Each file is written under a temporary name beside its
// final one and renamed into place when complete, or at the commit of the output set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io/i18n.h"
#include "io/output_set.h"

namespace lexivert {

// Mark of the temporary names: ".NAME" + kStagedFileMark + six random characters. The
// backslash separates parts in archive names, so no archive can name a file so.
inline constexpr std::string_view kStagedFileMark = "\\lexivert-part-";

// The reason given when another run writes into the folder.
inline constexpr std::string_view kFolderBusyReason = TrMark("另一个转化正在写入此文件夹");

// Splits an archive entry name (parts separated by backslashes or slashes, one leading
// separator allowed) into its parts. False, with `reason`, when a part is empty, "." or
// "..": such a name could leave the folder or merge with another.
bool SplitEntryName(std::string_view name, std::vector<std::string>& parts, std::string& reason);

// An open folder that the output set `outputs` stages files beneath; no file there may
// replace an input the set protects.
class CTargetFolder {
  public:
    explicit CTargetFolder(COutputSet& outputs) : m_outputs(outputs) {}
    ~CTargetFolder();
    CTargetFolder(const CTargetFolder&) = delete;
    CTargetFolder& operator=(const CTargetFolder&) = delete;

    // Both opens lock the folder itself (every name of it shares the lock) for as long as
    // this object lives; when another run holds it they fail with kFolderBusyReason and
    // Busy() tells.
    //
    // A folder the user named: `path` may be a symbolic link to a folder. Missing folders
    // of the path are made.
    bool OpenNamed(const std::string& path, std::string& reason);
    // A folder derived from another name: `name` inside the folder `parent` (which may be a
    // link, as the user named it). It is made when missing; a link standing in its place
    // is refused.
    bool OpenDerived(const std::string& parent, const std::string& name, std::string& reason);

    bool IsOpen() const { return m_fd >= 0; }
    bool Busy() const { return m_bBusy; }
    // From now on a committed CStagedFile stays under its temporary name until CommitStaged
    // (a later one of the same name takes its place); what is not put in place then goes
    // with this object, and so do the folders it made that are empty then.
    void StageUntilCommit() { m_bDefer = true; }
    bool StagesUntilCommit() const { return m_bDefer; }
    // Puts the staged files in place in the order they came; `failed` gets the path and
    // errno of each that cannot be (it is removed).
    void CommitStaged(const std::function<void(const std::string&, int)>& failed);
    // Journals in the set's lock what CommitStaged will replace and add (before it).
    void JournalStaged();
    const std::string& Path() const { return m_path; }
    int Descriptor() const { return m_fd; }

    // Descriptor of the folder that holds `parts` (all but the last part are folders),
    // making missing folders on the way; -1 with `reason` when a part is in the way. The
    // descriptor belongs to this object and stays valid until the next call.
    int HolderOf(const std::vector<std::string>& parts, std::string& reason);

    COutputSet& Outputs() const { return m_outputs; }

    // For CStagedFile: a file closed under its temporary `temp` (the file `incoming`) waits
    // for CommitStaged; `standing` is the file its name had when it was made, or null.
    void AddStaged(const std::vector<std::string>& parts, const std::string& temp, bool keep,
                   FileIdentity incoming, const FileIdentity* standing);

  private:
    struct Staged {
        std::vector<std::string> parts;
        std::string temp;
        bool keep;
        FileIdentity incoming;
        bool stood;
        FileIdentity standing;
    };
    std::string PathOf(const std::vector<std::string>& parts) const;
    void CloseHolder();
    bool LockFolder(std::string& reason);
    void RemoveStaged(const Staged& staged);
    void NoteMade(const std::string& relative, int fd);
    void RemoveMadeFolders();

    COutputSet& m_outputs;
    bool m_bBusy = false;
    bool m_bDefer = false;
    bool m_bCommitted = false;
    // The folders made (relative to this one, itself when empty), in the order they were:
    // a stop before the commit removes them again while they are empty.
    std::vector<std::pair<std::string, FileIdentity>> m_made;
    std::vector<Staged> m_staged;
    std::map<std::string, std::size_t> m_stagedIndex;  // by relative path
    int m_fd = -1;
    std::string m_path;
    // The folder of the last HolderOf, kept open because archive entries come in runs
    // from one folder.
    std::vector<std::string> m_holderParts;
    int m_holderFd = -1;
};

// One file written under a temporary name in its folder, renamed into place by Commit. A
// file that is not committed (an error, a stop, unwinding) leaves nothing behind.
class CStagedFile {
  public:
    // What becomes of a regular file that stands at the name already.
    enum class Existing { Replace, Keep };

    CStagedFile() = default;
    ~CStagedFile();
    CStagedFile(const CStagedFile&) = delete;
    CStagedFile& operator=(const CStagedFile&) = delete;

    // Starts the file `parts` beneath `folder`. False, with `reason`, when its folders
    // cannot be made or opened, or something other than a regular file stands at its name
    // (that thing is left as it is). With Existing::Keep a regular file there is kept too:
    // false, and StoodAlready() tells.
    bool Create(CTargetFolder& folder, const std::vector<std::string>& parts, std::string& reason,
                Existing existing = Existing::Replace);
    // Appends; false with `reason` on a write error.
    bool Write(const void* data, std::size_t count, std::string& reason);
    // Puts the file in place under its name, replacing a regular file there unless Create
    // was told to keep it; then the rename fails, in one step, when anything stands there.
    // False, with `reason`, when that fails or something else has come to stand at the name;
    // the temporary is removed.
    bool Commit(std::string& reason);
    // Removes the temporary file; nothing is left.
    void Discard();
    // Whether the last Create or Commit failed because a file stood at the name and was kept.
    bool StoodAlready() const { return m_bStoodAlready; }

  private:
    CTargetFolder* m_folder = nullptr;
    std::vector<std::string> m_parts;
    int m_dirFd = -1;  // the holding folder (owned by the CTargetFolder)
    int m_fd = -1;
    std::string m_tempName;
    std::string m_name;
    bool m_bKeep = false;
    bool m_bStoodAlready = false;
    FileIdentity m_incoming;  // the temporary
    bool m_bStood = false;    // a file stood at the name when this one was made
    FileIdentity m_standing;
};

// The reason given (through Tr) for a file kept because it stood already.
inline constexpr std::string_view kStoodAlreadyReason = TrMark("文件已存在，未替换");

}  // namespace lexivert
