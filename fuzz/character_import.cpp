// Feeds arbitrary files to the host's character import through Assimp. The first byte picks the
// file's extension (the reader tries the format it names first), the rest is the file. Every
// refusal must be one line naming the file; an import that succeeds is drawn shaded (skinning every
// mesh) and saved and loaded again, which must round-trip. The file is read in this process, not
// in the isolated child the import uses otherwise, so that faults of the import's own code are
// seen; faults inside the library itself are what the isolation contains (see fuzz/README.md).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "sim/host/assimp_import.h"
#include "sim/host/host_app.h"
#include "sim/host/scenefile.h"
#include "sim/host/svg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const char* const kExtensions[] = {".fbx", ".gltf", ".glb", ".dae", ".x", ".obj"};
    static const std::string dir = [] {
        char tmpl[] = "/tmp/fuzz-character-XXXXXX";
        const char* made = mkdtemp(tmpl);
        return std::string(made ? made : "/tmp");
    }();
    const std::string path = dir + "/input" + kExtensions[data[0] % 6];
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }
    sim::ResetHost();
    std::string error;
    sim::AssimpImportOptions options;
    options.isolated = false;
    if (!sim::ImportAssimpFile(path, options, nullptr, &error)) {
        if (error.rfind(path + ": ", 0) != 0 || error.find('\n') != std::string::npos)
            __builtin_trap();
        return 0;
    }
    sim::SvgOptions opt;
    opt.meshTriangles = true;
    opt.shaded = true;
    (void)sim::RenderSvg(sim::TheHost(), sim::TheHost().GetViewport(1), opt);
    std::vector<uint8_t> bytes;
    if (!sim::SerializeScene(bytes, &error)) __builtin_trap();
    if (!sim::LoadSceneBytes(bytes, &error)) __builtin_trap();
    return 0;
}
