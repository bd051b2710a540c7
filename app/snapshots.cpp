// The scene's rest pose, snapshots and the report's pictures of them.
#include "app/snapshots.h"

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "app/in_parts.h"
#include "app/outputs.h"
#include "sim/dvpdk/models.h"
#include "sim/host/host_app.h"

namespace app {
namespace {

// The scene's pictures take this size through PictureOptions and the motion's in DrawPictures, so
// the two stay the same size.
constexpr int kSvgWidth = 360, kSvgHeight = 420;
// The most bones the snapshots' pictures draw in all (about 170 bytes of the page each).
constexpr std::size_t kPictureBones = 40000;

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

std::vector<SceneNodeInfo> SceneBones(simdv::Skeleton* modelBones) {
    std::vector<SceneNodeInfo> out;
    std::set<std::string> model;
    // The names of every model with a device gather in the set, but *modelBones is overwritten
    // each time: with several such models it ends as the last one's bones. Without one it stays as
    // the caller left it.
    for (DvPdkHandle m : simdv::Models()) {
        const auto info = simdv::InspectModel(m);
        if (info && info->device != DVPDK_NO_HANDLE) {
            model.insert(info->names.begin(), info->names.end());
            *modelBones = {info->names, info->parents};
        }
    }
    std::map<const sim::Node*, int> index;
    for (sim::Node* n : sim::TheHost().AllNodes()) {
        if (n->IsRoot()) continue;
        SceneNodeInfo info;
        info.name = n->NameUtf8();
        // The index holds only nodes already added, so a parent must be listed before its
        // children. The root is never added, which is why its children get parent -1.
        const auto p = index.find(n->Parent());
        info.parent = p == index.end() ? -1 : p->second;
        BOOL excluded = FALSE;
        // Exclusion passes down the tree: the parent's flag is already settled here and includes
        // its own parent's, so one excluded node takes its whole subtree with it.
        info.excluded = (n->GetUserPropBool(u"dravolinExclude", excluded) && excluded) ||
                        (info.parent >= 0 && out[static_cast<std::size_t>(info.parent)].excluded);
        info.inModel = model.count(info.name) > 0;
        // The size before the push is the row this node is about to get, so these two lines must
        // keep their order.
        index[n] = static_cast<int>(out.size());
        out.push_back(std::move(info));
    }
    return out;
}

std::vector<PoseSample> PoseSamples(std::span<const BonePose> rest,
                                    std::span<const BonePose> keys) {
    std::vector<PoseSample> out;
    out.reserve(rest.size() + keys.size());
    for (const std::span<const BonePose> rows : {rest, keys}) {
        for (const BonePose& b : rows) {
            PoseSample p;
            p.key = b.key;
            p.frame = b.frame;
            p.bone = b.bone;
            // The matrix is copied as one run of twelve values, four rows of three, so both m
            // arrays must hold that many.
            std::copy(&b.m[0][0], &b.m[0][0] + 12, &p.m[0][0]);
            out.push_back(std::move(p));
        }
    }
    return out;
}

void Snapshots::TakeRest(Record& r) {
    // A second rest pose replaces the first instead of adding to it. Its picture is rendered at
    // once, unlike those of Take.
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
    // The key is the number of keys before this one is pushed, so keys count from 0 and match
    // their place in r.keys.
    k.key = static_cast<int>(r.keys.size());
    k.frame = frame;
    k.time = host.GetTime();
    // The count is a running total, so it is compared with the last snapshot's: going from 3 to 5
    // marks the key applied, while 5 again does not.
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
    // The picture remembers its slot by index, since r.sceneSvgs may move its strings as it grows
    // with later snapshots.
    scenePictures_.push_back(
        {r.sceneSvgs.size() - 1, sim::DrawScene(host, vp, PictureOptions(k.time))});
    // The slot is added even without a motion and then stays empty, so this list grows in step
    // with r.sceneSvgs. The shared pointer keeps the motion alive until DrawPictures, and the view
    // is taken now because the viewport may change later.
    r.motionSvgs.emplace_back();
    if (motion) motionPictures_.push_back({r.motionSvgs.size() - 1, motion, k.frame, vp.View()});
}

void Snapshots::DrawPictures(Record& r) {
    // A large scene's pictures are a megabyte or more each: the page holds an evenly spread
    // few of them, as many as kPictureBones allows, and says so (the take shows every frame).
    std::size_t bones = 0;
    for (const ScenePicture& p : scenePictures_) bones += p.drawing.bones.size();
    // With one or two pictures nothing is dropped, which also keeps the clamp's lower bound of 2
    // within its upper one.
    if (bones > kPictureBones && scenePictures_.size() > 2) {
        // The average bones per picture, at least 1 because the next line divides by it. With 100
        // pictures of 1000 bones, each is 1000 and keep is 40.
        const std::size_t each = std::max<std::size_t>(1, bones / scenePictures_.size());
        const std::size_t keep =
            std::clamp<std::size_t>(kPictureBones / each, 2, scenePictures_.size());
        std::vector<ScenePicture> kept;
        // The first and last pictures are always kept: for 40 of 100, k = 0, 1 and 39 pick 0, 2
        // and 99. As keep is at least 2 the divisor is not zero, and as it is at most the list's
        // size no picture is picked, and so moved from, twice.
        for (std::size_t k = 0; k < keep; ++k)
            kept.push_back(std::move(scenePictures_[k * (scenePictures_.size() - 1) / (keep - 1)]));
        r.picturesNote = "The scene has " + std::to_string(each) +
                         " bones: the page holds the viewport's pictures of " +
                         std::to_string(keep) + " of the " + std::to_string(scenePictures_.size()) +
                         " snapshots, evenly spread, to stay a page a browser opens in a moment "
                         "(the take above shows every frame).";
        // Replaced only after the note has counted the full list. The dropped snapshots' slots in
        // r.sceneSvgs stay empty, and the kept pictures still find theirs by index.
        scenePictures_ = std::move(kept);
    }
    const std::size_t scenes = scenePictures_.size();
    const std::size_t n = scenes + motionPictures_.size();
    if (n == 0) return;
    // hardware_concurrency may return 0 when the number is unknown, so the clamp gives at least
    // one thread.
    const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    // Rounded up so that no picture is left over: 10 pictures on 4 threads give 3 each, as 0-2,
    // 3-5, 6-8 and 9.
    const std::size_t per = (n + threads - 1) / threads;
    // One numbering covers both lists, scene pictures first and motion pictures from scenes on.
    // Each picture writes only its own string, so the threads need no lock as long as neither list
    // of strings grows meanwhile.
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
        // Workers start at the second range because the calling thread draws the first one itself;
        // when one range holds everything, no worker is started.
        for (std::size_t from = per; from < n; from += per)
            workers.Run([&draw, from, to = std::min(n, from + per)] { draw(from, to); });
        draw(0, std::min(n, per));
    }
    // Emptying the lists lets go of the motions, and a further call without new snapshots returns
    // early.
    scenePictures_.clear();
    motionPictures_.clear();
}

}  // namespace app
