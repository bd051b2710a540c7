// Where a mesh node's vertices stand at a time: deformed by the node's skin (linear blend
// skinning from the bones' world transforms), or placed by the node's object transform.
//
// The skin of a mesh node is the first enabled skin modifier in its object's modifier stack (top
// first, through nested derived objects) that holds data for the node's base mesh object
// (SkinModifier::SetMeshData). Bones that are no longer in the host's scene, or that have no bind
// transform, drop out of the blend; a vertex left without influences stays where the skin's bind
// placed it. Main thread only.
#pragma once

#include <vector>

#include "sim/host/objects.h"
#include "sim/host/scene.h"

namespace sim {

// The skin deforming node's mesh and the skin's data for it, or null (and *data null) when the
// node has none. data may be null.
SkinModifier* FindMeshSkin(Node* node, const SkinModifier::MeshData** data = nullptr);

// Replaces out with one world position per vertex of the node's base TriMeshObject at time t:
// skinned when the node has a skin with data for the mesh (and as many vertices as the mesh),
// otherwise each vertex times the node's object transform. False, leaving out empty, when the
// node (or its evaluated object) is not a triangle mesh.
bool MeshWorldVertices(Node* node, TimeValue t, std::vector<Point3>& out);

}  // namespace sim
