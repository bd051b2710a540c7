// The mapping saved in the scene: the class data the module writes, what a
// load does to the setup and the page, and how damaged class data is
// refused.
#include <climits>

#include "device/connection.h"
#include "panel_fixture.h"
#include "tests/common/real_time.h"

namespace panel_test {
namespace {

// Class data in memory, read through the host's chunk interface. It records
// every read it is asked for and can fail one of them.
class MemoryLoad : public ILoad {
  public:
    explicit MemoryLoad(std::vector<Chunk> chunks) : chunks_(std::move(chunks)) {}

    IOResult OpenChunk() override {
        if (next_ == 0 && onFirstOpen) onFirstOpen();
        if (++opens_ == failOpen) return failWith;
        if (next_ >= chunks_.size()) return IO_END;
        open_ = static_cast<int>(next_++);
        pos_ = 0;
        return IO_OK;
    }
    USHORT CurChunkID() override { return open_ < 0 ? 0 : chunks_[Open()].id; }
    ULONGLONG CurChunkLengthLeft() override {
        return open_ < 0 ? 0 : chunks_[Open()].content.size() - pos_;
    }
    IOResult CloseChunk() override {
        open_ = -1;
        return IO_OK;
    }
    IOResult Read(void* buf, ULONG nbytes, ULONG* nread) override {
        reads.push_back(nbytes);
        *nread = 0;
        if (reads.size() == failRead) return failWith;
        if (open_ < 0 || nbytes > CurChunkLengthLeft()) return IO_ERROR;
        std::memcpy(buf, chunks_[Open()].content.data() + pos_, nbytes);
        pos_ += nbytes;
        *nread = nbytes;
        return IO_OK;
    }

    std::function<void()> onFirstOpen;
    std::vector<ULONG> reads;
    std::size_t failRead = 0;  // 1-based index of a read that fails; 0 for none
    std::size_t failOpen = 0;  // 1-based index of a chunk opening that fails; 0 for none
    IOResult failWith = IO_ERROR;

  private:
    std::size_t Open() const { return static_cast<std::size_t>(open_); }
    std::vector<Chunk> chunks_;
    std::size_t next_ = 0;
    std::size_t opens_ = 0;
    int open_ = -1;
    std::size_t pos_ = 0;
};

// Class data written to memory through the host's chunk interface. It logs
// every call with what was written and can fail one write.
class MemorySave : public ISave {
  public:
    void BeginChunk(USHORT id) override { calls.push_back("begin " + std::to_string(id)); }
    void EndChunk() override { calls.push_back("end"); }
    IOResult Write(const void* buf, ULONG nbytes, ULONG* nwrit) override {
        calls.push_back("write " + std::to_string(nbytes));
        *nwrit = 0;
        if (++writes_ == failWrite) return failWith;
        const auto* p = static_cast<const std::uint8_t*>(buf);
        bytes.insert(bytes.end(), p, p + nbytes);
        *nwrit = nbytes;
        return IO_OK;
    }

    std::vector<std::string> calls;
    Bytes bytes;
    std::size_t failWrite = 0;  // 1-based index of a write that fails; 0 for none
    IOResult failWith = IO_ERROR;

