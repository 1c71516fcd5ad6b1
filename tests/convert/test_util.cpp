// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/convert/test_util.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

namespace lexivert::testing {

// Gives a conversion test its files on disk, runs the conversion and reads back what it left. A
// test makes a TempDir, writes a dictionary and perhaps a resource archive into it, hands
// ConvertOptions to RunConversion and compares the bytes of the results. The directory lasts only
// as long as its TempDir object, which therefore has to outlive the use of paths under it.
TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lexivert-convert-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary directory");
    }
    m_path = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Entries cannot be removed from a directory its owner may not write to, so the owner's
    // permissions are added back first. Errors end in `ignored`, since a destructor must not
    // throw.
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(m_path, ignored);
}

std::string FixturePath(std::string_view relative) {
    return std::string(LEXIVERT_FIXTURES_DIR) + "/" + std::string(relative);
}

std::vector<MdictEntry> Entries(const std::vector<std::pair<std::string, std::string>>& pairs,
                                TextEncoding encoding) {
    std::vector<MdictEntry> entries;
    for (const auto& [keyword, article] : pairs) {
        entries.push_back({EncodeText(keyword, encoding), EncodeText(article, encoding)});
    }
    return entries;
}

MdictImage WriteDictionary(const std::string& path, const std::vector<MdictEntry>& entries,
                           const MdictWriterOptions& options) {
    MdictImage image = BuildMdict(entries, options);
    WriteFileBytes(path, image.bytes);
    return image;
}

ConvertOptions StarDictOptions(const std::string& input, const std::string& output) {
    ConvertOptions options;
    options.inputPath = input;
    options.outputPath = output;
    options.bookName = "book";
    return options;
}

RunOutcome RunConversion(const ConvertOptions& options) {
    RunOutcome outcome{RunResult::Completed, {}};
    // The sink is the outcome's own member, so the recorded log returns to the test together with
    // the result.
    outcome.result = ConvertWorker(options, outcome.progress);
    return outcome;
}

bool FileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

Files FilesBeneath(const std::string& dir) {
    Files files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        // is_regular_file() follows links, so a link to a file passes it; the second test is what
        // leaves links out.
        if (entry.is_regular_file() && !entry.is_symlink()) {
            files[std::filesystem::relative(entry.path(), dir).string()] =
                ReadFileBytes(entry.path().string());
        }
    }
    return files;
}

void WriteArchive(const std::string& path,
                  const std::vector<std::pair<std::string, std::string>>& files,
                  std::size_t keyBlockEntries) {
    std::vector<MdictEntry> entries;
    for (const auto& [name, bytes] : files) {
        // Only the name is encoded; the file's bytes go in unchanged, unlike the articles in
        // Entries.
        entries.push_back({EncodeText(name, TextEncoding::Utf16), bytes});
    }
    MdictWriterOptions writer;
    writer.mdd = true;
    writer.encoding = TextEncoding::Utf16;
    writer.keyBlockEntries = keyBlockEntries;
    WriteDictionary(path, entries, writer);
}

}  // namespace lexivert::testing
