// The dashboard page in Debian's chromium against the real binary. Each test starts its own
// quillon, fake CLI server and store (see harness.mjs); one browser serves them all.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { launchBrowser, startStack, startChallengeServer, domainRow, logRow, inDays, within, STEP_MS,
         OUT_DIR } from './harness.mjs';

const COLOURS = { green: 'rgb(44, 139, 44)', orange: 'rgb(224, 138, 0)', red: 'rgb(192, 21, 21)', grey: 'rgb(170, 170, 170)' };
// Text colours: the page's own, the grey of "—" and of times, and the two warning colours.
const TEXT = { 'rgb(34, 34, 34)': 'plain', 'rgb(136, 136, 136)': 'grey', 'rgb(224, 138, 0)': 'orange',
               'rgb(192, 21, 21)': 'red' };
const LIGHTS = Object.fromEntries(Object.entries(COLOURS).map(([name, rgb]) => [rgb, name]));
const STATE = (stack) => (r) => r.url() === stack.baseUrl + '/api/state';
// A whole test, peers included, takes seconds; this only ends one that hangs somewhere the
// step bounds do not reach.
const TEST = { timeout: 180000 };

let browser;
before(async () => { browser = await launchBrowser(); }, { timeout: 2 * STEP_MS });
after(async () => { await within('closing the browser', browser?.close()); }, { timeout: 2 * STEP_MS });

// A fresh page on the stack's dashboard, every request it makes recorded. The page's timers
// run on playwright's clock, which stands still until a test moves it: no refresh replaces a
// row under a test and no toast hides before it was read, however slow the machine.
async function openDashboard(stack, t, { viewport = { width: 1500, height: 900 } } = {}) {
  const context = await within('a new browser context', browser.newContext({ timezoneId: 'UTC', viewport }));
  t.after(() => within('closing the browser context', context.close()));
  context.setDefaultTimeout(STEP_MS);
  context.setDefaultNavigationTimeout(STEP_MS);
  const start = Date.now();
  await context.clock.install({ time: start });
  await context.clock.pauseAt(start + 1000);
  const page = await within('a new page', context.newPage());
  const requests = [];
  const errors = [];
  page.on('request', (r) => requests.push(r));
  page.on('pageerror', (e) => errors.push(e.message));
  const firstState = page.waitForResponse(STATE(stack));
  const response = await page.goto(stack.baseUrl + '/');
  await firstState;
  await page.waitForFunction(() => document.getElementById('meta').textContent.startsWith('· last refresh '));
  return { page, requests, errors, response };
}

async function withStack(t, options) {
  const stack = await startStack(options);
  t.after(() => stack.stop());
  return stack;
}

// Each Domains row as the operator sees it: every cell's text, and its hover text, colour and
// class where it has them. (Playwright bounds no evaluation: a page that hangs would hold it.)
function readRows(page) {
  return within('reading the Domains rows', page.$$eval('#domains tr', (rows) => rows.map((tr) => {
    const cells = [...tr.children];
    const light = (cell) => {
      const dot = cell.querySelector('.light');
      return dot ? { colour: getComputedStyle(dot).backgroundColor, title: dot.title } : null;
    };
    const days = cells[7] ? cells[7].firstElementChild || cells[7] : null;
    return {
      cells: cells.map((c) => c.textContent),
      hovers: cells.map((c) => c.querySelector('[title]')?.title ?? null),
      colours: cells.map((c) => getComputedStyle(c.firstElementChild || c).color),
      classes: cells.map((c) => c.firstElementChild?.className ?? null),
      // Whether the cell's cut hides part of its text (the ellipsis shows).
      cut: cells.map((c) => {
        const cut = c.querySelector('.cut');
        return cut ? cut.scrollWidth > cut.clientWidth : null;
      }),
      cert: cells.length > 1 ? light(cells[0]) : null,
      renew: cells.length > 1 ? light(cells[1]) : null,
      daysColour: days ? getComputedStyle(days).color : null,
      buttons: [...tr.querySelectorAll('button')].map((b) => b.textContent),
      colSpan: cells[0].colSpan,
    };
  })));
}

// A row of readRows by column, in the terms of the case tables: lights and text colours by
// name; a text with a hover text as both, and for a cut whether it hides part of the text.
function rowView(row) {
  const light = (l) => [LIGHTS[l.colour] ?? l.colour, l.title];
  const text = (i) => [row.cells[i], TEXT[row.colours[i]] ?? row.colours[i]];
  const hovered = (i) => {
    if (row.hovers[i] === null) return text(i);
    return row.cut[i] === null ? [row.cells[i], row.hovers[i]] : [row.cells[i], row.hovers[i], row.cut[i]];
  };
  return {
    cert: light(row.cert),
    renew: light(row.renew),
    domain: row.cells[2],
    status: [row.cells[3], row.classes[3]],
    type: text(4),
    issuer: hovered(5),
    expires: [row.cells[6], row.hovers[6]],
    days: text(7),
    fingerprint: hovered(8),
    tries: row.cells[9],
    lastError: hovered(10),
    buttons: row.buttons,
  };
}

function flashText(page) {
  return within('reading the toast', page.$eval('#flash', (f) => ({ text: f.textContent, hidden: f.hidden,
                                                                     colour: getComputedStyle(f).backgroundColor })));
}

// The settings panel opened and its form filled from GET /api/config.
async function openSettings(page, stack) {
  const loaded = page.waitForResponse((r) => r.url() === stack.baseUrl + '/api/config');
  await page.click('#btn-settings');
  await loaded;
  await page.waitForSelector('#settings-status', { state: 'attached' });
}

// "Reload from disk", resolved once the new form replaced the old one.
async function reloadSettings(page, stack) {
  const old = await page.$('#settings form');
  const loaded = page.waitForResponse((r) => r.url() === stack.baseUrl + '/api/config' && r.request().method() === 'GET');
  await page.click('#settings button:text-is("Reload from disk")');
  await loaded;
  await page.waitForFunction((form) => !form.isConnected && document.querySelector('#settings form') !== null, old);
}

// Clicks "Save to …" and resolves with the POST's response and the body the page sent.
async function saveSettings(page, stack) {
  const posted = page.waitForResponse((r) => r.url() === stack.baseUrl + '/api/config' && r.request().method() === 'POST');
  await page.click('#settings button:text-matches("^Save to ")');
  const response = await posted;
  return { response, body: JSON.parse(response.request().postData()) };
}

