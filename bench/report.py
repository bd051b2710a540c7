#!/usr/bin/env python3
"""The benchmark table from Google Benchmark's JSON output.

Prints, per family and size: the cost per item (one bone, or one scene node
for the walks), its growth over the family's cost at 200 bones, and where
the family has one its ratio to its reference loop of the same run; then the
goals and whether this run meets them. With --sessions FILE (sessions.py's
figures), the whole-session goals follow: pose keys a second, live latency
and a held pose's share of a core on Linux and under Wine, the latency of a
recorded take. With --readme FILE, the table replaces the part of FILE
between the results markers.

usage: report.py RESULTS.json [--sessions SESSIONS.json] [--readme README.md] [--markdown OUT.md]
"""
import json
import re
import sys

BEGIN = "<!-- results:begin -->"
END = "<!-- results:end -->"

# Families whose cost per item must stay flat as the rig grows, and the
# allowed growth over the family's cost per item at GROWTH_FROM bones (the
# smaller sizes are shown; their fixed cost per call is shared by fewer
# bones).
FLAT = ["Tick", "TickChain", "TickHold", "ApplyPose", "ApplyPoseChain", "BoneFrames",
        "BoneFramesChain", "Setup", "SetupChain", "SceneChunkSave", "SceneChunkLoad"]
MAX_GROWTH = 1.3
GROWTH_FROM = 200
# Families held against their reference loop of the same run (family +
# "Reference", before "Chain" for the chain rigs), at every size, with the
# largest ratio allowed.
REFERENCE_LIMITS = {"ApplyPose": 2.0, "ApplyPoseChain": 2.0, "Tick": 2.0, "TickHold": 2.0,
                    "ScanBones": 1.3, "IsHierarchyChanged": 1.3}
APPLY_LIMIT_US = 0.4
SETUP_LIMIT_MS = 1.0
SETUP_SIZE = 1000
IDLE_PUMP_LIMIT_US = 20.0
RECORD_BYTES_PER_KEY = 128
RECORD_SIZE = 10000
POSE_KEYS_PER_SECOND = 3000
# live: the p99 of sample to scene (best of the runs), and a held pose's
# share of a core, on Linux and under Wine.
LIVE_P99_LIMIT_MS = {"linux": {"100": 0.5, "1000": 1.5, "10000": 8.0},
                     "wine": {"100": 1.0, "1000": 3.0, "10000": 15.0}}
HOLD_CPU_LIMIT = {"linux": 0.003, "wine": 0.01}
HOLD_BONES = "10000"
RECORD_P99_LIMIT_MS = 8.0


def load(path):
    """Cost per item (microseconds) by family and size: the best repetition
    (other work on the machine only ever adds time), or the median or the
    single run when that is all the file holds."""
    with open(path) as f:
        data = json.load(f)
    best, median, failed, order = {}, {}, set(), []
    counters = {}
    for b in data.get("benchmarks", []):
        name = b.get("run_name", b["name"])
        if name not in order:
            order.append(name)
        if b.get("error_occurred"):
            failed.add(name)
            continue
        if b.get("aggregate_name") is None and "bytes_per_key" in b:
            counters[name] = min(b["bytes_per_key"], counters.get(name, b["bytes_per_key"]))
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
    context = dict(data.get("context", {}), bytes_per_key=counters)
    return context, table, how


def reference_of(family):
    if "Reference" in family:
        return None
    if family.endswith("Chain"):
        return family[: -len("Chain")] + "ReferenceChain"
    return family + "Reference"


def growth_base(sizes):
    """The size growth is measured from: GROWTH_FROM, or the smallest size
    when the family starts above it."""
    above = [n for n in sizes if n >= GROWTH_FROM]
    return above[0] if above else sizes[0]


def fmt_cost(us):
    if us is None:
        return "failed"
    return f"{us * 1000:.0f} ns" if us < 10 else f"{us:.1f} us"


def rows(table):
    out = []
    for family in table:
        sizes = sorted(table[family])
        base = table[family][growth_base(sizes)]
        ref = table.get(reference_of(family) or "", {})
        for n in sizes:
            cost = table[family][n]
            growth = cost / base if cost is not None and base else None
            r = ref.get(n)
            ratio = cost / r if cost is not None and r else None
            out.append((family, n, cost, growth, ratio))
    return out


