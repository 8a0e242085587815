// Drives the dashboard page of the real kestrune binary in Chromium: the
// overview, the tag view with a planted gap, restart and loss, zoom across an
// auto-refresh, the empty state, and what the page must never do (console
// errors, CSP violations, failed API calls).
//
//   node dashboard.test.mjs <kestrune> <kestrune-loadgen> <screenshot dir>
//
// Needs Debian's chromium at /usr/bin/chromium and the pinned playwright-core
// installed beside this file by `npm ci`; runs offline.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';

import { chromium } from 'playwright-core';

const [binary, loadgen, screenshotDir] = process.argv.slice(2);
if (!binary || !loadgen || !screenshotDir) {
  console.error('usage: node dashboard.test.mjs <kestrune> <kestrune-loadgen> <screenshot dir>');
  process.exit(2);
}

const SENDER_SECRET = 'ui-sender-secret';
const READER_SECRET = 'ui-reader-secret';
const CHROMIUM = '/usr/bin/chromium';
const VIEWPORT = { width: 1400, height: 640 };

// The planted client tags. `gappy` reports every 20 s with one silence of
// 10 minutes, a sender restart and a loss burst early on (outside the
// overview's 5-minute window, so the tag itself counts as healthy); `lossy`
// loses packets in its newest reports.
const GAPPY = 'ui-gappy';
const LOSSY = 'ui-lossy';
const STEP_S = 20;
const GAP_AFTER = 40; // reports before the silence
const GAP_REPORTS = 30; // reports that never came (10 minutes)
const RESTART_AT = 90; // the first report of a new process
const REPORTS = 110;
const LOSS_AT = [8, 9, 10]; // report 9 lost everything
const LOAD_CLIENTS = 3;
const LOAD_SERVERS = 2;

const since = (t0) => `${Date.now() - t0} ms`;

// --- the server under test ------------------------------------------------------

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

let child;
let output = '';
let base;
let workDir;
let browser;
let context;
let page;
let planted; // timestamps (seconds) of the planted events
const problems = []; // console errors, page errors, CSP violations, failed API calls

function waitForOutput(needle, timeoutMs) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => done(new Error(`no "${needle}" within ${timeoutMs} ms; output:\n${output}`)), timeoutMs);
    const check = () => output.includes(needle) && done();
    const exited = (code) => done(new Error(`kestrune exited (${code}) before "${needle}"; output:\n${output}`));
    function done(error) {
      clearTimeout(timer);
      child.stdout.off('data', check);
      child.off('exit', exited);
      error ? reject(error) : resolve();
    }
    child.stdout.on('data', check);
    child.once('exit', exited);
    check();
  });
}

const basic = (user, secret) => 'Basic ' + Buffer.from(`${user}:${secret}`).toString('base64');

async function collect(record) {
  const response = await fetch(`${base}/api/v1/collect`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: basic('pingrove', SENDER_SECRET) },
    body: JSON.stringify(record),
  });
  assert.equal(response.status, 202, `collect ${record.tag}: ${await response.text()}`);
}

async function query(path) {
  const response = await fetch(`${base}${path}`, { headers: { Authorization: basic('caudrel', READER_SECRET) } });
  assert.equal(response.status, 200, `${path}: ${response.status}`);
  return response.json();
}

// One client report with cumulative counters: `sent` packets per report,
// `lost` of them lost in this one.
function clientReport(tag, atMs, uptimeMs, totals, sent, lost) {
  totals.sent += sent;
  totals.lost += lost;
  totals.received += sent - lost;
  const rtt = lost === sent ? 0 : 20_000_000 + (atMs % 7) * 100_000;
  return {
    tag,
    timestamp: new Date(atMs).toISOString(),
    event: 'stats',
    uptime_ms: uptimeMs,
    sent: totals.sent,
    received: totals.received,
    rtt_avg_ns: rtt && rtt + 500_000,
    rtt_min_ns: rtt && rtt - 2_000_000,
    rtt_max_ns: rtt && rtt + 9_000_000,
    rtt_p50_ns: rtt,
    rtt_p90_ns: rtt && rtt + 2_000_000,
    rtt_p95_ns: rtt && rtt + 3_000_000,
    rtt_p99_ns: rtt && rtt + 6_000_000,
    lost: totals.lost,
    reordered: 0, duplicated: 0, too_low: 0, too_high: 0, send_error: 0, recv_error: 0,
    icmp_port_unreachable: 0, icmp_host_unreachable: 0, icmp_network_unreachable: 0,
  };
}

