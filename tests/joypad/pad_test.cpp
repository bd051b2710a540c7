// The pad handler on the tick's side (rootRotation, rootOffset, what gets
// queued) and the queued commands run on the main thread.
#include "sim/dvpdk/pad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/dvpdk.h"
#include "joypad/joypad.h"
#include "sim/dvpdk/faults.h"
#include "sim/dvpdk/library.h"
#include "sim/host/debug.h"
#include "sim/host/host_app.h"
#include "sim/host/scene_builder.h"
#include "sim/host/ui.h"
#include "tests/common/tolerances.h"

namespace {

using dvtest::kFloatNoise;
using dvtest::kFloatRounding;

// The middle of the 0..65535 range. The two sides are unequal: 0 lies 32767 below it and 65535
// lies 32768 above, so dividing by 32767 gives -1 at one end and slightly more than +1 at the
// other.
constexpr uint16_t kCentre = 32767;

// A rotation by angle about a unit axis, written out independently of the
// host's AngAxis.
Quat AxisAngle(float ax, float ay, float az, double angle) {
    // A quaternion carries the half angle: the axis times sin(angle / 2), with cos(angle / 2) as
    // w. An axis that is not of unit length would give a quaternion that is not a pure rotation.
    const double s = std::sin(angle / 2.0);
    return Quat(static_cast<float>(ax * s), static_cast<float>(ay * s), static_cast<float>(az * s),
                static_cast<float>(std::cos(angle / 2.0)));
}

// Every argument left out means a stick at rest or no button, so a case names just what it moves.
JoyPadEvent Pad(uint16_t s1x = kCentre, uint16_t s1y = kCentre, uint16_t s2x = kCentre,
                uint16_t s2y = kCentre, uint64_t buttons = 0) {
    // The braces zero the event, so any field not set below is zero and not whatever was on the
    // stack.
    JoyPadEvent e{};
    e.stick1X = s1x;
    e.stick1Y = s1y;
    e.stick2X = s2x;
    e.stick2Y = s2y;
    e.buttons = buttons;
    return e;
}

// The bounds' diagonal: |(2, 3, 6)| = 7.
const Box3 kBounds(Point3(-1.0f, 1.0f, 0.0f), Point3(1.0f, 4.0f, 6.0f));
// The expected offsets are computed from this number, so it has to change together with kBounds.
constexpr float kDiagonal = 7.0f;
// (65535 - 32767) / 32767, about 1.00003. The expectations keep the excess over 1: a full positive
// deflection is not clamped.
constexpr double kFull = 32768.0 / 32767.0;  // a stick at 65535

// The state shared by the cases is global: util is a reference to theUtil, and the device, UI and
// host are process-wide too. SetUp therefore puts back each field a case may change, and a new
// case that touches another field should add it there.
class PadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        simdv::Reset();
        sim::ui::Reset();
        sim::ResetHost();
        sim::ClearDebugLines();
        ASSERT_EQ(DvPdkInit(), DVPDK_OK);
        ASSERT_EQ(DvPdkJoyPadInitialize(GetModuleHandleW(nullptr)), DVPDK_OK);
        util.ip = GetCOREInterface();
        util.sceneBounds = kBounds;
        // Each case runs in its own process under ctest; this keeps a run of
        // the whole binary in one process meaningful too.
        util.rootRotation = Quat();
        // Offset, previous event and queue are cleared by hand because they live in theUtil. A
        // leftover previous event would hide a press, since buttons are judged against it.
        util.rootOffset = Point3();
        util.padState = JoyPadEvent{};
        util.padPrevState = JoyPadEvent{};
        util.accelerometerOn = false;
        util.padCommands.clear();
    }

    // One tick's pad handling with ev as the newest event.
    void Tick(const JoyPadEvent& ev) {
        // The event goes in before the handler reads the stack. A failure here leaves only Tick,
        // not the calling test, which then carries on without the tick.
        ASSERT_TRUE(simdv::PushPadEvent(ev));
        HandleJoyPad(util);
    }

    // Returns a copy made under the queue's mutex, so callers can walk it without holding the
    // lock. It is a snapshot: commands queued or run later do not show in it.
    std::vector<PadCommand> Queued() {
        std::lock_guard<std::mutex> hold(util.padMutex);
        return util.padCommands;
    }

    // Counts the commands of one kind; a null script accepts any text.
    int CountQueued(PadCommand::Kind kind, const MCHAR* script = nullptr) {
        int n = 0;
        for (const PadCommand& c : Queued()) {
            // The kind is tested first, so the script of a command of another kind is never read.
            // Building a string makes this a comparison of text, not of pointers.
            if (c.kind == kind && (script == nullptr || std::u16string(c.script) == script)) ++n;
        }
        return n;
    }

    sim::Host& host() { return sim::TheHost(); }

    // A reference, not a copy: the handler under test and the cases see the same object.
    DRAVMCUtil& util = theUtil;
};

