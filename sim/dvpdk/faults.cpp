// The operations' own records, guarded by the library's lock: per operation
// its count and its scripted failures and holds; the call log, the failed
// calls and the pose copies' instants. Run applies them to every C call;
// faults.h and call_log.h are their control.
#include "sim/dvpdk/faults.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "sim/dvpdk/call_log.h"
#include "sim/dvpdk/codes.h"
#include "sim/dvpdk/in_flight.h"
#include "sim/dvpdk/operations.h"

namespace simdv {

namespace {

constexpr const char* kOpNames[] = {
    "DvPdkInit",
    "DvPdkDisconnect",
    "DvPdkFinal",
    "DvPdkDravGetNumOfHandle",
    "DvPdkDravGetHandle",
    "DvPdkDravAttachInitPoseModel",
    "DvPdkDravDetachModel",
    "DvPdkEnableAccelerometer",
    "DvPdkDravGetButtonState",
    "DvPdkCharacterCreate",
    "DvPdkCharacterDestroy",
    "DvPdkCharacterSetLocalMatrix",
    "DvPdkCharacterMemorizeInitialPose",
    "DvPdkCharacterGetLocalMatrix",
    "DvPdkCharacterGetDravHandle",
    "DvPdkCopyPose",
    "DvPdkNnbOpenMappingWindow",
    "DvPdkNnbIsValid",
    "DvPdkNnbSaveToMem",
    "DvPdkNnbLoadFromMem",
    "DvPdkJoyPadInitialize",
    "DvPdkJoyPadTerminate",
    "DvPdkGetJoyPadPostEventStackCount",
    "DvPdkGetJoyPadPostEventStack",
};
static_assert(std::size(kOpNames) == kOpCount);
constexpr std::size_t kCallLogLimit = 100000;
constexpr std::size_t kKeptInstants = 100000;

// A log that keeps its newest `limit` entries. Its storage is taken once,
// at the first entry, so that logging from the sampling path allocates
// nothing after that.
template <class T>
class Ring {
  public:
    explicit Ring(size_t limit) : limit_(limit) {}
    void Push(T v) {
        if (items_.size() < limit_) {
            if (items_.capacity() < limit_) items_.reserve(limit_);
            items_.push_back(v);
            return;
        }
        items_[head_] = v;
        if (++head_ == limit_) head_ = 0;
    }
    void Clear() {
        items_.clear();
        head_ = 0;
    }
    // Oldest first, each through f.
    template <class Out, class F>
    std::vector<Out> Copy(F&& f) const {
        std::vector<Out> out;
        out.reserve(items_.size());
        for (size_t i = 0; i < items_.size(); ++i)
            out.push_back(f(items_[(head_ + i) % items_.size()]));
        return out;
    }

