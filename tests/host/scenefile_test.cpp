// Scene files: a round trip that keeps the whole scene and a class's data, the ILoad a class reads
// through, and damaged or hostile files refused with the scene left as it was.
#include "sim/host/scenefile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "scene_test_util.h"
#include "sim/host/biped.h"
#include "sim/host/classdata.h"
#include "sim/host/crc32c.h"
#include "sim/host/notify.h"
#include "sim/host/objects.h"

namespace {

using namespace sim;
using Bytes = std::vector<std::uint8_t>;

// A class descriptor whose Save and Load are given by the test.
class TestClassDesc : public ClassDesc {
  public:
    explicit TestClassDesc(Class_ID id) : id_(id) {}
    int IsPublic() override { return 1; }
    void* Create(BOOL) override { return nullptr; }
    const MCHAR* ClassName() override { return u"Test Class"; }
    SClass_ID SuperClassID() override { return UTILITY_CLASS_ID; }
    Class_ID ClassID() override { return id_; }
    const MCHAR* Category() override { return u"Test"; }
    // The test switches this flag to get a registered class for which the writer stores no data.
    BOOL NeedsToSave() override { return needsToSave ? TRUE : FALSE; }
    // Without a callback the save succeeds and writes nothing, so a test sets just the side it is
    // about.
    IOResult Save(ISave* s) override { return onSave ? onSave(s) : IO_OK; }
    IOResult Load(ILoad* l) override {
        // Counted before the callback runs, so a Load that fails still counts. Tests on refused
        // files use a count of zero to show that class data was not handed out.
        ++loads;
        return onLoad ? onLoad(l) : IO_OK;
    }

    bool needsToSave = true;
    std::function<IOResult(ISave*)> onSave;
    std::function<IOResult(ILoad*)> onLoad;
    int loads = 0;

  private:
    Class_ID id_;
};

void Put(ISave* s, const std::string& text) {
    ULONG n = 0;
    // Needs an open chunk: bytes written outside one are refused. The result is not looked at
    // here, so a failed write shows up later as missing data.
    s->Write(text.data(), static_cast<ULONG>(text.size()), &n);
}

// The nested class data of the round trip: chunk 1 with text, chunk 2 holding chunks 3 and 4, and
// an empty chunk 5.
IOResult SaveNested(ISave* s) {
    // With 14 header bytes per chunk, chunk 1 takes 14 + 5, chunk 2 takes 14 + (14 + 2) + (14 + 4)
    // and chunk 5 takes 14, together 81 bytes. Other tests rely on these sizes, so a change here
    // changes them too.
    s->BeginChunk(1);
    Put(s, "hello");
    s->EndChunk();
    s->BeginChunk(2);
    s->BeginChunk(3);
    Put(s, "ab");
    s->EndChunk();
    s->BeginChunk(4);
    // The length is given because the text holds zero bytes; built from the literal alone, the
    // string would stop after its first byte.
    Put(s, std::string("\x2a\0\0\0", 4));
    s->EndChunk();
    s->EndChunk();
    s->BeginChunk(5);
    s->EndChunk();
    return IO_OK;
}

// Reads any class data back as text: "id:bytes" for data chunks, "id{...}" for chunk 2, then how
// the level ended.
std::string ReadTree(ILoad* l) {
    std::string out;
    IOResult r;
    // Goes on until no further chunk opens at this level. The reason for stopping is kept in r, so
    // a clean end and an error give different text.
    while ((r = l->OpenChunk()) == IO_OK) {
        USHORT id = l->CurChunkID();
        if (id == 2) {
            // The nested call runs until chunk 2 has no more children, and chunk 2 is then closed
            // below like a data chunk. Its own ending is part of the text, as in 2{3:ab 4:*000
            // END}.
            out += "2{" + ReadTree(l) + "} ";
        } else {
            // The chunk has just been opened, so the length left is its full length and one Read
            // takes all of it.
            std::string data(static_cast<std::size_t>(l->CurChunkLengthLeft()), '\0');
            ULONG n = 0;
            if (l->Read(data.data(), static_cast<ULONG>(data.size()), &n) != IO_OK) out += "!";
            // Zero bytes become the character 0 so the result can be compared with a plain
            // literal: the bytes 2a 00 00 00 read as *000.
            for (char& c : data)
                if (c == 0) c = '0';
            out += std::to_string(id) + ":" + data + " ";
        }
        // Closing steps back to the enclosing level. Without it the next OpenChunk would look for
        // a chunk inside this one and not for its neighbour.
        l->CloseChunk();
    }
    return out + (r == IO_END ? "END" : "ERROR");
}

// ---------------------------------------------------------------- an independent view of the scene

std::string F(float v) {
    char b[32];
    // Nine significant digits are enough to tell any two different floats apart, so equal text
    // means equal values and the comparison needs no tolerance.
    std::snprintf(b, sizeof b, "%.9g", v);
    return b;
}
std::string M(const Matrix3& m) {
    std::string s = "[";
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 3; ++c) s += F(m.m[r][c]) + (r == 3 && c == 2 ? "" : " ");
    // The identity flags belong to the matrix state too. Two matrices with equal numbers but
    // different flags would otherwise look the same.
    return s + " f" + std::to_string(m.GetIdentFlags()) + "]";
}
std::string Cid(const Class_ID& c) {
    return "(" + std::to_string(c.PartA()) + "," + std::to_string(c.PartB()) + ")";
}

