// SPDX-License-Identifier: GPL-3.0-or-later
// The Yomitan form: articles as structured content, style sheets scoped for Yomitan, and
// whole conversions read back from the zip.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <cstdio>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "formats/yomitan/json_text.h"
#include "formats/yomitan/structured_content.h"
#include "formats/yomitan/style_sheet.h"
#include "formats/yomitan/yomitan_writer.h"
#include "tests/convert/test_util.h"
#include "text/resource_links.h"

namespace lexivert::testing {
namespace {

using Json = nlohmann::json;
using Lines = std::vector<std::string>;

// The glossary's "content" as written.
std::string ContentText(const std::string& html, const ResourceNames* names = nullptr) {
    // The text is cut out between a fixed head and tail rather than parsed, so tests compare the
    // exact bytes written: key order, escapes and spacing all count.
    ContentMedia media;
    std::string glossary;
    AppendGlossary(html, names, media, glossary);
    const std::string_view head = R"({"content":)", tail = R"(,"type":"structured-content"})";
    EXPECT_TRUE(glossary.starts_with(head) && glossary.ends_with(tail)) << glossary;
    return glossary.substr(head.size(), glossary.size() - head.size() - tail.size());
}

// For tests that look at structure instead of bytes. Parsing throws on malformed JSON, so output
// that is not valid JSON fails the test by itself.
Json Content(const std::string& html, const ResourceNames* names = nullptr) {
    return Json::parse(ContentText(html, names));
}

TEST(YomitanContent, MapsHtmlOntoWhatYomitanTakes) {
    // Stored name on the left, path in the zip on the right. The cases reach the first picture
    // both as '/img/A.PNG' and as 'img/a.png', so slash direction, letter case and a missing
    // leading slash must not matter. 'none.png' is left out so that its alt text takes its place,
    // and doc.pdf is present but is no picture, so an img naming it gives nothing.
    ResourceNames names;
    names.Add("\\img\\a.png", "img/a.png");
    names.Add("\\x.mp3", "x.mp3");
    names.Add("\\doc.pdf", "doc.pdf");
    // Expected texts keep keys in alphabetical order. One child stands bare, several form an
    // array, and no content at all is []. Neighbouring pieces of plain text merge into one string,
    // as in "up doc", where both links lose their tags because their targets cannot be opened.
    const struct {
        const char* html;
        const char* expected;
    } cases[] = {
        {"<b>bold</b> <i>it</i>",
         R"([{"content":"bold","style":{"fontWeight":"bold"},"tag":"span"}," ",)"
         R"({"content":"it","style":{"fontStyle":"italic"},"tag":"span"}])"},
        {"<font color=red size=5>x</font>",
         R"({"content":"x","style":{"color":"red","fontSize":"x-large"},"tag":"span"})"},
        {"<sup>2</sup>",
         R"({"content":"2","style":{"fontSize":"smaller","verticalAlign":"super"},"tag":"span"})"},
        {"<span class=' pos  n ' style='color:#00f; font-weight:700; font-family:x; display:none'>n</span>",
         R"({"content":"n","data":{"class":"pos n"},"style":{"color":"#00f","fontWeight":"bold"},"tag":"span"})"},
        {"<p>one\n  two</p>", R"({"content":"one two","data":{"tag":"p"},"tag":"div"})"},
        {"<blink>kept <x-y>text</x-y></blink>", R"("kept text")"},
        {"<script>alert(1)</script><style>p{}</style>ok", R"("ok")"},
        {"<a href='entry://AT&amp;T#sense'>AT&amp;T</a>",
         R"({"content":"AT&T","href":"?query=AT%26T&wildcards=off","tag":"a"})"},
        {"<a href='bword://a b+c'>x</a>",
         R"({"content":"x","href":"?query=a%20b%2Bc&wildcards=off","tag":"a"})"},
        {"<a class=k style='color:red' href='https://e.org/'>w</a>",
         R"({"content":{"content":"w","href":"https://e.org/","tag":"a"},"data":{"class":"k"},)"
         R"("style":{"color":"red"},"tag":"span"})"},
        {"<a href='#top'>up</a> <a href='file://doc.pdf'>doc</a>", R"("up doc")"},
        {"<a href='entry://a'>x<a href='entry://b'>y</a></a>",
         R"([{"content":"x","href":"?query=a&wildcards=off","tag":"a"},)"
         R"({"content":"y","href":"?query=b&wildcards=off","tag":"a"}])"},
        {"<img src='/img/A.PNG' width=20 alt=pic><img src='none.png' alt='gone'>",
         R"([{"alt":"pic","background":false,"collapsible":false,"path":"img/a.png","tag":"img","width":20},"gone"])"},
        {"<img src='doc.pdf'>", R"([])"},
        {"<a href='sound://x.mp3'>play</a>",
         R"({"content":"play","data":{"sound":"x.mp3"},"tag":"span","title":"x.mp3"})"},
        {"<table style='color:red'><tr><td colspan=2 rowspan=1>c</td></tr></table>",
         R"({"content":{"content":{"content":{"content":{"colSpan":2,"content":"c","tag":"td"},)"
         R"("tag":"tr"},"tag":"tbody"},"tag":"table"},"style":{"color":"red"},"tag":"span"})"},
        {"<pre>a\n  b</pre>",
         R"({"content":"a\n  b","data":{"tag":"pre"},"style":{"whiteSpace":"pre-wrap"},"tag":"div"})"},
        {"x<br>y", R"(["x",{"tag":"br"},"y"])"},
        {"", R"([])"},
        {" <a href='entry://e'></a> <p></p>\t", R"({"data":{"tag":"p"},"tag":"div"})"},
        {"a <a href='entry://e'></a> b", R"("a b")"},
        {"<a href='sound://x.mp3' id=s style='color:red'></a>",
         R"({"content":"🔊","data":{"id":"s","sound":"x.mp3"},"style":{"color":"red"},)"
         R"("tag":"span","title":"x.mp3"})"},
        {"<dd style='text-decoration:overline underline'>d</dd>",
         R"({"content":"d","data":{"tag":"dd"},"style":{"marginLeft":2,)"
         R"("textDecorationLine":["underline","overline"]},"tag":"div"})"},
        {"<details open lang=' ja ' title='t'><summary>s</summary></details>"
         "<td rowspan=3 title=x>c</td><ol type=I></ol>",
         R"([{"content":{"content":"s","tag":"summary"},"lang":"ja","open":true,"tag":"details",)"
         R"("title":"t"},"c",{"style":{"listStyleType":"upper-roman"},"tag":"ol"}])"},
        // A table cell's title is not allowed there, and is dropped.
        {"<table><tr><th title=h>a</th><td title=x colspan=2>b</td></tr></table>",
         R"({"content":{"content":{"content":[{"content":"a","style":{"fontWeight":"bold"},)"
         R"("tag":"th"},{"colSpan":2,"content":"b","tag":"td"}],"tag":"tr"},"tag":"tbody"},)"
         R"("tag":"table"})"},
        {"<img src='img/a.png' height=9 title=\"q\" style='vertical-align:top'>",
         R"({"background":false,"collapsible":false,"height":9,"path":"img/a.png","tag":"img",)"
         R"("title":"q","verticalAlign":"top"})"},
        {"<a href='entry://k' lang=en>k</a>",
         R"({"content":"k","href":"?query=k&wildcards=off","lang":"en","tag":"a"})"},
        {"<pre>\x01\"\\/\r\f\t</pre>",
         R"({"content":"�\"\\/\n\f\t","data":{"tag":"pre"},)"
         R"("style":{"whiteSpace":"pre-wrap"},"tag":"div"})"},
    };
    // All cases share the names, but each call collects its media afresh, so no case depends on an
    // earlier one.
    for (const auto& c : cases) {
        EXPECT_EQ(ContentText(c.html, &names), c.expected) << c.html;
    }
}

// Counts the objects on the deepest path through "content". Arrays and strings add nothing: "x" is
// 0, {"tag":"br"} is 1, and a tr holding a td holding text is 2, whether or not the td sits in an
// array.
int Depth(const Json& node) {
    if (node.is_array()) {
        int deepest = 0;
        for (const Json& item : node)
            deepest = std::max(deepest, Depth(item));
        return deepest;
    }
    // The object test must come first, since a string has no keys to look up. On the other branch
    // the bool turns into 1 for an object without content and 0 for text.
    return node.is_object() && node.contains("content") ? 1 + Depth(node["content"])
                                                        : node.is_object();
}

// Unclosed inline tags nest as deep as there are tags; the output stays within the depth
// Yomitan's validator takes, and a hostile depth neither crashes nor loses the text.
TEST(YomitanContent, DeepNestingIsFlattened) {
    // Each of the 300 spans holds one digit and none is closed, so every tag would open a further
    // level if nesting were kept.
    std::string html;
    for (int i = 0; i < 300; ++i)
        html += "<span>" + std::to_string(i % 10);
    const Json content = Content(html);
    EXPECT_LE(Depth(content), kMaxContentDepth);
    std::string text;
    // The length is a multiple of five and "<div>" has five characters, so each replacement keeps
    // the size and the string ends up as exactly 40000 open tags.
    std::string hostile(200000, ' ');
    for (std::size_t i = 0; i < hostile.size(); i += 5)
        hostile.replace(i, 5, "<div>");
    EXPECT_LE(Depth(Content(hostile + "end")), kMaxContentDepth);
    // "end" lies inside the innermost div, the first text to go if levels past the limit were cut
    // off instead of flattened.
    EXPECT_NE(Content(hostile + "end").dump().find("end"), std::string::npos);
}

// Strings are written as nlohmann::json writes them (which the other JSON of the zip uses):
// every pair of bytes, alone and before continuation bytes, covers the escapes and each way
// UTF-8 can be malformed, which becomes U+FFFD.
TEST(YomitanContent, JsonStringsAsTheLibraryWritesThem) {
    const auto dumped = [](const std::string& text) {
        return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
    };
    // 256 * 256 pairs with 4 tails make 262144 strings. The tails complete longer sequences: F0 9F
    // followed by 80 80 is a whole four-byte character, while F0 9F alone is cut short. The z
    // shows that text after a bad sequence survives.
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            for (const std::string tail : {"", "\x80", "\x80\x80", "\xbf\xbfz"}) {
                // The braces build a string of exactly these two bytes, so a zero byte is kept as
                // content; going through a C string would end the text there.
                const std::string text =
                    std::string{static_cast<char>(a), static_cast<char>(b)} + tail;
                // ASSERT stops at the first mismatch, where EXPECT could print many thousands. The
                // bytes are held as int so that the message shows numbers, not raw characters.
                ASSERT_EQ(JsonString(text), dumped(text)) << a << ' ' << b << ' ' << tail.size();
                // A replacement character in the dump is proof of malformed input only because no
                // pair and tail here spells a genuine U+FFFD (EF BF BD).
                ASSERT_EQ(IsUtf8(text), dumped(text).find("\xEF\xBF\xBD") == std::string::npos);
            }
        }
    }
    // Edges of the valid range: U+10FFFF is the last code point and F4 90 80 80 lies just beyond
    // it, ED A0 80 and ED BF BF encode surrogates, and the last two strings stop in the middle of
    // a character.
    for (const std::string text : {"", "\U0001F600\U0010FFFF", "\xF4\x90\x80\x80",
                                   "\xED\xA0\x80\xED\xBF\xBF", "x\xE4\xB8", "\xF0\x9F\x98"}) {
        EXPECT_EQ(JsonString(text), dumped(text)) << text;
    }
}

