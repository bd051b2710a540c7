// Helpers shared by the subcommands.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/commands.h"
#include "host/strclass.h"

namespace app {

std::string ModulePathOrDefault(const std::vector<std::string>& args, std::size_t index) {
    if (index < args.size()) return args[index];
    return ExecutableDir() + kDefaultModuleName;
}

std::string Utf8(const char16_t* s) {
    return WStr::FromMCHAR(s).ToUTF8().str();
}

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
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
