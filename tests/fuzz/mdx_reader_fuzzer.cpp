// SPDX-License-Identifier: GPL-3.0-or-later
// Opens the input bytes as a dictionary file and walks every keyword and record through
// both forms of each lookup, touching every byte handed out. A registered file is tried
// again with the user ids and codes of the registered seeds, so that its paths are reached.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "reader/mdx_reader.h"

namespace {

volatile std::uint8_t g_sink;

void Touch(const char* data, std::size_t length) {
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < length; ++i)
        sum ^= static_cast<std::uint8_t>(data[i]);
    g_sink = sum;
}

// Length of a handed-out text up to and including its terminator.
std::size_t TextLength(const char* text, bool utf16) {
    if (!utf16)
        return std::strlen(text) + 1;
    std::size_t n = 0;
    while (text[n] != 0 || text[n + 1] != 0)
        n += 2;
    return n + 2;
}

// Writes `size` bytes to the in-memory file and walks it; returns false when it does not open.
bool OpenAndWalk(const std::uint8_t* data, std::size_t size) {
    static const int fd = ::memfd_create("mdx-fuzz", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ::ftruncate(fd, 0) != 0)
        return false;
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }

    lexivert::CMdxReader reader;
    if (!reader.Open(path)) {
        const lexivert::OpenError error = reader.GetOpenError();
        if (error != lexivert::OpenError::RegistrationNeeded &&
            error != lexivert::OpenError::WrongCode) {
            return false;
        }
        // The header's code (if any; else the code of writemdict's examples) for the
        // generated seeds' user id, then the engine-3.0 sample's registration.
        const std::string headerCode = reader.GetHeaderRegCode();
        reader.SetRegistration("example@example.com",
                               headerCode.empty() ? "7EBEEE4D255C819859D9362BA80FF096" : headerCode);
        if (!reader.Open(path)) {
            reader.SetRegistration("pzyyll@gmail.com", "366BC489F522542A8976ED39060E7D87");
            if (!reader.Open(path))
                return false;
        }
    }
    const bool utf16 = reader.GetEncoding() == lexivert::TextEncoding::Utf16;
    // A damaged count may announce far more entries than exist; each failed lookup is
    // cheap, but a block that fails is decoded again on every try.
    std::uint64_t failedInRow = 0;
    for (std::uint64_t i = 0; i < reader.GetEntryCount() && failedInRow < 64; ++i) {
        std::uint64_t offset = 0, length = 0;
        const char* keyword = reader.GetKeyword(i, offset, length);
        if (!keyword) {
            ++failedInRow;
            continue;
        }
        failedInRow = 0;
        Touch(keyword, TextLength(keyword, utf16));
        std::uint64_t got = length;
        if (const char* record = reader.GetRecord(offset, got))
            Touch(record, got);
        const std::size_t unit = utf16 ? 2 : 1;
        if (const char* text = reader.GetRecord(offset)) {
            Touch(text, TextLength(text, utf16));
            // The view form hands out the same text without its terminator.
            const std::string_view view = reader.GetRecordText(offset);
            if (view.data() != text || view.size() + unit != TextLength(text, utf16))
                __builtin_trap();
        } else if (reader.GetRecordText(offset).data() != nullptr) {
            __builtin_trap();
        }
        std::uint64_t viewOffset = 0;
        const std::string_view keywordView = reader.GetKeywordText(i, viewOffset);
        if (keywordView.data() != keyword || viewOffset != offset ||
            keywordView.size() + unit != TextLength(keyword, utf16)) {
            __builtin_trap();
        }
    }
    std::uint64_t offset = 0;
    reader.GetKeyword(reader.GetEntryCount(), offset);
    for (std::uint64_t n = 0, end = 0; n < reader.GetRecordBlockCount() && n < 64; ++n) {
        end += reader.GetRecordBlockDecodedSize(n);
        std::uint64_t got = 0;
        if (const char* record = reader.GetRecord(end - 1, got))
            Touch(record, got);
        reader.GetRecord(end);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (OpenAndWalk(data, size) || size < 8)
        return 0;
    // Most mutations of the header break its checksum; try once more with it mended, so
    // that the rest of the file is reached as well.
    const std::uint64_t headerSize = std::uint64_t{data[0]} << 24 | std::uint64_t{data[1]} << 16 |
                                     std::uint64_t{data[2]} << 8 | data[3];
    if (headerSize > size - 8)
        return 0;
    std::vector<std::uint8_t> copy(data, data + size);
    const std::uint32_t sum = lexivert::CMdxReader::Adler32(1, copy.data() + 4, headerSize);
    for (int i = 0; i < 4; ++i)
        copy[4 + headerSize + i] = static_cast<std::uint8_t>(sum >> (8 * i));
    if (std::equal(copy.begin(), copy.end(), data))
        return 0;
    OpenAndWalk(copy.data(), copy.size());
    return 0;
}
