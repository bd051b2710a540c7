// Opens a report.html in the machine's Chromium (WebGL through SwiftShader), as a person would:
// waits for the 3D view, screenshots it and the error strip, presses Play and reads the frame 1.5 s
// later. Prints one JSON object: {consoleErrors, pageErrors, ready, note, pixels: {character, mesh,
// total}, strip: {green, red, orange, grey, total} (null without a strip), frameBefore, frameAfter,
// frames}. node check_report.js REPORT.html SHOT.png [QUERY]; the strip's screenshot is SHOT.png
// with -strip before its extension.
'use strict';
const fs = require('fs');
const path = require('path');
const zlib = require('zlib');
const { execFileSync } = require('child_process');
const { chromium } = require('playwright-core');

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', 'command -v ' + name]).toString().trim();
    } catch (e) {
      // not this one
    }
  }
  throw new Error('chromium is not on PATH');
}

// The pixels of an 8-bit RGB or RGBA PNG (what Chromium writes), as {width, height, rgba}.
function decodePng(buf) {
  let at = 8, width = 0, height = 0, channels = 0;
  const idat = [];
  while (at < buf.length) {
    const len = buf.readUInt32BE(at), type = buf.toString('ascii', at + 4, at + 8);
    const data = buf.subarray(at + 8, at + 8 + len);
    if (type === 'IHDR') {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      if (data[8] !== 8 || (data[9] !== 2 && data[9] !== 6)) throw new Error('not 8-bit RGB(A)');
      channels = data[9] === 6 ? 4 : 3;
    } else if (type === 'IDAT') {
      idat.push(data);
    }
    at += 12 + len;
  }
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * channels, out = Buffer.alloc(width * height * 4);
  let prev = Buffer.alloc(stride);
  for (let y = 0; y < height; ++y) {
    const filter = raw[y * (stride + 1)];
    const line = Buffer.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    for (let x = 0; x < stride; ++x) {
      const a = x >= channels ? line[x - channels] : 0, b = prev[x], c = x >= channels ? prev[x - channels] : 0;
      let p = 0;
      if (filter === 1) p = a;
      else if (filter === 2) p = b;
      else if (filter === 3) p = (a + b) >> 1;
      else if (filter === 4) {
        const q = a + b - c, pa = Math.abs(q - a), pb = Math.abs(q - b), pc = Math.abs(q - c);
        p = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      line[x] = (line[x] + p) & 255;
    }
    for (let x = 0; x < width; ++x) {
      for (let k = 0; k < 3; ++k) out[(y * width + x) * 4 + k] = line[x * channels + k];
      out[(y * width + x) * 4 + 3] = channels === 4 ? line[x * channels + 3] : 255;
    }
    prev = line;
  }
  return { width, height, rgba: out };
}

// Pixels by what they show: the character's bones (its blue and orange sides, saturated), the
// mesh (the skin's warm grey) and everything.
function countPixels(png) {
  let character = 0, mesh = 0;
  for (let i = 0; i < png.rgba.length; i += 4) {
    const r = png.rgba[i], g = png.rgba[i + 1], b = png.rgba[i + 2];
    const hi = Math.max(r, g, b), lo = Math.min(r, g, b);
    if (hi - lo > 70 && ((b > r + 40) || (r > b + 60 && r > 120))) ++character;
    else if (r > g && g > b && r - b > 18 && r - b < 70 && r > 110 && r < 235) ++mesh;
  }
  return { character, mesh, total: png.width * png.height };
}

// The error strip's cells by colour: within the threshold (green), a limb over it (red), the torso
// over it (orange), no figure (grey); the strip draws them flat, so each is its own colour.
function countStrip(png) {
  const colours = { green: [0x8f, 0xd0, 0x8f], red: [0xd9, 0x34, 0x2b], orange: [0xf0, 0xa8, 0x3c],
    grey: [0xe4, 0xe4, 0xe4] };
  const out = { green: 0, red: 0, orange: 0, grey: 0, total: png.width * png.height };
  for (let i = 0; i < png.rgba.length; i += 4) {
    for (const [name, c] of Object.entries(colours)) {
      if (Math.abs(png.rgba[i] - c[0]) <= 2 && Math.abs(png.rgba[i + 1] - c[1]) <= 2 &&
          Math.abs(png.rgba[i + 2] - c[2]) <= 2) ++out[name];
    }
  }
  return out;
}

async function main() {
  const [report, shot, query] = process.argv.slice(2);
  const browser = await chromium.launch({
    executablePath: findChromium(),
    args: ['--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--disable-gpu', '--disable-quic',
      '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const result = { consoleErrors: [], pageErrors: [], requests: [] };
  try {
    const page = await browser.newPage({ viewport: { width: 1400, height: 1000 } });
    page.on('console', (m) => { if (m.type() === 'error') result.consoleErrors.push(m.text()); });
    page.on('pageerror', (e) => result.pageErrors.push(String(e)));
    page.on('request', (r) => { if (!r.url().startsWith('file:') && !r.url().startsWith('data:') && !r.url().startsWith('blob:')) result.requests.push(r.url()); });
    await page.goto('file://' + path.resolve(report) + (query || ''));
    await page.waitForFunction(() => {
      const v = document.getElementById('view3d');
      return v && v.hasAttribute('data-ready');
    }, null, { timeout: 30000 });
    result.ready = await page.getAttribute('#view3d', 'data-ready');
    result.note = await page.textContent('#view3d-note');
    await page.waitForTimeout(300);
    const png = await page.locator('#view3d').screenshot({ path: shot });
    result.pixels = countPixels(decodePng(png));
    result.strip = null;
    if (await page.locator('#error-strip').count() > 0) {
      const stripShot = shot.replace(/(\.png)?$/, '-strip.png');
      result.strip = countStrip(decodePng(await page.locator('#error-strip').screenshot({ path: stripShot })));
    }
    result.frames = Number(await page.getAttribute('#take-slider', 'max')) + 1;
    result.frameBefore = Number(await page.getAttribute('body', 'data-frame'));
    await page.click('#take-play');
    await page.waitForTimeout(1500);
    result.frameAfter = Number(await page.getAttribute('body', 'data-frame'));
    result.label = await page.textContent('#take-label');
  } finally {
    await browser.close();
  }
  process.stdout.write(JSON.stringify(result) + '\n');
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack || e) + '\n');
  process.exit(1);
});
