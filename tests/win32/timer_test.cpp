// The multimedia timer on the manual clock: tick times, ordering, one timer
// thread, a clock that does not wait for its ticks, creation failures, and
// the kill guarantees with and without TIME_KILL_SYNCHRONOUS.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "host/win32.h"
#include "sim/win32/win32_control.h"
#include "tests/win32/gate.h"

namespace {

using testgate::Gate;

// User data for RecordTick: its address travels through timeSetEvent as a DWORD_PTR. The timer
// thread fills it while the test thread advances the clock, so the tests read the vectors only
// after AdvanceClockAndWait has returned.
struct Record {
    std::mutex m;
    // The manual clock starts where real time had got to since the reset.
    std::uint64_t start = sim::win32::NowMs();
    std::vector<std::pair<UINT, std::uint64_t>> fires;  // (id, time since start)
    std::vector<std::thread::id> threads;
    // Callbacks between entry and exit of RecordTick right now; maxInside keeps the highest value
    // reached, so 1 at the end means that no two overlapped.
    std::atomic<int> inside{0};
    std::atomic<int> maxInside{0};
};

// Counts itself in before taking the mutex, so that a second callback running at the same time
// shows in maxInside even if the lock then makes it wait.
void RecordTick(UINT id, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
    auto* r = reinterpret_cast<Record*>(user);
    int now = ++r->inside;
    int seen = r->maxInside.load();
    // Lock-free maximum: a failed exchange reloads `seen`, so the loop ends once this thread has
    // stored `now` or another has stored at least as much.
    while (now > seen && !r->maxInside.compare_exchange_weak(seen, now)) {
    }
    {
        std::lock_guard<std::mutex> hold(r->m);
        r->fires.emplace_back(id, sim::win32::NowMs() - r->start);
        r->threads.push_back(std::this_thread::get_id());
    }
    --r->inside;
}

// `user` must be the address of a std::atomic<int>, not of a Record: the cast cannot check it.
void CountTick(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
    ++*reinterpret_cast<std::atomic<int>*>(user);
}

// The timers and their clock are state shared by the whole process, so each test starts from a
// Reset. Reset also puts the clock back on real time, which is why the manual mode is set after
// it, here and in each test that resets again.
class TimerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::win32::Reset();
        sim::win32::SetClockMode(sim::win32::ClockMode::Manual);
    }
    void TearDown() override { sim::win32::Reset(); }
};

// Each case makes one timer and moves the clock by the listed steps, in milliseconds. For {49, 1,
// 175} the clock stands at 49, 50 and 225: nothing is due at first, then the tick at 50, then
// those at 100, 150 and 200, while 250 is not reached.
TEST_F(TimerTest, TicksFallDueByPeriod) {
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
        {"periodic, synchronous kill", 50, TIME_PERIODIC | TIME_KILL_SYNCHRONOUS, {100}, {50, 100}},
        {"one-shot fires once", 30, TIME_ONESHOT, {100, 100}, {30}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::win32::Reset();
        sim::win32::SetClockMode(sim::win32::ClockMode::Manual);
        // Made after the switch to the manual clock, because its `start` reads the clock on
        // construction: on real time the clock would move on before the timer is made and the
        // exact times would not match.
        Record r;
        UINT id = timeSetEvent(c.delay, 0, RecordTick, reinterpret_cast<DWORD_PTR>(&r), c.flags);
        ASSERT_NE(id, 0u);
        // Sum of the ticks that each advance reports, checked below against the number of
        // callbacks recorded.
        std::uint64_t ran = 0;
        for (std::uint32_t ms : c.advances) ran += sim::win32::AdvanceClockAndWait(ms);
        // Each callback read its own due time as the clock.
        std::vector<std::uint64_t> times;
        for (auto& [fid, t] : r.fires) {
            EXPECT_EQ(fid, id);
            times.push_back(t);
        }
        EXPECT_EQ(times, c.expectedTimes);
        EXPECT_EQ(ran, c.expectedTimes.size());
        // A one-shot timer is gone after its tick; a periodic one has to be killed before the
        // Record it points to goes out of scope.
        if ((c.flags & TIME_PERIODIC) != 0) timeKillEvent(id);
    }
}

