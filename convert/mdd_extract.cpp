// Unpacking of a resource archive into a directory of files.
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "convert/messages.h"
#include "convert/output_file.h"
#include "convert/writers.h"
#include "reader/mdx_reader.h"
#include "text/encoding.h"

namespace lexivert {

namespace {

// File name of an archive entry: its name (UTF-16 in every archive; a header that names
// another encoding is followed) as UTF-8, without any path separator, so that every file
// lands directly in the target directory. Empty when nothing usable is left.
std::string FileNameOf(const char* key, TextEncoding encoding) {
    std::string name = ToUtf8Text(key, encoding, ScriptOptions{false, false});
    name.erase(std::remove(name.begin(), name.end(), '\\'), name.end());
    name.erase(std::remove(name.begin(), name.end(), '/'), name.end());
    if (name == "." || name == "..") {
        name.clear();
    }
    return name;
}

class CMddExtractor {
  public:
    explicit CMddExtractor(ConvertContext& context) : m_context(context), m_reader(context.reader) {
        for (std::uint64_t n = 0; n < m_reader.GetRecordBlockCount(); ++n) {
            m_nStreamEnd += m_reader.GetRecordBlockDecodedSize(n);
        }
    }

    // Length of the data of entry `index` at `offset`, whose key block reported a length of
    // 0: up to where the next entry's data begins, or the end of the record stream for the
    // last entry. Returns false when that end is unknown (the reader then takes the rest of
    // the record block).
    bool DataLength(std::uint64_t index, std::uint64_t offset, std::uint64_t& length) {
        std::uint64_t end = m_nStreamEnd;
        if (index + 1 < m_context.entryCount) {
            CQuietNotices quiet(m_reader);  // the next entry reports its own failure
            const char* next = m_reader.GetKeyword(index + 1, end);
            if (next == nullptr) {
                return false;
            }
        }
        if (end < offset) {
            return false;
        }
        length = end - offset;
        return true;
    }

    // Never beyond the record block that holds `offset`.
    void ClampToBlock(std::uint64_t offset, std::uint64_t& length) const {
        std::uint64_t position = 0;
        std::int64_t block = m_reader.FindRecordBlock(offset, position);
        if (block >= 0) {
            std::uint64_t size =
                m_reader.GetRecordBlockDecodedSize(static_cast<std::uint64_t>(block));
            length = std::min(length, size > position ? size - position : 0);
        }
    }

    // False when the entry's file could not be created: the run then goes on with the next
    // entry without a progress step.
    bool ExtractEntry(std::uint64_t i, const std::string& targetDir) {
        ConvertProgress& progress = m_context.progress;
        std::uint64_t offset = 0, length = 0;
        const char* key = m_reader.GetKeyword(i, offset, length);
        if (key == nullptr) {
            progress.AppendLog(KeywordFailedLine(i + 1), LogSeverity::Failure);
            return true;
        }
        const std::string name = FileNameOf(key, m_context.encoding);
        const std::string path = targetDir + "/" + name;
        bool known = true;
        if (length == 0) {
            known = DataLength(i, offset, length);
        }
        if (known) {
            ClampToBlock(offset, length);
        }

        COutputFile file;
        if (name.empty() || !file.Create(path)) {
            std::string line = "第" + LogNumber(i + 1) + "项获取失败:" + path;
            progress.AppendLog(line, LogSeverity::Failure);
            progress.ShowMessage(line);
            return false;
        }
        if (known && length == 0 && offset <= m_nStreamEnd) {
            file.Close();  // an empty file
            return true;
        }
        if (!known) {
            length = 0;
        }
        const char* data = m_reader.GetRecord(offset, length);
        if (data == nullptr) {
            progress.AppendLog(RecordFailedLine(i + 1), LogSeverity::Failure);
        } else {
            file.Write(data, static_cast<std::size_t>(length));
        }
        file.Close();
        return true;
    }

  private:
    ConvertContext& m_context;
    CMdxReader& m_reader;
    std::uint64_t m_nStreamEnd = 0;
};

}  // namespace

bool ExtractMdd(ConvertContext& context) {
    ConvertProgress& progress = context.progress;
    progress.AppendLog("该词典为mdd资源文件，共有" + LogNumber(context.entryCount) + "个文件。");
    progress.ShowProgress(true);
    progress.ShowProgressText(true);

    const std::string targetDir = UnpackDirectory(context.options);
    (void)::mkdir(targetDir.c_str(), 0777);  // one level; existing or failing is fine

    CMddExtractor extractor(context);
    for (std::uint64_t i = 0; i < context.entryCount; ++i) {
        if (extractor.ExtractEntry(i, targetDir)) {
            StepProgress(context, i);
        }
        if (StopRequested(context)) {
            return false;
        }
    }
    return true;
}

}  // namespace lexivert
