// SPDX-License-Identifier: GPL-3.0-or-later
// Resource links of an article, rewritten so that StarDict clients find the files in the
// res/ folder beside the dictionary.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

namespace lexivert {

// Rewrites, in the value of a `src` or `href` attribute (quoted or not, any case):
// - "file://x" as "x": clients resolve a plain name (with or without a leading slash) from
//   res/, but not a file:// link;
// - in `href` only, "sound://x" as "gdau://search/x": the form in which GoldenDict looks
//   the sound up among the dictionary's resources (it plays a bare sound:// link only from
//   its own sound folders).
// Everything else, and these schemes outside such a value, is left as it is.
// The text is rewritten in place.
void RewriteResourceLinks(std::string& html);

// The files of a dictionary's resource archives, by the names its articles use for them.
// A name is compared with one leading '/' or '\\' removed and '\\' read as '/'; exact bytes
// first, then with ASCII case ignored when exactly one file matches (the archives' own
// reader finds resources without regard to case, a Linux folder does not).
class ResourceNames {
  public:
    // A file stored under `archiveName`, unpacked as `path` (relative to res/, '/'-separated).
    // A later file of the same name replaces the earlier one, as in the unpack.
    void Add(std::string_view archiveName, std::string path);
    bool Empty() const { return m_exact.empty() && !m_bCollectMisses; }
    // The unpacked path of the file `value` names, or null.
    const std::string* Find(std::string_view value) const;

    // With `on`, the rewrite keeps the relative paths that links name and no archive file
    // matches (see Misses): files beside the dictionary that it may carry into res/.
    void CollectMisses(bool on) { m_bCollectMisses = on; }
    // Those paths ('/'-separated, one leading separator dropped), sorted; at most
    // kMaxMisses. The rewrite may add to them from several threads at once.
    static constexpr std::size_t kMaxMisses = 10000;
    std::vector<std::string> Misses() const;
    void NoteMiss(std::string_view value) const;

  private:
    struct Folded {
        std::size_t count = 0;  // names of this folding
        const std::string* path = nullptr;
    };
    std::unordered_map<std::string, std::string> m_exact;
    std::unordered_map<std::string, Folded> m_folded;
    bool m_bCollectMisses = false;
    mutable std::mutex m_missLock;
    mutable std::set<std::string> m_misses;
};

// The same, and then every `src` or `href` value (quoted or not) that names a file of
// `names` is written as that file's path inside res/. Null or empty `names`: as above.
void RewriteResourceLinks(std::string& html, const ResourceNames* names);

// The same for a text that comes in pieces, handed on to `sink` in pieces once rewritten:
// each pass takes the text gathered (`passBytes`, default 2 MiB) and cuts it where no link
// can span the cut, so that the result is that of the whole text, but for a value or link
// longer than 8 passes (and 1 MiB), which is rewritten as far as it came.
class CResourceLinkStream {
  public:
    using Sink = std::function<void(std::string_view)>;
    CResourceLinkStream(const ResourceNames* names, Sink sink,
                        std::size_t passBytes = std::size_t{2} << 20);
    void Write(std::string_view piece);
    // Rewrites and hands on the rest.
    void Finish();

  private:
    void Pass(bool final);

    const ResourceNames* m_names;  // null when there are none
    Sink m_sink;
    const std::size_t m_nPassBytes;
    const std::size_t m_nHeldBytes;
    std::string m_raw;     // text whose file and sound links wait to be rewritten
    std::string m_linked;  // text that waits for the names' rewrite
    std::string m_chunk;
};

}  // namespace lexivert