TEST_F(TimerTest, AdvanceReturnsWithoutWaitingForTheTicksItMadeDue) {
    Gate release;
    std::atomic<int> gated{0};
    // The gate function runs ahead of each callback, on the thread that will call it. Blocking
    // here holds the tick before CountTick is entered, so `calls` stays 0 while a callback is
    // already in flight.
    sim::win32::SetCallbackGate([&](UINT) {
        ++gated;
        release.Wait();
    });
    std::atomic<int> calls{0};
    const std::uint64_t start = sim::win32::NowMs();
    UINT id = timeSetEvent(50, 0, CountTick, reinterpret_cast<DWORD_PTR>(&calls), TIME_PERIODIC);
    ASSERT_NE(id, 0u);
    // Two ticks fall due, at 50 and 100, and are counted although neither has run.
    EXPECT_EQ(sim::win32::AdvanceClock(100), 2u);  // returns while the first is held
    EXPECT_EQ(sim::win32::NowMs(), start + 100);
    EXPECT_EQ(calls.load(), 0);
    while (sim::win32::CallbacksInFlight() == 0) std::this_thread::yield();
    release.Open();
    sim::win32::WaitForTicks();
    EXPECT_EQ(calls.load(), 2);
    // The gate is passed once per tick, also by the second one, which finds it already open.
    EXPECT_EQ(gated.load(), 2);
    EXPECT_EQ(sim::win32::CallbacksInFlight(), 0u);
    EXPECT_EQ(timeKillEvent(id), TIMERR_NOERROR);
}

// With periods of 30 and 20, 60 ms hold two ticks of `a` and three of `b`, five in all. Both are
// due at 60, and `a` goes first because it was made first.
TEST_F(TimerTest, TimersShareOneThreadInDueOrderWithoutOverlap) {
    Record r;
    auto user = reinterpret_cast<DWORD_PTR>(&r);
    UINT a = timeSetEvent(30, 0, RecordTick, user, TIME_PERIODIC);
    UINT b = timeSetEvent(20, 0, RecordTick, user, TIME_PERIODIC);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_EQ(sim::win32::AdvanceClockAndWait(60), 5u);
    std::vector<std::pair<UINT, std::uint64_t>> expected = {
        {b, 20}, {a, 30}, {b, 40}, {a, 60}, {b, 60}};  // a tie goes to the older timer
    EXPECT_EQ(r.fires, expected);
    ASSERT_FALSE(r.threads.empty());
    for (std::thread::id t : r.threads) EXPECT_EQ(t, r.threads.front());
    // The callbacks come from a thread of the timer's own, not from the one that advances the
    // clock.
    EXPECT_NE(r.threads.front(), std::this_thread::get_id());
    EXPECT_EQ(r.maxInside.load(), 1);
    EXPECT_EQ(timeKillEvent(a), TIMERR_NOERROR);
    EXPECT_EQ(timeKillEvent(b), TIMERR_NOERROR);
    EXPECT_EQ(sim::win32::AdvanceClockAndWait(100), 0u);
}

// A callback that signals it runs and then waits to be let go.
struct Blocking {
    Gate entered;
    Gate release;
    std::atomic<bool> finished{false};
    std::atomic<int> calls{0};
};

// `calls` goes up before `entered` opens, so a test that got past entered.Wait() sees the count.
// `finished` is set last: a kill that returns while it is still false did not wait. Gates stay
// open, so only the first call can block.
void BlockingTick(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
    auto* b = reinterpret_cast<Blocking*>(user);
    ++b->calls;
    b->entered.Open();
    b->release.Wait();
    b->finished = true;
}

