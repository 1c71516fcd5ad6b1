// SPDX-License-Identifier: GPL-3.0-or-later
// lexivert-bench-bomb: writes a key-block bomb, a small .mdx whose one key block decodes to
// many bytes of tiny keywords (every entry the keyword "a" and an empty article), for the
// memory benchmark (bench/memory).
//
//   lexivert-bench-bomb [--key-bytes=SIZE] OUTPUT      (SIZE in bytes or with K, M; 300M)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "tests/support/mdict_writer.h"

int main(int argc, char** argv) {
    std::uint64_t keyBytes = std::uint64_t{300} << 20;
    const char* output = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--key-bytes=")) {
            char* end = nullptr;
            keyBytes = std::strtoull(argv[i] + 12, &end, 10);
            if (*end == 'K') {
                keyBytes <<= 10;
            } else if (*end == 'M') {
                keyBytes <<= 20;
            }
        } else if (!arg.starts_with("-") && output == nullptr) {
            output = argv[i];
        } else {
            output = nullptr;
            break;
        }
    }
    if (output == nullptr || keyBytes == 0 || keyBytes >= (std::uint64_t{1} << 30)) {
        std::fprintf(stderr, "usage: lexivert-bench-bomb [--key-bytes=SIZE] OUTPUT\n");
        return 64;
    }
    try {
        lexivert::testing::MdictWriterOptions options;
        // One key block for every entry; each entry takes its 8-byte record offset, the
        // keyword and its terminator.
        options.keyBlockSize = static_cast<std::size_t>(keyBytes) + 64;
        options.recordBlockSize = std::size_t{1} << 20;
        const std::uint64_t entries = keyBytes / 10;
        lexivert::testing::MdictStreamWriter writer(output, options);
        for (std::uint64_t i = 0; i < entries; ++i) {
            writer.Add("a", "");
        }
        writer.Finish();
        std::printf("%s: %llu entries\n", output, static_cast<unsigned long long>(entries));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lexivert-bench-bomb: %s\n", e.what());
        return 1;
    }
    return 0;
}
