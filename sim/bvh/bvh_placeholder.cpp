// Placeholder so the library has a source until the BVH reader lands.
namespace simbvh_detail { int placeholder = 0; }
