// The take frame by frame for the report and the pose check: every frame
// the take files hold, the character's bones at it as the scene evaluates
// them, and the motion frame each pose came from. What the devices showed
// is read from the device stand-in's records of its pose copies and the
// host's of its redraws: a pose keyed at scene time T is the one the
// capture loop wrote before its last redraw at T, which came from the last
// copy before that redraw. Main thread only (it evaluates the scene).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "app/record.h"
#include "sim/dvpdk/call_log.h"
#include "sim/host/host_app.h"

namespace app {

// A character of more bones than kReviewBones, or a take of more bone
// transforms (bones times frames) than kReviewBudget, is reviewed with only
// the bones a device joint drives and those above them; above the budget
// still, every second, third ... frame: the report stays a page a browser
// opens in a moment.
inline constexpr long long kReviewBones = 300;
inline constexpr long long kReviewBudget = 300000;

// The motion frame shown at each of times (scene ticks, any order): the
// frame of the last copy before the last redraw at that time; for a time
// without a redraw of its own (a frame the take interpolates), the frame
// between those of the nearest redrawn times around it, in proportion
// (the nearer one's across a loop's wrap). -1 where nothing was shown, and
// for copies before sinceNs (another motion's frames).
std::vector<int> MotionFramesAt(const std::vector<TimeValue>& times,
                                const std::vector<simdv::PoseCopy>& copies,
                                const std::vector<sim::RedrawCall>& redraws, std::int64_t sinceNs);

// The review of the take the record's take describes, from the scene now:
// the character model's bones (every scene node named as one of them; with
// only driven bones and their parents when budget asks it), nullopt without
// a take or a character. mapping: (device joint, scene bone) pairs.
std::optional<TakeReview> SampleReview(
    const TakeRecord& take, const std::vector<std::pair<std::string, std::string>>& mapping,
    std::int64_t motionSinceNs, long long budget = kReviewBudget);

}  // namespace app
