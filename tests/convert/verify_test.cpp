// SPDX-License-Identifier: GPL-3.0-or-later
// The StarDict check on damaged outputs: each damage reports its own problem and no other.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "formats/stardict/verify.h"
#include "text/keyword_sort.h"
#include "tests/convert/test_util.h"

namespace lexivert::testing {
namespace {

namespace fs = std::filesystem;

// Converts small dictionaries to StarDict, damages one part of the output and compares the kinds
// of problem that VerifyStarDict reports with the expected set. An index is damaged by splitting
// it into rows with ReadRows, changing them and writing them back through SetIdx, which joins them
// again. The VerifyTest fixture holds the options, so its output paths mean something only after
// these are set. The last test builds its index and articles by hand and works out the expected
// report with plain searches over keywords held in memory.
struct Row {
    std::string keyword;
    std::string tail;  // offset and size
};

// A row is the keyword, a zero byte and `tail` further bytes, here 8 for a 4-byte offset and a
// 4-byte size. The row of "beta" thus takes 4 + 1 + 8 = 13 bytes. The index must consist of whole
// rows.
std::vector<Row> ReadRows(const std::string& idx, std::size_t tail) {
    std::vector<Row> rows;
    for (std::size_t at = 0; at < idx.size();) {
        const std::size_t end = idx.find('\0', at);
        rows.push_back({idx.substr(at, end - at), idx.substr(end + 1, tail)});
        at = end + 1 + tail;
    }
    return rows;
}

std::string Join(const std::vector<Row>& rows) {
    std::string bytes;
    for (const Row& row : rows) {
        // The zero is added as a char; as a string literal it would count as empty and the
        // separator would be lost.
        bytes += row.keyword + '\0' + row.tail;
    }
    return bytes;
}

// A set, so several problems of one kind count once: the tests compare which kinds occur, not how
// often.
std::set<std::string> Kinds(const VerifyReport& report) {
    std::set<std::string> kinds;
    for (const VerifyProblem& p : report.problems) {
        kinds.insert(p.kind);
    }
    return kinds;
}

std::string Listed(const VerifyReport& report) {
    return VerifyReportText(report);
}

class VerifyTest : public ::testing::Test {
  public:
    // A dictionary with a redirect (a .syn), entry links, an image and a style sheet.
    void Convert(bool dictzip) {
        m_options.inputPath = m_dir.File("book.mdx");
        m_options.outputPath = m_dir.File("out/book");
        m_options.bookName = "book";
        m_options.dictzip = dictzip;
        fs::create_directories(m_dir.File("out"));
        // The redirect Gamma becomes the one .syn row. That leaves four .idx rows in the order
        // alpha, beta, delta, epsilon, and the tests pick rows to damage by these positions.
        WriteDictionary(m_options.inputPath,
                        Entries({{"alpha", "<img src=\"img/a.png\"> see <a href=\"entry://beta\">b</a>"},
                                 {"beta", "<link rel=stylesheet href=\"book.css\">beta"},
                                 {"Gamma", "@@@LINK=alpha"},
                                 {"delta", "<a href=\"entry://Beta#x\">B</a> <a href=\"http://x.org/\">w</a>"},
                                 {"epsilon", "e"}},
                                TextEncoding::Utf8),
                        MdictWriterOptions{});
        // The archive shares the dictionary's base name and folder; no option points to it. Its
        // files come out as res/img/a.png and res/book.css.
        WriteArchive(m_dir.File("book.mdd"), {{"\\img\\a.png", "PNG"}, {"\\book.css", "b{}"}});
        ASSERT_EQ(RunConversion(m_options).result, RunResult::Completed);
    }
    std::string Out(const std::string& suffix) const { return m_options.outputPath + suffix; }
    void SetIdx(const std::vector<Row>& rows) {
        // Keeps idxfilesize in step with the new index, so that a change of rows is not reported
        // as a wrong size too. wordcount stays as it was: a caller that adds or removes rows has
        // to correct it.
        const std::string idx = Join(rows);
        WriteFileBytes(Out(".idx"), idx);
        std::string ifo = ReadFileBytes(Out(".ifo"));
        // 12 is the length of "idxfilesize=". The old number is replaced up to the end of its
        // line, so the new one may have more or fewer digits.
        const std::size_t at = ifo.find("idxfilesize=") + 12;
        ifo.replace(at, ifo.find('\n', at) - at, std::to_string(idx.size()));
        WriteFileBytes(Out(".ifo"), ifo);
    }

