// Helpers shared by the subcommands.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/commands.h"
#include "host/strclass.h"

namespace app {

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
