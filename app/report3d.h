// The report's 3D view as the page holds it: the script of app/report3d/ (three.js and
// view3d.js, bundled by esbuild at build time), gzipped and in base64, so the page opens offline
// from disk. Empty when the build had no npm (the page then says the 3D view is not built in).
#pragma once

#include <cstddef>

namespace app {

extern const char* const kView3dGzipBase64;
extern const std::size_t kView3dScriptBytes;  // the script's size once inflated

}  // namespace app
