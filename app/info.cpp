// `dravolin-sim info [MODULE.dlu]`: loads the module as the host does and
// prints what it offers as one JSON object.
#include <cstdio>
#include <string>

#include "app/commands.h"
#include "sim/host/loader.h"

namespace app {
namespace {

std::string Hex(ULONG v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\"0x%08x\"", static_cast<unsigned>(v));
    return buf;
}

}  // namespace

int RunInfo(const std::vector<std::string>& args) {
    if (args.size() > 1) {
        std::fprintf(stderr, "dravolin-sim info: too many arguments (usage: info [MODULE.dlu])\n");
        return 2;
    }
    std::string path = ModulePathOrDefault(args, 0);
    std::string error;
    auto module = sim::LoadPlugin(path, &error);
    if (!module) {
        std::fprintf(stderr, "dravolin-sim info: %s\n", error.c_str());
        return 1;
    }
    const MCHAR* desc = module->Description();
    std::string out = "{\"description\":";
    out += desc != nullptr ? JsonString(Utf8(desc)) : "null";
    out += ",\"version\":" + std::to_string(module->Version());
    out += ",\"numClasses\":" + std::to_string(module->NumClasses());
    out += ",\"classes\":[";
    bool first = true;
    for (ClassDesc* cd : module->Classes()) {
        if (!first) out += ",";
        first = false;
        Class_ID id = cd->ClassID();
        out += "{\"name\":" + JsonString(Utf8(cd->ClassName()));
        out += ",\"category\":" + JsonString(Utf8(cd->Category()));
        out += ",\"classId\":[" + Hex(id.PartA()) + "," + Hex(id.PartB()) + "]";
        out += ",\"superClassId\":" + Hex(cd->SuperClassID());
        out += ",\"isPublic\":" + std::string(cd->IsPublic() ? "true" : "false") + "}";
    }
    out += "]}";
    std::printf("%s\n", out.c_str());
    module->Unload();
    return 0;
}

}  // namespace app
