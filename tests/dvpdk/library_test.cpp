// Library lifetime, devices, models, fault injection, call counts and
// concurrent use.
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/dvpdk/dvpdk_test_util.h"

using namespace simdv;

namespace {

using dvtest::LibraryTest;

// Every operation once, with valid-looking arguments; answers the code.
struct AnyCall {
    // The name serves both as the trace label and as the key given to CallCount, so it must be
    // spelled exactly as the library knows the operation.
    const char* op;
    std::function<DvPdkResult()> call;
};
// Builds one row per operation without calling anything; a row runs only when its lambda is
// invoked. The handles are captured by value, so rows stay usable after this function returns.
// DvPdkInit has no row, which the size check in the test below makes up for by adding one. A new
// library operation needs a row here.
std::vector<AnyCall> EveryOperation(DvPdkHandle device, DvPdkHandle model) {
    // Static storage lets the lambdas name these variables without capturing them and keeps the
    // pointers valid after the return. The variables are shared: i32, for instance, is written
    // through by several rows and by each table built, so a result left here means nothing once
    // another row has run.
    static float m[16];
    static int32_t i32;
    static uint32_t u32;
    static uint16_t u16;
    static uint64_t u64;
    static DvPdkHandle h;
    static const int32_t parents[1] = {-1};
    static const char* const names[1] = {"Bone"};
    static int dummyModule;
    static uint8_t nnb[112];
    return {
        {"DvPdkDisconnect", [] { return DvPdkDisconnect(); }},
        {"DvPdkDravGetNumOfHandle", [] { return DvPdkDravGetNumOfHandle(&i32); }},
        {"DvPdkDravGetHandle", [] { return DvPdkDravGetHandle(0, &h); }},
        {"DvPdkDravAttachInitPoseModel",
         [=] { return DvPdkDravAttachInitPoseModel(device, model); }},
        {"DvPdkDravDetachModel", [=] { return DvPdkDravDetachModel(model); }},
        {"DvPdkEnableAccelerometer", [=] { return DvPdkEnableAccelerometer(device, 1); }},
        {"DvPdkDravGetButtonState", [=] { return DvPdkDravGetButtonState(device, 0, &i32); }},
        {"DvPdkCharacterCreate", [] { return DvPdkCharacterCreate(&h, 1, parents, names); }},
        {"DvPdkCharacterDestroy", [=] { return DvPdkCharacterDestroy(model); }},
        {"DvPdkCharacterSetLocalMatrix", [=] { return DvPdkCharacterSetLocalMatrix(model, 0, m); }},
        {"DvPdkCharacterMemorizeInitialPose",
         [=] { return DvPdkCharacterMemorizeInitialPose(model); }},
        {"DvPdkCharacterGetLocalMatrix", [=] { return DvPdkCharacterGetLocalMatrix(model, 0, m); }},
        {"DvPdkCharacterGetDravHandle", [=] { return DvPdkCharacterGetDravHandle(model, &h); }},
        {"DvPdkCopyPose", [=] { return DvPdkCopyPose(model); }},
        {"DvPdkNnbOpenMappingWindow", [=] { return DvPdkNnbOpenMappingWindow(model, 0); }},
        {"DvPdkNnbIsValid", [=] { return DvPdkNnbIsValid(model, &i32); }},
        {"DvPdkNnbSaveToMem",
         [=] {
             // Other rows write to the same i32, so it is cleared first; what this call is given
             // then does not depend on which rows ran before.
             i32 = 0;
             return DvPdkNnbSaveToMem(model, 1, nullptr, &i32);
         }},
        {"DvPdkNnbLoadFromMem", [=] { return DvPdkNnbLoadFromMem(model, nnb, sizeof nnb); }},
        {"DvPdkJoyPadInitialize", [] { return DvPdkJoyPadInitialize(&dummyModule); }},
        {"DvPdkJoyPadTerminate", [] { return DvPdkJoyPadTerminate(); }},
        {"DvPdkGetJoyPadPostEventStackCount",
         [] { return DvPdkGetJoyPadPostEventStackCount(&i32); }},
        {"DvPdkGetJoyPadPostEventStack",
         [] {
             // The same variables stand in for several out-values, which is enough because callers
             // of the table look at the returned code and not at what was written.
             return DvPdkGetJoyPadPostEventStack(0, &u32, &u32, &u16, &u16, &u16, &u16, &u64, &u64);
         }},
        {"DvPdkFinal", [] { return DvPdkFinal(); }},
    };
}

// A plain TEST rather than the fixture, whose SetUp would already have initialised the library.
// The model handle 0x10000 was not obtained from a create call, yet the expected answer is
// kErrNotInitialised and not kErrBadHandle: the lifetime check comes before any look at the
// arguments.
TEST(Lifecycle, EveryOperationBeforeInitAnswersNotInitialised) {
    Reset();
    const DvPdkHandle device = PlugDevice();
    for (const AnyCall& c : EveryOperation(device, 0x10000u)) {
        SCOPED_TRACE(c.op);
        EXPECT_EQ(c.call(), kErrNotInitialised);
        // A refused call is counted as well. Each name occurs once in the table, so the count is
        // exactly 1.
        EXPECT_EQ(CallCount(c.op), 1);
    }
    // This second table is built only for its size and no row is run, so a model handle of 0 does
    // no harm. With 23 rows the library must list 24 names; an operation added there without a row
    // here fails this line.
    EXPECT_EQ(OperationNames().size(), EveryOperation(device, 0).size() + 1);  // + DvPdkInit
}

TEST_F(LibraryTest, DevicesComeAndGoAndDisconnectHidesThem) {
    // The fixture has already plugged one device, so this one is second in plugging order: index 1
    // of a count of 2.
    const DvPdkHandle second = PlugDevice();
    int32_t count = 0;
    ASSERT_EQ(DvPdkDravGetNumOfHandle(&count), DVPDK_OK);
    EXPECT_EQ(count, 2);
    DvPdkHandle h = DVPDK_NO_HANDLE;
    ASSERT_EQ(DvPdkDravGetHandle(1, &h), DVPDK_OK);
    EXPECT_EQ(h, second);
    // The successful query above left the second device's handle in h. Without this reset, the
    // check that failing queries write nothing could not see a clean starting value.
    h = DVPDK_NO_HANDLE;
    EXPECT_EQ(DvPdkDravGetHandle(2, &h), kErrNoDevice);
    EXPECT_EQ(DvPdkDravGetHandle(-1, &h), kErrNoDevice);
    EXPECT_EQ(h, DVPDK_NO_HANDLE);  // out-values only on success

    const DvPdkHandle model = dvtest::CreateModel(dvtest::SmallHumanoid());
    // Attached to the second device on purpose, since the first is unplugged at the end and the
    // attachment is looked up again after the reconnect.
    ASSERT_EQ(DvPdkDravAttachInitPoseModel(second, model), DVPDK_OK);
    EXPECT_EQ(AttachedModels(second), std::vector<DvPdkHandle>{model});

    ASSERT_EQ(DvPdkDisconnect(), DVPDK_OK);
    // A value that cannot be the answer, so that the 0 below must have been written by the call
    // and was not simply left over.
    count = 9;
    ASSERT_EQ(DvPdkDravGetNumOfHandle(&count), DVPDK_OK);
    EXPECT_EQ(count, 0);
    h = DVPDK_NO_HANDLE;
    // The code is kErrNoDevice and not kErrNotAttached: disconnecting hides the device but leaves
    // the model's attachment in place, which is why the next init can bring it back without a new
    // attach call.
    EXPECT_EQ(DvPdkCharacterGetDravHandle(model, &h), kErrNoDevice);
    EXPECT_EQ(DvPdkEnableAccelerometer(second, 1), kErrNoDevice);

    ASSERT_EQ(DvPdkInit(), DVPDK_OK);  // reconnects, the attachment is back
    ASSERT_EQ(DvPdkCharacterGetDravHandle(model, &h), DVPDK_OK);
    EXPECT_EQ(h, second);

    // Indexes close up after an unplug. The second device moves from index 1 to index 0, so
    // callers must identify a device by its handle and not by a remembered index.
    ASSERT_TRUE(UnplugDevice(device));
    ASSERT_EQ(DvPdkDravGetNumOfHandle(&count), DVPDK_OK);
    EXPECT_EQ(count, 1);
    ASSERT_EQ(DvPdkDravGetHandle(0, &h), DVPDK_OK);
    EXPECT_EQ(h, second);
}

TEST_F(LibraryTest, ADeviceTakenOutFailsAsAMissingOneAndComesBackAsItWas) {
    const DvPdkHandle second = PlugDevice();
    const DvPdkHandle model = dvtest::CreateModel(dvtest::SmallHumanoid());
    ASSERT_EQ(DvPdkDravAttachInitPoseModel(device, model), DVPDK_OK);
    // Pressed before the device is taken out, so that reading 1 after its return shows the state
    // was kept; a released button would look the same as a freshly reset one.
    ASSERT_TRUE(SetButton(device, true));

    // Unlike UnplugDevice, this is reversible: the handle, the button state, the attached models
    // and the place in the list all survive. While the device is out, calls that need it answer
    // kErrNoDevice, including those that reach it only through the attached model, such as
    // DvPdkCopyPose.
    ASSERT_TRUE(SetDevicePresent(device, false));
    EXPECT_FALSE(DevicePresent(device));
    int32_t count = 0;
    ASSERT_EQ(DvPdkDravGetNumOfHandle(&count), DVPDK_OK);
    EXPECT_EQ(count, 1);
    DvPdkHandle h = DVPDK_NO_HANDLE;
    ASSERT_EQ(DvPdkDravGetHandle(0, &h), DVPDK_OK);
    EXPECT_EQ(h, second);  // the queries list only what is plugged in
    EXPECT_EQ(DvPdkCopyPose(model), kErrNoDevice);
    int32_t button = 0;
    EXPECT_EQ(DvPdkDravGetButtonState(device, 0, &button), kErrNoDevice);
    EXPECT_EQ(DvPdkEnableAccelerometer(device, 1), kErrNoDevice);
    EXPECT_EQ(DvPdkCharacterGetDravHandle(model, &h), kErrNoDevice);
    EXPECT_EQ(DvPdkDravAttachInitPoseModel(device, model), kErrNoDevice);
    EXPECT_EQ(AttachedModels(device), std::vector<DvPdkHandle>{model});  // still attached

    ASSERT_TRUE(SetDevicePresent(device, true));
    EXPECT_EQ(DvPdkCopyPose(model), DVPDK_OK);
    ASSERT_EQ(DvPdkDravGetButtonState(device, 0, &button), DVPDK_OK);
    EXPECT_EQ(button, 1);
    // The device is at index 0 again, ahead of the second one, and is not appended as a newly
    // plugged device would be.
    ASSERT_EQ(DvPdkDravGetHandle(0, &h), DVPDK_OK);
    EXPECT_EQ(h, device);  // back in its place
    // For a handle that belongs to no device, the setter reports failure and the getter answers
    // false, the same answer as for a device that is out.
    EXPECT_FALSE(SetDevicePresent(0x7777u, false));
    EXPECT_FALSE(DevicePresent(0x7777u));
}

TEST_F(LibraryTest, EveryFailedCallIsRecordedWithItsCode) {
    // The fixture's SetUp has already called into the library, so the records are cleared to leave
    // just the calls made below.
    ResetCallCounts();
    const std::uint64_t before = FailedCallCount();
    FailNext("DvPdkDravGetNumOfHandle", -70);
    int32_t count = 0;
    EXPECT_EQ(DvPdkDravGetNumOfHandle(&count), -70);  // scripted
    EXPECT_EQ(DvPdkDravGetNumOfHandle(&count), DVPDK_OK);
    EXPECT_EQ(DvPdkCopyPose(0x1234u), kErrBadHandle);  // a failure of its own
    // Three calls were made and two failed. The successful one in the middle adds no entry, and
    // the scripted failure and the genuine one are recorded alike, in call order.
    ASSERT_EQ(FailedCallCount(), before + 2);
    const std::vector<FailedCall> failed = FailedCalls();
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[0].op, "DvPdkDravGetNumOfHandle");
    EXPECT_EQ(failed[0].code, -70);
    EXPECT_EQ(failed[1].op, "DvPdkCopyPose");
    EXPECT_EQ(failed[1].code, kErrBadHandle);
    // Resetting the call counts also empties the failure list and zeroes the failure total; there
    // is no separate reset for them here.
    ResetCallCounts();
    EXPECT_TRUE(FailedCalls().empty());
    EXPECT_EQ(FailedCallCount(), 0u);
}

