#!/usr/bin/env python3
"""The benchmark table from Google Benchmark's JSON output.

Prints, per family and size: the cost per item (one bone, or one scene node
for the walks), its growth over the family's smallest size, and for the pose
application its ratio to the reference loop of the same run; then the goals
and whether this run meets them. With --sessions FILE (sessions.py's
figures), the whole-session goals follow: pose keys a second and live
latency. With --readme FILE, the table replaces the part of FILE between the
results markers.

usage: report.py RESULTS.json [--sessions SESSIONS.json] [--readme README.md] [--markdown OUT.md]
"""
import json
import re
import sys

BEGIN = "<!-- results:begin -->"
END = "<!-- results:end -->"

# Families whose cost per item must stay flat as the rig grows, and the
# allowed growth from the smallest size.
FLAT = ["Tick", "TickChain", "ApplyPose", "ApplyPoseChain", "ScanBones", "IsHierarchyChanged",
        "BoneFrames", "BoneFramesChain", "Setup", "SetupChain", "SceneChunkSave", "SceneChunkLoad"]
MAX_GROWTH = 1.3
APPLY_LIMIT_US = 0.6
MAX_REFERENCE_RATIO = 2.0
SETUP_LIMIT_MS = 1.0
SETUP_SIZE = 1000
IDLE_PUMP_LIMIT_US = 20.0
POSE_KEYS_PER_SECOND = 3000
LIVE_P99_LIMIT_MS = {"100": 1.0, "1000": 3.0, "10000": 25.0}


def load(path):
    """Cost per item (microseconds) by family and size: the best repetition
    (other work on the machine only ever adds time), or the median or the
    single run when that is all the file holds."""
    with open(path) as f:
        data = json.load(f)
    best, median, failed, order = {}, {}, set(), []
    for b in data.get("benchmarks", []):
        name = b.get("run_name", b["name"])
        if name not in order:
            order.append(name)
        if b.get("error_occurred"):
            failed.add(name)
            continue
        if "items_per_second" not in b:
            continue
        cost = 1e6 / b["items_per_second"]
        kind = b.get("aggregate_name")
        if kind is None:
            best[name] = min(cost, best.get(name, cost))
        elif kind == "median":
            median[name] = cost
    runs = {}
    for name in order:
        if name in failed:
            runs[name] = None
        elif name in best or name in median:
            runs[name] = best.get(name, median.get(name))
    table = {}
    for name, cost in runs.items():
        m = re.fullmatch(r"([A-Za-z]+)/(\d+)", name)
        if m:
            table.setdefault(m.group(1), {})[int(m.group(2))] = cost
    for fam in table:
        table[fam] = dict(sorted(table[fam].items()))
    # How the figures were taken: the best of n repetitions, or medians.
    reps = max((b.get("repetitions", 1) for b in data.get("benchmarks", [])
                if b.get("aggregate_name") is None), default=1)
    how = (f"best of {reps} repetitions" if best and reps > 1
           else "medians" if median and not best else "one run")
    return data.get("context", {}), table, how


def reference_of(family):
    if family.startswith("ApplyPose") and "Reference" not in family:
        return family.replace("ApplyPose", "ApplyPoseReference", 1)
    return None


def fmt_cost(us):
    if us is None:
        return "failed"
    return f"{us * 1000:.0f} ns" if us < 10 else f"{us:.1f} us"


def rows(table):
    out = []
    for family in table:
        sizes = sorted(table[family])
        base = table[family][sizes[0]]
        ref = table.get(reference_of(family) or "", {})
        for n in sizes:
            cost = table[family][n]
            growth = cost / base if cost is not None and base else None
            r = ref.get(n)
            ratio = cost / r if cost is not None and r else None
            out.append((family, n, cost, growth, ratio))
    return out


