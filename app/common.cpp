// Helpers shared by the subcommands.
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/commands.h"
#include "host/strclass.h"

namespace app {

std::string ExecutableDir() {
    std::vector<char> buf(4096);
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return {};
    std::string path(buf.data(), static_cast<std::size_t>(n));
    std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string DefaultModulePath() {
    return ExecutableDir() + kDefaultModuleName;
}

std::string Utf8(const char16_t* s) {
    return WStr::FromMCHAR(s).ToUTF8().str();
}

bool ReadFile(const std::string& path, std::string* text, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buf;
    if (in) buf << in.rdbuf();
    if (!in || in.bad()) {
        *error = path + ": cannot read";
        return false;
    }
    *text = buf.str();
    return true;
}

}  // namespace app
