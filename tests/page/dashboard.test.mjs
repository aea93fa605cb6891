// The dashboard page in Debian's chromium against the real binary. Each test starts its own
// quillon, fake CLI server and store (see harness.mjs); one browser serves them all.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { launchBrowser, startStack, startChallengeServer, domainRow, logRow, inDays,
         OUT_DIR } from './harness.mjs';

const COLOURS = { green: 'rgb(44, 139, 44)', orange: 'rgb(224, 138, 0)', red: 'rgb(192, 21, 21)', grey: 'rgb(170, 170, 170)' };

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// A fresh page on the stack's dashboard, every request it makes recorded.
async function openDashboard(stack, t) {
  const context = await browser.newContext({ timezoneId: 'UTC', viewport: { width: 1500, height: 900 } });
  t.after(() => context.close());
  const page = await context.newPage();
  const requests = [];
  const errors = [];
  page.on('request', (r) => requests.push(r));
  page.on('pageerror', (e) => errors.push(e.message));
  const firstState = page.waitForResponse((r) => r.url() === stack.baseUrl + '/api/state');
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

// Each Domains row as the operator sees it.
function readRows(page) {
  return page.$$eval('#domains tr', (rows) => rows.map((tr) => {
    const cells = [...tr.children];
    const light = (cell) => {
      const dot = cell.querySelector('.light');
      return dot ? { colour: getComputedStyle(dot).backgroundColor, title: dot.title } : null;
    };
    const days = cells[7] ? cells[7].firstElementChild || cells[7] : null;
    return {
      cells: cells.map((c) => c.textContent),
      cert: cells.length > 1 ? light(cells[0]) : null,
      renew: cells.length > 1 ? light(cells[1]) : null,
      daysColour: days ? getComputedStyle(days).color : null,
      buttons: [...tr.querySelectorAll('button')].map((b) => b.textContent),
      colSpan: cells[0].colSpan,
    };
  }));
}

function flashText(page) {
  return page.$eval('#flash', (f) => ({ text: f.textContent, hidden: f.hidden, colour: getComputedStyle(f).backgroundColor }));
}

async function waitForFlash(page, prefix) {
  await page.waitForFunction((p) => {
    const f = document.getElementById('flash');
    return !f.hidden && f.textContent.startsWith(p);
  }, prefix);
  return flashText(page);
}

// The cases are independent (each has its own peers and browser context), so they run side
// by side.
describe('dashboard page', { concurrency: 4 }, () => {
  test('seeded store: lights, hover texts, cards, days colours and buttons', async (t) => {
    const stack = await withStack(t, {
      seed: [
        domainRow({ domain: 'a-due.test', status: 'active', not_after: inDays(10), cgp_cert_type: 'Enabled',
                    issuer: 'CN=Fake Intermediate', fingerprint: '0123456789abcdef0123456789abcdef' }),
        domainRow({ domain: 'b-healthy.test', status: 'active', not_after: inDays(45), cgp_cert_type: 'Enabled' }),
        domainRow({ domain: 'c-failed.test', status: 'failed', not_after: inDays(365), attempt_count: 4,
                    last_error: 'order failed: rate limited' }),
        domainRow({ domain: 'd-nodns.test', status: 'no_dns' }),
        domainRow({ domain: 'e-pending.test', status: 'pending' }),
        domainRow({ domain: 'f-expired.test', status: 'active', not_after: inDays(-3) }),
        domainRow({ domain: 'g-typeoff.test', status: 'active', not_after: inDays(60), cgp_cert_type: 'Disabled' }),
        domainRow({ domain: 'h-disabled.test', status: 'disabled', cgp_cert_type: 'Enabled' }),
        logRow({ domain: 'a-due.test', action: 'discover', detail: 'certificate found' }),
      ],
    });
    const { page, requests, errors, response } = await openDashboard(stack, t);
    assert.equal(response.status(), 200);
    assert.equal(response.headers()['content-type'], 'text/html; charset=utf-8');
    assert.equal(response.headers()['x-frame-options'], 'DENY');
    assert.equal(response.headers()['content-security-policy'], "frame-ancestors 'none'");
    assert.equal(await page.title(), 'quillon');

    const rows = Object.fromEntries((await readRows(page)).map((r) => [r.cells[2], r]));
    const notTested = 'Not tested yet — click "Test"';
    const cases = [
      // domain, cert light, its hover text, renew light, its hover text, days, days colour
      ['a-due.test', 'orange', 'Renew now — 10d until expiry', 'orange', notTested, '10', COLOURS.orange],
      ['b-healthy.test', 'green', 'Healthy · 45d until renewal due', 'orange', notTested, '45', 'rgb(34, 34, 34)'],
      ['c-failed.test', 'red', 'Renewal has failed repeatedly — investigate', 'orange', notTested, '365', 'rgb(34, 34, 34)'],
      ['d-nodns.test', 'grey', 'Ineligible (policy / DNS / IP)', 'grey', 'Ineligible — Renew would not start', '—', null],
      ['e-pending.test', 'orange', 'Awaiting first issuance', 'orange', notTested, '—', null],
      ['f-expired.test', 'red', 'Certificate has expired', 'orange', notTested, '-2', COLOURS.red],
      ['g-typeoff.test', 'green', 'Healthy · 60d until renewal due', 'orange', notTested, '60', 'rgb(34, 34, 34)'],
      ['h-disabled.test', 'grey', 'Operator-disabled', 'grey', 'Ineligible — Renew would not start', '—', null],
    ];
    for (const [domain, cert, certTitle, renew, renewTitle, days, daysColour] of cases) {
      const row = rows[domain];
      assert.ok(row, `row of ${domain}`);
      assert.deepEqual(row.cert, { colour: COLOURS[cert], title: certTitle }, domain);
      assert.deepEqual(row.renew, { colour: COLOURS[renew], title: renewTitle }, domain);
      assert.equal(row.cells[7], days, domain);
      if (daysColour) assert.equal(row.daysColour, daysColour, domain);
    }
    // The CGP type "Disabled" offers only the way back, whatever the status.
    assert.deepEqual(rows['g-typeoff.test'].buttons, ['Test', 'Renew', 'Enable in CGP', 'Re-fetch']);
    assert.deepEqual(rows['h-disabled.test'].buttons, ['Test', 'Renew', 'Enable in CGP', 'Re-fetch']);
    assert.deepEqual(rows['a-due.test'].buttons, ['Test', 'Renew', 'Disable in CGP', 'Re-fetch']);
    assert.equal(rows['a-due.test'].cells[8], '0123456789abcdef…');
    assert.equal(rows['a-due.test'].cells[4], 'Enabled');
    assert.equal(rows['d-nodns.test'].cells[4], '—');
    assert.equal(rows['c-failed.test'].cells[9], '4');
    assert.equal(rows['c-failed.test'].cells[10], 'order failed: rate limited');
    assert.match(rows['a-due.test'].cells[6], /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ$/);

    const cards = await page.$$eval('#counts .card', (cs) => cs.map((c) => c.querySelector('.label').textContent + '=' + c.querySelector('b').textContent));
    assert.deepEqual(cards, ['green=2', 'orange=2', 'red=2', 'grey=2', 'total=8', 'active=4', 'pending=1', 'failed=1',
                             'disabled=1', 'ineligible=0']);
    assert.equal(await page.textContent('#domains-count'), '(8)');
    assert.equal(await page.textContent('#log-count'), '(1)');
    assert.match(await page.textContent('#server-time'), /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ$/);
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

  test('empty store: the two placeholder rows and zero counts', async (t) => {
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

  test('names and messages with quotes and markup stay text, and the buttons reach the encoded name', async (t) => {
    const hostile = 'o\'brien"s.test';
    const payload = '<img src=x onerror="window.__pwned=1">';
    const stack = await withStack(t, {
      seed: [
        domainRow({ domain: hostile, status: 'failed', last_error: payload, cgp_cert_type: '<b>Enabled</b>' }),
        logRow({ domain: hostile, action: '<i>renew</i>', detail: payload }),
      ],
    });
    const { page, requests, errors } = await openDashboard(stack, t);
    const dialogs = [];
    page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });

    const [row] = await readRows(page);
    assert.equal(row.cells[2], hostile);
    assert.equal(row.cells[4], '<b>Enabled</b>');
    assert.equal(row.cells[10], payload);
    const log = await page.$$eval('#log tr td', (tds) => tds.map((td) => td.textContent));
    assert.deepEqual(log.slice(1), [hostile, '<i>renew</i>', payload]);
    assert.equal(await page.$$eval('img, b > b, i', (ns) => ns.length), 0);

    // Renew asks first; a refusal sends nothing.
    await page.click('#domains button:text-is("Renew")');
    assert.deepEqual(dialogs, [`Renew cert for ${hostile}? This will request from Let's Encrypt.`]);
    const stateAfter = page.waitForResponse((r) => r.url() === stack.baseUrl + '/api/state');
    await page.click('#btn-refresh');
    await stateAfter;
    assert.equal(requests.filter((r) => r.method() === 'POST').length, 0);

    // Test asks nothing and posts to the name in its URI-component form.
    const posted = page.waitForRequest((r) => r.method() === 'POST');
    await page.click('#domains button:text-is("Test")');
    const request = await posted;
    assert.equal(request.url(), new URL('/api/domain/' + encodeURIComponent(hostile) + '/test-renewal', stack.baseUrl).href);
    const toast = await page.waitForFunction(() => !document.getElementById('flash').hidden);
    assert.ok(toast);
    const { text } = await flashText(page);
    assert.ok(text.startsWith(hostile + ' · test-renewal '), text);

    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(errors, []);
    assert.ok(!requests.some((r) => new URL(r.url()).pathname === '/x'), 'the image in the text was never loaded');
  });

  test('actions: discover shows Running…, Test turns the renew light green, Disable asks and refreshes', async (t) => {
    // The probe writes its file into the stack's challenge directory, which the fake web server
    // serves; quillon reaches that server through HTTP_PROXY, set for quillon alone.
    let challengeDir = null;
    const server = await startChallengeServer(() => challengeDir);
    t.after(() => server.close());
    const stack = await withStack(t, {
      fixture: {
        domains: { 'act.test': { CertificateType: 'Enabled' } },
        server_settings: { DomainName: 'localhost' },
        faults: [{ verb: 'LISTDOMAINS', times: 1, delay_ms: 1500 }],
      },
      env: { HTTP_PROXY: server.url, http_proxy: server.url },
    });
    challengeDir = path.join(stack.dir, 'challenges');
    const { page } = await openDashboard(stack, t);

    const discovered = page.waitForResponse((r) => r.url() === stack.baseUrl + '/api/discover');
    await page.click('#btn-discover');
    // The fake delays LISTDOMAINS, so the label is read while the discovery runs.
    const running = await page.$eval('#btn-discover', (b) => [b.textContent, b.disabled]);
    assert.notEqual((await discovered).status(), 404, 'the action route answered 404');
    assert.deepEqual(running, ['Running…', true]);
    const ok = await waitForFlash(page, 'discover ');
    assert.match(ok.text, /^discover OK · total=1 .* · \d+ms$/);
    await page.waitForFunction(() => document.getElementById('btn-discover').textContent === 'Run discover');
    await page.waitForSelector('#domains tr[data-domain="act.test"]');

    const probed = page.waitForResponse((r) => r.url().endsWith('/api/domain/act.test/test-renewal'));
    await page.click('#domains tr[data-domain="act.test"] button:text-is("Test")');
    assert.notEqual((await probed).status(), 404, 'the action route answered 404');
    await page.waitForFunction(() => {
      const dot = document.querySelector('#domains tr[data-domain="act.test"] .light-renew');
      return dot && dot.dataset.light === 'green';
    });
    const [row] = (await readRows(page)).filter((r) => r.cells[2] === 'act.test');
    assert.equal(row.renew.colour, COLOURS.green);
    assert.match(row.renew.title,
      /^http-01 probed .+ \(\d+ms\): HTTP-01 path verified end-to-end via http:\/\/act\.test\/\.well-known\/acme-challenge\/quillon-probe-[0-9a-f]{32}$/);
    assert.ok(server.requests.some((u) => u.startsWith('http://act.test/.well-known/acme-challenge/quillon-probe-')));

    const dialogs = [];
    page.once('dialog', (d) => { dialogs.push(d.message()); d.accept(); });
    const disabled = page.waitForResponse((r) => r.url().endsWith('/api/domain/act.test/disable'));
    await page.click('#domains tr[data-domain="act.test"] button:text-is("Disable in CGP")');
    assert.deepEqual(dialogs, ['Set CertificateType=Disabled on CGP for act.test?']);
    assert.notEqual((await disabled).status(), 404, 'the action route answered 404');
    const toast = await waitForFlash(page, 'act.test · disable');
    assert.match(toast.text, /^act\.test · disable OK · .* · \d+ms$/);
    // The refresh that follows every action shows the new CGP type.
    await page.waitForSelector('#domains tr[data-domain="act.test"] button:text-is("Enable in CGP")');
  });

  test('effective local IPs after a discovery: configured, auto-discovered and both', async (t) => {
    const stack = await withStack(t, {
      fixture: { server_settings: { DomainName: 'localhost' } },
      config: { policy: { local_ips: ['127.0.0.1', '192.0.2.7'] } },
    });
    const { page } = await openDashboard(stack, t);
    const discovered = page.waitForResponse((r) => r.url() === stack.baseUrl + '/api/discover');
    await page.click('#btn-discover');
    assert.notEqual((await discovered).status(), 404, 'the action route answered 404');
    await waitForFlash(page, 'discover OK');
    await page.waitForFunction(() => document.querySelectorAll('#config .ip').length === 3);
    const ips = await page.$$eval('#config .ip', (ns) => ns.map((n) => n.textContent));
    assert.deepEqual(ips, ['127.0.0.1 (config + auto)', '192.0.2.7 (config)', '::1 (auto from CGP AdminDomainName)']);
  });

  test('settings: shown masked, saved unchanged, a cleared port refused, Cloudflare unticked posts null', async (t) => {
    const stack = await withStack(t, {
      config: { policy: { mode: 'deny_all_except', list: ['a.test', 'b.test'] },
                cloudflare: { api_token: 'cf-secret-token', zone_id: 'zone-1' } },
    });
    const { page, requests } = await openDashboard(stack, t);
    const loaded = page.waitForResponse((r) => r.url() === stack.baseUrl + '/api/config');
    await page.click('#btn-settings');
    await loaded;
    await page.waitForSelector('#settings-status', { state: 'attached' });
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

    const save = async () => {
      const posted = page.waitForResponse((r) => r.url() === stack.baseUrl + '/api/config' && r.request().method() === 'POST');
      await page.click('#settings button:text-matches("^Save to ")');
      const response = await posted;
      return { response, body: JSON.parse(response.request().postData()) };
    };
    const status = () => page.$eval('#settings-status', (s) => ({ text: s.textContent, colour: getComputedStyle(s).color }));

    // Unchanged: the file is written with the running secrets back in place.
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
    const written = fs.readFileSync(path.join(stack.dir, 'quillon.toml'), 'utf8');
    assert.match(written, /^mode = "deny_all_except"$/m);
    assert.match(written, /^admin_pass = "secret"$/m);
    assert.match(written, /^api_token = "cf-secret-token"$/m);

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
    assert.doesNotMatch(fs.readFileSync(path.join(stack.dir, 'quillon.toml'), 'utf8'), /\[cloudflare\]/);
    for (const r of requests) assert.ok(r.url().startsWith(stack.baseUrl + '/'), `request to ${r.url()}`);
  });

  test('a refresh while the server is down says so and keeps the page', async (t) => {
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
});
