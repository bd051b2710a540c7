// The main thread's message queue and pump: posting rules, dispatch order,
// waking from other threads, a pump that never waits, the Windows message
// functions over the queue, timed callbacks, keys and modal message boxes.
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

namespace {

// Runs the queue with the test body as the main thread and judges it by three things: the counts
// sim::ui reports, the answers of the Windows calls, and the order of the strings in log. Work
// goes in through PostCallback, PostCallbackAt, PostMessageW or PostKey, and comes out when
// PumpMessages, PumpUntil, a PeekMessageW loop or a message box serves it. The queue is reached
// through free functions and outlives the fixture, so it is reset around each test. Helper threads
// only post or probe, and are joined before the locals they refer to go away.
class UiQueue : public ::testing::Test {
  protected:
    // Starting from a reset state lets the tests compare DispatchedCount and PumpCount with exact
    // numbers.
    void SetUp() override {
        sim::ui::Reset();
        sim::win32::Reset();
    }
    // Callbacks still queued hold this fixture or locals of the test body by reference; dropping
    // them here keeps a later pump from running them.
    void TearDown() override { sim::ui::Reset(); }

    // Appends to the log from the main thread only (callbacks run there).
    std::function<void()> Note(std::string s) {
        // The string is captured by value because the callback runs after Note has returned.
        return [this, s] { log.push_back(s); };
    }
    std::vector<std::string> log;
};

TEST_F(UiQueue, PostingNeedsALiveWindowOrTheMainThread) {
    EXPECT_EQ(PostMessageW(reinterpret_cast<HWND>(std::uintptr_t{0xDEAD}), WM_NULL, 0, 0), FALSE);
    // Starts as TRUE, so that FALSE below can only have come from the call.
    BOOL fromOther = TRUE;
    std::thread([&] { fromOther = PostMessageW(nullptr, WM_APP, 0, 0); }).join();
    EXPECT_EQ(fromOther, FALSE);  // only the main thread has a queue here
    EXPECT_EQ(sim::ui::PendingMessages(), 0u);
    EXPECT_EQ(PostMessageW(sim::ui::MainWindow(), WM_NULL, 0, 0), TRUE);
    EXPECT_EQ(sim::ui::PendingMessages(), 1u);
    EXPECT_EQ(sim::ui::PumpMessages(), 1u);
    EXPECT_EQ(sim::ui::PendingMessages(), 0u);
    // A thread message is queued, but no window receives it.
    EXPECT_EQ(PostMessageW(nullptr, WM_APP, 0, 0), TRUE);
    EXPECT_EQ(sim::ui::PendingMessages(), 1u);
    // The result counts deliveries, not removals: the thread message leaves the queue (1 to 0
    // pending) and yet adds nothing here.
    EXPECT_EQ(sim::ui::PumpMessages(), 0u);
    EXPECT_EQ(sim::ui::PendingMessages(), 0u);
}

TEST_F(UiQueue, PumpTakesWhatWasPendingAtEntryInOrder) {
    // At entry two callbacks are pending, so the first pump returns 2 and leaves "c" for the
    // second. Without that bound, a callback that posts itself again would keep a pump from ever
    // returning.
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
    EXPECT_EQ(sim::ui::DispatchedCount(), 3u);
}

TEST_F(UiQueue, WaitingPumpWakesForAPostFromAnotherThread) {
    std::atomic<bool> started{false};
    std::atomic<bool> ran{false};
    // The flag holds the post back until the main thread is about to wait. The post may still land
    // just before the wait or during it, and both must end it.
    std::thread poster([&] {
        while (!started.load()) std::this_thread::yield();
        sim::ui::PostCallback([&] {
            EXPECT_TRUE(sim::ui::IsMainThread());
            ran = true;
        });
    });
    started = true;
    // The limit turns a lost wake-up into a failure instead of a hang.
    EXPECT_TRUE(sim::ui::PumpUntil([&] { return ran.load(); }, 10000));
    poster.join();
}

TEST_F(UiQueue, AnIdlePumpReturnsAtOnce) {
    // Waiting is the caller's business (MsgWaitForMultipleObjectsEx): 200
    // idle pumps take next to no time, where pumps that each waited a few
    // milliseconds for a post would take a second.
    sim::ui::PostCallbackAt(60000, Note("much later"));
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i) ASSERT_EQ(sim::ui::PumpMessages(), 0u);
    // 500 ms over 200 pumps allows 2.5 ms each on average, which leaves room for a slow machine
    // but not for a wait in every pump.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(sim::ui::PumpCount(), 200u);
}

