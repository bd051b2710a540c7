// The script subset: valid forms, errors, quiet and not.
#include <gtest/gtest.h>

#include "scene_test_util.h"
#include "sim/host/script.h"
#include "sim/host/ui.h"

using namespace scene_test;
using sim::Node;

namespace {

// Several tests count message boxes from zero, so boxes left by an earlier test must be cleared
// before each one.
class ScriptSubset : public SceneFixture {
  protected:
    void SetUp() override { sim::ui::ClearMessageBoxes(); }
};

BOOL RunScript(const std::u16string& s, BOOL quiet) {
    return ExecuteMAXScriptScript(s.c_str(), quiet);
}

TEST_F(ScriptSubset, AnimButtonStateAssignments) {
    struct Row {
        const char16_t* script;
        bool before;
        bool after;
    };
    // Each row gives the script, the animate state before it and the state expected after. Nested
    // forms are worked from the inside out: not not not false goes true, false, true. In the last
    // row the first line sets true and the second negates it, so the final false shows that the
    // newline separates two statements and that the second reads what the first wrote.
    const Row rows[] = {
        {u"animButtonState=not animButtonState", false, true},
        {u"animButtonState=not animButtonState", true, false},
        {u"animButtonState = true", false, true},
        {u"animButtonState = false", true, false},
        {u"AnimButtonState = TRUE", false, true},  // case does not matter
        {u"animButtonState = not (not animButtonState)", true, true},
        {u"animButtonState = (animButtonState)", false, false},
        {u"animButtonState = not not not false", false, true},
        {u"  animButtonState=not animButtonState ;  ", false, true},
        {u"animButtonState = true\nanimButtonState = not animButtonState", true, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(sim::Utf8(r.script));
        // The start state is set for each row, so no row depends on the result of the one before.
        host().SetAnimate(r.before);
        EXPECT_EQ(RunScript(r.script, FALSE), TRUE);
        EXPECT_EQ(Animating() != FALSE, r.after);
    }
    EXPECT_TRUE(host().ScriptErrors().empty());
    EXPECT_TRUE(sim::ui::MessageBoxes().empty());
    // A run is counted per call, not per statement: the row with two statements adds one, and ten
    // rows give ten.
    EXPECT_EQ(host().ScriptRunCount(), static_cast<int>(std::size(rows)));
}

TEST_F(ScriptSubset, ErrorsChangeNothingAndShowABoxOnlyWhenNotQuiet) {
    const char16_t* bad[] = {
        u"animButtonState = maybe",
        u"animButtonState == true",
        u"animButtonState not animButtonState",
        u"animButtonState = (true",
        u"animButtonState = true)",
        u"animButtonState = not",
        u"animButtonState = true; bogus",  // whole script parsed first: nothing runs
        u"max set key on everything",
        u"max set key",
        u"max time sideways",
        u"max hold",
        u"sliderTime = 12x",
        u"sliderTime = f",
        u"sliderTime = 99999999999999f",
        u"print \"hello\"",
        u"animButtonState = true # comment",
        u"=",
    };
    int expectedBoxes = 0;
    int expectedErrors = 0;
    // The quiet pass must come first. The box list is not cleared between scripts, so the expected
    // count stays 0 through all 17 quiet scripts and then grows by one for each loud one.
    for (BOOL quiet : {TRUE, FALSE}) {
        for (const char16_t* s : bad) {
            SCOPED_TRACE(::testing::Message() << sim::Utf8(s) << (quiet ? " quiet" : " loud"));
            // Animate starts off so that a script which wrongly ran its valid first part, such as
            // the one ending in bogus, would show up as on.
            host().SetAnimate(false);
            // This also empties the error list, which is why exactly one error is expected after
            // each script although the boxes pile up.
            host().ResetCounters();
            EXPECT_EQ(RunScript(s, quiet), FALSE);
            EXPECT_FALSE(Animating());
            EXPECT_EQ(host().SetTimeCount(), 0);
            ++expectedErrors;
            if (!quiet) ++expectedBoxes;
            const auto errors = host().ScriptErrors();
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].text, sim::Utf8(s));
            // The message has to say where in the script the error is, not just what it is.
            EXPECT_NE(errors[0].message.find(" at "), std::string::npos) << errors[0].message;
            EXPECT_EQ(static_cast<int>(sim::ui::MessageBoxes().size()), expectedBoxes);
        }
    }
    const auto boxes = sim::ui::MessageBoxes();
    ASSERT_FALSE(boxes.empty());
    // The quiet scripts left no box, so the first box belongs to the first loud script, the one
    // with maybe.
    EXPECT_EQ(boxes[0].owner, sim::ui::MainWindow());
    EXPECT_EQ(boxes[0].caption, "Script Error");
    EXPECT_EQ(boxes[0].style, MB_OK | MB_ICONEXCLAMATION);
    EXPECT_NE(boxes[0].text.find("maybe"), std::string::npos) << boxes[0].text;
    (void)expectedErrors;
}

TEST_F(ScriptSubset, NullScriptIsAnErrorNotACrash) {
    // Quiet holds back only the box; the error is still recorded and the call still returns FALSE.
    EXPECT_EQ(ExecuteMAXScriptScript(nullptr, TRUE), FALSE);
    EXPECT_EQ(host().ScriptErrors().size(), 1u);
    EXPECT_TRUE(sim::ui::MessageBoxes().empty());
}