async function plant() {
  const end = Date.now();
  // gappy: newest report now, one every STEP_S seconds before it.
  const start = end - (REPORTS - 1) * STEP_S * 1000;
  let totals = { sent: 0, received: 0, lost: 0 };
  let uptime = 0;
  const at = (i) => start + i * STEP_S * 1000;
  for (let i = 0; i < REPORTS; i++) {
    if (i >= GAP_AFTER && i < GAP_AFTER + GAP_REPORTS) continue;
    if (i === RESTART_AT) {
      uptime = 0;
      totals = { sent: 0, received: 0, lost: 0 };
    }
    uptime += STEP_S * 1000;
    const lost = !LOSS_AT.includes(i) ? 0 : i === 9 ? 100 : 7;
    await collect(clientReport(GAPPY, at(i), uptime, totals, 100, lost));
  }
  // lossy: a minute of reports every 5 s, the last few losing packets.
  const lossyTotals = { sent: 0, received: 0, lost: 0 };
  for (let i = 0; i < 12; i++) {
    await collect(clientReport(LOSSY, end - (11 - i) * 5000, (i + 1) * 5000, lossyTotals, 50, i >= 9 ? 3 : 0));
  }
  return {
    gapFrom: at(GAP_AFTER - 1) / 1000,
    gapTo: at(GAP_AFTER + GAP_REPORTS) / 1000,
    restart: at(RESTART_AT) / 1000,
    fullLoss: at(9) / 1000,
  };
}

before(async () => {
  const port = await freePort();
  base = `http://127.0.0.1:${port}`;
  workDir = mkdtempSync(join(tmpdir(), 'kestrune-ui-'));
  const config = join(workDir, 'kestrune.json');
  writeFileSync(config, JSON.stringify({
    network: { listen_address: '127.0.0.1', port },
    auth: { pingrove_secret: SENDER_SECRET, caudrel_secret: READER_SECRET },
  }));
  child = spawn(binary, ['--log-format', 'json', '--config', config], { stdio: ['ignore', 'pipe', 'pipe'] });
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  await waitForOutput('Starting server on', 20000);

  // Load-generated tags first (one connection keeps each sender's reports
  // in order), then the planted ones, so those are the freshest.
  const t0 = Date.now();
  await promisify(execFile)(loadgen, [
    '--url', base, '--user', `pingrove:${SENDER_SECRET}`, '--clients', String(LOAD_CLIENTS),
    '--servers', String(LOAD_SERVERS), '--tag-prefix', 'ui-load', '--per-sender', '120', '--interval', '1s',
    '--connections', '1', '--restart-every', '0',
  ], { timeout: 60000 });
  planted = await plant();
  console.log(`# filled in ${since(t0)}`);

  mkdirSync(screenshotDir, { recursive: true });
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  console.log(`# browser ${browser.version()}`);
  context = await browser.newContext({
    viewport: VIEWPORT,
    colorScheme: 'light',
    httpCredentials: { username: 'caudrel', password: READER_SECRET },
  });
  page = await context.newPage();
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  page.on('console', (m) => { if (m.type() === 'error' || m.type() === 'warning') problems.push(`console ${m.type()}: ${m.text()}`); });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('requestfailed', (r) => problems.push(`request failed: ${r.url()} ${r.failure()?.errorText}`));
  page.on('response', (r) => {
    // The login at /ui/ is answered by the browser; after it no page or API
    // request may end in a refusal or an error.
    if (r.status() >= 400 && !(r.status() === 401 && new URL(r.url()).pathname === '/ui/')) {
      problems.push(`HTTP ${r.status()}: ${r.url()}`);
    }
  });
});

after(async () => {
  await browser?.close();
  if (child && child.exitCode === null) {
    const exited = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    assert.equal(await exited, 0, `kestrune did not stop cleanly; output:\n${output}`);
  }
  if (workDir) rmSync(workDir, { recursive: true, force: true });
});

// --- helpers ---------------------------------------------------------------------

function assertNoProblems() {
  assert.deepEqual(problems.splice(0), []);
}

async function open(hash) {
  const before = await page.evaluate(() => Number(document.body?.dataset.refreshed || 0)).catch(() => 0);
  if (new URL(page.url() === 'about:blank' ? base : page.url()).pathname === '/ui/') {
    await page.evaluate((h) => { location.hash = h; }, hash);
    await page.waitForFunction((n) => Number(document.body.dataset.refreshed) > n, before);
  } else {
    await page.goto(`${base}/ui/${hash}`);
    await page.waitForSelector("body[data-ready='1']");
  }
  assert.equal(await page.locator('#banner').isHidden(), true, await page.locator('#banner').textContent());
}

// Clicks something that changes the view and waits for the page's next draw.
async function clickAndWait(locator) {
  const before = await page.evaluate(() => Number(document.body.dataset.refreshed));
  await locator.click();
  await page.waitForFunction((n) => Number(document.body.dataset.refreshed) > n, before);
}