def goals(table, context):
    checks = []
    for fam in ("ApplyPose", "ApplyPoseChain"):
        costs = table.get(fam, {})
        worst = max((c for c in costs.values() if c is not None), default=None)
        checks.append((f"{fam} at most {APPLY_LIMIT_US} us per bone at every size",
                       f"worst {fmt_cost(worst)}", worst is not None and worst <= APPLY_LIMIT_US
                       and None not in costs.values()))
    for fam, limit in REFERENCE_LIMITS.items():
        costs = table.get(fam, {})
        ref = table.get(reference_of(fam), {})
        ratios = {n: costs[n] / ref[n] for n in costs if costs[n] and ref.get(n)}
        worst = max(ratios.values(), default=None)
        sizes = sorted(costs)
        span = f"{sizes[0]} to {sizes[-1]}" if sizes else ""
        checks.append((f"{fam} within {limit}x of {reference_of(fam)} at every size ({span})",
                       f"worst {worst:.2f}x" if worst else "no figures",
                       worst is not None and worst <= limit and len(ratios) == len(costs)))
    for fam in FLAT:
        costs = table.get(fam)
        if not costs:
            checks.append((f"{fam} per-item growth at most {MAX_GROWTH}x", "no figures", False))
            continue
        sizes = sorted(costs)
        start = growth_base(sizes)
        base = costs[start]
        measured = [n for n in sizes if n >= start]
        growths = [costs[n] / base for n in measured if costs[n] is not None and base]
        worst = max(growths, default=None)
        ok = worst is not None and worst <= MAX_GROWTH and len(growths) == len(measured)
        checks.append((f"{fam} per-item growth {start} to {sizes[-1]} at most {MAX_GROWTH}x",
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
    per_key = context.get("bytes_per_key", {}).get(f"RecordTake/{RECORD_SIZE}")
    checks.append((f"heap per recorded bone-key at most {RECORD_BYTES_PER_KEY} bytes "
                   f"(RecordTake/{RECORD_SIZE})",
                   f"{per_key:.1f} bytes" if per_key is not None else "no figure",
                   per_key is not None and per_key <= RECORD_BYTES_PER_KEY))
    return checks


def live_goals(live, platform):
    checks = []
    where = "Linux" if platform == "linux" else "Wine"
    for bones, limit in LIVE_P99_LIMIT_MS[platform].items():
        runs = live.get("live", {}).get(bones) if live else None
        best = min(runs, key=lambda f: f["p99"]) if runs else None
        checks.append((f"live sample to scene p99 at most {limit:g} ms at {bones} bones ({where}, "
                       f"best of the runs)",
                       f"p99 {best['p99']:.2f} ms (runs: "
                       + ", ".join(f"{f['p99']:.2f}" for f in runs)
                       + f"; p50 {best['p50']:.2f}, max {best['max']:.2f}, {best['samples']} poses)"
                       if best else "not run",
                       best is not None and best["p99"] <= limit))
    hold = live.get("hold") if live else None
    limit = HOLD_CPU_LIMIT[platform]
    checks.append((f"live --hold at most {limit * 100:g} % of a core at {HOLD_BONES} bones ({where})",
                   f"{hold['cpuShare'] * 100:.2f} %" if hold else "not run",
                   hold is not None and hold["cpuShare"] <= limit))
    return checks


def session_goals(sessions):
    checks = []
    pose = sessions.get("pose")
    if pose:
        best = pose["best_keys_per_second"]
        checks.append((f"pose at least {POSE_KEYS_PER_SECOND} keys a second ({pose['command']})",
                       f"{best:.0f} keys/s (best of {len(pose['seconds'])}, whole command)",
                       best >= POSE_KEYS_PER_SECOND))
    checks += live_goals(sessions, "linux")
    record = sessions.get("record")
    checks.append((f"live --record p99 at most {RECORD_P99_LIMIT_MS:g} ms at {RECORD_SIZE} bones "
                   "(Linux)",
                   f"p99 {record['p99']:.2f} ms (p50 {record['p50']:.2f}, max {record['max']:.2f}, "
                   f"{record['samples']} poses)" if record else "not run",
                   record is not None and record["p99"] <= RECORD_P99_LIMIT_MS))
    checks += live_goals(sessions.get("wine"), "wine")
    return checks


def record_note(sessions):
    """The whole recording session's memory, beside the heap the keys take."""
    record = sessions.get("record") if sessions else None
    if not record or "peakRssBytes" not in record:
        return None
    keys = record["boneKeys"]
    return (f"The whole `live --record` session at {RECORD_SIZE} bones ({keys} bone-keys) peaked at "
            f"{record['peakRssBytes'] / 2**20:.0f} MB resident ({record['peakRssBytes'] / keys:.0f} "
            f"bytes per bone-key), {record['rssAfterCaptureBytes'] / 2**20:.0f} MB at the end of the "
            f"capture, before the results were written ({record['rssGrowthPerKey']:.0f} bytes per "
            "bone-key over the capture).")


def machine(context):
    """The machine as the benchmark library saw it: CPUs, clock, caches."""
    cpus = f"{context.get('num_cpus', '?')} CPUs"
    if context.get("mhz_per_cpu"):
        cpus += f" at {context['mhz_per_cpu'] / 1000:.1f} GHz"
    caches = []
    for c in context.get("caches", []):
        if c.get("type") in ("Unified", "Data"):
            size = c["size"]
            text = f"{size // 2**20} MB" if size >= 2**20 else f"{size // 2**10} KB"
            shared = "shared" if c.get("num_sharing", 1) > 1 else "per CPU"
            caches.append(f"L{c['level']} {text} {shared}")
    return cpus + (f" ({', '.join(caches)})" if caches else "")


def markdown(context, table, how, sessions=None):
    lines = []
    when = context.get("date", "")
    load_avg = context.get("load_avg")
    la = f", load average {load_avg[0]:.1f} at the start" if load_avg else ""
    lines.append(f"Run of {when} on {machine(context)}{la}; wall clock, {how}; "
                 "cost per bone (per scene node for the walks), one bone-key for RecordTake.")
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
    for what, got, ok in goals(table, context) + (session_goals(sessions) if sessions else []):
        lines.append(f"| {what} | {got} | {'yes' if ok else 'no'} |")
    if sessions:
        load_avg = sessions.get("load_avg")
        la = f", load average {load_avg[0]:.1f} at the start" if load_avg else ""
        lines.append("")
        lines.append(f"Sessions run {sessions.get('date', '')}{la} (bench/sessions.py).")
        note = record_note(sessions)
        if note:
            lines.append("")
            lines.append(note)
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
