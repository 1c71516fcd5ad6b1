// SPDX-License-Identifier: GPL-3.0-or-later
// The ciphers and keys against the values worked out by hand on the engine-3.0 samples, and
// the byte cursor's bounds.
#include "reader/mdict_keys.h"

#include <gtest/gtest.h>

#include <string>

#include "reader/byte_cursor.h"

namespace lexivert::testing {
namespace {

// Checks key derivation, the two block ciphers and ByteCursor on fixed byte strings. Hex and Bytes
// turn binary data into text and back, so that expected values stand in the tests as hex literals.
// The ciphers work in place: a test loads the ciphered bytes, applies Salsa20x8Xor or Unscramble
// with a key from UuidKey or RegistrationKey, and compares the same buffer.
std::string Hex(const std::uint8_t* data, std::size_t size) {
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back("0123456789abcdef"[data[i] >> 4]);
        out.push_back("0123456789abcdef"[data[i] & 15]);
    }
    return out;
}

std::string Hex(const ContentKey& key) {
    return Hex(key.data(), key.size());
}

// Takes two digits at a time, so "0d14" gives 0x0d and 0x14; an odd last digit is dropped, and a
// pair that does not start with a hex digit makes stoi throw.
std::vector<std::uint8_t> Bytes(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

TEST(MdictKeys, SampleKeysAndBlocks) {
    const ContentKey uuidKey = UuidKey("41966a07-7d72-4e2e-b57e-810991436b57");
    EXPECT_EQ(Hex(uuidKey), "e64d7f58649e130d9fde360de4bbbff9");

    // The first 16 payload bytes of the sample's record block (Salsa20/8) and record index
    // (scramble), deciphered.
    auto record = Bytes("36527e6e9189bc681170a2bbb2c63ed4");
    Salsa20x8Xor(record.data(), record.size(), uuidKey);
    // The plain bytes begin with 78 9c, a zlib stream header, which a wrong key would hardly
    // yield.
    EXPECT_EQ(Hex(record.data(), record.size()), "789c9d54cd6e143910ce79a4bc43c91c");
    auto index = Bytes("0d1496dccb0531a0734a6716ef9532f8");
    Unscramble(index.data(), index.size(), uuidKey);
    // Read as two big-endian 64-bit numbers, the plain bytes are 817 and 1867.
    EXPECT_EQ(Hex(index.data(), index.size()), "0000000000000331000000000000074b");

    const std::string user = "pzyyll@gmail.com";
    EXPECT_EQ(Hex(Ripemd128Of(user.data(), user.size())), "51734b510fe170adecdf51d4a505b8f5");
    const auto code = ParseRegistrationCode("366BC489F522542A8976ED39060E7D87");
    ASSERT_TRUE(code);
    const ContentKey key = RegistrationKey(*code, user);
    EXPECT_EQ(Hex(key), "44bc2cf5ad770999cb6b68e15a7ec677");
    auto registered = Bytes("fb5be44272814d0440a02e09054e7377");
    Salsa20x8Xor(registered.data(), registered.size(), key);
    // The same plain bytes as with the UUID key above: the two samples differ in their key, not in
    // their content.
    EXPECT_EQ(Hex(registered.data(), registered.size()), "789c9d54cd6e143910ce79a4bc43c91c");
}

// The keystream continues across 64-byte blocks: deciphering in one call equals the
// stream of a longer message cut anywhere.
TEST(MdictKeys, SalsaBeyondOneBlockAndCodeSyntax) {
    const ContentKey key = UuidKey("x");
    std::vector<std::uint8_t> zeros(200, 0);
    // XOR over zeros leaves the keystream itself in the buffer, which the comparisons below rely
    // on.
    Salsa20x8Xor(zeros.data(), zeros.size(), key);
    std::vector<std::uint8_t> first(64, 0);
    Salsa20x8Xor(first.data(), first.size(), key);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), zeros.begin()));
    EXPECT_NE(Hex(zeros.data(), 64), Hex(zeros.data() + 64, 64));
    // Involution: twice is nothing.
    Salsa20x8Xor(zeros.data(), zeros.size(), key);
    EXPECT_EQ(zeros, std::vector<std::uint8_t>(200, 0));

    // In order: empty, 31 digits, plain text, 32 characters with a G at the end, and 33 digits. A
    // code has exactly 32 hex digits, in either case.
    for (const char* bad :
         {"", "366BC489F522542A8976ED39060E7D8", "You do not need this",
          "366BC489F522542A8976ED39060E7D8G", "366BC489F522542A8976ED39060E7D870"}) {
        EXPECT_FALSE(ParseRegistrationCode(bad)) << bad;
    }
    EXPECT_TRUE(ParseRegistrationCode("abcdef0123456789ABCDEF0123456789"));
}

TEST(ByteCursor, EveryReadChecksWhatIsLeft) {
    const std::uint8_t data[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 'a', 0, 'b'};
    ByteCursor cursor(data, sizeof data);
    std::uint64_t big = 0;
    ASSERT_TRUE(cursor.Be64(big));
    EXPECT_EQ(big, 0x0102030405060708u);
    // The 7 shows that a failed read leaves its output alone; the position stays at 8 as well.
    std::uint32_t word = 7;
    EXPECT_FALSE(cursor.Be32(word));  // three bytes left
    EXPECT_EQ(word, 7u);
    EXPECT_EQ(cursor.Position(), 8u);
    const std::uint8_t* text = nullptr;
    std::size_t length = 0;
    ASSERT_TRUE(cursor.TerminatedText(0, text, length));
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(text[0], 'a');
    // The terminator was consumed with the "a", so one byte is left. The failing calls must not
    // move the cursor, or Skip(1) below would fail.
    EXPECT_FALSE(cursor.TerminatedText(0, text, length));  // "b" has no terminator
    EXPECT_FALSE(cursor.TerminatedText(5, text, length));  // fewer bytes than the minimum
    EXPECT_FALSE(cursor.Skip(2));
    EXPECT_TRUE(cursor.Skip(1));
    EXPECT_TRUE(cursor.AtEnd());
    std::uint8_t byte = 0;
    EXPECT_FALSE(cursor.U8(byte));

    ByteCursor little(data, 4);
    ASSERT_TRUE(little.Le32(word));
    EXPECT_EQ(word, 0x04030201u);
    // Number(false) takes four of the five bytes, big-endian; the one left is too few for
    // Number(true).
    ByteCursor narrow(data, 5);
    std::uint64_t number = 0;
    EXPECT_TRUE(narrow.Number(false, number));
    EXPECT_EQ(number, 0x01020304u);
    EXPECT_FALSE(narrow.Number(true, number));
}

}  // namespace
}  // namespace lexivert::testing
