// The Utilities panel: opening a utility from its class descriptor, closing
// it, and a utility asking the panel to close it from its own command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/sdk.h"
#include "sim/host/ui.h"
#include "sim/win32/modules.h"

namespace {

constexpr WORD kCloseButton = 5;
constexpr ResDialogItem kItems[] = {
    {kCloseButton, ResControlKind::PushButton, WS_CHILD, u"Close", 0, 0, 40, 12},
};
// Template 300 is the one FakeUtility asks for by number; the final 1 is the length of kItems.
constexpr ResDialog kDialogs[] = {
    {300, 0, false, WS_CHILD, nullptr, nullptr, 8, 100, 40, kItems, 1},
};
constexpr ResourceTable kTable = {nullptr, 0, kDialogs, 1};

// One log for the utilities, descriptors and page procedure, so that a single comparison checks
// the order of calls across all of them.
std::vector<std::string> g_log;
HINSTANCE g_module = nullptr;
// Set by BeginEditParams, because PageProc has no other way to reach the panel that opened the
// utility.
IUtil* g_iu = nullptr;

// Logs on both sides of CloseUtility. Anything the panel did during that call would show up
// between the two entries.
INT_PTR PageProc(HWND, UINT msg, WPARAM w, LPARAM) {
    if (msg == WM_COMMAND && LOWORD(w) == kCloseButton) {
        g_log.push_back("close asked");
        g_iu->CloseUtility();
        g_log.push_back("close asked returns");
        return TRUE;
    }
    return FALSE;
}

// A utility with one page, the way a real one uses the panel.
class FakeUtility : public UtilityObj {
  public:
    explicit FakeUtility(std::string name) : name_(std::move(name)) {}
    // Keeps both pointers so that EndEditParams can check it is handed the same ones, and adds the
    // page that EndEditParams removes.
    void BeginEditParams(Interface* ip, IUtil* iu) override {
        g_log.push_back(name_ + " begin");
        ip_ = ip;
        iu_ = iu;
        g_iu = iu;
        page_ = ip->AddRollupPage(g_module, 300, PageProc, u"Fake page");
    }
    void EndEditParams(Interface* ip, IUtil* iu) override {
        g_log.push_back(name_ + " end");
        EXPECT_EQ(ip, ip_);
        EXPECT_EQ(iu, iu_);
        ip->DeleteRollupPage(page_);
        // Cleared because the handle is dead from here on; a test that needs it afterwards must
        // copy it first.
        page_ = nullptr;
    }
    // Frees nothing, as the fixture owns the object. The log entry is what shows that the panel
    // let go of it.
    void DeleteThis() override { g_log.push_back(name_ + " delete"); }  // a static instance
    void SelectionSetChanged(Interface* ip, IUtil* iu) override {
        g_log.push_back(name_ + " selection");
        EXPECT_EQ(ip, GetCOREInterface());
        EXPECT_EQ(iu, sim::ui::UtilityPanel());
    }

    Interface* ip_ = nullptr;
    IUtil* iu_ = nullptr;
    HWND page_ = nullptr;

  private:
    std::string name_;
};

// Hands out a utility it doesn't own, the same one on each Create. A null pointer makes Create
// fail, and the superclass is chosen per instance to imitate a class that isn't a utility.
class FakeDesc : public ClassDesc {
  public:
    FakeDesc(FakeUtility* u, SClass_ID sc) : util_(u), superClass_(sc) {}
    int IsPublic() override { return 1; }
    void* Create(BOOL loading) override {
        g_log.push_back(loading ? "create loading" : "create");
        return util_;
    }
    const MCHAR* ClassName() override { return u"Fake"; }
    SClass_ID SuperClassID() override { return superClass_; }
    // Shared by all instances, so oneDesc and twoDesc differ by address and by the object they
    // return, not by id.
    Class_ID ClassID() override { return Class_ID(1, 2); }
    const MCHAR* Category() override { return u"Fake"; }

