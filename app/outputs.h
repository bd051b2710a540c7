// The files a session leaves in its output directory, and the drawings and
// figures they are made from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/session.h"
#include "host/sdk.h"
#include "sim/bvh/bvh.h"
#include "sim/host/scene.h"

namespace app {

// poses.csv, session.json and report.html for a finished (or failed)
// session; the names of the files written are added to result.files.
// A file that cannot be written is reported on stderr and skipped.
void WriteSessionOutputs(const SessionOptions& options, SessionResult& result);

// animation.bvh: the scene's keyed animation from the first to the last key
// time, one BVH frame per scene frame (one per key in a pose session), in the
// source's Y-up axes. False and *error when it cannot be written.
bool WriteAnimationBvh(const std::string& outDir, const std::vector<KeyRecord>& keys,
                       std::vector<std::string>* files, std::string* error);

// The motion's own world pose at frame (joints and end sites, in host axes)
// drawn through a viewport's view transform as RenderSvg draws the scene:
// orthographic, fitted to the canvas.
std::string RenderMotionSvg(const simbvh::Motion& motion, int frame, const Matrix3& view, int width,
                            int height);

// Latency from each pose copy of the device stand-in to the end of the scene
// write that showed it (the redraw after it), for copies between two steady
// instants (ns). Nullopt when the stand-ins keep no such records.
std::optional<LatencyFigures> LiveLatency(std::int64_t fromNs, std::int64_t toNs);

// The report page (self-contained HTML).
std::string ReportHtml(const SessionOptions& options, const SessionResult& result);

}  // namespace app
