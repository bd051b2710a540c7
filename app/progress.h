// Progress of a session that takes a while, on stderr: a bar redrawn in
// place on a terminal, or one line per 10 % when stderr is a file or a pipe
// (logs, CI). Nothing is shown until the session has run for more than a
// second, so quick runs and their logs stay clean. After the script, the
// results it leaves are stages of their own (a large rig's take and scene
// take seconds to make and write).
#pragma once

#include <chrono>
#include <string>

namespace app {

class Progress {
  public:
    enum class Style { Off, Bar, Lines };
    // What suits stderr: Bar on a terminal, Lines otherwise.
    static Style ForStderr();

    // name starts each line ("dravolin-sim live").
    void Enable(Style style, std::string name) {
        style_ = style;
        name_ = std::move(name);
        start_ = std::chrono::steady_clock::now();
    }
    bool On() const { return style_ != Style::Off; }
    // Whether Update(fraction, ...) would draw: the first second is quiet,
    // lines come at each further tenth, the bar at most ten times a second.
    // A caller checks it before making a label.
    bool Wants(double fraction) const;
    // fraction in 0..1 (clamped); label follows it ("12/24 steps").
    void Update(double fraction, const std::string& label);
    // Ends the bar's line if one was drawn.
    void Done();
    // Stage k of n of what comes after the script (the results made and written), shown from 0 %
    // again as "k/n: what" once the session has run for a second, each stage as it begins.
    void Stage(int k, int n, const std::string& what);

  private:
    Style style_ = Style::Off;
    std::string name_;
    bool drawn_ = false;
    int lastTenth_ = 0;                                // Lines: the last tenth printed
    std::chrono::steady_clock::time_point lastDrawn_;  // Bar: when it was last drawn
    std::chrono::steady_clock::time_point start_;
};

}  // namespace app
