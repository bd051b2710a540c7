// The scene as a session records it: the rest pose a skeleton step loads,
// every snapshot's bones (the keys of poses.csv), and the report's pictures
// of them: the scene through the active viewport and the motion's own pose.
// A picture's scene is read when the snapshot is taken; the text of every
// picture is made once the script has run (DrawPictures), several at a time.
// Main thread only, but DrawPictures, which may run beside the host's work.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/record.h"
#include "sim/bvh/bvh.h"
#include "sim/host/svg.h"

namespace app {

// The scene's nodes as the pose check's bone table shows them: which are the
// bones of the character model a device drives and which the bone scan
// leaves out; and into *model that model's own bones, as the device library
// holds them (the skeleton its mapping indexes; unchanged without one).
std::vector<SceneNodeInfo> SceneBones(simdv::Skeleton* model);
// A session's poses as the pose check reads them: the rest rows, then the
// keys' rows.
std::vector<PoseSample> PoseSamples(std::span<const BonePose> rest, std::span<const BonePose> keys);

class Snapshots {
  public:
    // The scene's nodes now as the rest pose (key -1 of poses.csv), and its
    // picture into record.restSvg.
    void TakeRest(Record& record);
    // Every node's world transform now into record.poses as the next key;
    // frame is the motion frame the devices show (-1: none), motion the
    // motion in use (null: none), redraws the capture's redraw lines so far
    // (the key was applied when more came since the last snapshot).
    void Take(Record& record, const std::string& label, int frame,
              std::shared_ptr<const simbvh::Motion> motion, std::size_t redraws);
    // The pictures' text into record.sceneSvgs and record.motionSvgs. Reads
    // only what the snapshots kept, so the host may go on meanwhile.
    void DrawPictures(Record& record);
    // The rest pose's rows, for the front of record.poses at the end.
    const std::vector<BonePose>& Rest() const { return rest_; }

  private:
    std::vector<BonePose> rest_;
    // Motion drawings still to make: record.motionSvgs[index] shows frame
    // of motion through view.
    struct MotionPicture {
        std::size_t index;
        std::shared_ptr<const simbvh::Motion> motion;
        int frame;
        Matrix3 view;
    };
    std::vector<MotionPicture> motionPictures_;
    // Scene pictures whose text is still to make: record.sceneSvgs[index].
    struct ScenePicture {
        std::size_t index;
        sim::SvgDrawing drawing;
    };
    std::vector<ScenePicture> scenePictures_;
    std::size_t redrawsAtSnapshot_ = 0;
};

}  // namespace app