// Lets the held callback go after a while, so that a kill that wrongly
// returns early is seen returning before it finished.
std::thread ReleaseLater(Gate& g) {
    // The thread keeps a reference to the gate, so the caller has to join it before the gate is
    // destroyed.
    return std::thread([&g] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        g.Open();
    });
}

// Both rounds kill a timer from the test thread while its callback is blocked. With the flag the
// kill returns after `finished` is set and nothing is in flight; without it, it returns at once,
// with that callback still counted as running.
TEST_F(TimerTest, AKillFromAnotherThreadWaitsForARunningCallbackOnlyWhenSynchronous) {
    for (const bool sync : {false, true}) {
        SCOPED_TRACE(sync ? "synchronous" : "asynchronous");
        sim::win32::Reset();
        sim::win32::SetClockMode(sim::win32::ClockMode::Manual);
        Blocking b;
        const UINT flags = TIME_PERIODIC | (sync ? TIME_KILL_SYNCHRONOUS : 0);
        UINT id = timeSetEvent(50, 0, BlockingTick, reinterpret_cast<DWORD_PTR>(&b), flags);
        ASSERT_NE(id, 0u);
        EXPECT_EQ(sim::win32::AdvanceClock(50), 1u);
        // Makes sure that the kill meets a callback that has started, not one that is only due:
        // that case has a test of its own below.
        b.entered.Wait();
        std::thread releaser = ReleaseLater(b.release);

        EXPECT_EQ(timeKillEvent(id), TIMERR_NOERROR);
        // Without the flag the callback goes on after the kill returned.
        EXPECT_EQ(b.finished.load(), sync);
        EXPECT_EQ(sim::win32::CallbacksInFlight(), sync ? 0u : 1u);
        // After the join the gate is open, so the wait for the ticks that follows can end in the
        // asynchronous round too.
        releaser.join();
        sim::win32::WaitForTicks();
        EXPECT_TRUE(b.finished.load());
        // Either way none starts after the callback that ran.
        EXPECT_EQ(sim::win32::AdvanceClockAndWait(500), 0u);
        EXPECT_EQ(b.calls.load(), 1);
        EXPECT_EQ(timeKillEvent(id), MMSYSERR_INVALPARAM);
    }
}

// Timer `held` blocks the timer thread while timer `due` falls due behind
// it; then `due` is killed.
TEST_F(TimerTest, ADueCallbackStillStartsAfterAKillOnlyWithoutTheFlag) {
    for (const bool sync : {false, true}) {
        SCOPED_TRACE(sync ? "synchronous" : "asynchronous");
        sim::win32::Reset();
        sim::win32::SetClockMode(sim::win32::ClockMode::Manual);
        Blocking held;
        std::atomic<int> dueCalls{0};
        // Due at 10, ahead of the other timer's 20, so it takes the one timer thread first and
        // keeps it until released.
        UINT blocker =
            timeSetEvent(10, 0, BlockingTick, reinterpret_cast<DWORD_PTR>(&held), TIME_ONESHOT);
        UINT due = timeSetEvent(20, 0, CountTick, reinterpret_cast<DWORD_PTR>(&dueCalls),
                                TIME_PERIODIC | (sync ? TIME_KILL_SYNCHRONOUS : 0));
        ASSERT_NE(blocker, 0u);
        ASSERT_NE(due, 0u);
        EXPECT_EQ(sim::win32::AdvanceClock(20), 2u);
        held.entered.Wait();

        EXPECT_EQ(timeKillEvent(due), TIMERR_NOERROR);
        EXPECT_EQ(sim::win32::ActiveTimerCount(), 1u);  // the one-shot, still running
        // Without the flag the killed timer's due callback still counts beside the blocked one,
        // which makes 2; with the flag the kill has withdrawn it and only the blocked one is left.
        EXPECT_EQ(sim::win32::CallbacksInFlight(), sync ? 1u : 2u);
        held.release.Open();
        sim::win32::WaitForTicks();
        EXPECT_EQ(dueCalls.load(), sync ? 0 : 1);
        EXPECT_EQ(sim::win32::AdvanceClockAndWait(500), 0u);
        // Asked again after another 500 ms: the asynchronous kill leaves one owed callback, not a
        // timer that goes on ticking.
        EXPECT_EQ(dueCalls.load(), sync ? 0 : 1);
        EXPECT_EQ(sim::win32::CallbacksInFlight(), 0u);
    }
}