const chartData = () => page.evaluate(() => {
  const [main] = window.Kestrune.currentView.charts;
  const el = document.getElementById('chart-main');
  return {
    xs: main.data[0],
    median: main.data[1].map((v) => (v === undefined ? 'undefined' : v)),
    plotWidth: main.over.clientWidth,
    ...el.dataset,
  };
});

const sum = (values) => values.reduce((a, b) => a + b, 0);

const bucketOf = (xs, t) => {
  let i = 0;
  while (i + 1 < xs.length && xs[i + 1] <= t) i++;
  return i;
};

// --- tests -----------------------------------------------------------------------

test('without credentials the page is refused with the reader realm', async () => {
  const response = await fetch(`${base}/ui/`);
  assert.equal(response.status, 401);
  assert.equal(response.headers.get('www-authenticate'), 'Basic realm="kestrune"');
});

test('the overview lists every tag, unhealthy first', async () => {
  await open('');
  const firstDraw = await page.evaluate(() => document.body.dataset.firstDrawMs);
  console.log(`# first draw of the page: ${firstDraw} ms after navigation start`);
  const rows = await page.locator('#tags tbody tr').evaluateAll((trs) =>
    trs.map((tr) => ({ tag: tr.dataset.tag, type: tr.dataset.type, health: tr.dataset.health, status: tr.cells[0].textContent })));
  const expected = [GAPPY, LOSSY,
    ...Array.from({ length: LOAD_CLIENTS }, (_, i) => `client ui-load-client-00${i}`),
    ...Array.from({ length: LOAD_SERVERS }, (_, i) => `server ui-load-server-00${i}`)];
  const listed = rows.map((r) => (r.tag.startsWith('ui-load') ? `${r.type} ${r.tag}` : r.tag));
  assert.deepEqual([...listed].sort(), [...expected].sort());

  const health = Object.fromEntries(rows.map((r) => [r.tag, r]));
  assert.equal(health[LOSSY].health, 'bad');
  assert.match(health[LOSSY].status, /^loss 1\.64 %$/); // 9 of 550 packets sent over the window
  assert.equal(health[GAPPY].health, 'ok', health[GAPPY].status);
  const lastBad = rows.map((r) => r.health).lastIndexOf('bad');
  const firstOk = rows.map((r) => r.health).indexOf('ok');
  assert.ok(lastBad < firstOk, `unhealthy rows first: ${JSON.stringify(rows)}`);

  await clickAndWait(page.locator('[data-filter="unhealthy"]'));
  assert.match(await page.evaluate(() => location.hash), /filter=unhealthy/);
  const filtered = await page.locator('#tags tbody tr').evaluateAll((trs) => trs.map((tr) => tr.dataset.health));
  assert.deepEqual(filtered, rows.filter((r) => r.health === 'bad').map(() => 'bad'));
  await clickAndWait(page.locator('[data-filter="all"]'));
  await page.screenshot({ path: join(screenshotDir, 'overview.png'), fullPage: true });
  assertNoProblems();
});

test('the tag view draws one point per bucket, the gap, the restart and the loss', async () => {
  await clickAndWait(page.locator(`#tags tr[data-tag="${GAPPY}"]`));
  assert.equal(await page.locator('#chart-main').getAttribute('data-points') !== null, true);
  await open(`#view=tag&type=client&tag=${GAPPY}&range=all`);
  const chart = await chartData();

  // Points: what the server bucketed for the chart's width, all of it drawn.
  const series = await query(`/api/v1/series?type=client&tag=${GAPPY}&points=${chart.plotWidth}`);
  assert.ok(series.buckets <= chart.plotWidth);
  assert.equal(chart.xs.length, series.buckets);
  assert.equal(sum(series.columns.n), REPORTS - GAP_REPORTS);

  // Buckets (~3 s) are much narrower than the reports (20 s): only the
  // 10-minute silence is a gap, as one null run; the empty buckets between
  // reports are drawn across.
  const spans = chart.gaps.split(' ').filter(Boolean).map((s) => s.split('..').map(Number));
  assert.equal(spans.length, 1, chart.gaps);
  const [gapStart, gapEnd] = spans[0];
  assert.ok(gapStart > planted.gapFrom && gapStart < planted.gapFrom + STEP_S, `${gapStart} vs ${planted.gapFrom}`);
  assert.ok(gapEnd > planted.gapTo - STEP_S && gapEnd <= planted.gapTo + 0.001, `${gapEnd} vs ${planted.gapTo}`);
  const inGap = chart.median.slice(bucketOf(chart.xs, planted.gapFrom) + 1, bucketOf(chart.xs, planted.gapTo));
  assert.ok(inGap.length > 100 && inGap.every((v) => v === null), 'the silence is a null run');
  const outside = chart.median.filter((v, i) => (chart.xs[i] < planted.gapFrom || chart.xs[i] > planted.gapTo) && v === null);
  assert.deepEqual(outside, [chart.median[bucketOf(chart.xs, planted.fullLoss)]], 'only the all-lost report breaks the line');

  // Markers: one restart, at the first report of the new process; the loss
  // events from the changes query, the all-lost report among them.
  const restarts = chart.restarts.split(' ').filter(Boolean).map(Number);
  assert.equal(restarts.length, 1);
  assert.equal(bucketOf(chart.xs, restarts[0]), bucketOf(chart.xs, planted.restart));
  assert.equal(chart.lossEvents, String(LOSS_AT.length));
  const kinds = await page.locator('#events li[data-kind]').evaluateAll((lis) => lis.map((li) => li.dataset.kind).sort());
  assert.deepEqual(kinds, ['gap', 'loss', 'loss', 'loss', 'restart']);
  assert.equal(await page.locator('#totals').evaluate((dl) => dl.textContent.includes('Lost114')), true);

  // The download link asks the range endpoint for exactly the shown records.
  const href = new URL(await page.locator('#download').getAttribute('href'));
  assert.equal(href.origin, base);
  assert.equal(href.pathname, '/api/v1/range');
  assert.equal(href.searchParams.get('limit'), String(REPORTS - GAP_REPORTS));
  const downloaded = await query(href.pathname + href.search);
  assert.equal(downloaded.records.length, REPORTS - GAP_REPORTS);

  await page.screenshot({ path: join(screenshotDir, 'tag.png'), fullPage: true });
  assertNoProblems();
});

