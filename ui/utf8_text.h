// SPDX-License-Identifier: GPL-3.0-or-later
// The engine's UTF-8 strings as the toolkit's strings, and back; the window's messages from
// the catalogs.
#pragma once

#include <string>
#include <string_view>

#include <QString>

#include "io/i18n.h"

namespace lexivert {

inline QString FromUtf8(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

inline std::string ToUtf8(const QString& text) {
    return text.toStdString();
}

// A message of the window in the chosen language (io/i18n.h).
inline QString QTr(const char* msgid) {
    return QString::fromUtf8(Tr(msgid));
}

// A message the engine's tables mark (TrMark), as the window shows it.
inline QString QTr(std::string_view msgid) {
    return QTr(std::string(msgid).c_str());
}

}  // namespace lexivert
