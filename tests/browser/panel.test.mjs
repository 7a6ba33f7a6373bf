// The web panel in headless Chromium against the real program and the real device simulator.
//
// node panel.test.mjs --ravelin <program> --devsim <simulator> --web <web folder> --out <dir>
//                     [--rate <reading units per second>]
//
// Starts the simulator on a pseudo-terminal and ravelin (offscreen) in a fresh working folder,
// opens /<WEBPASS>.php and checks what an operator relies on: the reading arrives and follows the
// set value, a set value sent from the page reaches the device as "Q=" and four digits, a mode key
// lights, the regulator shows the set value, and a stopped program shows "no data" instead of a
// frozen figure. Screenshots go to --out.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { chromium } = require('playwright-core');
const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].slice(2)] = process.argv[i + 1];
for (const k of ['ravelin', 'devsim', 'web', 'out']) {
  if (!args[k]) throw new Error(`missing --${k}`);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const children = [];
let failed = false;

function check(cond, what) {
  console.log(`${cond ? 'ok  ' : 'FAIL'} ${what}`);
  if (!cond) failed = true;
}

async function until(what, fn, limitMs = 15000) {
  const end = Date.now() + limitMs;
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (last) return last;
    await sleep(100);
  }
  throw new Error(`timed out waiting for: ${what} (last: ${JSON.stringify(last)})`);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on('error', reject);
  });
}

function start(cmd, argv, opts) {
  const child = spawn(cmd, argv, { stdio: ['ignore', 'pipe', 'inherit'], ...opts });
  children.push(child);
  child.output = '';
  child.stdout.on('data', (d) => { child.output += d.toString('latin1'); });
  return child;
}

function answers(port, target) {
  return new Promise((resolve) => {
    const sock = net.connect(port, '127.0.0.1', () => sock.end(`GET ${target} HTTP/1.1\r\n\r\n`));
    let got = '';
    sock.on('data', (d) => { got += d; });
    sock.on('close', () => resolve(got));
    sock.on('error', () => resolve(''));
  });
}

// axe-core on the page as it stands, at desktop and phone size: no critical or serious violation.
// The frames hold the program's fixed pages (status frame, mode keys, regulator): only the panel
// itself is checked.
async function accessible(page, what, out) {
  const sizes = [[1280, 800], [390, 844]];
  const before = page.viewportSize();
  for (const [width, height] of sizes) {
    await page.setViewportSize({ width, height });
    await sleep(300);
    if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ content: axeSource });
    const found = await page.evaluate(async () => {
      const r = await window.axe.run(document, { iframes: false, resultTypes: ['violations'] });
      return r.violations.filter((v) => v.impact === 'critical' || v.impact === 'serious')
        .map((v) => `${v.impact} ${v.id} (${v.nodes.map((n) => n.target.join(' ')).slice(0, 4).join('; ')})`);
    });
    check(found.length === 0, `axe-core ${what} at ${width}x${height}: ${found.join(', ') || 'no critical or serious violation'}`);
    if (out) await page.screenshot({ path: path.join(args.out, `${out}-${width}.png`) });
  }
  await page.setViewportSize(before);
}

// Scratch folders, removed at the end whatever happened.
const scratch = [];

// The contrast of what is painted inside an element's box, measured on a screenshot: the most
// frequent colour is taken as its background, and the pixel farthest from it in luminance as its
// text (WCAG's ratio). An opacity over a frame shows up here, where style sheets cannot tell it.
async function paintedContrast(page, handle) {
  const png = await handle.screenshot();
  return page.evaluate(async (b64) => {
    const img = new Image();
    img.src = 'data:image/png;base64,' + b64;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.width;
    c.height = img.height;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    const d = g.getImageData(0, 0, c.width, c.height).data;
    const lin = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
    const lum = (k) => 0.2126 * lin((k >> 16) & 255) + 0.7152 * lin((k >> 8) & 255) + 0.0722 * lin(k & 255);
    const counts = new Map();
    for (let i = 0; i < d.length; i += 4) {
      const k = (d[i] << 16) | (d[i + 1] << 8) | d[i + 2];
      counts.set(k, (counts.get(k) || 0) + 1);
    }
    let bg = 0;
    let most = 0;
    for (const [k, n] of counts) if (n > most) { most = n; bg = k; }
    const lb = lum(bg);
    let best = 1;
    for (const k of counts.keys()) {
      const l = lum(k);
      best = Math.max(best, (Math.max(l, lb) + 0.05) / (Math.min(l, lb) + 0.05));
    }
    return Math.round(best * 100) / 100;
  }, png.toString('base64'));
}

// Text that runs into other text or is cut by a box that hides its overflow, as laid out now:
// the boxes of the text itself (Range rects), not of the elements around it.
async function overlaps(page) {
  return page.evaluate(() => {
    const boxes = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const t = n.textContent.trim();
      const el = n.parentElement;
      if (!t || !el || el.closest('script, style, [hidden]')) continue;
      const cs = getComputedStyle(el);
      if (cs.visibility === 'hidden' || cs.display === 'none' || !el.getClientRects().length) continue;
      const own = el.getBoundingClientRect();
      if (own.width <= 1 && own.height <= 1) continue;  // for screen readers only
      // What a scrolling box hides of its content is not painted over anything.
      let clip = { left: -1e9, top: -1e9, right: 1e9, bottom: 1e9 };
      for (let e = el; e && e !== document.body; e = e.parentElement) {
        const s = getComputedStyle(e);
        if (s.overflowY === 'auto' || s.overflowY === 'scroll' || s.overflowX === 'auto' || s.overflowX === 'scroll') {
          const c = e.getBoundingClientRect();
          clip = { left: Math.max(clip.left, c.left), top: Math.max(clip.top, c.top),
            right: Math.min(clip.right, c.right), bottom: Math.min(clip.bottom, c.bottom) };
        }
      }
      const range = document.createRange();
      range.selectNodeContents(n);
      for (const q of range.getClientRects()) {
        const r = { left: Math.max(q.left, clip.left), top: Math.max(q.top, clip.top),
          right: Math.min(q.right, clip.right), bottom: Math.min(q.bottom, clip.bottom) };
        if (r.right - r.left > 0.5 && r.bottom - r.top > 0.5) boxes.push({ r, el, t: t.slice(0, 24) });
      }
    }
    const out = [];
    for (let i = 0; i < boxes.length; i++) {
      for (let j = i + 1; j < boxes.length; j++) {
        const a = boxes[i].r;
        const b = boxes[j].r;
        const ix = Math.min(a.right, b.right) - Math.max(a.left, b.left);
        const iy = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
        if (ix > 1 && iy > 1) out.push(`"${boxes[i].t}" runs into "${boxes[j].t}"`);
      }
      // Cut: beyond the page, or beyond an ancestor that hides what overflows it.
      const r = boxes[i].r;
      if (r.right > document.documentElement.clientWidth + 1 || r.left < -1) out.push(`"${boxes[i].t}" leaves the page`);
      for (let e = boxes[i].el; e && e !== document.body; e = e.parentElement) {
        const s = getComputedStyle(e);
        if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
        if (s.overflowX === 'auto' || s.overflowX === 'scroll') break;  // scrolls: nothing lost
        const c = e.getBoundingClientRect();
        if (r.right > c.right + 1 || r.left < c.left - 1) { out.push(`"${boxes[i].t}" is cut`); break; }
      }
    }
    return out;
  });
}