  private:
    std::size_t writes_ = 0;
};

// Scene bytes whose class data for the module's class is exactly chunks.
Bytes SceneWithClassData(std::vector<Chunk> chunks) {
    StandInClassDesc writer;
    writer.toWrite = std::move(chunks);
    SwapClassDesc swap(&writer);
    return SceneBytes();
}

// The module's class data in bytes, read back through the stand-in.
std::vector<Chunk> ClassDataOf(const Bytes& scene) {
    StandInClassDesc reader;
    SwapClassDesc swap(&reader);
    std::string error;
    EXPECT_TRUE(sim::LoadSceneBytes(scene, &error)) << error;
    return reader.loaded;
}

using SceneChunkTest = PanelTest;

TEST_F(SceneChunkTest, NothingIsSavedBeforeAnySetting) {
    OpenPage();
    EXPECT_TRUE(theClassDesc.NeedsToSave());
    const Bytes scene = SceneBytes();
    EXPECT_TRUE(ClassDataOf(scene).empty());

    std::string error;
    ASSERT_TRUE(sim::LoadSceneBytes(scene, &error)) << error;
    sim::ui::PumpMessages();
    EXPECT_EQ(theUtil.nnbData, nullptr);
    EXPECT_FALSE(theUtil.nnbFromScene);
    EXPECT_EQ(theUtil.captureState, NotSet);
    EXPECT_EQ(simdv::MappingWindowOpenCount(), 0);
    EXPECT_EQ(simdv::CallCount("DvPdkNnbLoadFromMem"), 0);
}

TEST_F(SceneChunkTest, TheMappingIsSavedAsOneChunkOfLengthAndData) {
    SetUpCharacter(OpenPage());
    const Bytes held = HeldNnb();
    const std::vector<Chunk> chunks = ClassDataOf(SceneBytes());
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].id, 2);
    EXPECT_EQ(chunks[0].content, LengthPrefixed(static_cast<int32_t>(held.size()), held));
    EXPECT_EQ(chunks[0].content.size(), held.size() + 4);
    const std::uint8_t n[4] = {chunks[0].content[0], chunks[0].content[1], chunks[0].content[2],
                               chunks[0].content[3]};
    EXPECT_EQ(n[0] | (n[1] << 8) | (n[2] << 16) | (n[3] << 24),
              static_cast<int>(held.size()));  // little-endian
}

TEST_F(SceneChunkTest, SaveWritesLengthThenDataAndPassesWriteErrorsOn) {
    const Bytes data{0x10, 0x20, 0x30, 0x40, 0x50};
    struct Row {
        const char* what;
        bool held;
        std::size_t failWrite;  // of: length, data; 0 for none
        IOResult code;          // of the failing write, and what Save must answer
        std::vector<std::string> calls;
        Bytes bytes;
    };
    const std::vector<std::string> whole = {"begin 2", "write 4", "write 5", "end"};
    const Row rows[] = {
        {"no data held", false, 0, IO_OK, {}, {}},
        {"written whole", true, 0, IO_OK, whole, LengthPrefixed(5, data)},
        {"the length fails", true, 1, IO_ERROR, {"begin 2", "write 4"}, {}},
        {"the length ends", true, 1, IO_END, {"begin 2", "write 4"}, {}},
        {"the data fails",
         true,
         2,
         IO_ERROR,
         {"begin 2", "write 4", "write 5"},
         LengthPrefixed(5, {})},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ClearNnbData(theUtil);
        if (row.held) {
            ASSERT_TRUE(StoreNnbData(theUtil, data.data(), 5));
        }
        MemorySave save;
        save.failWrite = row.failWrite;
        save.failWith = row.code;
        EXPECT_EQ(theClassDesc.Save(&save), row.code);
        EXPECT_EQ(save.calls, row.calls);  // a failed write leaves the chunk open
        EXPECT_EQ(save.bytes, row.bytes);
        EXPECT_EQ(HeldNnb(), row.held ? data : Bytes{});  // saving changes nothing held
    }
    // A length without a buffer is no data either.
    ClearNnbData(theUtil);
    theUtil.nnbSize = 5;
    MemorySave save;
    EXPECT_EQ(theClassDesc.Save(&save), IO_OK);
    EXPECT_TRUE(save.calls.empty());
    theUtil.nnbSize = 0;
}

