// SPDX-License-Identifier: GPL-3.0-or-later
// Builds the style table from the StyleSheet attribute of a dictionary header.
#include "text/style_table.h"

#include <string>
#include <string_view>

#include "text/encoding.h"

namespace lexivert {
namespace {

// Replaces every occurrence of `from` by `to` in one left-to-right pass.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
    size_t pos = s.find(from);
    if (pos == std::string::npos) {
        return;
    }
    std::string out;
    out.reserve(s.size());
    size_t last = 0;
    while (pos != std::string::npos) {
        out.append(s, last, pos - last);
        out.append(to);
        last = pos + from.size();
        pos = s.find(from, last);
    }
    out.append(s, last, std::string::npos);
    s.swap(out);
}

// The three entities of the attribute value, in this order; "&amp;" stays as it is.
std::string Unescape(std::string s) {
    ReplaceAll(s, "&lt;", "<");
    ReplaceAll(s, "&quot;", "\"");
    ReplaceAll(s, "&gt;", ">");
    return s;
}

}  // namespace

void ParseStyleSheet(std::u16string_view headerText, StyleTable& table) {
    table.clear();
    const std::string text = FromWide(kCodePageUtf8, headerText);
    constexpr std::string_view kAttribute = "StyleSheet=\"";
    const size_t found = text.find(kAttribute);
    if (found == std::string::npos) {
        return;
    }
    size_t p = found + kAttribute.size();

    // Groups of three fields (name, begin markup, end markup), each ended by a line feed;
    // a CR before that line feed is not part of the field (sheets written on Windows).
    // The value ends where a double quote starts a group. A group whose fields do not all
    // end before the end of the header is dropped and ends the value.
    while (p < text.size() && text[p] != '"') {
        std::string_view fields[3];
        bool complete = true;
        for (std::string_view& field : fields) {
            const size_t lf = text.find('\n', p);
            if (lf == std::string::npos) {
                complete = false;
                break;
            }
            const size_t fieldEnd = lf > p && text[lf - 1] == '\r' ? lf - 1 : lf;
            field = std::string_view(text).substr(p, fieldEnd - p);
            p = lf + 1;
        }
        if (!complete) {
            break;
        }
        StyleEntry entry;
        entry.code.reserve(fields[0].size() + 2);
        entry.code.append(1, '`').append(fields[0]).append(1, '`');
        entry.beginMarkup = Unescape(std::string(fields[1]));
        entry.endMarkup = Unescape(std::string(fields[2]));
        table.push_back(std::move(entry));
    }
}

}  // namespace lexivert
