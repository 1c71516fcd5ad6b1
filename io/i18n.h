// SPDX-License-Identifier: GPL-3.0-or-later
// The messages in the user's language: one gettext catalog per language (po/, installed as
// share/locale/LANG/LC_MESSAGES/lexivert.mo), the Chinese texts being the message ids.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace lexivert {

// The catalogs' domain.
inline constexpr const char* kTextDomain = "lexivert";

// The message in the chosen language; the message id itself (Chinese) when the catalog has
// no other text or none was found. Every user-visible text goes through it (or TrMark where
// a constant is defined and Tr where it is shown), so that the catalog check finds it.
const char* Tr(const char* msgid);

// Marks a text for the catalogs where it is defined as a constant; Tr translates it where it
// is shown.
constexpr const char* TrMark(const char* msgid) {
    return msgid;
}

// The pattern with %1 ... %9 replaced by the arguments, so that a translation may reorder
// them. A % not followed by a digit of an argument stays as it is.
std::string FormatArgs(std::string_view pattern, std::initializer_list<std::string_view> args);

template <typename... Args>
std::string Format(std::string_view pattern, const Args&... args) {
    return FormatArgs(pattern, {std::string_view(args)...});
}

// The catalog name for a language list as gettext reads the environment: LANGUAGE (a list,
// ignored in the C locale), else the first set of LC_ALL, LC_MESSAGES and LANG. Chinese
// ("zh_CN") for zh*, for the C and POSIX locales and when nothing is set; a language with a
// catalog (hasCatalog) by its name; English ("en") for every other.
std::string ChooseLanguage(const char* language, const char* lcAll, const char* lcMessages,
                           const char* lang,
                           const std::function<bool(std::string_view name)>& hasCatalog);

// Chooses the language from the environment and finds the catalogs: beside the program
// (../share/locale), in the build tree, or where they are installed. It works whether or
// not the named locale is installed; the messages are UTF-8 whatever the locale's codeset.
// Called at the start of main, before any thread and before the first message.
void SetUpLanguage();

// The catalog chosen by SetUpLanguage ("zh_CN" before).
const std::string& ChosenLanguage();

}  // namespace lexivert
