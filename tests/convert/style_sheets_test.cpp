// SPDX-License-Identifier: GPL-3.0-or-later
// Style sheets of a StarDict conversion: their references read as CSS reads them, the files
// they name carried into res/ from beside the dictionary (and never from outside it), and
// NAME.css beside the .ifo for the readers that embed it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "formats/stardict/beside_files.h"
#include "formats/stardict/verify.h"
#include "tests/convert/test_util.h"

namespace lexivert::testing {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

Lines Values(std::string_view css) {
    Lines values;
    for (const CssReference& ref : CssReferences(css)) {
        values.push_back((ref.import ? "@" : "") + ref.value + (ref.media.empty() ? "" : " " + ref.media));
    }
    return values;
}

TEST(StyleSheetReferences, TheTokenizerFindsImportsAndUrlsOutsideCommentsAndStrings) {
    const struct {
        std::string css;
        Lines values;
    } cases[] = {
        {R"css(@import "a.css"; @import url(b.css) print; @IMPORT url( 'c.css' );)css",
         {"@a.css", "@b.css print", "@c.css"}},
        {R"css(x { background: url(img/x.png) } y { src: URL("f.woff") format("woff") })css",
         {"img/x.png", "f.woff"}},
        {R"css(/* url(no.png) @import "no.css"; */ a { content: "url(no2.png)" } b{c:url('y\'s.png')})css",
         {"y's.png"}},
        // Escapes decode; a url(...) inside an identifier or unclosed at the end is as CSS
        // reads it; a malformed one (a quote inside) is none.
        {R"css(a{b:url(\61 .png)} c{d:myurl(x.png)} e{f:url(bad"x.png)} g{h:url(last.png)css",
         {"a.png", "last.png"}},
        {"@import", {}},
        {"@import \"open", {"@open"}},  // the end of the text closes a string
        {"a{b:url(", {""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Values(c.css), c.values) << c.css;
    }
}

TEST(StyleSheetReferences, PathsResolveFromTheSheetAndNeverLeaveRes) {
    const struct {
        std::string sheet, value;
        std::optional<std::string> path;
    } cases[] = {
        {"book.css", "img/a.png", "img/a.png"},
        {"css/book.css", "../img/a.png?v=2#x", "img/a.png"},
        {"css/book.css", "./a%20b.png", "css/a b.png"},
        {"css/book.css", "/top.png", "top.png"},
        {"css/book.css", "img\\back.png", "css/img/back.png"},
        {"book.css", "../out.png", std::nullopt},
        {"css/book.css", "../../out.png", std::nullopt},
        {"book.css", "data:image/png;base64,AAAA", std::nullopt},
        {"book.css", "https://example.org/a.png", std::nullopt},
        {"book.css", "//cdn.example.org/a.png", std::nullopt},
        {"book.css", "#filter", std::nullopt},
        {"book.css", "img/", std::nullopt},
        {"book.css", "x.png%00.css", std::nullopt},
        {"book.css", "%2e%2e/out.png", std::nullopt},
        {"book.css", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CssReferencePath(c.sheet, c.value), c.path) << c.sheet << " " << c.value;
    }
}

TEST(StyleSheetReferences, TheCombinedSheetInlinesImportsAndPointsUrlsIntoRes) {
    const StyleSheets sheets{
        {"book.css", "@import \"css/theme.css\";\n@import url(gone.css);\nb{background:url(img/b.png)}"},
        {"css/theme.css", "@import 'print.css' print;\nh1{background:url(\"../img/h.png\")}"
                          " i{background:url(data:image/png;base64,AA)}"},
        {"css/print.css", "p{color:black}"},
    };
    EXPECT_EQ(CombinedStyleSheet({"book.css", "css/theme.css"}, sheets),
              "/* book.css */\n"
              "@media print {\np{color:black}\n\n}\n"
              "\nh1{background:url(\"img/h.png\")} i{background:url(data:image/png;base64,AA)}\n"
              "\n@import url(\"gone.css\");\n"
              "b{background:url(\"img/b.png\")}\n");
}

// Hostile text: pieces of references, comments, strings and escapes in any order never
// give a reference outside the text or out of order, nor a path that leaves res/.
TEST(StyleSheetReferences, ArbitraryTextGivesReferencesInsideIt) {
    const char* const pieces[] = {"url(", "URL( ", "@import ", "@import", "\"", "'", "\\",
                                  "\\41 ", "/*", "*/", ")", "(", ";", "{", "}", "\n", " ",
                                  "../", "/", "%2e%2e/", "a.css", "x.png", "data:", "media"};
    std::uint32_t state = 12345;
    auto next = [&] { return state = state * 1103515245u + 12345u; };
    for (int round = 0; round < 20000; ++round) {
        std::string css;
        for (std::uint32_t n = next() % 24; n != 0; --n) {
            css += pieces[(next() >> 8) % std::size(pieces)];
        }
        std::size_t last = 0;
        for (const CssReference& ref : CssReferences(css)) {
            ASSERT_LE(last, ref.begin) << css;
            ASSERT_LE(ref.begin, ref.end) << css;
            ASSERT_LE(ref.end, css.size()) << css;
            if (ref.import) {
                ASSERT_TRUE(ref.ruleBegin <= ref.begin && ref.end <= ref.ruleEnd &&
                            ref.ruleEnd <= css.size())
                    << css;
            }
            last = ref.import ? ref.ruleEnd : ref.end;
            if (const auto path = CssReferencePath("css/a.css", ref.value)) {
                ASSERT_FALSE(path->empty());
                ASSERT_NE(path->front(), '/') << css;
                ASSERT_EQ(("/" + *path + "/").find("/../"), std::string::npos) << css;
            }
        }
        const StyleSheets sheets{{"a.css", css}, {"css/a.css", css}};
        CombinedStyleSheet({"a.css", "css/a.css"}, sheets);
    }
}

bool Logged(const RunOutcome& run, const std::string& line) {
    return std::find(run.progress.log.begin(), run.progress.log.end(), line) !=
           run.progress.log.end();
}

// A dictionary with its style sheet, script and icon beside it, linked by every article:
// the sheet and script go into res/, the icon and the sheet beside the .ifo.
TEST(ConvertStyleSheets, SheetScriptAndIconBesideTheDictionary) {
    TempDir dir;
    fs::create_directories(dir.File("in"));
    fs::create_directories(dir.File("out"));
    WriteFileBytes(dir.File("in/book.css"), "b { color: #a00 } i { background: url(dot.png) }");
    WriteFileBytes(dir.File("in/book.js"), "document.title = 'book';");
    WriteFileBytes(dir.File("in/book.png"), "\x89PNG icon");
    WriteFileBytes(dir.File("in/dot.png"), "\x89PNG dot");
    const std::string head = R"(<link rel="stylesheet" type="text/css" href="book.css">)"
                             R"(<script src="book.js"></script>)";
    WriteDictionary(dir.File("in/book.mdx"),
                    Entries({{"one", head + "<b>one</b>"}, {"two", head + "<i>two</i>"}},
                            TextEncoding::Utf8),
                    {});
    const RunOutcome run = RunConversion(StarDictOptions(dir.File("in/book.mdx"), dir.File("out/book")));
    ASSERT_EQ(run.result, RunResult::Completed);
    EXPECT_TRUE(run.progress.failures.empty());
    EXPECT_EQ(FilesBeneath(dir.File("out/res")),
              (Files{{"book.css", ReadFileBytes(dir.File("in/book.css"))},
                     {"book.js", "document.title = 'book';"},
                     {"dot.png", "\x89PNG dot"}}));
    EXPECT_EQ(ReadFileBytes(dir.File("out/book.png")), "\x89PNG icon");
    EXPECT_EQ(ReadFileBytes(dir.File("out/book.css")),
              "/* book.css */\nb { color: #a00 } i { background: url(\"dot.png\") }\n");
    EXPECT_TRUE(Logged(run, "已复制" + dir.File("in/dot.png") + "到" + dir.File("out/res") + "/dot.png。"));
    const VerifyReport report = VerifyStarDict(dir.File("out/book.ifo"), dir.File("in/book.mdx"));
    EXPECT_TRUE(report.Clean()) << VerifyReportText(report);
    EXPECT_EQ(report.missingResources, 0u);
}

// A sheet that imports another, which names an image and a font: all of them are followed
// from beside the dictionary, recursively; nothing outside its folder, no link, no archive
// or dictionary is taken; an archive's sheet is followed too, and NAME.css has both sheets.
TEST(ConvertStyleSheets, ImportsAndUrlsAreFollowedInsideTheFolderOnly) {
    TempDir dir;
    fs::create_directories(dir.File("in/css/fonts"));
    fs::create_directories(dir.File("in/img"));
    fs::create_directories(dir.File("out"));
    WriteFileBytes(dir.File("outside.png"), "secret");
    WriteFileBytes(dir.File("in/book.css"),
                   "@import \"css/theme.css\";\n"
                   "body { background: url('img/bg.png') }\n"
                   "/* url(img/commented.png) */ a::after { content: \"url(img/string.png)\" }\n"
                   "x { background: url(../outside.png) } y { background: url(/img/link.png) }\n"
                   "z { background: url(other.mdd) } w { background: url(data:image/png;base64,AA) }\n"
                   "v { background: url(sub/evil.png) }");
    WriteFileBytes(dir.File("in/css/theme.css"),
                   "@import url(fonts/face.css) screen;\nh1 { background: url(\"../img/h1.png\") }");
    WriteFileBytes(dir.File("in/css/fonts/face.css"),
                   "@font-face { font-family: f; src: url(f.woff) } @import \"../theme.css\";");
    WriteFileBytes(dir.File("in/css/fonts/f.woff"), "wOFF");
    for (const char* name : {"img/bg.png", "img/h1.png", "img/commented.png", "img/string.png",
                             "other.mdd", "from-archive.png"}) {
        WriteFileBytes(dir.File(std::string("in/") + name), name);
    }
    ASSERT_EQ(::symlink(dir.File("outside.png").c_str(), dir.File("in/img/link.png").c_str()), 0);
    // A folder link out of the input's folder, to one whose name begins like it.
    fs::create_directories(dir.File("in-x"));
    WriteFileBytes(dir.File("in-x/evil.png"), "secret");
    ASSERT_EQ(::symlink(dir.File("in-x").c_str(), dir.File("in/sub").c_str()), 0);
    WriteArchive(dir.File("in/book.mdd"), {{"\\arch.css", "p { background: url(from-archive.png) }"}});
    WriteDictionary(dir.File("in/book.mdx"),
                    Entries({{"one", R"(<link href="book.css" rel="stylesheet"><LINK rel=stylesheet href=arch.css>one)"}},
                            TextEncoding::Utf8),
                    {});
    const RunOutcome run = RunConversion(StarDictOptions(dir.File("in/book.mdx"), dir.File("out/book")));
    ASSERT_EQ(run.result, RunResult::Completed);
    EXPECT_TRUE(run.progress.failures.empty());
    Lines names;
    for (const auto& [name, bytes] : FilesBeneath(dir.File("out/res"))) {
        names.push_back(name);
    }
    EXPECT_EQ(names, (Lines{"arch.css", "book.css", "css/fonts/f.woff", "css/fonts/face.css",
                            "css/theme.css", "from-archive.png", "img/bg.png", "img/h1.png"}));
    EXPECT_TRUE(Logged(run, "已复制" + dir.File("in/css/fonts/f.woff") + "到" +
                                dir.File("out/res") + "/css/fonts/f.woff。"));
    // NAME.css: the two linked sheets in the articles' order, the imports inlined (each
    // once), the urls from the .ifo's folder.
    const std::string combined = ReadFileBytes(dir.File("out/book.css"));
    EXPECT_EQ(combined.find("@import"), std::string::npos) << combined;
    for (const char* text : {"@media screen {", "url(\"css/fonts/f.woff\")",
                             "url(\"img/h1.png\")", "url('img/bg.png')" /* replaced */}) {
        EXPECT_EQ(combined.find(text) != std::string::npos, std::string_view(text) != "url('img/bg.png')")
            << text << "\n" << combined;
    }
    EXPECT_LT(combined.find("/* book.css */"), combined.find("/* arch.css */"));
    EXPECT_NE(combined.find("url(\"from-archive.png\")"), std::string::npos);

    // With res.zip the same files go into the zip, and NAME.css is the same.
    fs::remove_all(dir.File("out"));
    fs::create_directories(dir.File("out"));
    ConvertOptions options = StarDictOptions(dir.File("in/book.mdx"), dir.File("out/book"));
    options.resZip = true;
    ASSERT_EQ(RunConversion(options).result, RunResult::Completed);
    EXPECT_EQ(ReadFileBytes(dir.File("out/book.css")), combined);
    const VerifyReport report = VerifyStarDict(dir.File("out/book.ifo"), dir.File("in/book.mdx"));
    EXPECT_TRUE(report.Clean()) << VerifyReportText(report);
    EXPECT_EQ(report.resources, names.size());
}

}  // namespace
}  // namespace lexivert::testing
