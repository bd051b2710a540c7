// A session's take files read back through the Assimp library (not the host's own readers) and
// compared, bone by bone and key by key, with where poses.csv says the bones stood.
#pragma once

#ifdef DV_HAVE_ASSIMP

#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <algorithm>
#include <assimp/Importer.hpp>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace takereading {

struct Vec {
    double x = 0, y = 0, z = 0;
};

inline double Distance(const Vec& a, const Vec& b) {
    return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) +
                     (a.z - b.z) * (a.z - b.z));
}

// poses.csv: per key (-1: the rest pose) its time and each node's world position (host axes).
struct Poses {
    std::map<int, int> timeOfKey;
    std::map<int, std::map<std::string, Vec>> at;  // key -> node -> position
};

// One CSV line split into fields (quoted fields with "" for a quote).
inline std::vector<std::string> CsvFields(const std::string& line) {
    std::vector<std::string> out(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                out.back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                out.back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            out.emplace_back();
        } else {
            out.back() += c;
        }
    }
    return out;
}

inline std::optional<Poses> ReadPoses(const std::filesystem::path& file, std::string* error) {
    std::ifstream in(file);
    std::string line;
    if (!std::getline(in, line) || line.rfind("key,frame,time,bone,", 0) != 0) {
        *error = file.string() + ": no poses.csv header";
        return std::nullopt;
    }
    Poses p;
    while (std::getline(in, line)) {
        const std::vector<std::string> f = CsvFields(line);
        if (f.size() != 16) {
            *error = file.string() + ": a row of " + std::to_string(f.size()) + " fields";
            return std::nullopt;
        }
        const int key = std::stoi(f[0]);
        p.timeOfKey[key] = std::stoi(f[2]);
        p.at[key][f[3]] = {std::stod(f[13]), std::stod(f[14]), std::stod(f[15])};
    }
    return p;
}

// The largest extent of the rest pose's bones: the skeleton's height for a standing character.
inline double Height(const Poses& p, const std::vector<std::string>& bones) {
    const auto rest = p.at.find(-1);
    if (rest == p.at.end()) return 0;
    Vec lo{1e300, 1e300, 1e300}, hi{-1e300, -1e300, -1e300};
    for (const std::string& b : bones) {
        const auto it = rest->second.find(b);
        if (it == rest->second.end()) continue;
        lo = {std::min(lo.x, it->second.x), std::min(lo.y, it->second.y),
              std::min(lo.z, it->second.z)};
        hi = {std::max(hi.x, it->second.x), std::max(hi.y, it->second.y),
              std::max(hi.z, it->second.z)};
    }
    return std::max({hi.x - lo.x, hi.y - lo.y, hi.z - lo.z});
}

// A file read by Assimp: its nodes and its first animation, evaluated at a time.
class AssimpTake {
  public:
    bool Read(const std::string& path, std::string* error) {
        scene_ = importer_.ReadFile(path, aiProcess_ValidateDataStructure);
        if (scene_ == nullptr || scene_->mRootNode == nullptr) {
            *error = path + ": Assimp: " + importer_.GetErrorString();
            return false;
        }
        if (scene_->mNumAnimations > 0) anim_ = scene_->mAnimations[0];
        return true;
    }

    double TicksPerSecond() const {
        return anim_ != nullptr && anim_->mTicksPerSecond > 0 ? anim_->mTicksPerSecond : 1.0;
    }

    // The names of the file's nodes (for a BVH file its joints and the reader's end nodes).
    std::vector<std::string> Nodes() const {
        std::vector<std::string> out;
        Visit(scene_->mRootNode, [&](const aiNode* n) { out.push_back(n->mName.C_Str()); });
        return out;
    }

    // Every node's world position at time (in the animation's ticks), in the file's axes.
    std::map<std::string, Vec> WorldAt(double ticks) const {
        std::map<std::string, aiNodeAnim*> channels;
        if (anim_ != nullptr)
            for (unsigned i = 0; i < anim_->mNumChannels; ++i)
                channels[anim_->mChannels[i]->mNodeName.C_Str()] = anim_->mChannels[i];
        std::map<std::string, Vec> out;
        struct Item {
            const aiNode* node;
            aiMatrix4x4 parent;
        };
        std::vector<Item> todo{{scene_->mRootNode, aiMatrix4x4()}};
        while (!todo.empty()) {
            const Item it = todo.back();
            todo.pop_back();
            aiMatrix4x4 local = it.node->mTransformation;
            const auto c = channels.find(it.node->mName.C_Str());
            if (c != channels.end()) local = Local(*c->second, local, ticks);
            const aiMatrix4x4 world = it.parent * local;
            out[it.node->mName.C_Str()] = {world.a4, world.b4, world.c4};
            for (unsigned k = 0; k < it.node->mNumChildren; ++k)
                todo.push_back({it.node->mChildren[k], world});
        }
        return out;
    }