TEST_F(SceneChunkTest, ALoadDuringACaptureStopsItBeforeReading) {
    HWND page = OpenPage();
    SetUpCharacter(page);
    const Bytes held = HeldNnb();
    simdv::ResetCallCounts();
    MemoryLoad load({{2, LengthPrefixed(static_cast<int32_t>(held.size()), held)}});
    bool sawOpen = false;
    load.onFirstOpen = [&] {
        sawOpen = true;
        EXPECT_NE(theUtil.captureState, Capturing);
        EXPECT_EQ(sim::win32::ActiveTimerCount(), 0u);
        EXPECT_EQ(simdv::CallCount("DvPdkDisconnect"), 1);
        EXPECT_TRUE(theUtil.boneList.empty());
        EXPECT_EQ(theUtil.nnbData, nullptr);
    };
    IOResult result = IO_ERROR;
    const Steps script{
        // Closed, so no notification gets there first: the load stops it.
        [] { ClosePage(); },
        [&] { result = theClassDesc.Load(&load); },
    };
    const int steps = Capture(page, script);
    EXPECT_EQ(steps, 2);
    EXPECT_TRUE(sawOpen);
    EXPECT_EQ(result, IO_OK);
    EXPECT_EQ(theUtil.captureState, NotSet);
    EXPECT_TRUE(theUtil.nnbFromScene);
    EXPECT_EQ(HeldNnb(), held);
    // With no page there was nothing to post to: the data waits.
    while (sim::ui::PendingMessages() > 0) sim::ui::PumpMessages();
    EXPECT_EQ(theUtil.captureState, NotSet);
    EXPECT_TRUE(theUtil.nnbFromScene);
}

TEST_F(SceneChunkTest, ALoadWithThePageOpenSetsUpOnceWithoutTheWindow) {
    HWND page = OpenPage();
    SetUpCharacter(page);
    const Bytes held = HeldNnb();
    const Bytes scene = SceneBytes();
    ASSERT_EQ(simdv::MappingWindowOpenCount(), 1);
    simdv::ResetCallCounts();

    std::string error;
    ASSERT_TRUE(sim::LoadSceneBytes(scene, &error)) << error;
    // The setup waits for the page's command: "Bone Settings..." with
    // notification code 0 and LPARAM 1, posted to the page.
    EXPECT_EQ(theUtil.captureState, NotSet);
    EXPECT_TRUE(theUtil.nnbFromScene);
    EXPECT_EQ(HeldNnb(), held);
    MSG posted{};
    ASSERT_TRUE(PeekMessageW(&posted, page, WM_COMMAND, WM_COMMAND, PM_NOREMOVE));
    EXPECT_EQ(posted.hwnd, page);
    EXPECT_EQ(posted.wParam, static_cast<WPARAM>(IDC_BONE_SETTINGS));
    EXPECT_EQ(posted.lParam, 1);
    EXPECT_TRUE(sim::ui::PumpUntil([] { return theUtil.captureState == SetupCompleted; },
                                   dvtest::kHangGuardMs))
        << Diagnostics();
    while (sim::ui::PendingMessages() > 0) sim::ui::PumpMessages();

    EXPECT_EQ(simdv::MappingWindowOpenCount(), 1);
    EXPECT_EQ(simdv::CallCount("DvPdkNnbLoadFromMem"), 1);
    EXPECT_EQ(simdv::CallCount("DvPdkCharacterCreate"), 1);
    EXPECT_FALSE(theUtil.nnbFromScene);
    EXPECT_EQ(HeldNnb(), held);
    EXPECT_EQ(ButtonsOf(page), (Buttons{true, true, false, true}));

    // The next "Bone Settings..." maps anew.
    ASSERT_TRUE(sim::ui::Click(page, IDC_BONE_SETTINGS));
    EXPECT_EQ(simdv::MappingWindowOpenCount(), 2);
    EXPECT_EQ(theUtil.captureState, SetupCompleted);
}