    TempDir m_dir;
    ConvertOptions m_options;
};

TEST_F(VerifyTest, EachDamageReportsItsOwnProblem) {
    const struct Case {
        const char* name;
        bool dictzip;
        std::function<void(VerifyTest&)> damage;
        std::set<std::string> kinds;
        const char* subject;  // of the first problem
    } cases[] = {
        {"intact", false, [](VerifyTest&) {}, {}, ""},
        {"intact dictzip", true, [](VerifyTest&) {}, {}, ""},
        {"unsorted idx", false,
         [](VerifyTest& t) {
             std::vector<Row> rows = ReadRows(ReadFileBytes(t.Out(".idx")), 8);
             // The order becomes alpha, delta, beta, epsilon. Each offset and size moves with its
             // keyword, so the words keep their articles and only the order is wrong.
             std::swap(rows[1], rows[2]);
             t.SetIdx(rows);
         },
         // The readers' lookup misses beta, so the links to it dangle as well.
         {"idx-order", "idx-lookup", "link-dangling"}, "delta"},
        {"wrong idxfilesize", false,
         [](VerifyTest& t) {
             std::string ifo = ReadFileBytes(t.Out(".ifo"));
             // Puts a digit before the number: the four rows take 14 + 13 + 14 + 16 = 57 bytes,
             // and the .ifo now says 157.
             ifo.insert(ifo.find("idxfilesize=") + 12, "1");
             WriteFileBytes(t.Out(".ifo"), ifo);
         },
         {"ifo-idxfilesize"}, "idxfilesize"},
        {"syn past the end", false,
         [](VerifyTest& t) {
             std::string syn = ReadFileBytes(t.Out(".syn"));
             // A .syn row ends with the big-endian number of its .idx row. 'c' is 99, while the
             // rows run from 0 to 3.
             syn.back() = 'c';
             WriteFileBytes(t.Out(".syn"), syn);
         },
         {"syn-position"}, "Gamma"},
        {"long keyword", false,
         [](VerifyTest& t) {
             std::vector<Row> rows = ReadRows(ReadFileBytes(t.Out(".idx")), 8);
             // The last row, epsilon, is the one to lengthen: with z's added it still sorts after
             // delta, so no order problem joins in. Its 307 bytes exceed the 255 that StarDict
             // allows a keyword.
             rows.back().keyword += std::string(300, 'z');
             t.SetIdx(rows);
         },
         {"idx-keyword"}, nullptr},
        {"empty article", false,
         [](VerifyTest& t) {
             std::vector<Row> rows = ReadRows(ReadFileBytes(t.Out(".idx")), 8);
             // Bytes 4 to 7 of the tail are the size. Zeroing them leaves the offset valid and
             // makes the article empty.
             rows[2].tail.replace(4, 4, std::string(4, '\0'));
             t.SetIdx(rows);
         },
         {"dict-empty"}, "delta"},
        {"corrupted dictzip chunk", true,
         [](VerifyTest& t) {
             std::string dz = ReadFileBytes(t.Out(".dict.dz"));
             // A gzip header has 10 fixed bytes, then the little-endian length of the extra field
             // in bytes 10 and 11, then that field from byte 12. The compressed data is taken to
             // start right behind it.
             const std::size_t extra = static_cast<unsigned char>(dz[10]) |
                                       static_cast<unsigned char>(dz[11]) << 8;
             // The low three bits of 7 are all set: the last-block flag and block type 3, which
             // deflate reserves, so inflating fails at once.
             dz[12 + extra] = '\x07';  // a deflate block of the reserved type
             WriteFileBytes(t.Out(".dict.dz"), dz);
         },
         {"dictzip-chunk"}, nullptr},
        {"missing resource", false,
         [](VerifyTest& t) { fs::remove(t.m_dir.File("out/res/img/a.png")); },
         {"resource-dangling"}, "alpha"},
        {"resource of another case", false,
         [](VerifyTest& t) {
             // Where file names are case-sensitive, the link to img/a.png now matches a file only
             // when case is ignored, which is a kind of its own and not a dangling resource.
             fs::rename(t.m_dir.File("out/res/img/a.png"), t.m_dir.File("out/res/img/A.png"));
         },
         {"resource-case"}, "alpha"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a new conversion, so that no damage carries over to the next one.
        fs::remove_all(m_dir.File("out"));
        Convert(c.dictzip);
        c.damage(*this);
        const VerifyReport report = VerifyStarDict(Out(".ifo"));
        ASSERT_TRUE(report.readable) << report.failure;
        EXPECT_EQ(Kinds(report), c.kinds) << Listed(report);
        // Both a null and an empty subject skip this check. The test for an empty list is needed
        // because a failed EXPECT above does not stop the case, and problems[0] would then not
        // exist.
        if (c.subject != nullptr && *c.subject != '\0' && !report.problems.empty()) {
            EXPECT_EQ(report.problems[0].subject, c.subject) << Listed(report);
        }
        // The damages change rows in place and never add or remove one, so the counts hold in
        // every case.
        EXPECT_EQ(report.articles, 4u);
        EXPECT_EQ(report.synonyms, 1u);
    }
}

// With the source, what the conversion lost is a problem; what the source lacks itself is
// its own and no problem.
TEST_F(VerifyTest, TheSourceTellsLossesFromItsOwnFaults) {
    Convert(false);
    // beta links to this style sheet, so its loss shows twice: the source's file is missing and a
    // link in the output dangles.
    fs::remove(m_dir.File("out/res/book.css"));
    // As long as the "PNG" it replaces, so only a comparison of the bytes can tell them apart.
    WriteFileBytes(m_dir.File("out/res/img/a.png"), "GIF");
    std::vector<Row> rows = ReadRows(ReadFileBytes(Out(".idx")), 8);
    // No article links to epsilon, so dropping it adds no dangling link. Its keyword is missed
    // only by comparison with the source.
    rows.erase(rows.begin() + 3);  // epsilon
    SetIdx(rows);
    std::string ifo = ReadFileBytes(Out(".ifo"));
    // Three rows remain. Without this the .ifo would disagree with the index and add a problem the
    // test does not expect.
    ifo.replace(ifo.find("wordcount=4"), 11, "wordcount=3");
    WriteFileBytes(Out(".ifo"), ifo);

    const VerifyReport report = VerifyStarDict(Out(".ifo"), m_options.inputPath);
    ASSERT_TRUE(report.readable) << report.failure;
    EXPECT_EQ(Kinds(report), (std::set<std::string>{"source-keyword", "resource-missing",
                                                    "resource-differs", "resource-dangling"}))
        << Listed(report);
    EXPECT_TRUE(report.warnings.empty()) << Listed(report);

    // A link to nothing in the source itself is only a warning.
    m_options.inputPath = m_dir.File("own.mdx");
    // This source has no archive, and its two articles point at a keyword and an image that exist
    // nowhere, which gives the two warnings expected below.
    WriteDictionary(m_options.inputPath, Entries({{"a", "<a href=\"entry://nowhere\">n</a>"},
                                                  {"b", "<img src=\"none.png\">"}},
                                                 TextEncoding::Utf8),
                        MdictWriterOptions{});
    // The first half left a res/ folder here, which must not mix with the output of the new
    // source.
    fs::remove_all(m_dir.File("out"));
    fs::create_directories(m_dir.File("out"));
    ASSERT_EQ(RunConversion(m_options).result, RunResult::Completed);
    const VerifyReport own = VerifyStarDict(Out(".ifo"), m_options.inputPath);
    EXPECT_TRUE(own.Clean()) << Listed(own);
    EXPECT_EQ(own.warnings.size(), 2u) << Listed(own);
    EXPECT_EQ(own.danglingLinks, 1u);
    EXPECT_EQ(own.missingResources, 1u);
}

// Link values as paths inside res/: "." parts and a leading slash are nothing, ".." leaves
// it; other schemes, hosts and anchors are not the dictionary's.
TEST_F(VerifyTest, LinkPathsResolveInsideRes) {
    m_options.inputPath = m_dir.File("paths.mdx");
    m_options.outputPath = m_dir.File("out/paths");
    m_options.bookName = "paths";
    fs::create_directories(m_dir.File("out"));
    // In article a, "./img/a.png", "/img//a.png" and "img/a.png?v=2" all come to img/a.png,
    // whether quoted or not; the web addresses and the anchor are passed over. Only b climbs out
    // of res/, so one problem is expected in all.
    WriteDictionary(m_options.inputPath,
                    Entries({{"a", "<img src='./img/a.png'><img SRC=/img//a.png>"
                                   "<a href=\"https://x.org/y.png\">w</a><a href=#top>t</a>"
                                   "<a href=\"//cdn.org/z.js\">c</a><img src=\"img/a.png?v=2\">"},
                             {"b", "<img src=\"../secret.png\">"}},
                            TextEncoding::Utf8),
                    MdictWriterOptions{});
    WriteArchive(m_dir.File("paths.mdd"), {{"\\img\\a.png", "PNG"}});
    ASSERT_EQ(RunConversion(m_options).result, RunResult::Completed);
    const VerifyReport report = VerifyStarDict(Out(".ifo"));
    EXPECT_EQ(Kinds(report), std::set<std::string>{"link-outside"}) << Listed(report);
    ASSERT_EQ(report.problems.size(), 1u);
    EXPECT_EQ(report.problems[0].subject, "b");
}

// Writes a zip of name/bytes pairs.
void WriteZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& files) {
    struct archive* zip = archive_write_new();
    archive_write_set_format_zip(zip);
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(archive_write_open_filename(zip, path.c_str()), ARCHIVE_OK);
    for (const auto& [name, bytes] : files) {
        struct archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, name.c_str());
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size has to be set before the header is written, as the data follows it.
        archive_entry_set_size(entry, static_cast<la_int64_t>(bytes.size()));
        EXPECT_EQ(archive_write_header(zip, entry), ARCHIVE_OK);
        EXPECT_EQ(archive_write_data(zip, bytes.data(), bytes.size()),
                  static_cast<la_ssize_t>(bytes.size()));
        archive_entry_free(entry);
    }
    // Closing writes the zip's central directory, so the file is complete only after this call.
    archive_write_close(zip);
    archive_write_free(zip);
}

// Without res/, links resolve in res.zip, and the source's files are compared with its
// entries; a zip that cannot be read is named.
TEST_F(VerifyTest, ResZipStandsForRes) {
    // Convert sets the paths, the name and dictzip but leaves this option alone, so it is set
    // beforehand.
    m_options.resZip = true;
    Convert(false);
    // Links resolve in the zip only when there is no res/ folder, so with one present the cases
    // below would not test it.
    ASSERT_FALSE(fs::exists(m_dir.File("out/res")));
    const VerifyReport clean = VerifyStarDict(Out(".ifo"), m_options.inputPath);
    EXPECT_TRUE(clean.Clean()) << Listed(clean);
    EXPECT_EQ(clean.resources, 2u);

    // Each case replaces the whole zip. A changed file differs and an absent one is both missing
    // and dangling. One found under another case is missing from the source's view, while its link
    // gets resource-case. A name stored twice makes the zip itself the problem.
    const struct {
        std::vector<std::pair<std::string, std::string>> files;
        std::set<std::string> kinds;
    } cases[] = {
        {{{"img/a.png", "GIF"}, {"book.css", "b{}"}}, {"resource-differs"}},
        {{{"img/a.png", "PNG"}}, {"resource-missing", "resource-dangling"}},
        {{{"img/A.png", "PNG"}, {"book.css", "b{}"}}, {"resource-missing", "resource-case"}},
        {{{"img/a.png", "PNG"}, {"book.css", "b{}"}, {"book.css", "b{}"}}, {"res-zip"}},
    };
    for (const auto& c : cases) {
        WriteZip(m_dir.File("out/res.zip"), c.files);
        const VerifyReport report = VerifyStarDict(Out(".ifo"), m_options.inputPath);
        EXPECT_EQ(Kinds(report), c.kinds) << Listed(report);
    }
    // The start looks like a zip entry, but what follows is none. No source is given here, so
    // nothing is compared with it and the links alone dangle.
    WriteFileBytes(m_dir.File("out/res.zip"), "PK\3\4 not a zip");
    const VerifyReport broken = VerifyStarDict(Out(".ifo"));
    EXPECT_EQ(Kinds(broken), (std::set<std::string>{"res-zip", "resource-dangling"})) << Listed(broken);
}

// A report that is not readable differs from one with problems: the check could not be made at
// all, and `failure` has to say why.
TEST_F(VerifyTest, WhatCannotBeReadIsNoReport) {
    WriteFileBytes(m_dir.File("x.ifo"), "StarDict's dict ifo file\nversion=2.4.2\n");
    const struct {
        std::string ifo, source;
    } cases[] = {
        {m_dir.File("none.ifo"), ""},
        {m_dir.File("x.ifo"), ""},  // no .idx
        {m_dir.File("x.ifo"), m_dir.File("none.mdx")},
    };
    for (const auto& c : cases) {
        const VerifyReport report = VerifyStarDict(c.ifo, c.source);
        EXPECT_FALSE(report.readable) << c.ifo << " " << c.source;
        EXPECT_FALSE(report.failure.empty());
    }
}

// The .ifo as a strict reader takes it: the magic, known keys once each, the counts.
TEST_F(VerifyTest, IfoFields) {
    Convert(false);
    // Every case is cut from this intact text, not from the file, which the previous case has
    // overwritten.
    const std::string good = ReadFileBytes(Out(".ifo"));
    // The cuts rely on the order of the fields: the fourth case drops everything from bookname up
    // to sametypesequence, and the fifth replaces all that stands before wordcount.
    const struct {
        std::string ifo;
        std::set<std::string> kinds;
    } cases[] = {
        {"StarDict dict ifo\n" + good.substr(good.find('\n') + 1), {"ifo-magic"}},
        {good + "color=red\n", {"ifo-key"}},
        {good + "bookname=again\n", {"ifo-key"}},
        {good.substr(0, good.find("bookname=")) + good.substr(good.find("sametypesequence")),
         {"ifo-required"}},
        {"StarDict's dict ifo file\nversion=2.5.0\n" + good.substr(good.find("wordcount")),
         {"ifo-version"}},
    };
    for (const auto& c : cases) {
        WriteFileBytes(Out(".ifo"), c.ifo);
        const VerifyReport report = VerifyStarDict(Out(".ifo"));
        EXPECT_EQ(Kinds(report), c.kinds) << c.ifo << Listed(report);
    }
}

}  // namespace
}  // namespace lexivert::testing

