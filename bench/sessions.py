#!/usr/bin/env python3
"""Whole-session figures of dravolin-sim, beside the benchmarks.

- pose: keys a second of `dravolin-sim pose` on 01_01 with --frames 0:2000:1
  (the skeleton and the motion the same capture), wall clock of the whole
  command including writing its results, best of RUNS runs.
- live: the sample-to-scene latency of `dravolin-sim live` on generated
  humanoid rigs of 100, 1,000 and 10,000 bones playing 01_03, SECONDS each,
  LIVE_RUNS runs of each (a shared machine only ever adds delay: the report
  takes the best p99).
- hold: `live --hold` at 10,000 bones: the process's share of a core while
  the device holds its pose (the session's own cpuShare).
- record: `live --record` at 10,000 bones: the latency of a recorded take,
  and the process's resident memory (Linux): at the capture's first and last
  progress lines (the growth between them per bone-key recorded meanwhile),
  and at its peak (the results are written after the capture).
- With --wine WIN_BIN_DIR (the windows build's bin folder), live and hold
  again with dravolin-sim.exe under Wine (cmake/wine-run, in a virtual X
  display), into "wine".

Writes the figures as JSON (report.py --sessions reads them).

usage: sessions.py BIN_DIR OUT.json [--runs N] [--live-runs N] [--seconds S] [--wine WIN_BIN_DIR]
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

BVH = "/usr/share/assimp/models/BVH"
POSE_FRAMES = "0:2000:1"
LIVE_SIZES = [100, 1000, 10000]
HOLD_BONES = 10000
RECORD_BONES = 10000
HERE = os.path.dirname(os.path.abspath(__file__))
WINE_RUN = os.path.join(HERE, "..", "cmake", "wine-run")


def run(cmd):
    done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: exit {done.returncode}\n{done.stderr}")
    return done


def pose(sim, work, runs):
    skeleton = motion = os.path.join(BVH, "01_01.bvh")
    out = os.path.join(work, "pose")
    seconds, keys = [], None
    for _ in range(runs):
        start = time.perf_counter()
        run(sim + ["pose", "--skeleton", skeleton, "--motion", motion, "--frames", POSE_FRAMES,
                   "--out", out])
        seconds.append(time.perf_counter() - start)
        with open(os.path.join(out, "session.json")) as f:
            keys = len(json.load(f)["keys"])
    best = min(seconds)
    return {"command": f"pose --skeleton 01_01.bvh --motion 01_01.bvh --frames {POSE_FRAMES}",
            "keys": keys, "seconds": seconds, "best_keys_per_second": keys / best}


def capture_of(out):
    with open(os.path.join(out, "session.json")) as f:
        return json.load(f)["captures"][0]


def live_session(sim, rig, out, seconds, extra=()):
    motion = os.path.join(BVH, "01_03.bvh")
    run(sim + ["live", "--skeleton", rig, "--motion", motion, "--seconds", str(seconds), "--out",
               out] + list(extra))
    return capture_of(out)


def rigs(sim, work, sizes):
    paths = {}
    for n in sizes:
        paths[n] = os.path.join(work, f"rig{n}.bvh")
        if not os.path.exists(paths[n]):
            run(sim + ["rig", "--bones", str(n), "--out", paths[n]])
    return paths


def live(sim, work, seconds, runs):
    figures = {}
    paths = rigs(sim, work, LIVE_SIZES)
    for n in LIVE_SIZES:
        figures[str(n)] = []
        for k in range(runs):
            c = live_session(sim, paths[n], os.path.join(work, f"live{n}"), seconds)
            figures[str(n)].append(dict(c["sampleToSceneMs"], cpuShare=c["cpuShare"]))
    return figures


def hold(sim, work, seconds):
    rig = rigs(sim, work, [HOLD_BONES])[HOLD_BONES]
    c = live_session(sim, rig, os.path.join(work, "hold"), seconds, ["--hold"])
    return {"bones": HOLD_BONES, "seconds": c["seconds"], "cpuShare": c["cpuShare"],
            "ticks": c["ticks"], "applies": c["applies"]}


def rss(pid):
    """(VmRSS, VmHWM) in bytes, or None once the process is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            text = f.read()
    except OSError:
        return None
    got = dict(re.findall(r"^(VmRSS|VmHWM):\s+(\d+) kB", text, re.M))
    if "VmRSS" not in got:
        return None
    return int(got["VmRSS"]) * 1024, int(got["VmHWM"]) * 1024