// The header's lines: its items (brand, state, theme button) side by side count as one, each one
// below another as one more.
async function headerLines(page) {
  return page.evaluate(() => {
    const bar = document.querySelector('header.bar');
    const items = [...bar.querySelectorAll('.brand, #link-state, #theme-toggle')]
      .filter((e) => e.getClientRects().length).map((e) => e.getBoundingClientRect());
    const rows = [];
    for (const r of items) {
      const mid = (r.top + r.bottom) / 2;
      if (!rows.some((m) => Math.abs(m - mid) < 12)) rows.push(mid);
    }
    return { rows: rows.length, height: Math.round(bar.getBoundingClientRect().height) };
  });
}

// A state seen on the smallest phone: one header line, nothing overlapping or cut.
async function onSmallPhone(page, state) {
  const was = page.viewportSize();
  await page.setViewportSize({ width: 360, height: 740 });
  await sleep(400);
  const bad = await overlaps(page);
  check(bad.length === 0, `${state} at 360 px: no text overlaps or is cut (${bad.slice(0, 6).join('; ') || 'none'})`);
  const h = await headerLines(page);
  check(h.rows === 1, `${state} at 360 px: the header is one line (${JSON.stringify(h)})`);
  await page.screenshot({ path: path.join(args.out, `panel-${state}-360.png`) });
  await page.setViewportSize(was);
}

// Each greyed text of a fault state at 4.5:1 or more, as painted.
async function faultContrast(page, state) {
  const frame = await (await page.$('#reg-frame')).contentFrame();
  const targets = [['set value', await page.$('#sq-raw')], ['mode names', await page.$('#key-labels li[data-key="1"]')]];
  if (frame) {
    targets.push(['regulator value', await frame.$('#reg-raw')]);
    targets.push(['regulator note', await frame.$('#reg-note')]);
  }
  for (const [what, handle] of targets) {
    if (!handle) { check(false, `${state}: ${what} is there`); continue; }
    const ratio = await paintedContrast(page, handle);
    check(ratio >= 4.5, `${state}: the ${what} is painted at ${ratio}:1 (at least 4.5:1)`);
  }
}

