// The one way the host writes a file: so that the file at a path is always either the old one or
// the whole new one, whatever fails and whenever the process dies.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// Writes size bytes of data to path: into a new temporary file of a unique short name in the same
// folder (".tmp-" and 16 random hex digits, so any name the file system takes can be written),
// created exclusively (an existing file or link of that name is never opened or followed), written
// in full, flushed and synced to the disk, then renamed over path, and the folder synced so the
// rename lasts. An existing file keeps its permissions; a link at path is replaced by the file,
// never written through. On any failure the file at path is left as it was, the temporary file is
// removed, and *error (when given) is one line "<path>: cannot write: <the cause>" ("the folder
// does not exist", "is a folder", "no permission", "no space left on the device", ...). The one
// failure after the rename, a folder that cannot be synced, is reported as "<path>: written, but
// its folder could not be synced: <the cause>". A process killed during the write leaves the old
// file and, at most, its temporary file.
bool WriteFileReplacing(const std::string& path, const void* data, std::size_t size,
                        std::string* error);
// The same for a file made of parts, written one after another: a long text
// made in parts is written without being joined first.
bool WriteFileReplacing(const std::string& path, const std::vector<std::string_view>& parts,
                        std::string* error);

}  // namespace sim