TEST_F(UiQueue, MsgWaitEndsWithAMessageOrItsTimeout) {
    using Clock = std::chrono::steady_clock;
    struct Case {
        const char* name;
        std::function<void()> arrange;  // before the wait, on the main thread
        DWORD timeoutMs;
        DWORD answer;
    };
    // Declared outside the cases so that an arrange step can start the thread and the loop can
    // join it.
    std::thread poster;
    const Case cases[] = {
        {"nothing comes", [] {}, 30, WAIT_TIMEOUT},
        {"a message already queued", [] { sim::ui::PostCallback([] {}); }, INFINITE, WAIT_OBJECT_0},
        {"a post from another thread",
         [&] {
             poster = std::thread([] {
                 std::this_thread::sleep_for(std::chrono::milliseconds(20));
                 PostMessageW(sim::ui::MainWindow(), WM_NULL, 0, 0);
             });
         },
         INFINITE, WAIT_OBJECT_0},
        {"a timed callback falling due", [] { sim::ui::PostCallbackAt(20, [] {}); }, INFINITE,
         WAIT_OBJECT_0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases that end with a message leave it queued; without this reset it would end the
        // next case's wait at once.
        sim::ui::Reset();
        c.arrange();
        const auto start = Clock::now();
        EXPECT_EQ(
            MsgWaitForMultipleObjectsEx(0, nullptr, c.timeoutMs, QS_ALLINPUT, MWMO_INPUTAVAILABLE),
            c.answer);
        // Only the lower bound is checked, since a busy machine may return late but must not
        // return early.
        if (c.answer == WAIT_TIMEOUT) {
            EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(c.timeoutMs));
        }
        // Joined before the next round, so that no late post reaches a queue that has been reset
        // for another case.
        if (poster.joinable()) poster.join();
        // The wait reports a message without taking it, so one is still pending. A timed callback
        // counts as pending once it is due.
        EXPECT_EQ(sim::ui::PendingMessages(), c.answer == WAIT_TIMEOUT ? 0u : 1u);
    }
    // No waitable objects here; another thread has no queue to wait on.
    EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, nullptr, 0, QS_ALLINPUT, 0), WAIT_FAILED);
    // With a message waiting for the main thread, the other thread's timeout shows that it does
    // not see that queue.
    sim::ui::PostCallback([] {});
    DWORD other = 0;
    std::thread([&] {
        other = MsgWaitForMultipleObjectsEx(0, nullptr, 10, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    }).join();
    EXPECT_EQ(other, WAIT_TIMEOUT);
}

TEST_F(UiQueue, PeekAndDispatchTakeTheQueueInOrder) {
    std::vector<std::pair<UINT, WPARAM>> window;
    sim::ui::SetMainWindowHandler([&](UINT m, WPARAM w, LPARAM) { window.emplace_back(m, w); });
    sim::ui::PostCallback(Note("callback"));
    PostMessageW(sim::ui::MainWindow(), WM_COMMAND, 42, 0);
    PostMessageW(nullptr, WM_APP + 1, 7, 0);

    // The first entry is the callback; its message id is kept to be compared with rest[0] below.
    MSG peek{};
    ASSERT_EQ(PeekMessageW(&peek, nullptr, 0, 0, PM_NOREMOVE), TRUE);
    EXPECT_EQ(sim::ui::PendingMessages(), 3u);  // left where it was
    // A filter on the message id skips the entries that do not match.
    MSG cmd{};
    // The same id as both ends of the range selects WM_COMMAND alone, so the second entry is taken
    // from behind the callback, which stays in front.
    ASSERT_EQ(PeekMessageW(&cmd, nullptr, WM_COMMAND, WM_COMMAND, PM_REMOVE), TRUE);
    EXPECT_EQ(cmd.hwnd, sim::ui::MainWindow());
    EXPECT_EQ(cmd.wParam, 42u);
    DispatchMessageW(&cmd);
    EXPECT_EQ(window, (std::vector<std::pair<UINT, WPARAM>>{{WM_COMMAND, 42}}));

    // What is left comes out in posting order; the callback is delivered by
    // DispatchMessageW, the thread message by no window.
    std::vector<MSG> rest;
    MSG m{};
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        rest.push_back(m);
        DispatchMessageW(&m);
    }
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0].message, peek.message);
    EXPECT_EQ(rest[1].hwnd, nullptr);
    EXPECT_EQ(rest[1].message, static_cast<UINT>(WM_APP + 1));
    EXPECT_EQ(log, (std::vector<std::string>{"callback"}));
    EXPECT_EQ(window.size(), 1u);
    // The command and the callback count as dispatched; the thread message does not, as in the
    // pump.
    EXPECT_EQ(sim::ui::DispatchedCount(), 2u);
}

