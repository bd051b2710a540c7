// The scene's rest pose, snapshots and the report's pictures of them.
#include "app/snapshots.h"

#include <algorithm>
#include <thread>

#include "app/in_parts.h"
#include "app/outputs.h"
#include "sim/host/host_app.h"

namespace app {
namespace {

constexpr int kSvgWidth = 360, kSvgHeight = 420;

// The report's scene pictures: a character's meshes as shaded triangles, posed by their skins, with
// at most 1000 triangles a picture.
sim::SvgOptions PictureOptions(TimeValue t) {
    sim::SvgOptions so;
    so.width = kSvgWidth;
    so.height = kSvgHeight;
    so.time = t;
    so.meshTriangles = true;
    so.shaded = true;
    so.maxTriangles = 1000;
    return so;
}

void CopyMatrix(const Matrix3& from, float (&to)[4][3]) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 3; ++c) to[r][c] = from.m[r][c];
}

}  // namespace

void Snapshots::TakeRest(Record& r) {
    rest_.clear();
    sim::Host& host = sim::TheHost();
    for (sim::Node* n : host.AllNodes()) {
        BonePose p;
        p.bone = n->NameUtf8();
        CopyMatrix(n->GetNodeTM(host.GetTime()), p.m);
        rest_.push_back(p);
    }
    sim::Viewport& vp = host.GetViewport(host.ActiveViewport());
    r.viewport = vp.Name();
    r.restSvg = sim::RenderSvg(host, vp, PictureOptions(host.GetTime()));
}

void Snapshots::Take(Record& r, const std::string& label, int frame,
                     std::shared_ptr<const simbvh::Motion> motion, std::size_t redraws) {
    sim::Host& host = sim::TheHost();
    KeyRecord k;
    k.key = static_cast<int>(r.keys.size());
    k.frame = frame;
    k.time = host.GetTime();
    k.applied = redraws > redrawsAtSnapshot_;
    redrawsAtSnapshot_ = redraws;
    k.label = label;
    for (sim::Node* n : host.AllNodes()) {
        BonePose p;
        p.key = k.key;
        p.frame = k.frame;
        p.time = k.time;
        p.bone = n->NameUtf8();
        CopyMatrix(n->GetNodeTM(k.time), p.m);
        r.poses.push_back(p);
    }
    r.keys.push_back(k);
    sim::Viewport& vp = host.GetViewport(host.ActiveViewport());
    r.viewport = vp.Name();
    // The scene is read now; the pictures' text, like the motion's own pose
    // (which depends on nothing the session changes later), is made once the
    // script has run.
    r.sceneSvgs.emplace_back();
    scenePictures_.push_back(
        {r.sceneSvgs.size() - 1, sim::DrawScene(host, vp, PictureOptions(k.time))});
    r.motionSvgs.emplace_back();
    if (motion) motionPictures_.push_back({r.motionSvgs.size() - 1, motion, k.frame, vp.View()});
}

void Snapshots::DrawPictures(Record& r) {
    const std::size_t scenes = scenePictures_.size();
    const std::size_t n = scenes + motionPictures_.size();
    if (n == 0) return;
    const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    const std::size_t per = (n + threads - 1) / threads;
    auto draw = [this, &r, scenes](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            if (i < scenes) {
                const ScenePicture& p = scenePictures_[i];
                r.sceneSvgs[p.index] = sim::SvgText(p.drawing);
                continue;
            }
            const MotionPicture& p = motionPictures_[i - scenes];
            r.motionSvgs[p.index] =
                RenderMotionSvg(*p.motion, p.frame, p.view, kSvgWidth, kSvgHeight);
        }
    };
    {
        Workers workers;
        for (std::size_t from = per; from < n; from += per)
            workers.Run([&draw, from, to = std::min(n, from + per)] { draw(from, to); });
        draw(0, std::min(n, per));
    }
    scenePictures_.clear();
    motionPictures_.clear();
}

}  // namespace app
