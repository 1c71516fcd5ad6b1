// SPDX-License-Identifier: GPL-3.0-or-later
// A read-only cursor over a byte range. Every read checks the bytes left first: a read past
// the end returns false and leaves the cursor where it was, so a parser never touches
// memory outside its input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace lexivert {

class ByteCursor {
  public:
    ByteCursor() = default;
    ByteCursor(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    std::size_t Left() const { return m_size - m_pos; }
    std::size_t Position() const { return m_pos; }
    bool AtEnd() const { return m_pos == m_size; }

    bool Skip(std::size_t count) {
        if (count > Left())
            return false;
        m_pos += count;
        return true;
    }
    bool U8(std::uint8_t& value) {
        if (Left() < 1)
            return false;
        value = m_data[m_pos++];
        return true;
    }
    bool Be16(std::uint16_t& value) { return BigEndian(2, value); }
    bool Be32(std::uint32_t& value) { return BigEndian(4, value); }
    bool Be64(std::uint64_t& value) { return BigEndian(8, value); }
    // A big-endian number of 8 bytes when `wide`, else of 4.
    bool Number(bool wide, std::uint64_t& value) {
        if (wide)
            return Be64(value);
        std::uint32_t narrow = 0;
        if (!Be32(narrow))
            return false;
        value = narrow;
        return true;
    }
    bool Le32(std::uint32_t& value) {
        if (Left() < 4)
            return false;
        const std::uint8_t* p = m_data + m_pos;
        value = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                std::uint32_t{p[3]} << 24;
        m_pos += 4;
        return true;
    }
    // Bytes up to the next zero byte at or after `minimum` bytes from here; the text is
    // `out`/`length`, and the cursor moves past the zero. False when no zero follows.
    bool TerminatedText(std::size_t minimum, const std::uint8_t*& out, std::size_t& length) {
        if (minimum > Left())
            return false;
        const void* hit = std::memchr(m_data + m_pos + minimum, 0, Left() - minimum);
        if (!hit)
            return false;
        out = m_data + m_pos;
        length = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - out);
        m_pos += length + 1;
        return true;
    }

  private:
    template <typename T>
    bool BigEndian(std::size_t count, T& value) {
        if (Left() < count)
            return false;
        T result = 0;
        for (std::size_t i = 0; i < count; ++i)
            result = static_cast<T>(result << 8 | m_data[m_pos + i]);
        value = result;
        m_pos += count;
        return true;
    }

    const std::uint8_t* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_pos = 0;
};

}  // namespace lexivert
