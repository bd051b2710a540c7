// Inspection and control of the character models (models.h).
#include "sim/dvpdk/models.h"

#include "sim/dvpdk/retarget.h"
#include "sim/dvpdk/state.h"

namespace simdv {

namespace {

// A map fits a model of boneCount bones: every index -1 or in range, none twice.
bool MapFits(const JointMap& map, size_t boneCount) {
    // Marks each bone as it is claimed, so a second joint naming it fails: with 3 bones, {0, -1,
    // 2} passes, {2, -1, 2} fails on the repeat and {3} on the range.
    std::vector<bool> used(boneCount, false);
    for (int b : map) {
        // Negatives are sorted out first, because -1 cast to size_t would look like a huge index.
        if (b < -1 || (b >= 0 && static_cast<size_t>(b) >= boneCount)) return false;
        if (b >= 0) {
            if (used[static_cast<size_t>(b)]) return false;
            used[static_cast<size_t>(b)] = true;
        }
    }
    return true;
}

}  // namespace

std::vector<DvPdkHandle> Models() {
    return Locked([](State& s) {
        std::vector<DvPdkHandle> out;
        for (const Model& m : s.models) out.push_back(m.handle);
        return out;
    });
}

std::optional<ModelInfo> InspectModel(DvPdkHandle character) {
    return Locked([&](State& s) -> std::optional<ModelInfo> {
        Model* m = FindModel(s, character);
        if (!m) return std::nullopt;
        // Brings the alignment up to date before it is copied below, which is why the model is not
        // const here, unlike in InspectMapping.
        EnsureAligned(s, *m);
        ModelInfo info;
        info.names = m->names;
        info.parents = m->parents;
        info.initial = m->initial;
        info.current = m->current;
        info.initialMemorised = m->memorised;
        info.mapping = m->map;
        info.device = m->device;
        info.alignment = m->alignment;
        return info;
    });
}

std::optional<ModelMapping> InspectMapping(DvPdkHandle character) {
    return Locked([&](State& s) -> std::optional<ModelMapping> {
        const Model* m = FindModel(s, character);
        if (!m) return std::nullopt;
        return ModelMapping{m->names, m->map, m->device};
    });
}

bool SetModelMapping(DvPdkHandle character, const JointMap& map) {
    return Locked([&](State& s) {
        Model* m = FindModel(s, character);
        // Both checks come before the first write, so a refused call leaves the old mapping in
        // place.
        if (!m || !MapFits(map, m->names.size())) return false;
        m->map = map;
        // The alignment depends on the mapping, so it is redone under the same lock that changed
        // it.
        Realign(*m);
        return true;
    });
}

}  // namespace simdv