TEST_F(LibraryTest, FinalDestroysModelsAndInitStartsAgain) {
    const DvPdkHandle model = dvtest::CreateModel(dvtest::SmallHumanoid());
    ASSERT_EQ(DvPdkInit(), DVPDK_OK);  // repeated init keeps everything
    EXPECT_TRUE(InspectModel(model));
    ASSERT_EQ(DvPdkFinal(), DVPDK_OK);
    // A repeated DvPdkFinal is an error, whereas a repeated DvPdkInit is accepted and keeps the
    // models.
    EXPECT_EQ(DvPdkFinal(), kErrNotInitialised);
    ASSERT_EQ(DvPdkInit(), DVPDK_OK);
    // The library is running again, so the answer is about the handle itself: handles from before
    // DvPdkFinal stay dead and models must be created anew.
    EXPECT_EQ(DvPdkCopyPose(model), kErrBadHandle);
    EXPECT_TRUE(Models().empty());
}

// The light query a session makes after every step answers what the full
// inspection answers for names, mapping and device, as they change.
TEST_F(LibraryTest, TheMappingQueryFollowsTheModel) {
    const DvPdkHandle model = dvtest::CreateModel(dvtest::SmallHumanoid());
    EXPECT_FALSE(InspectMapping(0x77u));
    // Compares both queries at the moment it is called, so it is called again after each change. A
    // failed ASSERT leaves only this lambda, but that is enough to keep the dereferences below it
    // from running on an empty result.
    const auto same = [&] {
        const auto full = InspectModel(model);
        const auto light = InspectMapping(model);
        ASSERT_TRUE(full && light);
        EXPECT_EQ(light->names, full->names);
        EXPECT_EQ(light->mapping, full->mapping);
        EXPECT_EQ(light->device, full->device);
    };
    same();
    JointMap map{};
    // Zero is a value in its own right here, as map[1] shows, so entries that are not set must be
    // filled with -1 and not left value-initialised.
    map.fill(-1);
    map[0] = 2;
    map[1] = 0;
    ASSERT_TRUE(SetModelMapping(model, map));
    same();
    // Checked against the map itself too, because the two queries could agree with each other
    // while both still gave the old mapping.
    EXPECT_EQ(InspectMapping(model)->mapping, map);
    ASSERT_EQ(DvPdkDravAttachInitPoseModel(device, model), DVPDK_OK);
    same();
    EXPECT_EQ(InspectMapping(model)->device, device);
}