namespace lexivert::testing {
namespace {

// Big-endian 32-bit.
std::string Be32(std::uint32_t v) {
    // The highest byte comes first: 300 gives 0, 0, 1, 44. The braces list four chars, so zero
    // bytes are kept and the length is always 4.
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

// The readers' binary search and std::lower_bound over the keywords held whole: what the
// check must find however it reads the index.
bool ReaderFinds(const std::vector<std::string>& keys, const std::string& key) {
    std::size_t lo = 0, hi = keys.size();
    // In a sorted list the key can only lie in [lo, hi). Both branches leave mid out, so the range
    // shrinks until it is empty. In an unsorted list the search may turn the wrong way and miss a
    // key that is there, which is the very result wanted here.
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        const int c = CompareKeywords(key, keys[mid]);
        if (c == 0) {
            return true;
        }
        (c < 0 ? hi : lo) = c < 0 ? mid : mid + 1;
    }
    return false;
}

bool LookupFinds(const std::vector<std::string>& keys, const std::string& word) {
    const auto it = std::lower_bound(keys.begin(), keys.end(), word,
                                     [](const std::string& a, const std::string& b) {
                                         return KeywordLess(a, b);
                                     });
    // lower_bound stops at the first keyword not less than the word. That is a match only if the
    // word is not less than it either; at the end there is nothing to compare.
    return it != keys.end() && !KeywordLess(word, *it);
}

// An index of thousands of rows (many samples of it) with articles stored in the reverse
// order, one of them 20 MiB with a link across each 1 MiB cut at another place of it: every
// link is found as in the whole article, and every lookup as readers make it, with the index
// in order and with two rows swapped (then each lookup is searched row by row).
TEST(VerifyInPieces, LargeIndexesAndArticlesGiveTheWholeResult) {
    constexpr std::size_t kRows = 3000;
    constexpr std::size_t kBig = 7;
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    std::vector<std::string> keys, articles, expected;
    for (std::size_t i = 0; i < kRows; ++i) {
        char key[16];
        // Four digits with leading zeros make the order of the numbers the order of the keywords
        // as well.
        std::snprintf(key, sizeof key, "k%04zu", i);
        keys.emplace_back(key);
        // 7 and 3000 share no factor, so the targets are all different: row 0 links to K0001, row
        // 1 to K0008. The capital K differs from the index's small k.
        std::snprintf(key, sizeof key, "K%04zu", (i * 7 + 1) % kRows);
        std::string article = "<a href=\"bword://" + std::string(key) + "\">x</a>";
        // Rows 0, 100 and so on to 2900 give 30 links to nothing, written with capitals, spaces
        // and single quotes. With the 19 edge links added below, 49 are expected to dangle.
        if (i % 100 == 0) {
            article += "<a HREF = 'bword://missing" + std::to_string(i) + "'>m</a>";
            expected.push_back("missing" + std::to_string(i));
        }
        articles.push_back(article);
    }
    std::string big(20 * kMiB, '.');
    for (std::size_t cut = 1; cut < 20; ++cut) {
        const std::string link = " href=\"bword://edge" + std::to_string(cut) + "\"";
        // Each link starts `cut` bytes before its boundary, so the boundary falls one byte further
        // into it each time: behind the first space at 1, behind "edge" at 19. Replacing as many
        // bytes as the link has keeps later positions in place.
        big.replace(cut * kMiB - cut, link.size(), link);
        expected.push_back("edge" + std::to_string(cut));
    }
    big += "<a href=\"bword://unended";  // no link: its value never ends
    articles[kBig] = big;

    for (const bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "two rows swapped" : "in order");
        TempDir dir;
        std::vector<std::string> order = keys;
        std::vector<std::uint64_t> offsets(kRows);
        std::string dict;
        // Stored from the last article to the first, so offsets fall as row numbers rise, and
        // reading the index in order means going backwards through the .dict.
        for (std::size_t i = kRows; i-- > 0;) {
            offsets[i] = dict.size();
            dict += articles[i];
        }
        std::vector<std::size_t> rows(kRows);
        for (std::size_t i = 0; i < kRows; ++i) {
            rows[i] = i;
        }
        // `rows` says which article each index row describes, and `order` holds the keywords as
        // they stand in the file. Both must be swapped alike, as the expected results are worked
        // out from `order`.
        if (swapped) {
            std::swap(rows[100], rows[2900]);
            std::swap(order[100], order[2900]);
        }
        std::string idx;
        for (const std::size_t i : rows) {
            // Each row takes 5 + 1 + 8 = 14 bytes, so the index has 42000. The articles come to
            // little more than 20 MiB, which 32-bit offsets can address.
            idx += keys[i] + '\0' + Be32(static_cast<std::uint32_t>(offsets[i])) +
                   Be32(static_cast<std::uint32_t>(articles[i].size()));
        }
        WriteFileBytes(dir.File("d.idx"), idx);
        WriteFileBytes(dir.File("d.dict"), dict);
        WriteFileBytes(dir.File("d.ifo"), "StarDict's dict ifo file\nversion=2.4.2\nwordcount=" +
                                              std::to_string(kRows) + "\nidxfilesize=" +
                                              std::to_string(idx.size()) +
                                              "\nbookname=d\nsametypesequence=h\n");
        const VerifyReport report = VerifyStarDict(dir.File("d.ifo"));
        ASSERT_TRUE(report.readable) << report.failure;

        std::uint64_t lost = 0, order_faults = 0;
        for (std::size_t i = 0; i < kRows; ++i) {
            // After the swap k0100 stands in row 2900, but the search for it ends at row 100,
            // where k2900 now is, so it is lost.
            lost += ReaderFinds(order, order[i]) ? 0 : 1;
            // Rows 101 and 2900 are each less than the row before them after the swap, which makes
            // two faults.
            order_faults += i != 0 && CompareKeywords(order[i - 1], order[i]) > 0 ? 1 : 0;
        }
        std::vector<std::string> dangling = expected;
        for (std::size_t i = 0; i < kRows; ++i) {
            char key[16];
            std::snprintf(key, sizeof key, "K%04zu", (i * 7 + 1) % kRows);
            if (!LookupFinds(order, key)) {
                dangling.push_back(key);
            }
        }
        // Makes sure that the swap really costs a lookup and that the sorted index loses none;
        // otherwise the comparisons below would prove little.
        EXPECT_EQ(swapped, lost != 0);
        // A kind without problems may have no entry in `counts`, and at() would throw, so its
        // presence is tested first.
        EXPECT_EQ(report.counts.count("idx-lookup") ? report.counts.at("idx-lookup") : 0, lost);
        EXPECT_EQ(report.counts.count("idx-order") ? report.counts.at("idx-order") : 0,
                  order_faults);
        EXPECT_EQ(report.danglingLinks, dangling.size());
        // A multiset ignores the order of the reports but still notices a link listed twice.
        std::multiset<std::string> listed;
        for (const VerifyProblem& p : report.problems) {
            if (p.kind == "link-dangling") {
                listed.insert(p.text.substr(p.text.find("bword://") + 8));
            }
        }
        // The targets are compared one by one only if all of them fit in the list; the total has
        // been checked above in either case.
        if (dangling.size() <= kListedProblems) {
            EXPECT_EQ(listed, std::multiset<std::string>(dangling.begin(), dangling.end()));
        }
    }
}

}  // namespace
}  // namespace lexivert::testing
