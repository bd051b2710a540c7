// The files a session leaves in its results folder, and the drawings and
// figures they are made from.
#pragma once

#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "app/record.h"
#include "host/sdk.h"
#include "sim/bvh/bvh.h"

namespace app {

// poses.csv, session.json and report.html for a finished (or failed) run,
// each through the host's one file writer; the paths written are added to
// record.files. A file the disk does not take (no space, an I/O error) is a
// session that cannot be recorded: its one-line error goes to
// record.writeError (unless one is there already), no further file is
// written and the result is false.
bool WriteSessionOutputs(const std::string& outDir, Record& record);

// How animation.bvh samples the scene: step ticks between its frames, and
// the Frame Time it writes (default step / 4800 s, the scene's own timing).
struct AnimationTiming {
    TimeValue step = 160;
    std::optional<double> frameTime;
};

// The take files: animation.bvh, and animation.glb where the build writes
// glTF: the scene's skeleton (the one holding the bone named skeletonBone,
// else the largest) from its first to its last key, one frame every
// timing.step ticks (a single frame without keys). Their paths in outDir and
// their bytes, made but not written (the caller writes them), and in *take
// what session.json tells of them. Each file is made on its own: one whose
// format cannot hold the take (a BVH file nests at most 256 joints) comes
// back with its error (one line, without the path) and no bytes, and the
// other is made still. None when the scene has no bones.
struct AnimationFile {
    std::string path;
    std::string bytes;
    std::string error;  // why the file cannot be made; empty: made
};
std::vector<AnimationFile> AnimationFiles(const std::string& outDir, const AnimationTiming& timing,
                                          const std::string& skeletonBone,
                                          std::optional<TakeRecord>* take);

// scene.dvs, the scene as the host holds it now, into outDir (a session
// that shuts the host down, or gives up): its path into record.files; or,
// when the scene cannot be made into a file, why into record.unwritten (the
// other results are written still); or, when the disk does not take it, its
// one-line error into record.writeError (unless one is there). False when it
// was not written.
bool SaveSceneFile(const std::string& outDir, Record& record);

// The page as Windows draws it now, into outDir as page-STATE.bmp, listed in
// record.pagePictures and record.files; nothing where nothing is drawn.
void SavePagePicture(const std::string& outDir, const std::string& state, Record& record);

// The largest animation.glb the report holds for its 3D view (in base64, a third more).
inline constexpr std::size_t kReportGlbBytes = 8000000;

// What a session's scene leaves at its end, made from the scene when asked
// and written to the disk on threads of their own while the session goes on
// (each write waits for its disk): scene.dvs, then the take files. Each is a
// result of its own: one that cannot be made (SaveSceneFile, AnimationFiles)
// is named in record.unwritten, and the others are written all the same.
class SceneResults {
  public:
    // scene.dvs from the scene now (before the module goes: its classes
    // write their data into the file).
    void StartScene(const std::string& outDir, Record& record);
    // The take files from the scene's keys now (AnimationFiles), and what
    // session.json tells of them into record.take; animation.glb up to
    // kReportGlbBytes also into record.takeGlb for the report (else why not
    // into record.takeGlbNote).
    void StartTake(const std::string& outDir, const AnimationTiming& timing,
                   const std::string& skeletonBone, Record& record);
    // Waits for what was started and lists what was written in
    // record.files, the scene first, and what could not be made in
    // record.unwritten; a file the disk did not take keeps its error in
    // record.writeError (the first one).
    void Finish(Record& record);

  private:
    struct Pending {
        std::string path;
        std::future<std::string> error;  // empty: written
    };
    Pending scene_;
    std::vector<Pending> takes_;
};

// The line that names a result not written (outDir/FILE: not written: why).
std::string UnwrittenLine(const std::string& outDir, const Record::Unwritten& result);

// session.json's text.
std::string SessionJson(const Record& record);

// The motion's own world pose at frame (joints and end sites, in host axes)
// drawn through a viewport's view transform as RenderSvg draws the scene:
// orthographic, fitted to the canvas.
std::string RenderMotionSvg(const simbvh::Motion& motion, int frame, const Matrix3& view, int width,
                            int height);

// Latency from each pose copy (copies: the device stand-in's instants of
// them, steady ns) to the end of the scene write that showed it (the redraw
// after it), for copies between two steady instants (ns). Nullopt when the
// stand-ins keep no such records.
std::optional<LatencyFigures> LiveLatency(std::vector<std::int64_t> copies, std::int64_t fromNs,
                                          std::int64_t toNs);

// The report page (self-contained HTML), in parts to be written one after
// another.
std::vector<std::string> ReportHtml(const Record& record);

// The report's take and pose check (report_pose.cpp): its style and the
// player's script; the verdict; the warnings; the take section (TakeHtml:
// the player over the take's frames at their own speed, the 3D view, the
// character over its motion from the front and the side, the error strip
// over the whole take and its per-bone table, and the data they read), in
// parts; the scene's bones. Empty where there is nothing to show.
std::string PoseCheckStyle();
std::string TakeScript();
std::string PoseCheckVerdictHtml(const PoseCheck& check);
std::vector<std::string> TakeHtml(const Record& record);
std::string PoseCheckWarningsHtml(const PoseCheck& check);
std::string PoseCheckBonesHtml(const PoseCheck& check);

}  // namespace app
