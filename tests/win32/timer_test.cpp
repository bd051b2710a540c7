// The multimedia timer on the manual clock: tick times, ordering, one timer
// thread, and the kill guarantees.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "host/win32.h"
#include "sim/win32/win32_control.h"
#include "tests/win32/gate.h"

namespace {

using testgate::Gate;

struct Record {
    std::mutex m;
    std::vector<std::pair<UINT, std::uint64_t>> fires;  // (id, time)
    std::vector<std::thread::id> threads;
    std::atomic<int> inside{0};
    std::atomic<int> maxInside{0};
};

void RecordTick(UINT id, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
    auto* r = reinterpret_cast<Record*>(user);
    int now = ++r->inside;
    int seen = r->maxInside.load();
    while (now > seen && !r->maxInside.compare_exchange_weak(seen, now)) {
    }
    {
        std::lock_guard<std::mutex> hold(r->m);
        r->fires.emplace_back(id, sim::win32::NowMs());
        r->threads.push_back(std::this_thread::get_id());
    }
    --r->inside;
}

class TimerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::win32::Reset();
        sim::win32::SetClockMode(sim::win32::ClockMode::Manual);
    }
    void TearDown() override { sim::win32::Reset(); }
};

TEST_F(TimerTest, TicksFallDueByPeriodAndAdvanceWaitsForThem) {
    struct Case {
        const char* name;
        UINT delay;
        UINT flags;
        std::vector<std::uint32_t> advances;
        std::vector<std::uint64_t> expectedTimes;
    };
    const Case cases[] = {
        {"periodic, not yet due", 50, TIME_PERIODIC, {49}, {}},
        {"periodic, exactly due", 50, TIME_PERIODIC, {49, 1}, {50}},
        {"periodic, several per advance", 50, TIME_PERIODIC, {49, 1, 175}, {50, 100, 150, 200}},
        {"periodic, 1 ms", 1, TIME_PERIODIC, {3}, {1, 2, 3}},
        {"one-shot fires once", 30, TIME_ONESHOT, {100, 100}, {30}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::win32::Reset();
        sim::win32::SetClockMode(sim::win32::ClockMode::Manual);
        Record r;
        UINT id = timeSetEvent(c.delay, 0, RecordTick, reinterpret_cast<DWORD_PTR>(&r), c.flags);
        ASSERT_NE(id, 0u);
        std::uint64_t ran = 0;
        for (std::uint32_t ms : c.advances) ran += sim::win32::AdvanceClock(ms);
        // AdvanceClock returned, so every due callback has completed.
        std::vector<std::uint64_t> times;
        for (auto& [fid, t] : r.fires) {
            EXPECT_EQ(fid, id);
            times.push_back(t);
        }
        EXPECT_EQ(times, c.expectedTimes);
        EXPECT_EQ(ran, c.expectedTimes.size());
        if (c.flags == TIME_PERIODIC) timeKillEvent(id);
    }
}

TEST_F(TimerTest, TimersShareOneThreadInDueOrderWithoutOverlap) {
    Record r;
    auto user = reinterpret_cast<DWORD_PTR>(&r);
    UINT a = timeSetEvent(30, 0, RecordTick, user, TIME_PERIODIC);
    UINT b = timeSetEvent(20, 0, RecordTick, user, TIME_PERIODIC);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_EQ(sim::win32::AdvanceClock(60), 5u);
    std::vector<std::pair<UINT, std::uint64_t>> expected = {
        {b, 20}, {a, 30}, {b, 40}, {a, 60}, {b, 60}};  // a tie goes to the older timer
    EXPECT_EQ(r.fires, expected);
    ASSERT_FALSE(r.threads.empty());
    for (std::thread::id t : r.threads) EXPECT_EQ(t, r.threads.front());
    EXPECT_NE(r.threads.front(), std::this_thread::get_id());
    EXPECT_EQ(r.maxInside.load(), 1);
    EXPECT_EQ(timeKillEvent(a), TIMERR_NOERROR);
    EXPECT_EQ(timeKillEvent(b), TIMERR_NOERROR);
    EXPECT_EQ(sim::win32::AdvanceClock(100), 0u);
}

struct Blocking {
    Gate entered;
    Gate release;
    std::atomic<bool> finished{false};
    std::atomic<int> calls{0};
};

void BlockingTick(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
    auto* b = reinterpret_cast<Blocking*>(user);
    ++b->calls;
    b->entered.Open();
    b->release.Wait();
    b->finished = true;
}

TEST_F(TimerTest, KillFromAnotherThreadWaitsForTheRunningCallback) {
    Blocking b;
    UINT id = timeSetEvent(50, 0, BlockingTick, reinterpret_cast<DWORD_PTR>(&b), TIME_PERIODIC);
    ASSERT_NE(id, 0u);
    std::thread advancer([] { sim::win32::AdvanceClock(50); });
    b.entered.Wait();

    std::atomic<bool> killReturned{false};
    MMRESULT rc = 0;
    bool finishedWhenKillReturned = false;
    std::thread killer([&] {
        rc = timeKillEvent(id);
        finishedWhenKillReturned = b.finished.load();
        killReturned = true;
    });
    // The kill has taken the timer out of service, yet must still be waiting.
    while (sim::win32::ActiveTimerCount() != 0) std::this_thread::yield();
    EXPECT_FALSE(killReturned.load());
    b.release.Open();
    killer.join();
    advancer.join();
    EXPECT_EQ(rc, TIMERR_NOERROR);
    EXPECT_TRUE(finishedWhenKillReturned);
    // None starts after the kill.
    EXPECT_EQ(sim::win32::AdvanceClock(500), 0u);
    EXPECT_EQ(b.calls.load(), 1);
    EXPECT_EQ(timeKillEvent(id), MMSYSERR_INVALPARAM);
}

struct KilledInside {
    UINT id = 0;
    Gate killed;
    Gate release;
    std::atomic<bool> finished{false};
};

void KillSelfThenBlock(UINT id, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
    auto* k = reinterpret_cast<KilledInside*>(user);
    timeKillEvent(id);
    k->killed.Open();
    k->release.Wait();
    k->finished = true;
}

// A timer that killed itself is still running its callback: a kill from
// another thread now refuses the id, yet must not return before that
// callback has ended.
TEST_F(TimerTest, SecondKillOfATimerKilledInsideItsCallbackStillWaits) {
    KilledInside k;
    k.id = timeSetEvent(50, 0, KillSelfThenBlock, reinterpret_cast<DWORD_PTR>(&k), TIME_PERIODIC);
    ASSERT_NE(k.id, 0u);
    std::thread advancer([] { sim::win32::AdvanceClock(50); });
    k.killed.Wait();

    std::atomic<bool> killReturned{false};
    MMRESULT rc = 0;
    bool finishedWhenKillReturned = false;
    std::thread killer([&] {
        rc = timeKillEvent(k.id);
        finishedWhenKillReturned = k.finished.load();
        killReturned = true;
    });
    // Give a kill that does not wait every chance to return early.
    for (int i = 0; i < 10000 && !killReturned.load(); ++i) std::this_thread::yield();
    EXPECT_FALSE(killReturned.load());
    k.release.Open();
    killer.join();
    advancer.join();
    EXPECT_EQ(rc, MMSYSERR_INVALPARAM);
    EXPECT_TRUE(finishedWhenKillReturned);
    EXPECT_EQ(sim::win32::ActiveTimerCount(), 0u);
}

struct SelfKill {
    UINT id = 0;
    UINT other = 0;
    int calls = 0;
    int killAt = 2;
    MMRESULT selfRc = 99;
    MMRESULT otherRc = 99;
    MMRESULT againRc = 99;
    std::uint64_t advanceInside = 99;
};

void SelfKillTick(UINT id, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
    auto* s = reinterpret_cast<SelfKill*>(user);
    ++s->calls;
    if (s->calls == s->killAt) {
        // Must neither deadlock nor run callbacks re-entrantly.
        s->advanceInside = sim::win32::AdvanceClock(1000);
        s->selfRc = timeKillEvent(id);
        s->againRc = timeKillEvent(id);
        if (s->other != 0) s->otherRc = timeKillEvent(s->other);
    }
}

void CountTick(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
    ++*reinterpret_cast<std::atomic<int>*>(user);
}

TEST_F(TimerTest, KillFromInsideACallbackStopsItAndAnotherDueTimer) {
    SelfKill s;
    std::atomic<int> otherCalls{0};
    s.id = timeSetEvent(10, 0, SelfKillTick, reinterpret_cast<DWORD_PTR>(&s), TIME_PERIODIC);
    // Due at 20 too, after the first timer: killed before it starts.
    s.other =
        timeSetEvent(20, 0, CountTick, reinterpret_cast<DWORD_PTR>(&otherCalls), TIME_PERIODIC);
    ASSERT_NE(s.id, 0u);
    ASSERT_NE(s.other, 0u);
    EXPECT_EQ(sim::win32::AdvanceClock(500), 2u);
    EXPECT_EQ(s.calls, 2);
    EXPECT_EQ(otherCalls.load(), 0);
    EXPECT_EQ(s.advanceInside, 0u);
    EXPECT_EQ(s.selfRc, TIMERR_NOERROR);
    EXPECT_EQ(s.againRc, MMSYSERR_INVALPARAM);
    EXPECT_EQ(s.otherRc, TIMERR_NOERROR);
    EXPECT_EQ(sim::win32::ActiveTimerCount(), 0u);
    EXPECT_EQ(timeKillEvent(s.id), MMSYSERR_INVALPARAM);
}

TEST_F(TimerTest, IdsStartAtOneAndInvalidIdsAreRefused) {
    std::atomic<int> calls{0};
    auto user = reinterpret_cast<DWORD_PTR>(&calls);
    UINT first = timeSetEvent(10, 0, CountTick, user, TIME_PERIODIC);
    UINT second = timeSetEvent(10, 0, CountTick, user, TIME_ONESHOT);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    EXPECT_EQ(sim::win32::ActiveTimerCount(), 2u);
    sim::win32::AdvanceClock(10);  // the one-shot timer is done and gone
    EXPECT_EQ(sim::win32::ActiveTimerCount(), 1u);
    EXPECT_EQ(timeKillEvent(first), TIMERR_NOERROR);

    struct Case {
        const char* name;
        UINT id;
    };
    const Case kills[] = {
        {"zero", 0}, {"never made", 12345}, {"already killed", first}, {"one-shot done", second}};
    for (const Case& c : kills) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(timeKillEvent(c.id), MMSYSERR_INVALPARAM);
    }

    struct Make {
        const char* name;
        UINT delay;
        LPTIMECALLBACK cb;
        UINT flags;
    };
    const Make makes[] = {
        {"no callback", 10, nullptr, TIME_PERIODIC},
        {"zero delay", 0, CountTick, TIME_PERIODIC},
        {"delay too long", 2000000, CountTick, TIME_PERIODIC},
        {"event-signalling flags", 10, CountTick, TIME_PERIODIC | 0x10},
    };
    for (const Make& m : makes) {
        SCOPED_TRACE(m.name);
        EXPECT_EQ(timeSetEvent(m.delay, 0, m.cb, user, m.flags), 0u);
    }
    EXPECT_EQ(sim::win32::ActiveTimerCount(), 0u);
    EXPECT_EQ(sim::win32::AdvanceClock(100), 0u);
    EXPECT_EQ(calls.load(), 2);  // one tick of each timer made above
}