// Every piece of scene state a file must keep, as text, with shared objects, modifiers and rigs
// numbered in the order met so instancing shows.
std::string Describe() {
    Host& h = TheHost();
    std::map<const void*, int> ids;
    // The first meeting gives a plain number such as #3, a later one #3(seen). If loading made two
    // copies of a shared object, the second would get a number of its own and the texts would
    // differ.
    auto id = [&](const void* p) {
        auto it = ids.find(p);
        if (it != ids.end()) return "#" + std::to_string(it->second) + "(seen)";
        int n = static_cast<int>(ids.size());
        ids[p] = n;
        return "#" + std::to_string(n);
    };
    std::string s = "time " + std::to_string(h.GetTime()) + " animate " +
                    std::to_string(h.Animate()) + " range " +
                    std::to_string(h.AnimRange().Start()) + ".." +
                    std::to_string(h.AnimRange().End()) + "\n";
    // Held in a std::function so that it can call itself for the object below a derived one, down
    // to the base object.
    std::function<void(Object*)> obj = [&](Object* o) {
        if (o == nullptr) {
            s += " none";
            return;
        }
        s += " obj" + id(o) + Cid(o->ClassID()) + " sc" + std::to_string(o->SuperClassID());
        if (auto* d = dynamic_cast<DerivedObject*>(o)) {
            for (const auto& m : d->Modifiers()) {
                s += " mod" + id(m.get()) + Cid(m->ClassID());
                // The cast gives null for a modifier of another type, which is then listed as off.
                auto* sm = dynamic_cast<SimModifier*>(m.get());
                s += sm && sm->Enabled() ? " on" : " off";
                if (auto* sk = dynamic_cast<SkinModifier*>(m.get()))
                    for (const auto& b : sk->Bones())
                        s += " bone " + b.node->NameUtf8() +
                             (b.hasBindTM ? " bind " + M(b.bindTM) + " " + M(b.bindOffset)
                                          : " nobind");
            }
            s += " over";
            obj(d->GetObjRef());
        } else if (auto* b = dynamic_cast<BaseObject*>(o)) {
            // A base object is described by kind, box and flags, and a triangle mesh also by its
            // vertex and face counts. The coordinates themselves are not part of the text.
            Box3 box = b->LocalBox();
            s += " kind " + std::to_string(static_cast<int>(b->Kind())) + " box " + F(box.pmin.x) +
                 " " + F(box.pmin.y) + " " + F(box.pmin.z) + " " + F(box.pmax.x) + " " +
                 F(box.pmax.y) + " " + F(box.pmax.z) + " flags " + std::to_string(b->Flags());
            if (auto* t = dynamic_cast<TriMeshObject*>(b))
                s += " mesh " + std::to_string(t->Vertices().size()) + "v " +
                     std::to_string(t->Faces().size()) + "f";
        }
    };
    for (Node* n : h.AllNodes()) {
        s += n->NameUtf8() + " under " +
             (n->Parent()->IsRoot() ? "root" : n->Parent()->NameUtf8()) + " children";
        // Children are listed in their order under the parent, so a load that restores the right
        // parents in another order is noticed.
        for (Node* c : n->Children()) s += " " + c->NameUtf8();
        s += "\n ";
        obj(n->GetObjectRef());
        s += "\n offset " + M(n->ObjectOffset()) + " bone " + std::to_string(n->BoneOn()) +
             " frozen " + std::to_string(n->Frozen()) + " hidden " + std::to_string(n->Hidden());
        for (const auto& [key, value] : n->UserProps())
            s += "\n prop " + sim::Utf8(key) + " = " + sim::Utf8(value);
        const PRSController& c = *n->Controller();
        // The cast is needed because ClassID is not a const method, while the controller is held
        // here by const reference.
        s += "\n ctrl" + Cid(const_cast<PRSController&>(c).ClassID()) + " const " + M(c.Constant());
        for (const PRSKey& k : c.Keys())
            s += "\n  key " + std::to_string(k.time) + " " + M(k.value);
        if (auto* bc = dynamic_cast<BipedController*>(n->Controller().get())) {
            std::string rig = id(bc->Rig().get());
            s += "\n rig" + rig;
            // Several nodes share one rig, so its slots are written at the first meeting only;
            // later nodes just refer to its number.
            if (rig.find("seen") == std::string::npos)
                for (const auto& [slot, node] : bc->Rig()->Slots())
                    s += " " + std::to_string(slot.first) + "/" + std::to_string(slot.second) +
                         "=" + node->NameUtf8();
        }
        s += "\n";
    }
    s += "selection";
    for (Node* n : h.Selection()) s += " " + n->NameUtf8();
    return s + "\n";
}

// Compares two scene descriptions line by line and reports the first difference only.
void ExpectSameScene(const std::string& got, const std::string& want) {
    auto lines = [](const std::string& t) {
        std::vector<std::string> out;
        // Takes the text up to each line break; anything after the last one is dropped, which is
        // why Describe ends its text with a break.
        std::size_t p = 0, q;
        while ((q = t.find('\n', p)) != std::string::npos)
            out.push_back(t.substr(p, q - p)), p = q + 1;
        return out;
    };
    std::vector<std::string> a = lines(got), b = lines(want);
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        if (a[i] != b[i]) {
            ADD_FAILURE() << "line " << i << "\n got:  " << a[i] << "\n want: " << b[i];
            // Stops at the first difference, since one lost line would shift the rest. The line
            // counts are compared only when the lines both texts have are equal.
            return;
        }
    EXPECT_EQ(a.size(), b.size());
}

// A scene using every kind of state the file keeps.
void BuildRichScene() {
    SceneBuilder b;
    Node* hips = b.Bone("Hips", nullptr, RotTrans(Point3(0, 0, 1), 0.3f, Point3(1, 2, 90)));
    Node* spine = b.Bone("Spine", hips, Translation(Point3(0, 0, 10)));
    // The name is split into two literals because e is a hexadecimal digit: written together, it
    // would be taken into the escape before it.
    Node* knee = b.Bone(
        "Kn\xc3\xa9"
        "e",
        hips, Translation(Point3(5, 0, -40)));
    Node* tip = b.Bone("Tip", spine, Translation(Point3(0, 0, 5)));
    hips->Controller()->SetKey(0, RotTrans(Point3(0, 0, 1), 0.3f, Point3(1, 2, 90)));
    hips->Controller()->SetKey(160, RotTrans(Point3(1, 0, 0), -0.7f, Point3(4, 2, 91)));
    spine->Controller()->SetKey(320, RotTrans(Point3(0, 1, 0), 1.1f, Point3(0, 0, 10)));
    knee->SetFrozen(true);
    knee->SetUserProp(u"dravolinExclude", u"true");
    // A key outside ASCII with an empty value: the pair has to survive as an entry and not be
    // dropped as if it were unset.
    knee->SetUserProp(u"Not\u00e9", u"");
    tip->SetHidden(true);
    spine->SetBoneOn(true);
    spine->SetObjectOffset(RotTrans(Point3(0, 1, 0), 0.5f, Point3(0.5f, 0, 0)));

    Node* body = b.Mesh("Body", nullptr, Translation(Point3(0, 1, 0)));
    Node* body2 = b.Mesh("Body2", nullptr, Translation(Point3(0, -1, 0)));
    // One skin on two meshes. After loading, both must still refer to the same modifier, not to a
    // copy each.
    b.Skin({body, body2}, {hips, spine, knee});
    auto plain = std::make_shared<SimModifier>();
    // Added after the skin, so on Body the skin moves to index 1, where the round trip test looks
    // for it.
    plain->SetEnabled(false);
    b.AddModifier(body, plain);
    auto unbound = b.Skin({body2}, {tip}, SkinOptions{false, 0, true});
    (void)unbound;

    // The same object goes to two nodes under different parents, so instancing has to be kept
    // apart from the node tree.
    auto shared = TriMeshObject::MakeBox(Point3(-1, -2, -3), Point3(1, 2, 3));
    b.Add("Shared1", nullptr, shared);
    b.Add("Shared2", knee, shared);
    b.Camera("Cam");
    b.Light("Sun");
    b.Shape("Line");
    b.Dummy("Dum");
    b.PointHelper("Pt");
    b.OtherHelper("Other");
    // A node may have no object at all, and the file must be able to say so.
    b.Add("Empty", nullptr, nullptr);
    b.Mesh("Solid", nullptr, Matrix3(), MeshOptions{false, true, FOOTPRINT_CLASS_ID});

    BipedNodes bip = b.Biped("Bip", Point3(3, 0, 0), 170.0f, 3);
    bip.pelvis->Controller()->SetKey(480, RotTrans(Point3(0, 0, 1), 0.2f, Point3(0, 0, 95)));

    Host& h = TheHost();
    h.Select(spine);
    h.Select(bip.head);
    // Time, animate switch and range get values unlike those of a new scene, so a reader that left
    // them alone would be caught. The range starts below zero to cover negative times.
    h.SetTime(320, FALSE);
    h.SetAnimate(true);
    h.SetAnimRange(Interval(-160, 4800));
}

Bytes Save() {
    Bytes bytes;
    std::string error;
    // Written with EXPECT because ASSERT cannot be used in a function that returns a value. After
    // a failure the caller goes on with whatever was written.
    EXPECT_TRUE(SerializeScene(bytes, &error)) << error;
    return bytes;
}

