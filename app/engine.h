// The script engine: plays a checked session script on the stand-ins, as a
// user would. The module is loaded through the host's loader; every step
// runs on the host's main thread as posted input (a click, a key, a pad
// event, a host operation) and never calls the system's code itself. What a
// step does is its entry in the step table (app/steps.h); the engine keeps
// the loop, the clock, the waits, interrupts and the end of the session.
//
// "Capture Start" keeps the main thread inside the click until the capture
// ends, so steps are posted callbacks: each does its one thing, lets the
// host serve its messages for a few turns, records what it caused and posts
// the next. Steps after "Capture Start" therefore run from inside the
// capture loop's own message pump, as a user's later clicks would.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/outputs.h"
#include "app/progress.h"
#include "app/record.h"
#include "app/script.h"

namespace app {

struct EngineOptions {
    std::string command = "run";  // what session.json calls the session
    std::string modulePath;
    std::string outDir = "out";
    // What messages show for outDir (the folder the results will take the
    // place of); empty: outDir itself.
    std::string outDirShown;
    // Time: real time scaled by speed (the timer, the device's real-time
    // play and every wait), or the timer's manual clock, which moves only
    // while the script waits, from one timer event to the next with the host
    // served after each (repeatable, and as fast as the machine). Windows'
    // own timer cannot be moved by hand: there a wait lets its ticks come in
    // real time, each one served before script time moves on.
    double speed = 1.0;
    bool manualClock = false;
    bool writeResults = true;  // the five result files in outDir
    // With writeResults: poses.csv, session.json and report.html are left to
    // the caller (WriteSessionOutputs), who adds to the record first.
    bool deferRecordFiles = false;
    // A failed step or expectation ends the script there (the sessions of
    // the other commands); run goes on to the end.
    bool stopOnFailure = false;
    bool echo = true;  // failed expectations and steps on stderr
    // Progress on stderr: the caller's, which goes on with what it does after the script (null:
    // none); resultStagesAfter, the stages of the results the caller makes after the script.
    Progress* progress = nullptr;
    int resultStagesAfter = 0;
    // Device joint (in the device's joint order) -> motion joint number, for
    // every motion step; empty: the device's automatic mapper on the motion's
    // skeleton.
    std::vector<int> deviceMapping;
    // The verdict's threshold in degrees (kDefaultMaxError when none), for
    // `expect verdict` without its own.
    std::optional<double> maxError;
    // How animation.bvh samples the keys. pose and demo key one scene frame
    // per motion key: each BVH frame then lasts the motion time between two
    // keys. A script's `play` sets the step to its frame rate.
    AnimationTiming animation;
    // Names to show for file words (session.json, the report).
    std::map<std::string, std::string> labels;
    // Called once the script has run, with the host and the module still
    // up (unless the script shut the host down), before the results are
    // written. The record's pictures (sceneSvgs, motionSvgs) are still
    // being made then: it must not read them.
    std::function<void(Record&)> atEnd;
    // Called after atEnd, once the record holds every pose (the rest poses
    // first), the take frame by frame (review), the motion and the mappings,
    // while the take files are being written and before the record's files
    // are: work on the poses can start beside that writing. It may read
    // poses, review, loadedMotion, mapping, mappingFromFile and deviceSource,
    // which nothing changes after. Not called for a session that gives up
    // (the process ends).
    std::function<void(Record&)> posesDone;
    // Called when the engine has to end the process itself (a capture that
    // neither Escape nor "Capture Stop" ends), once the results are written.
    std::function<void(Record&)> beforeExit;
};

// Runs the script in a fresh host and, with writeResults, writes scene.dvs,
// poses.csv, animation.bvh, session.json and report.html into outDir.
// record.exitCode: 0 when every step ran and every expectation held, 1
// otherwise (also when the module cannot be loaded), 2 when outDir cannot be
// made. Never throws.
Record RunScript(const script::Script& script, const EngineOptions& options);

// A fresh host and device library, as after starting the host application:
// no devices, no scene, no windows, notifications or debug lines, the
// real-time clock.
void FreshHost();

}  // namespace app