test('a zoomed range survives auto-refresh', async () => {
  await open(`#view=tag&type=client&tag=${GAPPY}&range=all&refresh=5`);
  const box = await page.locator('#chart-main .u-over').boundingBox();
  await page.mouse.move(box.x + box.width * 0.55, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.85, box.y + box.height / 2, { steps: 6 });
  await page.mouse.up();
  await page.waitForFunction(() => /from=.*to=/.test(location.hash));
  const params = await page.evaluate(() => Object.fromEntries(new URLSearchParams(location.hash.slice(1))));
  assert.equal(params.refresh, '5');
  await page.waitForFunction((from) => document.getElementById('chart-main').dataset.from.startsWith(from.slice(0, 19)), params.from);
  const zoomed = await chartData();

  // The next series request can only come from the timer; once it is
  // drawn, the range must be the zoomed one still.
  const request = await page.waitForRequest((r) => r.url().includes('/api/v1/series'), { timeout: 20000 });
  const drawn = await page.evaluate(() => Number(document.body.dataset.refreshed));
  await page.waitForFunction((n) => Number(document.body.dataset.refreshed) > n, drawn, { timeout: 20000 });
  const refreshed = await chartData();
  const asked = new URL(request.url()).searchParams;
  assert.equal(asked.get('from'), params.from);
  assert.equal(asked.get('to'), params.to);
  assert.equal(refreshed.from, zoomed.from);
  assert.equal(refreshed.to, zoomed.to);
  assert.equal(refreshed.xs.length, zoomed.xs.length);
  assert.ok(refreshed.xs[0] >= Date.parse(params.from) / 1000 - 1);
  assert.equal(await page.evaluate(() => location.hash.includes('from=')), true);
  assert.equal(await page.locator('#reset-zoom').isVisible(), true);
  assertNoProblems();
});

test('an unknown tag shows the empty state', async () => {
  await open('#view=tag&type=client&tag=no-such-tag');
  assert.equal(await page.locator('#empty').isVisible(), true);
  assert.match(await page.locator('#empty').textContent(), /No records for client tag “no-such-tag”/);
  assert.equal(await page.locator('.tag-content').isHidden(), true);
  assertNoProblems();
});

test('the gap rule follows the report interval, not the bucket width', async () => {
  // [records per bucket, bucket ns] -> [interval ns, gap runs]
  const cases = [
    // Buckets of 0.7 s, reports every second: empty buckets are no gaps.
    [[1, 1, 0, 1, 1, 1, 0, 1, 1, 0, 1, 1, 1, 0, 1], 7e8, 1e9, []],
    // Buckets of 10 s holding five reports each, one empty bucket: a gap.
    [[5, 5, 5, 0, 5, 5], 1e10, 2e9, [[3, 3]]],
    // Sparse reports (one every four buckets) with one long silence.
    [[1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1], 1e9, 4e9, [[9, 23]]],
  ];
  for (const [n, bucketNs, interval, gaps] of cases) {
    const plan = await page.evaluate(([n, b]) => window.Kestrune.gapPlan(n, b), [n, bucketNs]);
    assert.ok(Math.abs(plan.intervalNs - interval) / interval < 0.05, `${JSON.stringify(n)}: ${plan.intervalNs}`);
    assert.deepEqual(plan.gaps, gaps, JSON.stringify(n));
  }
});

