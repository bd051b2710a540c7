# Reads the take files of sessions into Blender, headless, and compares every bone's evaluated
# head with where poses.csv says the bone stood, at every key: the same bound as the tests (a
# ten-thousandth of the skeleton's height).
#
#   blender -b --factory-startup --python-exit-code 1 --python blender_check.py -- DIR...
#
# Each DIR is a session's results folder (session.json, poses.csv, animation.bvh, animation.glb).
# An import that does not finish, a bone missing from what Blender built, or a bone off by more
# than the bound fails the run (exit 1); nothing is skipped.
import csv
import json
import math
import os
import sys

import bpy

BOUND = 1e-4  # of the skeleton's height


def fail(message):
    print("FAIL: " + message, flush=True)
    sys.exit(1)


# Debian's Blender 3.4.1 BVH add-on opens its file with mode 'rU', which Python 3.11 refuses
# ("invalid mode"); the operator then reports the error and Blender still exits 0. Its module is
# given an open that drops the 'U' (universal newlines are Python 3's default anyway), again before
# every import, since a new scene may load the add-on afresh.
_open = open


def _open_without_u(file, mode="r", *args, **kwargs):
    return _open(file, mode.replace("U", ""), *args, **kwargs)


def patch_bvh_addon():
    import io_anim_bvh.import_bvh as bvh_import
    bvh_import.open = _open_without_u


# Its glTF add-on reads skinned meshes with numpy's np.bool, an alias that Debian's numpy (1.24)
# no longer has; the alias is put back, as it was (the built-in bool).
def patch_numpy():
    import numpy
    if "bool" not in numpy.__dict__:
        numpy.bool = bool


def read_poses(path):
    times, at = {}, {}
    with open(path, newline="", encoding="utf-8") as f:
        rows = csv.reader(f)
        header = next(rows)
        if header[:4] != ["key", "frame", "time", "bone"]:
            fail(path + ": not a poses.csv")
        for r in rows:
            key = int(r[0])
            times[key] = int(r[2])
            at.setdefault(key, {})[r[3]] = (float(r[13]), float(r[14]), float(r[15]))
    return times, at


def height(rest, bones):
    pts = [rest[b] for b in bones]
    return max(max(p[i] for p in pts) - min(p[i] for p in pts) for i in range(3))


def empty_scene():
    bpy.ops.wm.read_factory_settings(use_empty=True)


def armature():
    arms = [o for o in bpy.context.scene.objects if o.type == "ARMATURE"]
    if len(arms) != 1:
        fail("expected one armature, Blender built %d" % len(arms))
    return arms[0]


def head_of(arm, name):
    """Where Blender shows a joint: its bone's evaluated head, or the object made of it."""
    if name in arm.pose.bones:
        return arm.matrix_world @ arm.pose.bones[name].head
    return bpy.data.objects[name].matrix_world.translation


def compare(label, arm, bones, times, at, first, step, frame_of, unit):
    """Worst distance over the keys; frame_of(k) is the Blender frame (float) of take frame k."""
    missing = [b for b in bones if b not in arm.pose.bones and b not in bpy.data.objects]
    if missing:
        fail("%s: bones missing in Blender: %s" % (label, ", ".join(missing[:5])))
    h = height(at[-1], bones)
    worst, where = 0.0, ""
    scene = bpy.context.scene
    for key, time in sorted(times.items()):
        if key < 0:
            continue
        if (time - first) % step:
            fail("%s: key %d lies between the file's frames" % (label, key))
        frame = frame_of((time - first) // step)
        whole = math.floor(frame)
        scene.frame_set(int(whole), subframe=frame - whole)
        for b in bones:
            head = head_of(arm, b)
            got = tuple(unit * v for v in head)
            d = math.dist(got, at[key][b]) / h
            if d > worst:
                worst, where = d, "bone %s at key %d" % (b, key)
    print("%s: worst bone %.3g of the height (%s), %d bones x %d keys"
          % (label, worst, where, len(bones), sum(1 for k in times if k >= 0)), flush=True)
    return worst


def bones_of(path, arm, at, take):
    """The take's bones as Blender built them: its armature's bones that are scene nodes."""
    bones = [b.name for b in arm.data.bones if b.name in at[-1]]
    if len(bones) != take["joints"]:
        fail("%s: Blender built %d of the take's %d bones" % (path, len(bones), take["joints"]))
    return bones


def check(folder):
    with open(os.path.join(folder, "session.json"), encoding="utf-8") as f:
        session = json.load(f)
    take = session["take"]
    if not take:
        fail(folder + ": the session wrote no take")
    times, at = read_poses(os.path.join(folder, "poses.csv"))
    first, step, frame_time = take["firstKeyTime"], take["step"], take["frameTime"]
    ok = True
    # A skeleton deeper than a BVH file nests has no animation.bvh; its bones are the glTF take's.
    unwritten = {u["file"] for u in session.get("unwritten", [])}
    bones = None
    if "animation.bvh" not in unwritten:
        bones = check_bvh(folder, times, at, take)
        ok &= bones is not False

    # glTF: Y up in metres; the importer turns it Z up, and a scene unit is a centimetre.
    empty_scene()
    path = os.path.join(folder, "animation.glb")
    patch_numpy()
    result = bpy.ops.import_scene.gltf(filepath=path)
    if result != {"FINISHED"}:
        fail(path + ": the glTF import did not finish (%s)" % result)
    arm = armature()
    if not bones:
        bones = bones_of(path, arm, at, take)
    action = arm.animation_data.action if arm.animation_data else None
    if action is None:
        fail(path + ": Blender made no action of the take")
    fps = bpy.context.scene.render.fps / bpy.context.scene.render.fps_base
    start = action.frame_range[0]
    ok &= compare(path, arm, bones, times, at, first, step,
                  lambda k: start + k * frame_time * fps, 100.0) <= BOUND
    return ok


def check_bvh(folder, times, at, take):
    """animation.bvh compared with poses.csv: the take's bones, or False when one stood off."""
    first, step = take["firstKeyTime"], take["step"]
    # BVH: Y up in the scene's units; the add-on turns it Z up, so Blender's axes are the host's.
    empty_scene()
    path = os.path.join(folder, "animation.bvh")
    patch_bvh_addon()
    result = bpy.ops.import_anim.bvh(filepath=path, global_scale=1.0, frame_start=1,
                                     use_fps_scale=False, update_scene_fps=False,
                                     update_scene_duration=True, rotate_mode="NATIVE",
                                     axis_forward="-Z", axis_up="Y")
    if result != {"FINISHED"}:
        fail(path + ": the BVH import did not finish (%s)" % result)
    arm = armature()
    bones = bones_of(path, arm, at, take)
    if compare(path, arm, bones, times, at, first, step, lambda k: 1 + k, 1.0) > BOUND:
        return False
    return bones


def main():
    folders = sys.argv[sys.argv.index("--") + 1:] if "--" in sys.argv else []
    if not folders:
        fail("no session folders given")
    ok = True
    for folder in folders:
        ok &= check(folder)
    if not ok:
        fail("a bone stood further than %g of the height from poses.csv" % BOUND)
    print("all %d takes read right in Blender" % len(folders), flush=True)


main()
