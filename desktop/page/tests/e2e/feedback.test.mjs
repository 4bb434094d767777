// The Report an issue form in Chromium, posting to the feedback service stand-in on 127.0.0.1:
// the report's members in their order, the diagnostics redacted on the wire, no cookie and no
// referrer with the request, a redirect counted as unconfirmed, the retry sending the same
// report, and a 409 final. The page is the settings overlay as the page mounts it, given the
// service's address a build would give it.
// Usage: node feedback.test.mjs <dist folder>
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { startFeedbackService } from '../../../../tests/fakes/fake-feedback-service/service.mjs';
import { checks, expect, FAKE_SHELL, launch, serve } from './harness.mjs';
import { buildHarness, routeHarness } from './settings/build.mjs';

const dist = resolve(process.argv[2] ?? 'dist');
const output = process.argv[3] ? resolve(process.argv[3]) : undefined;
const { check, finish } = checks();
const harness = await buildHarness();
const server = await serve(dist);
const service = await startFeedbackService();
const browser = await launch();

const CONTEXT = {
  screen: 'conversation',
  connection_state: 'ready',
  agent: { version: '1.0.0', provider: 'codex' },
  errors: [
    'mail ana@example.com failed',
    'GET https://internal.example/x?t=1 refused',
    'header Bearer abc123 rejected',
    'grant qzg1.c2VjcmV0.more leaked',
  ],
};

async function open(context) {
  const page = await context.newPage({ viewport: { width: 1280, height: 850 } });
  page.setDefaultTimeout(60_000);
  await page.addInitScript(FAKE_SHELL);
  await page.addInitScript((given) => (window.__FEEDBACK = given), { endpoint: service.url, context: CONTEXT });
  await routeHarness(page, harness);
  await page.goto(server.url + '/');
  await page.click('button[aria-label="Settings"]');
  await page.click('.qz-settings-nav >> text=Report an issue');
  await page.waitForSelector('.qz-feedback');
  return page;
}

async function fill(page, email) {
  await page.fill('.qz-feedback label:has-text("Short summary") input', 'Crash on open');
  await page.fill('.qz-feedback label:has-text("What happened?") textarea', 'It broke.');
  if (email) await page.fill('.qz-feedback input[type=email]', email);
}

const SEND = '.qz-feedback-actions button:last-child';
const send = (page) => page.click(`${SEND}:not([disabled])`);
const reportOf = (request) => request.parts.find((part) => part.name === 'report')?.content.toString();

try {
  await check('a report goes out in member order, redacted, without cookie or referrer', async () => {
    const context = await browser.newContext();
    // A cookie of the service's host: a request with credentials would carry it.
    await context.addCookies([{ name: 'session', value: 'secret', domain: '127.0.0.1', path: '/' }]);
    const page = await open(context);
    await fill(page, 'me@example.com');
    if (output) {
      mkdirSync(output, { recursive: true });
      await page.screenshot({ path: join(output, 'feedback-form.png') });
    }
    await send(page);
    await page.waitForSelector('text=Report ID: report-1');
    expect(service.requests.length === 1, `${service.requests.length} requests`);
    const [request] = service.requests;
    expect(request.method === 'POST' && request.path === '/feedback/v1/feedback', `${request.method} ${request.path}`);
    expect(request.headers.cookie === undefined, `cookie ${request.headers.cookie}`);
    expect(request.headers.referer === undefined, `referer ${request.headers.referer}`);
    const report = JSON.parse(reportOf(request));
    const order = Object.keys(report).join();
    expect(order === 'description,diagnostics,email,kind,submission_id,summary', `members ${order}`);
    expect(report.email === 'me@example.com' && report.kind === 'bug_report', reportOf(request));
    const errors = JSON.stringify(report.diagnostics.errors);
    const wanted = JSON.stringify([
      'mail [redacted] failed',
      'GET [redacted] refused',
      'header [redacted] rejected',
      'grant [redacted] leaked',
    ]);
    expect(errors === wanted, `errors ${errors}`);
    // Done leaves the form for Appearance; Settings stays open.
    await page.click('.qz-feedback button:text-is("Done")');
    await page.waitForSelector('.qz-settings-nav__item[aria-current="page"]:has-text("Appearance")');
    expect((await page.textContent('#settings-heading')) === 'Appearance', 'the Appearance heading');
    await context.close();
  });

  await check('a redirect is unconfirmed, the retry sends the same report, and 409 is final', async () => {
    service.requests.length = 0;
    service.replies.push({ status: 307, location: `${service.url}/elsewhere` }, { status: 409, body: '{}' });
    const context = await browser.newContext();
    const page = await open(context);
    await fill(page);
    await send(page);
    await page.waitForSelector('text=Your report wasn’t confirmed. Check your connection and retry the same report.');
    expect((await page.textContent(SEND)) === 'Retry report', `button ${await page.textContent(SEND)}`);
    await send(page);
    await page.waitForSelector('text=This report conflicts with a previous submission. Close this form to start a new report.');
    expect(await page.isDisabled(SEND), 'a report refused for good can be sent again');
    // The redirect was not followed: both requests are the form's, with one report between them.
    const paths = service.requests.map((r) => r.path).join();
    expect(paths === '/feedback/v1/feedback,/feedback/v1/feedback', `paths ${paths}`);
    const [first, second] = service.requests.map(reportOf);
    expect(first === second, `the retry changed the report:\n${first}\n${second}`);
    await context.close();
  });
} finally {
  await browser.close();
  await server.close();
  await service.close();
}
finish();
