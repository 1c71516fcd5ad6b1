// SPDX-License-Identifier: GPL-3.0-or-later
// The engine's UTF-8 strings as the toolkit's strings, and back.
#pragma once

#include <string>
#include <string_view>

#include <QString>

namespace lexivert {

inline QString FromUtf8(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

inline std::string ToUtf8(const QString& text) {
    return text.toStdString();
}

}  // namespace lexivert
