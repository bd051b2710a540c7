// The session scripts of tests/scripts/ that show how a running capture
// writes the scene, run again on the manual clock (every tick followed by its
// own turn of the capture loop, the same run every time) and judged where a
// script's expectation steps cannot say it: by the transforms in poses.csv
// and the captures in session.json, read here with a parser of our own.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/tolerances.h"
#include "tests/integration/sim_run.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::string kScripts = DV_SOURCE_ROOT "/tests/scripts/";

// One row of poses.csv: a node's world matrix at one key, rows 0 to 2 the
// axes (scale included) and row 3 the position.
struct PoseRow {
    int key = 0;
    std::string node;
    double m[4][3] = {};
};

std::vector<PoseRow> ReadPoses(const fs::path& csv) {
    std::vector<PoseRow> out;
    std::ifstream in(csv);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::stringstream s(line);
        for (std::string cell; std::getline(s, cell, ',');) cells.push_back(cell);
        if (cells.size() != 16) {
            ADD_FAILURE() << "poses.csv: bad row " << line;
            continue;
        }
        PoseRow r;
        r.key = std::stoi(cells[0]);
        r.node = cells[3];
        for (int i = 0; i < 12; ++i) r.m[i / 3][i % 3] = std::stod(cells[4 + i]);
        out.push_back(r);
    }
    return out;
}

// The rows of one node name at one key, in the file's order (the scene's
// walk order, so the first skeleton comes before one imported after it).
std::vector<PoseRow> RowsOf(const std::vector<PoseRow>& rows, int key, const std::string& node) {
    std::vector<PoseRow> out;
    for (const PoseRow& r : rows)
        if (r.key == key && r.node == node) out.push_back(r);
    return out;
}

double Length(const double (&row)[3]) {
    return std::sqrt(row[0] * row[0] + row[1] * row[1] + row[2] * row[2]);
}

using Matrix = std::array<std::array<double, 3>, 3>;

// The rotation part of a world matrix: its axis rows made unit length.
Matrix RotationOf(const PoseRow& r) {
    Matrix out{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) out[i][j] = r.m[i][j] / Length(r.m[i]);
    return out;
}

// D with after = before x D for row vectors: the turn the node took in world
// axes. D = transpose(before) x after, as before is a rotation.
Matrix TurnBetween(const Matrix& before, const Matrix& after) {
    Matrix d{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) d[i][j] += before[k][i] * after[k][j];
    return d;
}

// World matrices down a skeleton, as poses.csv holds them.
constexpr double kTolerance = dvtest::kChainNoise;

class CaptureScripts : public simrun::SimRun {
  protected:
    // Runs tests/scripts/NAME.session on the manual clock into res/ and
    // reads what it left; false (with the failure reported) when the script
    // did not end with exit 0.
    bool Run(const std::string& name) {
        const fs::path res = dir_ / name;
        const simrun::Outcome r =
            Sim({"run", kScripts + name + ".session", "--out", res.string(), "--manual-clock"});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        session = Json::parse(simrun::ReadAll(res / "session.json"), nullptr, false);
        EXPECT_FALSE(session.is_discarded()) << "session.json is not JSON";
        poses = ReadPoses(res / "poses.csv");
        return r.exitCode == 0 && !session.is_discarded();
    }

    Json session;
    std::vector<PoseRow> poses;
};

TEST_F(CaptureScripts, AnUnevenlyScaledBoneKeepsItsTransformWhileAPoseIsAppliedAgain) {
    ASSERT_TRUE(Run("scaled-bone-keeps-its-scale"));
    // Keys: 0 set up, 1 the first pose, 2 to 4 while the stick moves the
    // hips, 5 released.
    const double scale[3] = {2, 3, 4};
    std::vector<PoseRow> arm;
    for (int key = 0; key <= 5; ++key) {
        const std::vector<PoseRow> at = RowsOf(poses, key, "LeftForeArm");
        ASSERT_EQ(at.size(), 1u) << "key " << key;
        arm.push_back(at[0]);
        for (int row = 0; row < 3; ++row)
            EXPECT_NEAR(Length(at[0].m[row]), scale[row], kTolerance)
                << "key " << key << ", axis " << row;
    }
    // From the first pose on, the device's pose does not change: every
    // application leaves the bone's axes as the first one did.
    for (int key = 2; key <= 5; ++key)
        for (int row = 0; row < 3; ++row)
            for (int col = 0; col < 3; ++col)
                EXPECT_NEAR(arm[key].m[row][col], arm[1].m[row][col], kTolerance)
                    << "key " << key << ", [" << row << "][" << col << "]";
    // The pose was applied again between those keys: the held stick moved
    // the hips at every tick, and a capture applies only what it redraws.
    double hipsX[6];
    for (int key = 1; key <= 5; ++key) {
        const std::vector<PoseRow> at = RowsOf(poses, key, "Hips");
        ASSERT_EQ(at.size(), 1u) << "key " << key;
        hipsX[key] = at[0].m[3][0];
    }
    EXPECT_GT(hipsX[3], hipsX[2] + 1);
    EXPECT_GT(hipsX[4], hipsX[3] + 1);
    ASSERT_EQ(session["captures"].size(), 1u);
    EXPECT_GE(session["captures"][0]["applies"].get<int>(), 6);
}

TEST_F(CaptureScripts, StickOneTurnsTwoSkeletonsAlikeAboutTheUpAxis) {
    ASSERT_TRUE(Run("stick-turns-two-skeletons-alike"));
    // Keys: 0 before the turn, 1 after it. Every node name is there twice,
    // the mapped skeleton's first.
    const std::vector<PoseRow> hips = RowsOf(poses, 0, "Hips");
    ASSERT_EQ(hips.size(), 2u);
    const Matrix turn = TurnBetween(RotationOf(hips[0]), RotationOf(RowsOf(poses, 1, "Hips")[0]));
    // About z, the host's up axis: z stays where it is.
    EXPECT_NEAR(turn[2][2], 1, kTolerance);
    EXPECT_NEAR(turn[0][2], 0, kTolerance);
    EXPECT_NEAR(turn[1][2], 0, kTolerance);
    // By whole ticks of a stick at its end: 0.1 x 32768/32767 radians each.
    const double perTick = 0.1 * 32768.0 / 32767.0;
    const double ticks = std::atan2(turn[0][1], turn[0][0]) / perTick;
    EXPECT_GE(ticks, 0.99);
    EXPECT_NEAR(ticks * perTick, std::round(ticks) * perTick, kTolerance);

    // Every bone of both skeletons took that same turn in world axes.
    std::map<std::string, std::size_t> seen;
    for (const PoseRow& before : poses) {
        if (before.key != 0) continue;
        const std::size_t which = seen[before.node]++;
        const std::vector<PoseRow> after = RowsOf(poses, 1, before.node);
        ASSERT_EQ(after.size(), 2u) << before.node;
        ASSERT_LT(which, 2u) << before.node;
        dvtest::ExpectGridNear(
            TurnBetween(RotationOf(before), RotationOf(after[which])), turn, 3, 3, kTolerance,
            before.node + (which == 0 ? " (first skeleton)" : " (second skeleton)"));
    }
    EXPECT_EQ(seen.size(), 21u);  // the humanoid's bones, each twice
}

}  // namespace
