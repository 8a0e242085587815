// The overview: every tag of both types in one table, unhealthy first.
'use strict';

(function () {
  const K = window.Kestrune;
  const { h } = K;

  const CLIENT_ERRORS = ['send_error', 'recv_error', 'icmp_port_unreachable', 'icmp_host_unreachable', 'icmp_network_unreachable'];
  const SERVER_ERRORS = ['invalid_key', 'decode_error', 'recv_error', 'send_error'];

  // Why a tag needs attention, judged against the server's clock (`now`, ms):
  // silent for longer than three report intervals (or the whole window when
  // the interval is unknown), loss in the window, errors in the window, or a
  // sender that said goodbye with a final report. Returns the reasons, most
  // severe first, and a rank to sort by (0 = healthy).
  K.health = function health(type, entry, now, windowSecs) {
    const reasons = [];
    let rank = 0;
    const lastInsert = Date.parse(entry.last_insert);
    const ageMs = now - lastInsert;
    const limitMs = entry.interval_ns ? (3 * entry.interval_ns) / 1e6 : windowSecs * 1000;
    const w = entry.window || {};
    if (ageMs > limitMs) {
      reasons.push(`silent ${K.fmtDuration(ageMs / 1000)}`);
      rank = Math.max(rank, 3);
    } else if (entry.latest && entry.latest.event === 'final') {
      reasons.push('stopped (final report)');
      rank = Math.max(rank, 2);
    }
    if (type === 'client' && w.lost > 0) {
      reasons.push(`loss ${K.fmtPct(w.lost, w.sent)}`);
      rank = Math.max(rank, 2);
    }
    const errors = K.sum((type === 'client' ? CLIENT_ERRORS : SERVER_ERRORS).map((k) => w[k]));
    if (errors > 0) {
      reasons.push(`${K.fmtCount(errors)} error${errors === 1 ? '' : 's'}`);
      rank = Math.max(rank, 1);
    }
    return { rank, reasons, ageMs, errors };
  };

  // The overview's trend line. Its buckets (a thirtieth of the window) may
  // be narrower than the report interval: a run of empty buckets breaks the
  // line only when it lasts longer than three report intervals.
  function sparkline(el, values, windowSecs, intervalNs) {
    const ys = values.map((v) => (v === null || v === undefined ? null : v));
    if (!ys.some((v) => v !== null)) {
      el.append(h('span', { className: 'muted', text: 'no data' }));
      return null;
    }
    const bucketNs = (windowSecs * 1e9) / Math.max(1, ys.length);
    const n = ys.map((v) => (v === null ? 0 : 1));
    const plan = { short: [], gaps: [] };
    for (let i = 0; i < n.length; i++) {
      if (n[i]) continue;
      let j = i;
      while (j + 1 < n.length && !n[j + 1]) j++;
      const inside = i > 0 && j + 1 < n.length;
      (inside && intervalNs && (j - i + 1) * bucketNs <= 3 * intervalNs ? plan.short : plan.gaps).push([i, j]);
      i = j;
    }
    const line = K.lineColumn(ys, n, plan);
    const xs = ys.map((_, i) => i);
    return new uPlot(
      {
        width: 120,
        height: 28,
        pxAlign: false,
        cursor: { show: false },
        select: { show: false },
        legend: { show: false },
        // Headroom below the lowest value, so that the jitter of a steady
        // line stays small and a real change stands out.
        scales: { x: { time: false }, y: { range: (u, lo, hi) => [lo > 0 ? lo / 2 : 0, hi > 0 ? hi * 1.1 : 1] } },
        axes: [{ show: false }, { show: false }],
        series: [{}, { stroke: K.cssVar('--spark'), width: 1.5, spanGaps: false, points: { show: false } }],
      },
      [xs, line],
      el,
    );
  }

  K.OverviewView = class OverviewView {
    constructor(root) {
      this.root = root;
      this.charts = [];
      this.filterButtons = {};
      const filters = h('div', { className: 'segmented', role: 'group', ariaLabel: 'Filter' },
        ...[['all', 'All'], ['unhealthy', 'Unhealthy']].map(([key, label]) => {
          const button = h('button', { type: 'button', text: label, dataset: { filter: key }, on: { click: () => K.navigate({ filter: key }) } });
          this.filterButtons[key] = button;
          return button;
        }));
      this.windowSelect = h('select', { id: 'window', on: { change: () => K.navigate({ win: this.windowSelect.value }) } },
        ...K.WINDOWS.map(([value, label]) => h('option', { value, text: label })));
      this.summary = h('span', { className: 'muted', id: 'overview-summary' });
      this.body = h('tbody');
      this.table = h('table', { className: 'tags', id: 'tags' },
        h('thead', null, h('tr', null,
          ...[
            ['Status', ''], ['Tag', ''], ['Last seen', 'Time since the last report reached the collector (collector clock)'],
            ['Records', 'Records in the window'], ['Loss', 'Lost / sent over the window'],
            ['p50 now', 'Median RTT of the newest report'], ['p99 now', '99th percentile RTT of the newest report'],
            ['Reord.', 'Reordered packets in the window'], ['Dup.', 'Duplicated packets in the window'],
            ['Errors', 'Send, receive and ICMP errors (clients), invalid keys, decode, receive and send errors (servers) in the window'],
            ['Trend', 'Median RTT (clients) or packets received (servers) over the window'],
          ].map(([label, title]) => h('th', { text: label, title: title || undefined })))),
        this.body);
      this.empty = h('p', { className: 'empty', hidden: true });
      root.append(
        h('div', { className: 'toolbar' }, filters, h('label', null, 'Window ', this.windowSelect), this.summary),
        this.table,
        this.empty,
      );
    }

    destroy() {
      this.clearCharts();
    }

    clearCharts() {
      for (const chart of this.charts) chart.destroy();
      this.charts = [];
    }

    async load(state) {
      this.state = state;
      for (const [key, button] of Object.entries(this.filterButtons)) button.classList.toggle('active', key === state.filter);
      this.windowSelect.value = state.win;
      const [clients, servers] = await Promise.all(
        ['client', 'server'].map((type) => K.api('/api/v1/overview', { type, window: state.win })),
      );
      if (this.destroyed) return;
      this.draw(state, [['client', clients], ['server', servers]]);
    }

    draw(state, answers) {
      const rows = [];
      for (const [type, { body, date }] of answers) {
        for (const entry of body.tags || []) {
          rows.push({ type, entry, health: K.health(type, entry, date, body.window_secs) });
        }
      }
      rows.sort((a, b) => b.health.rank - a.health.rank || a.type.localeCompare(b.type) || (a.entry.tag < b.entry.tag ? -1 : a.entry.tag > b.entry.tag ? 1 : 0));
      const unhealthy = rows.filter((r) => r.health.rank > 0).length;
      const shown = state.filter === 'unhealthy' ? rows.filter((r) => r.health.rank > 0) : rows;
      this.summary.textContent = `${rows.length} tag${rows.length === 1 ? '' : 's'}, ${unhealthy} unhealthy`;

      this.clearCharts();
      this.body.replaceChildren();
      for (const row of shown) this.body.append(this.row(state, row));
      this.table.hidden = shown.length === 0;
      this.empty.hidden = shown.length !== 0;
      this.empty.textContent = rows.length === 0
        ? 'No tags yet: no probe has reported to this collector.'
        : 'Every tag is healthy.';
    }

    row(state, { type, entry, health }) {
      const w = entry.window || {};
      const latest = entry.latest || {};
      const client = type === 'client';
      const href = K.hashFor({ ...state, view: 'tag', type, tag: entry.tag, from: undefined, to: undefined });
      const dash = '—';
      const spark = h('td', { className: 'spark' });
      const tr = h('tr', {
        className: health.rank > 0 ? 'bad' : 'ok',
        dataset: { tag: entry.tag, type, health: health.rank > 0 ? 'bad' : 'ok' },
        title: 'Open the tag view',
        on: { click: (ev) => { if (!ev.target.closest('a')) location.hash = href; } },
      },
      h('td', { className: 'status' },
        h('span', { className: 'dot' }),
        h('span', { text: health.reasons.length ? health.reasons.join(', ') : 'ok' })),
      h('td', { className: 'tag' }, h('a', { href, text: entry.tag }), ' ', h('span', { className: `badge ${type}`, text: type })),
      h('td', { text: `${K.fmtDuration(health.ageMs / 1000)} ago`, title: `${K.fmtTime(Date.parse(entry.last_insert) / 1000, state.tz)} ${K.zoneLabel(state.tz)}` }),
      h('td', { className: 'num', text: K.fmtCount(entry.window_records) }),
      h('td', { className: 'num', text: client ? K.fmtPct(w.lost, w.sent) : dash }),
      h('td', { className: 'num', text: client ? K.fmtRtt(latest.rtt_p50_ns) : dash }),
      h('td', { className: 'num', text: client ? K.fmtRtt(latest.rtt_p99_ns) : dash }),
      h('td', { className: 'num', text: client ? K.fmtCount(w.reordered) : dash }),
      h('td', { className: 'num', text: client ? K.fmtCount(w.duplicated) : dash }),
      h('td', { className: 'num', text: K.fmtCount(health.errors) }),
      spark);
      const chart = sparkline(spark, entry.sparkline || [], state.win, entry.interval_ns);
      if (chart) this.charts.push(chart);
      return tr;
    }
  };
})();