struct KilledInside {
    UINT id = 0;
    Gate killed;
    Gate release;
    std::atomic<bool> finished{false};
};

// Kills its own timer before opening `killed`, so a kill made by a thread that waited on that gate
// is certain to be the second. The kill in here must not wait for the running callback, which is
// this one, or it would never return.
void KillSelfThenBlock(UINT id, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
    auto* k = reinterpret_cast<KilledInside*>(user);
    timeKillEvent(id);
    k->killed.Open();
    k->release.Wait();
    k->finished = true;
}

// A synchronous timer that killed itself is still running its callback: a
// kill from another thread now refuses the id, yet must not return before
// that callback has ended.
TEST_F(TimerTest, SecondKillOfATimerKilledInsideItsCallbackStillWaitsWhenSynchronous) {
    KilledInside k;
    k.id = timeSetEvent(50, 0, KillSelfThenBlock, reinterpret_cast<DWORD_PTR>(&k),
                        TIME_PERIODIC | TIME_KILL_SYNCHRONOUS);
    ASSERT_NE(k.id, 0u);
    sim::win32::AdvanceClock(50);
    k.killed.Wait();
    std::thread releaser = ReleaseLater(k.release);
    EXPECT_EQ(timeKillEvent(k.id), MMSYSERR_INVALPARAM);
    // The gate opens about 100 ms after the releaser starts, so a kill that only refused the id
    // would get here with `finished` still false.
    EXPECT_TRUE(k.finished.load());
    releaser.join();
    EXPECT_EQ(sim::win32::ActiveTimerCount(), 0u);
}

// The result fields start at 99, which none of the checks expects, so a step that the callback
// never reached fails the test. Plain fields are enough: the timer thread writes them and the test
// reads them after waiting for the ticks.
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

// Acts on call number `killAt` only, so the timer is first seen ticking normally. The second kill
// of the same id shows that it is refused at once, even while the callback is still running.
void SelfKillTick(UINT id, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
    auto* s = reinterpret_cast<SelfKill*>(user);
    ++s->calls;
    if (s->calls == s->killAt) {
        // Must neither deadlock nor run callbacks re-entrantly.
        s->advanceInside = sim::win32::AdvanceClock(1000);
        s->selfRc = timeKillEvent(id);
        s->againRc = timeKillEvent(id);
        // 0 is no timer id, so it stands for no second timer to kill.
        if (s->other != 0) s->otherRc = timeKillEvent(s->other);
    }
}

