// SPDX-License-Identifier: GPL-3.0-or-later
#include "io/i18n.h"

#include <libintl.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace lexivert {

namespace {

constexpr std::string_view kChinese = "zh_CN";
constexpr std::string_view kEnglish = "en";

std::string& Chosen() {
    static std::string chosen(kChinese);
    return chosen;
}

bool IsCLocale(std::string_view name) {
    const std::string_view base = name.substr(0, name.find_first_of(".@"));
    return base.empty() || base == "C" || base == "POSIX";
}

bool Set(const char* value) {
    return value != nullptr && *value != '\0';
}

std::filesystem::path CatalogFile(const std::filesystem::path& dir, std::string_view name) {
    return dir / std::string(name) / "LC_MESSAGES" / (std::string(kTextDomain) + ".mo");
}

// The first folder holding the Chinese catalog: beside the program, then the build tree,
// then the configured installation.
std::filesystem::path CatalogDirectory() {
    std::vector<std::filesystem::path> candidates;
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec)
        candidates.push_back(self.parent_path().parent_path() / "share" / "locale");
#ifdef LEXIVERT_BUILD_LOCALEDIR
    candidates.emplace_back(LEXIVERT_BUILD_LOCALEDIR);
#endif
#ifdef LEXIVERT_INSTALL_LOCALEDIR
    candidates.emplace_back(LEXIVERT_INSTALL_LOCALEDIR);
#endif
    for (const std::filesystem::path& dir : candidates) {
        if (std::filesystem::is_regular_file(CatalogFile(dir, kChinese), ec))
            return dir;
    }
    return {};
}

}  // namespace

const char* Tr(const char* msgid) {
    // gettext gives the catalog's header for the empty id.
    if (msgid == nullptr || *msgid == '\0')
        return msgid;
    return dgettext(kTextDomain, msgid);
}

std::string FormatArgs(std::string_view pattern, std::initializer_list<std::string_view> args) {
    std::string text;
    text.reserve(pattern.size() + 16 * args.size());
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] >= '1' &&
            pattern[i + 1] <= '9') {
            const auto index = static_cast<std::size_t>(pattern[i + 1] - '1');
            if (index < args.size()) {
                text += *(args.begin() + index);
                ++i;
                continue;
            }
        }
        text += pattern[i];
    }
    return text;
}

std::string ChooseLanguage(const char* language, const char* lcAll, const char* lcMessages,
                           const char* lang,
                           const std::function<bool(std::string_view name)>& hasCatalog) {
    const char* locale = Set(lcAll) ? lcAll : Set(lcMessages) ? lcMessages : Set(lang) ? lang : "";
    // gettext ignores LANGUAGE in the C locale, so that scripts get the program's own texts.
    const std::string_view list = Set(language) && !(std::strcmp(locale, "C") == 0 ||
                                                       std::strcmp(locale, "POSIX") == 0 ||
                                                       *locale == '\0')
                                      ? std::string_view(language)
                                      : std::string_view(locale);
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t end = std::min(list.find(':', start), list.size());
        const std::string_view entry = list.substr(start, end - start);
        start = end + 1;
        if (IsCLocale(entry)) {
            if (entry.empty() && list.size() > 0)
                continue;  // an empty item of a list
            return std::string(kChinese);
        }
        // ll_CC.codeset@modifier: the catalog of ll_CC, else of ll.
        const std::string_view name = entry.substr(0, entry.find_first_of(".@"));
        const std::string_view base = name.substr(0, name.find('_'));
        if (base == "zh")
            return std::string(kChinese);
        if (hasCatalog(name))
            return std::string(name);
        if (hasCatalog(base))
            return std::string(base);
        if (base == kEnglish)
            return std::string(kEnglish);
    }
    return std::string(kEnglish);
}

void SetUpLanguage() {
    const std::filesystem::path dir = CatalogDirectory();
    const auto hasCatalog = [&dir](std::string_view name) {
        std::error_code ec;
        return !dir.empty() && !name.empty() &&
               std::filesystem::is_regular_file(CatalogFile(dir, name), ec);
    };
    Chosen() = ChooseLanguage(std::getenv("LANGUAGE"), std::getenv("LC_ALL"),
                              std::getenv("LC_MESSAGES"), std::getenv("LANG"), hasCatalog);
    if (dir.empty())
        return;  // no catalogs: the message ids, Chinese
    bindtextdomain(kTextDomain, dir.c_str());
    bind_textdomain_codeset(kTextDomain, "UTF-8");
    // gettext takes the catalog from LANGUAGE, which it reads unless the messages' locale is
    // C; C.UTF-8 (built into the C library) stands in when the user's locale is C or is not
    // installed. Only the messages' category changes: numbers and ordering stay as they are.
    setenv("LANGUAGE", Chosen().c_str(), 1);
    const char* messages = std::setlocale(LC_MESSAGES, "");
    if (messages == nullptr || std::strcmp(messages, "C") == 0 || std::strcmp(messages, "POSIX") == 0)
        std::setlocale(LC_MESSAGES, "C.UTF-8");
}

const std::string& ChosenLanguage() {
    return Chosen();
}

}  // namespace lexivert
