// What a session leaves behind: the record the script engine keeps while it
// runs and the result files are written from. Everything in it was read from
// what a user or the stand-ins can see (the panel, message boxes, debug
// lines, the scene, the device stand-in's records), never from the system.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/pose_error.h"
#include "host/sdk.h"

namespace app {

// The page's controls as the user sees them; open false when the page is
// not open (the other fields are then meaningless).
struct PanelView {
    bool open = false;
    bool boneSettings = false, captureStart = false, captureStop = false, reset = false;
    bool accelerometer = false;  // the check box's tick
};

struct BoxSeen {
    std::string text, caption;
    unsigned style = 0;
    int answer = 1;  // IDOK 1, IDCANCEL 2
};

// A run of equal debug lines or failed device calls folded into one entry.
struct LineCount {
    std::string text;  // without its trailing newline
    int count = 0;
};
struct FailedCallCount {
    std::string operation;
    int code = 0;
    int count = 0;
    // Why this answer is the normal one in the plug-in's flow (a question whose usual answer is
    // a non-zero code), when it is and no `fail` step asked for it; empty otherwise.
    std::string expected;
};

// One script step and what it caused, from the moment it started to the
// moment the next one started.
struct StepRecord {
    int line = 0;       // 0: not a script line (what the engine did at the end)
    std::string text;   // the line as written, without its comment
    std::string state;  // the capture state after it (InferState)
    PanelView panel;
    bool ok = true;     // false: the host could not carry it out
    std::string error;  // why, when !ok
    bool expectation = false;
    bool held = true;  // expectations: whether it held
    std::string expected, found;
    std::vector<BoxSeen> boxes;
    std::vector<LineCount> debugLines;
    std::vector<FailedCallCount> failedCalls;
    int mappingWindows = 0;  // mapping windows opened
};

// One snapshot: the scene's bones at one moment, key k of poses.csv.
struct KeyRecord {
    int key = 0;
    int frame = -1;       // the motion frame the first device showed (-1: none)
    TimeValue time = 0;   // the scene time
    bool applied = true;  // a pose was written into the scene since the last snapshot
    std::string label;
};

// One scene node's world transform (rows, scale included) at one key; key -1
// is the rest pose the last `skeleton` step loaded.
struct BonePose {
    int key = -1;
    int frame = -1;
    TimeValue time = 0;
    std::string bone;
    float m[4][3] = {};
};

struct LatencyFigures {
    std::vector<double> samplesMs;  // in capture order
    std::vector<double> atSeconds;  // when each was shown, from the capture's start
    double p50 = 0, p99 = 0, max = 0;
};

// One capture, from the click on "Capture Start" until the capture loop
// returned.
struct CaptureRecord {
    int line = 0;  // the click's script line
    double seconds = 0;
    double cpuShare = 0;  // process CPU time over wall time
    std::uint64_t ticks = 0, applies = 0, redraws = 0;
    std::optional<LatencyFigures> latency;
};

// A saved scene opened again in a fresh host (pose, live and demo).
struct ReloadRecord {
    std::string state;
    bool mappingWindowOpened = false;
    std::vector<StepRecord> steps;
};

// What the take files (animation.bvh, animation.glb) hold, for what they
// cannot say themselves: the scene time of their frame 0.
struct TakeRecord {
    std::string skeleton;              // the root bone of the skeleton written
    std::vector<std::string> leftOut;  // the roots of the scene's other skeletons
    int joints = 0;
    long long frames = 0;
    int firstKeyTime = 0;  // ticks: the scene time of frame 0
    int step = 160;        // ticks between frames
    double frameTime = 0;  // seconds between frames, as the files give it
};

// The take frame by frame, as the report plays it and the pose check
// measures it: each frame's scene time and the motion frame the devices
// showed when the pose keyed there was copied, and the character's bones
// at every frame (world transforms, as snapshots record them).
struct ReviewFrame {
    TimeValue time = 0;
    int motionFrame = -1;  // -1: no motion frame (the rest pose, another motion, none)
    // False for a frame between two keys of the take, with no key of its
    // own (the ticks and the time slider's frames need not meet: 20 ticks
    // and 30 frames a second): the host's interpolation of the poses around
    // it, measured and shown but not judged. True for every other frame.
    bool keyed = true;
};
struct TakeReview {
    std::vector<ReviewFrame> frames;  // the take's frames, every `every`-th
    int every = 1;
    long long takeFrames = 0;  // the take's own count
    double frameTime = 0;      // seconds between the take's frames: its real speed
    // Per frame, the bones' world transforms (key: index into frames, frame:
    // its motion frame), in frame order.
    std::vector<BonePose> poses;
    int bones = 0;         // the character's bones sampled
    int bonesLeftOut = 0;  // and those left out by size (no joint drives them)
};

// One file the host's importer read (a `skeleton` or `import` step) and what it found in it
// (sim::ImportFileResult tells the words).
struct ImportRecord {
    std::string file;  // as the user named it
    std::string format, units, upAxis, meshBind, meshVertices;
    double centimetresPerUnit = 1;
};

struct Record {
    std::string command = "run";
    std::string script;  // the script's name as given
    bool ok = false;
    std::string error;  // the first problem, one line, when !ok
    int exitCode = 0;
    int failedExpectations = 0, failedSteps = 0;
    // The signal (SIGINT, SIGTERM) that ended the session early; 0 when it
    // ran to its end. The steps after the one in hand were not run.
    int interrupted = 0;

