// Navigation to an interactive welcome screen in Chromium, beside a blank page served the same
// way, alternating one navigation of each.
//
// What is timed, on the page's own performance timeline (0 = the navigation's start):
//   present     the welcome's "Sign in" button is in the document;
//   enabled     it is no longer disabled (the client module is loaded and the saved account read);
//   interactive a click on it, dispatched as a task of its own once it is enabled, has been
//               answered: the page's handler ran and the button shows the sign-in begun (disabled
//               again). Tried again each task until it answers.
// The blank page is a document with one enabled button whose handler does the same; its
// "interactive" is the floor any page pays for navigation, parse and a first task.
//
// With --bridge the welcome is the page the desktop packs, served with its policy by the test
// bridge and answered by the desktop's real commands; otherwise the built folder with a stand-in
// shell, and --against <folder> times a second build in the same rotation (before and after a
// change). For the two-core figure run the whole bench on two cores:
//   taskset -c 2,3 node bench/start.mjs <dist folder> [runs] [--against <dist folder>]
//   taskset -c 2,3 node bench/start.mjs --bridge <orbivel-desktop-bridge> [runs]
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { FAKE_SHELL, bridgeInit, launch, serve, startBridge } from '../tests/e2e/harness.mjs';

const args = process.argv.slice(2);
const againstAt = args.indexOf('--against');
const against = againstAt >= 0 ? resolve(args.splice(againstAt, 2)[1]) : undefined;
const viaBridge = args[0] === '--bridge';
const target = resolve(args[viaBridge ? 1 : 0] ?? 'dist');
const runs = Number(args[viaBridge ? 2 : 1] ?? 15);
const BLANK =
  '<!doctype html><title>blank</title>' +
  '<button type="button" onclick="this.disabled = true">Sign in</button>';
// Beside the bridge, the blank page comes from a folder that holds nothing else.
let root = target;
if (viaBridge) {
  root = mkdtempSync(join(tmpdir(), 'orbivel-blank-'));
  writeFileSync(join(root, 'index.html'), BLANK);
}
const server = await serve(root, { '/blank.html': BLANK });
const other = against ? await serve(against) : undefined;
const bridge = viaBridge ? await startBridge(target) : undefined;
const startUrl = bridge ? bridge.url : server.url;
const startInit = bridge ? bridgeInit(bridge.socket) : FAKE_SHELL;
const browser = await launch();

// Runs before the page's own scripts: watches for the button and clicks it once enabled.
function timing(selector) {
  return `
    window.__start = new Promise((resolve) => {
      const marks = {};
      let clicking = false;
      const click = () => {
        const button = document.querySelector(${JSON.stringify(selector)});
        button.click();
        if (button.disabled) {
          marks.interactive = performance.now();
          resolve(marks);
        } else {
          setTimeout(click, 0);
        }
      };
      const look = () => {
        const button = document.querySelector(${JSON.stringify(selector)});
        if (!button) return;
        marks.present ??= performance.now();
        if (button.disabled || clicking) return;
        marks.enabled = performance.now();
        clicking = true;
        observer.disconnect();
        setTimeout(click, 0);
      };
      const observer = new MutationObserver(look);
      observer.observe(document, {
        subtree: true, childList: true, attributes: true, attributeFilter: ['disabled'],
      });
    });
  `;
}

async function open(init, selector) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.addInitScript(init);
  await page.addInitScript(timing(selector));
  return { page, close: () => context.close() };
}

// One warm page for each: what is timed is the navigation, not the start of a renderer process.
async function navigate(page, url) {
  await page.goto('about:blank');
  await page.goto(url, { waitUntil: 'commit' });
  return page.evaluate(() => window.__start);
}

const sides = {
  blank: { url: server.url + '/blank.html', init: '', selector: 'button', marks: [] },
  welcome: { url: startUrl + '/', init: startInit, selector: '.qz-welcome__secondary', marks: [] },
};
if (other) {
  sides.against = { url: other.url + '/', init: FAKE_SHELL, selector: '.qz-welcome__secondary', marks: [] };
}
try {
  for (const side of Object.values(sides)) side.tab = await open(side.init, side.selector);
  for (let n = 0; n < runs + 1; n += 1) {
    for (const side of Object.values(sides)) {
      const marks = await navigate(side.tab.page, side.url);
      if (n > 0) side.marks.push(marks);
    }
  }
  const stats = (values) => {
    const sorted = values.filter((v) => v !== undefined).sort((a, b) => a - b);
    const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
    return `median ${at(0.5).toFixed(1).padStart(6)}  p90 ${at(0.9).toFixed(1).padStart(6)}  min ${sorted[0].toFixed(1).padStart(6)}`;
  };
  console.log(
    `${runs} navigations each, alternating, nothing cached (no-store)` +
      `${bridge ? ', through the bridge' : ''}; ms from the navigation's start`,
  );
  if (other) console.log(`welcome: ${target}\nagainst: ${against}`);
  for (const [name, side] of Object.entries(sides)) {
    for (const mark of name === 'blank' ? ['interactive'] : ['present', 'enabled', 'interactive']) {
      console.log(`${`${name} ${mark}`.padEnd(20)} ${stats(side.marks.map((m) => m[mark]))}`);
    }
  }
} finally {
  for (const side of Object.values(sides)) await side.tab?.close();
  await browser.close();
  server.close();
  other?.close();
  await bridge?.close();
}