// ---------------------------------------------------------------- chunk walking for damage

std::uint64_t Get(const Bytes& b, std::size_t at, int n) {
    std::uint64_t v = 0;
    // Little-endian, lowest byte first: the bytes 09 00 give 9. The cast to 64 bits comes before
    // the shift, since shifting a promoted int by 32 or more would be undefined.
    for (int i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(b[at + i]) << (8 * i);
    return v;
}
void SetLe(Bytes& b, std::size_t at, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

struct Hdr {
    std::uint16_t id;
    // Offsets from the start of the file: at is the header, and the content runs from begin up to
    // but not including end, so end is also where a following neighbour starts.
    std::size_t at, begin, end;
    bool container;
    int parent;  // index in the walk, -1 at the top level
};

constexpr std::size_t kHdr = 14;  // id u16, size u64, checksum u32

// Every chunk of the file, descending into containers, in file order; a chunk whose length runs
// past its parent ends the walk of that level.
std::vector<Hdr> Walk(const Bytes& b) {
    std::vector<Hdr> out;
    std::function<void(std::size_t, std::size_t, int)> walk = [&](std::size_t pos, std::size_t end,
                                                                  int parent) {
        while (pos + kHdr <= end) {
            std::uint64_t size = Get(b, pos + 2, 8);
            // The top bit of the size marks a container and the other 63 bits are the length of
            // the content.
            std::uint64_t len = size & ~(1ull << 63);
            // Compared by subtraction, which cannot wrap because the loop has made sure that a
            // header fits. Adding a damaged length to pos could overflow and slip through.
            if (len > end - pos - kHdr) return;
            Hdr h{static_cast<std::uint16_t>(Get(b, pos, 2)),
                  pos,
                  pos + kHdr,
                  pos + kHdr + static_cast<std::size_t>(len),
                  (size >> 63) != 0,
                  parent};
            // Stored before going down, so parents stand before their children and the index of
            // this entry can be handed on as their parent.
            out.push_back(h);
            if (h.container) walk(h.begin, h.end, static_cast<int>(out.size()) - 1);
            pos = h.end;
        }
    };
    // The file header takes 20 bytes: the magic at 0, the version at 8 and the length of the rest
    // at 12. Chunks start right behind it.
    walk(20, b.size(), -1);
    return out;
}

// The checksum the format asks for: CRC-32C of the id and size and, for data, the content.
std::uint32_t Sum(const Bytes& b, const Hdr& h) {
    // The first 10 bytes are the id and the size; the checksum field itself stays out. A
    // container's sum leaves out its content, so damage in a child does not also spoil the chunks
    // around it.
    std::uint32_t c = Crc32c(b.data() + h.at, 10);
    return h.container ? c : Crc32c(b.data() + h.begin, h.end - h.begin, c);
}

// Gives every chunk a matching checksum again, so a test's damage reaches the structural checks
// behind the checksums.
void Reseal(Bytes& b) {
    // Corrects only the chunks that Walk can reach. Those behind a length that runs too far keep
    // the checksum they had. The order is free, since no sum depends on another.
    for (const Hdr& h : Walk(b)) SetLe(b, h.at + 10, Sum(b, h), 4);
}

int Find(const std::vector<Hdr>& w, std::uint16_t id, int nth = 0) {
    for (std::size_t i = 0; i < w.size(); ++i)
        if (w[i].id == id && nth-- == 0) return static_cast<int>(i);
    return -1;
}

// Inserts raw bytes at pos inside chunk `inside` (or at the top level for -1), growing the lengths
// of that chunk, its ancestors and the file header.
void InsertAt(Bytes& b, const std::vector<Hdr>& w, int inside, std::size_t pos, const Bytes& raw) {
    // w comes from a walk before the insertion. It stays usable for the chunks being grown,
    // because their headers lie in front of pos and do not move.
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(pos), raw.begin(), raw.end());
    // Climbs from the chunk through its parents to the top level. Adding to the raw size keeps the
    // container bit, because the length is far below bit 63.
    for (int i = inside; i >= 0; i = w[i].parent)
        SetLe(b, w[i].at + 2, Get(b, w[i].at + 2, 8) + raw.size(), 8);
    SetLe(b, 12, Get(b, 12, 8) + raw.size(), 8);
    Reseal(b);
}

Bytes UnknownChunk(std::uint16_t id) {
    // A data chunk of 14 header bytes and three content bytes with a checksum that fits, so a
    // reader has no other ground to refuse it than its id.
    Bytes c(kHdr, 0);
    SetLe(c, 0, id, 2);
    SetLe(c, 2, 3, 8);
    c.insert(c.end(), {'x', 'y', 'z'});
    SetLe(c, 10, Sum(c, Hdr{id, 0, kHdr, kHdr + 3, false, -1}), 4);
    return c;
}

class SceneFileTest : public scene_test::SceneFixture {};

// ---------------------------------------------------------------- tests

TEST_F(SceneFileTest, RoundTripKeepsTheSceneAndClassData) {
    TestClassDesc cd(Class_ID(0x1234, 0x5678));
    cd.onSave = SaveNested;
    std::string loaded;
    cd.onLoad = [&](ILoad* l) {
        loaded = ReadTree(l);
        return IO_OK;
    };
    TestClassDesc quiet(Class_ID(0x1111, 0x2222));  // NeedsToSave false: nothing written for it
    quiet.needsToSave = false;
    // The registry is given the address of a local object, so each test takes its classes out
    // again before they go out of scope.
    RegisterClassDesc(&cd);
    RegisterClassDesc(&quiet);

    BuildRichScene();
    const std::string before = Describe();
    Bytes bytes = Save();

    NewScene();
    EXPECT_TRUE(TheHost().AllNodes().empty());
    // The rich scene was saved at time 320. Seeing 0 here shows that the later match comes from
    // the file and not from state left behind.
    EXPECT_EQ(TheHost().GetTime(), 0);
    std::uint64_t opens = BroadcastCount(NOTIFY_PRE_FILE_OPEN);
    std::string error;
    ASSERT_TRUE(LoadSceneBytes(bytes, &error)) << error;
    EXPECT_EQ(BroadcastCount(NOTIFY_PRE_FILE_OPEN), opens + 1);
    ExpectSameScene(Describe(), before);
    // The text shows order, nesting and content together: two data chunks inside chunk 2, the
    // empty chunk 5 with nothing after its colon, and a clean end on both levels.
    EXPECT_EQ(loaded, "1:hello 2{3:ab 4:*000 END} 5: END");
    EXPECT_EQ(quiet.loads, 0);

    // Behaviour that rests on the kept structure: the instanced skin answers for both meshes, bind
    // transforms and biped lookups survive, and the world pose between keys is the same.
    Host& h = TheHost();
    auto* d1 = dynamic_cast<DerivedObject*>(h.FindNode("Body")->GetObjectRef());
    auto* d2 = dynamic_cast<DerivedObject*>(h.FindNode("Body2")->GetObjectRef());
    ASSERT_TRUE(d1 && d2);
    Modifier* skin1 = d1->GetModifier(1);
    ASSERT_NE(skin1, nullptr);
    bool shared = false;
    // The two modifiers are compared by address. Equal bone lists would not be enough, as two
    // separate skins could have those as well.
    for (int i = 0; i < d2->NumModifiers(); ++i) shared |= d2->GetModifier(i) == skin1;
    EXPECT_TRUE(shared);
    auto* iskin = static_cast<ISkin*>(skin1->GetInterface(I_SKIN));
    ASSERT_NE(iskin, nullptr);
    EXPECT_EQ(iskin->GetNumBones(), 3);
    Matrix3 init;
    EXPECT_EQ(iskin->GetBoneInitTM(h.FindNode("Spine"), init, true), SKIN_OK);
    EXPECT_EQ(h.FindNode("Shared1")->GetObjectRef(), h.FindNode("Shared2")->GetObjectRef());
    // The rig is asked through the pelvis's controller and must answer with the loaded head node,
    // so its slots have to point at the new nodes.
    auto* bip = static_cast<IBipedInterface*>(
        h.FindNode("Bip Pelvis")->GetTMController()->GetInterface(I_BIPINTERFACE));
    ASSERT_NE(bip, nullptr);
    EXPECT_EQ(bip->GetNode(BIP_TRACK_HEAD, 0), h.FindNode("Bip Head"));

    // Saving the loaded scene gives the same bytes.
    EXPECT_EQ(Save(), bytes);
    UnregisterClassDesc(&cd);
    UnregisterClassDesc(&quiet);
}

TEST_F(SceneFileTest, FilesOnDiskAndNotifications) {
    TestClassDesc cd(Class_ID(0x1234, 0x5678));
    cd.onSave = SaveNested;
    RegisterClassDesc(&cd);
    SceneBuilder b;
    // The inner call runs first, so Root exists by the time A is created under it.
    b.Bone("A", b.Bone("Root"));
    const std::string before = Describe();
    const std::string path = ::testing::TempDir() + "scenefile_disk.scn";
    std::string error;
    ASSERT_TRUE(SaveScene(path, &error)) << error;

    std::uint64_t news = BroadcastCount(NOTIFY_PRE_NEW_SCENE);
    NewScene();
    // Starting a new scene sends its own notice once; a listener that holds node pointers depends
    // on it to let them go.
    EXPECT_EQ(BroadcastCount(NOTIFY_PRE_NEW_SCENE), news + 1);
    ASSERT_TRUE(OpenScene(path, &error)) << error;
    ExpectSameScene(Describe(), before);
    EXPECT_EQ(cd.loads, 1);

    // The inspector lists the chunk tree, with the class chunk's ids and the body's length.
    std::string listing = DescribeSceneFile(path);
    // The first chunk sits at 20, directly behind the file header.
    EXPECT_NE(listing.find("0x0001 SCENE @20"), std::string::npos) << listing;
    EXPECT_NE(listing.find("class (0x00001234, 0x00005678) super 0x1020"), std::string::npos)
        << listing;
    // Body: chunk 1 (14 + 5), chunk 2 (14 + 16 + 18), chunk 5 (14) = 81 bytes.
    EXPECT_NE(listing.find("0x0013 CLASS_BODY"), std::string::npos) << listing;
    EXPECT_NE(listing.find("length 81 (chunks)"), std::string::npos) << listing;
    EXPECT_NE(listing.find("        0x0003 class chunk"), std::string::npos) << listing;

    EXPECT_FALSE(OpenScene(path + ".missing", &error));
    // The error names the file that was asked for, and the check after it shows that a failed open
    // leaves the current scene in place.
    EXPECT_NE(error.find(".missing: not found"), std::string::npos) << error;
    ExpectSameScene(Describe(), before);
    std::remove(path.c_str());
    UnregisterClassDesc(&cd);
}

TEST_F(SceneFileTest, ClassLoadReadsOnlyInsideItsSection) {
    TestClassDesc cd(Class_ID(7, 7));
    cd.onSave = SaveNested;
    std::vector<std::string> steps;
    auto check = [&](const std::string& what, bool ok) {
        // Results are collected as text and judged after the load. A failed step does not stop the
        // callback, so the later steps still run.
        steps.push_back(what + (ok ? "" : " FAILED"));
    };
    cd.onLoad = [&](ILoad* l) {
        char buf[8];
        // A known filler, so a refused read that had already copied something into the buffer
        // would be seen.
        std::memset(buf, '#', sizeof buf);
        ULONG n = 99;
        // The count starts at 99 and must come back as 0: a failed read has to set it and not
        // leave the caller's old value.
        check("read outside a chunk", l->Read(buf, 1, &n) == IO_ERROR && n == 0);
        check("close with none open", l->CloseChunk() == IO_ERROR);
        check("open 1",
              l->OpenChunk() == IO_OK && l->CurChunkID() == 1 && l->CurChunkLengthLeft() == 5);
        n = 99;
        // Six bytes asked of a chunk of five: the read is refused as a whole and does not hand
        // over the five there are. The position must not move either, as the next read still
        // starts at the h.
        check("read past the chunk", l->Read(buf, 6, &n) == IO_ERROR && n == 0 && buf[0] == '#');
        check("read 2", l->Read(buf, 2, &n) == IO_OK && n == 2 && std::string(buf, 2) == "he");
        check("left 3", l->CurChunkLengthLeft() == 3);
        // Three bytes are unread at this point. Closing has to jump over them, or the next
        // OpenChunk would take them for a chunk header.
        check("close skips the rest", l->CloseChunk() == IO_OK);
        // The length of a container counts its children with their headers: (14 + 2) + (14 + 4) =
        // 34.
        check("open 2",
              l->OpenChunk() == IO_OK && l->CurChunkID() == 2 && l->CurChunkLengthLeft() == 34);
        check("open 3 inside 2", l->OpenChunk() == IO_OK && l->CurChunkID() == 3);
        check("close 3", l->CloseChunk() == IO_OK);
        check("open 4", l->OpenChunk() == IO_OK && l->CurChunkID() == 4);
        check("close 4", l->CloseChunk() == IO_OK);
        // Chunk 5 follows in the file, but it lies outside chunk 2, so the end of the inner level
        // has to be reported first.
        check("end of 2", l->OpenChunk() == IO_END);
        check("close 2", l->CloseChunk() == IO_OK);
        check("open 5",
              l->OpenChunk() == IO_OK && l->CurChunkID() == 5 && l->CurChunkLengthLeft() == 0);
        // A read of zero bytes from an empty chunk succeeds; only asking for more than is left is
        // an error.
        check("read 0 of 5", l->Read(buf, 0, &n) == IO_OK && n == 0);
        check("close 5", l->CloseChunk() == IO_OK);
        check("end of section", l->OpenChunk() == IO_END);
        // Asking again at the end gives the same answer and does not run on into whatever follows
        // the section.
        check("still the end", l->OpenChunk() == IO_END);
        return IO_OK;
    };
    RegisterClassDesc(&cd);
    Bytes bytes = Save();
    std::string error;
    ASSERT_TRUE(LoadSceneBytes(bytes, &error)) << error;
    for (const std::string& s : steps) EXPECT_EQ(s.find("FAILED"), std::string::npos) << s;
    // The number of check calls above. It catches a callback that was not run at all, which would
    // leave no failed step to find.
    EXPECT_EQ(steps.size(), 19u);
    UnregisterClassDesc(&cd);
}

TEST_F(SceneFileTest, UnknownClassesAndChunksAreSkipped) {
    TestClassDesc writer(Class_ID(0xAAAA, 1));
    writer.onSave = SaveNested;
    RegisterClassDesc(&writer);
    SceneBuilder b;
    b.Bone("B", b.Bone("A"));
    const std::string before = Describe();
    Bytes bytes = Save();
    // From here on no registered class matches the saved data in both ids, so the reader has to
    // pass over it.
    UnregisterClassDesc(&writer);

    // Another class with the same ClassID but another super class, and one with another id: neither
    // receives the data.
    struct Other : TestClassDesc {
        using TestClassDesc::TestClassDesc;
        SClass_ID SuperClassID() override { return HELPER_CLASS_ID; }
    } sameIdOtherSuper(Class_ID(0xAAAA, 1));
    // The second part of the id differs by one, so matching on the first part alone would hand
    // this class the data.
    TestClassDesc otherId(Class_ID(0xAAAA, 2));
    RegisterClassDesc(&sameIdOtherSuper);
    RegisterClassDesc(&otherId);

    struct Where {
        const char* label;
        std::uint16_t inside;  // 0: the top level
    };
    const std::vector<Where> places = {{"top level", 0},
                                       {"inside SCENE", CHUNK_SCENE},
                                       {"inside NODES", CHUNK_NODES},
                                       {"inside CLASSDATA", CHUNK_CLASSDATA},
                                       {"inside CLASS", CHUNK_CLASS}};
    for (const Where& p : places) {
        SCOPED_TRACE(p.label);
        Bytes damaged = bytes;
        auto w = Walk(damaged);
        int inside = p.inside == 0 ? -1 : Find(w, p.inside);
        ASSERT_TRUE(p.inside == 0 || inside >= 0);
        // The unknown chunk goes in front of the known ones, at byte 20 or at the start of the
        // container's content. The reader must step over it to reach what it needs.
        std::size_t pos = inside < 0 ? 20 : w[inside].begin;
        InsertAt(damaged, w, inside, pos, UnknownChunk(0x7777));
        NewScene();
        std::string error;
        ASSERT_TRUE(LoadSceneBytes(damaged, &error)) << error;
        ExpectSameScene(Describe(), before);
    }
    // Checked once after the five loads, so the count covers each place the chunk was put.
    EXPECT_EQ(sameIdOtherSuper.loads, 0);
    EXPECT_EQ(otherId.loads, 0);
    UnregisterClassDesc(&sameIdOtherSuper);
    UnregisterClassDesc(&otherId);
}

// Loads bytes that must be refused: false, an error naming the damage, the scene as it was and no
// file-open notification.
void ExpectRefused(const Bytes& bytes, const std::string& expected, const std::string& before) {
    // A refused file must not announce itself: listeners would drop their data for a scene that
    // then stays.
    std::uint64_t opens = BroadcastCount(NOTIFY_PRE_FILE_OPEN);
    std::string error;
    EXPECT_FALSE(LoadSceneBytes(bytes, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_NE(error.find(expected), std::string::npos) << "error was: " << error;
    EXPECT_EQ(BroadcastCount(NOTIFY_PRE_FILE_OPEN), opens);
    ExpectSameScene(Describe(), before);
}

TEST_F(SceneFileTest, TruncatedAtEveryOffsetIsRefused) {
    TestClassDesc cd(Class_ID(3, 4));
    cd.onSave = SaveNested;
    RegisterClassDesc(&cd);
    SceneBuilder b;
    b.Bone("Child", b.Bone("Root"))->Controller()->SetKey(160, Translation(Point3(1, 2, 3)));
    Bytes bytes = Save();
    // The scene to protect is a different one.
    NewScene();
    b.Dummy("Keep me");
    const std::string before = Describe();
    // Cut as it is, the header's length gives the truncation away; with the header's length made to
    // match, the chunk structure must: only a cut between two top-level chunks leaves a sound file.
    std::vector<std::size_t> boundaries = {20};
    for (const Hdr& h : Walk(bytes))
        if (h.parent < 0) boundaries.push_back(h.end);
    for (std::size_t len = 0; len < bytes.size(); ++len) {
        SCOPED_TRACE("length " + std::to_string(len));
        Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(len));
        // Below 20 bytes the header itself is incomplete. From 20 on, the length stored at offset
        // 12 promises more than there is.
        ExpectRefused(cut, len < 20 ? "shorter than its header" : "file truncated", before);
        if (len >= 20 && std::find(boundaries.begin(), boundaries.end(), len) == boundaries.end()) {
            // The stored length is made to match the cut, so the first check passes and the broken
            // chunk inside has to be found.
            SetLe(cut, 12, len - 20, 8);
            ExpectRefused(cut, "", before);
        }
        // One bad length is enough to report; going on would repeat much the same failure for the
        // remaining ones.
        if (HasFailure()) break;
    }
    EXPECT_EQ(cd.loads, 0);
    UnregisterClassDesc(&cd);
}

TEST_F(SceneFileTest, DamagedFilesAreRefusedCleanly) {
    TestClassDesc cd(Class_ID(3, 4));
    cd.onSave = SaveNested;
    RegisterClassDesc(&cd);
    SceneBuilder b;
    Node* root = b.Bone("Root");
    Node* child = b.Bone("Child", root);
    child->Controller()->SetKey(160, Translation(Point3(1, 2, 3)));
    child->SetUserProp(u"a", u"v");
    child->SetUserProp(u"b", u"w");
    b.Mesh("Skin", nullptr);
    b.Skin({b.Find("Skin")}, {root});
    // Gives both bones a tip, so the file has a tip record with two entries for the cases that
    // damage it.
    for (Node* bone : {root, child})
        ASSERT_TRUE(std::static_pointer_cast<BaseObject>(bone->ObjectPtr())
                        ->SetBoneTip(Point3(0, 0, 4)));
    const Bytes good = Save();
    // Offsets from this walk are used on copies of good, so they hold in each case as long as
    // nothing has been inserted before them.
    const auto w = Walk(good);
    NewScene();
    b.Dummy("Keep me");
    const std::string before = Describe();

    auto node = [&](int nth) { return w[Find(w, CHUNK_NODE, nth)]; };
    auto meshObject = [&]() {
        for (const Hdr& h : w)
            if (h.id == CHUNK_OBJECT && good[h.begin] == 0 && Get(good, h.begin + 1, 4) == 7)
                return h;
        ADD_FAILURE() << "no mesh object";
        return w[0];
    };
    struct Case {
        const char* label;
        std::function<void(Bytes&)> damage;
        const char* error;
    };
    // Each case spoils one thing in its own copy of the good file and gives a part of the message
    // that the reader must answer with. The checksums are corrected afterwards, so the message
    // comes from the structural check.
    const std::vector<Case> cases = {
        {"bad magic", [](Bytes& x) { x[0] = 'X'; }, "bad magic"},
        {"newer version", [](Bytes& x) { SetLe(x, 8, 3, 4); }, "unsupported scene file version 3"},
        {"bytes after the last chunk", [](Bytes& x) { x.push_back(0); }, "past its last chunk"},
        {"top-level length past the end",
         [&](Bytes& x) { SetLe(x, w[0].at + 2, (1ull << 63) | (x.size()), 8); },
         "runs past the file"},
        {"huge length", [&](Bytes& x) { SetLe(x, w[0].at + 2, ~0ull, 8); }, "runs past the file"},
        {"nested length past its parent",
         [&](Bytes& x) {
             const Hdr& nodes = w[Find(w, CHUNK_NODES)];
             // One byte more than fits: the end of NODES minus the start of this node's content is
             // the largest length allowed.
             SetLe(x, node(0).at + 2, nodes.end - node(0).begin + 1, 8);
         },
         "runs past chunk 0x0009"},
        {"table not marked as a container",
         [&](Bytes& x) {
             const Hdr& nodes = w[Find(w, CHUNK_NODES)];
             // Writes the same length without the top bit, so the size is right and only the
             // container mark is missing.
             SetLe(x, nodes.at + 2, nodes.end - nodes.begin, 8);
         },
         "NODES chunk is not marked"},
        {"parent after the node",
         [&](Bytes& x) {
             std::size_t nameUnits = Get(good, node(1).begin, 4);
             // A node starts with the number of name units (4 bytes) and the name at 2 bytes a
             // unit, then the parent. For a name of 5 units such as Child the parent is at 4 + 10
             // = 14 and the object index at 18.
             SetLe(x, node(1).begin + 4 + 2 * nameUnits, 5, 4);
         },
         "node 1: parent 5 does not come before it"},
        {"name longer than the node chunk",
         [&](Bytes& x) { SetLe(x, node(0).begin, 0x7fffffff, 4); }, "needs more than"},
        {"vertex count beyond the chunk",
         [&](Bytes& x) { SetLe(x, meshObject().begin + 33, 0xffffffff, 4); }, "vertex count"},
        {"object index out of range",
         [&](Bytes& x) {
             std::size_t nameUnits = Get(good, node(0).begin, 4);
             SetLe(x, node(0).begin + 8 + 2 * nameUnits, 99, 4);
         },
         "node 0: object 99 of"},
        {"record with bytes left over",
         [&](Bytes& x) {
             const Hdr& sel = w[Find(w, CHUNK_SELECTION)];
             std::vector<Hdr> ww = Walk(x);
             // Adds one zero byte at the end of the selection. InsertAt grows the lengths around
             // it, so the chunks still nest and only the record has too much.
             InsertAt(x, ww, Find(ww, CHUNK_SELECTION), sel.end, {0});
         },
         "SELECTION: 1 bytes left over"},
        {"user property of a node out of range",
         [&](Bytes& x) { SetLe(x, w[Find(w, CHUNK_USER_PROPS)].begin + 4, 42, 4); },
         "USER_PROPS: property 0: node 42 of"},
        {"user property key twice",
         [&](Bytes& x) {
             // count, then node, key "a", value "v"; node, key "b", value "w"
             const std::size_t second = w[Find(w, CHUNK_USER_PROPS)].begin + 4 + 16;
             // Makes sure the offset really hits the second key before it is overwritten, so a
             // changed layout fails here and not with a puzzling message later.
             ASSERT_EQ(Get(good, second + 8, 2), static_cast<std::uint64_t>('b'));
             SetLe(x, second + 8, 'a', 2);
         },
         "has the key 'a' twice"},
        // BONE_TIPS: a count, then each tip's object (u32) and its three floats.
        {"bone tip on an object that is not a bone",
         [&](Bytes& x) {
             std::uint32_t mesh = 0;
             for (const Hdr& h : w) {
                 if (h.id != CHUNK_OBJECT) continue;
                 if (h.begin == meshObject().begin) break;
                 // Counts the object chunks in front of the mesh, which gives its index in the
                 // file, the form in which a tip names its object.
                 ++mesh;
             }
             SetLe(x, w[Find(w, CHUNK_BONE_TIPS)].begin + 4, mesh, 4);
         },
         "BONE_TIPS: tip 0: object"},
        {"two tips for one bone",
         [&](Bytes& x) {
             const std::size_t tips = w[Find(w, CHUNK_BONE_TIPS)].begin;
             // A tip takes 4 + 12 = 16 bytes, so the second starts at 4 + 16 = 20. It is given the
             // object of the first.
             SetLe(x, tips + 4 + 16, Get(good, tips + 4, 4), 4);
         },
         "has a second tip"},
        {"bone tip that is not a number",
         [&](Bytes& x) {
             // 8 bytes in, behind the count and the object index, is the first of the three
             // floats.
             SetLe(x, w[Find(w, CHUNK_BONE_TIPS)].begin + 8, 0x7fc00000u, 4);  // a NaN
         },
         "number not finite"},
        {"skin bone out of range",
         [&](Bytes& x) {
             const Hdr& m = w[Find(w, CHUNK_MODIFIER)];
             ASSERT_EQ(x[m.begin], 1);  // the skin
             SetLe(x, m.begin + 1 + 8 + 1 + 4, 42, 4);
         },
         "bone node 42"},
        {"class body cut inside",
         [&](Bytes& x) {
             const Hdr& body = w[Find(w, CHUNK_CLASS_BODY)];
             // Offset 2 in a chunk header is its size. The class body is 81 bytes long, so a first
             // chunk of 100 cannot fit.
             SetLe(x, body.begin + 2, (1ull << 63) | 100, 8);  // chunk 1 now claims 100 bytes
         },
         "runs past chunk 0x0013"},
        {"chunk header cut off",
         [&](Bytes& x) {
             std::vector<Hdr> ww = Walk(x);
             int sel = Find(ww, CHUNK_SCENE);
             // Three bytes at the end of the scene chunk are too few for a header of 14, so the
             // reader must not try to take them as one.
             InsertAt(x, ww, sel, ww[sel].end, {1, 2, 3});
         },
         "chunk header cut off"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes x = good;
        c.damage(x);
        Reseal(x);  // past the checksums, to the check the case is about
        ExpectRefused(x, c.error, before);
    }
    // None of the refused files got as far as the class: its data is handed out only once the file
    // has passed.
    EXPECT_EQ(cd.loads, 0);
    UnregisterClassDesc(&cd);
}

// A bone's length (its tip) is kept; a scene whose bones have none writes no BONE_TIPS chunk, the
// form of every file written before lengths were kept, and such a file opens with no lengths.
TEST_F(SceneFileTest, BoneLengthsAreKept) {
    Node* arm = b.Bone("Arm");
    Node* hand = b.Bone("Hand", arm, Translation(Point3(30, 0, 0)));
    auto tip = [](Node* n) { return std::static_pointer_cast<BaseObject>(n->ObjectPtr()); };
    const Bytes without = Save();
    EXPECT_EQ(Find(Walk(without), CHUNK_BONE_TIPS), -1);
    ASSERT_TRUE(tip(hand)->SetBoneTip(Point3(12.5f, -1, 0.25f)));
    // A tip that is not a number is refused, and the one set before stays, as the loaded file
    // shows below.
    EXPECT_FALSE(tip(hand)->SetBoneTip(Point3(std::nanf(""), 0, 0)));
    const Bytes with = Save();
    ASSERT_NE(Find(Walk(with), CHUNK_BONE_TIPS), -1);

    std::string error;
    ASSERT_TRUE(LoadSceneBytes(with, &error)) << error;
    // The tolerance is 0 because the three floats have to come back exactly as they were stored.
    scene_test::ExpectPointNear(tip(host().FindNode("Hand"))->BoneTip(), Point3(12.5f, -1, 0.25f),
                                0);
    scene_test::ExpectPointNear(tip(host().FindNode("Arm"))->BoneTip(), Point3(), 0);
    ASSERT_TRUE(LoadSceneBytes(without, &error)) << error;
    // The second load replaces the scene that had a tip, so the length of 0 also shows that
    // nothing was carried over from it.
    EXPECT_EQ(tip(host().FindNode("Hand"))->BoneLength(), 0.0f);
    // Only a bone object keeps a tip.
    EXPECT_FALSE(MakeBaseObject(ObjectKind::Dummy)->SetBoneTip(Point3(1, 0, 0)));
}

TEST(Crc32c, MatchesTheStandardAndItsPortableForm) {
    const std::string check = "123456789";
    // This is the published check value of CRC-32C for these nine digits. Both forms are held
    // against it, so they cannot agree on a shared mistake.
    EXPECT_EQ(Crc32c(check.data(), check.size()), 0xE3069283u);
    EXPECT_EQ(Crc32cPortable(check.data(), check.size()), 0xE3069283u);
    EXPECT_EQ(Crc32c(nullptr, 0), 0u);
    // 32 zero bytes, a published test vector.
    const Bytes zeros(32, 0);
    EXPECT_EQ(Crc32c(zeros.data(), zeros.size()), 0x8A9136AAu);
    Bytes data(1000);
    std::uint32_t x = 12345;
    // A simple generator with a fixed start, so the bytes are the same in each run. The top byte
    // is taken because the low bits of such a generator repeat quickly.
    for (auto& b : data) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    // Lengths just below, at and above 8 bytes as well as longer ones, to cover both whole words
    // and leftover bytes.
    for (std::size_t n : {1u, 7u, 8u, 9u, 63u, 1000u}) {
        SCOPED_TRACE(n);
        // The portable form serves as reference for the other one, for the data in one go and for
        // a split at a third: 333 and 667 bytes for 1000, and an empty first piece for length 1.
        const std::uint32_t whole = Crc32cPortable(data.data(), n);
        EXPECT_EQ(Crc32c(data.data(), n), whole);
        // In two pieces, continued.
        EXPECT_EQ(Crc32c(data.data() + n / 3, n - n / 3, Crc32c(data.data(), n / 3)), whole);
    }
}

TEST_F(SceneFileTest, EverySingleBitFlipIsRefusedNamingTheDamagedChunk) {
    TestClassDesc cd(Class_ID(3, 4));
    cd.onSave = SaveNested;
    RegisterClassDesc(&cd);
    SceneBuilder b;
    Node* root = b.Bone("Root", nullptr, RotTrans(Point3(0, 0, 1), 0.3f, Point3(1, 2, 3)));
    b.Bone("Child", root)->Controller()->SetKey(160, Translation(Point3(1, 2, 3)));
    b.Skin({b.Mesh("Skin")}, {root});
    const Bytes good = Save();
    const std::vector<Hdr> w = Walk(good);
    NewScene();
    b.Dummy("Keep me");
    const std::string before = Describe();

    // The innermost chunk holding each byte: a flip there must be reported at that chunk.
    std::vector<std::size_t> owner(good.size(), 0);
    // Parents come before their children in w, so a child writes over the bytes its parent had
    // claimed and the innermost chunk is left as owner.
    for (const Hdr& h : w)
        for (std::size_t i = h.at; i < h.end; ++i) owner[i] = h.at;
    int flips = 0;
    for (std::size_t at = 0; at < good.size(); ++at) {
        for (int bit = 0; bit < 8; ++bit) {
            Bytes x = good;
            x[at] ^= static_cast<std::uint8_t>(1u << bit);
            std::string error;
            ++flips;
            if (LoadSceneBytes(x, &error)) {
                ADD_FAILURE() << "bit " << bit << " of byte " << at << " loads";
                continue;
            }
            // A flip in the first 20 bytes only has to be refused. No chunk owns those bytes, so
            // there is no place to name.
            if (at < 20) continue;  // the file header: magic, version or length
            const std::string where = "offset " + std::to_string(owner[at]) + ": ";
            // The message must begin with the place. Two endings are accepted, because a flip in a
            // size can make the chunk run past its surroundings before a checksum is compared.
            const bool named =
                error.rfind(where, 0) == 0 && (error.find(" is damaged (") != std::string::npos ||
                                               error.find(" runs past ") != std::string::npos);
            if (!named) ADD_FAILURE() << "bit " << bit << " of byte " << at << ": " << error;
        }
        // Finishes the eight bits of the byte at hand and then stops, so one failure does not
        // bring thousands more.
        if (HasFailure()) break;
    }
    // Shows that the loops went through the whole file and did not end early.
    EXPECT_EQ(flips, static_cast<int>(good.size()) * 8);
    ExpectSameScene(Describe(), before);
    EXPECT_EQ(cd.loads, 0);

    // A node's data damaged: the line says which chunk, and the inspector shows it too.
    const Hdr node = w[Find(w, CHUNK_NODE, 1)];
    Bytes x = good;
    // Flips one bit in the fourth content byte of the second node. The message must name the
    // chunk, the one around it and both offsets.
    x[node.begin + 3] ^= 0x10;
    std::string error;
    EXPECT_FALSE(LoadSceneBytes(x, &error));
    EXPECT_EQ(error.rfind("offset " + std::to_string(node.at) +
                              ": chunk 0x000a (NODE) in chunk 0x0009 (NODES) at offset " +
                              std::to_string(w[Find(w, CHUNK_NODES)].at) + " is damaged (checksum ",
                          0),
              0u)
        << error;
    const std::string listing = DescribeSceneBytes(x);
    EXPECT_NE(listing.find("error: " + error), std::string::npos) << listing;
    UnregisterClassDesc(&cd);
}

// The current file with the checksums taken out of every chunk header: the layout of version 1.
Bytes Version1Of(const Bytes& current) {
    std::function<void(std::size_t, std::size_t, Bytes&)> copy = [&](std::size_t pos,
                                                                     std::size_t end, Bytes& out) {
        while (pos < end) {
            const std::uint64_t size = Get(current, pos + 2, 8);
            const std::size_t len = static_cast<std::size_t>(size & ~(1ull << 63));
            const std::size_t at = out.size();
            // Copies the id and the size, 10 bytes, and leaves the 4 checksum bytes behind.
            out.insert(out.end(), current.begin() + static_cast<std::ptrdiff_t>(pos),
                       current.begin() + static_cast<std::ptrdiff_t>(pos + 10));
            if (size >> 63) {
                copy(pos + kHdr, pos + kHdr + len, out);
                // The content of a container shrinks by 4 bytes for each chunk within it, so its
                // size is worked out from what was written. A class body of 81 bytes with five
                // chunks becomes 61.
                SetLe(out, at + 2, (1ull << 63) | (out.size() - at - 10), 8);
            } else {
                // The content of a data chunk is copied as it is, and the size copied before still
                // fits.
                out.insert(out.end(), current.begin() + static_cast<std::ptrdiff_t>(pos + kHdr),
                           current.begin() + static_cast<std::ptrdiff_t>(pos + kHdr + len));
            }
            pos += kHdr + len;
        }
    };
    Bytes out(current.begin(), current.begin() + 20);
    SetLe(out, 8, 1, 4);
    copy(20, current.size(), out);
    // The file is shorter now, so the length in the header is set again after the chunks are
    // written.
    SetLe(out, 12, out.size() - 20, 8);
    return out;
}

TEST_F(SceneFileTest, FilesWrittenBeforeChecksumsStillOpen) {
    // A file the previous writer made, kept as it was.
    std::string error;
    ASSERT_TRUE(
        OpenScene(std::string(DV_SOURCE_ROOT) + "/tests/host/data/skin_biped_v1.scn", &error))
        << error;
    EXPECT_NE(TheHost().FindNode("Bip Pelvis"), nullptr);
    const std::string listed = Describe();
    // Saving writes the current version, so the old scene is read once in its old form and once in
    // the new one, and both must give the same text.
    const Bytes upgraded = Save();
    NewScene();
    ASSERT_TRUE(LoadSceneBytes(upgraded, &error)) << error;
    ExpectSameScene(Describe(), listed);

    // Every kind of scene state and a class's data come through the conversion.
    TestClassDesc cd(Class_ID(0x1234, 0x5678));
    cd.onSave = SaveNested;
    std::string loaded;
    cd.onLoad = [&](ILoad* l) {
        loaded = ReadTree(l);
        return IO_OK;
    };
    RegisterClassDesc(&cd);
    NewScene();
    BuildRichScene();
    const std::string before = Describe();
    const Bytes current = Save();
    const Bytes old = Version1Of(current);
    // Makes sure the conversion really took something out; otherwise the load below would test the
    // current form once more.
    ASSERT_LT(old.size(), current.size());
    NewScene();
    ASSERT_TRUE(LoadSceneBytes(old, &error)) << error;
    ExpectSameScene(Describe(), before);
    EXPECT_EQ(loaded, "1:hello 2{3:ab 4:*000 END} 5: END");
    EXPECT_EQ(Save(), current);  // saved again in the current version
    EXPECT_NE(DescribeSceneBytes(old).find("scene file, version 1"), std::string::npos);

    // An old file's damage is still found by its structure.
    Bytes cut = old;
    // One byte short of what the header promises. This check needs no checksum, so it works for
    // the old version too.
    cut.pop_back();
    EXPECT_FALSE(LoadSceneBytes(cut, &error));
    EXPECT_NE(error.find("file truncated"), std::string::npos) << error;
    UnregisterClassDesc(&cd);
}

TEST_F(SceneFileTest, AnUnreadableSceneIsNeverSavedAndTheOldFileStays) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* label;
        std::function<void(SceneBuilder&)> spoil;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"a transform",
         [&](SceneBuilder& b) {
             b.Find("Arm")->Controller()->SetConstant(Translation(Point3(0, nan, 0)));
         },
         "node 'Arm': the transform holds a number that is not finite"},
        {"a key",
         [&](SceneBuilder& b) {
             b.Find("Arm")->Controller()->SetKey(320, Translation(Point3(inf, 0, 0)));
         },
         "node 'Arm': the key at time 320 holds"},
        {"an object offset",
         [&](SceneBuilder& b) { b.Find("Arm")->SetObjectOffset(Translation(Point3(0, 0, -inf))); },
         "node 'Arm': the object offset holds"},
        {"a mesh vertex",
         [&](SceneBuilder& b) {
             // The skin has wrapped the mesh, so the way to it leads through the derived object to
             // the object below.
             auto* mesh = dynamic_cast<TriMeshObject*>(
                 dynamic_cast<DerivedObject*>(b.Find("Body")->GetObjectRef())->GetObjRef());
             // In a lambda this ASSERT leaves just the lambda. The test itself goes on and then
             // fails on the save that was expected to be refused.
             ASSERT_NE(mesh, nullptr);
             std::vector<Point3> v = mesh->Vertices();
             v[3].y = nan;
             ASSERT_TRUE(mesh->SetMesh(v, mesh->Faces()));
         },
         "node 'Body': a mesh vertex holds"},
        {"a bind pose",
         [&](SceneBuilder& b) {
             auto* d = dynamic_cast<DerivedObject*>(b.Find("Body")->GetObjectRef());
             auto* skin = dynamic_cast<SkinModifier*>(d->GetModifier(0));
             ASSERT_NE(skin, nullptr);
             ASSERT_TRUE(skin->AddBone(b.Find("Hand"), true, Translation(Point3(nan, 0, 0))));
         },
         "the skin's bind pose of 'Hand' holds"},
        {"a range the reader refuses",
         [&](SceneBuilder&) { TheHost().SetAnimRange(Interval(100, -100)); },
         "the scene would not open again (SCENE_INFO: animation range ends before it starts)"},
    };
    const std::string path = ::testing::TempDir() + "scenefile_refused.scn";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        NewScene();
        Node* arm = b.Bone("Arm", b.Bone("Root"));
        b.Bone("Hand", arm);
        b.Skin({b.Mesh("Body")}, {arm});
        std::string error;
        ASSERT_TRUE(SaveScene(path, &error)) << error;
        // The same scene as just written to disk, kept in memory to compare the file with after
        // the failed save.
        Bytes good(Save());
        c.spoil(b);

        // Starts with three bytes in it, so the check for an empty result shows that a failed save
        // clears the output and leaves nothing old behind.
        Bytes bytes = {1, 2, 3};
        EXPECT_FALSE(SerializeScene(bytes, &error));
        EXPECT_TRUE(bytes.empty());
        EXPECT_FALSE(SaveScene(path, &error));
        EXPECT_NE(error.find(c.error), std::string::npos) << "error was: " << error;
        // The message starts with the path, so the user sees which file could not be saved.
        EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << "error was: " << error;
        // The file on disk is the good one, byte for byte, and it opens.
        std::vector<std::uint8_t> onDisk;
        {
            std::FILE* f = std::fopen(path.c_str(), "rb");
            ASSERT_NE(f, nullptr);
            // Held as int because EOF lies outside the range of a byte; in a char, a byte of 0xff
            // could be taken for the end.
            int ch;
            while ((ch = std::fgetc(f)) != EOF) onDisk.push_back(static_cast<std::uint8_t>(ch));
            std::fclose(f);
        }
        EXPECT_EQ(onDisk, good);
        EXPECT_TRUE(OpenScene(path, &error)) << error;
    }
    std::remove(path.c_str());
}

