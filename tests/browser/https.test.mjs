// The panel over HTTPS in headless Chromium: ravelin with WEBCERT and WEBKEY, the certificate
// signed by a test CA that the browser is told to trust; and the warning a browser that does not
// trust it shows.
//
// node https.test.mjs --ravelin <program> --devsim <simulator> --web <web folder> --out <dir>

import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { chromium } = require('playwright-core');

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

async function until(what, fn, limitMs = 20000) {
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

// A CA and a server certificate it signed for 127.0.0.1; the certificate file carries the CA
// after the server's own certificate, as a chain from a site's CA would.
function makeCertificates(dir) {
  const f = (n) => path.join(dir, n);
  fs.writeFileSync(f('ext.cnf'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n');
  const run = (...a) => execFileSync('openssl', a, { stdio: ['ignore', 'ignore', 'inherit'] });
  run('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', f('ca.key'),
    '-out', f('ca.pem'), '-days', '2', '-subj', '/CN=ravelin browser test CA');
  run('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', f('key.pem'),
    '-out', f('server.csr'), '-subj', '/CN=127.0.0.1');
  run('x509', '-req', '-in', f('server.csr'), '-CA', f('ca.pem'), '-CAkey', f('ca.key'), '-CAcreateserial',
    '-out', f('server.pem'), '-days', '2', '-extfile', f('ext.cnf'));
  fs.writeFileSync(f('chain.pem'), fs.readFileSync(f('server.pem'), 'utf8') + fs.readFileSync(f('ca.pem'), 'utf8'));
  fs.chmodSync(f('key.pem'), 0o600);
  // The CA's public key hash: Chromium trusts a chain that holds it.
  const spki = new crypto.X509Certificate(fs.readFileSync(f('ca.pem'))).publicKey.export({ type: 'spki', format: 'der' });
  return { cert: f('chain.pem'), key: f('key.pem'), caSpki: crypto.createHash('sha256').update(spki).digest('base64') };
}

const browserArgs = ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--no-first-run', '--disable-sync'];

const scratch = [];

async function main() {
  fs.mkdirSync(args.out, { recursive: true });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'ravelin-https-'));
  scratch.push(work);
  const certs = makeCertificates(work);
  const record = path.join(work, 'device-received.txt');
  const pathFile = path.join(work, 'device-path');
  const link = path.join(work, 'device');
  start(args.devsim, ['--baud', '9600', '--record', record, '--path-file', pathFile, '--link', link,
    '--exit-with-parent', '1']);
  await until('simulator device', () => fs.existsSync(pathFile) && fs.readFileSync(pathFile, 'utf8').trim() &&
    fs.existsSync(link));

  const port = await freePort();
  const pass = 'Hs4wQm8xRt2v';
  fs.writeFileSync(path.join(work, 'config.ini'),
    [`DEVICE|${link}`, 'BAUD|9600', `WEBPORT|${port}`, `WEBPASS|${pass}`, 'REPEAT|300',
      `WEBCERT|${certs.cert}`, `WEBKEY|${certs.key}`, ''].join('\r\n'));
  fs.cpSync(args.web, path.join(work, 'web'), { recursive: true });
  const program = start(args.ravelin, ['--headless'], { cwd: work });
  await until('start commands reached the device', () =>
    fs.existsSync(record) && fs.readFileSync(record, 'latin1').includes('Q=4000H=4000'));

  const base = `https://127.0.0.1:${port}/${pass}`;

  // A browser that was not told to trust the CA refuses the page: the operator's warning.
  const plainBrowser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: browserArgs });
  try {
    const page = await plainBrowser.newPage();
    let error = '';
    await page.goto(`${base}.php`).catch((e) => { error = e.message; });
    check(error.includes('ERR_CERT_AUTHORITY_INVALID'), `an untrusted certificate is refused (${error.split('\n')[0]})`);
  } finally {
    await plainBrowser.close();
  }

  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: [...browserArgs, `--ignore-certificate-errors-spki-list=${certs.caSpki}`],
  });
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    const frames = [];
    page.on('response', (r) => { if (r.url().includes('cl=dat')) frames.push(r); });
    const entry = await page.goto(`${base}.php`);
    check(entry.ok() && (await page.title()) !== '', 'the panel loads over HTTPS');
    check((await page.evaluate(() => document.querySelector('meta[name=referrer]')?.content)) === 'no-referrer',
      'the panel asks for no Referer');
    const reading = await until('a reading over HTTPS', async () => {
      const t = await page.textContent('#sw-value');
      return /^\d+\.\d{2}$/.test(t) ? t : null;
    });
    check(reading !== null, `the status frame brings the reading (${reading})`);
    await until('status frames', () => frames.length >= 2);
    check(frames.every((r) => r.url().startsWith('https://')), 'the status frames come over HTTPS');
    const policy = await frames[frames.length - 1].headerValue('referrer-policy');
    check(policy === 'no-referrer', `a status frame over HTTPS carries Referrer-Policy (${policy})`);
    await page.screenshot({ path: path.join(args.out, 'https-panel.png') });

    await page.fill('#send-value', '50');
    await page.click('#send-button');
    await until('Q=2048 at the device', () => fs.readFileSync(record, 'latin1').includes('Q=2048'));
    check(true, 'a set value sent from the page over HTTPS reaches the device as Q=2048');
  } finally {
    await browser.close();
  }
  check(program.exitCode === null, 'ravelin still runs');
  check(!program.output.includes(pass), 'the web password never reaches the request summary');
}

try {
  await main();
} catch (e) {
  console.log(`FAIL ${e.stack || e}`);
  failed = true;
} finally {
  for (const c of children) if (c.exitCode === null) c.kill('SIGTERM');
  await sleep(300);
  for (const c of children) if (c.exitCode === null) c.kill('SIGKILL');
  for (const d of scratch) fs.rmSync(d, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