def record(sim, work, seconds):
    """live --record at RECORD_BONES, watching the process's memory: at the
    first and the last progress line of the capture (its start and its end)
    and at its peak."""
    rig = rigs(sim, work, [RECORD_BONES])[RECORD_BONES]
    out = os.path.join(work, "record")
    cmd = sim + ["live", "--skeleton", rig, "--motion", os.path.join(BVH, "01_03.bvh"),
                 "--seconds", str(seconds), "--record", "--out", out,
                 # Latency and memory are measured here, not the take: on a
                 # loaded machine a tick can land while a pose is written, and
                 # the review would pair that pose with the later copy.
                 "--max-error", "180"]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    marks, peak, err = {}, [0], []

    def watch_progress():
        for line in proc.stderr:
            err.append(line)
            m = re.search(r"live: (\d+)%", line)
            if m:
                now = rss(proc.pid)
                if now is not None:
                    if "start" not in marks:
                        marks["start"], marks["startPercent"] = now[0], int(m.group(1))
                    if m.group(1) == "100":
                        marks["end"] = now[0]

    reader = threading.Thread(target=watch_progress)
    reader.start()
    while proc.poll() is None:
        now = rss(proc.pid)
        if now is not None:
            peak[0] = max(peak[0], now[1])
        time.sleep(0.02)
    reader.join()
    proc.stdout.read()
    if proc.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: exit {proc.returncode}\n{''.join(err)}")
    c = capture_of(out)
    figures = dict(c["sampleToSceneMs"], bones=RECORD_BONES, applies=c["applies"])
    keys = RECORD_BONES * c["applies"]
    if peak[0] and "start" in marks and "end" in marks and marks["startPercent"] < 100:
        # The keys recorded between the first progress line and the last.
        between = keys * (100 - marks["startPercent"]) / 100
        figures.update(boneKeys=keys, peakRssBytes=peak[0], rssAtCaptureStartBytes=marks["start"],
                       rssAfterCaptureBytes=marks["end"],
                       rssGrowthPerKey=(marks["end"] - marks["start"]) / between)
    return figures


def wine_sessions(win_bin, work, seconds, runs):
    """live and hold with the Windows build under Wine, each in a virtual X
    display of its own."""
    sim = ["xvfb-run", "-a", WINE_RUN, os.path.join(win_bin, "dravolin-sim.exe")]
    wine_work = os.path.join(work, "wine")
    os.makedirs(wine_work, exist_ok=True)
    return {"date": time.strftime("%Y-%m-%dT%H:%M:%S%z"), "load_avg": os.getloadavg(),
            "live": live(sim, wine_work, seconds, runs), "hold": hold(sim, wine_work, seconds)}


def main(argv):
    args = argv[1:]
    if len(args) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    bin_dir, out_path = args[0], args[1]
    runs, live_runs, seconds, win_bin = 5, 3, 10, None
    rest = args[2:]
    while rest:
        if rest[0] == "--runs" and len(rest) > 1:
            runs = int(rest[1])
        elif rest[0] == "--live-runs" and len(rest) > 1:
            live_runs = int(rest[1])
        elif rest[0] == "--seconds" and len(rest) > 1:
            seconds = float(rest[1])
        elif rest[0] == "--wine" and len(rest) > 1:
            win_bin = rest[1]
        else:
            print(__doc__, file=sys.stderr)
            return 2
        rest = rest[2:]
    sim = [os.path.join(bin_dir, "dravolin-sim")]
    if not os.path.exists(os.path.join(BVH, "01_01.bvh")):
        print(f"{BVH}: the captures are not installed (assimp-testmodels)", file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory() as work:
        figures = {"date": time.strftime("%Y-%m-%dT%H:%M:%S%z"), "load_avg": os.getloadavg(),
                   "num_cpus": os.cpu_count(), "pose": pose(sim, work, runs),
                   "live": live(sim, work, seconds, live_runs), "hold": hold(sim, work, seconds),
                   "record": record(sim, work, seconds)}
        if win_bin is not None:
            figures["wine"] = wine_sessions(win_bin, work, seconds, live_runs)
    with open(out_path, "w") as f:
        json.dump(figures, f, indent=1)
        f.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
