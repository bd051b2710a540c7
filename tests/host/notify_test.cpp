// Host notifications: keyed registration, broadcast order and payload, and
// registering or unregistering from inside a broadcast.
#include "sim/host/notify.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/sdk.h"

namespace {

// Two different codes, so a listener registered under kOther shows whether a broadcast of kCode
// leaks across codes.
constexpr int kCode = NOTIFY_PRE_FILE_OPEN;
constexpr int kOther = NOTIFY_PRE_NEW_SCENE;

// A listener: its parameter is one of these, so one function serves all.
struct Listener {
    std::string name;
    // Empty means log only; Proc tests it before calling, because invoking an empty std::function
    // throws.
    std::function<void()> during;  // what it does when called
};

std::vector<std::string> g_log;
// Copies rather than pointers, so the fields can be compared after the broadcast has returned.
std::vector<NotifyInfo> g_infos;

void Proc(void* param, NotifyInfo* info) {
    auto* l = static_cast<Listener*>(param);
    // The name is logged before the action runs, so a listener that unregisters itself still
    // appears in that broadcast.
    g_log.push_back(l->name);
    g_infos.push_back(*info);
    if (l->during) l->during();
}

// Ignores its parameter, so the log tells it apart from Proc even when both are registered with
// the same listener.
void OtherProc(void*, NotifyInfo*) {
    g_log.push_back("other proc");
}

class Notify : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::ResetNotifications();
        g_log.clear();
        g_infos.clear();
    }
    // Registrations point at listeners on the test's stack. Dropping them here keeps a later
    // broadcast from calling through a dead pointer.
    void TearDown() override { sim::ResetNotifications(); }
    // Clears the log first, so the result holds the names from this one broadcast. g_infos is not
    // cleared here and keeps growing until the next SetUp.
    std::vector<std::string> Broadcast(int code = kCode) {
        g_log.clear();
        sim::BroadcastNotification(code);
        return g_log;
    }
};

TEST_F(Notify, BroadcastCallsRegistrationsOfItsCodeInOrder) {
    Listener a{"a", {}}, b{"b", {}}, c{"c", {}};
    ASSERT_EQ(RegisterNotification(Proc, &a, kCode), 1);
    ASSERT_EQ(RegisterNotification(Proc, &b, kOther), 1);
    ASSERT_EQ(RegisterNotification(Proc, &c, kCode), 1);
    int payload = 0;
    // The return value counts the listeners called: a and c, but not b, which waits on the other
    // code.
    EXPECT_EQ(sim::BroadcastNotification(kCode, &payload), 2u);
    EXPECT_EQ(g_log, (std::vector<std::string>{"a", "c"}));
    for (const NotifyInfo& i : g_infos) {
        EXPECT_EQ(i.intcode, kCode);
        EXPECT_EQ(i.callParam, &payload);
    }
    EXPECT_EQ(Broadcast(kOther), (std::vector<std::string>{"b"}));
    EXPECT_EQ(Broadcast(NOTIFY_HOST_SHUTDOWN), (std::vector<std::string>{}));
    // Broadcasts are counted per code even if nobody listens: the shutdown code had no
    // registration and still reads 1.
    EXPECT_EQ(sim::BroadcastCount(kCode), 1u);
    EXPECT_EQ(sim::BroadcastCount(NOTIFY_HOST_SHUTDOWN), 1u);
}

