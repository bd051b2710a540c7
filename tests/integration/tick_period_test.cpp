// Linux only: the Windows stand-in's test hook, DV_TEST_TIMER_PERIOD_MS, runs
// every timer of a process at a period other than the one the plug-in asks.
//
// `pose` keys each listed frame at the next tick the timer serves, so its
// keys are the frames they name whatever the period: the same poses.csv as
// on the plug-in's own period, each key one frame on the time slider, and
// the character on its motion at every key.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/common/tolerances.h"
#include "tests/integration/sim_run.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::string kWalk = DV_SOURCE_ROOT "/examples/walk.bvh";

class TickPeriod : public simrun::SimRun {
  protected:
    void TearDown() override {
        unsetenv("DV_TEST_TIMER_PERIOD_MS");
        SimRun::TearDown();
    }

    // pose over frames 0 to 20, every 2nd, with the timer at periodMs (0: as
    // the plug-in asks) into out/; false when it did not end with exit 0.
    bool Pose(int periodMs, const std::string& out) {
        if (periodMs > 0)
            setenv("DV_TEST_TIMER_PERIOD_MS", std::to_string(periodMs).c_str(), 1);
        else
            unsetenv("DV_TEST_TIMER_PERIOD_MS");
        const simrun::Outcome r = Sim(
            {"pose", "--skeleton", kWalk, "--motion", kWalk, "--frames", "0:20:2", "--out", out});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        return r.exitCode == 0;
    }
};

TEST_F(TickPeriod, PoseKeysTheFramesItNamesOnAnyTimerPeriod) {
    ASSERT_TRUE(Pose(0, "asked"));
    const std::string asked = simrun::ReadAll(dir_ / "asked" / "poses.csv");
    ASSERT_FALSE(asked.empty());
    // Shorter and longer than the plug-in's period, and one that is no
    // divisor or multiple of it.
    for (int period : {20, 37, 70, 130}) {
        SCOPED_TRACE("timer period " + std::to_string(period) + " ms");
        const std::string out = "p" + std::to_string(period);
        ASSERT_TRUE(Pose(period, out));
        EXPECT_EQ(simrun::ReadAll(dir_ / out / "poses.csv"), asked);
        const Json session = Json::parse(simrun::ReadAll(dir_ / out / "session.json"));
        const Json& keys = session["keys"];
        ASSERT_EQ(keys.size(), 10u);
        for (std::size_t k = 0; k < keys.size(); ++k) {
            SCOPED_TRACE("key " + std::to_string(k));
            EXPECT_EQ(keys[k]["frame"], 2 * static_cast<int>(k));   // the frame it names
            EXPECT_EQ(keys[k]["time"], 160 * static_cast<int>(k));  // one frame on per key
            EXPECT_TRUE(keys[k]["applied"].get<bool>());
        }
        for (const Json& bone : session["poseErrors"]["bones"]) {
            SCOPED_TRACE(bone["joint"].get<std::string>());
            if (!bone["worstDirection"].is_null()) {
                EXPECT_LE(bone["worstDirection"].get<double>(), dvtest::kAngleDeg);
            }
            EXPECT_LE(bone["worstRule"].get<double>(), dvtest::kAngleDeg);
        }
    }
}

TEST_F(TickPeriod, TheManualClockMeetsEveryTickOfTheTimersOwnPeriod) {
    // 260 ms of script time in a capture: as many ticks as periods fit.
    std::ofstream(dir_ / "t.session") << "skeleton " << kWalk << "\nmotion " << kWalk
                                      << "\npage open\nclick \"Bone Settings...\"\n"
                                         "click \"Capture Start\"\nwait 260\nkey escape\n";
    struct Case {
        int period, ticks;
    };
    for (const Case c : {Case{130, 2}, Case{65, 4}, Case{20, 13}}) {
        SCOPED_TRACE("timer period " + std::to_string(c.period) + " ms");
        setenv("DV_TEST_TIMER_PERIOD_MS", std::to_string(c.period).c_str(), 1);
        const std::string out = "r" + std::to_string(c.period);
        const simrun::Outcome r = Sim({"run", "t.session", "--manual-clock", "--out", out});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        const Json session = Json::parse(simrun::ReadAll(dir_ / out / "session.json"));
        ASSERT_EQ(session["captures"].size(), 1u);
        EXPECT_EQ(session["captures"][0]["ticks"], c.ticks);
    }
}

}  // namespace
