// `dravolin-sim info [MODULE.dlu]`: loads the module as the host does and
// prints what it offers as one JSON object.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "app/commands.h"
#include "sim/file_read.h"
#include "sim/host/loader.h"

namespace app {
namespace {

// The cast makes the argument fit %x whatever the width of ULONG, and the padding gives eight
// digits: 42 prints as 0x0000002a.
std::string Hex(ULONG v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(v));
    return buf;
}

}  // namespace

int RunInfo(const std::string& modulePath) {
    std::string error;
    // A module file that is not there is a bad input (2); one that does not load, a failure (1).
    if (!simio::CheckReadable(modulePath, &error)) {
        std::fprintf(stderr, "dravolin-sim info: %s\n", error.c_str());
        return 2;
    }
    auto module = sim::LoadPlugin(modulePath, &error);
    if (!module) {
        std::fprintf(stderr, "dravolin-sim info: %s\n", error.c_str());
        return 1;
    }
    using Json = nlohmann::ordered_json;
    Json out;
    const MCHAR* desc = module->Description();
    out["description"] = desc != nullptr ? Json(Utf8(desc)) : Json(nullptr);
    out["version"] = module->Version();
    out["numClasses"] = module->NumClasses();
    out["classes"] = Json::array();
    for (ClassDesc* cd : module->Classes()) {
        const Class_ID id = cd->ClassID();
        out["classes"].push_back({{"name", Utf8(cd->ClassName())},
                                  {"category", Utf8(cd->Category())},
                                  {"classId", {Hex(id.PartA()), Hex(id.PartB())}},
                                  {"superClassId", Hex(cd->SuperClassID())},
                                  {"isPublic", cd->IsPublic() != 0}});
    }
    std::printf("%s\n", out.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
    module->Unload();
    return 0;
}

}  // namespace app