def goals(table):
    checks = []
    for fam in ("ApplyPose", "ApplyPoseChain"):
        costs = table.get(fam, {})
        worst = max((c for c in costs.values() if c is not None), default=None)
        checks.append((f"{fam} at most {APPLY_LIMIT_US} us per bone at every size",
                       f"worst {fmt_cost(worst)}", worst is not None and worst <= APPLY_LIMIT_US
                       and None not in costs.values()))
        ref = table.get(reference_of(fam), {})
        ratios = [costs[n] / ref[n] for n in costs if costs[n] and ref.get(n)]
        worst_ratio = max(ratios, default=None)
        checks.append((f"{fam} within {MAX_REFERENCE_RATIO}x of its reference loop",
                       f"worst {worst_ratio:.2f}x" if worst_ratio else "no figures",
                       worst_ratio is not None and worst_ratio <= MAX_REFERENCE_RATIO))
    for fam in FLAT:
        costs = table.get(fam)
        if not costs:
            checks.append((f"{fam} per-item growth at most {MAX_GROWTH}x", "no figures", False))
            continue
        sizes = sorted(costs)
        base = costs[sizes[0]]
        growths = [costs[n] / base for n in sizes if costs[n] is not None and base]
        worst = max(growths, default=None)
        ok = worst is not None and worst <= MAX_GROWTH and len(growths) == len(sizes)
        checks.append((f"{fam} per-item growth {sizes[0]} to {sizes[-1]} at most {MAX_GROWTH}x",
                       f"worst {worst:.2f}x" if worst else "no figures", ok))
    pump = table.get("IdlePump", {}).get(1)
    checks.append((f"an idle message pump at most {IDLE_PUMP_LIMIT_US:g} us (it never waits)",
                   fmt_cost(pump) if pump is not None else "no figure",
                   pump is not None and pump <= IDLE_PUMP_LIMIT_US))
    setup = table.get("Setup", {}).get(SETUP_SIZE)
    total_ms = setup * SETUP_SIZE / 1000 if setup is not None else None
    checks.append((f"Setup on {SETUP_SIZE} bones at most {SETUP_LIMIT_MS} ms (mapping from held data)",
                   f"{total_ms:.2f} ms" if total_ms is not None else "no figure",
                   total_ms is not None and total_ms <= SETUP_LIMIT_MS))
    return checks


def session_goals(sessions):
    checks = []
    pose = sessions.get("pose")
    if pose:
        best = pose["best_keys_per_second"]
        checks.append((f"pose at least {POSE_KEYS_PER_SECOND} keys a second ({pose['command']})",
                       f"{best:.0f} keys/s (best of {len(pose['seconds'])}, whole command)",
                       best >= POSE_KEYS_PER_SECOND))
    live = sessions.get("live", {})
    for bones, limit in LIVE_P99_LIMIT_MS.items():
        f = live.get(bones)
        checks.append((f"live sample to scene p99 at most {limit:g} ms at {bones} bones",
                       f"p99 {f['p99']:.2f} ms (p50 {f['p50']:.2f}, max {f['max']:.2f}, "
                       f"{f['samples']} poses)" if f else "no figure",
                       f is not None and f["p99"] <= limit))
    return checks


def markdown(context, table, how, sessions=None):
    lines = []
    when = context.get("date", "")
    load_avg = context.get("load_avg")
    la = f", load average {load_avg[0]:.1f} at the start" if load_avg else ""
    lines.append(f"Run of {when} on {context.get('num_cpus', '?')} CPUs{la}; wall clock, {how}; "
                 "cost per bone (per scene node for ScanBones and IsHierarchyChanged).")
    lines.append("")
    lines.append("| family | size | cost per item | growth | ratio to reference |")
    lines.append("|---|---:|---:|---:|---:|")
    for family, n, cost, growth, ratio in rows(table):
        g = f"{growth:.2f}x" if growth is not None else ""
        r = f"{ratio:.2f}x" if ratio is not None else ""
        lines.append(f"| {family} | {n} | {fmt_cost(cost)} | {g} | {r} |")
    lines.append("")
    lines.append("| goal | this run | met |")
    lines.append("|---|---|---|")
    for what, got, ok in goals(table) + (session_goals(sessions) if sessions else []):
        lines.append(f"| {what} | {got} | {'yes' if ok else 'no'} |")
    if sessions:
        load_avg = sessions.get("load_avg")
        la = f", load average {load_avg[0]:.1f} at the start" if load_avg else ""
        lines.append("")
        lines.append(f"Sessions run {sessions.get('date', '')}{la} (bench/sessions.py).")
    return "\n".join(lines) + "\n"


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    args = argv[2:]
    options = {}
    while args:
        opt, path = args[0], args[1] if len(args) > 1 else None
        args = args[2:]
        if path is None or opt not in ("--markdown", "--readme", "--sessions"):
            print(__doc__, file=sys.stderr)
            return 2
        options[opt] = path
    context, table, how = load(argv[1])
    if not table:
        print(f"{argv[1]}: no benchmark figures", file=sys.stderr)
        return 1
    sessions = None
    if "--sessions" in options:
        with open(options["--sessions"]) as f:
            sessions = json.load(f)
    text = markdown(context, table, how, sessions)
    print(text)
    if "--markdown" in options:
        with open(options["--markdown"], "w") as f:
            f.write(text)
    if "--readme" in options:
        path = options["--readme"]
        with open(path) as f:
            readme = f.read()
        if BEGIN not in readme or END not in readme:
            print(f"{path}: no {BEGIN} ... {END} markers", file=sys.stderr)
            return 1
        head, rest = readme.split(BEGIN, 1)
        _, tail = rest.split(END, 1)
        with open(path, "w") as f:
            f.write(head + BEGIN + "\n" + text + END + tail)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