TEST(YomitanContent, SearchLinksAndText) {
    // The ampersand has to be escaped, or it would end the query parameter after "AT".
    EXPECT_EQ(SearchLink("AT&T"), "?query=AT%26T&wildcards=off");
    EXPECT_EQ(SearchLink("日"), "?query=%E6%97%A5&wildcards=off");
    // A br and the start of a paragraph each give a line break, runs of spaces shrink to one,
    // script text is dropped, and the closing p leaves no trailing newline.
    EXPECT_EQ(HtmlText("A<br>b  c<p>d</p><script>x</script>"), "A\nb c\nd");
}

// Classes and ids become data attributes, matching what the content writer puts under "data". Tags
// that survive, such as span and td, become gloss-sc- classes, while p, written as a div, is found
// by its data tag. A b element leaves no such mark, so a selector on it is dropped.
TEST(YomitanStyleSheet, ScopesSelectorsAndDropsWhatCannotWork) {
    // In a list only the failing selector goes: "p#x, b.y" keeps its first half and counts one
    // drop. A commented-out rule does not count, a brace inside a quoted string does not close the
    // rule, and an unfinished rule at the end counts as dropped.
    const struct {
        const char* css;
        const char* expected;
        std::size_t dropped;
    } cases[] = {
        {".pos { color: red }", "[data-sc-class~=\"pos\"] { color: red }\n", 0},
        {"span.a > .b, td:hover{x:y}",
         ".gloss-sc-span[data-sc-class~=\"a\"] > [data-sc-class~=\"b\"], .gloss-sc-td:hover {x:y}\n", 0},
        {"p#x, b.y {c:d}", "[data-sc-tag=\"p\"][data-sc-id=\"x\"] {c:d}\n", 1},
        {"@import url(a.css); @font-face{src:url(f.ttf)} /* .c {} */ body{color:red}",
         ".gloss-content {color:red}\n", 2},
        {"@media (max-width: 1px) { .a{b:c} [x]{d:e} }",
         "@media (max-width: 1px) {\n[data-sc-class~=\"a\"] {b:c}\n}\n", 1},
        {".a { content: \"}\" } .b {", "[data-sc-class~=\"a\"] { content: \"}\" }\n", 1},
        {"* { margin: 0 }", "", 1},
    };
    for (const auto& c : cases) {
        const StyleSheetResult result = ScopeStyleSheet(c.css);
        EXPECT_EQ(result.css, c.expected) << c.css;
        // Only the number of dropped items is checked, not how they are described.
        EXPECT_EQ(result.dropped.size(), c.dropped) << c.css;
    }
}

