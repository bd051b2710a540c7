#!/bin/sh
# Bundles the report's 3D view (view3d.js with three.js) into one minified script and writes it,
# gzipped and in base64, as a C++ source defining kView3dGzipBase64 (app/report3d.h):
# bundle.sh WORKDIR OUT.cpp. The pinned packages (package-lock.json) come from the npm registry
# with npm ci, once per lock file, into WORKDIR (cmake/npm-ci.sh).
set -e
here=$(cd "$(dirname "$0")" && pwd)
work=$1
out=$2
[ -n "$work" ] && [ -n "$out" ] || { echo "usage: bundle.sh WORKDIR OUT.cpp" >&2; exit 2; }
sh "$here/../../cmake/npm-ci.sh" "$here" "$work" view3d.js
"$work/node_modules/.bin/esbuild" "$work/view3d.js" --bundle --minify --format=iife \
  --global-name=DravolinView3D --legal-comments=eof --target=es2020 --log-level=warning \
  --outfile="$work/view3d.min.js"
node - "$work/view3d.min.js" "$out.tmp" <<'JS'
const fs = require('fs');
const zlib = require('zlib');
const [, , from, to] = process.argv;
const js = fs.readFileSync(from);
// The page holds the script gzipped, in base64, and runs it once the browser has inflated it
// (DecompressionStream): a quarter of its size as plain text.
const packed = zlib.gzipSync(js, { level: 9 }).toString('base64');
const pieces = [];
for (let i = 0; i < packed.length; i += 60000) pieces.push('    "' + packed.slice(i, i + 60000) + '"');
fs.writeFileSync(to,
  '// Made by app/report3d/bundle.sh from view3d.js and three.js: do not edit.\n' +
  '#include "app/report3d.h"\n\nnamespace app {\n\n' +
  'const char* const kView3dGzipBase64 =\n' + pieces.join('\n') + ';\n' +
  'const std::size_t kView3dScriptBytes = ' + js.length + ';\n\n}  // namespace app\n');
JS
mv "$out.tmp" "$out"