// The first timer ticks at 10 and 20 and kills both timers in its second tick. The 500 ms would
// hold fifty of its periods, yet `calls` stays at 2.
TEST_F(TimerTest, AKillFromInsideACallbackReturnsAtOnce) {
    for (const bool sync : {false, true}) {
        SCOPED_TRACE(sync ? "synchronous" : "asynchronous");
        sim::win32::Reset();
        sim::win32::SetClockMode(sim::win32::ClockMode::Manual);
        const UINT flags = TIME_PERIODIC | (sync ? TIME_KILL_SYNCHRONOUS : 0);
        SelfKill s;
        std::atomic<int> otherCalls{0};
        s.id = timeSetEvent(10, 0, SelfKillTick, reinterpret_cast<DWORD_PTR>(&s), flags);
        // Due at 20 too, behind the first timer: killed from its callback
        // before it starts, so it still starts once only without the flag.
        s.other = timeSetEvent(20, 0, CountTick, reinterpret_cast<DWORD_PTR>(&otherCalls), flags);
        ASSERT_NE(s.id, 0u);
        ASSERT_NE(s.other, 0u);
        sim::win32::AdvanceClockAndWait(500);
        EXPECT_EQ(s.calls, 2);
        EXPECT_EQ(otherCalls.load(), sync ? 0 : 1);
        EXPECT_EQ(s.advanceInside, 0u);
        EXPECT_EQ(s.selfRc, TIMERR_NOERROR);
        EXPECT_EQ(s.againRc, MMSYSERR_INVALPARAM);
        EXPECT_EQ(s.otherRc, TIMERR_NOERROR);
        EXPECT_EQ(sim::win32::ActiveTimerCount(), 0u);
        EXPECT_EQ(timeKillEvent(s.id), MMSYSERR_INVALPARAM);
    }
}

// A refused creation answers 0, which is why valid ids start at 1. Both timers tick once at 10 ms;
// the periodic one is then killed, so that `first` and `second` are ids that were valid and no
// longer are.
TEST_F(TimerTest, IdsStartAtOneAndInvalidRequestsAreRefused) {
    std::atomic<int> calls{0};
    auto user = reinterpret_cast<DWORD_PTR>(&calls);
    UINT first = timeSetEvent(10, 0, CountTick, user, TIME_PERIODIC);
    UINT second = timeSetEvent(10, 0, CountTick, user, TIME_ONESHOT);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    EXPECT_EQ(sim::win32::ActiveTimerCount(), 2u);
    sim::win32::AdvanceClockAndWait(10);  // the one-shot timer is done and gone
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
    // Each row spoils one argument of a request that is otherwise like the accepted ones above, so
    // the refusal can only come from that argument.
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
    EXPECT_EQ(sim::win32::AdvanceClockAndWait(100), 0u);
    EXPECT_EQ(calls.load(), 2);  // one tick of each timer made above
}

TEST_F(TimerTest, CreationCanBeMadeToFailAGivenNumberOfTimes) {
    std::atomic<int> calls{0};
    auto user = reinterpret_cast<DWORD_PTR>(&calls);
    // Each attempt uses up one failure whatever its flags are, so the third one succeeds.
    sim::win32::FailTimerCreation(2);
    EXPECT_EQ(timeSetEvent(10, 0, CountTick, user, TIME_PERIODIC), 0u);
    EXPECT_EQ(timeSetEvent(10, 0, CountTick, user, TIME_PERIODIC | TIME_KILL_SYNCHRONOUS), 0u);
    const UINT made = timeSetEvent(10, 0, CountTick, user, TIME_PERIODIC | TIME_KILL_SYNCHRONOUS);
    EXPECT_NE(made, 0u);
    EXPECT_EQ(sim::win32::AdvanceClockAndWait(10), 1u);  // the failed ones never tick
    EXPECT_EQ(timeKillEvent(made), TIMERR_NOERROR);
    sim::win32::FailTimerCreation(1);
    sim::win32::Reset();  // drops what is left
    EXPECT_NE(timeSetEvent(10, 0, CountTick, user, TIME_ONESHOT), 0u);
}

