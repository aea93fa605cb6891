// The peers of one browser test: the real quillon with its dashboard on a free loopback
// port, the fake CLI server program with a JSON fixture, a store seeded through sqlite3,
// and a hosts file that every name of the fixture resolves through (quillon runs in a
// private mount namespace, so a discovery never reaches the machine's DNS).
import { spawn, execFileSync } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (the CTest registration sets it)`);
  return value;
}

export const QUILLON = () => required('QUILLON_BINARY');
export const FAKE_CGP = () => required('FAKE_CGP_SERVER');
export const OUT_DIR = () => process.env.QUILLON_PAGE_TEST_OUT || path.join(os.tmpdir(), 'quillon-page-test');

// Every wait of the suite has a bound, so a hang fails in seconds and says in which step it
// was, instead of running into ctest's limit for the whole file. A step is a few hundred
// milliseconds on an idle machine; the bounds leave room for a loaded one.
export const STEP_MS = 20000;

// `promise`, or a failure naming `what` once `ms` passed without it settling.
export async function within(what, promise, ms = STEP_MS) {
  let timer;
  const deadline = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: still waiting after ${ms} ms`)), ms);
  });
  try {
    return await Promise.race([promise, deadline]);
  } finally {
    clearTimeout(timer);
  }
}

export const CHROMIUM_ARGS = ['--no-sandbox', '--disable-gpu', '--no-first-run', '--no-proxy-server',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

export async function launchBrowser() {
  let chromium;
  try {
    ({ chromium } = await import('playwright-core'));
  } catch (e) {
    throw new Error(`playwright-core is missing: run \`npm ci --prefix tests/page\` (${e.message})`);
  }
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS, timeout: STEP_MS });
}

export async function freePort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await within('a free port: listen', once(server, 'listening'));
  const { port } = server.address();
  server.close();
  await within('a free port: close', once(server, 'close'));
  return port;
}

// SQL text literal.
export function sql(value) {
  if (value === null || value === undefined) return 'NULL';
  if (typeof value === 'number') return String(value);
  return "'" + String(value).replace(/'/g, "''") + "'";
}

// A time N days and 12 hours from now in the store's form, computed by SQLite itself; the
// half day keeps the whole-day count the page shows at N however long the test runs.
export function inDays(days) {
  return { raw: `strftime('%Y-%m-%d %H:%M:%S', 'now', '${days >= 0 ? '+' : ''}${days} days', '+12 hours')` };
}

function value(v) {
  return v && typeof v === 'object' && 'raw' in v ? v.raw : sql(v);
}

// One INSERT of a domains row; columns not given keep their defaults.
export function domainRow(row) {
  const cols = { created_at: { raw: "strftime('%Y-%m-%d %H:%M:%S','now')" },
                 updated_at: { raw: "strftime('%Y-%m-%d %H:%M:%S','now')" }, ...row };
  const names = Object.keys(cols);
  return `INSERT INTO domains (${names.join(', ')}) VALUES (${names.map((n) => value(cols[n])).join(', ')});`;
}

export function logRow(row) {
  const cols = { timestamp: { raw: "strftime('%Y-%m-%d %H:%M:%S','now')" }, ...row };
  const names = Object.keys(cols);
  return `INSERT INTO log (${names.join(', ')}) VALUES (${names.map((n) => value(cols[n])).join(', ')});`;
}

function toml(config) {
  const lines = [];
  const fmt = (v) => (Array.isArray(v) ? '[' + v.map(fmt).join(', ') + ']' : typeof v === 'string' ? JSON.stringify(v) : String(v));
  for (const [section, members] of Object.entries(config)) {
    if (members === null) continue;
    lines.push(`[${section}]`);
    for (const [k, v] of Object.entries(members)) {
      if (v !== null && typeof v === 'object' && !Array.isArray(v)) continue;
      lines.push(`${k} = ${fmt(v)}`);
    }
    for (const [k, v] of Object.entries(members)) {
      if (v === null || typeof v !== 'object' || Array.isArray(v)) continue;
      lines.push(`[${section}.${k}]`);
      for (const [k2, v2] of Object.entries(v)) lines.push(`${k2} = ${fmt(v2)}`);
    }
    lines.push('');
  }
  return lines.join('\n');
}

// Starts a program and resolves with it once the first line of its standard output arrived.
async function startWithFirstLine(argv, options) {
  const child = spawn(argv[0], argv.slice(1), { stdio: ['pipe', 'pipe', 'pipe'], ...options });
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  const ready = new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) resolve(out.slice(0, nl));
    });
    child.on('exit', (code) => reject(new Error(`${argv[0]} exited (${code}) before it was ready: ${err}`)));
  });
  try {
    return { child, line: await within(`${path.basename(argv[0])}: its first line`, ready) };
  } catch (e) {
    await stopChild(child, 'SIGKILL');
    throw e;
  }
}

