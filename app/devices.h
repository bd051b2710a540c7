// The virtual devices as a script drives them, through the device stand-in's
// control interface: how many are plugged in, their pose source (the rest
// pose, or a motion stepped by frame or played in real time), their cable
// and button, the pad's state and how the next mapping window answers. A
// device plugged in later gets what the others have. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "device/dvpdk.h"
#include "sim/bvh/bvh.h"
#include "sim/dvpdk/joints.h"

namespace app {

class Devices {
  public:
    // motionMapping: device joint -> motion joint for every motion, one per
    // device joint (anything else, empty say: the device's automatic mapper
    // on the motion's skeleton).
    explicit Devices(const std::vector<int>& motionMapping);

    // Plugs in or unplugs devices until n are plugged in. Empty, or why a
    // new device cannot show the pose source.
    std::string SetCount(int n);
    int Count() const { return static_cast<int>(devices_.size()); }

    // The pose source. Each answers empty, or why a device cannot show it.
    // A motion (text parsed as motion, read from path) from now on: stepped
    // at frame 0, or played from startSeconds of the device's clock.
    std::string UseMotion(const std::string& path, std::string text, simbvh::Motion motion,
                          bool realtime, double startSeconds);
    std::string ShowFrame(int frame);
    std::string Hold();  // a playing motion stops at the frame it shows now
    std::string ShowRest();
    // The motion frame the first device shows; -1 without one, or at rest.
    int ShownFrame() const;
    // The motion frame of the pose the scene shows: ShownFrame, but for a
    // motion playing in real time, which has moved on since the pose was
    // copied, the frame of the last pose copy before the scene's last redraw.
    int FrameInScene() const;
    // The last motion loaded, shown or not (null before any).
    std::shared_ptr<const simbvh::Motion> LoadedMotion() const { return source_.parsed; }

    void SetPlugged(bool plugged);  // the cables out or back in
    void SetButton(bool down);

    // The pad's state, kept on the device's event stack while its pad runs
    // (PushPad after the pad starts: a capture that starts later sees what
    // is held). Each SetPad is numbered; a timed release names its number.
    std::uint64_t SetPad(const JoyPadEvent& state);
    void ReleasePad(std::uint64_t number);  // unless a later SetPad took over
    void PushPad();

    // How the next mapping window answers: the automatic mapper, cancel,
    // fail with code, or the mapping file path. After one window the
    // automatic mapper is back (ServeMappingAnswer, at every step).
    enum class Answer { Automatic, Cancel, Fail, File };
    void AnswerNextMapping(Answer answer, int code, const std::string& path);
    void ServeMappingAnswer();
    // Whether the last mapping window that opened answered from a mapping file (as of the last
    // ServeMappingAnswer).
    bool MappingFromFile() const { return mappingFromFile_; }

    // Device joint -> motion joint name where the first device takes its
    // motion; empty without a motion.
    std::vector<std::pair<std::string, std::string>> MotionSource() const;

  private:
    std::string Apply(DvPdkHandle d);
    std::string ApplyToAll();
    static JoyPadEvent Released();

    std::optional<simdv::JointMap> motionMapping_;
    std::vector<DvPdkHandle> devices_;
    bool unplugged_ = false;
    bool buttonDown_ = false;
    struct Source {
        bool motion = false;  // a motion is loaded
        std::string path;
        std::string text;
        std::shared_ptr<const simbvh::Motion> parsed;
        bool rest = true;  // the rest pose is shown
        bool realtime = false;
        double playStart = 0;
        int frame = 0;
    } source_;
    std::set<DvPdkHandle> motionLoaded_;  // devices holding source_.text
    JoyPadEvent pad_ = Released();
    std::uint64_t padSerial_ = 0;
    bool mappingPending_ = false;  // an answer waits for the next window
    Answer pendingAnswer_ = Answer::Automatic;
    int windowsAtMapping_ = 0;
    int windowsSeen_ = 0;
    bool mappingFromFile_ = false;
};

}  // namespace app
