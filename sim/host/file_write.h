// Writing a whole file so that a failure never leaves a half-written one:
// the bytes go to "<path>.tmp", which is then renamed over path.
#pragma once

#include <cstddef>
#include <string>

namespace sim {

// Writes size bytes of data to path through a temporary file renamed over
// it. False, with "<path>: cannot write" in *error (when given), when any
// step fails; an existing file at path is then left as it was and the
// temporary file is removed.
bool WriteFileReplacing(const std::string& path, const void* data, std::size_t size,
                        std::string* error);

}  // namespace sim
