// The take frame by frame (see take_review.h).
#include "app/take_review.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>

#include "sim/dvpdk/models.h"
#include "sim/host/scene.h"

namespace app {

std::vector<int> MotionFramesAt(const std::vector<TimeValue>& times,
                                const std::vector<simdv::PoseCopy>& copies,
                                const std::vector<sim::RedrawCall>& redraws, std::int64_t sinceNs) {
    // Sorted copies are used because the walk below needs both lists in clock order. The stable
    // sort keeps records with equal times in the order they were logged, so the later one still
    // wins.
    std::vector<simdv::PoseCopy> byTime = copies;
    std::stable_sort(byTime.begin(), byTime.end(),
                     [](const auto& a, const auto& b) { return a.steadyNs < b.steadyNs; });
    std::vector<sim::RedrawCall> shown = redraws;
    std::stable_sort(shown.begin(), shown.end(),
                     [](const auto& a, const auto& b) { return a.steadyNs < b.steadyNs; });
    // Scene time -> the frame of the pose its last redraw showed.
    std::map<TimeValue, int> at;
    std::size_t c = 0;
    int last = -1;
    for (const sim::RedrawCall& r : shown) {
        // Both lists are walked once: before each redraw, c moves past every copy made up to that
        // moment. With copies at 10 and 20 and a redraw at 15, the redraw shows the copy from 10.
        while (c < byTime.size() && byTime[c].steadyNs <= r.steadyNs) {
            // A copy from before sinceNs belongs to another motion, so it counts as no frame.
            last = byTime[c].steadyNs >= sinceNs ? byTime[c].frame : -1;
            ++c;
        }
        // A later redraw at the same scene time overwrites the earlier one. Redraws before the
        // first copy leave no entry at all, unlike those that showed an old motion, which enter
        // -1.
        if (c > 0) at[r.time] = last;
    }
    std::vector<int> out;
    out.reserve(times.size());
    for (TimeValue t : times) {
        if (at.empty()) {
            out.push_back(-1);
            continue;
        }
        const auto after = at.lower_bound(t);
        if (after != at.end() && after->first == t) {
            out.push_back(after->second);
            continue;
        }
        // A time before the first redraw has no neighbour on its left and takes the first entry as
        // it is.
        if (after == at.begin()) {
            out.push_back(after->second);
            continue;
        }
        const auto before = std::prev(after);
        // With only one usable neighbour there is nothing to interpolate, so its frame is taken.
        // If both are -1, the result is -1.
        if (after == at.end() || before->second < 0 || after->second < 0) {
            out.push_back(after == at.end() || after->second < 0 ? before->second : after->second);
            continue;
        }
        // For t = 240 between frame 10 at 160 and frame 14 at 320, u is 0.5 and the result is 12.
        // If the frames were 98 and 2, a value in between would be wrong, so the nearer one is
        // taken, and the later one at exactly half.
        const double u = static_cast<double>(t - before->first) /
                         static_cast<double>(after->first - before->first);
        if (after->second >= before->second)
            out.push_back(static_cast<int>(
                std::lround(before->second + u * (after->second - before->second))));
        else  // the motion looped in between
            out.push_back(u < 0.5 ? before->second : after->second);
    }
    return out;
}

namespace {

void CopyMatrix(const Matrix3& from, float (&to)[4][3]) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 3; ++c) to[r][c] = from.m[r][c];
}

// No bone has a key at t, and some bone has keys before and after it: the scene at t is the
// host's interpolation between keys, not a pose anything wrote there.
bool BetweenKeys(const std::vector<sim::Node*>& bones, TimeValue t) {
    bool inside = false;
    for (const sim::Node* n : bones) {
        const auto& c = n->Controller();
        if (c == nullptr || c->NumKeys() == 0) continue;
        // One key at t on one bone is enough to make it a written pose, whatever the other bones
        // hold.
        if (c->HasKeyAt(t)) return false;
        inside = inside || (c->Keys().front().time < t && t < c->Keys().back().time);
    }
    return inside;
}

}  // namespace

std::optional<TakeReview> SampleReview(
    const TakeRecord& take, const std::vector<std::pair<std::string, std::string>>& mapping,
    std::int64_t motionSinceNs, long long budget) {
    if (take.frames < 1) return std::nullopt;
    sim::Host& host = sim::TheHost();
    // The character: the bones of the model a device drives.
    std::set<std::string> model;
    for (DvPdkHandle m : simdv::Models()) {
        const auto info = simdv::InspectMapping(m);
        if (info && info->device != DVPDK_NO_HANDLE)
            model.insert(info->names.begin(), info->names.end());
    }
    std::vector<sim::Node*> bones;
    for (sim::Node* n : host.AllNodes())
        if (!n->IsRoot() && model.count(n->NameUtf8()) > 0) bones.push_back(n);
    if (bones.empty()) return std::nullopt;

    TakeReview review;
    review.takeFrames = take.frames;
    review.frameTime = take.frameTime;
    const long long all = static_cast<long long>(bones.size());
    // Either limit triggers the cut: too many bones, or too many bone transforms over the whole
    // take.
    if (all > kReviewBones || all * take.frames > budget) {
        // Only the driven bones and the bones above them, in scene order.
        std::set<const sim::Node*> core;
        for (const auto& [joint, bone] : mapping) {
            if (bone.empty()) continue;
            // Climbs from each driven bone to the root. The set absorbs ancestors shared by
            // several bones, and parents outside the model are passed over without ending the
            // climb.
            for (const sim::Node* n = host.FindNode(bone); n != nullptr && !n->IsRoot();
                 n = n->Parent())
                if (model.count(n->NameUtf8()) > 0) core.insert(n);
        }
        std::vector<sim::Node*> kept;
        for (sim::Node* n : bones)
            if (core.count(n) > 0) kept.push_back(n);
        // If the mapping leads to no bone of the model, the full list stays, and only the frame
        // step below reduces the work.
        if (!kept.empty()) bones = std::move(kept);
    }
    review.bones = static_cast<int>(bones.size());
    review.bonesLeftOut = static_cast<int>(all) - review.bones;
    const long long perFrame = std::max<long long>(1, review.bones);
    // Division rounded up: 60 bones over 12,000 frames make 720,000 transforms, which against a
    // budget of 300,000 gives every third frame.
    review.every = static_cast<int>(std::max<long long>(
        1, (take.frames * perFrame + budget - 1) / std::max<long long>(1, budget)));

    std::vector<TimeValue> times;
    for (long long f = 0; f < take.frames; f += review.every)
        times.push_back(static_cast<TimeValue>(take.firstKeyTime + f * take.step));
    const std::vector<int> frames =
        MotionFramesAt(times, simdv::PoseCopies(), host.RedrawCalls(), motionSinceNs);
    review.poses.reserve(times.size() * bones.size());
    for (std::size_t k = 0; k < times.size(); ++k) {
        // The last value is true when the pose at this time was not merely interpolated between
        // keys.
        review.frames.push_back({times[k], frames[k], !BetweenKeys(bones, times[k])});
        for (sim::Node* n : bones) {
            BonePose p;
            // The index among the sampled times, not the take's frame number: when every is 3, key
            // 2 is take frame 6.
            p.key = static_cast<int>(k);
            p.frame = frames[k];
            p.time = times[k];
            p.bone = n->NameUtf8();
            CopyMatrix(n->GetNodeTM(times[k]), p.m);
            review.poses.push_back(std::move(p));
        }
    }
    return review;
}

}  // namespace app