// The entries of a zip by name.
std::map<std::string, std::string> ReadZip(const std::string& path) {
    // Looking a name up with [] creates it, so an empty entry still appears in the map, and two
    // entries of one name would have their bytes joined.
    std::map<std::string, std::string> files;
    struct archive* zip = archive_read_new();
    archive_read_support_format_zip(zip);
    EXPECT_EQ(archive_read_open_filename(zip, path.c_str(), 1 << 16), ARCHIVE_OK) << path;
    struct archive_entry* entry = nullptr;
    // The entry belongs to the reader and is refilled on each pass, so its name is used at once
    // and it is not freed separately.
    while (archive_read_next_header(zip, &entry) == ARCHIVE_OK) {
        std::string& bytes = files[archive_entry_pathname(entry)];
        char buffer[4096];
        la_ssize_t n = 0;
        // The read returns 0 at the end of an entry and a negative number on failure, hence the
        // signed type. Either ends the loop, so a damaged entry comes back short and fails the
        // comparisons that follow.
        while ((n = archive_read_data(zip, buffer, sizeof buffer)) > 0)
            bytes.append(buffer, static_cast<std::size_t>(n));
    }
    archive_read_free(zip);
    return files;
}

// The eight signature bytes of a PNG and four filler characters. It cannot be decoded as a
// picture, which is enough here because the type is judged by the leading bytes.
const std::string kPng("\x89PNG\r\n\x1a\n0000", 12);