TEST_F(UiQueue, AMessageBoxServesWhatIsPendingBeforeItAnswers) {
    // The box serves one round: it runs this callback, and what the callback posts stays queued
    // after the answer.
    sim::ui::PostCallback([this] {
        log.push_back("pending");
        sim::ui::PostCallback(Note("posted while open"));  // after the answer
    });
    EXPECT_EQ(MessageBoxW(sim::ui::MainWindow(), u"text", u"caption", MB_OK), IDOK);
    EXPECT_EQ(log, (std::vector<std::string>{"pending"}));
    EXPECT_EQ(sim::ui::PendingMessages(), 1u);
    // From another thread a box has no loop of the main thread's to run.
    sim::ui::PostCallback(Note("main thread only"));
    std::thread([] { MessageBoxW(nullptr, u"t", u"c", MB_OK); }).join();
    EXPECT_EQ(sim::ui::PendingMessages(), 2u);
    ASSERT_EQ(sim::ui::MessageBoxes().size(), 2u);
    EXPECT_FALSE(sim::ui::MessageBoxes()[1].onMainThread);
}

TEST_F(UiQueue, PostsFromOtherThreadsAllArriveInEachThreadsOrder) {
    constexpr int kThreads = 3;
    constexpr int kPosts = 400;
    // Needs no lock, because the posters only queue callbacks and the pump runs them here.
    std::vector<std::vector<int>> seen(kThreads);  // written on the main thread only
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([t, &seen] {
            for (int i = 0; i < kPosts; ++i)
                sim::ui::PostCallback([t, i, &seen] { seen[t].push_back(i); });
        });
    }
    auto total = [&] {
        std::size_t n = 0;
        for (auto& v : seen) n += v.size();
        return n;
    };
    // Waits for all 3 x 400 = 1200 callbacks while the posters may still be running.
    EXPECT_TRUE(sim::ui::PumpUntil([&] { return total() == kThreads * kPosts; }, 20000));
    for (auto& p : posters) p.join();
    // A post delivered twice could still be queued when the total is reached; this pump lets it
    // arrive, so the exact sizes below would show it.
    sim::ui::PumpMessages();
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kPosts));
        for (int i = 0; i < kPosts; ++i) ASSERT_EQ(seen[t][i], i);
    }
}

TEST_F(UiQueue, NestedPumpServesMessagesWhileAnOuterDispatchRuns) {
    // Only this flag is read by another thread. The variables stop and turns are touched by main
    // thread callbacks alone and can be plain.
    std::atomic<bool> inLoop{false};
    bool stop = false;
    int turns = 0;
    sim::ui::PostCallback([&] {
        log.push_back("enter");
        inLoop = true;
        // Ends only if the nested pump delivers the callback that sets stop, while the outer
        // dispatch is still on the stack.
        while (!stop) {
            sim::ui::PumpMessages();
            ++turns;
        }
        log.push_back("leave");
    });
    sim::ui::PostCallback(Note("queued behind"));
    // Waiting for inLoop makes sure "stop" is posted from outside while the loop runs, and so
    // behind "queued behind".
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
    EXPECT_GE(turns, 1);
    EXPECT_EQ(sim::ui::PendingMessages(), 0u);
}

