// SPDX-License-Identifier: GPL-3.0-or-later
// Resource links rewritten for StarDict clients: only inside src/href values, any case and
// quoting, everything else byte for byte.
#include "text/resource_links.h"

#include <gtest/gtest.h>

namespace lexivert {
namespace {

TEST(ResourceLinks, RewritesOnlyResourceValuesOfSrcAndHref) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {R"(<img src="file://pic.png">)", R"(<img src="pic.png">)"},
        {R"(<IMG SRC='FILE://img/a b.png'>)", R"(<IMG SRC='img/a b.png'>)"},
        {R"(<img src=file://pic.png alt=x>)", R"(<img src=pic.png alt=x>)"},
        {R"(<img src = "file:///pic.png">)", R"(<img src = "/pic.png">)"},
        {R"(<link rel="stylesheet" href="file://css/a.css">)",
         R"(<link rel="stylesheet" href="css/a.css">)"},
        {R"(<a href="sound://snd/a b.mp3">play</a>)",
         R"(<a href="gdau://search/snd/a b.mp3">play</a>)"},
        {R"(<a HREF='Sound://x.mp3'>1</a><a href="sound://y.mp3">2</a>)",
         R"(<a HREF='gdau://search/x.mp3'>1</a><a href="gdau://search/y.mp3">2</a>)"},
        {"<img\nsrc=\"file://中文.png\">", "<img\nsrc=\"中文.png\">"},
        // Both kinds in one article, in either order (the text shrinks and grows).
        {R"(<img src="file://a.png"><a href="sound://b.mp3">b</a><img src="file://c.png">)",
         R"(<img src="a.png"><a href="gdau://search/b.mp3">b</a><img src="c.png">)"},
        {R"(<a href=sound://b.mp3>b</a> <img src=file://a.png> <a href="sound://c">c</a>.)",
         R"(<a href=gdau://search/b.mp3>b</a> <img src=a.png> <a href="gdau://search/c">c</a>.)"},
        // Left as they are: other schemes and attributes, text, a sound source.
        {R"(<img src="/img/sub/blue.png"><img src="pic.png">)",
         R"(<img src="/img/sub/blue.png"><img src="pic.png">)"},
        {R"(<a href="bword://x">x</a> <a href="http://e.org/">e</a>)",
         R"(<a href="bword://x">x</a> <a href="http://e.org/">e</a>)"},
        {"see file://x and sound://y", "see file://x and sound://y"},
        {R"(<a title="file://x" data-src="file://y">)",
         R"(<a title="file://x" data-src="file://y">)"},
        {R"(<audio src="sound://a.mp3">)", R"(<audio src="sound://a.mp3">)"},
        {R"(<img src="x/file://y">)", R"(<img src="x/file://y">)"},
        {"file://", "file://"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        std::string html = c.in;
        RewriteResourceLinks(html);
        EXPECT_EQ(html, c.out);
    }
}

}  // namespace
}  // namespace lexivert

namespace lexivert {
namespace {

// Values that name an archive file become its path inside res/: exact bytes first, then
// ASCII case ignored when only one file matches; a leading slash or backslash and
// backslash separators are the archive's own spelling.
TEST(ResourceLinks, ValuesNamingArchiveFilesBecomeTheirResPaths) {
    ResourceNames names;
    names.Add("\\playIcon.jpg", "playIcon.jpg");
    names.Add("\\img\\a.png", "img/a.png");
    names.Add("\\Case.png", "Case.png");
    names.Add("\\case.png", "case.png");
    names.Add("\\style.css", "style.css");
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {R"(<img src="playicon.jpg">)", R"(<img src="playIcon.jpg">)"},
        {R"(<img src="/img/a.png">)", R"(<img src="img/a.png">)"},
        {R"(<img src='\img\A.PNG'>)", R"(<img src='img/a.png'>)"},
        {R"(<img SRC=/img/a.png alt=x>)", R"(<img SRC=img/a.png alt=x>)"},
        {R"(<link href="file://Style.css" rel=stylesheet>)",
         R"(<link href="style.css" rel=stylesheet>)"},
        // Two files differ only by case: the exact one, or nothing.
        {R"(<img src="case.png"><img src="CASE.png">)", R"(<img src="case.png"><img src="CASE.png">)"},
        {R"(<img src="/Case.png">)", R"(<img src="Case.png">)"},
        // Not names of the archive, not such attributes, two leading slashes.
        {R"(<img src="other.png"><a href="bword://style.css">)",
         R"(<img src="other.png"><a href="bword://style.css">)"},
        {R"(<img data-src="/img/a.png" alt="/img/a.png">)",
         R"(<img data-src="/img/a.png" alt="/img/a.png">)"},
        {R"(<img src="//img/a.png">)", R"(<img src="//img/a.png">)"},
        {"a src=/img/a.png", "a src=img/a.png"},
        {R"(<img src=")", R"(<img src=")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        std::string html = c.in;
        RewriteResourceLinks(html, &names);
        EXPECT_EQ(html, c.out);
    }
}

}  // namespace
}  // namespace lexivert
