// NNB data: save, load, and strict rejection that leaves the mapping alone.
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <cstdlib>
#include <cstring>
#include <functional>

#include "sim/dvpdk/codes.h"
#include "sim/dvpdk/models.h"
#include "tests/dvpdk/dvpdk_test_util.h"

using namespace simdv;

namespace {

using Bytes = std::vector<uint8_t>;

// The format's checksum (FNV-1a 32 over everything before it), written here
// from the layout so the test can craft sound-but-wrong data.
void Reseal(Bytes& b) {
    // The loop ends four bytes before the end, because the checksum does not cover itself. The sum
    // is then stored there with its low byte first, so the buffer must hold at least four bytes.
    uint32_t h = 2166136261u;
    for (size_t i = 0; i + 4 < b.size(); ++i) {
        h ^= b[i];
        h *= 16777619u;
    }
    for (int k = 0; k < 4; ++k)
        b[b.size() - 4 + static_cast<size_t>(k)] = static_cast<uint8_t>(h >> (8 * k));
}
void Put32(Bytes& b, size_t at, uint32_t v) {
    // Writes the low byte first: 30 becomes 1E 00 00 00. All four bytes must already lie inside
    // the buffer.
    for (int k = 0; k < 4; ++k) b[at + static_cast<size_t>(k)] = static_cast<uint8_t>(v >> (8 * k));
}

// Sets up two models of the same skeleton. The source gets the automatic mapping and supplies the
// saved bytes, while the target gets a mapping unlike it, so a load that changes anything shows
// up.
class NnbTest : public dvtest::LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        skeleton = dvtest::SmallHumanoid();
        source = dvtest::CreateModel(skeleton);
        target = dvtest::CreateModel(skeleton);
        ASSERT_EQ(DvPdkNnbOpenMappingWindow(source, 0), DVPDK_OK);  // automatic mapper
        saved = Save(source);
        // The target holds a different, recognisable mapping.
        targetMap = EmptyJointMap();
        // Hips alone, on bone 3: no complete mapping, and so not one the automatic mapper would
        // leave behind.
        targetMap[kHips] = 3;
        ASSERT_TRUE(SetModelMapping(target, targetMap));
    }
    // Saves in two calls: a null buffer asks for the size, then the same call fills a buffer of
    // that size. The size must not change between them.
    Bytes Save(DvPdkHandle h) {
        int32_t size = 0;
        EXPECT_EQ(DvPdkNnbSaveToMem(h, 1, nullptr, &size), DVPDK_OK);
        Bytes b(static_cast<size_t>(size));
        EXPECT_EQ(DvPdkNnbSaveToMem(h, 1, b.data(), &size), DVPDK_OK);
        EXPECT_EQ(static_cast<size_t>(size), b.size());
        return b;
    }
    JointMap MapOf(DvPdkHandle h) { return InspectModel(h).value().mapping; }

    Skeleton skeleton;
    DvPdkHandle source = DVPDK_NO_HANDLE, target = DVPDK_NO_HANDLE;
    Bytes saved;
    JointMap targetMap{};
};

TEST_F(NnbTest, RoundTripCarriesTheMapping) {
    // 24 bytes of header, 21 joints of 4 bytes each and a 4-byte checksum: 24 + 84 + 4 = 112.
    ASSERT_EQ(saved.size(), 112u);
    ASSERT_EQ(DvPdkNnbLoadFromMem(target, saved.data(), static_cast<int32_t>(saved.size())),
              DVPDK_OK);
    EXPECT_EQ(MapOf(target), MapOf(source));
    // Saving the loaded model gives the same bytes again, so the data depends on skeleton and
    // mapping and not on the model's handle.
    EXPECT_EQ(Save(target), saved);
    int32_t valid = 0;
    ASSERT_EQ(DvPdkNnbIsValid(target, &valid), DVPDK_OK);
    EXPECT_EQ(valid, 1);
    // Read without a model, as an inspector reads it.
    std::string error;
    const auto read = ReadNnb(saved, &error);
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(read->boneCount, skeleton.names.size());
    EXPECT_EQ(read->skeletonHash, SkeletonHash(skeleton));
    EXPECT_EQ(read->map, MapOf(source));
}

