// SPDX-License-Identifier: GPL-3.0-or-later
// The checksum notices of a run. The reader shows nothing itself; after an Open or a lookup
// that failed, the driver and the writers' lookup helpers show the notice that its fault
// calls for through the run's Notice. Lookups whose failure is reported elsewhere (they are
// done again later, or only look ahead) pass no notice.
#pragma once

#include <cstdint>

#include "reader/mdx_reader.h"
#include "engine/notice.h"

namespace lexivert {

// After an Open of `reader` that failed: a header that fails its checksum shows its notice.
// `notice` null: nothing is shown.
inline void NoticeOpenFault(const CMdxReader& reader, Notice* notice) {
    if (notice != nullptr && reader.GetOpenError() == OpenError::HeaderChecksum) {
        notice->ShowError(Tr(CMdxReader::kHeaderChecksumMessage));
    }
}

// After a lookup on `reader` that failed: a key or record block that does not decode or fails
// its checksum shows its kind's notice. `notice` null: nothing is shown.
inline void NoticeLookupFault(const CMdxReader& reader, Notice* notice) {
    if (notice == nullptr) {
        return;
    }
    switch (reader.GetLastFault()) {
        case LookupFault::KeyBlock:
            notice->ShowError(Tr(CMdxReader::kKeyBlockChecksumMessage));
            break;
        case LookupFault::RecordBlock:
            notice->ShowError(Tr(CMdxReader::kRecordBlockChecksumMessage));
            break;
        default:
            break;
    }
}

// Lookups on `reader` since its last Open that failed on a damaged key or record block, that
// is, that call for a notice.
inline std::uint64_t DamagedBlockFaults(const CMdxReader& reader) {
    return reader.GetFaultCount(LookupFault::KeyBlock) +
           reader.GetFaultCount(LookupFault::RecordBlock);
}

}  // namespace lexivert
