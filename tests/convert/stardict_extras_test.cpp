// SPDX-License-Identifier: GPL-3.0-or-later
// The StarDict export's synonyms, .ifo description and dictzip articles.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "formats/stardict/book_info.h"
#include "formats/stardict/dictzip_file.h"
#include "formats/formats.h"
#include "tests/convert/test_util.h"

namespace lexivert::testing {
namespace {

using namespace std::string_literals;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Runs small dictionaries through the conversion and reads the StarDict files back from their raw
// bytes, so the checks do not lean on the exporter's own reading code. The fixture holds a
// temporary folder and one set of options. ConvertFixture and ConvertPairs set the input and run
// the conversion, and ReadStarDict or ReadFileBytes then looks at what lies under outputPath.
// Options changed in a test stay changed for its later runs, so the order of the runs matters. The
// BookInfo tests skip the conversion and call the header and name functions directly.
std::uint32_t BigEndian32At(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int k = 0; k < 4; ++k) {
        value = value << 8 | static_cast<unsigned char>(bytes.at(at + k));
    }
    return value;
}

// The gzip header stores its numbers low byte first, unlike the .idx and .syn numbers. Bytes 0A 01
// give 0x0A | 0x01 << 8 = 266; the shift binds tighter than the or.
std::uint32_t LittleEndian16At(const std::string& bytes, std::size_t at) {
    return static_cast<unsigned char>(bytes.at(at)) | static_cast<unsigned char>(bytes.at(at + 1))
                                                          << 8;
}

// A StarDict dictionary read back: the index in order with each article, and the synonym
// rows with the keyword of the index entry they point at.
struct StarDict {
    // Kept in file order, because a .syn row names an index entry by its position here.
    std::vector<std::pair<std::string, std::string>> entries;
    std::vector<std::pair<std::string, std::string>> synonyms;  // synonym, index keyword
    std::string ifo;
};

// Reads the plain .dict, so it fits runs with dictzip off. The index has to be read before the
// synonyms, which are resolved through it.
StarDict ReadStarDict(const std::string& base) {
    StarDict book;
    const std::string idx = ReadFileBytes(base + ".idx");
    const std::string dict = ReadFileBytes(base + ".dict");
    for (std::size_t at = 0; at < idx.size();) {
        // An .idx row is the keyword, a NUL, a 4-byte offset and a 4-byte size. For "end" at 0 the
        // NUL is at 3, the offset at 4, the size at 8 and the next row at 12, which is end + 9.
        const std::size_t end = idx.find('\0', at);
        const std::string keyword = idx.substr(at, end - at);
        const std::uint32_t offset = BigEndian32At(idx, end + 1);
        const std::uint32_t size = BigEndian32At(idx, end + 5);
        book.entries.emplace_back(keyword, dict.substr(offset, size));
        at = end + 9;
    }
    // Without a .syn file the list simply stays empty, which equals an expectation of no synonyms.
    if (FileExists(base + ".syn")) {
        const std::string syn = ReadFileBytes(base + ".syn");
        for (std::size_t at = 0; at < syn.size();) {
            const std::size_t end = syn.find('\0', at);
            const std::uint32_t position = BigEndian32At(syn, end + 1);
            // A .syn row has one 4-byte number after the NUL, so the next row starts at end + 5.
            // The call to at() throws for a position beyond the index, so a dangling synonym fails
            // the test instead of reading past the vector.
            book.synonyms.emplace_back(syn.substr(at, end - at), book.entries.at(position).first);
            at = end + 5;
        }
    }
    book.ifo = ReadFileBytes(base + ".ifo");
    return book;
}

// Keeps order and duplicates, so comparing the result with a list checks the sorting of the index
// as well as its content.
std::vector<std::string> Keywords(const StarDict& book) {
    std::vector<std::string> keywords;
    for (const auto& entry : book.entries) {
        keywords.push_back(entry.first);
    }
    return keywords;
}

// GoogleTest builds a new fixture object for each test, so option changes carry over between runs
// within one test but not into the next test.
class StarDictExtrasTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // This is a base name to which suffixes such as .idx and .ifo are added. It differs from
        // the "book" of ConvertPairs, so outputs and the files beside the source stay apart unless
        // a test sets it otherwise.
        m_options.outputPath = m_dir.File("out");
        m_options.bookName = "book";
    }
    RunOutcome ConvertFixture(const std::string& fixture) {
        m_options.inputPath = FixturePath(fixture);
        return RunConversion(m_options);
    }
    // Overwrites book.mdx in the temporary folder on each call. Files named book.* that a test
    // puts there therefore lie beside the source. The entries are encoded with the writer's own
    // encoding, so text and dictionary agree.
    RunOutcome ConvertPairs(const Pairs& pairs, MdictWriterOptions writer = {}) {
        m_options.inputPath = m_dir.File("book.mdx");
        WriteDictionary(m_options.inputPath, Entries(pairs, writer.encoding), writer);
        return RunConversion(m_options);
    }

    TempDir m_dir;
    ConvertOptions m_options;
};

