// The conversation view in Chromium under the test bridge's origin and policy, with the real
// module, host and controller fed by a stand-in client the test drives: following and "Jump to
// latest", a selection kept while a reply streams, Markdown that cannot carry markup or
// navigate, 1,200 items with only nearby rows drawn, the anchor kept while earlier messages
// arrive, and the connection notices.
// Usage: node conversation.test.mjs <orbivel-desktop-bridge> [<output folder>]
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { checks, expect, bridgeInit, launch, startBridge } from './harness.mjs';
import { buildHarness, routeHarness } from './conversation/build.mjs';

const program = resolve(process.argv[2] ?? 'orbivel-desktop-bridge');
const output = process.argv[3] ? resolve(process.argv[3]) : undefined;
const { check, finish } = checks();

const harness = await buildHarness();
const bridge = await startBridge(program);
const browser = await launch();

async function open({ clock = false, height = 700, readOnly = false } = {}) {
  const page = await browser.newPage({ viewport: { width: 1000, height } });
  page.setDefaultTimeout(60_000);
  const problems = [];
  page.on('console', (m) => m.type() === 'error' && problems.push(`console: ${m.text()}`));
  page.on('pageerror', (e) => problems.push(`page: ${e.message}`));
  page.on('dialog', (dialog) => {
    problems.push(`dialog: ${dialog.message()}`);
    void dialog.dismiss();
  });
  if (clock) await page.clock.install();
  await page.addInitScript(bridgeInit(bridge.socket));
  await routeHarness(page, harness);
  await page.goto(bridge.url + '/');
  await page.waitForFunction(() => document.documentElement.dataset.harness === 'ready');
  await page.bringToFront();
  await page.evaluate((r) => window.__conversation.standIn('s1', r), readOnly);
  return { page, problems };
}

// A "history" event of the stand-in client for session s1.
function historyEvent(items, { cursor = items.length, before = null } = {}) {
  return {
    type: 'history',
    session_id: 's1',
    cursor,
    window: {
      items: items.map((item, n) => ({
        item,
        first_seq: item.seq ?? n + 1,
        last_seq: item.seq ?? n + 1,
        detail_available: false,
      })),
      before,
      has_newer: false,
    },
  };
}

function message(id, text, status = 'completed', seq) {
  return { id, kind: 'message', status, body: { text }, seq };
}

const paragraph = (n) => `Message ${n}\n\n${'Some words that fill a line of the reply. '.repeat(6)}`;

async function emit(page, event) {
  await page.evaluate((e) => window.__conversation.fake.emit(e), event);
}

async function stream(page, seq, text) {
  await emit(page, {
    type: 'stream_chunk',
    session_id: 's1',
    stream_id: 'st1',
    seq,
    kind: 'harness.content',
    payload: JSON.stringify({ itemId: 'live', channel: 'text', text }),
  });
}

const distanceToEnd = (page) =>
  page.$eval('.qz-conversation__viewport', (v) => v.scrollHeight - v.scrollTop - v.clientHeight);

