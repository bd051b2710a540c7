// The pad's event stack.
#include "sim/dvpdk/pad.h"

#include <cstring>

#include "sim/dvpdk/codes.h"
#include "tests/dvpdk/dvpdk_test_util.h"

using namespace simdv;

namespace {

// Each field gets its own offset from n, so swapped out parameters show up: Event(2) has value0 2,
// value1 3, stick1X 102 and stick2Y 402.
JoyPadEvent Event(uint32_t n) {
    JoyPadEvent e{};
    e.value0 = n;
    e.value1 = n + 1;
    e.stick1X = static_cast<uint16_t>(100 + n);
    e.stick1Y = static_cast<uint16_t>(200 + n);
    e.stick2X = static_cast<uint16_t>(300 + n);
    e.stick2Y = static_cast<uint16_t>(400 + n);
    e.buttons = 0x200u | n;
    e.value2 = 0x1122334455667788ull + n;
    return e;
}

// Reads event index through the eight out fields into a record.
DvPdkResult Read(int32_t index, JoyPadEvent* e) {
    return DvPdkGetJoyPadPostEventStack(index, &e->value0, &e->value1, &e->stick1X, &e->stick1Y,
                                        &e->stick2X, &e->stick2Y, &e->buttons, &e->value2);
}

bool Same(const JoyPadEvent& a, const JoyPadEvent& b) {
    // This compares raw bytes, any padding included, so records must start zeroed with {} or equal
    // events could differ.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

class PadTest : public dvtest::LibraryTest {
  protected:
    int32_t Count() {
        // No count can be -1, so a call that fails to write n is not mistaken for an empty stack.
        int32_t n = -1;
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(DvPdkGetJoyPadPostEventStackCount(&n), DVPDK_OK);
        return n;
    }
    int module = 0;
};

TEST_F(PadTest, EventsAreQueuedOnlyWhileThePadIsInitialised) {
    int32_t n = -1;
    EXPECT_EQ(DvPdkGetJoyPadPostEventStackCount(&n), kErrPadNotActive);
    EXPECT_EQ(n, -1);
    EXPECT_FALSE(PushPadEvent(Event(1)));
    EXPECT_EQ(DvPdkJoyPadInitialize(nullptr), kErrBadArgument);
    ASSERT_EQ(DvPdkJoyPadInitialize(&module), DVPDK_OK);
    EXPECT_EQ(PadModule(), &module);
    EXPECT_EQ(Count(), 0);  // the event pushed before was dropped
    ASSERT_TRUE(PushPadEvent(Event(2)));
    EXPECT_EQ(Count(), 1);
    ASSERT_EQ(DvPdkJoyPadTerminate(), DVPDK_OK);
    EXPECT_FALSE(PushPadEvent(Event(3)));
    ASSERT_EQ(DvPdkJoyPadInitialize(&module), DVPDK_OK);
    // Event 2 was still queued at termination and event 3 was refused after it, so zero here shows
    // that neither carries over into a new session.
    EXPECT_EQ(Count(), 0);
}

TEST_F(PadTest, ReadingKeepsEventsAndTheNewestIsLast) {
    ASSERT_EQ(DvPdkJoyPadInitialize(&module), DVPDK_OK);
    for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(PushPadEvent(Event(i)));
    // A read that consumed events would make the second pass fail at its count.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        ASSERT_EQ(Count(), 3);
        for (int32_t i = 0; i < 3; ++i) {
            JoyPadEvent e{};
            ASSERT_EQ(Read(i, &e), DVPDK_OK);
            EXPECT_TRUE(Same(e, Event(static_cast<uint32_t>(i)))) << "index " << i;
        }
    }
    // Nonzero fields make even a partial write by a refused read visible.
    JoyPadEvent untouched = Event(99), e = untouched;
    EXPECT_EQ(Read(3, &e), kErrBadArgument);
    EXPECT_EQ(Read(-1, &e), kErrBadArgument);
    EXPECT_TRUE(Same(e, untouched));
    // Index 0 is valid here, so the null pointer alone causes the refusal.
    EXPECT_EQ(DvPdkGetJoyPadPostEventStack(0, nullptr, &e.value1, &e.stick1X, &e.stick1Y,
                                           &e.stick2X, &e.stick2Y, &e.buttons, &e.value2),
              kErrBadArgument);
}

TEST_F(PadTest, TheStackKeepsTheLastEvents) {
    ASSERT_EQ(DvPdkJoyPadInitialize(&module), DVPDK_OK);
    // Ten more than fit: pushes still succeed when full, Event(0) to Event(9) drop out, and index
    // 0 then holds Event(10).
    const uint32_t pushed = kPadStackDepth + 10;
    for (uint32_t i = 0; i < pushed; ++i) ASSERT_TRUE(PushPadEvent(Event(i)));
    ASSERT_EQ(Count(), kPadStackDepth);
    JoyPadEvent first{}, last{};
    ASSERT_EQ(Read(0, &first), DVPDK_OK);
    ASSERT_EQ(Read(kPadStackDepth - 1, &last), DVPDK_OK);
    EXPECT_TRUE(Same(first, Event(10)));
    EXPECT_TRUE(Same(last, Event(pushed - 1)));
}

}  // namespace