const running = (child) => child.exitCode === null && child.signalCode === null;

// Resolves once anything answers HTTP on the address (any status); rejects when the process
// ends first or nothing answered within STEP_MS.
async function waitForHttp(url, child, log) {
  const deadline = Date.now() + STEP_MS;
  const exit = once(child, 'exit');
  while (running(child) && Date.now() < deadline) {
    try {
      const r = await fetch(url, { signal: AbortSignal.timeout(2000) });
      await within(`GET ${url}: its body`, r.arrayBuffer(), 2000);
      return;
    } catch {
      await Promise.race([exit, new Promise((r) => setTimeout(r, 25))]);
    }
  }
  if (running(child)) throw new Error(`quillon did not answer GET ${url} within ${STEP_MS} ms:\n${log()}`);
  throw new Error(`quillon exited (${child.exitCode ?? child.signalCode}) before serving:\n${log()}`);
}

// Everything one test needs. Options:
//   fixture:  the fake CLI server's JSON fixture (see tests/fakes/fake_cgp_main.cpp)
//   seed:     SQL statements run through sqlite3 after the binary made the schema
//   hosts:    extra hosts-file lines (localhost and every fixture domain are always there)
//   config:   sections merged over the test defaults
//   env:      extra environment for quillon only (HTTP_PROXY for the probe)
export async function startStack(options = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillon-page-'));
  const cleanups = [];
  try {
    return await startStackIn(dir, options, cleanups);
  } catch (e) {
    for (const c of cleanups.reverse()) await c().catch(() => {});
    fs.rmSync(dir, { recursive: true, force: true });
    throw e;
  }
}

// Stops the child with `signal`; one that is still there after STEP_MS is killed, and the
// stop fails naming it, so a program that no longer stops is seen rather than waited for.
async function stopChild(child, signal) {
  if (!running(child)) return;
  const exit = once(child, 'exit');
  child.kill(signal);
  try {
    await within(`${path.basename(child.spawnfile)}: exit after ${signal}`, exit);
  } catch (e) {
    child.kill('SIGKILL');
    await within(`${path.basename(child.spawnfile)}: exit after SIGKILL`, exit);
    throw e;
  }
}

