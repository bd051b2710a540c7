// Feeds arbitrary bytes to the scene-file reader, with a registered class whose Load walks its
// whole section through ILoad, so the class-data reader is exercised too. A load that succeeds is
// saved and loaded again: a file this host accepted must save (nothing in it can be refused by the
// writer) and round-trip.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz/scene_seal.h"
#include "sim/host/classdata.h"
#include "sim/host/host_app.h"
#include "sim/host/scenefile.h"

namespace {

class WalkingClass : public ClassDesc {
  public:
    int IsPublic() override { return 0; }
    void* Create(BOOL) override { return nullptr; }
    const MCHAR* ClassName() override { return u"Fuzz Class"; }
    SClass_ID SuperClassID() override { return UTILITY_CLASS_ID; }
    Class_ID ClassID() override { return Class_ID(0x0ce24c63, 0x322f784f); }
    const MCHAR* Category() override { return u"Fuzz"; }
    IOResult Load(ILoad* l) override { return Walk(l, 0); }

  private:
    static IOResult Walk(ILoad* l, int depth) {
        IOResult r;
        while ((r = l->OpenChunk()) == IO_OK) {
            unsigned char buf[64];
            ULONG n = 0;
            ULONGLONG left = l->CurChunkLengthLeft();
            if (l->CurChunkID() % 2 == 0 && depth < 8) {
                Walk(l, depth + 1);
            } else if (left > 0) {
                ULONG want = left < sizeof buf ? static_cast<ULONG>(left) : sizeof buf;
                if (l->Read(buf, want, &n) != IO_OK || n != want) __builtin_trap();
                if (l->Read(buf, static_cast<ULONG>(sizeof buf) + 1, &n) != IO_ERROR || n != 0)
                    __builtin_trap();
            }
            if (l->CloseChunk() != IO_OK) __builtin_trap();
        }
        return r == IO_END ? IO_OK : IO_ERROR;
    }
};

void LoadOnce(std::span<const uint8_t> bytes) {
    std::string error;
    if (!sim::LoadSceneBytes(bytes, &error)) {
        if (error.empty()) __builtin_trap();  // every refusal says why
        (void)sim::DescribeSceneBytes(bytes);
        return;
    }
    std::vector<uint8_t> again;
    if (!sim::SerializeScene(again, &error)) __builtin_trap();
    if (!sim::LoadSceneBytes(again, &error)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static WalkingClass* walker = [] {
        auto* w = new WalkingClass;
        sim::RegisterClassDesc(w);
        return w;
    }();
    (void)walker;
    sim::ResetHost();  // deleted nodes live until a reset; keep each input's memory its own
    LoadOnce(std::span<const uint8_t>(data, size));
    // Most mutations break the header's length or a chunk's checksum first; try the same bytes
    // with a matching length and every checksum resealed so the structural checks see them too.
    if (size >= fuzzseal::kFileHeader) {
        std::vector<uint8_t> patched(data, data + size);
        fuzzseal::ResealFile(patched);
        sim::ResetHost();
        LoadOnce(patched);
    }
    return 0;
}
