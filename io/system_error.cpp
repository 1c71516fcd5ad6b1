// SPDX-License-Identifier: GPL-3.0-or-later
#include "io/system_error.h"

#include <cerrno>
#include <cstring>

namespace lexivert {

std::string SystemErrorText(int error) {
    switch (error) {
        case ENOENT: return "文件或文件夹不存在";
        case EACCES:
        case EPERM: return "没有访问权限";
        case ENOSPC: return "磁盘空间不足";
        case EROFS: return "文件系统为只读";
        case EISDIR: return "这是一个文件夹";
        case ENOTDIR: return "路径中的某一项不是文件夹";
        case EEXIST: return "文件已存在";
        case ENAMETOOLONG: return "文件名过长";
        case ELOOP: return "符号链接层数过多";
        case EMLINK: return "链接数过多";
        case EDQUOT: return "超出磁盘配额";
        case EFBIG: return "文件过大";
        case EIO: return "输入输出错误";
        default: return std::strerror(error);
    }
}

}  // namespace lexivert