TEST_F(SceneFileTest, ClassFailuresAreReported) {
    TestClassDesc cd(Class_ID(9, 9));
    // The class passes on what it saw: if the write outside a chunk is refused and counts 0 bytes,
    // its Save fails, and the whole save with it. Were the bytes accepted, Save would succeed and
    // the check below would fail.
    cd.onSave = [](ISave* s) {
        ULONG n = 7;
        // Bytes outside a chunk are refused; the class then fails its Save.
        return s->Write("x", 1, &n) == IO_ERROR && n == 0 ? IO_ERROR : IO_OK;
    };
    RegisterClassDesc(&cd);
    SceneBuilder b;
    b.Bone("A");
    Bytes bytes;
    std::string error;
    EXPECT_FALSE(SerializeScene(bytes, &error));
    EXPECT_EQ(error, "class 'Test Class': Save failed");
    // Nothing half-written is handed out when a class fails to save.
    EXPECT_TRUE(bytes.empty());

    // A Load that fails is named; the scene it came with stays loaded.
    cd.onSave = [](ISave*) { return IO_OK; };
    // The class is handed its data after the scene is in place, so this failure is unlike a
    // damaged file: the load returns false, but the new scene stays and node A can be found.
    cd.onLoad = [](ILoad*) { return IO_ERROR; };
    bytes = Save();
    NewScene();
    EXPECT_FALSE(LoadSceneBytes(bytes, &error));
    EXPECT_EQ(error, "class 'Test Class': Load failed");
    EXPECT_NE(TheHost().FindNode("A"), nullptr);
    UnregisterClassDesc(&cd);
}

}  // namespace