TEST_F(NnbTest, DamagedTruncatedOrMismatchedDataIsRejectedAndChangesNothing) {
    // The resealed rows carry a correct checksum, so the check named in the row has to catch them
    // itself. Data that is wrong in itself gives kErrInvalidNnb, and sound data for another
    // skeleton gives kErrMismatchedNnb.
    const struct {
        const char* what;
        std::function<void(Bytes&)> damage;
        DvPdkResult code;
    } cases[] = {
        {"magic", [](Bytes& b) { b[0] ^= 0x20; }, kErrInvalidNnb},
        {"version byte", [](Bytes& b) { b[4] = 2; }, kErrInvalidNnb},
        {"version, resealed",
         [](Bytes& b) {
             b[4] = 2;
             Reseal(b);
         },
         kErrInvalidNnb},
        {"reserved, resealed",
         [](Bytes& b) {
             b[6] = 1;
             Reseal(b);
         },
         kErrInvalidNnb},
        {"mapping byte flipped", [](Bytes& b) { b[30] ^= 0x01; }, kErrInvalidNnb},
        {"checksum flipped", [](Bytes& b) { b[111] ^= 0x80; }, kErrInvalidNnb},
        {"truncated by one", [](Bytes& b) { b.pop_back(); }, kErrInvalidNnb},
        {"only the header", [](Bytes& b) { b.resize(24); }, kErrInvalidNnb},
        {"one byte", [](Bytes& b) { b.resize(1); }, kErrInvalidNnb},
        {"trailing byte", [](Bytes& b) { b.push_back(0); }, kErrInvalidNnb},
        {"joint count 20, resealed",
         [](Bytes& b) {
             // The joint count is stored at byte 20. It has to be 21, even though 20 would fit
             // into the data.
             Put32(b, 20, 20);
             Reseal(b);
         },
         kErrInvalidNnb},
        {"bone index past the count, resealed",
         [](Bytes& b) {
             // The mapping starts at byte 24, so this is the hips' entry.
             Put32(b, 24, 5000);
             Reseal(b);
         },
         kErrInvalidNnb},
        {"bone index -2, resealed",
         [](Bytes& b) {
             // Read as a signed number this is -2. Of the negative values, only -1 is accepted,
             // for an unmapped joint.
             Put32(b, 24, 0xFFFFFFFEu);
             Reseal(b);
         },
         kErrInvalidNnb},
        {"bone used twice, resealed",
         [](Bytes& b) {
             // Copies the first entry over the second, so hips and spine name the same bone.
             std::memcpy(&b[28], &b[24], 4);
             Reseal(b);
         },
         kErrInvalidNnb},
        // Bone indices near 2^31 under a bone count near 2^32: sound in
        // form, so only the skeleton check turns them away.
        {"huge bone count and index, resealed",
         [](Bytes& b) {
             Put32(b, 8, 0xFFFFFFFFu);
             Put32(b, 24, 0x7FFFFFF0u);
             Reseal(b);
         },
         kErrMismatchedNnb},
        {"huge bone index used twice, resealed",
         [](Bytes& b) {
             Put32(b, 8, 0xFFFFFFFFu);
             Put32(b, 24, 0x7FFFFFF0u);
             // Byte 104 is the last entry, (104 - 24) / 4 = 20. The two equal indices stand at
             // opposite ends of the mapping, so comparing neighbours would not find them.
             Put32(b, 104, 0x7FFFFFF0u);
             Reseal(b);
         },
         kErrInvalidNnb},
        {"other bone count, resealed",
         [](Bytes& b) {
             // Entries and checksum stay sound, so only the comparison with the model's own bone
             // count can refuse this.
             Put32(b, 8, 30);
             Reseal(b);
         },
         kErrMismatchedNnb},
        {"other skeleton hash, resealed",
         [](Bytes& b) {
             b[15] ^= 0x10;
             Reseal(b);
         },
         kErrMismatchedNnb},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row damages its own copy, so the damage does not add up.
        Bytes b = saved;
        c.damage(b);
        EXPECT_EQ(DvPdkNnbLoadFromMem(target, b.data(), static_cast<int32_t>(b.size())), c.code);
        EXPECT_EQ(MapOf(target), targetMap);
        // An inspector refuses what is damaged and reads what is sound.
        std::string error;
        // ReadNnb has no model to compare with, so it reads the mismatched rows without complaint
        // and refuses only the invalid ones.
        EXPECT_EQ(ReadNnb(b, &error).has_value(), c.code != kErrInvalidNnb) << error;
        if (c.code == kErrInvalidNnb) {
            // Searching backwards from position 0 can match only at the start, so this checks how
            // the message begins.
            EXPECT_EQ(error.rfind("damaged mapping data (", 0), 0u) << error;
        }
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DV_NNB_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Asked in an #if of its own, because a compiler without __has_feature could not parse the call in
// the same condition.
#define DV_NNB_SANITIZED 1
#endif
#endif

// 112 bytes of data must not make the load take memory sized by the
// numbers in them: in a child process whose heap may grow by 64 MB at most,
// data claiming a bone index near 2^31 still gets its plain answer.
TEST_F(NnbTest, LoadNeedsNoMemorySizedByTheData) {
#if defined(DV_NNB_SANITIZED)
    GTEST_SKIP() << "sanitizer runtimes reserve more than the limit this test sets";
#elif defined(_WIN32)
    GTEST_SKIP() << "no limit on a process's heap to set here";
#else
    Bytes b = saved;
    // The same data as the "huge bone count and index" row above, so the same mismatch answer is
    // expected.
    Put32(b, 8, 0xFFFFFFFFu);
    Put32(b, 24, 0x7FFFFFF0u);
    Reseal(b);
    // The limit is set in the child process only, so the other tests keep their memory. Exit code
    // 0 stands for the expected answer and 1 for another one, while 2 and 3 mean that the limit
    // could not be read or set.
    EXPECT_EXIT(
        {
            rlimit lim{};
            if (getrlimit(RLIMIT_DATA, &lim) != 0) std::_Exit(2);
            lim.rlim_cur = 64u << 20;
            if (setrlimit(RLIMIT_DATA, &lim) != 0) std::_Exit(3);
            const DvPdkResult rc =
                DvPdkNnbLoadFromMem(target, b.data(), static_cast<int32_t>(b.size()));
            std::_Exit(rc == kErrMismatchedNnb ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
#endif
}

// Changes a name, a parent and the number of bones in turn, since saved data must fit the skeleton
// in all three.
TEST_F(NnbTest, DataOfAnotherSkeletonIsMismatched) {
    const struct {
        const char* what;
        std::function<void(Skeleton&)> change;
    } cases[] = {
        {"a renamed bone", [](Skeleton& s) { s.names[5] = "LeftShin"; }},
        {"a bone moved to another parent", [](Skeleton& s) { s.parents[13] = 0; }},
        {"one bone more",
         [](Skeleton& s) {
             s.names.push_back("Extra");
             s.parents.push_back(0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Skeleton other = skeleton;
        c.change(other);
        const DvPdkHandle h = dvtest::CreateModel(other);
        // Taken from the new model itself, since the refused load has to leave whatever mapping it
        // started with.
        const JointMap before = MapOf(h);
        EXPECT_EQ(DvPdkNnbLoadFromMem(h, saved.data(), static_cast<int32_t>(saved.size())),
                  kErrMismatchedNnb);
        EXPECT_EQ(MapOf(h), before);
    }
}

TEST_F(NnbTest, SaveAndLoadCheckTheirArguments) {
    // One byte less than the 112 needed, to test the exact limit.
    Bytes small(111);
    int32_t size = 111;
    EXPECT_EQ(DvPdkNnbSaveToMem(source, 1, small.data(), &size), kErrBufferTooSmall);
    // The refused save leaves the size as the caller passed it and does not write the needed one.
    EXPECT_EQ(size, 111);
    // A null buffer is a valid way to ask for the size, so the refusal here comes from the 0
    // before it.
    EXPECT_EQ(DvPdkNnbSaveToMem(source, 0, nullptr, &size), kErrBadArgument);
    EXPECT_EQ(DvPdkNnbSaveToMem(source, 1, nullptr, nullptr), kErrBadArgument);
    EXPECT_EQ(DvPdkNnbSaveToMem(0xBADu, 1, nullptr, &size), kErrBadHandle);
    // The length is right, so only the null pointer can be the reason for the refusal.
    EXPECT_EQ(DvPdkNnbLoadFromMem(target, nullptr, 112), kErrBadArgument);
    EXPECT_EQ(DvPdkNnbLoadFromMem(target, saved.data(), 0), kErrBadArgument);
    EXPECT_EQ(DvPdkNnbLoadFromMem(target, saved.data(), -5), kErrBadArgument);
    // None of the refused loads touched the target.
    EXPECT_EQ(MapOf(target), targetMap);
}

}  // namespace
