// The report's 3D view of a take: the skinned mesh of animation.glb (when the page holds it),
// the character's bones as rods and the motion's skeleton as thin lines drawn over everything,
// so a perfect match still shows both. Orbit with the mouse, zoom with the wheel; the page's
// player picks the frame (show). Bundled with three.js by esbuild into one script that
// report.html holds inline, so the page needs nothing from the network.
import {
  AmbientLight,
  AnimationMixer,
  Box3,
  BufferAttribute,
  BufferGeometry,
  Color,
  CylinderGeometry,
  DirectionalLight,
  DoubleSide,
  GridHelper,
  InstancedMesh,
  LineBasicMaterial,
  LineSegments,
  Matrix4,
  MeshStandardMaterial,
  PerspectiveCamera,
  Quaternion,
  Scene,
  Vector3,
  WebGLRenderer,
} from 'three';
import { OrbitControls } from 'three/examples/jsm/controls/OrbitControls.js';
import { GLTFLoader } from 'three/examples/jsm/loaders/GLTFLoader.js';

const SIDE_COLOURS = { l: 0x1f66c9, r: 0xd2571c, c: 0x666666 };
const MOTION_COLOUR = 0x111111;

// Host points (Z up, centimetres) in glTF's axes (Y up, metres), as animation.glb writes them.
function toView(p) {
  return new Vector3(p[0] / 100, p[2] / 100, -p[1] / 100);
}

// A figure's segments (joint to parent) for one key, as pairs of points.
function segments(figure, key) {
  const pts = figure.keys[key];
  const out = [];
  if (!pts || pts.length === 0) return out;
  for (let i = 0; i < pts.length; ++i) {
    const p = figure.parents[i];
    if (p >= 0) out.push([toView(pts[p]), toView(pts[i]), figure.sides[i]]);
  }
  return out;
}

// The character's bones as rods: one instance of a unit cylinder per segment.
class Rods {
  constructor(scene, count, radius) {
    const geometry = new CylinderGeometry(1, 1, 1, 8);
    geometry.translate(0, 0.5, 0);  // from its base at the origin up to y = 1
    const material = new MeshStandardMaterial({ roughness: 0.6, metalness: 0.0 });
    this.mesh = new InstancedMesh(geometry, material, Math.max(1, count));
    this.mesh.count = 0;
    this.mesh.frustumCulled = false;
    this.radius = radius;
    scene.add(this.mesh);
  }
  set(segs) {
    const up = new Vector3(0, 1, 0);
    const m = new Matrix4();
    const q = new Quaternion();
    const colour = new Color();
    let n = 0;
    for (const [a, b, side] of segs) {
      const d = new Vector3().subVectors(b, a);
      const len = d.length();
      if (!(len > 0) || n >= this.mesh.instanceMatrix.count) continue;
      q.setFromUnitVectors(up, d.clone().divideScalar(len));
      m.compose(a, q, new Vector3(this.radius, len, this.radius));
      this.mesh.setMatrixAt(n, m);
      this.mesh.setColorAt(n, colour.setHex(SIDE_COLOURS[side] || SIDE_COLOURS.c));
      ++n;
    }
    this.mesh.count = n;
    this.mesh.instanceMatrix.needsUpdate = true;
    if (this.mesh.instanceColor) this.mesh.instanceColor.needsUpdate = true;
  }
}

// The motion as lines over everything (no depth test), so the character never hides it.
class Lines {
  constructor(scene, count) {
    this.positions = new Float32Array(Math.max(1, count) * 6);
    this.geometry = new BufferGeometry();
    this.geometry.setAttribute('position', new BufferAttribute(this.positions, 3));
    const material = new LineBasicMaterial({ color: MOTION_COLOUR, depthTest: false, transparent: true });
    this.lines = new LineSegments(this.geometry, material);
    this.lines.renderOrder = 10;
    this.lines.frustumCulled = false;
    scene.add(this.lines);
  }
  set(segs) {
    let n = 0;
    for (const [a, b] of segs) {
      if (n * 6 + 6 > this.positions.length) break;
      this.positions.set([a.x, a.y, a.z, b.x, b.y, b.z], n * 6);
      ++n;
    }
    this.geometry.setDrawRange(0, n * 2);
    this.geometry.attributes.position.needsUpdate = true;
  }
}

function figureBox(figures) {
  const box = new Box3();
  for (const f of figures) {
    if (!f) continue;
    for (const key of f.keys) for (const p of key) box.expandByPoint(toView(p));
  }
  return box;
}