// ---- Sticks in model mode ---------------------------------------------------

TEST_F(PadTest, SticksTurnAndMoveTheCharacter) {
    struct Case {
        const char* name;
        JoyPadEvent ev;
        Quat rotation;
        Point3 offset;
    };
    // In radians per tick: 0.1 * 32768 / 32767, about 0.100003.
    const float fullTurn = static_cast<float>(0.1 * kFull);
    // The first deflection outside the dead zone, about 0.0625. The dead zone is a threshold and
    // is not subtracted: at +2049 the turn jumps from nothing to about 0.00625 rad instead of
    // growing from zero.
    const float justOut = static_cast<float>(2049.0 / 32767.0);
    // A full deflection moves the character by 2% of the bounds' diagonal: 7 * 0.02 = 0.14.
    const float step = kDiagonal * 0.02f;
    // The signs differ by axis: stick1X turns positively about z, stick1Y negatively about x,
    // stick2X moves along +x and stick2Y along -z. The diagonal row expects a full step on both
    // axes, so the offset's length is not normalised. In the view rows the sticks are far out, so
    // only the held bit can explain the missing movement.
    const Case cases[] = {
        {"centred", Pad(), Quat(), Point3()},
        {"stick1X +2048 is dead", Pad(kCentre + 2048), Quat(), Point3()},
        {"stick1X -2048 is dead", Pad(kCentre - 2048), Quat(), Point3()},
        {"stick1X +2049 turns about z", Pad(kCentre + 2049), AxisAngle(0, 0, 1, 0.1 * justOut),
         Point3()},
        {"stick1X -2049 turns back about z", Pad(kCentre - 2049),
         AxisAngle(0, 0, 1, -0.1 * justOut), Point3()},
        {"stick1X 65535", Pad(65535), AxisAngle(0, 0, 1, fullTurn), Point3()},
        {"stick1X 0", Pad(0), AxisAngle(0, 0, 1, -0.1), Point3()},
        {"stick1Y 65535 turns negatively about x", Pad(kCentre, 65535),
         AxisAngle(1, 0, 0, -fullTurn), Point3()},
        {"stick1Y 0 turns by +0.1 about x", Pad(kCentre, 0), AxisAngle(1, 0, 0, 0.1), Point3()},
        {"stick2X +2048 is dead", Pad(kCentre, kCentre, kCentre + 2048), Quat(), Point3()},
        {"stick2X +2049", Pad(kCentre, kCentre, kCentre + 2049), Quat(),
         Point3(step * justOut, 0, 0)},
        {"stick2X 65535", Pad(kCentre, kCentre, 65535), Quat(),
         Point3(static_cast<float>(step * kFull), 0, 0)},
        {"stick2X 0", Pad(kCentre, kCentre, 0), Quat(), Point3(-step, 0, 0)},
        {"stick2Y 65535 moves along -z", Pad(kCentre, kCentre, kCentre, 65535), Quat(),
         Point3(0, 0, static_cast<float>(-step * kFull))},
        {"stick2Y 0 moves along +z", Pad(kCentre, kCentre, kCentre, 0), Quat(), Point3(0, 0, step)},
        {"stick2 diagonal", Pad(kCentre, kCentre, 0, 0), Quat(), Point3(-step, 0, step)},
        {"view bit 0 held: no turn, no offset", Pad(65535, 0, 65535, 0, 0x001), Quat(), Point3()},
        {"view bit 5 held: no turn, no offset", Pad(65535, 0, 65535, 0, 0x020), Quat(), Point3()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rotation accumulates from tick to tick, so each case has to start again from
        // identity.
        util.rootRotation = Quat();
        // A value no case expects: the offset must be replaced by the tick, not added to, and a
        // centred stick must bring it back to zero.
        util.rootOffset = Point3(9, 9, 9);
        Tick(c.ev);
        dvtest::ExpectSameRotation(util.rootRotation, c.rotation, kFloatRounding);
        dvtest::ExpectPointNear(util.rootOffset, c.offset, kFloatRounding);
        // Exact on purpose: neither stick has a part in y, so not even rounding may show there.
        EXPECT_EQ(util.rootOffset.y, 0.0f);
    }
}

TEST_F(PadTest, EmptyBoundsLeaveTheOffsetZero) {
    // The step is scaled by the bounds' diagonal, which means nothing for an empty box. With the
    // second stick fully out, the offset must still be exactly zero.
    util.sceneBounds = Box3();
    ASSERT_TRUE(util.sceneBounds.IsEmpty());
    Tick(Pad(kCentre, kCentre, 65535, 0));
    EXPECT_EQ(util.rootOffset, Point3());
}

// q = (turn z * turn x) * previous: within a tick the z turn comes first,
// and a new tick's turn comes before what was accumulated.
TEST_F(PadTest, TurnsComposeInTheirOrder) {
    // Both axes move in a single tick, which shows the order inside the tick; the second half
    // below uses two ticks to show the order between them.
    Tick(Pad(65535, 65535));
    const float a = static_cast<float>(0.1 * kFull);
    // With row vectors the leftmost matrix applies first. Turns of 0.1 about different axes do not
    // commute: swapping these two would change some entries by about 0.1 * 0.1 = 0.01.
    Matrix3 want = RotateZMatrix(a) * RotateXMatrix(-a);
    Matrix3 got;
    got.SetRotate(util.rootRotation);
    dvtest::ExpectMatrixNear(got, want, kFloatNoise);

    util.rootRotation = Quat();
    Tick(Pad(0));           // about z by -0.1
    Tick(Pad(kCentre, 0));  // then about x by +0.1, applied before it
    // The later tick's x turn stands on the left of the earlier z turn.
    want = RotateXMatrix(0.1f) * RotateZMatrix(-0.1f);
    got.SetRotate(util.rootRotation);
    dvtest::ExpectMatrixNear(got, want, kFloatNoise);
}

TEST_F(PadTest, AccelerometerKeepsRootRotationAtIdentity) {
    // Starts away from identity, so the test shows that the tick sets identity and does not merely
    // skip the stick's turn.
    util.rootRotation = AxisAngle(0, 1, 0, 0.5);
    util.accelerometerOn = true;
    Tick(Pad(65535, 0));
    EXPECT_TRUE(util.rootRotation.IsIdentity());
    // The second stick still moves the character.
    Tick(Pad(kCentre, kCentre, 0));
    EXPECT_TRUE(util.rootRotation.IsIdentity());
    // Stick 0 is exactly -1, so the offset is -7 * 0.02 = -0.14.
    EXPECT_NEAR(util.rootOffset.x, -kDiagonal * 0.02f, kFloatRounding);
}

// ---- Failed or empty event queries -------------------------------------------

TEST_F(PadTest, NoEventStillClearsTheOffsetAndKeepsThePreviousEvent) {
    struct Case {
        const char* name;
        const char* failing;  // operation told to fail, or null for an empty stack
    };
    const Case cases[] = {
        {"count fails", "DvPdkGetJoyPadPostEventStackCount"},
        {"event read fails", "DvPdkGetJoyPadPostEventStack"},
        {"empty stack", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Restarting the pad part separates the cases: the last one needs a stack without the
        // events pushed for the two before it.
        ASSERT_EQ(DvPdkJoyPadTerminate(), DVPDK_OK);
        ASSERT_EQ(DvPdkJoyPadInitialize(GetModuleHandleW(nullptr)), DVPDK_OK);
        if (c.failing != nullptr) {
            // This event would turn the character and queue a command if it were read, so the
            // checks below notice a failure that is ignored.
            ASSERT_TRUE(simdv::PushPadEvent(Pad(0, 0, 0, 0, 0x002)));
        }
        // Distinct values in every stick and ten buttons down: overwriting the previous event with
        // zeros or with the pushed event would be seen.
        const JoyPadEvent prev = Pad(1, 2, 3, 4, 0x3FF);
        util.padPrevState = prev;
        util.rootOffset = Point3(1, 2, 3);
        util.rootRotation = Quat();
        if (c.failing != nullptr) simdv::FailNext(c.failing, -42);
        HandleJoyPad(util);
        EXPECT_EQ(util.rootOffset, Point3());
        // Compares the whole event, including any field that Pad leaves at zero.
        EXPECT_EQ(std::memcmp(&util.padPrevState, &prev, sizeof prev), 0);
        EXPECT_TRUE(util.rootRotation.IsIdentity());
        EXPECT_TRUE(Queued().empty());
    }
}

TEST_F(PadTest, OnlyTheNewestEventIsRead) {
    // Both events are on the stack when the one tick runs. A press and release between two ticks
    // is lost, and the previous event becomes the newest one, with no buttons.
    ASSERT_TRUE(simdv::PushPadEvent(Pad(0, 0, 0, 0, 0x002)));  // a press ...
    Tick(Pad());                                               // ... released before the tick
    EXPECT_TRUE(util.rootRotation.IsIdentity());
    EXPECT_TRUE(Queued().empty());
    EXPECT_EQ(util.padPrevState.buttons, 0u);
}

// ---- Buttons -----------------------------------------------------------------

TEST_F(PadTest, ButtonFunctionsFireOncePerPress) {
    // The four numbers are totals over all the ticks of a case.
    struct Case {
        const char* name;
        std::vector<uint64_t> ticks;  // buttons word per tick
        int autoKey, setKey, back, forward;
    };
    // Each function has two bits: auto-key 0x002 and 0x040, set key 0x004 and 0x080, back 0x008
    // and 0x100, forward 0x010 and 0x200. It fires once in a tick where at least one of its bits
    // is newly down. From 0x002 to 0x042 the bit 0x040 is new, so auto-key fires again; 0x042 from
    // nothing raises two bits but fires once. 0x3DE is all eight bits without the view bits 0x001
    // and 0x020.
    const Case cases[] = {
        {"held over three ticks fires once", {0x002, 0x002, 0x002}, 1, 0, 0, 0},
        {"release and press again fires again", {0x002, 0x000, 0x002}, 2, 0, 0, 0},
        {"both bits of one function in one tick", {0x042}, 1, 0, 0, 0},
        {"second bit rising while the first is held", {0x002, 0x042}, 2, 0, 0, 0},
        {"second bit of auto-key", {0x040}, 1, 0, 0, 0},
        {"second bit of set key", {0x080}, 0, 1, 0, 0},
        {"first bits of the steps", {0x008, 0x018}, 0, 0, 1, 1},
        {"second bit of step back", {0x100}, 0, 0, 1, 0},
        {"second bit of step forward", {0x200}, 0, 0, 0, 1},
        {"step back and forward, both bits", {0x108, 0x210}, 0, 0, 1, 1},
        {"release alone fires nothing", {0x01E, 0x000}, 1, 1, 1, 1},
        {"every function in one tick", {0x3DE}, 1, 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case ends with 0x002 down and the second begins with it; without this reset
        // that press would look held.
        util.padPrevState = JoyPadEvent{};
        {
            std::lock_guard<std::mutex> hold(util.padMutex);
            // Nothing in this test runs the queue, so the commands of one case would be counted in
            // the next.
            util.padCommands.clear();
        }
        for (uint64_t b : c.ticks) Tick(Pad(kCentre, kCentre, kCentre, kCentre, b));
        EXPECT_EQ(CountQueued(PadCommand::Kind::RunScript, u"animButtonState=not animButtonState"),
                  c.autoKey);
        EXPECT_EQ(CountQueued(PadCommand::Kind::RunScript, u"max set key on selected"), c.setKey);
        int back = 0, forward = 0;
        for (const PadCommand& cmd : Queued()) {
            // CountQueued does not tell the two directions of a step apart, so they are counted
            // here.
            if (cmd.kind == PadCommand::Kind::StepTime) (cmd.forward ? forward : back)++;
        }
        EXPECT_EQ(back, c.back);
        EXPECT_EQ(forward, c.forward);
        EXPECT_EQ(util.padPrevState.buttons, c.ticks.back());
    }
}

// The tick only queues; the host sees nothing until the main thread runs the
// queue, and then in the order the tick produced the commands.
TEST_F(PadTest, QueuedCommandsRunInOrderOnTheMainThread) {
    host().SetTime(800, FALSE);
    // After SetTime, so that the test's own call is not among those counted.
    host().ResetCounters();
    const bool animate = host().Animate();
    Tick(Pad(kCentre, kCentre, kCentre, kCentre, 0x01E));  // auto-key, set key, back, forward

    EXPECT_EQ(host().ScriptRunCount(), 0);
    EXPECT_EQ(host().SetTimeCount(), 0);
    EXPECT_EQ(host().RedrawCount(), 0);
    ASSERT_EQ(Queued().size(), 4u);

    RunPadCommands(util);
    EXPECT_TRUE(Queued().empty());

    const std::vector<sim::ScriptRun> scripts = host().ScriptRuns();
    ASSERT_EQ(scripts.size(), 2u);
    EXPECT_EQ(scripts[0].text, "animButtonState=not animButtonState");
    EXPECT_EQ(scripts[1].text, "max set key on selected");
    EXPECT_TRUE(scripts[0].quiet);
    EXPECT_TRUE(scripts[1].quiet);
    // The script negates the state, so a single run must leave it flipped.
    EXPECT_NE(host().Animate(), animate);

    const std::vector<sim::SetTimeCall> times = host().SetTimeCalls();
    ASSERT_EQ(times.size(), 2u);
    // Steps start from the host's time when they run, not when they were queued: back from 800 by
    // one frame, then forward from there to 800 again.
    EXPECT_EQ(times[0].time, 800 - GetTicksPerFrame());
    EXPECT_FALSE(times[0].redraw);
    EXPECT_EQ(times[1].time, 800);
    EXPECT_FALSE(times[1].redraw);
    const std::vector<sim::RedrawCall> redraws = host().RedrawCalls();
    // Each step sets the time without a redraw and then asks for one itself, at the new time.
    ASSERT_EQ(redraws.size(), 2u);
    EXPECT_EQ(redraws[0].flags, REDRAW_END);
    EXPECT_EQ(redraws[0].time, 800 - GetTicksPerFrame());
    EXPECT_EQ(redraws[1].flags, REDRAW_END);
    EXPECT_EQ(redraws[1].time, 800);
}

TEST_F(PadTest, StepsInViewModeJumpBetweenKeys) {
    sim::SceneBuilder b;
    sim::Node* n = b.Bone("Keyed");
    // The keys lie on both sides of 800 and further off than a frame of 160 ticks, so a jump to
    // 480 or 1600 cannot be mistaken for a frame step to 640 or 960.
    n->Controller()->SetKey(480, Matrix3());
    n->Controller()->SetKey(1600, sim::Translation(Point3(1, 0, 0)));
    host().Select(n, false);

    struct Case {
        const char* name;
        TimeValue from;
        uint64_t buttons;
        bool trackBar;
        int wantSetTimes;
        TimeValue want;
    };
    const Case cases[] = {
        {"forward to the next key", 800, 0x001 | 0x010, true, 1, 1600},
        {"back to the previous key", 800, 0x020 | 0x008, true, 1, 480},
        {"model mode steps one frame", 800, 0x010, true, 1, 800 + 160},
        {"no track bar: nothing", 800, 0x001 | 0x010, false, 0, 800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host().SetTrackBarShown(c.trackBar);
        host().SetTime(c.from, FALSE);
        host().ResetCounters();
        // Needed for a fresh press in each case. The last two both use 0x010: if it still counted
        // as held, the case without a track bar would pass without a step ever being queued.
        util.padPrevState = JoyPadEvent{};
        Tick(Pad(kCentre, kCentre, kCentre, kCentre, c.buttons));
        RunPadCommands(util);
        EXPECT_EQ(host().SetTimeCount(), c.wantSetTimes);
        EXPECT_EQ(host().GetTime(), c.want);
        EXPECT_EQ(host().RedrawCount(), c.wantSetTimes);
    }
}

TEST_F(PadTest, ViewModeOrbitsTheActiveViewport) {
    // yaw = +1 (stick1X) + 32768/32767 (stick2X); pitch = -1 (stick1Y).
    const float yaw = static_cast<float>(2.0 * kFull) * 0.1f;
    // Here stick1Y keeps its sign: 0 gives -0.1, while in model mode the same stick gives +0.1
    // about x.
    const float pitch = -1.0f * 0.1f;
    const Point3 eye(5, -3, 2);
    struct Case {
        const char* name;
        Matrix3 start;  // the view's affine transform before the tick
    };
    Matrix3 turned;
    turned.SetRotate(AxisAngle(0.0f, 0.6f, 0.8f, 0.9));
    turned.SetRow(3, eye);
    const Case cases[] = {
        {"from a pure translation", TransMatrix(eye)},
        // Column 0 and row 0 of this view differ: the tilt's axis shows.
        {"from a turned view", turned},
    };
    sim::Viewport& view = host().GetViewport(host().ActiveViewport());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        view.SetAffineTM(c.start);
        // Read after the test's own SetAffineTM, so the increase of one below belongs to the orbit
        // alone.
        const int setsBefore = view.AffineSets();
        host().ResetCounters();
        {
            std::lock_guard<std::mutex> hold(util.padMutex);
            util.padCommands.clear();
        }

        Tick(Pad(0xFFFF, 0, 0xFFFF, kCentre, 0x001));
        // In the second case the view bit is already down in the previous event, and the orbit is
        // queued all the same: it follows the held bit, not a new press.
        ASSERT_EQ(CountQueued(PadCommand::Kind::OrbitView), 1);
        EXPECT_EQ(view.AffineSets(), setsBefore);  // the tick did not touch the host
        EXPECT_TRUE(util.rootRotation.IsIdentity());
        EXPECT_EQ(util.rootOffset, Point3());

        RunPadCommands(util);
        // Tilt about the view's column 0 first, then turn about z in the
        // view's own space; the translation row stays.
        const Point3 axis = c.start.GetColumn3(0);
        Matrix3 tilt;
        tilt.SetRotate(AxisAngle(axis.x, axis.y, axis.z, pitch));
        // The two turns stand on the left and carry no translation, so row 3 of the product is
        // still eye.
        const Matrix3 want = RotateZMatrix(yaw) * tilt * c.start;
        dvtest::ExpectMatrixNear(view.View(), want, kFloatNoise);
        EXPECT_EQ(view.AffineSets(), setsBefore + 1);
        const std::vector<sim::RedrawCall> redraws = host().RedrawCalls();
        ASSERT_EQ(redraws.size(), 1u);
        // The orbit redraws with REDRAW_NORMAL, the time steps with REDRAW_END; the failing host
        // further down relies on this difference.
        EXPECT_EQ(redraws[0].flags, REDRAW_NORMAL);
    }
}

// The orbited view is put back to a pure rotation with its translation row
// kept: rows that drifted from unit length and from each other (as products
// over many ticks make them) come out orthonormal.
TEST_F(PadTest, TheOrbitedViewIsAPureRotationAgain) {
    sim::Viewport& view = host().GetViewport(host().ActiveViewport());
    const Point3 eye(5, -3, 2);
    Matrix3 drifted;
    drifted.SetRotate(AxisAngle(0.0f, 0.6f, 0.8f, 0.9));
    drifted.SetRow(0, drifted.GetRow(0) * 1.5f);
    // Row 0 is already scaled here, so the two rows get a dot product of 1.5 * 0.15 = 0.225, and
    // row 1 a length of about 0.81.
    drifted.SetRow(1, drifted.GetRow(1) * 0.8f + drifted.GetRow(0) * 0.1f);
    drifted.SetRow(3, eye);
    view.SetAffineTM(drifted);

    Tick(Pad(0xFFFF, 0, kCentre, kCentre, 0x001));
    RunPadCommands(util);

    const Matrix3 m = view.View();
    for (int r = 0; r < 3; ++r) {
        SCOPED_TRACE("row " + std::to_string(r));
        EXPECT_NEAR(m.GetRow(r).Length(), 1.0f, dvtest::kFloatNoise);
        // The modulo pairs the rows 0-1, 1-2 and 2-0, so each pair is checked once.
        EXPECT_NEAR(DotProd(m.GetRow(r), m.GetRow((r + 1) % 3)), 0.0f, dvtest::kFloatNoise);
    }
    // Unit rows at right angles could also be a mirroring, with determinant -1; the sign rules
    // that out.
    EXPECT_GT(m.Determinant(), 0.0f);
    dvtest::ExpectPointNear(m.GetRow(3), eye);
    EXPECT_FALSE(m.Equals(drifted, 1e-3f)) << "the view was orbited";
}

TEST_F(PadTest, OrbitSkipsADeadViewportAndCentredSticks) {
    sim::Viewport& view = host().GetViewport(host().ActiveViewport());
    const Matrix3 before = view.View();
    host().ResetCounters();

    // Exactly 2048 off centre on each side is still dead, so there is nothing to queue although
    // the view bit is held.
    Tick(Pad(kCentre + 2048, kCentre - 2048, kCentre, kCentre, 0x020));  // within the dead zone
    EXPECT_EQ(CountQueued(PadCommand::Kind::OrbitView), 0);

    view.SetAlive(false);
    EXPECT_EQ(GetActiveView(), nullptr);
    // The tick does not ask the host about the viewport, so the orbit is queued even for a dead
    // one. It is dropped when the main thread runs it: no change of the view and no redraw.
    Tick(Pad(0, 0, 0, 0, 0x020));
    ASSERT_EQ(CountQueued(PadCommand::Kind::OrbitView), 1);
    RunPadCommands(util);
    EXPECT_EQ(view.View(), before);
    EXPECT_EQ(host().RedrawCount(), 0);

    view.SetAlive(true);
    EXPECT_EQ(GetActiveView(), static_cast<ViewExp*>(&view));
}

// The host's interface with a redraw that fails the way a host error does;
// everything else goes to the stand-in host.
class FailingRedrawHost : public Interface {
  public:
    // Keeps only a reference, so the wrapped host has to outlive this object.
    explicit FailingRedrawHost(Interface& host) : host_(host) {}
    INode* GetRootNode() override { return host_.GetRootNode(); }
    HWND GetMAXHWnd() override { return host_.GetMAXHWnd(); }
    TimeValue GetTime() override { return host_.GetTime(); }
    void SetTime(TimeValue t, BOOL redraw) override { host_.SetTime(t, redraw); }
    void RedrawViews(TimeValue t, DWORD flags, ReferenceTarget* change) override {
        // Picks out the orbit's redraw by its flag; redraws with REDRAW_END pass through, so a
        // time step after the failure can still be observed.
        if (flags == REDRAW_NORMAL) throw std::runtime_error("redraw failed");
        host_.RedrawViews(t, flags, change);
    }
    ViewExp& GetActiveViewExp() override { return host_.GetActiveViewExp(); }
    ITrackBar* GetTrackBar() override { return host_.GetTrackBar(); }
    HWND AddRollupPage(HINSTANCE h, int id, DLGPROC proc, const MCHAR* title, LPARAM param,
                       DWORD flags, int category) override {
        return host_.AddRollupPage(h, id, proc, title, param, flags, category);
    }
    void DeleteRollupPage(HWND page) override { host_.DeleteRollupPage(page); }
    void PumpMessages() override { host_.PumpMessages(); }

  private:
    Interface& host_;
};

TEST_F(PadTest, AHostErrorAroundTheViewChangeIsDroppedAndTheQueueGoesOn) {
    FailingRedrawHost failing(host());
    // The commands reach the host through util.ip, so replacing it is enough to make the orbit's
    // redraw throw.
    util.ip = &failing;
    sim::Viewport& view = host().GetViewport(host().ActiveViewport());
    const int setsBefore = view.AffineSets();
    host().SetTime(800, FALSE);
    // Orbit (its redraw throws), then a step forward in the same tick.
    Tick(Pad(0, kCentre, kCentre, kCentre, 0x001 | 0x010));
    // The orbit comes first, so the step is behind the command that throws.
    ASSERT_EQ(Queued().size(), 2u);

    EXPECT_NO_THROW(RunPadCommands(util));

    // The view is changed before its redraw is asked for, so the change stays although the redraw
    // failed.
    EXPECT_EQ(view.AffineSets(), setsBefore + 1);
    EXPECT_EQ(host().GetTime(), 800);  // view mode: no keys, so the time stays
    const std::vector<sim::RedrawCall> redraws = host().RedrawCalls();
    ASSERT_FALSE(redraws.empty());
    // The throwing redraw never reached the real host. A recorded REDRAW_END shows that the step
    // after it ran, even though the time did not move.
    EXPECT_EQ(redraws.back().flags, REDRAW_END);
    EXPECT_TRUE(Queued().empty());
    // failing is a local and theUtil outlives it, so the pointer is put back before the test
    // returns.
    util.ip = GetCOREInterface();
}

}  // namespace
