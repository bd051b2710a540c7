// Script steps, scene and files: the host's own scene and file operations.
#include "app/imports.h"
#include "app/results_folder.h"
#include "app/session.h"
#include "app/steps.h"
#include "sim/host/importer.h"
#include "sim/host/notify.h"
#include "sim/host/scenefile.h"

namespace app {
namespace {

using script::ParseContext;
using script::Step;

// A file word, and the path it names (relative words are found beside the
// script; save resolves its own).
struct FileArgs {
    std::string word, path;
};

bool ParseFile(ParseContext& c, Step& s) {
    const std::string step(s.def->keyword);
    FileArgs a{s.words[0].text, c.Resolve(s.words[0].text)};
    if (a.word.empty()) return c.Error(step + ": the file name is empty");
    s.args = a;
    return true;
}

// A save name: a plain file name, which the scene goes into the results folder under, and none
// of the session's own results (the session would write over it). Compared without case, as a
// Windows folder compares names.
bool ParseSave(ParseContext& c, Step& s) {
    if (!ParseFile(c, s)) return false;
    const std::string& word = Args<FileArgs>(s).word;
    if (!PlainFileName(word))
        return c.Error("save: '" + word +
                       "' is not a plain file name: a scene is saved into the results folder, "
                       "under a name without a folder");
    if (SessionResultName(word))
        return c.Error("save: '" + word +
                       "' is the name of one of the session's own results; give another name");
    return true;
}

bool ParseSkeleton(ParseContext& c, Step& s) {
    if (!ParseFile(c, s)) return false;
    std::string why;
    sim::ImportSkeleton bones;
    c.nodesAtLeast = 0;
    if (!c.options.checkFiles) return true;
    if (sim::CheckImportFile(Args<FileArgs>(s).path, &why, &bones)) {
        // The scene's nodes from here on: the file's bones at least.
        c.nodesAtLeast = static_cast<std::int64_t>(bones.names.size());
        return true;
    }
    // A read a signal cut short judges nothing: the session ends as interrupted.
    return sim::FileReadsStopped() || c.Error("skeleton: " + why);
}

bool ParseShutdown(ParseContext& c, Step& s) {
    c.shutdownLine = s.line;
    return true;
}

Flow RunSkeleton(Session& s, const Step& step) {
    const FileArgs& a = Args<FileArgs>(step);
    sim::NewScene();
    sim::ImportFileOptions io;
    io.motion = false;
    std::string error;
    sim::ImportFileResult imported;
    if (!sim::ImportFile(a.path, io, &error, &imported)) {
        s.Fail("skeleton: " + error);
        return Flow::Settle;
    }
    s.record.skeleton = s.Label(a.word);
    s.record.imports.push_back(Imported(s.record.skeleton, imported));
    s.snapshots.TakeRest(s.record);
    return Flow::Settle;
}

Flow RunNew(Session&, const Step&) {
    sim::NewScene();
    return Flow::Settle;
}

Flow RunOpen(Session& s, const Step& step) {
    const FileArgs& a = Args<FileArgs>(step);
    std::string error;
    if (!sim::OpenScene(s.ReadPath(a.word, a.path), &error)) s.Fail("open: " + error);
    return Flow::Settle;
}

Flow RunSave(Session& s, const Step& step) {
    const FileArgs& a = Args<FileArgs>(step);
    std::string error;
    if (sim::SaveScene(s.SavePath(a.word), &error))
        s.Saved(a.word);
    else
        s.Fail("save: " + error);
    return Flow::Settle;
}

Flow RunImport(Session& s, const Step& step) {
    const FileArgs& a = Args<FileArgs>(step);
    sim::ImportFileOptions io;
    std::string error;
    sim::ImportFileResult imported;
    if (sim::ImportFile(s.ReadPath(a.word, a.path), io, &error, &imported))
        s.record.imports.push_back(Imported(s.Label(a.word), imported));
    else
        s.Fail("import: " + error);
    return Flow::Settle;
}

Flow RunShutdown(Session& s, const Step&) {
    // The scene as the host held it; the module goes once nothing of it is
    // running any more (at the end of the script).
    s.SaveResultScene();
    sim::BroadcastNotification(NOTIFY_HOST_SHUTDOWN);
    s.ClosePage();
    s.shutDown = true;
    return Flow::Settle;
}

constexpr StepKind K = StepKind::Scene;

constexpr StepDef kSteps[] = {
    {.kind = K,
     .keyword = "skeleton",
     .usage = {"skeleton FILE"},
     .minWords = 1,
     .maxWords = 1,
     .help = "a new scene (notification 7) holding FILE's skeleton, and mesh where the format has "
             "one, at its rest pose, imported as the host's importer does (notification 24); a "
             "motion in the file is not keyed. Its rest pose becomes key −1 of `poses.csv`. Every "
             "format the host's importer reads: BVH, and the skinned characters of FBX, glTF 2, "
             "Collada, X and the other formats Assimp reads (`sim/host/assimp_import.h`).",
     .examples = {"skeleton walk.bvh"},
     .parse = ParseSkeleton,
     .run = RunSkeleton},
    {.kind = K,
     .keyword = "new",
     .usage = {"new"},
     .minWords = 0,
     .maxWords = 0,
     .help = "the host's new scene (notification 7).",
     .examples = {"new"},
     .parse = ParseNothing,
     .run = RunNew},
    {.kind = K,
     .keyword = "open",
     .usage = {"open FILE"},
     .minWords = 1,
     .maxWords = 1,
     .help = "the host opens a scene file (notification 9); a damaged or missing file is a failed "
             "step, the scene stays.",
     .examples = {"open take.dvs"},
     .parse = ParseFile,
     .run = RunOpen},
    {.kind = K,
     .keyword = "save",
     .usage = {"save FILE"},
     .minWords = 1,
     .maxWords = 1,
     .help = "the host saves the scene into the results folder DIR as FILE, a plain file name "
             "(no folder; not the name of one of the session's own results).",
     .examples = {"save take.dvs"},
     .parse = ParseSave,
     .run = RunSave},
    {.kind = K,
     .keyword = "import",
     .usage = {"import FILE"},
     .minWords = 1,
     .maxWords = 1,
     .help = "the host's importer merges FILE into the scene, motion keys included (notification "
             "24); any format `skeleton` takes.",
     .examples = {"import dance.bvh"},
     .parse = ParseFile,
     .run = RunImport},
    {.kind = K,
     .keyword = "shutdown",
     .usage = {"shutdown"},
     .minWords = 0,
     .maxWords = 0,
     .help = "the host shuts down: notification 73, the page closes, and the module is unloaded "
             "once nothing of it runs any more. The results' `scene.dvs` is the scene as it was "
             "just before. No step may follow.",
     .examples = {"shutdown"},
     .parse = ParseShutdown,
     .run = RunShutdown},
};

}  // namespace

std::span<const StepDef> SceneSteps() {
    return kSteps;
}

}  // namespace app
