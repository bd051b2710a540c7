#!/usr/bin/env python3
"""Whole-session figures of dravolin-sim, beside the benchmarks.

- pose: keys a second of `dravolin-sim pose` on 01_01 with --frames 0:2000:1
  (the skeleton and the motion the same capture), wall clock of the whole
  command including writing its results, best of RUNS runs.
- live: the sample-to-scene latency p99 of `dravolin-sim live` on generated
  humanoid rigs of 100, 1,000 and 10,000 bones playing 01_03, SECONDS each.

Writes the figures as JSON (report.py --sessions reads them).

usage: sessions.py BIN_DIR OUT.json [--runs N] [--seconds S]
"""
import json
import os
import subprocess
import sys
import tempfile
import time

BVH = "/usr/share/assimp/models/BVH"
POSE_FRAMES = "0:2000:1"
LIVE_SIZES = [100, 1000, 10000]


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
        run([sim, "pose", "--skeleton", skeleton, "--motion", motion, "--frames", POSE_FRAMES,
             "--out", out])
        seconds.append(time.perf_counter() - start)
        with open(os.path.join(out, "session.json")) as f:
            keys = len(json.load(f)["keys"])
    best = min(seconds)
    return {"command": f"pose --skeleton 01_01.bvh --motion 01_01.bvh --frames {POSE_FRAMES}",
            "keys": keys, "seconds": seconds, "best_keys_per_second": keys / best}


def live(sim, work, seconds):
    figures = {}
    motion = os.path.join(BVH, "01_03.bvh")
    for n in LIVE_SIZES:
        rig = os.path.join(work, f"rig{n}.bvh")
        run([sim, "rig", "--bones", str(n), "--out", rig])
        out = os.path.join(work, f"live{n}")
        run([sim, "live", "--skeleton", rig, "--motion", motion, "--seconds", str(seconds),
             "--out", out])
        with open(os.path.join(out, "session.json")) as f:
            capture = json.load(f)["captures"][0]
        figures[str(n)] = dict(capture["sampleToSceneMs"], cpuShare=capture["cpuShare"])
    return figures


def main(argv):
    args = argv[1:]
    if len(args) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    bin_dir, out_path = args[0], args[1]
    runs, seconds = 5, 10
    rest = args[2:]
    while rest:
        if rest[0] == "--runs" and len(rest) > 1:
            runs = int(rest[1])
        elif rest[0] == "--seconds" and len(rest) > 1:
            seconds = float(rest[1])
        else:
            print(__doc__, file=sys.stderr)
            return 2
        rest = rest[2:]
    sim = os.path.join(bin_dir, "dravolin-sim")
    if not os.path.exists(os.path.join(BVH, "01_01.bvh")):
        print(f"{BVH}: the captures are not installed (assimp-testmodels)", file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory() as work:
        figures = {"date": time.strftime("%Y-%m-%dT%H:%M:%S%z"), "load_avg": os.getloadavg(),
                   "num_cpus": os.cpu_count(), "pose": pose(sim, work, runs),
                   "live": live(sim, work, seconds)}
    with open(out_path, "w") as f:
        json.dump(figures, f, indent=1)
        f.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
