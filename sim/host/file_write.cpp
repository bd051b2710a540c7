#include "sim/host/file_write.h"

#include <cstdio>
#include <fstream>

namespace sim {

bool WriteFileReplacing(const std::string& path, const void* data, std::size_t size,
                        std::string* error) {
    const std::string tmp = path + ".tmp";
    bool ok = false;
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (out) {
            out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
            out.flush();
            ok = static_cast<bool>(out);
        }
    }
    if (ok && std::rename(tmp.c_str(), path.c_str()) == 0) return true;
    std::remove(tmp.c_str());
    if (error != nullptr) *error = path + ": cannot write";
    return false;
}

}  // namespace sim
