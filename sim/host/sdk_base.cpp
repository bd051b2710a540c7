// The host's heap operators and the class-descriptor base. Objects the host
// deletes come from the C run-time heap, so module and host agree on the
// allocator whichever side frees.
#include <cstdlib>
#include <new>

#include "host/sdk.h"

void* MaxHeapOperators::operator new(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void MaxHeapOperators::operator delete(void* p) noexcept {
    std::free(p);
}

void* MaxHeapOperators::operator new[](std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void MaxHeapOperators::operator delete[](void* p) noexcept {
    std::free(p);
}

// The published-interface table is an array on the C heap owned by the
// descriptor; the interfaces it points to belong to their publishers.
ClassDesc::~ClassDesc() {
    std::free(interfaces_);
    interfaces_ = nullptr;
    numInterfaces_ = 0;
}