const configFile = (stack) => fs.readFileSync(path.join(stack.dir, 'quillon.toml'), 'utf8');

// fetch() of the test itself, bounded like every other step.
async function fetchWithin(url, init = {}) {
  const r = await fetch(url, { ...init, signal: AbortSignal.timeout(STEP_MS) });
  return { status: r.status, text: await within(`${init.method ?? 'GET'} ${url}: the body`, r.text()) };
}

// Rewrites quillon.toml in the daemon's own form: the running configuration posted back with
// the secrets left masked. Returns the file's text.
async function seedConfigFile(stack) {
  const view = JSON.parse((await fetchWithin(stack.baseUrl + '/api/config')).text);
  const r = await fetchWithin(stack.baseUrl + '/api/config', {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ config: view.config, keep_password_sentinel: '********' }) });
  assert.equal(r.status, 200, r.text);
  return configFile(stack);
}

// `text` with one line of table [section] replaced: the line `key = …` by `key = value`, or,
// for a key that starts with blanks (an element of a list), the line equal to it by `value`.
function withLine(text, section, key, value) {
  let table = null;
  let hits = 0;
  const element = key.startsWith(' ');
  const out = text.split('\n').map((line) => {
    const header = /^\[(.+)\]$/.exec(line);
    if (header) table = header[1];
    else if (table === section && (element ? line === key : line.startsWith(key + ' = '))) {
      hits++;
      return element ? value : `${key} = ${value}`;
    }
    return line;
  });
  assert.equal(hits, 1, `one line ${key} in [${section}] of\n${text}`);
  return out.join('\n');
}

async function waitForFlash(page, prefix) {
  await page.waitForFunction((p) => {
    const f = document.getElementById('flash');
    return !f.hidden && f.textContent.startsWith(p);
  }, prefix);
  return flashText(page);
}

const hideFlash = (page) => page.evaluate(() => { document.getElementById('flash').hidden = true; });

// The configuration of the settings tests: every field group holds a value that differs
// from its default, and neighbouring fields of one kind hold different values, so a field
// read from its neighbour's input changes the file.
const SETTINGS = {
  policy: { mode: 'deny_all_except', list: ['a.test', 'b.test'], auto_disable: true },
  renewal: { enabled: false, interval_seconds: 86400, threshold_days: 30 },
  smtp: { enabled: true, host: 'smtp.test', port: 2525, helo: 'mx.test', from: 'quillon@mx.test',
          recipients: ['ops@mx.test'], subject_prefix: '',
          events: { issuance_failed: true, sans_shrunk: false, no_dns: true, not_local: false } },
  cloudflare: { api_token: 'cf-secret-token', zone_id: 'zone-1' },
};

