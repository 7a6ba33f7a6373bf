// The shipped Node-RED flow in a real Node-RED (from npm) against a real mosquitto, imported
// through Node-RED's own editor in Debian's headless chromium, as a user imports it.
//
// node flow.test.mjs --flow <docs/node-red-ravelin-flow.json> --out <dir>
//
// Checks: every node type is known and every node valid in the editor (no red triangle), every
// node on the canvas has its own place and a name; the flow deploys; its MQTT nodes connect; a
// reading comes out as the value in its unit by gateway; the "lost or bad answer" switch passes a
// lost port and a bad answer and nothing else; the inject node sends its set value, not
// retained. Node-RED's own files go to a fresh folder, its log and a screenshot to --out.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const { chromium } = require('playwright-core');

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].slice(2)] = process.argv[i + 1];
for (const k of ['flow', 'out']) {
  if (!args[k]) throw new Error(`missing --${k}`);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const children = [];
let failed = false;

function check(cond, what) {
  console.log(`${cond ? 'ok  ' : 'FAIL'} ${what}`);
  if (!cond) failed = true;
}

async function until(what, fn, limitMs = 30000) {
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
  const child = spawn(cmd, argv, { stdio: ['ignore', 'pipe', 'pipe'], ...opts });
  children.push(child);
  child.output = '';
  child.stdout.on('data', (d) => { child.output += d.toString(); });
  child.stderr.on('data', (d) => { child.output += d.toString(); });
  return child;
}

function listens(port) {
  return new Promise((resolve) => {
    const sock = net.connect(port, '127.0.0.1', () => { sock.destroy(); resolve(true); });
    sock.on('error', () => resolve(false));
  });
}

function publish(port, topic, payload) {
  return new Promise((resolve, reject) => {
    const p = spawn('mosquitto_pub', ['-h', '127.0.0.1', '-p', String(port), '-q', '1', '-t', topic,
      '-m', payload], { stdio: 'inherit' });
    p.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`mosquitto_pub: ${code}`))));
  });
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'ravelin-nodered-'));
fs.mkdirSync(args.out, { recursive: true });

