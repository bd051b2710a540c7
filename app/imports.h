// What the host's importer found in each file a session read (the `skeleton` and `import` steps):
// the file's units, its up axis and how its skinned meshes were bound, for session.json and the
// report.
#pragma once

#include <string>
#include <vector>

#include "app/json_writer.h"
#include "app/record.h"
#include "sim/host/importer.h"

namespace app {

// The record of one file read, under the name the user gave it.
ImportRecord Imported(const std::string& file, const sim::ImportFileResult& result);

// session.json's "imports" member: one object per file read, in the order read.
void ImportsJson(JsonWriter& w, const std::vector<ImportRecord>& imports);

// The report's table of them; empty when no file was read.
std::string ImportsHtml(const std::vector<ImportRecord>& imports);

}  // namespace app
