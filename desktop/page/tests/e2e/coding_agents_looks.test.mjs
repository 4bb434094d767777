// The Coding agents rows in Chromium, drawn from a catalog snapshot the test gives: each known
// agent shows its own mark and any other the sparkles icon, and below 650 pixels the rows
// tighten and drop their descriptions. Screenshots at 1280 and 600 pixels wide.
// Usage: node coding_agents_looks.test.mjs <dist folder> [<output>]
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { checks, expect, FAKE_SHELL, launch, serve } from './harness.mjs';
import { buildHarness, routeHarness } from './settings/build.mjs';

const dist = resolve(process.argv[2] ?? 'dist');
const output = process.argv[3] ? resolve(process.argv[3]) : undefined;
const { check, finish } = checks();
const harness = await buildHarness();
const server = await serve(dist);
const browser = await launch();

const row = (id, name, installed) => ({
  key: { scope: 'local', id, revision: '1' },
  name,
  description: `${name} works in your workspaces.`,
  installed_version: installed ? '1.0.0' : undefined,
  status: installed ? 'Ready' : 'Not installed',
  expanded: false,
  can_authenticate: installed,
  authentication_available: installed,
  credential_change_allowed: true,
  authentication_label: installed ? 'Sign in' : undefined,
  actions: installed ? [] : [{ id: 'install', label: 'Install', enabled: true, destructive: false }],
});
const SNAPSHOT = {
  revision: 1,
  scope: 'local',
  loading: false,
  cached: false,
  can_retry: false,
  can_refresh: true,
  refreshing: false,
  ready_count: 1,
  rows: [
    row('codex', 'Codex', true),
    row('claude-code', 'Claude Code', false),
    row('cursor', 'Cursor', false),
    row('opencode', 'OpenCode', false),
  ],
};

try {
  await check('each agent shows its mark, others the sparkles, and narrow rows drop descriptions', async () => {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    page.setDefaultTimeout(30_000);
    await page.addInitScript(FAKE_SHELL);
    await routeHarness(page, harness);
    await page.goto(server.url + '/');
    await page.waitForFunction(() => window.__settings !== undefined);
    await page.evaluate((snapshot) => window.__settings.providerPage(snapshot), SNAPSHOT);
    await page.waitForSelector('.qz-provider-row');
    const marks = await page.$$eval('.qz-provider-icon', (icons) =>
      icons.map((icon) => `${icon.dataset.provider} ${icon.querySelector('svg')?.getAttribute('class')}`),
    );
    const wanted = [
      'codex qz-icon qz-provider-mark qz-provider-mark--codex',
      'claude-code qz-icon qz-provider-mark qz-provider-mark--claude-code',
      'cursor qz-icon qz-provider-mark qz-provider-mark--cursor',
      'opencode qz-icon qz-icon--sparkles',
    ];
    expect(JSON.stringify(marks) === JSON.stringify(wanted), `marks ${JSON.stringify(marks)}`);
    const size = () => page.$eval('.qz-provider-icon', (icon) => icon.getBoundingClientRect().width);
    const description = () => page.isVisible('.qz-provider-info p');
    expect((await size()) === 40 && (await description()), `wide: icon ${await size()}`);
    if (output) {
      mkdirSync(output, { recursive: true });
      await page.screenshot({ path: join(output, 'coding-agents-1280.png') });
    }
    await page.setViewportSize({ width: 600, height: 800 });
    await page.waitForFunction(() => document.querySelector('.qz-provider-icon').getBoundingClientRect().width === 32);
    expect(!(await description()), 'a description shows below 650 pixels');
    if (output) await page.screenshot({ path: join(output, 'coding-agents-600.png') });
    await page.close();
  });
} finally {
  await browser.close();
  await server.close();
}
finish();