TEST_F(ScriptSubset, SetKeyOnSelectedKeysSelectedNodesAtCurrentTime) {
    Node* a = b.Bone("a", nullptr, sim::Translation(Point3(1, 0, 0)));
    Node* c = b.Bone("c", nullptr, sim::Translation(Point3(2, 0, 0)));
    Node* other = b.Bone("other");
    host().Select(a);
    host().Select(c);
    // The time is set before the script runs because the command takes no time of its own. With
    // 160 ticks to a frame, 480 is frame 3.
    host().SetTime(480, FALSE);
    ASSERT_EQ(RunScript(u"max set key on selected", TRUE), TRUE);
    for (Node* n : {a, c}) {
        SCOPED_TRACE(n->NameUtf8());
        ASSERT_EQ(n->Controller()->NumKeys(), 1);
        EXPECT_EQ(n->Controller()->Keys()[0].time, 480);
    }
    ExpectPointNear(a->Controller()->Keys()[0].value.GetTrans(), Point3(1, 0, 0));
    EXPECT_EQ(other->Controller()->NumKeys(), 0);
    EXPECT_FALSE(Animating()) << "keying does not need the animate mode";
    // The key holds the pose of that time: after moving, keys differ.
    a->SetNodeTM(800, sim::Translation(Point3(9, 0, 0)));  // keyed: a has keys now
    host().SetTime(800, FALSE);
    ASSERT_EQ(RunScript(u"max set key on selected", TRUE), TRUE);
    // The two keys are the ones at 480 and 800. The command meets a key already at 800 and must
    // not put a second one at the same time.
    EXPECT_EQ(a->Controller()->NumKeys(), 2);
    ExpectPointNear(a->GetNodeTM(800).GetTrans(), Point3(9, 0, 0));
}

TEST_F(ScriptSubset, TimeCommandsStepWithinTheRange) {
    host().SetAnimRange(Interval(0, 10 * 160));
    struct Row {
        const char16_t* script;
        TimeValue before;
        TimeValue after;
    };
    // A step is one frame of 160 ticks, held inside the range: 1550 forward gives 1600, not 1710,
    // and 100 back gives 0, not -60. Slider values count frames with or without the f, so 3 gives
    // 480. They are not held to the range, as -2f gives -320.
    const Row rows[] = {
        {u"max time forward", 0, 160},     {u"max time forward", 1600, 1600},  // at the end: stays
        {u"max time forward", 1550, 1600}, {u"max time back", 320, 160},
        {u"max time back", 0, 0},          {u"max time back", 100, 0},
        {u"max time start", 800, 0},       {u"max time end", 0, 1600},
        {u"sliderTime = 5f", 0, 800},      {u"sliderTime = 3", 0, 480},
        {u"sliderTime = -2f", 0, -320},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(sim::Utf8(r.script));
        host().SetTime(r.before, FALSE);
        // Reset after the start time is set, or that call would be counted along with the script's
        // own.
        host().ResetCounters();
        EXPECT_EQ(RunScript(r.script, TRUE), TRUE);
        EXPECT_EQ(host().GetTime(), r.after);
        // One call is expected even where the time stays the same, as with forward at the end of
        // the range.
        ASSERT_EQ(host().SetTimeCalls().size(), 1u);
        EXPECT_TRUE(host().SetTimeCalls()[0].redraw);
    }
}

TEST(ScriptTokens, TokenizerSplitsTheSubset) {
    using sim::script::TokenKind;
    // The word not comes out as a plain Name, so telling it from a variable is left to whoever
    // reads the tokens. A semicolon and a newline both give Separator, and the f of 12f becomes a
    // flag on the Integer instead of a token.
    const auto toks = sim::script::Tokenize("animButtonState=(not X); 12f 7\n-");
    const TokenKind kinds[] = {TokenKind::Name,      TokenKind::Equals,  TokenKind::LParen,
                               TokenKind::Name,      TokenKind::Name,    TokenKind::RParen,
                               TokenKind::Separator, TokenKind::Integer, TokenKind::Integer,
                               TokenKind::Separator, TokenKind::Minus,   TokenKind::End};
    ASSERT_EQ(toks.size(), std::size(kinds));
    for (std::size_t i = 0; i < toks.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(toks[i].kind, kinds[i]);
    }
    // Names are stored in lower case, which lets scripts be written in either case.
    EXPECT_EQ(toks[0].text, "animbuttonstate");
    EXPECT_EQ(toks[4].text, "x");
    EXPECT_EQ(toks[7].value, 12);
    EXPECT_TRUE(toks[7].frameSuffix);
    EXPECT_FALSE(toks[8].frameSuffix);
    // Positions count characters from 0: the name fills 0 to 14, the equals sign is 15, the
    // parenthesis 16, so not starts at 17.
    EXPECT_EQ(toks[3].pos, 17u);
    const auto bad = sim::script::Tokenize("max $");
    // A bad character ends the list with Invalid in the place where End would be.
    EXPECT_EQ(bad.back().kind, TokenKind::Invalid);
    EXPECT_EQ(bad.back().pos, 4u);
}

}  // namespace