TEST_F(SceneChunkTest, DamagedLengthsAreRefused) {
    const Bytes body{1, 2, 3};
    struct Row {
        const char* what;
        Bytes content;
    };
    const Row rows[] = {
        {"zero", LengthPrefixed(0, body)},
        {"negative", LengthPrefixed(-3, body)},
        {"most negative", LengthPrefixed(INT32_MIN, body)},
        {"one past the chunk's end", LengthPrefixed(4, body)},
        {"far past the chunk's end", LengthPrefixed(INT32_MAX, body)},
        {"length cut short", Bytes{3, 0}},
        {"empty chunk", Bytes{}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Bytes scene = SceneWithClassData({{2, row.content}});
        theUtil.nnbFromScene = false;
        std::string error;
        EXPECT_FALSE(sim::LoadSceneBytes(scene, &error));
        EXPECT_NE(error.find("DRAVOLIN Plugin"), std::string::npos) << error;
        ExpectDiscarded();
        EXPECT_FALSE(theUtil.nnbFromScene);
    }
    // The same chunk with a length that fits is taken.
    const Bytes scene = SceneWithClassData({{2, LengthPrefixed(3, body)}});
    std::string error;
    EXPECT_TRUE(sim::LoadSceneBytes(scene, &error)) << error;
    EXPECT_EQ(HeldNnb(), body);
    EXPECT_TRUE(theUtil.nnbFromScene);
}

TEST_F(SceneChunkTest, ALengthPastTheChunkIsRefusedBeforeItsBytesAreAskedFor) {
    for (int32_t length : {4, 1 << 20, INT32_MAX}) {
        SCOPED_TRACE(length);
        MemoryLoad load({{2, LengthPrefixed(length, {1, 2, 3})}});
        EXPECT_EQ(theClassDesc.Load(&load), IO_ERROR);
        EXPECT_EQ(load.reads, std::vector<ULONG>{4});
        EXPECT_EQ(theUtil.nnbData, nullptr);
    }
}

// A damaged chunk header is a read error too: only the end of the class
// data (IO_END from the opening) ends the load as read.
TEST_F(SceneChunkTest, AHostReadErrorIsPassedOnAndEarlierDataStays) {
    const Bytes first{7, 7, 7, 7};
    struct Row {
        const char* what;
        std::size_t failOpen;  // of: chunk 1, chunk 2
        std::size_t failRead;  // of: length 1, data 1, length 2, data 2
        IOResult code;
    };
    const Row rows[] = {
        {"second chunk's header damaged", 2, 0, IO_ERROR},
        {"second length, end", 0, 3, IO_END},
        {"second data, error", 0, 4, IO_ERROR},
        {"second data, end", 0, 4, IO_END},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        theUtil.nnbFromScene = false;
        MemoryLoad load({{2, LengthPrefixed(4, first)}, {2, LengthPrefixed(2, {5, 5})}});
        load.failOpen = row.failOpen;
        load.failRead = row.failRead;
        load.failWith = row.code;
        EXPECT_EQ(theClassDesc.Load(&load), row.code);
        EXPECT_EQ(HeldNnb(), first);
        EXPECT_TRUE(theUtil.nnbFromScene);
    }
}

TEST_F(SceneChunkTest, OfTwoChunksTheSecondWinsAndOtherChunksAreSkipped) {
    HWND page = OpenPage();
    SetUpCharacter(page);
    const Bytes held = HeldNnb();
    const Bytes scene = SceneWithClassData({
        {7, Bytes{0xEE, 0xEE}},
        {2, LengthPrefixed(3, {9, 9, 9})},
        {2, LengthPrefixed(static_cast<int32_t>(held.size()), held)},
    });

    // Page closed: the last chunk's data waits.
    ClosePage();
    std::string error;
    ASSERT_TRUE(sim::LoadSceneBytes(scene, &error)) << error;
    EXPECT_EQ(HeldNnb(), held);
    EXPECT_TRUE(theUtil.nnbFromScene);
    EXPECT_EQ(sim::ui::PendingMessages(), 0u);

    // Page open: the load posts the command once per chunk, yet the setup
    // runs once from the last chunk's data and no mapping window opens.
    page = OpenPage();
    ASSERT_EQ(theUtil.captureState, SetupCompleted);
    const int windows = simdv::MappingWindowOpenCount();
    simdv::ResetCallCounts();
    ASSERT_TRUE(sim::LoadSceneBytes(scene, &error)) << error;
    EXPECT_EQ(sim::ui::PendingMessages(), 2u);
    while (sim::ui::PendingMessages() > 0) sim::ui::PumpMessages();
    EXPECT_EQ(theUtil.captureState, SetupCompleted) << Diagnostics();
    EXPECT_EQ(simdv::CallCount("DvPdkNnbLoadFromMem"), 1);
    EXPECT_EQ(simdv::MappingWindowOpenCount(), windows);
    EXPECT_FALSE(theUtil.nnbFromScene);
    EXPECT_EQ(HeldNnb(), held);
}

}  // namespace
}  // namespace panel_test