// Exact before folded matches, a chain, several folded targets, a missing target and a
// cycle (both become links to their targets), and a target in Chinese.
TEST_F(StarDictExtrasTest, RedirectsOfTheLinksFixtureBecomeSynonyms) {
    RunOutcome run = ConvertFixture("gen/v20-utf8-links.mdx");
    ASSERT_EQ(run.result, RunResult::Completed);
    const StarDict book = ReadStarDict(m_options.outputPath);
    EXPECT_EQ(Keywords(book),
              (std::vector<std::string>{"Alpha", "alpha", "anchors", "delta", "loop-a", "loop-b",
                                        "plain", "reorder", "sound", "汉字"}));
    // A .syn row can point at one index entry only, so epsilon, whose target matches both Alpha
    // and alpha, takes two rows.
    EXPECT_EQ(book.synonyms, (Pairs{{"beta", "alpha"},
                                    {"epsilon", "Alpha"},
                                    {"epsilon", "alpha"},
                                    {"gamma", "alpha"},
                                    {"中文", "汉字"}}));
    for (const auto& [keyword, article] : book.entries) {
        if (keyword == "delta") {
            // The target of delta does not exist, so delta keeps an index entry whose article is a
            // link to the missing word.
            EXPECT_EQ(article, R"(<a href="bword://nowhere">nowhere</a>)");
        } else if (keyword.starts_with("loop-")) {
            EXPECT_TRUE(article.starts_with(R"(<a href="bword://loop-)")) << article;
        }
    }
    // Four redirects became synonyms but fill five rows, since epsilon has two. The fixture's 14
    // entries less those 4 leave the 10 in the index.
    EXPECT_NE(book.ifo.find("\nwordcount=10\nsynwordcount=5\n"), std::string::npos) << book.ifo;
    EXPECT_NE(
        std::find(run.progress.log.begin(), run.progress.log.end(), "其中4项跳转词条写为同义词。"),
        run.progress.log.end());

    // The same files when the articles are fetched in sorted order instead of kept aside.
    const std::string base = m_options.outputPath;
    // A second base name keeps the first run's files in place for the byte comparison.
    m_options.outputPath = m_dir.File("fetched");
    m_options.limits.scratch = false;
    run = ConvertFixture("gen/v20-utf8-links.mdx");
    ASSERT_EQ(run.result, RunResult::Completed);
    for (const char* suffix : {".idx", ".dict", ".syn"}) {
        EXPECT_EQ(ReadFileBytes(m_options.outputPath + suffix), ReadFileBytes(base + suffix))
            << suffix;
    }

    // With synonyms off, the four redirects return to the index: 10 + 4 = 14.
    m_options.synonyms = false;
    m_options.outputPath = m_dir.File("kept");
    ASSERT_EQ(ConvertFixture("gen/v20-utf8-links.mdx").result, RunResult::Completed);
    EXPECT_FALSE(FileExists(m_options.outputPath + ".syn"));
    const StarDict kept = ReadStarDict(m_options.outputPath);
    EXPECT_EQ(kept.entries.size(), 14u);
    // The two lines are searched for as neighbours, so a synwordcount line between them would fail
    // the check.
    EXPECT_NE(kept.ifo.find("\nwordcount=14\nidxfilesize="), std::string::npos) << kept.ifo;
}

TEST_F(StarDictExtrasTest, RedirectRulesOnSmallDictionaries) {
    // c1 -> end, c2 -> c1, ... c17 -> c16: c16 reaches the article in 16 links, c17 needs 17.
    Pairs chain{{"end", "the article"}};
    for (int k = 1; k <= 17; ++k) {
        // The s suffix makes both branches of the conditional a std::string. For k = 1 the text is
        // "@@@LINK=end", for k = 2 it is "@@@LINK=c1".
        chain.push_back({"c" + std::to_string(k),
                         "@@@LINK=" + (k == 1 ? "end"s : "c" + std::to_string(k - 1)) + "\r\n"});
    }
    struct Case {
        const char* what;
        Pairs pairs;
        MdictWriterOptions writer;
        Pairs synonyms;
        std::vector<std::string> articles;  // the index keywords
    };
    // For the script conversion case. The index gets the simplified 国, while 國 and 國家 stay
    // findable as synonyms beside the converted 国家, so two source entries give three synonym rows.
    MdictWriterOptions big5;
    big5.encoding = TextEncoding::Big5;
    // Some rows need a trace. In the cycle case "self" matches itself exactly, so the folded match
    // "Self" is not tried and both stay in the index. In the blanks case y names " x ", which is
    // trimmed to x, and x leads on to the trimmed 吹熄, so both point there. In the long keyword
    // case 300 and 280 letters are both cut to 255 bytes and so become equal, which is why the
    // redirect finds its target.
    const Case cases[] = {
        {"trailing white space, CR LF and more lines after the target",
         {{"x", "@@@LINK=end \t\r\nsecond line"}, {"end", "e"}},
         {},
         {{"x", "end"}},
         {"end"}},
        {"the mark must open the article",
         {{"x", " @@@LINK=end"}, {"y", "see @@@LINK=end"}, {"end", "e"}},
         {},
         {},
         {"end", "x", "y"}},
        {"a redirect to itself is a cycle",
         {{"self", "@@@LINK=self"}, {"Self", "an article"}},
         {},
         {},
         {"Self", "self"}},
        {"a keyword with an article and redirect records of its own",
         {{"一", "one"}, {"一", "@@@LINK=壹"}, {"一", "@@@LINK=弌"}, {"壹", "@@@LINK=一"},
          {"弌", "@@@LINK=一"}, {"七", "seven"}, {"七", "@@@LINK=桼"}, {"桼", "@@@LINK=七"}},
         {},
         {{"壹", "一"}, {"弌", "一"}, {"桼", "七"}},
         {"一", "七"}},
        {"blank-ended keywords and targets",
         {{"吹熄  ", "blow out"}, {"\u3000x\r\n", "@@@LINK=吹熄\u3000"}, {"y", "@@@LINK= x "}},
         {},
         {{"x", "吹熄"}, {"y", "吹熄"}},
         {"吹熄"}},
        {"a long keyword is cut, and so is a target naming it",
         {{std::string(300, 'k'), "long"}, {"r", "@@@LINK=" + std::string(280, 'k')}},
         {},
         {{"r", std::string(255, 'k')}},
         {std::string(255, 'k')}},
        {"keywords and targets after the script conversion",
         {{"國家", "@@@LINK=國"}, {"國", "guo"}},
         big5,
         {{"国家", "国"}, {"國", "国"}, {"國家", "国"}},
         {"国"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case writes over the input and output of the one before, so a synonym file left
        // from an earlier case would show up as wrong synonyms here.
        ASSERT_EQ(ConvertPairs(c.pairs, c.writer).result, RunResult::Completed);
        const StarDict book = ReadStarDict(m_options.outputPath);
        EXPECT_EQ(book.synonyms, c.synonyms);
        EXPECT_EQ(Keywords(book), c.articles);
    }

    ASSERT_EQ(ConvertPairs(chain).result, RunResult::Completed);
    const StarDict book = ReadStarDict(m_options.outputPath);
    // c1 to c16 become the 16 synonyms, each pointing straight at "end" and not at the next link
    // of the chain. c17 is one link too far and stays in the index.
    EXPECT_EQ(Keywords(book), (std::vector<std::string>{"c17", "end"}));
    EXPECT_EQ(book.synonyms.size(), 16u);
    for (const auto& [synonym, target] : book.synonyms) {
        EXPECT_EQ(target, "end") << synonym;
    }

    // One synonym stands for at most 32 articles; the others keep their own index entries.
    Pairs homographs{{"r", "@@@LINK=x"}};
    for (int k = 0; k < 40; ++k) {
        homographs.push_back({"x", "sense " + std::to_string(k)});
    }
    ASSERT_EQ(ConvertPairs(homographs).result, RunResult::Completed);
    const StarDict many = ReadStarDict(m_options.outputPath);
    // The redirect r takes 32 rows for the 40 records of x. The 40 index entries are those records
    // alone; with an entry for r there would be 41.
    EXPECT_EQ(many.synonyms.size(), 32u);
    EXPECT_EQ(many.entries.size(), 40u);
}

// Readers refuse an index without entries: an empty dictionary gives no StarDict at all.
TEST_F(StarDictExtrasTest, AnEmptyDictionaryGivesNoStarDict) {
    for (const char* fixture : {"gen/v20-utf8-empty.mdx", "gen/v12-utf8-empty.mdx"}) {
        SCOPED_TRACE(fixture);
        const RunOutcome run = ConvertFixture(fixture);
        EXPECT_EQ(run.result, RunResult::EndedEarly);
        EXPECT_EQ(run.progress.failures,
                  std::vector<std::string>{"词典中没有词条，未写出StarDict词典。"});
        // This works because ConvertFixture reads its input from the fixture folder, not from
        // m_dir. Any partial or temporary file left by the run would fail it.
        EXPECT_TRUE(std::filesystem::is_empty(m_dir.Path()));
    }
}

TEST_F(StarDictExtrasTest, IfoCarriesDescriptionAndDate) {
    ASSERT_EQ(ConvertFixture("gen/v20-utf8-links.mdx").result, RunResult::Completed);
    // Comparing the whole file fixes the order of the fields too. The index size is taken from the
    // file: 57 bytes of keywords plus 9 bytes for each of the 10 rows make 147.
    EXPECT_EQ(ReadFileBytes(m_options.outputPath + ".ifo"),
              "StarDict's dict ifo file\nversion=2.4.2\nwordcount=10\nsynwordcount=5\n"
              "idxfilesize=" +
                  std::to_string(ReadFileBytes(m_options.outputPath + ".idx").size()) +
                  "\nbookname=book\n"
                  "description=<b>Redirects</b> and resources<br>second line\n"
                  "date=2026-12-1\nsametypesequence=h\n");

    MdictWriterOptions writer;
    // This is the text a builder fills in when no description was given, so it must count as no
    // description.
    writer.extraAttributes =
        "Description=\"Paste the description of this product in HTML source code format "
        "here\"";
    ASSERT_EQ(ConvertPairs({{"a", "b"}}, writer).result, RunResult::Completed);
    const std::string ifo = ReadFileBytes(m_options.outputPath + ".ifo");
    // A field without a value is left out as a whole line, not written with an empty value.
    EXPECT_EQ(ifo.find("description="), std::string::npos) << ifo;
    EXPECT_EQ(ifo.find("date="), std::string::npos) << ifo;
    EXPECT_EQ(ifo.find("lang="), std::string::npos) << ifo;
}

// The first icon beside the source that is a file, and the style sheet, go beside the .ifo
// under the output's name; an output beside the source under its own name leaves them as
// they are.
TEST_F(StarDictExtrasTest, IconAndStyleSheetBesideTheSourceAreCopied) {
    // A folder that bears an icon's name must be passed over, so the .jpg is taken; the .svg then
    // loses because only the first match is copied.
    std::filesystem::create_directory(m_dir.File("book.png"));
    WriteFileBytes(m_dir.File("book.jpg"), "\xFF\xD8jpeg");
    WriteFileBytes(m_dir.File("book.svg"), "<svg/>");
    WriteFileBytes(m_dir.File("book.css"), "b{}");
    ASSERT_EQ(ConvertPairs({{"a", "b"}}).result, RunResult::Completed);
    EXPECT_EQ(ReadFileBytes(m_dir.File("out.jpg")), "\xFF\xD8jpeg");
    EXPECT_EQ(ReadFileBytes(m_dir.File("out.css")), "b{}");
    // The sheet and script also go into res/ under their own names, where articles that
    // name them bare are resolved.
    EXPECT_EQ(ReadFileBytes(m_dir.File("res/book.css")), "b{}");
    // No book.js exists yet at this point, so none may appear in res/.
    EXPECT_FALSE(FileExists(m_dir.File("res/book.js")));
    // exists() is true for folders too, so this would also catch the folder book.png being copied.
    EXPECT_FALSE(std::filesystem::exists(m_dir.File("out.png")));
    EXPECT_FALSE(FileExists(m_dir.File("out.svg")));

    // An archive's file of the same name wins.
    WriteFileBytes(m_dir.File("book.js"), "f()");
    // The res/ folder still holds "b{}" from the first run, so finding "archive{}" below shows
    // that the sheet was written anew.
    WriteArchive(m_dir.File("book.mdd"), {{"\\book.css", "archive{}"}});
    // Source and output now share folder and name, so the icon and sheet would be copied onto
    // themselves; they must come through unchanged.
    m_options.outputPath = m_dir.File("book");
    ASSERT_EQ(ConvertPairs({{"a", "b"}}).result, RunResult::Completed);
    EXPECT_EQ(ReadFileBytes(m_dir.File("res/book.css")), "archive{}");
    EXPECT_EQ(ReadFileBytes(m_dir.File("res/book.js")), "f()");
    // The archive's sheet wins inside res/ only; the loose files beside the .ifo keep their own
    // bytes.
    EXPECT_EQ(ReadFileBytes(m_dir.File("book.jpg")), "\xFF\xD8jpeg");
    EXPECT_EQ(ReadFileBytes(m_dir.File("book.css")), "b{}");
    // Looks at the top folder only, not into res/. The whole path is searched, so the temporary
    // folder's own name must not contain the mark either.
    for (const auto& entry : std::filesystem::directory_iterator(m_dir.Path())) {
        EXPECT_EQ(entry.path().string().find(".lexivert-"), std::string::npos) << entry.path();
    }
}

// Contact fields come from the header; the language pair from the options.
TEST_F(StarDictExtrasTest, IfoCarriesContactsAndLanguage) {
    MdictWriterOptions writer;
    // The line break inside the website value must not split the .ifo, which has one field to a
    // line. CR and LF each become a space, hence the two spaces before the x in the expected text.
    writer.extraAttributes =
        "Author=\"A. Writer\" email=\"a@example.org\" Website=\"https://example.org/\r\nx\"";
    const struct {
        const char* source;
        const char* target;
        // With both languages set the pair is joined by a hyphen; with an empty target the source
        // stands alone, without a hyphen.
        const char* lang;
    } cases[] = {{"en", "zh", "lang=en-zh\n"}, {"fr", "", "lang=fr\n"}};
    for (const auto& c : cases) {
        m_options.sourceLanguage = c.source;
        m_options.targetLanguage = c.target;
        ASSERT_EQ(ConvertPairs({{"a", "b"}}, writer).result, RunResult::Completed);
        const std::string ifo = ReadFileBytes(m_options.outputPath + ".ifo");
        // One search over neighbouring lines checks the order of the fields as well as their
        // values. The s suffix turns the joined literals into a std::string, so that the const
        // char* can be added.
        EXPECT_NE(ifo.find("\nauthor=A. Writer\nemail=a@example.org\n"
                           "website=https://example.org/  x\n"s + c.lang + "sametypesequence=h\n"),
                  std::string::npos)
            << ifo;
    }
}

TEST(BookInfo, FieldsOfTheHeader) {
    // The second header uses the raw string delimiter x because its title ends in a parenthesis
    // followed by a quote, which would close a plain raw string early.
    const struct {
        const char* header;
        // The values are title, description, date, author, email and website. In the first case CR
        // LF counts as one break and a lone CR or LF as one each, so every break gives a single
        // <br>. A placeholder is dropped only when it is the whole text once markup is set aside;
        // "Paste the description of mine" goes on differently and keeps its tags.
        BookInfo expected;
    } cases[] = {
        {R"(<Dictionary Title=" A &amp; B " Description="one&#13;&#10;two&#10;three&#13;four&lt;br&gt;" CreationDate="2024-1-1"/>)",
         {"A & B", "one<br>two<br>three<br>four<br>", "2024-1-1", "", "", ""}},
        {R"x(<Dictionary Title="Title (No HTML code allowed)" Description="Paste the description of this product in HTML source code format here"/>)x",
         {"", "", "", "", "", ""}},
        // The builder's default may wrap the placeholders in markup.
        {R"(<Dictionary Title="&lt;b&gt;Title (No HTML code allowed)&lt;/b&gt;" Description=" &lt;font size=5 color=red&gt;Paste the description of this product in HTML source code format here&lt;/font&gt; "/>)",
         {"", "", "", "", "", ""}},
        {R"(<Dictionary Description="&lt;b&gt;Paste the description&lt;/b&gt; of mine"/>)",
         {"", "<b>Paste the description</b> of mine", "", "", "", ""}},
        {R"(<Dictionary Title="  " Description="&#10;"/>)", {"", "", "", "", "", ""}},
        // Contacts by any case of their names, the first of each.
        {R"(<Dictionary AUTHOR=" me " Email="a@b" email="c@d" WebSite="x.org"/>)",
         {"", "", "", "me", "a@b", "x.org"}},
        {R"(<Dictionary Title="first" Title="second"/>)", {"first", "", "", "", "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        const BookInfo info = ReadBookInfo(c.header);
        EXPECT_EQ(info.title, c.expected.title);
        EXPECT_EQ(info.description, c.expected.description);
        EXPECT_EQ(info.date, c.expected.date);
        EXPECT_EQ(info.author, c.expected.author);
        EXPECT_EQ(info.email, c.expected.email);
        EXPECT_EQ(info.website, c.expected.website);
    }
}

TEST(BookInfo, DefaultNameIsTheTitleOrTheFileName) {
    TempDir dir;
    WriteFileBytes(dir.File("broken.mdx"), "not a dictionary");
    // The header's title wins; a placeholder title, an unreadable file or a missing file falls
    // back to the file name. Only the last extension is cut, so missing.v2.mdx gives missing.v2.
    // Bytes that are not UTF-8 are replaced one by one: FF, E4 and B8 give three U+FFFD.
    const struct {
        std::string path;
        const char* name;
    } cases[] = {
        {FixturePath("gen/v20-utf8-links.mdx"), "Links & Resources"},
        {FixturePath("real/pzyyll-demov2.mdx"), "pzyyll-demov2"},  // the placeholder title
        // registered, opened without the code: the header still names it
        {FixturePath("gen/v20-utf8-enc1-email.mdx"), "Test v20-utf8-enc1-email.mdx"},
        {dir.File("broken.mdx"), "broken"},
        {dir.File("missing.v2.mdx"), "missing.v2"},
        {dir.File("bad\xFF\xE4\xB8name.mdx"), "bad\uFFFD\uFFFD\uFFFDname"},  // not UTF-8
        {dir.File("\xE4\xB8\xAD.mdx"), "\u4E2D"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DefaultBookName(c.path), c.name) << c.path;
    }
}

// Articles beyond what a dictzip file can hold end the run before anything is written.
TEST_F(StarDictExtrasTest, DictzipRefusesMoreThanItCanHold) {
    m_options.dictzip = true;
    // Lowered so that the small fixture already exceeds it; the number shows up again in the
    // expected message.
    m_options.limits.dictzipLimit = 100;
    RunOutcome run = ConvertFixture("gen/v20-utf8-links.mdx");
    EXPECT_EQ(run.result, RunResult::EndedEarly);
    // Has to stop the test here, since back() on an empty log is undefined.
    ASSERT_FALSE(run.progress.log.empty());
    EXPECT_TRUE(
        run.progress.log.back().ends_with("超过dictzip格式能容纳的100字节，请不压缩正文重试。"))
        << run.progress.log.back();
    EXPECT_FALSE(FileExists(m_options.outputPath + ".ifo"));
    EXPECT_FALSE(FileExists(m_options.outputPath + ".dict.dz"));
}

// An export removes what an earlier one left under the names it does not write, so that
// clients do not read a stale .dict.dz before the new .dict, or a stale .syn; never the
// input.
TEST_F(StarDictExtrasTest, AnExportDropsTheFilesOfAnEarlierOne) {
    // The first run leaves a .dict.dz and a .syn, the second must drop both, and the third,
    // compressed again, must drop the second's .dict.
    m_options.dictzip = true;
    ASSERT_EQ(ConvertFixture("gen/v20-utf8-links.mdx").result, RunResult::Completed);
    ASSERT_TRUE(FileExists(m_options.outputPath + ".syn"));
    m_options.dictzip = false;
    m_options.synonyms = false;
    ASSERT_EQ(ConvertFixture("gen/v20-utf8-links.mdx").result, RunResult::Completed);
    EXPECT_FALSE(FileExists(m_options.outputPath + ".dict.dz"));
    EXPECT_FALSE(FileExists(m_options.outputPath + ".syn"));
    m_options.dictzip = true;
    ASSERT_EQ(ConvertFixture("gen/v20-utf8-links.mdx").result, RunResult::Completed);
    EXPECT_FALSE(FileExists(m_options.outputPath + ".dict"));

    // The output base is still "out" and dictzip is on, so the input now has the very name that
    // the run would otherwise delete as stale.
    m_options.inputPath = m_dir.File("out.dict");
    const std::string input = ReadFileBytes(FixturePath("gen/v20-utf8-links.mdx"));
    WriteFileBytes(m_options.inputPath, input);
    ASSERT_EQ(RunConversion(m_options).result, RunResult::Completed);
    EXPECT_EQ(ReadFileBytes(m_options.inputPath), input);
}

// Collects standard output only and ignores the exit status. A command that cannot be started
// gives an empty string, which then fails the caller's comparison with the articles.
std::string Capture(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        // Appends by count, because the output may contain NUL bytes.
        out.append(buffer, n);
    }
    ::pclose(pipe);
    return out;
}

// Inflates every chunk that the RA field lists with a fresh raw inflater, as a reader that
// seeks to one chunk does.
std::string InflateChunksOnTheirOwn(const std::string& file) {
    // 1F 8B marks gzip, 08 is deflate, and the flags byte 04 announces an extra field and nothing
    // else. With no file name or comment in the header, the compressed data starts right after the
    // extra field.
    EXPECT_EQ(file.substr(0, 4), "\x1F\x8B\x08\x04"s);
    const std::uint32_t extraLength = LittleEndian16At(file, 10);
    EXPECT_EQ(file.substr(12, 2), "RA");
    const std::uint32_t chunkLength = LittleEndian16At(file, 18);
    const std::uint32_t count = LittleEndian16At(file, 20);
    // The id, the subfield length, the version, the chunk length and the chunk count take 2 bytes
    // each, and each chunk adds a 2-byte size. Three chunks give 16, so the data starts at 12 + 16
    // = 28, right after the sizes at 22 to 27. Equality also means that RA is the only subfield.
    EXPECT_EQ(extraLength, 10 + 2 * count);
    std::size_t at = 12 + extraLength;
    std::string text;
    for (std::uint32_t k = 0; k < count; ++k) {
        const std::uint32_t size = LittleEndian16At(file, 22 + 2 * k);
        z_stream z{};
        // Negative window bits select raw deflate without a zlib header. A new stream for each
        // chunk has no earlier output to refer to, so a chunk that depended on the one before it
        // would fail to inflate.
        EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
        std::string out(chunkLength, '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(file.data() + at));
        z.avail_in = size;
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = chunkLength;
        // Z_OK and not Z_STREAM_END is expected even for the last listed chunk, so none of them
        // may end the deflate stream.
        EXPECT_EQ(inflate(&z, Z_SYNC_FLUSH), Z_OK) << "chunk " << k;
        // The listed size must cover exactly this chunk's compressed bytes, because the sizes are
        // summed to find the next chunk.
        EXPECT_EQ(z.avail_in, 0u) << "chunk " << k;
        if (k + 1 < count) {
            // Readers find a chunk by dividing an article's offset by the chunk length, which
            // works only if the earlier chunks are full.
            EXPECT_EQ(z.avail_out, 0u) << "every chunk but the last is full";
        }
        // The last chunk may fill only part of the buffer, so the unused rest is cut off.
        text.append(out.data(), chunkLength - z.avail_out);
        inflateEnd(&z);
        at += size;
    }
    return text;
}

// The compression follows the run's threads; the file is the same for any count.
TEST_F(StarDictExtrasTest, DictzipIsTheSameForAnyThreadCount) {
    m_options.dictzip = true;
    std::string zipped[3];
    const unsigned threads[3] = {1, 2, 7};
    for (int k = 0; k < 3; ++k) {
        m_options.threads = threads[k];
        // Each run gets its own base name, and the results are compared as whole files, header
        // included.
        m_options.outputPath = m_dir.File("t" + std::to_string(k));
        ASSERT_EQ(ConvertFixture("gen/v20-utf8-manyblocks.mdx").result, RunResult::Completed);
        zipped[k] = ReadFileBytes(m_options.outputPath + ".dict.dz");
    }
    // More chunks than one batch holds at two threads, and than there are threads at seven.
    EXPECT_GT(InflateChunksOnTheirOwn(zipped[0]).size(), 2 * 4 * CDictzipFile::kChunkLength);
    EXPECT_EQ(zipped[1], zipped[0]);
    EXPECT_EQ(zipped[2], zipped[0]);
}

TEST_F(StarDictExtrasTest, DictzipHoldsTheSameArticles) {
    // A missing dictzip tool fails the test instead of skipping it.
    ASSERT_EQ(std::system("command -v dictzip >/dev/null 2>&1"), 0)
        << "dictzip is not installed (Debian package dictzip)";
    for (const char* fixture : {"gen/v20-utf8-manyblocks.mdx", "gen/v20-utf8-dupkeys.mdx"}) {
        SCOPED_TRACE(fixture);
        m_options.dictzip = false;
        m_options.outputPath = m_dir.File("plain");
        ASSERT_EQ(ConvertFixture(fixture).result, RunResult::Completed);
        m_options.dictzip = true;
        m_options.outputPath = m_dir.File("zipped");
        ASSERT_EQ(ConvertFixture(fixture).result, RunResult::Completed);
        EXPECT_FALSE(FileExists(m_dir.File("zipped.dict")));
        // The index offsets count uncompressed bytes, so .idx and .ifo must not depend on the
        // compression.
        for (const char* suffix : {".idx", ".ifo"}) {
            EXPECT_EQ(ReadFileBytes(m_dir.File("zipped"s + suffix)),
                      ReadFileBytes(m_dir.File("plain"s + suffix)))
                << suffix;
        }
        const std::string dict = ReadFileBytes(m_dir.File("plain.dict"));
        const std::string zipped = ReadFileBytes(m_dir.File("zipped.dict.dz"));
        EXPECT_EQ(InflateChunksOnTheirOwn(zipped), dict);
        // gzip reads the file as one ordinary stream, whereas the line above goes chunk by chunk;
        // both ways must give the same articles.
        EXPECT_EQ(Capture("gzip -dc '" + m_dir.File("zipped.dict.dz") + "'"), dict);
        ASSERT_EQ(std::system(("dictzip -d '" + m_dir.File("zipped.dict.dz") + "'").c_str()), 0);
        EXPECT_EQ(ReadFileBytes(m_dir.File("zipped.dict")), dict);
        // dictzip -d has just created this file. Without removing it, the check for no zipped.dict
        // in the next round would depend on the export clearing it away.
        std::remove(m_dir.File("zipped.dict").c_str());
    }
}

}  // namespace
}  // namespace lexivert::testing
