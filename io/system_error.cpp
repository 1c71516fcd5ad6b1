// SPDX-License-Identifier: GPL-3.0-or-later
#include "io/system_error.h"

#include "io/i18n.h"

#include <cerrno>
#include <cstring>

namespace lexivert {

// Maps an errno value to a message for users through Tr, with EACCES and EPERM sharing one text. A
// value without a case gets strerror's text, copied into the returned string before a later
// strerror call could overwrite it.
std::string SystemErrorText(int error) {
    switch (error) {
        case ENOENT: return Tr("文件或文件夹不存在");
        case EACCES:
        case EPERM: return Tr("没有访问权限");
        case ENOSPC: return Tr("磁盘空间不足");
        case EROFS: return Tr("文件系统为只读");
        case EISDIR: return Tr("这是一个文件夹");
        case ENOTDIR: return Tr("路径中的某一项不是文件夹");
        case EEXIST: return Tr("文件已存在");
        case ENAMETOOLONG: return Tr("文件名过长");
        case ELOOP: return Tr("符号链接层数过多");
        case EMLINK: return Tr("链接数过多");
        case EDQUOT: return Tr("超出磁盘配额");
        case EFBIG: return Tr("文件过大");
        case EIO: return Tr("输入输出错误");
        default: return std::strerror(error);
    }
}

}  // namespace lexivert