// The cases are independent (each has its own peers and browser context), so they run side
// by side.
describe('dashboard page', { concurrency: 4 }, () => {
  test('seeded rows: every cell, its hover text and colour, the cards and the header', TEST, async (t) => {
    const issuer = "C=US, O=Let's Encrypt, CN=R11";
    const error = 'order failed: the CA answered 429 rate limited';
    const fp = '0123456789abcdef0123456789abcdef';
    const stack = await withStack(t, {
      seed: [
        domainRow({ domain: 'a-due.test', status: 'active', not_after: inDays(10), cgp_cert_type: 'Enabled',
                    issuer, fingerprint: fp }),
        domainRow({ domain: 'b-healthy.test', status: 'active', not_after: inDays(45), cgp_cert_type: 'Enabled',
                    issuer: 'CN=R11' }),
        domainRow({ domain: 'c-failed.test', status: 'failed', not_after: inDays(365), attempt_count: 4,
                    last_error: error }),
        domainRow({ domain: 'd-nodns.test', status: 'no_dns' }),
        domainRow({ domain: 'e-pending.test', status: 'pending', attempt_count: 1, last_error: 'timeout' }),
        domainRow({ domain: 'f-expired.test', status: 'active', not_after: inDays(-3) }),
        domainRow({ domain: 'g-typeoff.test', status: 'active', not_after: inDays(60), cgp_cert_type: 'Disabled' }),
        domainRow({ domain: 'h-disabled.test', status: 'disabled', cgp_cert_type: 'Enabled' }),
        domainRow({ domain: 'i-ineligible.test', status: 'ineligible', not_after: inDays(20) }),
        domainRow({ domain: 'j-29days.test', status: 'active', not_after: inDays(29) }),
        domainRow({ domain: 'k-30days.test', status: 'active', not_after: inDays(30) }),
        logRow({ domain: 'a-due.test', action: 'discover', detail: 'certificate found' }),
      ],
    });
    const { page, requests, errors, response } = await openDashboard(stack, t);
    assert.equal(response.status(), 200);
    assert.equal(response.headers()['content-type'], 'text/html; charset=utf-8');
    assert.equal(response.headers()['x-frame-options'], 'DENY');
    assert.equal(response.headers()['content-security-policy'], "frame-ancestors 'none'");
    assert.equal(await page.title(), 'quillon');

    const notTested = ['orange', 'Not tested yet — click "Test"'];
    const notStarting = ['grey', 'Ineligible — Renew would not start'];
    const buttons = ['Test', 'Renew', 'Disable in CGP', 'Re-fetch'];
    const enable = ['Test', 'Renew', 'Enable in CGP', 'Re-fetch'];
    const none = ['—', 'grey'];
    // Expiry: the date N days (and 12 hours) from now, the whole UTC time as its hover text.
    const cases = [
      ['a-due.test', { cert: ['orange', 'Renew now — 10d until expiry'], renew: notTested, status: ['active', 'pill pill-active'],
                       type: ['Enabled', 'plain'], issuer: [issuer, issuer, true], expires: 10, days: ['10', 'orange'],
                       fingerprint: ['0123456789abcdef…', fp], tries: '0', lastError: ['', 'plain'], buttons }],
      ['b-healthy.test', { cert: ['green', 'Healthy · 45d until renewal due'], renew: notTested, status: ['active', 'pill pill-active'],
                           type: ['Enabled', 'plain'], issuer: ['CN=R11', 'CN=R11', false], expires: 45, days: ['45', 'plain'],
                           fingerprint: none, tries: '0', lastError: ['', 'plain'], buttons }],
      ['c-failed.test', { cert: ['red', 'Renewal has failed repeatedly — investigate'], renew: notTested,
                          status: ['failed', 'pill pill-failed'], type: none, issuer: none, expires: 365, days: ['365', 'plain'],
                          fingerprint: none, tries: '4', lastError: [error, error, true], buttons }],
      ['d-nodns.test', { cert: ['grey', 'Ineligible (policy / DNS / IP)'], renew: notStarting, status: ['no_dns', 'pill pill-no_dns'],
                         type: none, issuer: none, expires: null, days: none, fingerprint: none, tries: '0',
                         lastError: ['', 'plain'], buttons }],
      ['e-pending.test', { cert: ['orange', 'Awaiting first issuance'], renew: notTested, status: ['pending', 'pill pill-pending'],
                           type: none, issuer: none, expires: null, days: none, fingerprint: none, tries: '1',
                           lastError: ['timeout', 'timeout', false], buttons }],
      ['f-expired.test', { cert: ['red', 'Certificate has expired'], renew: notTested, status: ['active', 'pill pill-active'],
                           type: none, issuer: none, expires: -3, days: ['-2', 'red'], fingerprint: none, tries: '0',
                           lastError: ['', 'plain'], buttons }],
      ['g-typeoff.test', { cert: ['green', 'Healthy · 60d until renewal due'], renew: notTested, status: ['active', 'pill pill-active'],
                           type: ['Disabled', 'plain'], issuer: none, expires: 60, days: ['60', 'plain'], fingerprint: none,
                           tries: '0', lastError: ['', 'plain'], buttons: enable }],
      ['h-disabled.test', { cert: ['grey', 'Operator-disabled'], renew: notStarting, status: ['disabled', 'pill pill-disabled'],
                            type: ['Enabled', 'plain'], issuer: none, expires: null, days: none, fingerprint: none, tries: '0',
                            lastError: ['', 'plain'], buttons: enable }],
      ['i-ineligible.test', { cert: ['grey', 'Ineligible (policy / DNS / IP)'], renew: notStarting,
                              status: ['ineligible', 'pill pill-ineligible'], type: none, issuer: none, expires: 20,
                              days: ['20', 'orange'], fingerprint: none, tries: '0', lastError: ['', 'plain'], buttons }],
      ['j-29days.test', { cert: ['orange', 'Renew now — 29d until expiry'], renew: notTested, status: ['active', 'pill pill-active'],
                          type: none, issuer: none, expires: 29, days: ['29', 'orange'], fingerprint: none, tries: '0',
                          lastError: ['', 'plain'], buttons }],
      ['k-30days.test', { cert: ['green', 'Healthy · 30d until renewal due'], renew: notTested, status: ['active', 'pill pill-active'],
                          type: none, issuer: none, expires: 30, days: ['30', 'plain'], fingerprint: none, tries: '0',
                          lastError: ['', 'plain'], buttons }],
    ];
    const rows = await readRows(page);
    assert.deepEqual(rows.map((r) => r.cells[2]), cases.map(([domain]) => domain));
    const now = Date.now();
    for (const [domain, expected] of cases) {
      const { expires, ...shown } = rowView(rows.find((r) => r.cells[2] === domain));
      const { expires: inDaysFromNow, ...want } = expected;
      if (inDaysFromNow === null) {
        assert.deepEqual(expires, ['—', null], domain);
      } else {
        // The date alone is shown, the whole time is the hover text, and it is the seeded time.
        const [date, hover] = expires;
        assert.match(hover ?? '', /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ$/, domain);
        assert.equal(date, hover.slice(0, 10), domain);
        const seeded = now + (inDaysFromNow * 24 + 12) * 3600 * 1000;
        assert.ok(Math.abs(Date.parse(hover.replace(' ', 'T')) - seeded) < 600 * 1000, `${domain}: ${hover}`);
      }
      assert.deepEqual(shown, { domain, ...want }, domain);
    }

    const cards = await page.$$eval('#counts .card', (cs) => cs.map((c) => c.querySelector('.label').textContent + '=' + c.querySelector('b').textContent));
    assert.deepEqual(cards, ['green=3', 'orange=3', 'red=2', 'grey=3', 'total=11', 'active=6', 'pending=1', 'failed=1',
                             'disabled=1', 'ineligible=1']);
    assert.equal(await page.textContent('#domains-count'), '(11)');
    assert.equal(await page.textContent('#log-count'), '(1)');
    assert.match(await page.textContent('#server-time'), /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ$/);
    const headers = await page.$$eval('#domains', ([body]) => [...body.closest('table').querySelectorAll('th')].map((th) => th.textContent));
    assert.deepEqual(headers, ['Cert', 'Renew', 'Domain', 'Status', 'CGP type', 'Issuer', 'Expires', 'Days', 'Fingerprint',
                               'Tries', 'Last error', 'Actions']);
    const config = await page.$$eval('#config dt, #config dd', (ns) => ns.map((n) => n.textContent));
    assert.deepEqual(config.slice(0, 2), ['CGP', `cgp.test:${stack.cgpPort} as admin`]);
    assert.deepEqual(config.slice(6, 8), ['Policy mode', 'AllowAllExcept']);

    fs.mkdirSync(OUT_DIR(), { recursive: true });
    const shot = path.join(OUT_DIR(), 'dashboard.png');
    await page.screenshot({ path: shot, fullPage: true });
    assert.ok(fs.statSync(shot).size > 0);

    assert.deepEqual(errors, []);
    for (const r of requests) assert.ok(r.url().startsWith(stack.baseUrl + '/'), `request to ${r.url()}`);
  });

  test('empty store: the two placeholder rows and zero counts', TEST, async (t) => {
    const stack = await withStack(t, {});
    const { page } = await openDashboard(stack, t);
    const rows = await readRows(page);
    assert.equal(rows.length, 1);
    assert.equal(rows[0].cells[0], 'no domains in DB yet — run discover');
    assert.equal(rows[0].colSpan, 12);
    const log = await page.$$eval('#log tr td', (tds) => tds.map((td) => [td.textContent, td.colSpan]));
    assert.deepEqual(log, [['no log entries', 4]]);
    const lights = await page.$$eval('#counts .card b', (bs) => bs.slice(0, 4).map((b) => b.textContent));
    assert.deepEqual(lights, ['0', '0', '0', '0']);
    assert.equal(await page.textContent('#domains-count'), '(0)');
  });

  test('names holding quotes and markup stay text: nothing is built from them and no script runs', TEST, async (t) => {
    const payload = '<img src=x onerror="window.__pwned=1">';
    // Seeded through the store: the mail server's CLI would never list such names.
    const names = ['o\'brien"s.test', '<b>x</b>', payload];
    const stack = await withStack(t, {
      seed: [
        ...names.map((domain) => domainRow({ domain, status: 'failed', last_error: payload, cgp_cert_type: '<b>Enabled</b>',
                                             issuer: '<i>CA</i>' })),
        logRow({ domain: names[2], action: '<i>renew</i>', detail: payload }),
      ],
    });
    const { page, requests, errors } = await openDashboard(stack, t);
    const dialogs = [];
    page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });

    const rows = await readRows(page);
    assert.deepEqual(rows.map((r) => r.cells[2]).sort(), [...names].sort());
    for (const row of rows) {
      assert.deepEqual([row.cells[4], row.cells[5], row.hovers[5], row.cells[10], row.hovers[10]],
                       ['<b>Enabled</b>', '<i>CA</i>', '<i>CA</i>', payload, payload], row.cells[2]);
    }
    const log = await page.$$eval('#log tr td', (tds) => tds.map((td) => td.textContent));
    assert.deepEqual(log.slice(1), [names[2], '<i>renew</i>', payload]);
    // Only the elements the page builds itself: one <b> per name, no image, no handler.
    const built = await page.evaluate(() => ({
      domains: [...new Set([...document.querySelectorAll('#domains *')].map((n) => n.tagName))].sort(),
      log: [...new Set([...document.querySelectorAll('#log *')].map((n) => n.tagName))].sort(),
      bold: document.querySelectorAll('#domains b').length,
      images: document.querySelectorAll('img').length,
      handlers: document.querySelectorAll('[onerror]').length,
    }));
    assert.deepEqual(built, { domains: ['B', 'BUTTON', 'SPAN', 'TD', 'TR', 'WBR'], log: ['SPAN', 'TD', 'TR'], bold: 3,
                              images: 0, handlers: 0 });

    for (const name of names) {
      const row = `#domains tr[data-domain=${JSON.stringify(name)}]`;
      // Renew asks with the name as text; a refusal sends nothing.
      dialogs.length = 0;
      await page.click(`${row} button:text-is("Renew")`);
      assert.deepEqual(dialogs, [`Renew cert for ${name}? This will request from Let's Encrypt.`]);
      // Test asks nothing and posts to the name in its URI-component form; the probe refuses
      // the name and the toast carries the refusal as the server quoted it.
      await hideFlash(page);
      const posted = page.waitForRequest((r) => r.method() === 'POST');
      await page.click(`${row} button:text-is("Test")`);
      const request = await posted;
      assert.equal(request.url(), `${stack.baseUrl}/api/domain/${encodeURIComponent(name)}/test-renewal`);
      const toast = await waitForFlash(page, name + ' · test-renewal ');
      assert.equal(toast.text, `${name} · test-renewal failed: http-01: invalid host name ${JSON.stringify(name)}`);
      assert.equal(toast.colour, COLOURS.red);
    }
    assert.equal(requests.filter((r) => r.method() === 'POST').length, names.length);

    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(errors, []);
    assert.ok(!requests.some((r) => new URL(r.url()).pathname === '/x'), 'the image in the text was never loaded');
  });

  test('buttons: each sends its one request, after its question, and the page shows the outcome', TEST, async (t) => {
    // The probe writes its file into the stack's challenge directory, which the fake web server
    // serves; quillon reaches that server through HTTP_PROXY, set for quillon alone.
    let challengeDir = null;
    const server = await startChallengeServer(() => challengeDir);
    t.after(() => server.close());
    const stack = await withStack(t, {
      fixture: {
        domains: { 'act.test': { CertificateType: 'Enabled' }, 'new.test': { CertificateType: 'Enabled' } },
        server_settings: { DomainName: 'localhost' },
      },
      // The store still holds the type the mail server had before: only a fetch corrects it.
      seed: [domainRow({ domain: 'act.test', status: 'active', cgp_cert_type: 'Disabled' })],
      env: { HTTP_PROXY: server.url, http_proxy: server.url },
    });
    challengeDir = path.join(stack.dir, 'challenges');
    const { page, requests } = await openDashboard(stack, t);

    // Each action's request is held in the browser until the page has been read while it runs.
    let onHeld = () => {};
    await page.route(stack.baseUrl + '/api/**', (route) => {
      if (route.request().method() === 'GET') return route.continue();
      return onHeld(route);
    });
    const dialogs = [];
    let answer = false;
    page.on('dialog', (d) => { dialogs.push(d.message()); return answer ? d.accept() : d.dismiss(); });

    const row = (op) => `#domains tr[data-domain="act.test"] button[data-op="${op}"]`;
    // A toast's text up to the time the action took.
    const took = (text) => new RegExp('^' + text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + ' · \\d+ms$');
    const renewQuestion = "Renew cert for act.test? This will request from Let's Encrypt.";
    const dark = 'rgb(51, 51, 51)';
    const enabled = ['Test', 'Renew', 'Disable in CGP', 'Re-fetch'];
    const cases = [
      // the button, its question and the answer given, the request sent, the button while it
      // runs, the toast and its colour after, the change the mail server received, then
      // act.test's row (CGP type, status, buttons, renew light) and whether new.test is listed
      { click: row('discover'), post: '/api/domain/act.test/discover', running: ['…', true],
        toast: [took('act.test · discover OK · NoCert'), dark], type: 'Enabled', status: 'pending', buttons: enabled,
        listed: false },
      { click: '#btn-discover', post: '/api/discover', running: ['Running…', true],
        toast: [took('discover OK · total=2 active=0 mismatched=0 no_cert=2 ineligible=0 sans_dropped=0 errors=0'), dark],
        type: 'Enabled', buttons: enabled, listed: true },
      { click: row('test-renewal'), post: '/api/domain/act.test/test-renewal', running: ['…', true],
        toast: [/^act\.test · test-renewal OK · http-01 · HTTP-01 path verified end-to-end via http:\/\/act\.test\/.+ · \d+ms$/, dark],
        renew: 'green', buttons: enabled },
      { click: row('renew'), question: [renewQuestion, false], post: null, toast: null, renew: 'green', buttons: enabled },
      { click: row('renew'), question: [renewQuestion, true], post: '/api/domain/act.test/renew', running: ['…', true],
        toast: [/^act\.test · renew failed: ACME account: create ACME account: HTTP request failure: .*127\.0\.0\.1 port 9\b/, COLOURS.red],
        status: 'pending', buttons: enabled },
      { click: row('disable'), question: ['Set CertificateType=Disabled on CGP for act.test?', true],
        post: '/api/domain/act.test/disable', running: ['…', true],
        toast: [took('act.test · disable OK · DB status set + CGP CertificateType=Disabled'), dark],
        cgp: 'UPDATEDOMAINSETTINGS act.test {CertificateType=Disabled;}', status: 'disabled',
        buttons: ['Test', 'Renew', 'Enable in CGP', 'Re-fetch'] },
      { click: row('enable'), post: '/api/domain/act.test/enable', running: ['…', true],
        toast: [took('act.test · enable OK · CGP CertificateType=Enabled · DB status now reflects: NoCert'), dark],
        cgp: 'UPDATEDOMAINSETTINGS act.test {CertificateType=Enabled;}', status: 'pending', buttons: enabled },
    ];
    for (const c of cases) {
      const what = c.click + (c.question ? (c.question[1] ? ', accepted' : ', dismissed') : '');
      await hideFlash(page);
      dialogs.length = 0;
      answer = c.question?.[1] ?? false;
      const sent = requests.length;
      const cgpSeen = stack.cgpLines().split('\n').length - 1;
      const shown = await page.$('#domains tr');
      const held = new Promise((resolve) => { onHeld = resolve; });
      const refreshed = page.waitForResponse(STATE(stack));
      await page.click(c.click);
      assert.deepEqual(dialogs, c.question ? [c.question[0]] : [], what);
      if (c.post) {
        const route = await within(`${what}: its request`, held);
        assert.deepEqual(await page.$eval(c.click, (b) => [b.textContent, b.disabled]), c.running, what);
        await route.continue();
      } else {
        // Nothing is sent: a refresh asked for now finds the row as it was.
        await page.click('#btn-refresh');
      }
      // Every action ends in a refresh, which rebuilds the rows.
      await refreshed;
      await page.waitForFunction((tr) => !tr.isConnected, shown);

      const sentNow = requests.slice(sent).filter((r) => !(r.method() === 'GET' && r.url() === stack.baseUrl + '/api/state'));
      assert.deepEqual(sentNow.map((r) => [r.method(), r.url()]), c.post ? [['POST', stack.baseUrl + c.post]] : [], what);
      const toast = await flashText(page);
      if (c.toast) {
        assert.equal(toast.hidden, false, what);
        assert.match(toast.text, c.toast[0], what);
        assert.equal(toast.colour, c.toast[1], what);
      } else {
        assert.equal(toast.hidden, true, what);
      }
      // Every button is back, enabled and under its own label.
      const idle = await page.$$eval('#btn-discover, #domains button', (bs) => bs.filter((b) => b.disabled || b.textContent.includes('…')).length);
      assert.equal(idle, 0, what);
      assert.equal(await page.textContent('#btn-discover'), 'Run discover', what);
      const rows = await readRows(page);
      const act = rows.find((r) => r.cells[2] === 'act.test');
      const changes = stack.cgpLines().split('\n').slice(cgpSeen).filter((l) => l.startsWith('UPDATE'));
      assert.deepEqual(changes, c.cgp ? [c.cgp] : [], what);
      if (c.type) assert.equal(act.cells[4], c.type, what);
      if (c.status) assert.equal(act.cells[3], c.status, what);
      if (c.buttons) assert.deepEqual(act.buttons, c.buttons, what);
      if (c.renew) assert.equal(LIGHTS[act.renew.colour], c.renew, what);
      if (c.listed !== undefined) assert.equal(rows.some((r) => r.cells[2] === 'new.test'), c.listed, what);
    }
  });

  test('effective local IPs after a discovery: configured, auto-discovered and both', TEST, async (t) => {
    const stack = await withStack(t, {
      fixture: { server_settings: { DomainName: 'localhost' } },
      config: { policy: { local_ips: ['127.0.0.1', '192.0.2.7'] } },
    });
    const { page } = await openDashboard(stack, t);
    const discovered = page.waitForResponse((r) => r.url() === stack.baseUrl + '/api/discover');
    await page.click('#btn-discover');
    assert.equal((await discovered).status(), 200);
    await waitForFlash(page, 'discover OK');
    await page.waitForFunction(() => document.querySelectorAll('#config .ip').length === 3);
    const ips = await page.$$eval('#config .ip', (ns) => ns.map((n) => n.textContent));
    assert.deepEqual(ips, ['127.0.0.1 (config + auto)', '192.0.2.7 (config)', '::1 (auto from CGP AdminDomainName)']);
  });

  test('settings: shown masked, saved unchanged byte for byte, a cleared port refused, Cloudflare unticked posts null', TEST, async (t) => {
    const stack = await withStack(t, { config: SETTINGS });
    const seed = await seedConfigFile(stack);
    const { page, requests } = await openDashboard(stack, t);
    await openSettings(page, stack);
    const field = (id) => page.$eval(`[id="${id}"]`, (e) => (e.type === 'checkbox' ? e.checked : e.value));
    assert.equal(await field('cgp.host'), 'cgp.test');
    assert.equal(await field('cgp.port'), String(stack.cgpPort));
    assert.equal(await field('cgp.admin_pass'), '********');
    assert.equal(await field('cloudflare.api_token'), '********');
    assert.equal(await field('cloudflare.zone_id'), 'zone-1');
    assert.equal(await field('cloudflare.enabled'), true);
    assert.equal(await field('policy.mode'), 'deny_all_except');
    assert.equal(await field('policy.list'), 'a.test\nb.test');
    assert.equal(await field('renewal.enabled'), false);
    const head = await page.textContent('#settings .settings-head');
    assert.equal(head, 'Settingsfile: ' + path.join(stack.dir, 'quillon.toml'));
    fs.mkdirSync(OUT_DIR(), { recursive: true });
    const shot = path.join(OUT_DIR(), 'settings.png');
    await page.screenshot({ path: shot, fullPage: true });
    assert.ok(fs.statSync(shot).size > 0);

    const save = () => saveSettings(page, stack);
    const status = () => page.$eval('#settings-status', (s) => ({ text: s.textContent, colour: getComputedStyle(s).color }));

    // Unchanged: the file comes back as it was, the running secrets in place.
    assert.match(seed, /^admin_pass = "secret"$/m);
    assert.match(seed, /^api_token = "cf-secret-token"$/m);
    assert.match(seed, /^subject_prefix = ""$/m);
    fs.rmSync(path.join(stack.dir, 'quillon.toml'));
    const first = await save();
    assert.equal(first.response.status(), 200);
    assert.equal(first.body.config.policy.mode, 'deny_all_except');
    assert.equal(first.body.keep_password_sentinel, '********');
    assert.deepEqual(Object.keys(first.body), ['config', 'keep_password_sentinel']);
    await page.waitForFunction(() => document.getElementById('settings-status').textContent.startsWith('saved to '));
    assert.deepEqual(await status(), { text: `saved to ${path.join(stack.dir, 'quillon.toml')} · restart quillon to apply`,
                                       colour: 'rgb(0, 102, 0)' });
    assert.equal((await waitForFlash(page, 'Config saved')).text, 'Config saved — restart quillon for changes to take effect');
    assert.equal(configFile(stack), seed);

    // A cleared port is no number: the server's own refusal reaches the operator as it came.
    await page.fill('[id="cgp.port"]', '');
    const refused = await save();
    assert.equal(refused.response.status(), 422);
    assert.equal(refused.body.config.cgp.port, null);
    await page.waitForFunction(() => document.getElementById('settings-status').textContent.startsWith('error: '));
    const bad = await status();
    assert.ok(bad.text.startsWith('error: Failed to deserialize the JSON body into the target type'), bad.text);
    assert.equal(bad.colour, 'rgb(153, 0, 0)');
    const badToast = await waitForFlash(page, 'Save failed: ');
    assert.equal(badToast.text, 'Save failed: ' + bad.text.slice('error: '.length));
    assert.equal(badToast.colour, COLOURS.red);

    await page.fill('[id="cgp.port"]', String(stack.cgpPort));
    await page.uncheck('[id="cloudflare.enabled"]');
    const third = await save();
    assert.equal(third.body.config.cloudflare, null);
    assert.match(third.response.request().postData(), /"cloudflare":null/);
    assert.doesNotMatch(configFile(stack), /\[cloudflare\]/);
    for (const r of requests) assert.ok(r.url().startsWith(stack.baseUrl + '/'), `request to ${r.url()}`);
  });

  test('settings: each field of the form, edited alone, changes its own line of the file and no other', TEST, async (t) => {
    const stack = await withStack(t, { config: SETTINGS });
    const seed = await seedConfigFile(stack);
    const { page } = await openDashboard(stack, t);
    await openSettings(page, stack);
    const q = JSON.stringify;
    const other = (name) => path.join(stack.dir, name);
    // The host and port of the CLI keep the password only when it is typed again (the masked
    // one would go to another server); typed as it runs, its line stays as it was.
    const retyped = ['cgp.admin_pass', 'secret'];
    const edits = [
      // field, what is typed, chosen or ticked (and a second field set with it), then the line
      // of the file that changes: its table, its key (or, for a list element, the line), the new value
      ['cgp.host', 'cgp2.test', retyped, 'cgp', 'host', q('cgp2.test')],
      ['cgp.port', String(stack.cgpPort + 1), retyped, 'cgp', 'port', String(stack.cgpPort + 1)],
      ['cgp.admin_user', 'postmaster', null, 'cgp', 'admin_user', q('postmaster')],
      ['cgp.admin_pass', 'n3w-secret', null, 'cgp', 'admin_pass', q('n3w-secret')],
      ['policy.mode', { select: 'allow_all_except' }, null, 'policy', 'mode', q('allow_all_except')],
      // Each line trimmed, empty lines dropped.
      ['policy.list', 'a.test\n  c.test \n\n', null, 'policy', '    "b.test",', '    "c.test",'],
      ['policy.local_ips', '::1', null, 'policy', 'local_ips', '["::1"]'],
      ['policy.auto_disable', false, null, 'policy', 'auto_disable', 'false'],
      ['acme.directory_url', 'https://127.0.0.1:9/other', null, 'acme', 'directory_url', q('https://127.0.0.1:9/other')],
      ['acme.contact_email', 'hostmaster@example.test', null, 'acme', 'contact_email', q('hostmaster@example.test')],
      ['acme.http01_dir', other('webroot'), null, 'acme', 'http01_dir', q(other('webroot'))],
      ['renewal.enabled', true, null, 'renewal', 'enabled', 'true'],
      ['renewal.interval_seconds', '3600', null, 'renewal', 'interval_seconds', '3600'],
      ['renewal.threshold_days', '21', null, 'renewal', 'threshold_days', '21'],
      ['smtp.enabled', false, null, 'smtp', 'enabled', 'false'],
      ['smtp.host', 'relay.test', null, 'smtp', 'host', q('relay.test')],
      ['smtp.port', '587', null, 'smtp', 'port', '587'],
      ['smtp.helo', 'mx2.test', null, 'smtp', 'helo', q('mx2.test')],
      ['smtp.from', 'noreply@mx.test', null, 'smtp', 'from', q('noreply@mx.test')],
      ['smtp.recipients', 'noc@mx.test', null, 'smtp', 'recipients', '["noc@mx.test"]'],
      ['smtp.subject_prefix', '[mx] ', null, 'smtp', 'subject_prefix', q('[mx] ')],
      ['smtp.events.issuance_failed', false, null, 'smtp.events', 'issuance_failed', 'false'],
      ['smtp.events.sans_shrunk', true, null, 'smtp.events', 'sans_shrunk', 'true'],
      ['smtp.events.no_dns', false, null, 'smtp.events', 'no_dns', 'false'],
      ['smtp.events.not_local', true, null, 'smtp.events', 'not_local', 'true'],
      ['web.enabled', true, null, 'web', 'enabled', 'true'],
      ['web.addr', '127.0.0.1:1', null, 'web', 'addr', q('127.0.0.1:1')],
      // Unticked, the whole [cloudflare] table goes (the file's last table, after an empty line).
      ['cloudflare.enabled', false, null, 'cloudflare', null, null],
      ['cloudflare.api_token', 'cf-other-token', null, 'cloudflare', 'api_token', q('cf-other-token')],
      ['cloudflare.zone_id', 'zone-2', null, 'cloudflare', 'zone_id', q('zone-2')],
      ['db.path', other('other.sqlite'), null, 'db', 'path', q(other('other.sqlite'))],
      ['log.dir', other('logs'), null, 'log', 'dir', q(other('logs'))],
      ['log.file', 'other.log', null, 'log', 'file', q('other.log')],
      ['log.level', 'info', null, 'log', 'level', q('info')],
    ];
    const ids = await page.$$eval('#settings input, #settings select, #settings textarea', (es) => es.map((e) => e.id));
    assert.deepEqual([...ids].sort(), edits.map(([id]) => id).sort(), 'every field of the form has its case');
    const set = async (id, input) => {
      const field = `[id="${id}"]`;
      if (typeof input === 'boolean') await page.setChecked(field, input);
      else if (input.select) await page.selectOption(field, input.select);
      else await page.fill(field, input);
    };
    for (const [id, input, also, table, key, value] of edits) {
      // The form comes back with the running configuration, which the seeded file holds.
      await reloadSettings(page, stack);
      await set(id, input);
      if (also) await set(...also);
      const saved = await saveSettings(page, stack);
      assert.equal(saved.response.status(), 200, id);
      const expected = key === null ? seed.slice(0, seed.indexOf(`\n[${table}]\n`)) : withLine(seed, table, key, value);
      assert.equal(configFile(stack), expected, id);
    }
  });

  test('settings: the subject prefix posts "" only when it was loaded empty and left empty', TEST, async (t) => {
    const stack = await withStack(t, {});
    const view = JSON.parse((await fetchWithin(stack.baseUrl + '/api/config')).text);
    const { page } = await openDashboard(stack, t);
    // The page is handed each loaded prefix in turn; the saves still reach the real server.
    let loaded;
    await page.route(stack.baseUrl + '/api/config', (route) => {
      if (route.request().method() !== 'GET') return route.fallback();
      const smtp = { ...view.config.smtp, subject_prefix: loaded };
      return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ...view, config: { ...view.config, smtp } }) });
    });
    const cases = [
      // loaded, typed (undefined: left as loaded), posted
      ['', undefined, ''],
      [null, undefined, null],
      ['[q] ', undefined, '[q] '],
      ['', 'x', 'x'],
      ['[q] ', '', null],
    ];
    let opened = false;
    for (const [prefix, typed, posted] of cases) {
      loaded = prefix;
      if (opened) await reloadSettings(page, stack);
      else await openSettings(page, stack);
      opened = true;
      assert.equal(await page.inputValue('[id="smtp.subject_prefix"]'), prefix ?? '');
      if (typed !== undefined) await page.fill('[id="smtp.subject_prefix"]', typed);
      const saved = await saveSettings(page, stack);
      assert.equal(saved.response.status(), 200);
      assert.equal(saved.body.config.smtp.subject_prefix, posted, JSON.stringify([prefix, typed]));
    }
  });

  test('settings: an integer beyond 2^53 - 1 is shown as stored and refused, never saved changed', TEST, async (t) => {
    const stored = '9007199254740993';
    const stack = await withStack(t, { config: { renewal: { interval_seconds: BigInt(stored) } } });
    const { page, requests } = await openDashboard(stack, t);
    await openSettings(page, stack);
    const before = configFile(stack);
    assert.equal(await page.inputValue('[id="renewal.interval_seconds"]'), stored);

    const posts = () => requests.filter((r) => r.method() === 'POST').length;
    const cases = [
      // typed (undefined: left as loaded), the refusal or the line written
      [undefined, { refused: `renewal.interval_seconds: ${stored} is larger than this page can save exactly (9007199254740991); set it in the file itself` }],
      ['9007199254740992', { refused: 'renewal.interval_seconds: 9007199254740992 is larger than this page can save exactly (9007199254740991); set it in the file itself' }],
      ['0000009007199254740992', { refused: 'renewal.interval_seconds: 9007199254740992 is larger than this page can save exactly (9007199254740991); set it in the file itself' }],
      ['9007199254740991', { line: 'interval_seconds = 9007199254740991' }],
    ];
    for (const [typed, expected] of cases) {
      if (typed !== undefined) await page.fill('[id="renewal.interval_seconds"]', typed);
      if (expected.refused) {
        const sent = posts();
        await page.click('#settings button:text-matches("^Save to ")');
        const toast = await waitForFlash(page, 'Save failed: ');
        assert.equal(toast.text, 'Save failed: ' + expected.refused);
        assert.equal(await page.textContent('#settings-status'), 'error: ' + expected.refused);
        assert.equal(posts(), sent, 'nothing was posted');
        assert.equal(configFile(stack), before);
        await page.evaluate(() => { document.getElementById('flash').hidden = true; });
      } else {
        const saved = await saveSettings(page, stack);
        assert.equal(saved.response.status(), 200);
        assert.match(configFile(stack), new RegExp('^' + expected.line + '$', 'm'));
      }
    }
  });

  test('a refresh while the server is down says so and keeps the page', TEST, async (t) => {
    const stack = await withStack(t, { seed: [domainRow({ domain: 'kept.test', status: 'active', not_after: inDays(45) })] });
    const { page } = await openDashboard(stack, t);
    await stack.stopQuillon();
    await page.click('#btn-refresh');
    const toast = await waitForFlash(page, 'refresh failed: ');
    assert.equal(toast.text, 'refresh failed: Failed to fetch');
    assert.equal(toast.colour, COLOURS.red);
    const rows = await readRows(page);
    assert.deepEqual(rows.map((r) => r.cells[2]), ['kept.test']);
  });

  test('timers: a refresh every 5 s, and a toast hides 4 s after it showed', TEST, async (t) => {
    const stack = await withStack(t, {});
    const { page, requests } = await openDashboard(stack, t);
    const states = () => requests.filter((r) => r.url() === stack.baseUrl + '/api/state').length;
    assert.equal(states(), 1);
    for (const n of [2, 3]) {
      const meta = await page.textContent('#meta');
      const next = page.waitForResponse(STATE(stack));
      await page.clock.runFor(5000);
      await next;
      await page.waitForFunction((m) => document.getElementById('meta').textContent !== m, meta);
      assert.equal(states(), n);
    }

    await page.click('#btn-discover');
    const toast = await waitForFlash(page, 'discover ');
    assert.match(toast.text, /^discover OK · total=0 .* · \d+ms$/);
    await page.clock.runFor(3999);
    assert.equal((await flashText(page)).hidden, false);
    await page.clock.runFor(1);
    assert.equal((await flashText(page)).hidden, true);
  });

  test('a running action keeps its button disabled across refreshes, and a second click sends nothing', TEST, async (t) => {
    // The fake web server holds the probe's request until the test lets it go.
    let arrived;
    const arrival = new Promise((resolve) => { arrived = resolve; });
    let release;
    const released = new Promise((resolve) => { release = resolve; });
    let challengeDir = null;
    const server = await startChallengeServer(() => challengeDir, () => { arrived(); return released; });
    t.after(() => { release(); return server.close(); });
    const stack = await withStack(t, {
      seed: [domainRow({ domain: 'run.test', status: 'active', not_after: inDays(45), cgp_cert_type: 'Enabled' })],
      env: { HTTP_PROXY: server.url, http_proxy: server.url },
    });
    challengeDir = path.join(stack.dir, 'challenges');
    const { page, requests } = await openDashboard(stack, t);
    const row = '#domains tr[data-domain="run.test"]';
    const test = `${row} button[data-op="test-renewal"]`;

    await page.click(test);
    await within('the probe reaching the fake web server', arrival);
    const shown = await page.$(row);
    const refreshed = page.waitForResponse(STATE(stack));
    await page.click('#btn-refresh');
    await refreshed;
    await page.waitForFunction((tr) => !tr.isConnected, shown);
    const buttons = () => page.$$eval(`${row} button`, (bs) => bs.map((b) => [b.textContent, b.disabled]));
    assert.deepEqual(await buttons(), [['…', true], ['Renew', false], ['Disable in CGP', false], ['Re-fetch', false]]);
    await page.click(test, { force: true });

    release();
    const toast = await waitForFlash(page, 'run.test · test-renewal');
    assert.match(toast.text, /^run\.test · test-renewal OK · http-01 · HTTP-01 path verified .* · \d+ms$/);
    await page.waitForFunction((sel) => document.querySelector(sel)?.textContent === 'Test', test);
    assert.deepEqual(await buttons(), [['Test', false], ['Renew', false], ['Disable in CGP', false], ['Re-fetch', false]]);
    assert.equal(requests.filter((r) => r.method() === 'POST').length, 1);
  });

  test('layout: with 60-character names the Domain column is readable, every button is on screen, nothing scrolls sideways', TEST, async (t) => {
    const names = [
      'mail-gateway.customer-relations.eu-west.example-holdings.com',
      'a'.repeat(55) + '.test', // one label longer than the column at 1280 px
      'webmail.internal-tools.branch-office-nord.example-group.test',
    ];
    for (const n of names) assert.equal(n.length, 60, n);
    // Each cell at its widest form: the longest pill, both CGP types (and so both of the
    // wider action buttons), long cut texts, four-character days, two-digit tries.
    const row = (domain, cgpType) => domainRow({
      domain, status: 'ineligible', not_after: inDays(-124), cgp_cert_type: cgpType,
      issuer: "C=US, O=Let's Encrypt, CN=R11", fingerprint: '0123456789abcdef0123456789abcdef', attempt_count: 12,
      last_error: 'order failed: the CA answered with a long message about rate limits' });
    const stack = await withStack(t, {
      seed: [row(names[0], 'Enabled'), row(names[1], 'Disabled'), row(names[2], 'Enabled'),
             row('new.demo.test', 'Disabled')],
    });
    const cases = [
      // viewport width, the Domain column's least width in characters of its own font
      [1280, 24],
      [1500, 40],
      [1920, 40],
    ];
    for (const [width, chars] of cases) {
      const { page } = await openDashboard(stack, t, { viewport: { width, height: 800 } });
      // Measured as the page first shows itself: nothing clicked, hovered or scrolled.
      const m = await within(`measuring the page at ${width} px`, page.evaluate(() => {
        const box = document.querySelector('#domains').closest('.scroll-x');
        const cells = [...document.querySelectorAll('#domains td.domain-name')];
        const font = getComputedStyle(cells[0].querySelector('b')).font;
        const ctx = document.createElement('canvas').getContext('2d');
        ctx.font = font;
        const char = ctx.measureText('x'.repeat(100)).width / 100;
        const inner = (td) => {
          const s = getComputedStyle(td);
          return td.getBoundingClientRect().width - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
        };
        // A name's lines as shown: each character's box, a new line where the top moves down.
        const lines = (b) => {
          const out = [];
          let top = null;
          const range = document.createRange();
          for (const node of [...b.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE)) {
            for (let i = 0; i < node.length; i++) {
              range.setStart(node, i);
              range.setEnd(node, i + 1);
              const y = range.getBoundingClientRect().top;
              if (top === null || y > top + 1) out.push('');
              top = y;
              out[out.length - 1] += node.data[i];
            }
          }
          return out;
        };
        return {
          sideways: document.documentElement.scrollWidth - document.documentElement.clientWidth,
          viewport: document.documentElement.clientWidth,
          box: { scrollLeft: box.scrollLeft, hidden: box.scrollWidth - box.clientWidth, right: box.getBoundingClientRect().right },
          columnChars: Math.min(...cells.map((td) => inner(td) / char)),
          names: cells.map((td) => ({ text: td.textContent, lines: lines(td.querySelector('b')) })),
          buttons: [...document.querySelectorAll('#domains button')].map((b) => {
            const r = b.getBoundingClientRect();
            return { label: b.textContent, left: r.left, right: r.right };
          }),
        };
      }));
      const at = `at ${width} px`;
      assert.equal(m.sideways, 0, `${at} the page scrolls sideways`);
      assert.deepEqual({ scrollLeft: m.box.scrollLeft, hidden: m.box.hidden }, { scrollLeft: 0, hidden: 0 },
                       `${at} the table's box hides nothing to its right`);
      assert.ok(m.columnChars >= chars - 0.01, `${at} the Domain column holds ${m.columnChars.toFixed(1)} characters`);
      assert.equal(m.buttons.length, 16);
      for (const b of m.buttons) {
        assert.ok(b.left >= 0 && b.right <= Math.min(m.viewport, m.box.right), `${at} ${b.label} at ${b.left}..${b.right}`);
      }
      // Each name whole, broken only after a dot or a hyphen, or inside a label too long for
      // the column.
      for (const { text, lines } of m.names) {
        assert.equal(lines.join(''), text);
        for (let i = 0; i + 1 < lines.length; i++) {
          const before = lines.slice(0, i + 1).join('');
          if (/[.-]$/.test(before)) continue;
          const label = /[^.-]*$/.exec(before)[0] + /^[^.-]*/.exec(text.slice(before.length))[0];
          assert.ok(label.length > m.columnChars, `${at} "${text}" breaks inside "${label}": ${JSON.stringify(lines)}`);
        }
      }
      if (width === 1280) assert.ok(m.names.find((n) => n.text === names[1]).lines.length > 1);
      fs.mkdirSync(OUT_DIR(), { recursive: true });
      await page.screenshot({ path: path.join(OUT_DIR(), `layout-${width}.png`), fullPage: true });
    }
  });
});
