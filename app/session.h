// A user's session with the plug-in on the stand-ins: the module is loaded
// through the host's loader, opened in the Utilities panel and driven only
// by what a user does (panel clicks, keys, the device and its pad). What the
// session reports is read back from what a user or the stand-ins can see:
// the panel's button states, message boxes, debug lines, the scene and the
// device stand-in's records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/sdk.h"
#include "sim/bvh/bvh.h"

namespace app {

// Motion frames from begin up to but not including end, every step.
struct FrameRange {
    int begin = 0;
    int end = 0;
    int step = 1;
};

// Parses "A:B" or "A:B:STEP"; nullopt and *error on bad text (the motion's
// frame count is checked separately by CheckFrameRange).
std::optional<FrameRange> ParseFrameRange(const std::string& text, std::string* error);
// False and *error when the range does not fit a motion of frameCount frames.
bool CheckFrameRange(const FrameRange& r, int frameCount, std::string* error);
// About 24 frames spread over the whole motion (all of them when fewer).
FrameRange DefaultFrameRange(int frameCount);

enum class SessionKind { Pose, Live };

struct SessionOptions {
    SessionKind kind = SessionKind::Pose;
    std::string modulePath;
    std::string skeletonLabel;  // shown in messages and the report
    std::string skeletonText;   // BVH text; its motion, if any, is ignored
    std::string motionLabel;
    std::string motionText;                        // BVH text with frames
    std::optional<FrameRange> frames;              // pose: the default spread when absent
    std::optional<std::string> mappingFile;        // the mapping window reads it
    std::optional<std::string> deviceMappingFile;  // device joint -> motion joint
    int devices = 1;
    double seconds = 5.0;  // live
    bool hold = false;     // live: the device holds the motion's first frame
    std::string outDir = "out";
    bool progress = false;  // draw a progress bar on stderr
};

// The panel as the user sees it after one step of the session.
struct PanelStep {
    std::string step;
    std::string state;  // inferred from the buttons (InferState)
    bool boneSettings = false, captureStart = false, captureStop = false, reset = false;
    bool accelerometer = false;  // the check box's tick
};

struct KeyRecord {
    int key = 0;
    int frame = 0;        // the motion frame the device showed
    TimeValue time = 0;   // the scene time the pose was applied at
    bool applied = true;  // false when the device's pose did not change the scene
};

// One scene bone's world transform at one key (key -1: the rest pose).
struct BonePose {
    int key = -1;
    int frame = -1;
    TimeValue time = 0;
    std::string bone;
    float m[4][3];
};

struct LatencyFigures {
    std::vector<double> samplesMs;  // in capture order
    double p50 = 0, p99 = 0, max = 0;
};

struct SessionResult {
    bool ok = false;
    std::string error;                                              // one line when !ok
    std::vector<std::pair<std::string, std::string>> mapping;       // device joint, scene bone
    std::vector<std::pair<std::string, std::string>> deviceSource;  // device joint, motion joint
    std::vector<KeyRecord> keys;
    std::vector<BonePose> poses;  // rest rows first, then each key's rows
    std::vector<PanelStep> steps;
    std::vector<std::string> states;  // the capture states in order (repeats folded)
    struct Box {
        std::string text, caption;
        unsigned style = 0;
    };
    std::vector<Box> messageBoxes;
    std::vector<std::string> debugLines;
    std::size_t debugLineCount = 0;
    bool reloaded = false;
    std::string reloadState;
    bool reloadMappingWindowOpened = false;
    // live
    double captureSeconds = 0;
    double cpuShare = 0;
    std::optional<LatencyFigures> latency;
    std::uint64_t ticks = 0, applies = 0, redraws = 0;
    // report pictures: the active viewport's drawing of the scene at each key
    // (index = key) and at rest, and the motion's own pose drawn the same way
    std::vector<std::string> sceneSvgs, motionSvgs;
    std::string restSvg;
    std::string viewportName;
    // outputs written
    std::vector<std::string> files;
};

// The capture state the panel shows: NotSet, SetupStarted, SetupCompleted
// (or Stopped when after is "Capturing"), Capturing, or "Unknown".
std::string InferState(const PanelStep& s, const std::string& previous);

// Runs a pose or live session and writes its results into options.outDir.
// Never throws; failures come back as result.ok false with one line.
SessionResult RunSession(const SessionOptions& options);

// A fresh host and device library, as after starting the host application:
// no devices, no scene, no windows, notifications or debug lines, the
// real-time clock.
void FreshHost();

}  // namespace app
