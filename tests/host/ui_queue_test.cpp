// The main thread's message queue and pump: dispatch order, waking from
// other threads, a pump that never waits, timed callbacks, keys and modal
// message boxes. The Windows functions the Linux stand-in provides over the
// queue are tested in ui_win32_functions_test.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/win32.h"
#include "sim/host/ui.h"
#include "sim/win32/win32_control.h"
#include "tests/host/ui_queue_fixture.h"

namespace {

using uiqueue::UiQueue;

// The first pump returns 2 although "c" joins the queue while "a" runs: a pump's share is fixed
// when it starts, so a callback that keeps posting cannot hold it forever.
TEST_F(UiQueue, PumpTakesWhatWasPendingAtEntryInOrder) {
    sim::ui::PostCallback([this] {
        log.push_back("a");
        sim::ui::PostCallback(Note("c"));  // posted during dispatch: next call
    });
    sim::ui::PostCallback(Note("b"));
    EXPECT_EQ(sim::ui::PumpMessages(), 2u);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(sim::ui::PendingMessages(), 1u);
    EXPECT_EQ(sim::ui::PumpMessages(), 1u);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
    // The count adds up over pumps: 2 from the first and 1 from the second.
    EXPECT_EQ(sim::ui::DispatchedCount(), 3u);
}

TEST_F(UiQueue, WaitingPumpWakesForAPostFromAnotherThread) {
    std::atomic<bool> started{false};
    std::atomic<bool> ran{false};
    std::thread poster([&] {
        while (!started.load()) std::this_thread::yield();
        // The callback refers to ran on this test's stack, so it has to run before the test
        // returns; the wait below ends with true only once it has.
        sim::ui::PostCallback([&] {
            EXPECT_TRUE(sim::ui::IsMainThread());
            ran = true;
        });
    });
    // Released just before the pump, the post may land shortly before the wait or during it, and
    // either way the pump must deliver it.
    started = true;
    EXPECT_TRUE(sim::ui::PumpUntil([&] { return ran.load(); }, 10000));
    poster.join();
}

TEST_F(UiQueue, AnIdlePumpReturnsAtOnce) {
    // Waiting is the caller's business (MsgWaitForMultipleObjectsEx): idle
    // pumps dispatch nothing and each returns, a callback due later waits
    // for its time. How fast they return is a benchmark (bench/host_bench.cpp:
    // IdlePump), not a bound a loaded machine could break here.
    sim::ui::PostCallbackAt(60000, Note("much later"));
    for (int i = 0; i < 200; ++i) ASSERT_EQ(sim::ui::PumpMessages(), 0u);
    // Pumps that dispatched nothing are counted too.
    EXPECT_EQ(sim::ui::PumpCount(), 200u);
    EXPECT_TRUE(log.empty());
}

TEST_F(UiQueue, AMessageBoxServesWhatIsPendingBeforeItAnswers) {
    sim::ui::PostCallback([this] {
        log.push_back("pending");
        sim::ui::PostCallback(Note("posted while open"));  // after the answer
    });
    EXPECT_EQ(MessageBoxW(sim::ui::MainWindow(), u"text", u"caption", MB_OK), IDOK);
    EXPECT_EQ(log, (std::vector<std::string>{"pending"}));
    // What is left is the note posted by the callback. It points at this fixture's log, and the
    // Reset in TearDown drops it before the fixture goes away.
    EXPECT_EQ(sim::ui::PendingMessages(), 1u);
}

TEST_F(UiQueue, PostsFromOtherThreadsAllArriveInEachThreadsOrder) {
    constexpr int kThreads = 3;
    constexpr int kPosts = 400;
    std::vector<std::vector<int>> seen(kThreads);  // written on the main thread only
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([t, &seen] {
            // Each callback carries its own t and i, because the loop has moved on by the time the
            // main thread runs it.
            for (int i = 0; i < kPosts; ++i)
                sim::ui::PostCallback([t, i, &seen] { seen[t].push_back(i); });
        });
    }
    auto total = [&] {
        std::size_t n = 0;
        for (auto& v : seen) n += v.size();
        return n;
    };
    EXPECT_TRUE(sim::ui::PumpUntil([&] { return total() == kThreads * kPosts; }, 20000));
    for (auto& p : posters) p.join();
    // With the posters joined nothing new can arrive, so this pump would bring out any surplus
    // delivery, and the size check below would then see more than 400.
    sim::ui::PumpMessages();
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kPosts));
        // Value i at index i proves the order within one thread; how the three threads interleave
        // is left open.
        for (int i = 0; i < kPosts; ++i) ASSERT_EQ(seen[t][i], i);
    }
}