  private:
    size_t limit_;
    std::vector<T> items_;
    size_t head_ = 0;  // the oldest entry once the log is full
};

// What is scripted for one operation, and its count.
struct OpRecord {
    int calls = 0;
    int failSkip = 0;       // calls let through before failRemaining applies
    int failSkipOk = 0;     // then successful calls let through before it applies
    int failRemaining = 0;  // -1: always
    DvPdkResult failCode = 0;
    int holdRemaining = 0;  // calls still to be held in flight
};

struct Records {
    std::array<OpRecord, kOpCount> ops{};
    Ring<PoseCopy> copies{kKeptInstants};  // successful pose copies
    Ring<int> callLog{kCallLogLimit};      // operation indexes
    Ring<std::pair<int, DvPdkResult>> failedCalls{kCallLogLimit};
    std::uint64_t failedCallCount = 0;
    // Held calls wait on `changed` until `releases` moves on; `held` counts
    // them, and WaitForHeldCalls waits on the same for it to grow.
    int held = 0;
    std::uint64_t releases = 0;
    std::condition_variable_any changed;
};

// Guarded by the lock, like the state; never destroyed, as the state.
inline Records& R() {
    static Records* const r = new Records;
    return *r;
}

OpRecord& Record(Op op) {
    return R().ops[static_cast<size_t>(op)];
}

Op OpIndex(std::string_view name) {
    for (int i = 0; i < kOpCount; ++i)
        if (name == kOpNames[i]) return static_cast<Op>(i);
    throw std::invalid_argument("unknown device-library operation: " + std::string(name));
}

// Waits, the lock released, until the held calls are let go; the lock is
// held again at the end.
void Hold() {
    Records& r = R();
    ++r.held;
    r.changed.notify_all();
    const std::uint64_t release = r.releases;
    std::unique_lock<StateLock> lock(TheLock(), std::adopt_lock);
    r.changed.wait(lock, [&] { return r.releases != release; });
    lock.release();  // still held: the call's, until its end
    --r.held;
}

DvPdkResult Perform(State& s, Op op, const Body& body) {
    return op != kInit && !s.initialised ? kErrNotInitialised : body(s);
}

// What the call answers: a scripted failure, or what it does (counting the
// successes a FailAfterSuccesses lets through).
DvPdkResult Answer(State& s, Op op, const Body& body) {
    OpRecord& o = Record(op);
    if (o.failSkip > 0) {
        --o.failSkip;
        return Perform(s, op, body);
    }
    if (o.failSkipOk > 0) {
        const DvPdkResult rc = Perform(s, op, body);
        if (rc == DVPDK_OK) --o.failSkipOk;
        return rc;
    }
    if (o.failRemaining != 0) {
        if (o.failRemaining > 0) --o.failRemaining;
        return o.failCode;
    }
    return Perform(s, op, body);
}

// The call's work with the lock held: counted and logged, held, then its
// scripted fault or its body.
DvPdkResult Step(Op op, const Body& body) {
    State& s = S();
    Records& r = R();
    OpRecord& o = r.ops[static_cast<size_t>(op)];
    ++o.calls;
    r.callLog.Push(op);
    // Nothing scripted for the operation (nearly every call): its body.
    if ((o.holdRemaining | o.failSkip | o.failSkipOk | o.failRemaining) == 0)
        return RecordAnswer(op, Perform(s, op, body));
    if (o.holdRemaining > 0) {
        --o.holdRemaining;
        Hold();
    }
    return RecordAnswer(op, Answer(s, op, body));
}

}  // namespace

// ---- The wrapper of every C call -------------------------------------------

const char* OpName(Op op) {
    return op >= 0 && op < kOpCount ? kOpNames[op] : "?";
}

DvPdkResult Run(Op op, Body body) noexcept {
    try {
        // In flight and the lock in one step, both let go at the end.
        const CallInFlight call(op, CallInFlight::kLocked);
        return Step(op, body);
    } catch (...) {
        return kErrInternal;
    }
}

DvPdkResult RunStep(Op op, Body body) noexcept {
    try {
        std::lock_guard<StateLock> hold(TheLock());
        return Step(op, body);
    } catch (...) {
        return kErrInternal;
    }
}

DvPdkResult RecordAnswer(Op op, DvPdkResult rc) {
    if (rc != DVPDK_OK) {
        R().failedCalls.Push({op, rc});
        ++R().failedCallCount;
    }
    return rc;
}

void RecordCopy(DvPdkHandle device, int frame) {
    R().copies.Push(
        {std::chrono::steady_clock::now().time_since_epoch() / std::chrono::nanoseconds(1), device,
         frame});
}

void ClearOperations() {
    Records& r = R();
    r.ops = {};
    r.copies.Clear();
    r.callLog.Clear();
    r.failedCalls.Clear();
    r.failedCallCount = 0;
    ++r.releases;
    r.changed.notify_all();
}

// ---- Failing calls ---------------------------------------------------------

namespace {
void Script(std::string_view op, DvPdkResult code, int skip, int skipOk, int times) {
    const Op i = OpIndex(op);
    Locked([&](State&) {
        OpRecord& o = Record(i);
        o.failSkip = skip;
        o.failSkipOk = skipOk;
        o.failRemaining = times;
        o.failCode = code;
    });
}
}  // namespace

void FailNext(std::string_view op, DvPdkResult code, int times, int skip) {
    if (times < 0) throw std::invalid_argument("FailNext: negative count");
    if (skip < 0) throw std::invalid_argument("FailNext: negative skip");
    Script(op, code, skip, 0, times);
}

void FailAfterSuccesses(std::string_view op, DvPdkResult code, int times, int successes) {
    if (times < 0) throw std::invalid_argument("FailAfterSuccesses: negative count");
    if (successes < 0) throw std::invalid_argument("FailAfterSuccesses: negative successes");
    Script(op, code, 0, successes, times);
}

void FailAlways(std::string_view op, DvPdkResult code) {
    Script(op, code, 0, 0, -1);
}

void ClearFailures() {
    Locked([](State&) {
        for (OpRecord& o : R().ops)
            o.failSkip = o.failSkipOk = o.failRemaining = o.holdRemaining = 0;
    });
}

// ---- Stalling calls --------------------------------------------------------

void HoldNext(std::string_view op, int times) {
    const Op i = OpIndex(op);
    if (times < 0) throw std::invalid_argument("HoldNext: negative count");
    Locked([&](State&) { Record(i).holdRemaining = times; });
}

void ReleaseHeldCalls() {
    Locked([](State&) {
        ++R().releases;
        R().changed.notify_all();
    });
}

int HeldCalls() {
    return Locked([](State&) { return R().held; });
}

bool WaitForHeldCalls(int count, std::chrono::milliseconds limit) {
    std::unique_lock<StateLock> lock(TheLock());
    return R().changed.wait_for(lock, limit, [&] { return R().held >= count; });
}

// ---- Wrong answers ---------------------------------------------------------

void SetValidityAnswer(std::optional<int32_t> word) {
    Locked([&](State& s) { s.validityAnswer = word; });
}

bool SetLocalMatrixAnswer(DvPdkHandle character, int32_t bone,
                          const std::optional<std::array<float, 16>>& matrix) {
    return Locked([&](State& s) {
        Model* m = FindModel(s, character);
        if (!m || bone < 0 || static_cast<size_t>(bone) >= m->names.size()) return false;
        if (matrix)
            m->answers[bone] = *matrix;
        else
            m->answers.erase(bone);
        return true;
    });
}

// ---- Call log ----------------------------------------------------------------

int CallCount(std::string_view op) {
    const Op i = OpIndex(op);
    return Locked([&](State&) { return Record(i).calls; });
}

void ResetCallCounts() {
    Locked([](State&) {
        Records& r = R();
        for (OpRecord& o : r.ops) o.calls = 0;
        r.copies.Clear();
        r.callLog.Clear();
        r.failedCalls.Clear();
        r.failedCallCount = 0;
    });
}

std::vector<std::int64_t> CopyPoseInstants() {
    return Locked([](State&) {
        return R().copies.Copy<std::int64_t>([](const PoseCopy& c) { return c.steadyNs; });
    });
}

std::vector<PoseCopy> PoseCopies() {
    return Locked(
        [](State&) { return R().copies.Copy<PoseCopy>([](const PoseCopy& c) { return c; }); });
}

std::vector<std::string> CallLog() {
    return Locked([](State&) {
        return R().callLog.Copy<std::string>([](int op) { return std::string(kOpNames[op]); });
    });
}

std::vector<FailedCall> FailedCalls() {
    return Locked([](State&) {
        return R().failedCalls.Copy<FailedCall>([](const std::pair<int, DvPdkResult>& c) {
            return FailedCall{kOpNames[c.first], c.second};
        });
    });
}

std::uint64_t FailedCallCount() {
    return Locked([](State&) { return R().failedCallCount; });
}

std::span<const char* const> OperationNames() {
    return kOpNames;
}

}  // namespace simdv