try {
  await check('following the end, scrolling away shows "Jump to latest", which follows again', async () => {
    const { page, problems } = await open();
    const items = Array.from({ length: 40 }, (_, n) => message(`m${n}`, paragraph(n)));
    items.push(message('live', 'Starting', 'running'));
    await emit(page, historyEvent(items));
    await page.waitForSelector('[data-conversation-item="live"]');
    for (let seq = 1; seq <= 20; seq += 1) {
      await stream(page, seq, `\n\nline ${seq} ${'grows '.repeat(20)}`);
      await page.waitForTimeout(16);
    }
    await page.waitForFunction(() => {
      const v = document.querySelector('.qz-conversation__viewport');
      return v.scrollHeight - v.scrollTop - v.clientHeight <= 1 && v.scrollHeight > v.clientHeight * 3;
    });
    expect((await page.$('.qz-conversation__latest')) === null, 'jump button while following');
    await page.mouse.move(500, 300);
    await page.mouse.wheel(0, -800);
    await page.waitForSelector('.qz-conversation__latest');
    expect((await distanceToEnd(page)) > 48, 'not scrolled away');
    // Streaming goes on without pulling the reader back.
    const before = await page.$eval('.qz-conversation__viewport', (v) => v.scrollTop);
    await stream(page, 21, '\n\nmore text');
    await page.waitForTimeout(300);
    const after = await page.$eval('.qz-conversation__viewport', (v) => v.scrollTop);
    expect(Math.abs(after - before) <= 1, `moved from ${before} to ${after}`);
    await page.click('.qz-conversation__latest');
    await page.waitForFunction(() => document.querySelector('.qz-conversation__latest') === null);
    const calls = await page.evaluate(() => window.__conversation.fake.calls);
    expect(calls.includes('reset s1'), `calls ${calls}`);
    await emit(page, historyEvent([...items.slice(0, -1), message('live', 'Starting', 'running')]));
    await page.waitForFunction(() => {
      const v = document.querySelector('.qz-conversation__viewport');
      return v.scrollHeight - v.scrollTop - v.clientHeight <= 1;
    });
    expect(problems.length === 0, problems.join('\n'));
    if (output) {
      mkdirSync(output, { recursive: true });
      await page.screenshot({ path: join(output, 'conversation.png') });
    }
    await page.close();
  });

  await check('a followed part is drawn at the end in the frame it arrives in', async () => {
    const { page, problems } = await open();
    const items = Array.from({ length: 20 }, (_, n) => message(`m${n}`, paragraph(n)));
    items.push(message('live', 'Starting', 'running'));
    await emit(page, historyEvent(items));
    await page.waitForFunction(() => {
      const v = document.querySelector('.qz-conversation__viewport');
      return v && v.scrollHeight > v.clientHeight * 2 && v.scrollHeight - v.scrollTop - v.clientHeight <= 1;
    });
    // Size observers are told after layout and before paint: where the viewport stands then is
    // what the frame that first shows a part paints.
    await page.evaluate(() => {
      const viewport = document.querySelector('.qz-conversation__viewport');
      window.__painted = [];
      new ResizeObserver(() => {
        window.__painted.push(viewport.scrollHeight - viewport.scrollTop - viewport.clientHeight);
      }).observe(document.querySelector('.qz-conversation__thread'));
    });
    // The observer's first report (the thread as it stands) comes first, so that on a slow
    // machine it is not taken together with the first part's.
    await page.waitForFunction(() => window.__painted.length > 0);
    for (let seq = 1; seq <= 5; seq += 1) {
      const seen = await page.evaluate(() => window.__painted.length);
      await stream(page, seq, `\n\nline ${seq} ${'grows '.repeat(20)}`);
      await page.waitForFunction((n) => window.__painted.length > n, seen);
    }
    const painted = await page.evaluate(() => window.__painted.slice(1));
    expect(painted.every((distance) => distance <= 1), `distance to the end as each part was drawn: ${painted}`);
    expect(problems.length === 0, problems.join('\n'));
    await page.close();
  });

  await check('a long streamed reply keeps its height while its early parts are skipped and drawn again', async () => {
    const { page, problems } = await open();
    await emit(page, historyEvent([message('live', 'Starting', 'running')]));
    await page.waitForSelector('[data-conversation-item="live"][data-conversation-mounted="true"]');
    const block = 'A line with `code` and **bold** words.\nAnother line.\n\n- a point\n- another point\n\n```\nconst v = 1;\n```\n\n';
    // About 400 KiB in parts of 10 KiB: the reply's early groups end far above the end.
    for (let seq = 1; seq <= 40; seq += 1) {
      await stream(page, seq, block.repeat(Math.ceil(10240 / block.length)));
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => done())));
    }
    const drawn = () =>
      page.waitForFunction(() => {
        const reply = document.querySelector('[data-conversation-item="live"] .qz-conversation__markdown');
        return reply && !reply.hasAttribute('data-conversation-render-stale');
      });
    await drawn();
    const settle = () => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done()))));
    await settle();
    const height = () => page.$eval('.qz-conversation__viewport', (v) => v.scrollHeight);
    const atEnd = await height();
    await page.$eval('.qz-conversation__viewport', (v) => v.dispatchEvent(new WheelEvent('wheel', { deltaY: -1, bubbles: true })));
    await page.$eval('.qz-conversation__viewport', (v) => (v.scrollTop = 0));
    await settle();
    const atTop = await height();
    const first = await page.$eval('.qz-conversation__viewport', (v) => {
      const top = v.getBoundingClientRect().top;
      const p = document.querySelector('[data-conversation-item="live"] .qz-conversation__markdown p');
      return p ? { text: p.textContent, at: p.getBoundingClientRect().top - top } : undefined;
    });
    expect(Math.abs(atTop - atEnd) <= 1, `height ${atEnd} at the end, ${atTop} at the top`);
    expect(first?.text.startsWith('A line with code') && first.at >= 0 && first.at < 300, `first paragraph ${JSON.stringify(first)}`);
    expect(problems.length === 0, problems.join('\n'));
    await page.close();
  });

  await check('a selection in a streaming reply stays, and the block says it is stale', async () => {
    const { page, problems } = await open();
    await emit(page, historyEvent([message('m0', 'Before'), message('live', '', 'running')]));
    await stream(page, 1, 'The first words of the reply.');
    await page.waitForFunction(() =>
      document.querySelector('[data-conversation-item="live"] .qz-conversation__markdown')?.textContent.includes('first words'),
    );
    await page.evaluate(() => {
      const block = document.querySelector('[data-conversation-item="live"] .qz-conversation__markdown p');
      const range = document.createRange();
      range.setStart(block.firstChild, 4);
      range.setEnd(block.firstChild, 15);
      const selection = document.getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
    });
    await page.waitForTimeout(50);
    await stream(page, 2, ' And then some more.');
    const stale = '[data-conversation-item="live"] .qz-conversation__markdown[data-conversation-render-stale="true"]';
    await page.waitForSelector(stale);
    const kept = await page.evaluate(() => document.getSelection().toString());
    expect(kept === 'first words', `selection "${kept}"`);
    const shown = await page.$eval(stale, (e) => e.textContent);
    expect(!shown.includes('some more'), 'rendered while selected');
    await page.evaluate(() => document.getSelection().removeAllRanges());
    await page.waitForFunction(() => {
      const block = document.querySelector('[data-conversation-item="live"] .qz-conversation__markdown');
      return !block.hasAttribute('data-conversation-render-stale') && block.textContent.includes('some more');
    });
    expect(problems.length === 0, problems.join('\n'));
    await page.close();
  });

  await check('Markdown from the agent gives only allowed elements, and links open through the shell', async () => {
    const { page, problems } = await open();
    await page.evaluate(() => {
      window.__violations = window.__violations ?? [];
    });
    const fixtures = [
      '<img src=x onerror=alert(1)> <script>alert(2)</script> <iframe src="//example.com/frame"></iframe>',
      '[click](javascript:alert(3)) [data](data:text/html;base64,PHNjcmlwdD5hbGVydCg0KTwvc2NyaXB0Pg==)',
      '![alt](javascript:alert(5)) ![a <b>cat</b>](https://example.com/cat.png) ![](https://example.com/pixel.png)',
      '```"><img src=x onerror=alert(6)>\n</code><script>alert(7)</script>\n```',
      '    <svg onload=alert(8)>',
      '<a href="javascript:alert(9)">raw</a> <javascript:alert(10)> mailto:a@example.com',
      '[ok](https://example.com/ok "t\\" onmouseover=alert(11)") and https://example.org/bare',
    ];
    const hostile = message('x', fixtures.join('\n\n'));
    hostile.presentation = { title: '<img src=x onerror=alert(12)>' };
    const tool = { id: 't', kind: 'tool', status: 'completed', presentation: { title: '<b onmouseover=alert(13)>Tool</b>' }, body: { output: '<img src=x onerror=alert(14)>' } };
    await emit(page, historyEvent([hostile, tool]));
    await page.waitForSelector('[data-conversation-item="x"] .qz-conversation__markdown a');
    // The tool's card, opened: its title and output are remote text too.
    await page.click('[data-conversation-item="t"] .qz-conversation__group > summary');
    await page.click('[data-conversation-item="t"] .qz-conversation__activity > summary');
    await page.waitForSelector('[data-conversation-item="t"] .qz-conversation__output');
    const found = await page.evaluate(() => {
      const allowed = new Set(['P', 'BR', 'A', 'CODE', 'PRE', 'DIV', 'BUTTON', 'EM', 'STRONG']);
      const root = document.querySelector('.qz-conversation');
      const tags = new Set();
      const handlers = [];
      for (const element of root.querySelectorAll('.qz-conversation__markdown *')) {
        if (!allowed.has(element.tagName)) tags.add(element.tagName);
      }
      for (const element of root.querySelectorAll('*')) {
        for (const attribute of element.attributes) {
          if (attribute.name.startsWith('on')) handlers.push(`${element.tagName} ${attribute.name}`);
        }
      }
      const hrefs = [...root.querySelectorAll('a')].map((a) => a.getAttribute('href'));
      return {
        tags: [...tags],
        handlers,
        hrefs,
        images: root.querySelectorAll('img, script, iframe, svg:not(.qz-icon)').length,
        text: root.querySelector('[data-conversation-item="x"]').textContent,
        tool: root.querySelector('[data-conversation-item="t"]').textContent,
      };
    });
    expect(found.tags.length === 0, `elements ${found.tags}`);
    expect(found.handlers.length === 0, `handlers ${found.handlers}`);
    expect(found.images === 0, `${found.images} images or scripts`);
    expect(
      JSON.stringify(found.hrefs) === JSON.stringify(['https://example.com/ok', 'https://example.org/bare']),
      `links ${JSON.stringify(found.hrefs)}`,
    );
    expect(found.text.includes('<img src=x onerror=alert(1)>'), 'raw markup not shown as text');
    expect(found.text.includes('a <b>cat</b>') && found.text.includes('Image'), `image texts: ${found.text}`);
    expect(found.text.includes('</code><script>alert(7)</script>'), 'code text');
    expect(
      found.tool.includes('<b onmouseover=alert(13)>Tool</b>') && found.tool.includes('<img src=x onerror=alert(14)>'),
      `tool card ${found.tool}`,
    );

    const before = await page.evaluate(() => location.href);
    const pages = browser.contexts().flatMap((c) => c.pages()).length;
    const opened = bridge.lines.length;
    await page.click('a[href="https://example.com/ok"]');
    await page.click('a[href="https://example.org/bare"]', { button: 'middle' });
    await page.waitForFunction(() => true);
    const deadline = Date.now() + 60_000;
    while (bridge.lines.slice(opened).filter((l) => l.startsWith('open ')).length < 2 && Date.now() < deadline) {
      await page.waitForTimeout(50);
    }
    const lines = bridge.lines.slice(opened).filter((l) => l.startsWith('open '));
    expect(
      JSON.stringify(lines) === JSON.stringify(['open https://example.com/ok', 'open https://example.org/bare']),
      `bridge printed ${JSON.stringify(lines)}`,
    );
    expect((await page.evaluate(() => location.href)) === before, 'the page navigated');
    expect(browser.contexts().flatMap((c) => c.pages()).length === pages, 'a window opened');
    const violations = await page.evaluate(() => window.__violations);
    expect(violations.length === 0, `policy reports: ${violations}`);
    expect(problems.length === 0, problems.join('\n'));
    await page.close();
  });

  await check('1,200 items mount only the rows near the viewport', async () => {
    const { page, problems } = await open();
    const items = Array.from({ length: 1200 }, (_, n) => message(`m${n}`, paragraph(n)));
    await emit(page, historyEvent(items));
    await page.waitForFunction(() => document.querySelectorAll('.qz-conversation__row').length === 1200);
    await page.waitForFunction(() => document.querySelector('[data-conversation-item="m1199"][data-conversation-mounted="true"]'));
    // The first row was drawn at first, then left behind at its measured height; one never
    // drawn keeps 140 px.
    const counts = await page.evaluate(() => {
      const first = document.querySelector('[data-conversation-item="m0"]');
      const middle = document.querySelector('[data-conversation-item="m600"]');
      return {
        mounted: document.querySelectorAll('[data-conversation-mounted="true"]').length,
        first: [first.dataset.conversationMounted, first.childElementCount, first.getBoundingClientRect().height],
        middle: [middle.dataset.conversationMounted, middle.childElementCount, middle.style.height],
      };
    });
    expect(counts.mounted > 0 && counts.mounted < 40, `${counts.mounted} rows mounted`);
    expect(counts.first[0] === 'false' && counts.first[1] === 0 && counts.first[2] > 100, `first row ${counts.first}`);
    expect(counts.middle.join() === 'false,0,140px', `middle row ${counts.middle}`);
    // A jump far past every row near the drawn ones still draws the rows it lands on.
    for (const share of [0.5, 0.1]) {
      await page.evaluate((share) => {
        const v = document.querySelector('.qz-conversation__viewport');
        v.dispatchEvent(new WheelEvent('wheel', { deltaY: -1, bubbles: true }));
        v.scrollTop = share * (v.scrollHeight - v.clientHeight);
      }, share);
      const landed = await page.waitForFunction(() => {
        const v = document.querySelector('.qz-conversation__viewport');
        const box = v.getBoundingClientRect();
        const shown = [...document.querySelectorAll('.qz-conversation__row')].filter((r) => {
          const rect = r.getBoundingClientRect();
          return rect.bottom > box.top && rect.top < box.bottom;
        });
        const mounted = document.querySelectorAll('[data-conversation-mounted="true"]').length;
        const drawn = shown.length > 0 && shown.every((r) => r.dataset.conversationMounted === 'true');
        return drawn && { mounted, at: shown[0].dataset.conversationItem };
      });
      const { mounted, at } = await landed.jsonValue();
      expect(mounted > 0 && mounted < 40, `${mounted} rows mounted at ${at}`);
    }
    expect(problems.length === 0, problems.join('\n'));
    await page.close();
  });

  await check('a fast scroll up over rows never drawn moves the rows in view by the scroll alone', async () => {
    const { page, problems } = await open();
    // Rows about twice their 140 px estimate, so each one drawn above the reader grows.
    const tall = (n) => `${paragraph(n)}\n\n- one\n- two\n- three\n\n${paragraph(n)}`;
    await emit(page, historyEvent(Array.from({ length: 300 }, (_, n) => message(`m${n}`, tall(n)))));
    await page.waitForFunction(() => document.querySelector('[data-conversation-item="m299"][data-conversation-mounted="true"]'));
    await page.waitForTimeout(300);
    const result = await page.evaluate(async () => {
      const v = document.querySelector('.qz-conversation__viewport');
      const frame = () => new Promise((done) => requestAnimationFrame(() => done()));
      const top = () => v.getBoundingClientRect().top;
      const row = [...document.querySelectorAll('.qz-conversation__row')].find((r) => r.getBoundingClientRect().bottom > top());
      const before = row.getBoundingClientRect().top - top();
      // 400 px a frame for 20 frames, each frame drawing rows above the reader for the first time.
      const grown = [];
      for (let n = 0; n < 20; n += 1) {
        v.dispatchEvent(new WheelEvent('wheel', { deltaY: -400, bubbles: true }));
        v.scrollTop -= 400;
        await frame();
        grown.push(row.getBoundingClientRect().top - top() - before - 400 * (n + 1));
      }
      const drawn = [...document.querySelectorAll('[data-conversation-mounted="true"]')];
      return { grown, tallest: Math.max(...drawn.map((r) => r.getBoundingClientRect().height)) };
    });
    expect(result.tallest > 200, `rows ${result.tallest} px tall`);
    expect(result.grown.every((px) => Math.abs(px) <= 2), `the row moved beyond the scroll by ${result.grown.map(Math.round)}`);
    expect(problems.length === 0, problems.join('\n'));
    await page.close();
  });

  await check('loading earlier messages keeps the row under the reader within 1 px', async () => {
    const { page, problems } = await open();
    const later = Array.from({ length: 30 }, (_, n) => message(`m${n + 100}`, paragraph(n + 100), 'completed', n + 100));
    const cursor = { session_id: 's1', snapshot_seq: 200, before_seq: 100 };
    await emit(page, historyEvent(later, { cursor: 200, before: cursor }));
    await page.waitForSelector('.qz-conversation__earlier:not([disabled])');
    // The reader scrolls up into the middle.
    await page.mouse.move(500, 300);
    for (let n = 0; n < 6; n += 1) await page.mouse.wheel(0, -700);
    await page.waitForTimeout(400);
    const anchor = await page.evaluate(() => {
      const v = document.querySelector('.qz-conversation__viewport');
      const top = v.getBoundingClientRect().top;
      const row = [...document.querySelectorAll('.qz-conversation__row')].find((r) => r.getBoundingClientRect().bottom > top);
      return { id: row.dataset.conversationItem, offset: row.getBoundingClientRect().top - top };
    });
    await page.click('.qz-conversation__earlier');
    const earlier = Array.from({ length: 30 }, (_, n) => message(`m${n + 10}`, paragraph(n + 10), 'completed', n + 10));
    await emit(page, historyEvent([...earlier, ...later], { cursor: 200, before: null }));
    await page.waitForFunction(() => document.querySelectorAll('.qz-conversation__row').length === 60);
    await page.waitForTimeout(400);
    const offset = await page.evaluate((id) => {
      const v = document.querySelector('.qz-conversation__viewport');
      return document.querySelector(`[data-conversation-item="${id}"]`).getBoundingClientRect().top - v.getBoundingClientRect().top;
    }, anchor.id);
    expect(Math.abs(offset - anchor.offset) <= 1, `row ${anchor.id} moved from ${anchor.offset} to ${offset}`);
    const calls = await page.evaluate(() => window.__conversation.fake.calls);
    expect(calls.includes('older s1'), `calls ${calls}`);
    expect(problems.length === 0, problems.join('\n'));
    await page.close();
  });

  await check('the newest part is reported read only while it is in view, and never when read only', async () => {
    const lastRead = (page) => page.evaluate(() => window.__conversation.mounted.reads.at(-1));
    const { page, problems } = await open();
    await page.focus('.qz-conversation__viewport');
    const items = Array.from({ length: 30 }, (_, n) => message(`m${n}`, paragraph(n)));
    await emit(page, historyEvent(items));
    await page.waitForFunction(() => window.__conversation.mounted.reads.at(-1) === 's1@30 true true');
    // Under a modal dialog nothing is read; closed again, it is.
    await page.evaluate(() => {
      const dialog = document.createElement('dialog');
      dialog.innerHTML = '<button type="button">Close</button>';
      document.body.append(dialog);
      dialog.showModal();
    });
    await page.waitForFunction(() => window.__conversation.mounted.reads.at(-1) === 's1@30 false false');
    await page.evaluate(() => document.querySelector('dialog').close());
    await page.focus('.qz-conversation__viewport');
    await page.waitForFunction(() => window.__conversation.mounted.reads.at(-1) === 's1@30 true true');
    await page.mouse.move(500, 300);
    await page.mouse.wheel(0, -600);
    await page.waitForFunction(() => window.__conversation.mounted.reads.at(-1) === 's1@30 false false');
    expect((await lastRead(page)) === 's1@30 false false', 'still visible');
    expect(problems.length === 0, problems.join('\n'));
    await page.close();

    const inspection = await open({ readOnly: true });
    await inspection.page.focus('.qz-conversation__viewport');
    await emit(inspection.page, historyEvent(items));
    await inspection.page.waitForSelector('[data-conversation-item="m29"][data-conversation-mounted="true"]');
    await inspection.page.waitForTimeout(300);
    const reads = await inspection.page.evaluate(() => window.__conversation.mounted.reads);
    expect(reads.length > 0 && reads.every((r) => r.endsWith(' false false')), `read only reported ${reads.at(-1)}`);
    await inspection.page.close();
  });

  await check('a running reply\'s ring turns, its drawing changing at most 15 times a second', async () => {
    const { page, problems } = await open();
    const turn = { id: 't1', kind: 'turn', status: 'running', body: { prompt: 'Prompt' } };
    await emit(page, historyEvent([turn, message('r1', 'Going', 'running')]));
    const ring = '[data-conversation-item="r1"] .qz-conversation__agent .qz-activity-dot[data-state="running"]';
    await page.waitForSelector(ring);
    // Without compositing every change of the ring is a repaint of its own; the angle it is
    // drawn at, read every frame for a second, says how many there were.
    const angles = await page.$eval(
      ring,
      (dot) =>
        new Promise((done) => {
          const seen = new Set();
          const start = performance.now();
          const frame = (now) => {
            seen.add(getComputedStyle(dot).getPropertyValue('--qz-spin-turn'));
            if (now - start < 1000) requestAnimationFrame(frame);
            else done([...seen]);
          };
          requestAnimationFrame(frame);
        }),
    );
    expect(angles.length >= 2 && angles.length <= 16, `angles drawn in a second: ${angles.join(' ')}`);
    expect(problems.length === 0, problems.join('\n'));
    await page.close();
  });

  await check('a reply left running by a turn that ended shows no "Responding…"; one whose turn runs does', async () => {
    const { page, problems } = await open();
    const turn = (id, status) => ({ id, kind: 'turn', status, body: { prompt: `Prompt ${id}` } });
    // The first turn failed (its agent was killed) with its reply still recorded as running; the
    // second one is still at work.
    await emit(
      page,
      historyEvent([turn('t1', 'failed'), message('r1', 'Cut off', 'running'), turn('t2', 'running'), message('r2', 'Going', 'running')]),
    );
    await page.waitForSelector('[data-conversation-item="r2"] .qz-conversation__agent');
    const responding = (id) =>
      page.$eval(`[data-item-id="${id}"]`, (row) => row.querySelector('.qz-conversation__agent [role="status"]') !== null);
    expect(!(await responding('r1')), 'the ended turn\'s reply is shown responding');
    expect(await responding('r2'), 'the running turn\'s reply is not shown responding');
    expect((await page.textContent('[data-item-id="r1"]')).includes('Cut off'), 'the stored text of the cut-off reply is gone');
    expect(problems.length === 0, problems.join('\n'));
    await page.close();
  });

  await check('a dropped socket shows the notice, and 15 s without a window offers Retry', async () => {
    const { page, problems } = await open({ clock: true });
    await page.clock.runFor(100);
    await emit(page, historyEvent([message('m0', 'Hello')]));
    await page.clock.runFor(100);
    await page.evaluate(() => window.__conversation.fake.setState('reconnecting'));
    await page.clock.runFor(100);
    const notice = await page.textContent('.qz-conversation__notice[role="status"]');
    expect(notice === 'Connection interrupted. Your loaded messages are still here.', `notice ${notice}`);
    expect((await page.textContent('[data-conversation-item="m0"]')).includes('Hello'), 'messages gone');
    await page.evaluate(() => window.__conversation.fake.setState('connected'));
    await page.clock.runFor(100);
    expect((await page.$('button:has-text("Retry loading messages")')) === null, 'retry before the deadline');
    await page.clock.runFor(15_000);
    await page.waitForSelector('button:has-text("Retry loading messages")');
    const alert = await page.textContent('.qz-conversation__notice[role="alert"] span');
    expect(alert === 'Can’t load this conversation. Check the computer connection and try again.', `alert ${alert}`);
    const before = (await page.evaluate(() => window.__conversation.fake.calls)).length;
    await page.click('button:has-text("Retry loading messages")');
    await page.clock.runFor(100);
    const calls = (await page.evaluate(() => window.__conversation.fake.calls)).slice(before);
    expect(JSON.stringify(calls) === '["reset s1"]', `retry calls ${calls}`);
    expect(problems.length === 0, problems.join('\n'));
    await page.close();
  });
} finally {
  await browser.close();
  await bridge.close();
}
finish();
