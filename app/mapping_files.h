// Mapping files as the commands read them: checked in the user's terms
// before a session runs, as the setup itself checks a mapping.
#pragma once

#include <span>
#include <string>

#include "sim/dvpdk/mapping.h"

namespace app {

// Reads a mapping file for skeleton (a scene mapping for the character's bones, or a device
// mapping for the motion's joints) and checks it as the setup checks a mapping: readable, not
// empty, every line sound (simdv::ParseMappingText) and, when whole, a whole humanoid
// (simdv::IsValidMapping). False with *error one line "PATH: <what is wrong>".
bool ReadMappingFile(const std::string& path, const simdv::Skeleton& skeleton, simdv::JointMap* map,
                     std::string* error, bool whole = true);

// Why map is not a whole mapping of a skeleton with these parents, in one
// phrase naming the joints still missing ("no bone for l_forearm, r_calf;
// ..."); empty when it is whole.
std::string MissingFromMapping(const simdv::JointMap& map, std::span<const int> parents);

}  // namespace app