TEST_F(LibraryTest, AttachDetachButtonAndAccelerometer) {
    const DvPdkHandle model = dvtest::CreateModel(dvtest::SmallHumanoid());
    DvPdkHandle h = DVPDK_NO_HANDLE;
    // Three codes are told apart in these lines: kErrNotAttached for a good model without a
    // device, kErrNoDevice for an unknown device handle and kErrBadHandle for an unknown model
    // handle.
    EXPECT_EQ(DvPdkCharacterGetDravHandle(model, &h), kErrNotAttached);
    EXPECT_EQ(DvPdkDravDetachModel(model), kErrNotAttached);
    EXPECT_EQ(DvPdkDravAttachInitPoseModel(0x77u, model), kErrNoDevice);
    EXPECT_EQ(DvPdkDravAttachInitPoseModel(device, 0x77u), kErrBadHandle);
    ASSERT_EQ(DvPdkDravAttachInitPoseModel(device, model), DVPDK_OK);
    EXPECT_EQ(InspectModel(model)->device, device);
    ASSERT_EQ(DvPdkDravDetachModel(model), DVPDK_OK);
    EXPECT_EQ(InspectModel(model)->device, DVPDK_NO_HANDLE);

    int32_t state = 0;
    ASSERT_TRUE(SetButton(device, true));
    ASSERT_EQ(DvPdkDravGetButtonState(device, 0, &state), DVPDK_OK);
    EXPECT_EQ(state, 1);
    ASSERT_TRUE(SetButton(device, false));
    ASSERT_EQ(DvPdkDravGetButtonState(device, 0, &state), DVPDK_OK);
    EXPECT_EQ(state, 0);
    // A value the button query does not give on success, so the refused index 1 can be seen to
    // leave the caller's variable alone.
    state = 5;
    EXPECT_EQ(DvPdkDravGetButtonState(device, 1, &state), kErrBadArgument);
    EXPECT_EQ(state, 5);

    EXPECT_EQ(AccelerometerState(device), 0);
    ASSERT_EQ(DvPdkEnableAccelerometer(device, 1), DVPDK_OK);
    EXPECT_EQ(AccelerometerState(device), 1);
    // Only 0 and 1 are used as settings; 2 is refused outright instead of being taken as "on", and
    // the earlier setting of 1 stays.
    EXPECT_EQ(DvPdkEnableAccelerometer(device, 2), kErrBadArgument);
    EXPECT_EQ(AccelerometerState(device), 1);
}