TEST_F(TimerTest, ResetKillsEveryTimerAndRestartsTheClock) {
    std::atomic<int> calls{0};
    const std::uint64_t start = sim::win32::NowMs();
    timeSetEvent(10, 0, CountTick, reinterpret_cast<DWORD_PTR>(&calls), TIME_PERIODIC);
    sim::win32::AdvanceClockAndWait(25);
    EXPECT_EQ(sim::win32::NowMs(), start + 25);
    // The id is known to be 1 because the fixture's Reset restarts the numbering; the last check
    // relies on the same rule after the second Reset.
    timeKillEvent(1);
    // Moves the clock far ahead, so that a reading below 100000 after the Reset can only mean that
    // it started over.
    sim::win32::AdvanceClockAndWait(100000);
    sim::win32::Reset();
    EXPECT_EQ(sim::win32::ActiveTimerCount(), 0u);
    EXPECT_EQ(sim::win32::TimerCallbackCount(), 0u);
    sim::win32::SetClockMode(sim::win32::ClockMode::Manual);
    EXPECT_LT(sim::win32::NowMs(), 100000u);  // back near zero (real time ran briefly)
    EXPECT_EQ(sim::win32::AdvanceClockAndWait(100), 0u);
    // Still the two ticks, at 10 and 20, from the advance by 25.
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
    sim::win32::AdvanceClockAndWait(10);
    EXPECT_EQ(calls.load(), 1);
    // Clearing and Reset both drop what is left.
    sim::win32::FailTimerCreation(5);
    // A count of 0 cancels the five failures just asked for.
    sim::win32::FailTimerCreation(0);
    EXPECT_NE(make(), 0u);
    sim::win32::FailTimerCreation(5);
    sim::win32::Reset();
    EXPECT_NE(make(), 0u);
}

TEST_F(TimerTest, TheNextEventIsTheEarliestCallbackStillToStart) {
    const std::uint64_t start = sim::win32::NowMs();
    EXPECT_EQ(sim::win32::NextTimerEventMs(), std::nullopt);  // no timer
    Record r;
    auto user = reinterpret_cast<DWORD_PTR>(&r);
    UINT a = timeSetEvent(30, 0, RecordTick, user, TIME_PERIODIC | TIME_KILL_SYNCHRONOUS);
    UINT b = timeSetEvent(20, 0, RecordTick, user, TIME_PERIODIC | TIME_KILL_SYNCHRONOUS);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    // Stepping from event to event meets every callback at its own time,
    // one advance each.
    const std::vector<std::pair<UINT, std::uint64_t>> expected = {{b, 20}, {a, 30}, {b, 40},
                                                                  {a, 60}, {b, 60}, {b, 80}};
    // Counts callbacks, not steps: the clock stops at 20, 30, 40, 60 and 80, and the stop at 60
    // runs both timers, so five advances give six entries. The limit on `i` ends the loop if
    // advances run nothing.
    for (std::size_t i = 0; r.fires.size() < expected.size(); ++i) {
        ASSERT_LT(i, expected.size()) << "an advance to the next event ran nothing";
        const std::optional<std::uint64_t> due = sim::win32::NextTimerEventMs();
        ASSERT_TRUE(due.has_value());
        EXPECT_GT(*due, sim::win32::NowMs());
        EXPECT_GE(
            sim::win32::AdvanceClockAndWait(static_cast<std::uint32_t>(*due - sim::win32::NowMs())),
            1u);
        EXPECT_EQ(sim::win32::NowMs() - start, r.fires.back().second);
    }
    EXPECT_EQ(r.fires, expected);
    // The clock stands at 80. The next multiple of 30 is 90 and that of 20 is 100, so killing `a`
    // moves the next event from 90 to 100.
    EXPECT_EQ(sim::win32::NextTimerEventMs(), start + 90);  // a's next
    timeKillEvent(a);
    EXPECT_EQ(sim::win32::NextTimerEventMs(), start + 100);  // b's next
    timeKillEvent(b);
    EXPECT_EQ(sim::win32::NextTimerEventMs(), std::nullopt);
}