    std::string skeleton, motion;  // the last skeleton and motion files (labels)
    // The last motion a motion step loaded, as read (null: none): what a pose
    // check compares the character with.
    std::shared_ptr<const simbvh::Motion> loadedMotion;
    std::vector<ImportRecord> imports;  // every file imported, in order
    int devices = 0;
    std::string viewport;
    std::vector<std::pair<std::string, std::string>> mapping;  // device joint, scene bone
    bool mappingFromFile = false;  // the mapping window that made it read a mapping file
    std::vector<std::pair<std::string, std::string>> deviceSource;  // device joint, motion joint
    std::vector<KeyRecord> keys;
    std::vector<BonePose> poses;  // rest rows first, then each key's rows
    std::vector<StepRecord> steps;
    std::vector<std::string> states;  // the capture states in order (repeats folded)
    std::vector<BoxSeen> messageBoxes;
    std::vector<std::string> debugLines;
    std::vector<CaptureRecord> captures;
    std::optional<ReloadRecord> reload;
    // How the character followed its motion (pose, live and demo).
    std::optional<PoseCheck> poseCheck;
    std::optional<TakeRecord> take;    // when the take files were made
    std::optional<TakeReview> review;  // the take frame by frame (app/take_review.h)
    // The take's animation.glb, for the report's 3D view (empty: none, or too large), and why
    // the page has none when it has not.
    std::string takeGlb, takeGlbNote;

    // Report pictures: the active viewport's drawing of the scene at each
    // key and at rest, and the motion's own pose at each key.
    std::vector<std::string> sceneSvgs, motionSvgs;  // a scene picture left out: empty
    std::string restSvg;
    std::string picturesNote;  // what the pictures leave out, when they do
    // The page as Windows drew it, the first time the session saw each
    // capture state: (state, file name in the results folder). Empty where
    // nothing is drawn (the Linux stand-in).
    std::vector<std::pair<std::string, std::string>> pagePictures;

    std::vector<std::string> files;  // result files written
    // The results that could not be made from what the session holds (a take
    // deeper than a BVH file nests, a scene the host would not open again):
    // each one's file name in the results folder and why, one line. The
    // others are written all the same, and the session fails (exit 1).
    struct Unwritten {
        std::string file, error;
    };
    std::vector<Unwritten> unwritten;
    // The names of the files the results folder holds (session.json's files).
    std::vector<std::string> resultNames;
    // The first result file the disk did not take, as one line ("PATH: cannot write: ...");
    // the files after it are not written, none of them takes DIR's place, and the command ends
    // with a non-zero exit.
    std::string writeError;
};

}  // namespace app