ConvertOptions YomitanOptions(const std::string& input, const std::string& output) {
    ConvertOptions options;
    options.inputPath = input;
    options.outputPath = output;
    options.outputForm = OutputForm::Yomitan;
    options.bookName = "Book";
    options.threads = 2;
    return options;
}

// Rows by keyword: duplicates in one row in stored order, redirects with their target's
// glossary (a dangling one with a link), only the media the glossaries use, and a blank
// picture in place of one that is no image.
TEST(YomitanForm, RowsRedirectsAndMedia) {
    TempDir dir;
    MdictWriterOptions writer;
    // Six entries, five keywords. The trailing space of "e " has to be trimmed, and its redirect
    // goes through b before it reaches a.
    WriteDictionary(dir.File("book.mdx"),
                    Entries({{"a", "<img src='a.png'>first"},
                             {"a", "second"},
                             {"b", "@@@LINK=a"},
                             {"c", "@@@LINK=nowhere"},
                             {"d", "<img src='bad.png'><span class='x'>d</span>"},
                             {"e ", "@@@LINK=b"}},
                            writer.encoding),
                    writer);
    // bad.png holds GIF bytes under a PNG name. In the style sheet the second rule ends in b, so
    // only the first can be kept.
    WriteArchive(dir.File("book.mdd"), {{"\\a.png", kPng},
                                        {"\\bad.png", "GIF89a"},
                                        {"\\unused.png", kPng},
                                        {"\\book.css", ".x{color:red} #q b{}"}});
    ConvertOptions options = YomitanOptions(dir.File("book.mdx"), dir.File("book.zip"));
    options.sourceLanguage = "en";
    options.targetLanguage = "zh";
    const RunOutcome run = RunConversion(options);
    ASSERT_EQ(run.result, RunResult::Completed);
    // The replaced picture is the only thing reported. The dangling redirect, the unused picture
    // and the dropped style rule add no line, and the run still counts as completed.
    EXPECT_EQ(run.progress.failures,
              Lines{"图片的内容与其扩展名不符，Yomitan无法显示，已以空白图片代替：bad.png。"});
    // Not const, because [] inserts missing names as empty strings. That is why absence is tested
    // with count, before anything else touches the name.
    auto files = ReadZip(dir.File("book.zip"));
    EXPECT_EQ(files.count("unused.png"), 0u);
    EXPECT_EQ(files["a.png"], kPng);
    // The blank picture keeps the name of the one it replaces, so the path in the article still
    // resolves.
    EXPECT_TRUE(files["bad.png"].starts_with("\x89PNG"));
    EXPECT_EQ(files["styles.css"], "[data-sc-class~=\"x\"] {color:red}\n");
    const Json index = Json::parse(files["index.json"]);
    EXPECT_EQ(index["title"], "Book");
    EXPECT_EQ(index["format"], 3);
    EXPECT_EQ(index["sourceLanguage"], "en");
    EXPECT_EQ(index["targetLanguage"], "zh");

    std::map<std::string, Json> rows;
    for (const Json& row : Json::parse(files["term_bank_1.json"])) {
        // Must stop the test on failure: reading a missing index of a const array, as done below,
        // is undefined in nlohmann::json.
        ASSERT_EQ(row.size(), 8u);
        // Checked before storing, since a second row for the same keyword would silently overwrite
        // the first in the map.
        EXPECT_EQ(rows.count(row[0]), 0u) << row[0];
        // Column 0 is the keyword and column 5 the array of glossary items, one for each article
        // of that keyword.
        rows[row[0]] = row[5];
    }
    ASSERT_EQ(rows.size(), 5u);
    ASSERT_EQ(rows["a"].size(), 2u);
    EXPECT_NE(rows["a"][0].dump().find("first"), std::string::npos);
    EXPECT_NE(rows["a"][1].dump().find("second"), std::string::npos);
    EXPECT_EQ(rows["b"], rows["a"]);
    EXPECT_EQ(rows["e"], rows["a"]);  // trimmed, and through a second redirect
    // With no article to copy, the row offers a search for the name the redirect pointed at.
    EXPECT_NE(rows["c"].dump().find("?query=nowhere&wildcards=off"), std::string::npos);
}

