// What the importer found in each file read: session.json's "imports" and the report's table.
#include "app/imports.h"

#include <cstdio>

#include "sim/host/svg.h"

namespace app {

// The name comes from the caller and the rest straight from the result, with nothing converted or
// checked here.
ImportRecord Imported(const std::string& file, const sim::ImportFileResult& result) {
    ImportRecord r;
    r.file = file;
    r.format = result.format;
    r.units = result.units;
    r.centimetresPerUnit = result.centimetresPerUnit;
    r.upAxis = result.upAxis;
    r.meshBind = result.meshBind;
    r.meshVertices = result.meshVertices;
    return r;
}

// Writes its own key, so the writer must be inside an open object. An empty list still gives an
// empty array, where ImportsHtml gives no text at all.
void ImportsJson(JsonWriter& w, const std::vector<ImportRecord>& imports) {
    w.Key("imports");
    w.BeginArray();
    for (const ImportRecord& r : imports) {
        w.BeginObject();
        w.String("file", r.file);
        w.String("format", r.format);
        w.String("units", r.units);
        w.Double("centimetresPerUnit", r.centimetresPerUnit);
        w.String("upAxis", r.upAxis);
        w.String("meshBind", r.meshBind);
        // A word for a space, as meshBind is, not a number of vertices.
        w.String("meshVertices", r.meshVertices);
        w.EndObject();
    }
    w.EndArray();
}

namespace {

// A mesh space as the report says it.
std::string Space(const std::string& space) {
    // The match is exact, and any other word, the empty one included, reads as no skinned mesh: a
    // new kind of space needs its own line here.
    if (space == "file") return "the file's world";
    if (space == "mesh node") return "the mesh node's own space";
    if (space == "mixed") return "differs between meshes";
    return "no skinned mesh";
}

}  // namespace

std::string ImportsHtml(const std::vector<ImportRecord>& imports) {
    if (imports.empty()) return {};
    std::string out =
        "<table id=\"imports\"><caption>What the importer found in each file</caption>"
        "<tr><th>file</th><th>format</th><th>units</th><th>up axis</th><th>skin bound in</th>"
        "<th>skinned vertices given in</th></tr>\n";
    for (const ImportRecord& r : imports) {
        char cm[48];
        // %g drops trailing zeros and keeps six significant digits: 2.54 gives "2.54", 100 gives
        // "100".
        std::snprintf(cm, sizeof cm, "%g", r.centimetresPerUnit);
        // For "none" the text is fixed and cm goes unused; units "inch" with 2.54 would give "inch
        // (1 unit = 2.54 cm)".
        const std::string units = r.units == "none" ? std::string("none given: 1 unit = 1 cm")
                                                    : r.units + " (1 unit = " + cm + " cm)";
        // Text from the record is escaped, since a file name may hold & or <. Space returns only
        // its own fixed phrases, so these go in as they are and must stay free of markup.
        out += "<tr><td>" + sim::EscapeXml(r.file) + "</td><td>" + sim::EscapeXml(r.format) +
               "</td><td>" + sim::EscapeXml(units) + "</td><td>" + sim::EscapeXml(r.upAxis) +
               "</td><td>" + Space(r.meshBind) + "</td><td>" + Space(r.meshVertices) +
               "</td></tr>\n";
    }
    return out + "</table>\n";
}

}  // namespace app