TEST_F(TimerTest, ResetKillsEveryTimerAndRestartsTheClock) {
    std::atomic<int> calls{0};
    timeSetEvent(10, 0, CountTick, reinterpret_cast<DWORD_PTR>(&calls), TIME_PERIODIC);
    sim::win32::AdvanceClock(25);
    EXPECT_EQ(sim::win32::NowMs(), 25u);
    sim::win32::Reset();
    EXPECT_EQ(sim::win32::ActiveTimerCount(), 0u);
    EXPECT_EQ(sim::win32::TimerCallbackCount(), 0u);
    sim::win32::SetClockMode(sim::win32::ClockMode::Manual);
    EXPECT_LT(sim::win32::NowMs(), 25u);  // back near zero (real time ran briefly)
    EXPECT_EQ(sim::win32::AdvanceClock(100), 0u);
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(timeSetEvent(10, 0, CountTick, reinterpret_cast<DWORD_PTR>(&calls), TIME_ONESHOT),
              1u);
}

TEST_F(TimerTest, ScriptedCreationFailuresAnswerZeroThenTimersAreMadeAgain) {
    std::atomic<int> calls{0};
    const auto make = [&] {
        return timeSetEvent(10, 0, CountTick, reinterpret_cast<DWORD_PTR>(&calls), TIME_PERIODIC);
    };
    sim::win32::FailTimerCreation(2);
    EXPECT_EQ(make(), 0u);
    EXPECT_EQ(make(), 0u);
    EXPECT_EQ(sim::win32::ActiveTimerCount(), 0u);
    EXPECT_NE(make(), 0u);  // the third is made
    sim::win32::AdvanceClock(10);
    EXPECT_EQ(calls.load(), 1);
    // Clearing and Reset both drop what is left.
    sim::win32::FailTimerCreation(5);
    sim::win32::FailTimerCreation(0);
    EXPECT_NE(make(), 0u);
    sim::win32::FailTimerCreation(5);
    sim::win32::Reset();
    EXPECT_NE(make(), 0u);
}

}  // namespace
