// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/zip_writer.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <utility>

namespace lexivert {

namespace {

// Every entry's time: a fixed one, so that a conversion gives the same bytes each time.
constexpr time_t kEntryTime = 1577836800;  // 2020-01-01 00:00 UTC

}  // namespace

ZipWriter::~ZipWriter() {
    if (m_archive != nullptr) {
        archive_write_free(m_archive);
    }
}

long ZipWriter::WriteCallback(struct archive*, void* self, const void* data, std::size_t size) {
    auto* writer = static_cast<ZipWriter*>(self);
    try {
        writer->m_file.Write(data, size);
    } catch (...) {
        // Carried past the C library and thrown again by Check.
        writer->m_error = std::current_exception();
        return -1;
    }
    return static_cast<long>(size);
}

void ZipWriter::Check(int status) {
    if (m_error) {
        std::rethrow_exception(std::exchange(m_error, nullptr));
    }
    if (status < ARCHIVE_WARN) {
        if (m_options.failuresAsFile) {
            // Named as a failure of the zip file, as a failed write of it would be.
            const int error = archive_errno(m_archive);
            throw CFileException(error > 0 ? error : EIO, m_path);
        }
        const char* text = archive_error_string(m_archive);
        throw std::runtime_error(text != nullptr ? text : "zip");
    }
}

bool ZipWriter::Create(const std::string& path, COutputSet* outputs, Options options) {
    m_path = path;
    m_options = options;
    if (!m_file.Create(path, outputs)) {
        return false;
    }
    m_archive = archive_write_new();
    if (m_archive == nullptr) {
        throw std::bad_alloc();
    }
    Check(archive_write_set_format_zip(m_archive));
    // Names are UTF-8 whatever the locale, marked so in the zip.
    Check(archive_write_set_options(m_archive,
                                    options.stored ? "zip:compression=store,zip:hdrcharset=UTF-8"
                                                   : "zip:compression=deflate,zip:compression-level=1,zip:hdrcharset=UTF-8"));
    // No padding of the last block: the file ends with the central directory.
    Check(archive_write_set_bytes_per_block(m_archive, 0));
    Check(archive_write_open2(m_archive, this, nullptr, WriteCallback, nullptr, nullptr));
    return true;
}

void ZipWriter::Begin(const std::string& name, std::optional<std::uint64_t> size) {
    End();
    struct archive_entry* entry = archive_entry_new();
    if (entry == nullptr) {
        throw std::bad_alloc();
    }
    archive_entry_set_pathname_utf8(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_mtime(entry, kEntryTime, 0);
    if (size) {
        archive_entry_set_size(entry, static_cast<la_int64_t>(*size));
    }
    const int status = archive_write_header(m_archive, entry);
    archive_entry_free(entry);
    Check(status);
    m_open = true;
}

void ZipWriter::Write(std::string_view bytes) {
    while (!bytes.empty()) {
        const la_ssize_t written = archive_write_data(m_archive, bytes.data(), bytes.size());
        if (written <= 0) {
            Check(ARCHIVE_FATAL);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

void ZipWriter::End() {
    if (m_open) {
        m_open = false;
        Check(archive_write_finish_entry(m_archive));
    }
}

void ZipWriter::Close() {
    End();
    if (m_archive != nullptr) {
        Check(archive_write_close(m_archive));
    }
    m_file.Close();
}

}  // namespace lexivert
