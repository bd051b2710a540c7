// How long a report.html takes to open in the machine's Chromium, as a person opening it from
// disk waits for it: from the start of the navigation to the page's load event, and to its 3D
// view being drawn; the best and the median of RUNS openings, each in a fresh page.
// node bench/report_open.js REPORT.html [RUNS]  (playwright-core from tests/report3d, installed by
// its install.sh: NODE_PATH=DIR/node_modules). Prints one JSON object.
'use strict';
const path = require('path');
const { execFileSync } = require('child_process');
const { chromium } = require('playwright-core');

async function main() {
  const [report, runsText] = process.argv.slice(2);
  const runs = Number(runsText || 5);
  const executablePath = process.env.CHROMIUM ||
    execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser']).toString().trim();
  const browser = await chromium.launch({
    executablePath,
    args: ['--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--disable-gpu', '--disable-quic',
      '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const loads = [], views = [];
  try {
    for (let i = 0; i < runs; ++i) {
      const page = await browser.newPage({ viewport: { width: 1400, height: 1000 } });
      const started = Date.now();
      await page.goto('file://' + path.resolve(report), { waitUntil: 'load', timeout: 120000 });
      loads.push(Date.now() - started);
      await page.waitForFunction(() => {
        const v = document.getElementById('view3d');
        return !v || v.hasAttribute('data-ready');
      }, null, { timeout: 120000 });
      views.push(Date.now() - started);
      await page.close();
    }
  } finally {
    await browser.close();
  }
  const best = (v) => Math.min(...v);
  const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
  process.stdout.write(JSON.stringify({
    report, runs, loadMs: { best: best(loads), median: median(loads) },
    view3dMs: { best: best(views), median: median(views) },
  }) + '\n');
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack || e) + '\n');
  process.exit(1);
});