  private:
    template <class F>
    static void Visit(const aiNode* n, F f) {
        std::vector<const aiNode*> todo{n};
        while (!todo.empty()) {
            const aiNode* x = todo.back();
            todo.pop_back();
            f(x);
            for (unsigned k = 0; k < x->mNumChildren; ++k) todo.push_back(x->mChildren[k]);
        }
    }

    // The key pair around t and the share of the way from the first to the second.
    template <class Key>
    static void Around(const Key* keys, unsigned n, double t, unsigned& a, unsigned& b, double& s) {
        a = b = 0;
        s = 0;
        if (n == 0 || t <= keys[0].mTime) return;
        a = b = n - 1;
        if (t >= keys[n - 1].mTime) return;
        const Key* hi = std::upper_bound(keys, keys + n, t,
                                         [](double v, const Key& k) { return v < k.mTime; });
        b = static_cast<unsigned>(hi - keys);
        a = b - 1;
        s = (t - keys[a].mTime) / (keys[b].mTime - keys[a].mTime);
    }

    static aiMatrix4x4 Local(const aiNodeAnim& c, const aiMatrix4x4& still, double t) {
        aiVector3D scale, position;
        aiQuaternion rotation;
        still.Decompose(scale, rotation, position);
        unsigned a, b;
        double s;
        if (c.mNumPositionKeys > 0) {
            Around(c.mPositionKeys, c.mNumPositionKeys, t, a, b, s);
            position = c.mPositionKeys[a].mValue +
                       (c.mPositionKeys[b].mValue - c.mPositionKeys[a].mValue) *
                           static_cast<ai_real>(s);
        }
        if (c.mNumRotationKeys > 0) {
            Around(c.mRotationKeys, c.mNumRotationKeys, t, a, b, s);
            aiQuaternion::Interpolate(rotation, c.mRotationKeys[a].mValue,
                                      c.mRotationKeys[b].mValue, static_cast<ai_real>(s));
            rotation.Normalize();
        }
        if (c.mNumScalingKeys > 0) {
            Around(c.mScalingKeys, c.mNumScalingKeys, t, a, b, s);
            scale = c.mScalingKeys[a].mValue +
                    (c.mScalingKeys[b].mValue - c.mScalingKeys[a].mValue) *
                        static_cast<ai_real>(s);
        }
        return aiMatrix4x4(scale, rotation, position);
    }

    Assimp::Importer importer_;
    const aiScene* scene_ = nullptr;
    const aiAnimation* anim_ = nullptr;
};

// What a comparison found: the worst distance of a bone from poses.csv over all keys, as a
// fraction of the height, and where.
struct Comparison {
    double worst = 0;
    std::string where;
    int bones = 0;  // bones compared at each key
    int keys = 0;   // keys compared
};

// The take file at path compared with poses.csv over every key (key >= 0): frame k of the file is
// at scene time firstKeyTime + k * step, k * frameTime seconds into the file. toHost turns a file
// position into host axes and units. bones: the names to compare (the take's joints).
template <class ToHost>
inline std::optional<Comparison> Compare(const std::string& path, const Poses& poses,
                                         const std::vector<std::string>& bones, int firstKeyTime,
                                         int step, double frameTime, bool timeInSeconds,
                                         ToHost toHost, std::string* error) {
    AssimpTake file;
    if (!file.Read(path, error)) return std::nullopt;
    const double height = Height(poses, bones);
    if (!(height > 0)) {
        *error = "no height from the rest pose";
        return std::nullopt;
    }
    Comparison c;
    for (const auto& [key, time] : poses.timeOfKey) {
        if (key < 0) continue;
        if ((time - firstKeyTime) % step != 0) {
            *error = "key " + std::to_string(key) + " at " + std::to_string(time) +
                     " lies between the file's frames";
            return std::nullopt;
        }
        const int frame = (time - firstKeyTime) / step;
        const double ticks =
            timeInSeconds ? frame * frameTime * file.TicksPerSecond() : static_cast<double>(frame);
        const std::map<std::string, Vec> world = file.WorldAt(ticks);
        const std::map<std::string, Vec>& want = poses.at.at(key);
        int compared = 0;
        for (const std::string& b : bones) {
            const auto got = world.find(b);
            const auto w = want.find(b);
            if (got == world.end() || w == want.end()) {
                *error = "bone " + b + " is missing from " +
                         (got == world.end() ? path : std::string("poses.csv"));
                return std::nullopt;
            }
            const double d = Distance(toHost(got->second), w->second) / height;
            if (d > c.worst) {
                c.worst = d;
                c.where = "bone " + b + " at key " + std::to_string(key);
            }
            ++compared;
        }
        c.bones = compared;
        ++c.keys;
    }
    return c;
}

}  // namespace takereading

#endif