// A file that is not a zip name's image type is told from one that is.
TEST(YomitanForm, ImageBytesMatchTheirExtension) {
    // The extension is compared without regard to case.
    EXPECT_TRUE(LooksLikeImage("a.PNG", kPng));
    EXPECT_TRUE(LooksLikeImage("a.jpg", "\xff\xd8\xff\xe0"));
    EXPECT_FALSE(LooksLikeImage("a.jpg", kPng));
    // RIFF is a container shared with other formats, so these four bytes alone do not prove a
    // WebP.
    EXPECT_FALSE(LooksLikeImage("a.webp", "RIFF"));
}

// An article too large to hold is written in pieces, each a glossary item of its own: one
// that fits in a piece gives the same item as when held whole, and one of several pieces
// keeps all its text.
TEST(YomitanForm, LargeArticlesAreWrittenInPieces) {
    TempDir dir;
    MdictWriterOptions writer;
    std::string big;
    // 5 << 19 is 2621440 bytes (2.5 MiB), enough for the article to need more than one piece.
    while (big.size() < (std::size_t{5} << 19))
        big += "<p>word <b class='k'>bold</b> <a href='entry://x'>x</a></p>\n";
    // There is no resource archive beside this dictionary, so the picture in "medium" has only its
    // alt text to show.
    WriteDictionary(dir.File("big.mdx"),
                    Entries({{"small", "<i>s</i>"},
                             {"medium", "<div style='color:red'><img src='a.png' alt='pic'> "
                                        "<a href='entry://small'>small</a> text\ttext</div> "},
                             {"big", big}},
                            writer.encoding),
                    writer);
    // Converts the same dictionary with the given size limit for holding an article whole, and
    // returns the glossary array of each keyword.
    const auto rows = [&](std::uint64_t streamed) {
        ConvertOptions options = YomitanOptions(dir.File("big.mdx"), dir.File("big.zip"));
        options.limits.streamedRecord = streamed;
        // Both runs write to one path, so the old zip goes first; otherwise a run that wrote
        // nothing could pass on the earlier output. On the first run there is nothing to remove,
        // and the result is ignored.
        std::remove(options.outputPath.c_str());
        EXPECT_EQ(RunConversion(options).result, RunResult::Completed);
        std::map<std::string, Json> byKeyword;
        for (const Json& row : Json::parse(ReadZip(dir.File("big.zip"))["term_bank_1.json"]))
            byKeyword[row[0]] = row[5];
        return byKeyword;
    };
    // At 16 MiB every article is held whole. At 64 bytes "small" (8 characters) still is, while
    // "medium" (about 100) is streamed yet fits in one piece, so it must give an identical item.
    const auto held = rows(std::uint64_t{16} << 20), pieces = rows(64);
    ASSERT_EQ(held.size(), 3u);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces.at("small"), held.at("small"));
    EXPECT_EQ(pieces.at("medium"), held.at("medium"));
    ASSERT_EQ(held.at("big").size(), 1u);
    ASSERT_GE(pieces.at("big").size(), 2u);
    // Occurrences are counted because the two forms are split into different items and cannot be
    // compared directly.
    const auto count = [](const Json& glossaries, const std::string& word) {
        std::size_t n = 0;
        for (const Json& glossary : glossaries) {
            const std::string text = glossary.dump();
            for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
                ++n;
        }
        return n;
    };
    EXPECT_EQ(count(pieces.at("big"), "word"), count(held.at("big"), "word"));
    // The quoted word occurs twice for each b element, once as its text and once as the font
    // weight, so this notices lost styling as well as lost text.
    EXPECT_EQ(count(pieces.at("big"), "\"bold\""), count(held.at("big"), "\"bold\""));
}

