// SPDX-License-Identifier: GPL-3.0-or-later
// The writers' files: the buffered output file and the scratch file read back in place.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "io/output_file.h"
#include "tests/convert/test_util.h"

namespace lexivert::testing {
namespace {

// Pieces of every size around the buffer's edge: the file holds them in order.
TEST(ConvertOutputFile, WritesOfEverySizeArriveInOrder) {
    TempDir dir;
    const std::string path = dir.File("out");
    COutputFile file;
    ASSERT_TRUE(file.Create(path, nullptr));
    std::string expected;
    std::mt19937 random(7);
    const std::size_t sizes[] = {0, 1, 5, (1u << 20) - 3, 4, 1u << 20, 17, (3u << 20) + 1, 2};
    for (std::size_t size : sizes) {
        std::string piece(size, '\0');
        for (char& c : piece) {
            c = static_cast<char>(random());
        }
        file.Write(piece);
        expected += piece;
    }
    file.WriteBigEndian32(0x01020304u);
    file.WriteBigEndian64(0x05060708090A0B0Cull);
    expected += "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C";
    EXPECT_EQ(file.GetLength(), expected.size());
    file.Close();
    EXPECT_EQ(ReadFileBytes(path), expected);
}

// Gathering writes between buffered ones: runs that fit the buffer and runs of more pieces
// than one system call takes, empty pieces among them, arrive in order.
TEST(ConvertOutputFile, GatheredPiecesArriveInOrder) {
    TempDir dir;
    const std::string path = dir.File("out");
    COutputFile file;
    ASSERT_TRUE(file.Create(path, nullptr));
    std::string expected;
    std::vector<std::string> store;
    for (int k = 0; k < 5000; ++k) {
        store.push_back(k % 7 == 0 ? std::string()
                                   : std::string(k % 300 + (k == 4000 ? 3u << 20 : 0),
                                                 static_cast<char>('a' + k % 26)));
    }
    auto gather = [&](std::size_t from, std::size_t to) {
        std::vector<std::string_view> pieces(store.begin() + from, store.begin() + to);
        file.WriteGather(pieces);
        for (const std::string_view piece : pieces) {
            expected += piece;
        }
    };
    file.Write("head");
    expected += "head";
    gather(0, 3);  // fits the buffer
    gather(3, 3);  // nothing
    file.Write("middle");
    expected += "middle";
    gather(3, 5000);  // beyond the buffer, and beyond one call's pieces
    file.Write("tail");
    expected += "tail";
    EXPECT_EQ(file.GetLength(), expected.size());
    file.Close();
    EXPECT_EQ(ReadFileBytes(path), expected);
}

// A positioned write replaces bytes written before, whether still in the buffer or already
// in the file, and refuses a range beyond them.
TEST(ConvertOutputFile, WriteAtReplacesWrittenBytes) {
    TempDir dir;
    const std::string path = dir.File("out");
    COutputFile file;
    ASSERT_TRUE(file.Create(path, nullptr));
    std::string expected((3u << 20) + 10, 'a');
    file.Write(expected);
    file.WriteAt(5, "0123");                      // in the file
    file.WriteAt(expected.size() - 6, "456789");  // in the buffer, up to the end
    expected.replace(5, 4, "0123");
    expected.replace(expected.size() - 6, 6, "456789");
    EXPECT_THROW(file.WriteAt(expected.size() - 1, "xy"), std::out_of_range);
    file.Write("tail");
    expected += "tail";
    EXPECT_EQ(file.GetLength(), expected.size());
    file.Close();
    EXPECT_EQ(ReadFileBytes(path), expected);
}

// Small appends (through the buffer) and large ones (written straight to the file) mixed in
// every order keep their places in the file.
TEST(ConvertScratchFile, BufferedAndDirectAppendsKeepTheirOrder) {
    TempDir dir;
    CScratchFile scratch;
    ASSERT_TRUE(scratch.Create(dir.File("out")));
    std::mt19937 random(3);
    std::string expected;
    const std::size_t sizes[] = {10, 70000, 0, 5, 200000, 65535, 65536, 1, 1u << 20, 3, 900000};
    for (int round = 0; round < 2; ++round) {
        for (std::size_t size : sizes) {
            std::string piece(size, '\0');
            for (char& c : piece) {
                c = static_cast<char>(random());
            }
            EXPECT_EQ(scratch.Append(piece), expected.size());
            expected += piece;
        }
    }
    std::string back;
    scratch.ReadAt(0, expected.size(), back);
    EXPECT_TRUE(back == expected);
}

// Articles viewed in an order unlike the written one, across many releases of the mapped
// pages, read back unchanged; nothing is left beside the output.
TEST(ConvertScratchFile, ViewsReturnWhatWasAppended) {
    TempDir dir;
    CScratchFile scratch;
    ASSERT_TRUE(scratch.Create(dir.File("out")));
    std::vector<std::string> pieces;
    std::vector<std::uint64_t> positions;
    std::mt19937 random(11);
    std::uint64_t total = 0;
    for (int i = 0; total < (40u << 20); ++i) {
        std::string piece(random() % 20000, static_cast<char>('a' + i % 26));
        piece += std::to_string(i);
        positions.push_back(scratch.Append(piece));
        EXPECT_EQ(positions.back(), total);
        total += piece.size();
        pieces.push_back(std::move(piece));
    }
    std::vector<std::size_t> order(pieces.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i % 2 ? order.size() - i : i;  // both ends towards the middle
    }
    std::string copy;
    for (std::size_t i : order) {
        ASSERT_EQ(scratch.View(positions[i], pieces[i].size(), copy), pieces[i]) << i;
    }
    EXPECT_EQ(scratch.View(total, 0, copy), "");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& item : std::filesystem::directory_iterator(dir.Path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 0u);
}

}  // namespace
}  // namespace lexivert::testing
