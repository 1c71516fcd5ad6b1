// SPDX-License-Identifier: GPL-3.0-or-later
// Expansion in pieces (for articles too large to hold twice) against the expansion of the
// whole text: random articles in small pieces, so that the pieces end everywhere, with long
// runs that go through unchanged.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "text/markup.h"
#include "text/resource_links.h"
#include "text/style_table.h"

namespace lexivert {
namespace {

// Checks that expansion handed over in pieces yields the same bytes as expansion of the whole
// text, for ExpandMarkup and for the resource link rewriter. RandomText strings fragments
// together, among them halves of tags, codes and multi-byte characters, from a generator with a
// fixed seed. Each test runs the whole-text form first, then collects what the callback receives
// and compares the two strings.
std::string RandomText(std::mt19937& rng, const std::vector<std::string>& pieces,
                       std::size_t size) {
    // Both bounds are inclusive, hence size() - 1; with an empty list it would wrap round to the
    // largest size_t.
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::uniform_int_distribution<int> chance(0, 999);
    std::string text;
    while (text.size() < size) {
        // About one turn in a thousand adds a run; the second draw gives 0 to 999, so the run is
        // 300 to 1299 characters long.
        if (chance(rng) == 0) {
            // A run longer than the pieces, which goes on as it is.
            text.append(static_cast<std::size_t>(chance(rng)) + 300, 'x');
        }
        text += pieces[pick(rng)];
    }
    return text;
}

TEST(StreamedExpansion, MarkupInPiecesIsTheWholeExpansion) {
    StyleTable styles;
    // The table has entries for codes 1 and 2 alone, so the fragments for 3 and 12 try codes
    // without an entry.
    styles.push_back({"`1`", "<font color=red>", "</font>"});
    styles.push_back({"`2`", "<b>", "</b>"});
    const std::vector<std::string> pieces = {
        "`1`", "`2`", "`3`", "`12`", "`", "\r\n", "\r", "\n", "\\", "\\\\n", "<", ">", "</f",
        "</font>", " face=\"Kingsoft Phonetic Plain, Tahoma\"", " FACE=\"kingsoft phonetic plain, tahoma\"",
        "<font face=\"Kingsoft Phonetic Plain, Tahoma\">5AB[C\\^</font>", "5AB", "[", "^",
        "href=\"entry://a/\"", "href='entry://b'", "href=entry://c/ x", "href=\"entry://#top\"",
        "HREF=entry:", "\xA2\xFE", "\xA2", "词义 ", "plain text ", " ", "/", "\"", "'"};
    std::mt19937 rng(7);
    // Small pieces, so that they end everywhere, also inside the lookahead of the phonetic
    // pass; the long runs go straight on.
    std::uniform_int_distribution<std::size_t> pieceSize(1, 300);
    for (int round = 0; round < 8; ++round) {
        // The minimum length grows by 4099 each round, from 200000 to 228693, so the text ends
        // somewhere else each time.
        const std::string text = RandomText(rng, pieces, 200000 + round * 4099);
        for (const bool escape : {false, true}) {
            for (const bool phonetic : {false, true}) {
                SCOPED_TRACE(testing::Message() << round << escape << phonetic);
                const std::string whole = ExpandMarkup(text, escape, phonetic, &styles);
                std::string streamed;
                std::size_t calls = 0;
                ExpandMarkup(
                    text, escape, phonetic, &styles,
                    [&](std::string_view piece) {
                        streamed += piece;
                        ++calls;
                    },
                    pieceSize(rng));
                // Without this floor an expansion delivered in a single call would pass the
                // comparison as well.
                EXPECT_GT(calls, 100u);
                // EXPECT_TRUE with the two sizes keeps a failure readable; EXPECT_EQ would print
                // both strings.
                EXPECT_TRUE(whole == streamed) << "sizes " << whole.size() << " " << streamed.size();
            }
        }
    }
}

TEST(StreamedExpansion, ResourceLinksInPiecesAreTheWholeRewrite) {
    ResourceNames names;
    names.Add("\\img\\a.png", "img/a.png");
    names.Add("\\Sound\\x.mp3", "Sound/x.mp3");
    const std::vector<std::string> pieces = {
        " src=\"file://img/a.png\"", " src='/IMG/A.png'", " src=/img/a.png>", " href=sound://x.mp3",
        " href = \"sound://Sound/X.mp3\"", " SRC=file://img/a.png ", "<img", ">", " ", "   ",
        "=", "\"", "'", "file", "sound", "://", "src", " href", "abcdefghij", "-_:", "/",
        " src=\"/img/a.png> still the value\"", "<a href='x>y'>", "词", "\t\n"};
    std::mt19937 rng(11);
    std::uniform_int_distribution<std::size_t> cut(1, 3000);
    std::uniform_int_distribution<std::size_t> pass(1, 500);
    for (int round = 0; round < 8; ++round) {
        const std::string text = RandomText(rng, pieces, 300000 + round * 977);
        const ResourceNames* const choices[] = {nullptr, &names};
        for (const ResourceNames* with : choices) {
            SCOPED_TRACE(testing::Message() << round << (with != nullptr));
            // The rewrite works in place, so it gets a copy and text stays intact as the stream's
            // input.
            std::string whole = text;
            RewriteResourceLinks(whole, with);
            std::string streamed;
            CResourceLinkStream stream(
                with, [&](std::string_view piece) { streamed += piece; }, pass(rng));
            for (std::size_t at = 0; at < text.size();) {
                // The cuts are drawn apart from the size given to the constructor, and the last
                // one is clipped to what is left.
                const std::size_t n = std::min(cut(rng), text.size() - at);
                stream.Write(std::string_view(text).substr(at, n));
                at += n;
            }
            stream.Finish();
            // Finds the first difference, so that a failure shows 100 characters from 40 before
            // it: at 100 the excerpt starts at 60, at 30 it starts at 0.
            std::size_t at = 0;
            while (at < whole.size() && at < streamed.size() && whole[at] == streamed[at]) {
                ++at;
            }
            EXPECT_TRUE(whole == streamed)
                << "from " << at << ": " << whole.substr(at > 40 ? at - 40 : 0, 100) << "\n"
                << streamed.substr(at > 40 ? at - 40 : 0, 100);
        }
    }
}

}  // namespace
}  // namespace lexivert
