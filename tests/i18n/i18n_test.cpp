// SPDX-License-Identifier: GPL-3.0-or-later
// The choice of catalog from the environment and the placeholders of the messages.
#include "io/i18n.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace lexivert {
namespace {

TEST(FormatArgs, PlacesArgumentsByNumberInAnyOrder) {
    EXPECT_EQ(Format("关键词第%1项获取失败。", "7"), "关键词第7项获取失败。");
    EXPECT_EQ(Format("%2 before %1", "a", "b"), "b before a");
    EXPECT_EQ(Format("%1%1", "x"), "xx");
    // A % that names no argument stays, and an argument's own % is not read again.
    EXPECT_EQ(Format("100% %3 %", "%2", "y"), "100% %3 %");
    EXPECT_EQ(Format("%1 %2", "%2", "y"), "%2 y");
    EXPECT_EQ(Format("no placeholders"), "no placeholders");
}

TEST(ChooseLanguage, FollowsTheEnvironmentAsGettextDoes) {
    // Catalogs of zh_CN, en and (for this test) de.
    const auto has = [](std::string_view name) {
        return name == "zh_CN" || name == "en" || name == "de";
    };
    struct Case {
        const char* language;
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        const char* chosen;
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr, nullptr, "zh_CN"},              // nothing set
        {"", "", "", "", "zh_CN"},                                   // all empty
        {nullptr, nullptr, nullptr, "C", "zh_CN"},
        {nullptr, nullptr, nullptr, "POSIX", "zh_CN"},
        {nullptr, "C.UTF-8", nullptr, "en_US.UTF-8", "zh_CN"},       // LC_ALL first
        {"en", "C", nullptr, nullptr, "zh_CN"},                      // LANGUAGE ignored for C
        {"en", nullptr, nullptr, nullptr, "zh_CN"},                  // and when nothing is set
        {"en", "C.UTF-8", nullptr, nullptr, "en"},                   // but read for C.UTF-8
        {nullptr, nullptr, nullptr, "en_US.UTF-8", "en"},
        {nullptr, nullptr, nullptr, "en_GB", "en"},
        {nullptr, nullptr, nullptr, "fr_FR.UTF-8", "en"},            // no catalog: English
        {nullptr, nullptr, nullptr, "ja_JP.UTF-8", "en"},
        {nullptr, nullptr, nullptr, "zh_TW.UTF-8", "zh_CN"},
        {nullptr, nullptr, nullptr, "zh_HK.Big5@stroke", "zh_CN"},
        {nullptr, nullptr, nullptr, "zh", "zh_CN"},
        {nullptr, nullptr, nullptr, "de_AT.UTF-8", "de"},            // its own catalog
        {nullptr, nullptr, "en_US.UTF-8", "zh_CN.UTF-8", "en"},      // LC_MESSAGES before LANG
        {"fr:zh_CN", nullptr, nullptr, "en_US.UTF-8", "zh_CN"},      // the first with a catalog
        {"fr::en", nullptr, nullptr, "zh_CN.UTF-8", "en"},
        {"fr", nullptr, nullptr, "zh_CN.UTF-8", "en"},               // none of the list: English
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ChooseLanguage(c.language, c.lcAll, c.lcMessages, c.lang, has), c.chosen)
            << "LANGUAGE=" << (c.language ? c.language : "(unset)")
            << " LC_ALL=" << (c.lcAll ? c.lcAll : "(unset)")
            << " LC_MESSAGES=" << (c.lcMessages ? c.lcMessages : "(unset)")
            << " LANG=" << (c.lang ? c.lang : "(unset)");
    }
}

TEST(Tr, GivesTheIdWithoutACatalogAndNothingForNothing) {
    EXPECT_STREQ(Tr("MDX文件转化完成"), "MDX文件转化完成");
    EXPECT_STREQ(Tr(""), "");
}

}  // namespace
}  // namespace lexivert