TEST_F(TimerTest, AKilledTimersLastCallbackIsStillAnEventToCome) {
    // While a one-shot timer's callback is held, a second timer that fell
    // due meanwhile is killed without TIME_KILL_SYNCHRONOUS: it still owes
    // its callback, due already; the one under way is no event to come.
    Gate release;
    sim::win32::SetCallbackGate([&](UINT) { release.Wait(); });
    std::atomic<int> calls{0};
    auto user = reinterpret_cast<DWORD_PTR>(&calls);
    const std::uint64_t start = sim::win32::NowMs();
    UINT held = timeSetEvent(40, 0, CountTick, user, TIME_ONESHOT);
    UINT owed = timeSetEvent(50, 0, CountTick, user, TIME_ONESHOT);
    ASSERT_NE(held, 0u);
    ASSERT_NE(owed, 0u);
    sim::win32::AdvanceClock(50);
    while (sim::win32::CallbacksInFlight() == 0) std::this_thread::yield();
    EXPECT_EQ(timeKillEvent(owed), TIMERR_NOERROR);
    // The time given is the clock's present reading, not a later one, and it is not 40, the due
    // time of the callback being held.
    EXPECT_EQ(sim::win32::NextTimerEventMs(), start + 50);
    release.Open();
    sim::win32::WaitForTicks();
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(sim::win32::NextTimerEventMs(), std::nullopt);
}

TEST_F(TimerTest, TheTestHookRunsEveryNewTimerAtItsPeriod) {
    struct Case {
        const char* name;
        UINT hook;                                 // RunTimersAtPeriod (0: as asked)
        const char* environ;                       // DV_TEST_TIMER_PERIOD_MS at Reset (null: unset)
        std::vector<std::uint64_t> expectedTimes;  // of a timer asking 50 ms, over 150 ms
    };
    // The period in force replaces the 50 ms asked for: at 70 the ticks come at 70 and 140, and
    // 210 lies past the 150 ms. The unreadable value ends in the letter O, not a zero; its row
    // expects 50 again, so the 60 of the row before must not outlast a Reset.
    const Case cases[] = {
        {"as asked", 0, nullptr, {50, 100, 150}},
        {"a shorter period", 30, nullptr, {30, 60, 90, 120, 150}},
        {"a longer period", 70, nullptr, {70, 140}},
        {"from the environment at Reset", 0, "60", {60, 120}},
        {"an unreadable environment value is ignored", 0, "6O", {50, 100, 150}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the Reset below, which is when the variable is read.
        if (c.environ != nullptr)
            setenv("DV_TEST_TIMER_PERIOD_MS", c.environ, 1);
        else
            unsetenv("DV_TEST_TIMER_PERIOD_MS");
        sim::win32::Reset();
        sim::win32::SetClockMode(sim::win32::ClockMode::Manual);
        if (c.hook != 0) sim::win32::RunTimersAtPeriod(c.hook);
        Record r;
        UINT id = timeSetEvent(50, 0, RecordTick, reinterpret_cast<DWORD_PTR>(&r), TIME_PERIODIC);
        ASSERT_NE(id, 0u);
        sim::win32::AdvanceClockAndWait(150);
        std::vector<std::uint64_t> times;
        for (const auto& [fid, t] : r.fires) times.push_back(t);
        EXPECT_EQ(times, c.expectedTimes);
        timeKillEvent(id);
    }
    // Removed before the Reset, so that neither the check below nor later tests run at a period
    // from the environment.
    unsetenv("DV_TEST_TIMER_PERIOD_MS");
    sim::win32::Reset();
    sim::win32::SetClockMode(sim::win32::ClockMode::Manual);
    sim::win32::RunTimersAtPeriod(30);
    sim::win32::RunTimersAtPeriod(0);  // as asked again
    Record r;
    UINT id = timeSetEvent(50, 0, RecordTick, reinterpret_cast<DWORD_PTR>(&r), TIME_PERIODIC);
    sim::win32::AdvanceClockAndWait(50);
    ASSERT_EQ(r.fires.size(), 1u);
    // If the 30 were still in force, the single tick within 50 ms would have come at 30.
    EXPECT_EQ(r.fires[0].second, 50u);
    timeKillEvent(id);
}

}  // namespace
