// Speed of the host stand-in's message pump with nothing to dispatch: the
// capture loop pumps at every turn and does its own waiting, so an idle
// pump must return at once (a pump that waited a few milliseconds for a
// post would cost a thousand times more).
#include <benchmark/benchmark.h>

#include "sim/host/ui.h"

namespace {

void BM_IdlePump(benchmark::State& state) {
    sim::ui::Reset();
    // A callback due much later is pending, as a capture's timed work can be.
    sim::ui::PostCallbackAt(600000, [] {});
    for (auto _ : state) benchmark::DoNotOptimize(sim::ui::PumpMessages());
    state.SetItemsProcessed(state.iterations());
    sim::ui::Reset();
}
BENCHMARK(BM_IdlePump)->Name("IdlePump")->Arg(1);

}  // namespace