async function main() {
  const flow = JSON.parse(fs.readFileSync(args.flow, 'utf8'));
  const brokerPort = await freePort();
  const redPort = await freePort();

  fs.writeFileSync(path.join(work, 'mosquitto.conf'),
    `user root\nlistener ${brokerPort} 127.0.0.1\nallow_anonymous true\npersistence false\n`);
  start('/usr/sbin/mosquitto', ['-c', path.join(work, 'mosquitto.conf')]);
  await until('mosquitto listens', () => listens(brokerPort));

  // Node-RED with a settings file of the test's own: loopback only, no tours or update checks.
  const userDir = path.join(work, 'node-red');
  fs.mkdirSync(userDir);
  fs.writeFileSync(path.join(userDir, 'settings.js'), `module.exports = {
  uiHost: '127.0.0.1', uiPort: ${redPort}, flowFile: 'flows.json', credentialSecret: false,
  diagnostics: { enabled: false }, runtimeState: { enabled: false },
  telemetry: { enabled: false, updateNotification: false },
  editorTheme: { tours: false, projects: { enabled: false } },
  logging: { console: { level: 'info' } },
};\n`);
  const red = start(process.execPath, [path.join(here, 'node_modules/node-red/red.js'),
    '--userDir', userDir, '--settings', path.join(userDir, 'settings.js')]);
  await until('Node-RED listens', () => listens(redPort), 60000);

  // The flow as shipped, pointed at this test's broker.
  const broker = flow.find((n) => n.type === 'mqtt-broker');
  check(broker && broker.port === '1883', 'the flow names one broker, 127.0.0.1:1883 as shipped');
  broker.port = String(brokerPort);

  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--no-first-run', '--disable-sync'],
  });
  try {
    const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
    page.on('pageerror', (e) => console.log(`page error: ${e.message}`));
    await page.goto(`http://127.0.0.1:${redPort}/`);
    await until('the editor has loaded its nodes', () => page.evaluate(
      () => !!(window.RED && RED.nodes && RED.nodes.getType('mqtt in') && RED.workspaces &&
               RED.workspaces.active())), 60000);

    const types = [...new Set(flow.map((n) => n.type))];
    const unknown = await page.evaluate((t) => t.filter((x) => x !== 'tab' && !RED.nodes.getType(x)), types);
    check(unknown.length === 0, `every node type is known to Node-RED (unknown: ${unknown.join(', ')})`);

    // Imported as Menu, Import does it.
    await page.evaluate((f) => RED.view.importNodes(f, { generateIds: false }), flow);
    const seen = await page.evaluate((ids) => ids.map((id) => {
      const n = RED.nodes.node(id) || RED.nodes.workspace(id);
      return n ? { id, type: n.type, valid: n.valid !== false, name: n.name || n.label || '',
        x: n.x, y: n.y, w: n.w, h: n.h, z: n.z } : { id, missing: true };
    }), flow.map((n) => n.id));
    for (const n of seen) {
      check(!n.missing, `${n.id} is imported`);
      if (n.missing) continue;
      check(n.valid, `${n.id} (${n.type}) is valid in the editor`);
      check(n.name.trim() !== '', `${n.id} (${n.type}) has a name: "${n.name}"`);
    }
    const placed = seen.filter((n) => !n.missing && n.z);
    check(placed.length === flow.filter((n) => n.z).length && placed.length >= 7,
      `${placed.length} nodes on the flow's own tab`);
    const unplaced = placed.filter((n) => !Number.isFinite(n.x) || !Number.isFinite(n.y));
    check(unplaced.length === 0, `every node has x and y (not: ${unplaced.map((n) => n.id).join(', ')})`);
    // Nodes are drawn centred on x/y: no two may overlap.
    const overlapping = [];
    for (let i = 0; i < placed.length; i++) {
      for (let j = i + 1; j < placed.length; j++) {
        const a = placed[i], b = placed[j];
        const apart = Math.abs(a.x - b.x) * 2 >= (a.w || 100) + (b.w || 100) ||
                      Math.abs(a.y - b.y) * 2 >= (a.h || 30) + (b.h || 30);
        if (!apart) overlapping.push(`${a.id}/${b.id}`);
      }
    }
    check(overlapping.length === 0, `no two nodes overlap (${overlapping.join(', ')})`);
    await page.evaluate(() => RED.workspaces.show('ravelin_tab'));

    // Deployed with the editor's Deploy button.
    const debug = [];
    await page.exposeFunction('ravelinDebug', (m) => debug.push(m));
    await page.evaluate(() => RED.comms.subscribe('debug', (topic, m) => window.ravelinDebug(m)));
    await page.click('#red-ui-header-button-deploy');
    const deployed = await until('the flow is deployed', async () => {
      const r = await fetch(`http://127.0.0.1:${redPort}/flows`, { headers: { 'Node-RED-API-Version': 'v2' } });
      const j = await r.json();
      return j.flows && j.flows.some((n) => n.id === 'ravelin_alarm') ? j : null;
    });
    check(deployed.flows.length >= flow.length, 'the deployed flows hold every node of the flow');
    await until('the MQTT nodes are connected', () => page.evaluate(() => {
      const s = ['ravelin_readings', 'ravelin_events', 'ravelin_out']
        .map((id) => (RED.nodes.node(id).status || {}).text || '');
      return s.every((t) => /connected/.test(t) && !/disconnected/.test(t));
    }));
    await page.screenshot({ path: path.join(args.out, 'node-red-flow.png') });

    // A reading: the value in its unit, with the gateway.
    await publish(brokerPort, 'ravelin/gw7/reading',
      '{"time":"2026-12-13T10:00:00.000Z","raw":2048,"percent":50.0000,"value":5.001,"unit":"bar","exchange_ms":29}');
    const reading = await until('the reading at the debug node',
      () => debug.find((m) => m.id === 'ravelin_debug' && /"gateway":"gw7"/.test(m.msg)));
    const r = JSON.parse(reading.msg);
    check(r.payload === 5.001 && r.unit === 'bar' && r.raw === 2048, `reading as value in its unit: ${reading.msg}`);

    // Events: only a lost port and a bad answer pass the switch. The last one marks the end.
    const events = [
      ['{"origin":"PORT","event":"COM1 lost: device hung up","state":"lost","mark":1}', true],
      ['{"origin":"POLL","command":"S=????","answer":"S=20","bad_answer":true,"mark":2}', true],
      ['{"origin":"WEB","command":"Q=0077","answer":"Q=0077","bad_answer":false,"mark":3}', false],
      ['{"origin":"PORT","event":"COM1 answering again","state":"answering","mark":4}', false],
      ['{"origin":"PORT","event":"COM1 lost: device hung up","state":"lost","mark":5}', true],
    ];
    for (const [e] of events) await publish(brokerPort, 'ravelin/gw7/event', e);
    await until('the last event at the debug node', () => debug.some((m) => /"mark":5/.test(m.msg)));
    for (const [e, passes] of events) {
      const mark = JSON.parse(e).mark;
      const got = debug.some((m) => new RegExp(`"mark":${mark}\\b`).test(m.msg));
      check(got === passes, `event ${mark} ${passes ? 'passes' : 'does not pass'} "lost or bad answer"`);
    }

    // The inject node sends its set value, not retained.
    const sub = start('mosquitto_sub', ['-h', '127.0.0.1', '-p', String(brokerPort), '-t',
      'ravelin/gw1/setvalue/set', '-C', '1', '-F', '%r %p']);
    // Pressed again until one arrives: the subscriber may not be on at the first press.
    await until('a set value arrives', async () => {
      await fetch(`http://127.0.0.1:${redPort}/inject/ravelin_set`, { method: 'POST' });
      return sub.exitCode !== null || sub.output !== '';
    }, 30000);
    await until('mosquitto_sub ends', () => sub.exitCode !== null);
    check(sub.output.trim() === '0 2048', `inject sends 2048, not retained (retain flag, payload: ${sub.output.trim()})`);
    fs.writeFileSync(path.join(args.out, 'node-red.log'), red.output);
  } finally {
    await browser.close();
  }
}

try {
  await main();
} catch (e) {
  console.log(`FAIL ${e.stack || e}`);
  failed = true;
} finally {
  for (const c of children) if (c.exitCode === null) c.kill('SIGTERM');
  fs.rmSync(work, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
