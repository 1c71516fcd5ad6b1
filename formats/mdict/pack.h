// SPDX-License-Identifier: GPL-3.0-or-later
// Packing: MDX source text into an .mdx, a folder of files into one or more .mdd volumes.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/context.h"
#include "formats/mdict/mdict_writer.h"
#include "formats/mdict/source_text.h"

namespace lexivert {

struct PackOptions {
    std::string input;   // the source text, or the folder
    std::string output;  // the .mdx, or the first .mdd volume
    std::optional<TextEncoding> encoding;  // of the output (and of a source without a BOM)
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> descriptionFile;
    std::optional<std::string> styleFile;
    BlockCompression compression = BlockCompression::Zlib;
    bool scramble = true;
    bool keyCaseSensitive = false;
    bool stripKey = true;
    // Keywords of 256 bytes up to 4095 bytes are kept (other readers may not take them)
    // instead of refused.
    bool longKeywords = false;
    std::uint64_t splitSize = 0;  // .mdd volumes of at most this many bytes; 0: one file
    // Threads that parse the source and compress the blocks; 0: one per CPU the run may use.
    unsigned threads = 0;
    int level = kDefaultLevel;  // of zlib compression
    // Bytes of source from which a chunk parsed on one thread ends (tests make it small).
    std::size_t chunkSize = CSourceReader::kChunkSize;
    // Keywords that differ from their order keys are kept in memory for the key blocks up to
    // this many bytes and 16 per entry; the others are read again from the file. 0: none
    // (tests).
    std::uint64_t keywordMemory = std::uint64_t{16} << 20;
    // The run's staged outputs: the files are written under temporary names and put in
    // place at its commit (null: written as named).
    COutputSet* outputs = nullptr;
};

// The style file beside a source: SOURCE.Style.txt (what the source form writes), else
// NAME.Style.txt for SOURCE = NAME.txt; empty when there is neither.
std::string StyleFileBeside(const std::string& source);

// The volumes of an archive: NAME.mdd, NAME.1.mdd, NAME.2.mdd, ...
std::string VolumePath(const std::string& first, std::size_t n);

// "2025-12-1" for today, or for the time of SOURCE_DATE_EPOCH when it is set.
std::string CreationDate();

// Each logs what it does and its failure through `progress`, and writes its outputs through
// COutputFile into `options.outputs`. False when it failed or was
// stopped; `written` receives the files made.
bool PackSource(const PackOptions& options, ConvertProgress& progress, std::stop_token stop);
bool PackFolder(const PackOptions& options, ConvertProgress& progress, std::stop_token stop,
                std::vector<std::string>* written = nullptr);

}  // namespace lexivert