async function startStackIn(dir, options, cleanups) {
  const fixture = options.fixture || {};
  fs.writeFileSync(path.join(dir, 'fixture.json'), JSON.stringify(fixture));
  const fake = await startWithFirstLine([FAKE_CGP(), path.join(dir, 'fixture.json'), '--log', path.join(dir, 'cgp.log')], {});
  cleanups.push(() => stopChild(fake.child, 'SIGTERM'));
  const cgpPort = Number(fake.line);

  const names = new Set(['cgp.test', ...Object.keys(fixture.domains || {})]);
  const hosts = ['127.0.0.1 localhost', '::1 localhost', ...[...names].map((n) => `127.0.0.1 ${n}`),
                 ...(options.hosts || [])];
  fs.writeFileSync(path.join(dir, 'hosts'), hosts.join('\n') + '\n');

  const webPort = await freePort();
  fs.mkdirSync(path.join(dir, 'challenges'));
  const base = {
    cgp: { host: 'cgp.test', port: cgpPort, admin_user: 'admin', admin_pass: 'secret' },
    db: { path: path.join(dir, 'quillon.sqlite') },
    log: { dir, file: 'quillon.log', level: 'debug' },
    policy: { mode: 'allow_all_except', list: [], local_ips: ['127.0.0.1'], auto_disable: false },
    acme: { directory_url: 'https://127.0.0.1:9/dir', contact_email: 'ops@example.test',
            http01_dir: path.join(dir, 'challenges') },
    renewal: { enabled: false, interval_seconds: 86400, threshold_days: 30 },
    web: { enabled: false, addr: `127.0.0.1:${webPort}` },
  };
  const config = { ...base };
  for (const [k, v] of Object.entries(options.config || {})) config[k] = v === null ? null : { ...(base[k] || {}), ...v };
  fs.writeFileSync(path.join(dir, 'quillon.toml'), toml(config));

  const baseUrl = `http://127.0.0.1:${webPort}`;
  // No proxy reaches quillon but the one a test names.
  const env = { ...process.env };
  for (const v of ['http_proxy', 'HTTP_PROXY', 'https_proxy', 'HTTPS_PROXY', 'all_proxy', 'ALL_PROXY', 'no_proxy', 'NO_PROXY']) delete env[v];
  Object.assign(env, options.env || {});
  const start = () => {
    const child = spawn(path.join(here, '..', '..', 'scripts', 'with-hosts-file.sh'),
      [dir, QUILLON(), '--config', path.join(dir, 'quillon.toml'), '--web', `127.0.0.1:${webPort}`],
      { cwd: dir, env, stdio: ['pipe', 'ignore', 'pipe'] });
    let err = '';
    child.stderr.on('data', (d) => { err += d; });
    const log = () => err + readIfThere(path.join(dir, 'quillon.log'));
    return { child, log };
  };
  const stopOne = (q) => stopChild(q.child, 'SIGINT');

  // The binary makes the schema on its first start; the rows go in while it is stopped.
  let quillon = start();
  cleanups.push(() => stopOne(quillon));
  await waitForHttp(baseUrl + '/', quillon.child, quillon.log);
  await stopOne(quillon);
  if (options.seed && options.seed.length) {
    execFileSync('sqlite3', [path.join(dir, 'quillon.sqlite')],
                 { input: options.seed.join('\n') + '\n', timeout: STEP_MS, killSignal: 'SIGKILL' });
  }
  quillon = start();
  await waitForHttp(baseUrl + '/', quillon.child, quillon.log);

  return {
    dir,
    baseUrl,
    cgpPort,
    log: () => quillon.log(),
    cgpLines: () => readIfThere(path.join(dir, 'cgp.log')),
    async stopQuillon() { await stopOne(quillon); },
    async stop() {
      try {
        await stopOne(quillon);
      } finally {
        try {
          await stopChild(fake.child, 'SIGTERM');
        } finally {
          fs.rmSync(dir, { recursive: true, force: true });
        }
      }
    },
  };
}

function readIfThere(p) {
  try { return fs.readFileSync(p, 'utf8'); } catch { return ''; }
}

// A web server for the HTTP-01 probe, reached through quillon's HTTP_PROXY: it answers the
// proxy-form GET of /.well-known/acme-challenge/<file> with that file from the directory
// `dirOf()` names at the time of the request. `beforeAnswer`, when given, is awaited before
// each answer: a test holds the probe there to look at the page while the action runs.
export async function startChallengeServer(dirOf, beforeAnswer = null) {
  const requests = [];
  const server = http.createServer(async (req, res) => {
    requests.push(req.url);
    if (beforeAnswer) await beforeAnswer();
    const url = new URL(req.url, 'http://placeholder');
    const prefix = '/.well-known/acme-challenge/';
    const name = url.pathname.startsWith(prefix) ? url.pathname.slice(prefix.length) : '';
    const dir = dirOf();
    const file = dir ? path.join(dir, name) : '';
    if (file && name && !name.includes('/') && !name.includes('..') && fs.existsSync(file)) {
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      res.end(fs.readFileSync(file));
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  server.listen(0, '127.0.0.1');
  await within('challenge server: listen', once(server, 'listening'));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    async close() {
      // A kept-alive connection of quillon's would hold close() open.
      server.close();
      server.closeAllConnections();
      await within('challenge server: close', once(server, 'close'));
    },
  };
}