  private:
    FakeUtility* util_;
    SClass_ID superClass_;
};

class UiPanel : public ::testing::Test {
  protected:
    // The log is cleared after Reset, since closing a utility writes to it.
    void SetUp() override {
        sim::ui::Reset();
        g_log.clear();
        g_module = sim::RegisterModule(&kTable, "panel-test");
    }
    // Reset may still call EndEditParams and DeleteThis on an open utility. That works because
    // gtest destroys the fixture's members after TearDown, and the module is still registered.
    void TearDown() override {
        sim::ui::Reset();
        sim::UnregisterModule(g_module);
    }
    FakeUtility one{"one"};
    FakeUtility two{"two"};
    FakeDesc oneDesc{&one, UTILITY_CLASS_ID};
    FakeDesc twoDesc{&two, UTILITY_CLASS_ID};
};

// Opening creates and then begins, closing ends and then deletes. The page exists exactly between
// the two.
TEST_F(UiPanel, OpenAndCloseRunTheUtilityProtocol) {
    ASSERT_TRUE(sim::ui::OpenUtility(&oneDesc));
    EXPECT_EQ(g_log, (std::vector<std::string>{"create", "one begin"}));
    EXPECT_EQ(one.ip_, GetCOREInterface());
    EXPECT_EQ(one.iu_, sim::ui::UtilityPanel());
    EXPECT_EQ(sim::ui::OpenedUtility(), &one);
    ASSERT_EQ(sim::ui::RollupPages().size(), 1u);
    EXPECT_EQ(sim::ui::RollupPages()[0].title, "Fake page");

    g_log.clear();
    EXPECT_TRUE(sim::ui::CloseUtility());
    EXPECT_EQ(g_log, (std::vector<std::string>{"one end", "one delete"}));
    EXPECT_EQ(sim::ui::OpenedUtility(), nullptr);
    EXPECT_TRUE(sim::ui::RollupPages().empty());
    // With nothing open there is nothing to close, and the answer is false.
    EXPECT_FALSE(sim::ui::CloseUtility());
}

// The log column shows how far each refusal got: a wrong superclass is turned away before Create,
// while a null result is noticed after it.
TEST_F(UiPanel, OpeningIsRefusedWithoutAUtility) {
    FakeDesc notAUtility{&one, HELPER_CLASS_ID};
    FakeDesc createsNothing{nullptr, UTILITY_CLASS_ID};
    struct Row {
        const char* name;
        ClassDesc* desc;
        std::vector<std::string> log;
    } rows[] = {
        {"no descriptor", nullptr, {}},
        {"not a utility class", &notAUtility, {}},
        {"create answers null", &createsNothing, {"create"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        g_log.clear();
        EXPECT_FALSE(sim::ui::OpenUtility(r.desc));
        EXPECT_EQ(g_log, r.log);
        EXPECT_EQ(sim::ui::OpenedUtility(), nullptr);
        EXPECT_TRUE(sim::ui::RollupPages().empty());
    }
}

// The open utility is ended and deleted before the new one is even created, so the two never have
// pages at the same time.
TEST_F(UiPanel, OpeningAnotherUtilityClosesTheOpenOne) {
    ASSERT_TRUE(sim::ui::OpenUtility(&oneDesc));
    g_log.clear();
    ASSERT_TRUE(sim::ui::OpenUtility(&twoDesc));
    EXPECT_EQ(g_log, (std::vector<std::string>{"one end", "one delete", "create", "two begin"}));
    EXPECT_EQ(sim::ui::OpenedUtility(), &two);
    ASSERT_EQ(sim::ui::RollupPages().size(), 1u);
    EXPECT_EQ(sim::ui::RollupPages()[0].hwnd, two.page_);
}

TEST_F(UiPanel, AUtilityAskingToBeClosedIsClosedByThePumpAfterItsCommand) {
    ASSERT_TRUE(sim::ui::OpenUtility(&oneDesc));
    // Copied now because EndEditParams sets page_ to null, and the handle is needed at the end.
    HWND page = one.page_;
    g_log.clear();
    ASSERT_TRUE(sim::ui::Click(page, kCloseButton));
    EXPECT_EQ(g_log, (std::vector<std::string>{"close asked", "close asked returns"}));
    // The request is just noted while the command runs. Closing at once would destroy the page
    // whose procedure is still on the stack.
    EXPECT_EQ(sim::ui::OpenedUtility(), &one);
    sim::ui::PumpMessages();
    EXPECT_EQ(g_log, (std::vector<std::string>{"close asked", "close asked returns", "one end",
                                               "one delete"}));
    EXPECT_EQ(sim::ui::OpenedUtility(), nullptr);
    EXPECT_FALSE(sim::ui::IsWindowAlive(page));
}

// Reset goes through the normal end and delete calls and doesn't simply forget the utility.
TEST_F(UiPanel, ResetClosesTheOpenUtility) {
    ASSERT_TRUE(sim::ui::OpenUtility(&oneDesc));
    g_log.clear();
    sim::ui::Reset();
    EXPECT_EQ(g_log, (std::vector<std::string>{"one end", "one delete"}));
    EXPECT_EQ(sim::ui::OpenedUtility(), nullptr);
    EXPECT_TRUE(sim::ui::RollupPages().empty());
}

// Checks before, during and after: silent with nothing open, one call while open, and silent again
// once closed.
TEST_F(UiPanel, ASelectionChangeIsToldToTheOpenUtilityOnly) {
    sim::ui::NotifySelectionChanged();  // nothing open: nobody to tell
    EXPECT_TRUE(g_log.empty());
    ASSERT_TRUE(sim::ui::OpenUtility(&oneDesc));
    g_log.clear();
    sim::ui::NotifySelectionChanged();
    EXPECT_EQ(g_log, (std::vector<std::string>{"one selection"}));
    ASSERT_TRUE(sim::ui::CloseUtility());
    g_log.clear();
    sim::ui::NotifySelectionChanged();
    EXPECT_TRUE(g_log.empty());
}

}  // namespace
