// Shared helpers of the dashboard: one namespace object, window.Kestrune,
// filled by the classic scripts in the order index.html loads them
// (common.js, overview.js, tagview.js, app.js).
'use strict';

(function () {
  const K = (window.Kestrune = window.Kestrune || {});

  // --- DOM -----------------------------------------------------------------

  // Builds an element. props: className, text, title, href, dataset (object),
  // on (object of event listeners), and any other DOM property by name. Never
  // sets markup or style attributes, so the page stays within its CSP.
  K.h = function h(tag, props, ...children) {
    const el = document.createElement(tag);
    for (const [key, value] of Object.entries(props || {})) {
      if (value === undefined || value === null) continue;
      if (key === 'text') el.textContent = value;
      else if (key === 'dataset') Object.assign(el.dataset, value);
      else if (key === 'on') for (const [ev, fn] of Object.entries(value)) el.addEventListener(ev, fn);
      else el[key] = value;
    }
    for (const child of children.flat()) {
      if (child === null || child === undefined || child === false) continue;
      el.append(child instanceof Node ? child : document.createTextNode(String(child)));
    }
    return el;
  };

  // --- state in the URL ------------------------------------------------------

  // Everything that makes a view shareable lives in the hash, as a query
  // string: view, type, tag, range (a preset), from/to (a zoomed absolute
  // range), refresh, tz, filter and win (the overview's window).
  const DEFAULTS = { view: 'overview', range: '1h', refresh: '0', tz: 'utc', filter: 'all', win: '300' };
  K.PRESETS = [
    ['15m', '15 min', 900],
    ['1h', '1 h', 3600],
    ['6h', '6 h', 21600],
    ['24h', '24 h', 86400],
    ['all', 'whole buffer', null],
  ];
  K.REFRESH = [['0', 'off'], ['5', '5 s'], ['30', '30 s']];
  K.WINDOWS = [['300', '5 min'], ['3600', '1 h'], ['86400', '24 h']];

  K.readState = function readState() {
    const params = new URLSearchParams(location.hash.replace(/^#/, ''));
    const state = { ...DEFAULTS };
    for (const [key, value] of params) state[key] = value;
    if (!K.PRESETS.some(([key]) => key === state.range)) state.range = DEFAULTS.range;
    if (!K.REFRESH.some(([key]) => key === state.refresh)) state.refresh = DEFAULTS.refresh;
    if (state.tz !== 'local') state.tz = 'utc';
    if (state.filter !== 'unhealthy') state.filter = 'all';
    if (!(Number(state.win) >= 1)) state.win = DEFAULTS.win;
    if (state.view !== 'tag' || !state.tag || (state.type !== 'client' && state.type !== 'server')) {
      state.view = 'overview';
      delete state.tag;
      delete state.type;
    }
    if (!state.from || !state.to) {
      delete state.from;
      delete state.to;
    }
    return state;
  };

  K.hashFor = function hashFor(state) {
    const params = new URLSearchParams();
    for (const key of ['view', 'type', 'tag', 'range', 'from', 'to', 'refresh', 'tz', 'filter', 'win']) {
      const value = state[key];
      if (value === undefined || value === null || value === '' || value === DEFAULTS[key]) continue;
      params.set(key, value);
    }
    const text = params.toString();
    return text ? '#' + text : '#';
  };

  // Applies a change to the state by navigating; the hashchange listener in
  // app.js redraws.
  K.navigate = function navigate(patch) {
    const next = { ...K.readState(), ...patch };
    for (const key of Object.keys(patch)) if (patch[key] === undefined) delete next[key];
    const hash = K.hashFor(next);
    if (hash === (location.hash || '#')) return;
    location.hash = hash;
  };

  // --- API -------------------------------------------------------------------

  K.ApiError = class ApiError extends Error {
    constructor(status, message) {
      super(message);
      this.status = status;
    }
  };

  // GETs an API path with query parameters (undefined ones left out). The
  // URL is built on location.origin: a page opened with credentials in its
  // URL cannot fetch relative URLs. Resolves to {body, date}, date being the
  // server's clock (ms) from the Date header, or the browser's without one.
  K.api = async function api(path, params) {
    const url = new URL(path, location.origin);
    for (const [key, value] of Object.entries(params || {})) {
      if (value !== undefined && value !== null) url.searchParams.set(key, String(value));
    }
    const response = await fetch(url, { cache: 'no-store', credentials: 'same-origin' });
    const text = await response.text();
    if (!response.ok) {
      let message = text || response.statusText;
      try {
        message = JSON.parse(text).error || message;
      } catch (e) {
        // plain-text error bodies are shown as they are
      }
      throw new K.ApiError(response.status, `${response.status}: ${message}`);
    }
    const dateHeader = response.headers.get('Date');
    const date = dateHeader ? Date.parse(dateHeader) : Date.now();
    return { body: JSON.parse(text), date };
  };

  // --- time ------------------------------------------------------------------

  // RFC 3339 timestamps as the API writes them: seconds since the epoch as a
  // float (enough for drawing), or NaN.
  K.rfcToSec = function rfcToSec(text) {
    const m = /^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.(\d+))?(Z|[+-]\d\d:\d\d)$/.exec(text || '');
    if (!m) return NaN;
    const whole = Date.parse(m[1] + m[3]) / 1000;
    return whole + (m[2] ? Number('0.' + m[2]) : 0);
  };

  // The same instant moved by a whole number of seconds, keeping the
  // fraction digits exactly (so a range ends exactly on the newest record).
  K.shiftRfc = function shiftRfc(text, seconds) {
    const m = /^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(\.\d+)?(Z|[+-]\d\d:\d\d)$/.exec(text || '');
    if (!m) return text;
    const ms = Date.parse(m[1] + m[3]) + seconds * 1000;
    return new Date(ms).toISOString().replace(/\.\d+Z$/, '') + (m[2] || '') + 'Z';
  };

  // Seconds since the epoch to RFC 3339 with milliseconds, rounded down
  // (floor) or up (ceil) so that a zoomed range never loses an edge record.
  K.secToRfc = function secToRfc(sec, round) {
    const ms = round === 'ceil' ? Math.ceil(sec * 1000) : Math.floor(sec * 1000);
    return new Date(ms).toISOString();
  };

  K.zoneLabel = function zoneLabel(tz) {
    if (tz === 'utc') return 'UTC';
    const name = Intl.DateTimeFormat().resolvedOptions().timeZone || 'local';
    const offset = -new Date().getTimezoneOffset();
    const sign = offset < 0 ? '-' : '+';
    const abs = Math.abs(offset);
    return `${name} (UTC${sign}${String(Math.floor(abs / 60)).padStart(2, '0')}:${String(abs % 60).padStart(2, '0')})`;
  };

  const pad = (n, w = 2) => String(n).padStart(w, '0');

  // A time for tables and labels: "2026-12-14 01:02:03" in the chosen zone.
  K.fmtTime = function fmtTime(sec, tz, withMs) {
    if (!Number.isFinite(sec)) return '—';
    const d = new Date(sec * 1000);
    const utc = tz === 'utc';
    const parts = utc
      ? [d.getUTCFullYear(), d.getUTCMonth() + 1, d.getUTCDate(), d.getUTCHours(), d.getUTCMinutes(), d.getUTCSeconds(), d.getUTCMilliseconds()]
      : [d.getFullYear(), d.getMonth() + 1, d.getDate(), d.getHours(), d.getMinutes(), d.getSeconds(), d.getMilliseconds()];
    const text = `${parts[0]}-${pad(parts[1])}-${pad(parts[2])} ${pad(parts[3])}:${pad(parts[4])}:${pad(parts[5])}`;
    return withMs ? `${text}.${pad(parts[6], 3)}` : text;
  };

  // Converts chart x values (seconds) to the Date uPlot draws axis labels with.
  K.tzDate = function tzDate(tz) {
    return tz === 'utc' ? (sec) => uPlot.tzDate(new Date(sec * 1000), 'Etc/UTC') : (sec) => new Date(sec * 1000);
  };

  // Tick labels of a time axis in the chosen zone, 24-hour clock; the date
  // under the first tick and wherever the day changes.
  K.timeAxisValues = function timeAxisValues(tz) {
    return (u, splits, axisIdx, space, incr) => {
      let day = null;
      return splits.map((t) => {
        const text = K.fmtTime(t, tz, incr < 1);
        const date = text.slice(0, 10);
        if (incr >= 86400) return date.slice(5);
        const clock = incr < 60 ? text.slice(11) : text.slice(11, 16);
        const label = date !== day ? `${clock}\n${date}` : clock;
        day = date;
        return label;
      });
    };
  };

  K.fmtDuration = function fmtDuration(seconds) {
    if (!Number.isFinite(seconds)) return '—';
    const s = Math.abs(seconds);
    if (s < 1) return `${Math.round(s * 1000)} ms`;
    if (s < 90) return `${Math.round(s * 10) / 10} s`;
    if (s < 5400) return `${Math.round(s / 60)} min`;
    if (s < 172800) return `${Math.round(s / 360) / 10} h`;
    return `${Math.round(s / 8640) / 10} d`;
  };

  // --- numbers ---------------------------------------------------------------

  K.fmtRtt = function fmtRtt(ns) {
    if (ns === null || ns === undefined || !Number.isFinite(ns) || ns <= 0) return '—';
    if (ns < 1e3) return `${Math.round(ns)} ns`;
    if (ns < 1e6) return `${(ns / 1e3).toPrecision(3)} µs`;
    if (ns < 1e9) return `${(ns / 1e6).toPrecision(3)} ms`;
    return `${(ns / 1e9).toPrecision(3)} s`;
  };

  K.fmtCount = function fmtCount(n) {
    if (n === null || n === undefined || !Number.isFinite(n)) return '—';
    return Math.round(n).toLocaleString('en-US');
  };

  K.fmtPct = function fmtPct(part, whole) {
    if (!whole) return '—';
    const pct = (100 * part) / whole;
    if (pct === 0) return '0 %';
    if (pct < 0.01) return '<0.01 %';
    return `${pct < 10 ? pct.toFixed(2) : pct.toFixed(1)} %`;
  };

  // --- buckets and gaps --------------------------------------------------------

  const median = (values) => {
    if (values.length === 0) return NaN;
    const sorted = [...values].sort((a, b) => a - b);
    const mid = sorted.length >> 1;
    return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
  };
  K.median = median;

  // The sender's report interval in ns, estimated as the time the non-empty
  // buckets span over the records they hold. Silences must not stretch it:
  // steps between non-empty buckets longer than twice the usual one are left
  // out, then (on a second pass) steps whose empty part would itself be a
  // gap under the first estimate. Short runs of empty buckets, which come
  // from buckets narrower than the interval, count. null without records.
  K.estimateInterval = function estimateInterval(n, bucketNs) {
    const filled = [];
    for (let i = 0; i < n.length; i++) if (n[i] > 0) filled.push(i);
    if (filled.length === 0 || !(bucketNs > 0)) return null;
    if (filled.length === 1) return bucketNs / n[filled[0]];
    const steps = [];
    for (let k = 1; k < filled.length; k++) steps.push(filled[k] - filled[k - 1]);
    const usual = median(steps);
    const over = (keep) => {
      let buckets = 0;
      let records = 0;
      for (let k = 1; k < filled.length; k++) {
        if (!keep(steps[k - 1])) continue;
        buckets += steps[k - 1];
        records += n[filled[k]];
      }
      return records ? (bucketNs * buckets) / records : null;
    };
    const first = over((step) => step <= 2 * usual);
    return over((step) => step <= 2 * usual && (step - 1) * bucketNs <= 3 * first) || first;
  };

  // Splits the runs of empty buckets (n = 0) into gaps, where no report
  // arrived for longer than three report intervals, and short runs that
  // only come from buckets narrower than the interval.
  K.gapPlan = function gapPlan(n, bucketNs) {
    const intervalNs = K.estimateInterval(n, bucketNs);
    const limitNs = intervalNs === null ? 0 : 3 * intervalNs;
    const gaps = [];
    const short = [];
    for (let i = 0; i < n.length; i++) {
      if (n[i] !== 0) continue;
      let j = i;
      while (j + 1 < n.length && n[j + 1] === 0) j++;
      ((j - i + 1) * bucketNs > limitNs ? gaps : short).push([i, j]);
      i = j;
    }
    return { intervalNs, gaps, short };
  };

  // A column ready for a line: empty buckets in short runs become undefined,
  // which uPlot draws across, and those in gaps null, which break the line.
  // Values of non-empty buckets stay as they are (null there is a break too:
  // a bucket with records but no value, such as one where everything was lost).
  K.lineColumn = function lineColumn(values, n, plan) {
    const out = values.map((v, i) => (n[i] === 0 ? null : v));
    for (const [a, b] of plan.short) for (let i = a; i <= b; i++) out[i] = undefined;
    return out;
  };

  // A column ready for bars: a counter delta belongs to the interval before
  // its record, so a short run of empty buckets takes the value of the
  // bucket that follows it. Gaps and the end stay null.
  K.barColumn = function barColumn(values, n, plan) {
    const out = values.map((v, i) => (n[i] === 0 ? null : v));
    for (const [a, b] of plan.short) {
      const next = b + 1 < n.length ? out[b + 1] : null;
      for (let i = a; i <= b; i++) out[i] = next;
    }
    return out;
  };

  K.sum = function sum(values) {
    let total = 0;
    for (const v of values || []) if (typeof v === 'number') total += v;
    return total;
  };

  // --- theme ---------------------------------------------------------------------

  K.cssVar = function cssVar(name) {
    return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  };
  K.darkQuery = window.matchMedia('(prefers-color-scheme: dark)');
})();
