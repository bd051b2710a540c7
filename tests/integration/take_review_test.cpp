// Which motion frame each frame of a take shows (app/take_review.h): from the device stand-in's
// pose copies and the host's redraws, against a reference worked out by hand for each case.
#include "app/take_review.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One row of the table. Copies and redraws share only the steady clock, so a redraw's ns picks the
// copy it showed, and its scene time says which take frame that was.
struct Case {
    const char* label;
    std::vector<simdv::PoseCopy> copies;   // steady ns, device, frame
    std::vector<sim::RedrawCall> redraws;  // scene time, flags, change, steady ns
    // Steady ns of the last motion step. In the row that sets it to 20, the copy at 10 is too old,
    // so time 160 expects -1 and does not borrow frame 3 from time 320.
    std::int64_t since;
    std::vector<TimeValue> times;
    // One entry per element of times, in the same order; -1 means no motion frame.
    std::vector<int> frames;  // expected
};

sim::RedrawCall At(TimeValue time, std::int64_t ns) {
    return sim::RedrawCall{time, 0, nullptr, ns};
}
// The device is 1 throughout, so no row covers copies from several devices.
simdv::PoseCopy Copy(std::int64_t ns, int frame) {
    return simdv::PoseCopy{ns, 1, frame};
}

TEST(TakeReview, EachFrameShowsTheMotionFrameItsPoseCameFrom) {
    // In the proportion row, 160 is a third of the way from 0 to 480, giving 10 + 30 / 3 = 20.
    // Across the wrap, the same sum from 118 to 2 would give 89 at 160, a frame never shown, so
    // 118 is expected.
    const Case cases[] = {
        {"the last copy before the redraw at that time",
         {Copy(10, 4), Copy(20, 8), Copy(30, 12)},
         {At(160, 25), At(320, 35)},
         0,
         {160, 320},
         {8, 12}},
        {"a later redraw at the same time wins (the key was written again)",
         {Copy(10, 4), Copy(20, 8)},
         {At(160, 15), At(160, 25)},
         0,
         {160},
         {8}},
        {"a frame without a key of its own: in proportion between its neighbours'",
         {Copy(10, 10), Copy(20, 40)},
         {At(0, 15), At(480, 25)},
         0,
         {160, 320},
         {20, 30}},
        {"across a loop's wrap: the nearer neighbour's",
         {Copy(10, 118), Copy(20, 2)},
         {At(0, 15), At(640, 25)},
         0,
         {160, 480},
         {118, 2}},
        {"before the first and after the last redrawn time: the nearest",
         {Copy(10, 5), Copy(20, 9)},
         {At(160, 15), At(320, 25)},
         0,
         {0, 480},
         {5, 9}},
        {"copies from before the last motion step: no frame of this motion",
         {Copy(10, 50), Copy(30, 3)},
         {At(160, 15), At(320, 35)},
         20,
         {160, 320},
         {-1, 3}},
        {"a redraw before any copy shows nothing",
         {Copy(30, 7)},
         {At(0, 5), At(160, 35)},
         0,
         {0, 160},
         {7, 7}},
        {"no redraws: nothing was shown", {Copy(10, 1)}, {}, 0, {0, 160}, {-1, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(app::MotionFramesAt(c.times, c.copies, c.redraws, c.since), c.frames);
    }
}

}  // namespace