// Banks end at their row limit and a dictionary of many entries is read back whole.
TEST(YomitanForm, ManyEntriesSplitIntoBanks) {
    TempDir dir;
    MdictWriterOptions writer;
    std::vector<std::pair<std::string, std::string>> pairs;
    // Starting at 100000 gives every keyword the same width, w100000 to w124999, so all are
    // distinct and sort in numeric order.
    for (int i = 0; i < 25000; ++i)
        pairs.emplace_back("w" + std::to_string(100000 + i), "article " + std::to_string(i));
    WriteDictionary(dir.File("many.mdx"), Entries(pairs, writer.encoding), writer);
    ASSERT_EQ(RunConversion(YomitanOptions(dir.File("many.mdx"), dir.File("many.zip"))).result,
              RunResult::Completed);
    auto files = ReadZip(dir.File("many.zip"));
    std::size_t rows = 0;
    for (int bank = 1; bank <= 3; ++bank) {
        // A missing bank reads as an empty string, which does not parse, so all three must exist.
        const Json rowsOfBank = Json::parse(files["term_bank_" + std::to_string(bank) + ".json"]);
        EXPECT_LE(rowsOfBank.size(), 10000u);
        rows += rowsOfBank.size();
    }
    // With at most 10000 rows a bank, 25000 rows need three banks. The total and the absent fourth
    // file together show that none was lost or written elsewhere.
    EXPECT_EQ(rows, 25000u);
    EXPECT_EQ(files.count("term_bank_4.json"), 0u);
}

}  // namespace
}  // namespace lexivert::testing