TEST_F(Notify, RegistrationIsKeyedByProcParamAndCode) {
    Listener a{"a", {}}, b{"b", {}};
    EXPECT_EQ(RegisterNotification(Proc, &a, kCode), 1);
    EXPECT_EQ(RegisterNotification(Proc, &a, kCode), 1);  // duplicate: ignored
    EXPECT_EQ(RegisterNotification(Proc, &b, kCode), 1);
    EXPECT_EQ(RegisterNotification(OtherProc, &a, kCode), 1);
    EXPECT_EQ(RegisterNotification(nullptr, &a, kCode), 0);
    // The repeated Proc and a pair returned 1 but added nothing, and the null proc was refused.
    // That leaves Proc with a, Proc with b, and OtherProc with a.
    EXPECT_EQ(sim::NotificationCount(kCode), 3u);
    EXPECT_EQ(Broadcast(), (std::vector<std::string>{"a", "b", "other proc"}));

    EXPECT_EQ(UnRegisterNotification(Proc, &a, kOther), 0);  // wrong code
    EXPECT_EQ(UnRegisterNotification(Proc, &a, kCode), 1);
    EXPECT_EQ(UnRegisterNotification(Proc, &a, kCode), 0);
    EXPECT_EQ(Broadcast(), (std::vector<std::string>{"b", "other proc"}));
    auto regs = sim::NotificationRegistrations();
    ASSERT_EQ(regs.size(), 2u);
    EXPECT_EQ(regs[0].proc, Proc);
    EXPECT_EQ(regs[0].param, &b);
    EXPECT_EQ(regs[1].proc, OtherProc);
}

TEST_F(Notify, CallbacksMayChangeRegistrationsDuringABroadcast) {
    // x, y, z are registered in that order; x or y acts when called.
    struct Row {
        const char* name;
        // Sets the during actions before anything is registered. The lambdas capture the row's
        // listeners by reference, so they are valid only within one pass of the loop below.
        std::function<void(Listener& x, Listener& y, Listener& z, Listener& w)> arrange;
        std::vector<std::string> first, second;
    } rows[] = {
        {"x unregisters itself",
         [](Listener& x, Listener&, Listener&, Listener&) {
             x.during = [&x] { UnRegisterNotification(Proc, &x, kCode); };
         },
         {"x", "y", "z"},
         {"y", "z"}},
        {"x unregisters z, not yet called",
         [](Listener& x, Listener&, Listener& z, Listener&) {
             x.during = [&z] { UnRegisterNotification(Proc, &z, kCode); };
         },
         {"x", "y"},
         {"x", "y"}},
        {"y unregisters x, already called",
         [](Listener& x, Listener& y, Listener&, Listener&) {
             y.during = [&x] { UnRegisterNotification(Proc, &x, kCode); };
         },
         {"x", "y", "z"},
         {"y", "z"}},
        {"x registers w: called from the next broadcast on",
         [](Listener& x, Listener&, Listener&, Listener& w) {
             x.during = [&w] { RegisterNotification(Proc, &w, kCode); };
         },
         {"x", "y", "z"},
         {"x", "y", "z", "w"}},
        {"x unregisters and re-registers z: z counts as new",
         [](Listener& x, Listener&, Listener& z, Listener&) {
             // The flag lives in the closure stored inside the std::function, so it survives from
             // the first broadcast to the second. Without it z would be re-registered in each
             // broadcast and would be missing from the second list too.
             x.during = [&z, once = true]() mutable {  // in the first broadcast only
                 if (once && UnRegisterNotification(Proc, &z, kCode))
                     RegisterNotification(Proc, &z, kCode);
                 once = false;
             };
         },
         {"x", "y"},
         {"x", "y", "z"}},
    };
    for (Row& r : rows) {
        SCOPED_TRACE(r.name);
        sim::ResetNotifications();
        Listener x{"x", {}}, y{"y", {}}, z{"z", {}}, w{"w", {}};
        r.arrange(x, y, z, w);
        RegisterNotification(Proc, &x, kCode);
        RegisterNotification(Proc, &y, kCode);
        RegisterNotification(Proc, &z, kCode);
        // Both broadcasts use the same registrations: the first shows what a change does to the
        // round in progress, the second what it leaves behind.
        EXPECT_EQ(Broadcast(), r.first);
        EXPECT_EQ(Broadcast(), r.second);
    }
}

}  // namespace