// Starts the view in container. data: {frames, every, frameTime, character, motion (figures or
// null), keyOf(frame) -> the figures' key or -1, glb (Uint8Array or null)}. Answers
// {show(frame), ready}: ready resolves once the mesh (if any) is in, or rejects with why the view
// cannot run (no WebGL).
export function start(container, data) {
  let renderer;
  try {
    renderer = new WebGLRenderer({ antialias: true, preserveDrawingBuffer: true });
  } catch (e) {
    return { show() {}, ready: Promise.reject(new Error('this browser gives the page no WebGL')) };
  }
  const width = container.clientWidth || 480, height = container.clientHeight || 420;
  renderer.setPixelRatio(window.devicePixelRatio || 1);
  renderer.setSize(width, height);
  renderer.setClearColor(0xf4f4f4);
  container.appendChild(renderer.domElement);

  const scene = new Scene();
  scene.add(new AmbientLight(0xffffff, 1.2));
  const sun = new DirectionalLight(0xffffff, 1.6);
  sun.position.set(1, 2, 1.5);
  scene.add(sun);

  const box = figureBox([data.character, data.motion]);
  let mixer = null, clipSeconds = 0;
  const size = new Vector3(), centre = new Vector3();
  const frameBox = () => {
    box.getSize(size);
    box.getCenter(centre);
  };
  frameBox();
  const camera = new PerspectiveCamera(40, width / height, 0.01, 1000);
  const controls = new OrbitControls(camera, renderer.domElement);
  const place = () => {
    frameBox();
    const reach = Math.max(size.x, size.y, size.z) || 1;
    camera.position.set(centre.x + reach * 0.9, centre.y + reach * 0.35, centre.z + reach * 1.6);
    camera.near = reach / 100;
    camera.far = reach * 100;
    camera.updateProjectionMatrix();
    controls.target.copy(centre);
    controls.update();
  };

  const grid = new GridHelper(1, 10, 0xbbbbbb, 0xdddddd);
  scene.add(grid);
  const placeGrid = () => {
    const reach = (Math.max(size.x, size.y, size.z) || 1) * 2;
    grid.scale.set(reach, 1, reach);
    grid.position.set(centre.x, box.isEmpty() ? 0 : box.min.y, centre.z);
  };

  const most = (f) => (f ? f.parents.length : 0);
  const reach0 = Math.max(size.x, size.y, size.z) || 1;
  const rods = data.character ? new Rods(scene, most(data.character), reach0 / 120) : null;
  const lines = data.motion ? new Lines(scene, most(data.motion)) : null;

  let shown = 0;
  let queued = false;
  const render = () => {
    queued = false;
    renderer.render(scene, camera);
  };
  const redraw = () => {
    if (!queued) {
      queued = true;
      requestAnimationFrame(render);
    }
  };
  controls.addEventListener('change', redraw);

  function show(frame) {
    shown = frame;
    const key = data.keyOf(frame);
    if (rods) rods.set(key >= 0 ? segments(data.character, key) : []);
    if (lines) lines.set(key >= 0 ? segments(data.motion, key) : []);
    if (mixer) {
      mixer.setTime(Math.min(frame * data.every * data.frameTime, clipSeconds));
    }
    redraw();
  }

  const ready = new Promise((resolve, reject) => {
    if (!data.glb) {
      resolve({ mesh: false });
      return;
    }
    const bytes = data.glb;
    new GLTFLoader().parse(
      bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength),
      '',
      (gltf) => {
        let meshes = 0;
        gltf.scene.traverse((o) => {
          if (o.isMesh) {
            ++meshes;
            o.frustumCulled = false;
            o.material = new MeshStandardMaterial({
              color: 0xc8b89a,
              roughness: 0.8,
              transparent: true,
              opacity: 0.6,
              depthWrite: false,
              side: DoubleSide,
            });
          }
        });
        scene.add(gltf.scene);
        if (gltf.animations.length > 0) {
          mixer = new AnimationMixer(gltf.scene);
          const clip = gltf.animations[0];
          clipSeconds = clip.duration;
          mixer.clipAction(clip).play();
        }
        if (box.isEmpty() || !data.character) {
          mixer && mixer.setTime(0);
          gltf.scene.updateMatrixWorld(true);
          box.setFromObject(gltf.scene);
        }
        resolve({ mesh: meshes > 0 });
      },
      (error) => reject(new Error('animation.glb does not read: ' + (error && error.message))),
    );
  });
  const settle = () => {
    place();
    placeGrid();
    show(shown);
  };
  ready.then(settle, settle);
  place();
  placeGrid();
  return { show, ready };
}