TEST_F(UiQueue, TimedCallbacksRunWhenDueInDueOrder) {
    sim::ui::PostCallbackAt(60000, Note("much later"));
    sim::ui::PostCallbackAt(30, Note("b"));
    sim::ui::PostCallbackAt(20, Note("a1"));
    sim::ui::PostCallbackAt(20, Note("a2"));
    // A time already past is due at once, so the last one posted runs first. The two at 20 keep
    // their posting order, and 30 follows.
    sim::ui::PostCallbackAt(-5, Note("now"));
    EXPECT_TRUE(sim::ui::PumpUntil([&] { return log.size() >= 4; }, 10000));
    EXPECT_EQ(log, (std::vector<std::string>{"now", "a1", "a2", "b"}));
    EXPECT_EQ(sim::ui::PendingMessages(), 0u);  // the far one is not due
    sim::ui::Reset();
    EXPECT_EQ(sim::ui::PumpMessages(), 0u);
    EXPECT_EQ(log.size(), 4u);
}

TEST_F(UiQueue, AKeyChangesWhenPressedNotWhenItsMessageIsDispatched) {
    // The high bit of the result says whether the key is down now.
    auto down = [] { return (GetAsyncKeyState(VK_ESCAPE) & 0x8000) != 0; };
    std::thread([] { sim::ui::PostKey(VK_ESCAPE, true); }).join();
    EXPECT_TRUE(down());  // before any pump
    EXPECT_EQ(sim::ui::PendingMessages(), 1u);
    // A key message posted by other means is only a message.
    ASSERT_EQ(PostMessageW(sim::ui::MainWindow(), WM_KEYUP, VK_ESCAPE, 0), TRUE);
    sim::ui::PumpMessages();
    EXPECT_TRUE(down());
    sim::ui::PostKey(VK_ESCAPE, false);
    EXPECT_FALSE(down());
}

TEST_F(UiQueue, MainWindowHandlerGetsOtherMessagesButNotWakeUps) {
    std::vector<std::pair<UINT, WPARAM>> got;
    sim::ui::SetMainWindowHandler([&](UINT m, WPARAM w, LPARAM) { got.emplace_back(m, w); });
    PostMessageW(sim::ui::MainWindow(), WM_NULL, 1, 0);
    PostMessageW(sim::ui::MainWindow(), WM_COMMAND, 42, 0);
    PostMessageW(sim::ui::MainWindow(), WM_KEYDOWN, 'A', 0);
    // All three count as dispatched, but the handler sees only the command: neither WM_NULL nor
    // the key message is passed on.
    EXPECT_EQ(sim::ui::PumpMessages(), 3u);
    EXPECT_EQ(got, (std::vector<std::pair<UINT, WPARAM>>{{WM_COMMAND, 42}}));
}

TEST_F(UiQueue, AThrowingCallbackIsRecordedAndTheRestStillRun) {
    sim::ui::PostCallback([] { throw std::runtime_error("boom"); });
    sim::ui::PostCallback(Note("after"));
    // The pump must catch the exception itself and go on with the next entry.
    EXPECT_NO_THROW(sim::ui::PumpMessages());
    EXPECT_EQ(log, (std::vector<std::string>{"after"}));
    ASSERT_EQ(sim::ui::DispatchErrors().size(), 1u);
    EXPECT_NE(sim::ui::DispatchErrors()[0].find("boom"), std::string::npos);
}

TEST_F(UiQueue, ResetDropsQueuedMessagesAndKeepsTheMainWindow) {
    // Taken before the reset, to show that the same handle is still valid after it.
    HWND main = sim::ui::MainWindow();
    sim::ui::PostCallback(Note("dropped"));
    sim::ui::Reset();
    EXPECT_EQ(sim::ui::PendingMessages(), 0u);
    EXPECT_EQ(sim::ui::PumpMessages(), 0u);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(sim::ui::MainWindow(), main);
    EXPECT_TRUE(sim::ui::IsWindowAlive(main));
}

}  // namespace