TEST_F(LibraryTest, CharacterCreateChecksNamesAndParents) {
    // The longest name accepted: 127 characters and the terminator fill 128 bytes.
    const std::string long127(127, 'a');
    char unterminated[200];
    std::memset(unterminated, 'b', sizeof unterminated);
    unterminated[199] = 0;  // terminated, but only past 128 bytes
    // A parent must be -1 or the index of an earlier bone. In {-1, 2, 0} bone 1 names bone 2,
    // which comes later, so the whole create call is refused. Several top bones and an empty name
    // are allowed. Both lists of a row need the same length, because the count passed is taken
    // from the parents.
    const struct {
        const char* what;
        std::vector<int32_t> parents;
        std::vector<const char*> names;
        DvPdkResult code;
    } cases[] = {
        {"good", {-1, 0, 1, 0}, {"a", "b", long127.c_str(), ""}, DVPDK_OK},
        {"two top bones", {-1, -1}, {"a", "b"}, DVPDK_OK},
        {"name of 128 bytes", {-1, 0}, {"a", unterminated}, kErrNameTooLong},
        {"null name", {-1, 0}, {"a", nullptr}, kErrBadArgument},
        {"parent is the bone itself", {-1, 1}, {"a", "b"}, kErrBadParent},
        {"parent after the bone", {-1, 2, 0}, {"a", "b", "c"}, kErrBadParent},
        {"parent below -1", {-2}, {"a"}, kErrBadParent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Models made by earlier good rows are still there, so the check below is on the growth: a
        // good row adds exactly one and a refused row adds none.
        const size_t models = Models().size();
        DvPdkHandle h = DVPDK_NO_HANDLE;
        EXPECT_EQ(DvPdkCharacterCreate(&h, static_cast<int32_t>(c.parents.size()), c.parents.data(),
                                       c.names.data()),
                  c.code);
        EXPECT_EQ(h != DVPDK_NO_HANDLE, c.code == DVPDK_OK);
        EXPECT_EQ(Models().size(), models + (c.code == DVPDK_OK));
        if (c.code == DVPDK_OK) {
            const ModelInfo info = InspectModel(h).value();
            EXPECT_EQ(info.parents, c.parents);
            for (size_t i = 0; i < c.names.size(); ++i) EXPECT_EQ(info.names[i], c.names[i]);
        }
    }
    DvPdkHandle h = DVPDK_NO_HANDLE;
    const int32_t p[1] = {-1};
    const char* n[1] = {"a"};
    EXPECT_EQ(DvPdkCharacterCreate(&h, 0, p, n), kErrBadArgument);
    EXPECT_EQ(DvPdkCharacterCreate(nullptr, 1, p, n), kErrBadArgument);
    EXPECT_EQ(DvPdkCharacterCreate(&h, 1, nullptr, n), kErrBadArgument);
}

TEST_F(LibraryTest, NamesAreCopiedAndMatricesStored) {
    std::vector<std::string> names = {"Hips", "Spine"};
    const char* ptrs[2] = {names[0].c_str(), names[1].c_str()};
    const int32_t parents[2] = {-1, 0};
    DvPdkHandle model = DVPDK_NO_HANDLE;
    ASSERT_EQ(DvPdkCharacterCreate(&model, 2, parents, ptrs), DVPDK_OK);
    // The new text is as long as the old, so it overwrites the very characters ptrs[0] points at.
    // A library that had kept the pointer would now report "XXXX".
    names[0].assign("XXXX");
    EXPECT_EQ(InspectModel(model)->names[0], "Hips");

    // A quarter turn about y with the translation 4, 5, 6 in elements 12 to 14. The matrix is not
    // symmetric, so storing it transposed would be noticed: the translation would land in elements
    // 3, 7 and 11.
    float m[16] = {0, 0, -1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 4, 5, 6, 1};
    ASSERT_EQ(DvPdkCharacterSetLocalMatrix(model, 1, m), DVPDK_OK);
    // Setting a matrix does not by itself memorise the initial pose; that takes the separate call
    // below.
    EXPECT_FALSE(InspectModel(model)->initialMemorised);
    ASSERT_EQ(DvPdkCharacterMemorizeInitialPose(model), DVPDK_OK);
    const ModelInfo info = InspectModel(model).value();
    EXPECT_TRUE(info.initialMemorised);
    // Compared byte by byte, without a tolerance: the values must be stored exactly as given, not
    // converted and rebuilt.
    EXPECT_EQ(0, std::memcmp(info.initial[1].data(), m, sizeof m));
    float out[16] = {};
    ASSERT_EQ(DvPdkCharacterGetLocalMatrix(model, 1, out), DVPDK_OK);
    EXPECT_EQ(0, std::memcmp(out, m, sizeof m));

    float nan[16] = {};
    // A single element that is not a number is enough to have the whole matrix refused.
    nan[5] = std::nanf("");
    EXPECT_EQ(DvPdkCharacterSetLocalMatrix(model, 1, nan), kErrBadArgument);
    // The model has two bones, so 2 is the first index past the end.
    EXPECT_EQ(DvPdkCharacterSetLocalMatrix(model, 2, m), kErrBadArgument);
    EXPECT_EQ(DvPdkCharacterSetLocalMatrix(model, -1, m), kErrBadArgument);
    EXPECT_EQ(DvPdkCharacterGetLocalMatrix(model, 2, out), kErrBadArgument);
    EXPECT_EQ(DvPdkCharacterSetLocalMatrix(model, 0, nullptr), kErrBadArgument);
    ASSERT_EQ(DvPdkCharacterDestroy(model), DVPDK_OK);
    EXPECT_EQ(DvPdkCharacterDestroy(model), kErrBadHandle);
}

TEST_F(LibraryTest, InjectedFailuresFailOnceNTimesOrAlwaysAndAreCounted) {
    // The optional arguments are how often to fail, then how many calls to let through first. In
    // the "after two" row, 2 and 2 give two good answers, two of -72, then good again. Codes may
    // be positive, as the 5 shows.
    const struct {
        const char* what;
        std::function<void()> arm;
        std::vector<DvPdkResult> codes;  // successive DvPdkDravGetNumOfHandle answers
    } cases[] = {
        {"once", [] { FailNext("DvPdkDravGetNumOfHandle", -70); }, {-70, DVPDK_OK, DVPDK_OK}},
        {"three times", [] { FailNext("DvPdkDravGetNumOfHandle", 5, 3); }, {5, 5, 5, DVPDK_OK}},
        {"after two",
         [] { FailNext("DvPdkDravGetNumOfHandle", -72, 2, 2); },
         {DVPDK_OK, DVPDK_OK, -72, -72, DVPDK_OK}},
        {"always", [] { FailAlways("DvPdkDravGetNumOfHandle", -71); }, {-71, -71, -71, -71, -71}},
        {"after two successes",
         [] { FailAfterSuccesses("DvPdkDravGetNumOfHandle", -73, 1, 2); },
         {DVPDK_OK, DVPDK_OK, -73, DVPDK_OK}},
        {"cleared",
         [] {
             FailAlways("DvPdkDravGetNumOfHandle", -71);
             ClearFailures();
         },
         {DVPDK_OK}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The "always" row would otherwise stay armed and spoil the rows after it; resetting the
        // counts makes the total at the end of each row that row's own.
        ClearFailures();
        ResetCallCounts();
        c.arm();
        for (DvPdkResult expected : c.codes) {
            int32_t count = -1;
            EXPECT_EQ(DvPdkDravGetNumOfHandle(&count), expected);
            // The 1 is the fixture's single device, and -1 is the starting value set afresh for
            // each call.
            EXPECT_EQ(count, expected == DVPDK_OK ? 1 : -1);  // a failed call writes nothing
        }
        EXPECT_EQ(CallCount("DvPdkDravGetNumOfHandle"), static_cast<int>(c.codes.size()));
    }
    EXPECT_EQ(CallCount("DvPdkCopyPose"), 0);
    // A misspelled operation is reported at once by an exception; otherwise a test could arm a
    // failure that does not fire and pass for the wrong reason. A negative number of calls to let
    // through is rejected the same way.
    EXPECT_THROW(FailNext("DvPdkNoSuchThing", -1), std::invalid_argument);
    EXPECT_THROW(FailNext("DvPdkInit", -1, 1, -1), std::invalid_argument);
    EXPECT_THROW(CallCount("DvPdkNoSuchThing"), std::invalid_argument);
}

TEST_F(LibraryTest, OnlySuccessfulCallsCountTowardsTheCallsLetThrough) {
    // Fail twice, after one success. The call with index 5 fails because only one device is
    // plugged, so it uses up neither the allowed success nor one of the two scripted failures.
    FailAfterSuccesses("DvPdkDravGetHandle", -75, 2, 1);
    DvPdkHandle h = DVPDK_NO_HANDLE;
    EXPECT_EQ(DvPdkDravGetHandle(5, &h), kErrNoDevice);  // fails by itself: does not count
    EXPECT_EQ(DvPdkDravGetHandle(0, &h), DVPDK_OK);      // the one success let through
    EXPECT_EQ(DvPdkDravGetHandle(0, &h), -75);
    EXPECT_EQ(DvPdkDravGetHandle(0, &h), -75);
    EXPECT_EQ(DvPdkDravGetHandle(0, &h), DVPDK_OK);
    EXPECT_THROW(FailAfterSuccesses("DvPdkInit", -1, 1, -1), std::invalid_argument);
}

TEST_F(LibraryTest, TheCallLogKeepsTheOrderOfCallsAcrossOperations) {
    ResetCallCounts();
    // One of the logged calls is made to fail so that the expected list shows failed calls keeping
    // their place in the order.
    FailNext("DvPdkJoyPadTerminate", -4);
    int32_t count = 0;
    (void)DvPdkDravGetNumOfHandle(&count);
    (void)DvPdkJoyPadTerminate();
    (void)DvPdkDisconnect();
    (void)DvPdkDravGetNumOfHandle(&count);
    // The device count query appears twice, since the log has one entry per call and not one per
    // operation.
    const std::vector<std::string> want = {"DvPdkDravGetNumOfHandle", "DvPdkJoyPadTerminate",
                                           "DvPdkDisconnect", "DvPdkDravGetNumOfHandle"};
    EXPECT_EQ(CallLog(), want);
    ResetCallCounts();
    EXPECT_TRUE(CallLog().empty());
}

TEST_F(LibraryTest, AnInjectedFailureHasNoEffect) {
    // Armed while the library is still running: the script outlives DvPdkFinal and is used up by
    // the next DvPdkInit, so the init after that succeeds.
    FailNext("DvPdkInit", -3);
    ASSERT_EQ(DvPdkFinal(), DVPDK_OK);
    EXPECT_EQ(DvPdkInit(), -3);
    EXPECT_FALSE(IsInitialised());
    // Armed before the library is up again, so this script also has to survive a successful
    // DvPdkInit.
    FailNext("DvPdkCharacterCreate", -8);
    ASSERT_EQ(DvPdkInit(), DVPDK_OK);
    DvPdkHandle h = DVPDK_NO_HANDLE;
    const int32_t p[1] = {-1};
    const char* n[1] = {"a"};
    EXPECT_EQ(DvPdkCharacterCreate(&h, 1, p, n), -8);
    EXPECT_EQ(h, DVPDK_NO_HANDLE);
    EXPECT_TRUE(Models().empty());
}

TEST_F(LibraryTest, TwoThreadsAtOnceSeeConsistentPoses) {
    const DvPdkHandle model = dvtest::CreateModel(dvtest::SmallHumanoid());
    ASSERT_EQ(DvPdkNnbOpenMappingWindow(model, 0), DVPDK_OK);
    ASSERT_EQ(DvPdkDravAttachInitPoseModel(device, model), DVPDK_OK);
    const int kRounds = 2000;
    int failures = 0;
    std::thread poser([&] {
        for (int i = 0; i < kRounds; ++i) {
            SetJointRotation(device, kLForeArm, RotX(0.001 * i));
            if (DvPdkEnableAccelerometer(device, i & 1) != DVPDK_OK) ++failures;
        }
    });
    int badMatrices = 0, sampleFailures = 0;
    // The model was made from the same skeleton, so the index found here, 15, is also the bone's
    // index in the model.
    const int forearm = dvtest::BoneIndex(dvtest::SmallHumanoid(), "LeftForeArm");
    for (int i = 0; i < kRounds; ++i) {
        float m[16];
        if (DvPdkCopyPose(model) != DVPDK_OK ||
            DvPdkCharacterGetLocalMatrix(model, forearm, m) != DVPDK_OK) {
            // A failed sample is counted and skipped, because m may then hold nothing that could
            // be checked.
            ++sampleFailures;
            continue;
        }
        // Every delivered local rotation is a rotation: a torn update would not be.
        const double row0 = m[0] * m[0] + m[1] * m[1] + m[2] * m[2];
        const double dot01 = m[0] * m[4] + m[1] * m[5] + m[2] * m[6];
        if (std::fabs(row0 - 1) > dvtest::kChainNoise || std::fabs(dot01) > dvtest::kChainNoise)
            ++badMatrices;
    }
    // The other thread writes its failure counter without a lock, so it may be read only after
    // this join.
    poser.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(sampleFailures, 0);
    EXPECT_EQ(badMatrices, 0);
    EXPECT_EQ(CallCount("DvPdkCopyPose"), kRounds);
    EXPECT_EQ(CallCount("DvPdkEnableAccelerometer"), kRounds);
}

}  // namespace
