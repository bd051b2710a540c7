// Linux only: the Windows functions the host stand-in provides over its
// queue (posting rules, MsgWaitForMultipleObjectsEx, PeekMessageW and
// DispatchMessageW, a message box off the main thread) and its key state.
// On Windows these are Windows' own; there a key goes in as real input, on
// the desktop of the thread that sends it, and is seen once Windows has
// taken it (the Escape tests of the panel show it stops a capture).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/win32.h"
#include "sim/host/ui.h"
#include "tests/host/ui_queue_fixture.h"

namespace {

using uiqueue::UiQueue;

TEST_F(UiQueue, PostingNeedsALiveWindowOrTheMainThread) {
    EXPECT_EQ(PostMessageW(reinterpret_cast<HWND>(std::uintptr_t{0xDEAD}), WM_NULL, 0, 0), FALSE);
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
    EXPECT_EQ(sim::ui::PumpMessages(), 0u);
    EXPECT_EQ(sim::ui::PendingMessages(), 0u);
}

TEST_F(UiQueue, MsgWaitEndsWithAMessageOrItsTimeout) {
    using Clock = std::chrono::steady_clock;
    struct Case {
        const char* name;
        std::function<void()> arrange;  // before the wait, on the main thread
        DWORD timeoutMs;
        DWORD answer;
    };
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
        sim::ui::Reset();
        c.arrange();
        const auto start = Clock::now();
        EXPECT_EQ(
            MsgWaitForMultipleObjectsEx(0, nullptr, c.timeoutMs, QS_ALLINPUT, MWMO_INPUTAVAILABLE),
            c.answer);
        if (c.answer == WAIT_TIMEOUT) {
            EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(c.timeoutMs));
        }
        if (poster.joinable()) poster.join();
        EXPECT_EQ(sim::ui::PendingMessages(), c.answer == WAIT_TIMEOUT ? 0u : 1u);
    }
    // No waitable objects here; another thread has no queue to wait on.
    EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, nullptr, 0, QS_ALLINPUT, 0), WAIT_FAILED);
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

    MSG peek{};
    ASSERT_EQ(PeekMessageW(&peek, nullptr, 0, 0, PM_NOREMOVE), TRUE);
    EXPECT_EQ(sim::ui::PendingMessages(), 3u);  // left where it was
    // A filter on the message id skips the entries that do not match.
    MSG cmd{};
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
    EXPECT_EQ(sim::ui::DispatchedCount(), 2u);
}

TEST_F(UiQueue, AMessageBoxFromAnotherThreadOnlyRecordsAndAnswers) {
    // From another thread a box has no loop of the main thread's to run.
    sim::ui::PostCallback(Note("main thread only"));
    std::thread([] { MessageBoxW(nullptr, u"t", u"c", MB_OK); }).join();
    EXPECT_EQ(sim::ui::PendingMessages(), 1u);
    ASSERT_EQ(sim::ui::MessageBoxes().size(), 1u);
    EXPECT_FALSE(sim::ui::MessageBoxes()[0].onMainThread);
}

TEST_F(UiQueue, AKeyChangesWhenPressedNotWhenItsMessageIsDispatched) {
    auto down = [] { return (GetAsyncKeyState(VK_ESCAPE) & 0x8000) != 0; };
    sim::ui::PostKey(VK_ESCAPE, true);
    EXPECT_TRUE(down());  // before any pump
    // A key message posted by other means is only a message.
    ASSERT_EQ(PostMessageW(sim::ui::MainWindow(), WM_KEYUP, VK_ESCAPE, 0), TRUE);
    sim::ui::PumpMessages();
    EXPECT_TRUE(down());
    sim::ui::PostKey(VK_ESCAPE, false);
    EXPECT_FALSE(down());
}

TEST_F(UiQueue, AKeyPressedOnAnyThreadIsDownForTheMainThreadAndQueued) {
    auto down = [] { return (GetAsyncKeyState(VK_ESCAPE) & 0x8000) != 0; };
    std::thread([] { sim::ui::PostKey(VK_ESCAPE, true); }).join();
    EXPECT_TRUE(down());  // before any pump
    EXPECT_EQ(sim::ui::PendingMessages(), 1u);
    sim::ui::PostKey(VK_ESCAPE, false);
    EXPECT_FALSE(down());
}

}  // namespace