async function main() {
  fs.mkdirSync(args.out, { recursive: true });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'ravelin-browser-'));
  scratch.push(work);
  const record = path.join(work, 'device-received.txt');
  const pathFile = path.join(work, 'device-path');

  // The device sits behind a stable link (devsim --link), as udev gives one, so that a simulator
  // started again is the same device to ravelin.
  const link = path.join(work, 'device');
  let sim = null;
  // --rate: how fast the reading climbs; a slower start (Wine) needs a slower climb for the page
  // to see it move.
  // Killed, as a device pulled out: udev takes its link away with it. (A link left behind would
  // lead, as soon as the system reuses the pseudo-terminal's number, to another program's.)
  const killSim = () => {
    sim.kill('SIGKILL');
    fs.rmSync(link, { force: true });
  };
  const startSim = async (extra = []) => {
    fs.rmSync(pathFile, { force: true });
    const child = start(args.devsim, ['--baud', '9600', '--record', record, '--path-file', pathFile,
      '--rate', args.rate ?? '700', '--link', link, '--exit-with-parent', '1', ...extra]);
    await until('simulator device behind the link', () =>
      fs.existsSync(pathFile) && fs.readFileSync(pathFile, 'utf8').trim() && fs.existsSync(link));
    sim = child;
  };
  await startSim();
  const device = link;

  // A day of readings in the journal file before the program starts, one a second as WATCH|1000
  // writes them when the reading moves: a saw-tooth from 1000 to 1199, one sample of 3500 six
  // hours ago, and half an hour without a row twelve hours ago.
  const dayEnd = Date.now() - 2000;
  const spikeAt = dayEnd - 6 * 3600000;
  const gapFrom = dayEnd - 12 * 3600000;
  const gapTo = gapFrom + 1800000;
  {
    const rows = ['time,origin,client,command,answer,duration_ms,check\r\n'];
    for (let t = dayEnd - 86400000, k = 0; t <= dayEnd; t += 1000, k++) {
      if (t >= gapFrom && t < gapTo) continue;
      const raw = t === spikeAt ? 3500 : 1000 + (k % 200);
      rows.push(`${new Date(t).toISOString()},WATCH,,S=????,S=${String(raw).padStart(4, '0')},12.345,ok\r\n`);
    }
    fs.writeFileSync(path.join(work, 'journal.csv'), rows.join(''));
  }

  const port = await freePort();
  const pass = 'k7Vq2Lm9';
  // A Windows program (ravelin.exe under Wine) opens the simulator through drive Z:.
  const windows = args.ravelin.endsWith('.exe');
  const programDevice = windows ? 'Z:' + device.replaceAll('/', '\\') : device;
  fs.writeFileSync(path.join(work, 'config.ini'),
    [`DEVICE|${programDevice}`, 'BAUD|9600', `WEBPORT|${port}`, `WEBPASS|${pass}`, 'REPEAT|300', 'TIMEOUT|200',
      'ALARMHI|90', 'MODES|Pressure,Set point,,Level', 'JOURNAL|journal.csv', '']
      .join('\r\n'));
  fs.cpSync(args.web, path.join(work, 'web'), { recursive: true });
  // RAVELIN_TEST_LAUNCHER goes before the program (for ravelin.exe: a build's wine-run, which
  // runs Wine where the machine's serial ports are /dev/null).
  const launcher = (process.env.RAVELIN_TEST_LAUNCHER ?? '').split(' ').filter((w) => w);
  if (windows && !launcher.some((w) => w.includes('no-console') || w.includes('wine-run'))) {
    throw new Error('a Windows program runs through scripts/no-console only');
  }
  const command = [...launcher, args.ravelin];
  const program = start(command[0], command.slice(1), {
    cwd: work,
    env: { ...process.env, QT_QPA_PLATFORM: 'offscreen' },
  });
  await until('ravelin answers its test page', async () =>
    (await answers(port, '/mjnj8419.vum')).includes('Test Flughafen Tarp'));
  await until('start commands reached the device', () =>
    fs.existsSync(record) && fs.readFileSync(record, 'latin1').includes('Q=4000H=4000'));

  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--no-first-run', '--disable-sync'],
  });
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 }, colorScheme: 'dark' });
    // Every figure the reading shows from a page's load on, recorded by the page itself.
    await page.addInitScript(() => {
      window.shownReadings = [];
      document.addEventListener('DOMContentLoaded', () => {
        const el = document.getElementById('sw-value');
        if (!el) return;  // a frame
        window.shownReadings.push(el.textContent);
        new MutationObserver(() => window.shownReadings.push(el.textContent))
          .observe(el, { childList: true, characterData: true, subtree: true });
      });
    });
    // A reload in a fault state: until the program has answered, "no reading yet"; after it, only
    // the device's last good reading (greyed, with its age), never a figure it did not send.
    // The program's first health answer is held back a while, so that frames come before it.
    const reloadShowsNoInventedNumber = async (what) => {
      const slowHealth = async (route) => {
        await sleep(1500);
        await route.continue().catch(() => {});  // let go meanwhile by the unroute
      };
      await page.route(/cl=health/, slowHealth);
      await page.reload();
      await until(`${what}: three frames after the reload`, () =>
        page.evaluate(() => window.ravelinPanel && window.ravelinPanel.frames >= 3));
      await page.unroute(/cl=health/, slowHealth);
      await until(`${what}: the health answer`, async () =>
        !['LIVE', 'connecting\u2026'].includes(await page.textContent('#link-text')));
      const h = await page.evaluate(async () =>
        (await fetch(window.ravelinPanel.base + 'index.php?cl=health')).json());
      const good = h.reading ? (h.reading.raw * 100 / 4096).toFixed(2) : null;
      const shown = await page.evaluate(() => window.shownReadings);
      check(shown.length > 0 && shown[0] === '--.--',
        `${what}: a reloaded panel starts without a figure (${shown[0]})`);
      const invented = shown.filter((t) => t !== '--.--' && t !== good);
      check(invented.length === 0,
        `${what}: after a reload only the device's last good reading (${good}) shows (saw ${[...new Set(shown)].join(', ')})`);
      if (good === null) {
        check(await page.textContent('#last-update') === 'no reading yet', `${what}: "no reading yet"`);
      } else {
        check(/^last reading [\d.]+ s ago$/.test(await page.textContent('#last-update')),
          `${what}: the kept reading with its age (${await page.textContent('#last-update')})`);
        check(await page.evaluate(() => document.getElementById('panel').classList.contains('reading-stale')),
          `${what}: the kept reading is greyed`);
      }
    };
    await page.goto(`http://127.0.0.1:${port}/${pass}.php`);
    check(await page.title() !== '', 'the entry page loads from /<WEBPASS>.php');

    const reading = async () => {
      const t = await page.textContent('#sw-value');
      return /^\d+\.\d{2}$/.test(t) ? parseFloat(t) : null;
    };
    const first = await until('a reading', reading);
    check(first !== null, `the reading shows with two decimals (${first})`);
    // Set value 4000 is 97.66 %; the simulator's reading climbs towards it.
    const near = await until('the reading reaches the set value', async () => {
      const v = await reading();
      return v !== null && Math.abs(v - 97.66) < 0.006 ? v : null;
    });
    // (under load the page may come up after the climb: then both are the same)
    check(near >= first, `the reading reaches the set value (${first} -> ${near})`);
    check((await page.textContent('#sq-raw')).trim() === '4000', 'the set value shows raw');
    check((await page.textContent('#sq-pct')).trim() === '97.66', 'the set value in percent, two decimals');
    check((await page.textContent('#link-text')).trim() === 'LIVE', 'the link says LIVE');

    // 97.66 % is above ALARMHI 90: the banner says so, the trend draws the band.
    await until('the high alarm', () => page.isVisible('#alarm-banner'));
    check(/^HIGH ALARM: the reading is above 90\.00 %$/.test(await page.textContent('#alarm-text')),
      `the alarm banner: ${await page.textContent('#alarm-text')}`);
    check((await page.getAttribute('#alarm-text', 'role')) === 'alert', 'the alarm is announced (role alert)');
    check((await page.getAttribute('#trend', 'data-band')) === '90', 'the trend draws the alarm band');
    // Digits and bar in the alarm colour, as the banner says; the scale's labels at round values.
    const colours = await page.evaluate(() => [getComputedStyle(document.getElementById('sw-value')).color,
      getComputedStyle(document.getElementById('sw-bar')).backgroundColor]);
    check(colours[0] === colours[1], `digits and bar share the alarm colour (${colours.join(' / ')})`);
    const scaleLabels = await page.$$eval('#gauge-scale span', (ss) => ss.map((x) => x.textContent));
    check(scaleLabels.join(',') === '0,25,50,75,100', `the gauge's labels (${scaleLabels.join(',')})`);
    await accessible(page, 'alarm', 'panel-alarm');
    await onSmallPhone(page, 'alarm');

    // Acknowledged from the panel: the banner says by whom and when (UTC, as the journal), the
    // journal has the row with the client, the list of alarms shows it.
    await page.click('#alarm-ack');
    const ackNote = await until('the acknowledgement', async () => {
      const t = await page.textContent('#alarm-ack-note');
      return /^acknowledged \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC from 127\.0\.0\.1$/.test(t) ? t : null;
    });
    check(!(await page.isVisible('#alarm-ack')), `acknowledged once: the button goes (${ackNote})`);
    const ackRow = await page.evaluate(async () =>
      (await (await fetch(window.ravelinPanel.base + 'index.php?cl=journal&origin=ALARM')).text())
        .split('\r\n').find((l) => l.includes(',hi acknowledged,')));
    check(/^\S+Z,ALARM,127\.0\.0\.1,hi acknowledged,/.test(ackRow ?? ''), `the journal's row: ${ackRow}`);
    const listed = await until('the list of alarms', async () => {
      const items = await page.$$eval('#alarm-list li .a-what', (ss) => ss.map((x) => x.textContent));
      return items.length >= 2 ? items : null;
    });
    check(listed.slice(0, 2).join(',') === 'high alarm acknowledged,high alarm entered',
      `the list of alarms, newest first (${listed.join(', ')})`);
    const acked = await page.evaluate(async () =>
      (await fetch(window.ravelinPanel.base + 'index.php?cl=health')).json());
    check(acked.alarm_ack && acked.alarm_ack.client === '127.0.0.1', `health names the acknowledgement (${JSON.stringify(acked.alarm_ack)})`);
    await accessible(page, 'alarm acknowledged', 'panel-alarm-acknowledged');

    // Named modes (MODES): the buttons carry the names, the note says what the mode shows.
    check((await page.textContent('#key-labels button[data-key="1"]')) === 'Pressure', 'mode 1 is named Pressure');
    check((await page.textContent('#key-labels button[data-key="3"]')) === 'Mode 3', 'a mode without a name keeps "Mode 3"');
    check((await page.textContent('#sw-note')) === 'mode 1 (Pressure): shows the device\'s reading',
      `the mode note: ${await page.textContent('#sw-note')}`);

    // Keyboard: the mode keys' frame is out of the tab order; after the send button comes the first
    // mode button, with a visible focus ring.
    check(await page.$eval('#mkf-frame', (f) => f.inert && f.getAttribute('aria-hidden') === 'true'),
      'the mode key frame is inert and hidden from screen readers');
    // The form in reading order: the value, its "raw" switch, then Send.
    await page.focus('#send-value');
    const formOrder = [];
    for (let i = 0; i < 2; i++) {
      await page.keyboard.press('Tab');
      formOrder.push(await page.evaluate(() => document.activeElement.id));
    }
    check(formOrder.join(',') === 'send-raw,send-button', `Tab from the value field: raw, then Send (${formOrder.join(', ')})`);
    await page.focus('#send-button');
    await page.keyboard.press('Tab');
    const focused = await page.evaluate(() => {
      const e = document.activeElement;
      return { key: e.getAttribute('data-key'), ring: getComputedStyle(e).outlineStyle };
    });
    check(focused.key === '1' && focused.ring === 'solid', `Tab from Send reaches mode 1 with a focus ring (${JSON.stringify(focused)})`);

    // Visible focus rings where a ring was missing: the value field and the regulator frame.
    for (const sel of ['#send-value', '#reg-frame']) {
      await page.focus(sel);
      const ringOf = () => page.$eval(sel, (e) => {
        const s = getComputedStyle(e);
        return { style: s.outlineStyle, width: parseFloat(s.outlineWidth) };
      });
      const ring = await until(`${sel}: a focus ring`, async () => {
        const r = await ringOf();
        return r.style === 'solid' && r.width >= 2 ? r : null;
      }, 3000).catch(ringOf);
      check(ring.style === 'solid' && ring.width >= 2, `${sel} shows a focus ring (${JSON.stringify(ring)})`);
    }
    // A refusal in the unit typed in, marked for assistive technology; a value beyond full scale
    // asks once before anything goes out.
    await page.fill('#send-value', '-5');
    const refusal = await page.textContent('#send-note');
    check(/^refused: the device takes 0\.00 to [\d.]+ % \(full scale 99\.98 %\)$/.test(refusal),
      `-5 % is refused in percent (${refusal})`);
    check((await page.getAttribute('#send-value', 'aria-invalid')) === 'true', 'the refused value is aria-invalid');
    await page.fill('#send-value', '50');
    check((await page.getAttribute('#send-value', 'aria-invalid')) === null, 'a good value is not aria-invalid');
    {
      const questions = [];
      const onDialog = (d) => { questions.push(d.message()); d.dismiss(); };
      page.on('dialog', onDialog);
      const before = fs.readFileSync(record, 'latin1').length;
      await page.fill('#send-value', '120');
      await page.press('#send-value', 'Enter');
      await until('the question before 120 %', () => questions.length > 0);
      await until('not sent', async () => (await page.textContent('#send-note')) === 'not sent');
      page.off('dialog', onDialog);
      check(questions.length === 1 && /^above full scale \(4095\) for Q=4915: send anyway\?$/.test(questions[0]),
        `120 % asks once before it goes out (${questions.join(' / ')})`);
      check(!fs.readFileSync(record, 'latin1').slice(before).includes('Q=4915'), 'declined, nothing reaches the device');
    }

    // A new set value from the page: the device gets exactly "Q=" and four digits, the journal
    // lists it with origin WEB, and the device's answer confirms it.
    // typed in the process unit (here %): 50 is raw 2048
    await page.fill('#send-value', '50');
    check(/^device receives Q=2048 /.test(await page.textContent('#send-note')),
      `the form shows the command it will send (${await page.textContent('#send-note')})`);
    await page.click('#send-button');
    await until('Q=2048 at the device', () => fs.readFileSync(record, 'latin1').includes('Q=2048'));
    const received = fs.readFileSync(record, 'latin1');
    check(/Q=2048(?!\d)/.test(received), 'the set value reaches the device as Q=2048');
    check(page.url().endsWith(`/${pass}.php`), 'sending does not leave the page');
    const entry = await until('the journal lists the set value', () => page.$$eval(
      '#journal-rows tr', (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent))
        .find((c) => c[2] === 'Q=2048')));
    check(entry[1] === 'WEB' && entry[3] === 'Q=2048', `the journal row: ${entry.join(' | ')}`);
    // The same time as the CSV's, and said to be UTC.
    const csvTime = await page.evaluate(async () =>
      (await (await fetch(window.ravelinPanel.base + 'index.php?cl=journal')).text())
        .split('\r\n').find((l) => l.includes(',WEB,') && l.includes('Q=2048')).split(',')[0]);
    check(csvTime.slice(11, 23) === entry[0], `the journal's time is the CSV's (${entry[0]}, CSV ${csvTime})`);
    check(/\(UTC\)/.test(await page.textContent('.journal-table th.j-time')), 'the time column says UTC');
    const order = await page.$$eval('#journal-rows tr td.j-origin', (tds) => tds.map((t) => t.textContent));
    check(order[order.length - 1] === 'START' && order.indexOf('WEB') < order.lastIndexOf('START'),
      `the journal is newest first (${order.slice(0, 4).join(',')} ... ${order.slice(-2).join(',')})`);
    check(await page.$$eval('#journal-rows *', (els) => els.every((e) => e.tagName === 'TR' || e.tagName === 'TD')),
      'journal entries are plain text in table cells');
    await until('the send is confirmed', async () =>
      /^confirmed/.test(await page.textContent('#send-note')));
    check((await page.textContent('#sq-confirm')).trim() === 'confirmed by the device',
      'the set value is marked as confirmed by the device');
    const followed = await until('the reading follows the new set value', async () => {
      const v = await reading();
      return v !== null && Math.abs(v - 50) < 0.006 ? v : null;
    });
    check(followed === 50, `the reading follows to ${followed}`);
    await until('the alarm clears', async () => !(await page.isVisible('#alarm-banner')));
    check(true, 'the alarm banner goes once the reading is back inside');
    await page.screenshot({ path: path.join(args.out, 'panel-live.png') });
    await accessible(page, 'live');
    const alarms = await page.evaluate(async () =>
      (await (await fetch(window.ravelinPanel.base + 'index.php?cl=journal')).text())
        .split('\r\n').filter((l) => l.includes(',ALARM,')).map((l) => l.split(',')[3]));
    check(alarms.join(',') === 'hi entered,hi acknowledged,hi cleared', `the journal has the alarm's rows (${alarms.join(',')})`);
    await until('the list shows the alarm cleared', async () =>
      (await page.textContent('#alarm-list li:first-child .a-what')) === 'high alarm cleared');
    await until('the set value shows 2048', async () =>
      (await page.textContent('#sq-raw')).trim() === '2048');
    await until('the regulator shows the set value', async () => {
      const frame = page.frame({ name: 'reg' }) ?? (await (await page.$('#reg-frame')).contentFrame());
      return frame && (await frame.textContent('body')).includes('2048');
    });
    check(true, 'the regulator page shows the set value');
    // The journal's CSV is what the download link gives.
    const csv = await page.evaluate(async () =>
      (await fetch(document.getElementById('journal-download').href)).text());
    check(csv.startsWith('time,origin,client,command,answer,duration_ms,check\r\n') && /,WEB,[^,]*,Q=2048,Q=2048,/.test(csv),
      'the download link gives the journal as CSV');

    // The trend: points of the reading and the set value after a few cycles, drawn where the
    // data says (a reading pixel is green).
    const trend = await until('trend points', () => page.evaluate(() => {
      const t = window.ravelinPanel.trend;
      const r = t.points.filter((p) => p.r !== null);
      return r.length >= 5 && t.drawn.r.length >= 5 ? { n: r.length, s: t.drawn.s.length, last: t.drawn.r[t.drawn.r.length - 1] } : null;
    }));
    check(trend.s >= 5, `the trend holds ${trend.n} readings and ${trend.s} set values`);
    const pixel = await page.evaluate(([x, y]) => {
      const c = document.getElementById('trend');
      const k = c.width / c.clientWidth;
      const d = c.getContext('2d').getImageData(Math.round(x * k) - 1, Math.round(y * k) - 1, 3, 3).data;
      let green = 0;
      for (let i = 0; i < d.length; i += 4) if (d[i + 1] > 150 && d[i] < 150) green++;
      return green;
    }, trend.last);
    check(pixel > 0, 'the newest reading is drawn where the data puts it');
    const labels = await page.evaluate(() => document.getElementById('trend').getAttribute('data-points'));
    check(Number(labels) >= 5, `the canvas says how many readings it drew (${labels})`);
    await page.screenshot({ path: path.join(args.out, 'panel-desktop.png'), fullPage: true });

    // 24 hours, chosen by keyboard: drawn from the program's columns (the journal file's day and
    // this run's memory) within a second as the page measures it, the spike's column up to the
    // spike, nothing drawn across the half hour without readings.
    await page.focus('#trend-spans button[data-span="86400"]');
    await page.keyboard.press('Enter');
    const day = await until('the 24-hour trend', () => page.evaluate(() => {
      const t = window.ravelinPanel.trend;
      return t.shownMs !== null && t.columns.length ? { ms: t.shownMs, n: t.columns.length } : null;
    }));
    check(day.ms < 1000, `the 24-hour trend is drawn ${day.ms} ms after the choice (under 1 s)`);
    check((await page.getAttribute('#trend-spans button[data-span="86400"]', 'aria-pressed')) === 'true' &&
      (await page.textContent('#trend-span-text')) === 'last 24 hours', 'the 24-hour button is pressed, the legend says so');
    const dayLook = await page.evaluate(([spike, gapStart, gapEnd]) => {
      const t = window.ravelinPanel.trend;
      const sv = t.server;
      const colMs = (sv.to - sv.from) / sv.px;
      const timeOf = (c) => sv.from + (c.c + 0.5) * colMs;
      const spikeCol = t.columns.find((c) => Math.floor((spike - sv.from) / colMs) === c.c);
      const others = t.columns.filter((c) => c !== spikeCol && Math.abs(timeOf(c) - spike) < 3600000);
      // the column of pixels in the middle of the gap, and the spike's top
      const cv = document.getElementById('trend');
      const k = cv.width / cv.clientWidth;
      const g = cv.getContext('2d');
      const green = (x, y0, y1) => {
        const d = g.getImageData(Math.floor(x * k), Math.round(y0 * k), 1, Math.max(1, Math.round((y1 - y0) * k))).data;
        let n = 0;
        for (let i = 0; i < d.length; i += 4) if (d[i + 1] > 150 && d[i] < 150) n++;
        return n;
      };
      const t0 = sv.to - 86400000;
      const plotW = cv.clientWidth - 44 - 8;
      const gapX = 44 + ((gapStart + gapEnd) / 2 - t0) / 86400000 * plotW;
      return {
        spikeHi: spikeCol ? spikeCol.hi : null,
        spikeLit: spikeCol ? green(spikeCol.x, spikeCol.top, spikeCol.top + 2) : 0,
        othersHi: Math.max(...others.map((c) => c.hi)),
        // the last reading before the gap holds for 65 s
        inGap: t.columns.filter((c) => sv.from + c.c * colMs > gapStart + 65000 && sv.from + (c.c + 1) * colMs <= gapEnd).length,
        gapLit: green(gapX, 8, cv.clientHeight - 20),
        live: t.columns.length && t.columns[t.columns.length - 1].c >= sv.px - 2,
      };
    }, [spikeAt, gapFrom, gapTo]);
    check(dayLook.spikeHi === 3500 && dayLook.spikeLit > 0,
      `the one-sample spike's column reaches 3500 and is drawn there (${dayLook.spikeHi}, ${dayLook.spikeLit} px)`);
    check(dayLook.othersHi < 3500, `the columns around it stay below (${dayLook.othersHi})`);
    check(dayLook.inGap === 0 && dayLook.gapLit === 0,
      `no column and no line in the half hour without readings (${dayLook.inGap} columns, ${dayLook.gapLit} px)`);
    check(dayLook.live, 'this run\'s readings fill the newest columns');
    const labelsIn = async (p, what) => {
      const l = await p.evaluate(() => ({ labels: window.ravelinPanel.trend.labels, w: document.getElementById('trend').clientWidth }));
      const out = l.labels.filter((b) => b.left < 0 || b.right > l.w);
      check(l.labels.length >= 2 && out.length === 0,
        `${what}: the time labels stay inside the canvas (${l.labels.map((b) => b.text).join(' ')}; cut: ${out.map((b) => b.text).join(' ') || 'none'})`);
    };
    await labelsIn(page, '24 hours at 1280 px');
    await page.screenshot({ path: path.join(args.out, 'panel-trend-24h.png') });
    await accessible(page, '24-hour trend');
    // Remembered over a reload, like the theme; then back to the live ten minutes.
    await page.reload();
    await until('the 24-hour trend after a reload', () => page.evaluate(() =>
      window.ravelinPanel.trend.span === 86400 && window.ravelinPanel.trend.columns.length > 0));
    check((await page.getAttribute('#trend-spans button[data-span="86400"]', 'aria-pressed')) === 'true',
      'the 24-hour choice is remembered');
    await page.click('#trend-spans button[data-span="600"]');
    await until('the ten minutes again', () => page.evaluate(() =>
      window.ravelinPanel.trend.span === 600 && window.ravelinPanel.trend.drawn.r.length > 0));

    // Limits, in raw units: above full scale a warning; what the device cannot take is refused
    // before sending.
    await page.check('#send-raw');
    await page.fill('#send-value', '5000');
    check(/above full scale/.test(await page.textContent('#send-note')) &&
      (await page.getAttribute('#send-note', 'class')).includes('warn'), 'above 4095 the form warns');
    const before = fs.readFileSync(record, 'latin1').length;
    for (const v of ['99999', '-5', '10000']) {
      await page.fill('#send-value', v);
      await page.click('#send-button');
      check(/^refused/.test(await page.textContent('#send-note')), `${v} is refused with a message`);
    }
    await sleep(800);
    const after = fs.readFileSync(record, 'latin1').slice(before);
    check(!/Q=/.test(after), `nothing reaches the simulator (it got ${JSON.stringify(after.slice(0, 24))}...)`);
    await page.uncheck('#send-raw');

    // Mode 3 by a click on its label, as its key does: the key lights, the readout says that the
    // mode publishes no value.
    await page.click('#key-labels button[data-key="3"]');
    await until('mode 3 shown', async () => (await page.textContent('#mode-now')).trim() === '3');
    const lit = await until('indicator of key 3', async () => {
      const f = await (await page.$('#mkf-frame')).contentFrame();
      const imgs = await f.$$eval('img[width="7"]', (els) => els.map((e) => e.getAttribute('src')));
      return imgs.length === 7 && imgs[2] === 'modled_7x14.png' ? imgs : null;
    });
    check(lit.filter((s) => s === 'modled_7x14.png').length === 1, 'key 3 alone is lit in the key frame');
    check(await page.$eval('.key-face[data-key="3"]', (e) => e.classList.contains('lit')), 'the key face 3 is lit');
    await until('no value for mode 3', () => page.isVisible('#no-value'));
    check(!(await page.isVisible('#sw-value')), 'mode 3 shows "no value for this mode", not a number');
    await page.screenshot({ path: path.join(args.out, 'panel-mode3.png') });
    // ... and a click on the key itself goes back to mode 1.
    await page.click('.key-face[data-key="1"]');
    await until('mode 1 again', async () => (await reading()) !== null);

    // A phone: one column, no horizontal scrolling, touch targets of at least 40 px.
    const phone = await browser.newPage({ viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true });
    await phone.goto(`http://127.0.0.1:${port}/${pass}.php`);
    await until('a reading on the phone', async () => /^\d+\.\d{2}$/.test(await phone.textContent('#sw-value')));
    const scroll = await phone.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
    check(scroll[0] <= scroll[1], `no horizontal scroll at 390 px (content ${scroll[0]} px)`);
    const small = await phone.evaluate(() => {
      const out = [];
      const sel = '#send-value, #send-button, #key-labels button, #journal-download, #reg-link, .send-raw, #theme-toggle, #trend-spans button';
      for (const e of document.querySelectorAll(sel)) {
        const r = e.getBoundingClientRect();
        if (r.height < 40 || r.width < 40) out.push(`${e.id || e.textContent.trim()} ${Math.round(r.width)}x${Math.round(r.height)}`);
      }
      return out;
    });
    check(small.length === 0, `touch targets of at least 40 px (too small: ${small.join(', ') || 'none'})`);
    const columns = await phone.evaluate(() => {
      const xs = ['.main-readout', '.setpoint', '.modes', '.trend', '.journal'].map(
        (s) => Math.round(document.querySelector(s).getBoundingClientRect().left));
      return new Set(xs).size;
    });
    check(columns === 1, 'the sections stand in one column');
    const firstScreen = await phone.evaluate(() => ['#sw-value', '.sq-row', '#link-text'].map(
      (s) => Math.round(document.querySelector(s).getBoundingClientRect().bottom)));
    check(firstScreen.every((b) => b <= 844), `reading, set value and state on the first screen (bottoms ${firstScreen.join(', ')})`);
    const regFirst = await phone.evaluate(() => ['.regulator', '.journal'].map(
      (s) => document.querySelector(s).getBoundingClientRect().top));
    check(regFirst[0] < regFirst[1], 'the regulator comes before the journal');
    // From the smallest phone to the largest: no text runs into other text or is cut, and the
    // header is one line.
    for (const width of [360, 390, 430]) {
      await phone.setViewportSize({ width, height: 844 });
      await sleep(400);
      const bad = await overlaps(phone);
      check(bad.length === 0, `${width} px: no text overlaps or is cut (${bad.slice(0, 6).join('; ') || 'none'})`);
      const h = await headerLines(phone);
      check(h.rows === 1, `${width} px: the header is one line (${JSON.stringify(h)})`);
    }
    await phone.setViewportSize({ width: 390, height: 844 });
    // The time axis's last label was cut at the right edge here: each span's labels inside.
    for (const span of ['600', '3600', '86400']) {
      await phone.click(`#trend-spans button[data-span="${span}"]`);
      await until(`the ${span} s trend on the phone`, () => phone.evaluate((s) =>
        window.ravelinPanel.trend.span === Number(s) && (s === '600' || window.ravelinPanel.trend.columns.length > 0), span));
      await labelsIn(phone, `${span} s at 390 px`);
      const cut = await overlaps(phone);
      check(cut.length === 0, `${span} s at 390 px: no text overlaps or is cut (${cut.slice(0, 6).join('; ') || 'none'})`);
    }
    await phone.screenshot({ path: path.join(args.out, 'panel-phone-trend-24h.png') });
    await phone.click('#trend-spans button[data-span="600"]');
    const tiny = await phone.evaluate(() => [...document.querySelectorAll('body *')]
      .filter((e) => e.childNodes.length && [...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim()))
      .filter((e) => e.getClientRects().length && parseFloat(getComputedStyle(e).fontSize) < 12)
      .map((e) => e.className || e.tagName));
    check(tiny.length === 0, `no text under 12 px (${tiny.join(', ') || 'none'})`);
    await phone.screenshot({ path: path.join(args.out, 'panel-phone.png'), fullPage: true });
    await phone.close();
    const desktopWidth = await page.evaluate(() => document.getElementById('panel').getBoundingClientRect().width);
    check(desktopWidth === 800, `the desktop panel keeps its 800 px (${desktopWidth})`);

    // The device's state, as the program reports it (cl=health): killed, the page says PORT LOST
    // within two status frames, greys the reading and marks it stale; a set value sent then is
    // not confirmed.
    await page.evaluate(() => { window.notReloaded = true; });
    const health = await page.evaluate(async () => {
      try { return (await fetch(window.ravelinPanel.base + 'index.php?cl=health')).ok; } catch (e) { return false; }
    });
    check(health, 'the program answers cl=health');
    const framesBefore = await page.evaluate(() => window.ravelinPanel.frames);
    killSim();
    await until('PORT LOST', async () => (await page.textContent('#link-text')) === 'PORT LOST', 10000);
    const framesTaken = (await page.evaluate(() => window.ravelinPanel.frames)) - framesBefore;
    check(framesTaken <= 2, `a killed device shows as PORT LOST within two cycles (${framesTaken} frames)`);
    check(await page.isVisible('#stale-mark'), 'the reading is marked stale');
    const look = await page.$eval('#sw-value', (e) => getComputedStyle(e).color);
    check(look === 'rgb(125, 138, 150)', `the reading is greyed (${look})`);
    await until('the age of the last answer', async () => /last answer .* ago/.test(await page.textContent('#link-age')));
    check(true, `the age is shown: ${await page.textContent('#link-age')}`);
    // The whole panel says so: a banner across the top, the device's figures greyed.
    check(await page.isVisible('#fault-banner') &&
      /PORT LOST .*last answer .* ago/.test(await page.textContent('#fault-banner')),
      `a banner says PORT LOST with the age (${await page.textContent('#fault-banner')})`);
    // A screen reader says a live region again whenever its text changes: the ticking ages stay
    // outside them, so the state is said once.
    const liveTexts = () => page.$$eval('[aria-live],[role=alert],[role=status]',
      (els) => els.map((e) => e.textContent).join(' | '));
    const liveBefore = await liveTexts();
    const ageBefore = await page.textContent('#link-age');
    await until('the age ticks', async () => (await page.textContent('#link-age')) !== ageBefore);
    const liveAfter = await liveTexts();
    check(liveAfter === liveBefore, `the live regions hold still while the age ticks (${liveBefore} / ${liveAfter})`);
    check(/PORT LOST/.test(liveBefore), `a live region says PORT LOST (${liveBefore})`);
    check(await page.$eval('.setpoint .sq-row', (e) => getComputedStyle(e).filter.includes('grayscale')),
      'the set value is greyed');
    check(await page.$eval('.keys', (e) => getComputedStyle(e).filter.includes('grayscale')),
      'the mode lamp is greyed');
    check((await page.textContent('#sq-confirm')) !== 'confirmed by the device',
      '"confirmed by the device" only while live');
    // Sending while the device does not answer asks first.
    let asked = '';
    page.once('dialog', (d) => { asked = d.message(); d.accept(); });
    await page.check('#send-raw');
    await page.fill('#send-value', '3000');
    await page.click('#send-button');
    await until('the question', () => asked !== '');
    check(asked === 'the device is not answering: send anyway?', `SEND asks first (${asked})`);
    let note = '';
    await until('not confirmed', async () => {
      note = await page.textContent('#send-note');
      return /^not confirmed/.test(note);
    }).catch((e) => { throw new Error(`${e.message}; the note said: ${note}`); });
    await until('marked not confirmed', async () => (await page.textContent('#sq-confirm')) === 'not confirmed');
    check(true, 'a set value the device did not answer is not confirmed');
    // Pending beside the confirmed value, never in its place.
    await until('pending 3000', async () => /pending 3000/.test(await page.textContent('#sq-pending')));
    check(await page.isVisible('#sq-pending'), 'the unconfirmed value is shown as pending');
    check((await page.textContent('#sq-raw')).trim() === '2048', 'the set value shown stays the confirmed 2048');
    await page.uncheck('#send-raw');
    await page.screenshot({ path: path.join(args.out, 'panel-lost.png') });
    await faultContrast(page, 'lost');
    await onSmallPhone(page, 'lost');
    await accessible(page, 'lost');
    await reloadShowsNoInventedNumber('lost');

    // The light theme by the toggle, remembered over a reload.
    await page.click('#theme-toggle');
    check((await page.getAttribute('html', 'data-theme')) === 'light', 'the toggle switches to the light theme');
    await accessible(page, 'light theme', 'panel-light');
    await page.reload();
    check((await page.getAttribute('html', 'data-theme')) === 'light', 'the light theme is remembered');
    await page.click('#theme-toggle');
    check((await page.getAttribute('html', 'data-theme')) === 'dark', 'and back to dark');
    await page.evaluate(() => { window.notReloaded = true; });

    // A device that is there but does not answer: DEVICE SILENT, and no green figure from the
    // empty answers.
    await startSim(['--fault', 'silent']);
    await until('DEVICE SILENT', async () => (await page.textContent('#link-text')) === 'DEVICE SILENT', 15000);
    await sleep(1000);
    check(await page.evaluate(() => document.getElementById('panel').classList.contains('reading-stale')),
      'a silent device leaves the reading stale');
    const gap = await page.evaluate(() => {
      const p = window.ravelinPanel.trend.points;
      return p.length > 3 && p[p.length - 1].r === null;
    });
    check(gap, 'the trend has a gap while the device is silent');
    check(/DEVICE SILENT/.test(await page.textContent('#fault-banner')) && await page.isVisible('#fault-banner'),
      'a banner says DEVICE SILENT');
    await page.screenshot({ path: path.join(args.out, 'panel-silent.png') });
    await faultContrast(page, 'silent');
    await onSmallPhone(page, 'silent');
    killSim();
    // Unplugged for as long as a person takes: the program sees the device gone before the next
    // one is there (on Windows the path's vanishing is all that tells one device from the next).
    await until('PORT LOST', async () => (await page.textContent('#link-text')) === 'PORT LOST', 10000);

    // A device that answers garbage (a wrong speed looks so): never a green reading.
    await startSim(['--fault', 'garbage']);
    await until('ANSWERS GARBLED', async () => (await page.textContent('#link-text')) === 'ANSWERS GARBLED', 15000);
    check(await page.evaluate(() => document.getElementById('panel').classList.contains('reading-stale')),
      'garbage leaves the reading stale');
    const garbledLook = await page.$eval('#sw-value', (e) => getComputedStyle(e).color);
    check(garbledLook === 'rgb(125, 138, 150)', `no green reading from garbage (${garbledLook})`);
    check(/ANSWERS GARBLED/.test(await page.textContent('#fault-banner')), 'a banner says ANSWERS GARBLED');
    await page.screenshot({ path: path.join(args.out, 'panel-garbled.png') });
    await faultContrast(page, 'garbled');
    await onSmallPhone(page, 'garbled');
    await reloadShowsNoInventedNumber('garbled');
    await page.evaluate(() => { window.notReloaded = true; });
    killSim();
    await until('PORT LOST', async () => (await page.textContent('#link-text')) === 'PORT LOST', 10000);

    // The device back behind the same link: LIVE again without a reload.
    await startSim();
    let shown = '';
    await until('LIVE again', async () => (shown = await page.textContent('#link-text')) === 'LIVE', 20000)
      .catch((e) => { throw new Error(`${e.message}; the link said: ${shown}`); });
    check(await page.evaluate(() => window.notReloaded === true), 'LIVE again without a reload');
    await until('a fresh reading', async () => !(await page.evaluate(() =>
      document.getElementById('panel').classList.contains('reading-stale'))));
    check(true, 'the reading is the device\'s again');
    check(!(await page.isVisible('#fault-banner')), 'no banner while live');

    // After the reopen the new device holds nothing the panel knows of: the wanted value is
    // pending and one click sends it again.
    await until('resend offered', () => page.isVisible('#resend-button'));
    check(/resend 3000/.test(await page.textContent('#resend-button')), 'a resend of 3000 is offered');
    await page.screenshot({ path: path.join(args.out, 'panel-resend.png') });
    const sentBefore = fs.readFileSync(record, 'latin1').length;
    await page.click('#resend-button');
    await until('Q=3000 at the new device', () => fs.readFileSync(record, 'latin1').slice(sentBefore).includes('Q=3000'));
    await until('3000 confirmed', async () => (await page.textContent('#sq-raw')).trim() === '3000' &&
      (await page.textContent('#sq-confirm')) === 'confirmed by the device');
    check(!(await page.isVisible('#sq-pending')), 'confirmed: nothing pending');

    // A reload keeps the trend: it is filled from the program's journal.
    await page.reload();
    const kept = await until('the trend from the journal', () => page.evaluate(() => {
      const p = window.ravelinPanel && window.ravelinPanel.trend.points.filter((q) => q.journal && q.r !== null);
      return p && p.length ? p.length : null;
    }), 5000);
    check(kept > 0, `the trend survives a reload (${kept} readings from the journal)`);
    await page.screenshot({ path: path.join(args.out, 'panel-reloaded.png') });

    // systemctl reload: SIGHUP reads config.ini again, and the open panel shows the new unit
    // and scale at its next cycle, without a reload of its own. (Windows has no SIGHUP; a
    // launcher would take the signal itself.)
    if (!windows && launcher.length === 0) {
      const ini = path.join(work, 'config.ini');
      fs.writeFileSync(ini, fs.readFileSync(ini, 'latin1') + 'UNIT|kPa\r\nSCALE|0,400\r\n', 'latin1');
      await page.evaluate(() => { window.notReloaded = true; });
      program.kill('SIGHUP');
      await until('the unit kPa after SIGHUP', async () =>
        (await page.textContent('#sw-unit')).trim() === 'kPa');
      check(await page.evaluate(() => window.notReloaded === true), 'a reload by SIGHUP needs no page reload');
      const h = await page.evaluate(async () =>
        (await fetch(window.ravelinPanel.base + 'index.php?cl=health')).json());
      check(h.scale[1] === 400 && h.unit === 'kPa', `the health page has the new scale (${JSON.stringify(h.scale)})`);
      await page.screenshot({ path: path.join(args.out, 'panel-after-sighup.png') });
    }

    // Stop the program: within a few reload intervals the page says so.
    program.kill('SIGTERM');
    await until('no data state', async () =>
      (await page.getAttribute('#panel', 'data-state')) === 'stale', 10000);
    check(await page.isVisible('#no-data'), 'a stopped program shows "no data"');
    await page.screenshot({ path: path.join(args.out, 'panel-no-data.png') });
  } finally {
    await browser.close();
  }
}

try {
  await main();
} catch (e) {
  console.error(`FAIL ${e.message}`);
  failed = true;
} finally {
  for (const c of children) if (c.exitCode === null) c.kill('SIGKILL');
  for (const d of scratch) fs.rmSync(d, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