TEST_F(UiQueue, NestedPumpServesMessagesWhileAnOuterDispatchRuns) {
    std::atomic<bool> inLoop{false};
    // A plain bool is enough: the callback that sets it and the loop that reads it both run on the
    // main thread.
    bool stop = false;
    int turns = 0;
    sim::ui::PostCallback([&] {
        log.push_back("enter");
        inLoop = true;
        // Only a message served by the nested pump can end this loop, so a pump that refused to
        // work inside a dispatch would hang here.
        while (!stop) {
            sim::ui::PumpMessages();
            ++turns;
        }
        log.push_back("leave");
    });
    sim::ui::PostCallback(Note("queued behind"));
    // Waiting for inLoop puts "stop" behind "queued behind", which was posted before the outer
    // pump began, and so makes the expected log exact.
    std::thread other([&] {
        while (!inLoop.load()) std::this_thread::yield();
        sim::ui::PostCallback([&] {
            log.push_back("stop");
            stop = true;
        });
    });
    sim::ui::PumpMessages();
    other.join();
    EXPECT_EQ(log, (std::vector<std::string>{"enter", "queued behind", "stop", "leave"}));
    // The number of turns depends on when the other thread gets to post, so only the minimum is
    // fixed.
    EXPECT_GE(turns, 1);
    EXPECT_EQ(sim::ui::PendingMessages(), 0u);
}

TEST_F(UiQueue, TimedCallbacksRunWhenDueInDueOrder) {
    sim::ui::PostCallbackAt(60000, Note("much later"));
    sim::ui::PostCallbackAt(30, Note("b"));
    sim::ui::PostCallbackAt(20, Note("a1"));
    sim::ui::PostCallbackAt(20, Note("a2"));
    // A negative time counts as already due, so this one runs first despite being posted last; a1
    // and a2 share a time and keep their posting order.
    sim::ui::PostCallbackAt(-5, Note("now"));
    EXPECT_TRUE(sim::ui::PumpUntil([&] { return log.size() >= 4; }, 10000));
    EXPECT_EQ(log, (std::vector<std::string>{"now", "a1", "a2", "b"}));
    EXPECT_EQ(sim::ui::PendingMessages(), 0u);  // the far one is not due
    sim::ui::Reset();
    EXPECT_EQ(sim::ui::PumpMessages(), 0u);
    EXPECT_EQ(log.size(), 4u);
}

TEST_F(UiQueue, MainWindowHandlerGetsOtherMessagesButNotWakeUps) {
    std::vector<std::pair<UINT, WPARAM>> got;
    sim::ui::SetMainWindowHandler([&](UINT m, WPARAM w, LPARAM) { got.emplace_back(m, w); });
    PostMessageW(sim::ui::MainWindow(), WM_NULL, 1, 0);
    PostMessageW(sim::ui::MainWindow(), WM_COMMAND, 42, 0);
    PostMessageW(sim::ui::MainWindow(), WM_KEYDOWN, 'A', 0);
    // All three messages count as dispatched, yet the handler sees just WM_COMMAND: the key
    // message is held back from it as well as WM_NULL.
    EXPECT_EQ(sim::ui::PumpMessages(), 3u);
    EXPECT_EQ(got, (std::vector<std::pair<UINT, WPARAM>>{{WM_COMMAND, 42}}));
}

TEST_F(UiQueue, AThrowingCallbackIsRecordedAndTheRestStillRun) {
    sim::ui::PostCallback([] { throw std::runtime_error("boom"); });
    sim::ui::PostCallback(Note("after"));
    EXPECT_NO_THROW(sim::ui::PumpMessages());
    EXPECT_EQ(log, (std::vector<std::string>{"after"}));
    // Checked with ASSERT because the next line indexes the first entry.
    ASSERT_EQ(sim::ui::DispatchErrors().size(), 1u);
    EXPECT_NE(sim::ui::DispatchErrors()[0].find("boom"), std::string::npos);
}

TEST_F(UiQueue, ResetDropsQueuedMessagesAndKeepsTheMainWindow) {
    HWND main = sim::ui::MainWindow();
    sim::ui::PostCallback(Note("dropped"));
    sim::ui::Reset();
    EXPECT_EQ(sim::ui::PendingMessages(), 0u);
    EXPECT_EQ(sim::ui::PumpMessages(), 0u);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(sim::ui::MainWindow(), main);
    // An equal handle alone would not show that the window survived the Reset.
    EXPECT_TRUE(sim::ui::IsWindowAlive(main));
}

}  // namespace
