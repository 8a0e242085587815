// The tag view: RTT "smoke" and loss (clients) or packet rates (servers),
// a second chart of error counters with a synchronised cursor, window totals,
// restart and loss markers, presets, drag-to-zoom and a JSON download.
'use strict';

(function () {
  const K = window.Kestrune;
  const { h } = K;

  const DOWNLOAD_CAP = 100000;
  const CHANGES_LIMIT = 1000;
  const LOSS_LISTED = 20;
  // Room the y axes take beside the plot (sizes and labels set in the
  // options below); before a chart exists, the request asks for one point
  // per pixel of what is left.
  const AXES_WIDTH = 180;

  const CLIENT_TOTALS = [
    ['sent', 'Sent'], ['received', 'Received'], ['lost', 'Lost'], ['reordered', 'Reordered'],
    ['duplicated', 'Duplicated'], ['send_error', 'Send errors'], ['recv_error', 'Receive errors'],
    ['icmp_port_unreachable', 'ICMP port unreach.'], ['icmp_host_unreachable', 'ICMP host unreach.'],
    ['icmp_network_unreachable', 'ICMP network unreach.'],
  ];
  const SERVER_TOTALS = [
    ['packets_received', 'Packets received'], ['packets_sent', 'Packets sent'], ['invalid_key', 'Invalid keys'],
    ['decode_error', 'Decode errors'], ['recv_error', 'Receive errors'], ['send_error', 'Send errors'],
  ];

  const colours = () => ({
    fg: K.cssVar('--fg'),
    muted: K.cssVar('--muted'),
    grid: K.cssVar('--grid'),
    median: K.cssVar('--median'),
    smokeInner: K.cssVar('--smoke-inner'),
    smokeOuter: K.cssVar('--smoke-outer'),
    smokeEdge: K.cssVar('--smoke-edge'),
    loss: K.cssVar('--loss'),
    fullLoss: K.cssVar('--full-loss'),
    lossMark: K.cssVar('--loss-mark'),
    gap: K.cssVar('--gap'),
    restart: K.cssVar('--restart'),
    c1: K.cssVar('--c1'), c2: K.cssVar('--c2'), c3: K.cssVar('--c3'), c4: K.cssVar('--c4'), c5: K.cssVar('--c5'),
  });

  // Counters per bucket: whole numbers from 0, at least up to 1.
  const countScale = { y: { range: (u, lo, hi) => [0, Math.max(1, Math.ceil(hi * 1.1))] } };
  const countTicks = (u, ticks) => ticks.map((v) => (Number.isInteger(v) ? K.fmtCount(v) : ''));

  const niceCeil = (v) => {
    for (const step of [1, 2, 5, 10, 20, 50, 100]) if (v <= step) return step;
    return 100;
  };

  K.TagView = class TagView {
    constructor(root, state) {
      this.root = root;
      this.type = state.type;
      this.tag = state.tag;
      this.charts = [];
      this.presetButtons = {};

      const presets = h('div', { className: 'segmented', role: 'group', ariaLabel: 'Time range' },
        ...K.PRESETS.map(([key, label]) => {
          const button = h('button', {
            type: 'button', text: label, dataset: { range: key },
            title: key === 'all' ? 'Every record in the buffer' : `The last ${label} before the newest record of this tag`,
            on: { click: () => K.navigate({ range: key, from: undefined, to: undefined }) },
          });
          this.presetButtons[key] = button;
          return button;
        }));
      this.resetButton = h('button', { type: 'button', id: 'reset-zoom', text: 'Reset zoom', hidden: true,
        on: { click: () => K.navigate({ from: undefined, to: undefined }) } });
      this.download = h('a', { id: 'download', className: 'button', text: 'Download JSON' });
      this.rangeLabel = h('div', { className: 'range-label', id: 'range-label' });
      this.info = h('div', { className: 'muted', id: 'series-info' });
      this.empty = h('p', { className: 'empty', id: 'empty', hidden: true });
      this.totals = h('dl', { className: 'totals', id: 'totals' });
      this.mainChart = h('div', { className: 'chart', id: 'chart-main' });
      this.errorChart = h('div', { className: 'chart', id: 'chart-errors' });
      this.mainTitle = h('h3', null);
      this.errorTitle = h('h3', null);
      this.events = h('ul', { className: 'events', id: 'events' });
      this.content = h('div', { className: 'tag-content' },
        h('section', null, this.mainTitle, this.mainChart),
        h('section', null, this.errorTitle, this.errorChart),
        h('section', null, h('h3', { text: 'Totals over the shown range' }), this.totals),
        h('section', null, h('h3', { text: 'Events' }), this.events));

      root.append(
        h('div', { className: 'tag-head' },
          h('h2', null, h('span', { className: `badge ${this.type}`, text: this.type }), ' ', this.tag),
          this.info),
        h('div', { className: 'toolbar' }, presets, this.resetButton, this.download, h('span', { className: 'hint', text: 'Drag across a chart to zoom.' })),
        this.rangeLabel,
        this.empty,
        this.content);
    }

    destroy() {
      this.destroyed = true;
      this.clearCharts();
    }

    clearCharts() {
      for (const chart of this.charts) chart.destroy();
      this.charts = [];
      this.mainChart.replaceChildren();
      this.errorChart.replaceChildren();
      this.chartKey = null;
    }

    // Redraws with new colours or a new time zone.
    rebuild() {
      if (this.last) {
        this.clearCharts();
        this.draw(this.last.state, this.last.series, this.last.changes);
      }
    }

    resize() {
      const width = this.chartWidth();
      for (const chart of this.charts) chart.setSize({ width, height: chart.height });
    }

    chartWidth() {
      return Math.max(300, this.content.clientWidth || this.root.clientWidth || 800);
    }

    // One point per pixel of the plot area: the drawn area once a chart
    // exists, the width less the axes before.
    points() {
      const chart = this.charts[0];
      const px = chart ? chart.over.clientWidth : this.chartWidth() - AXES_WIDTH;
      return Math.max(1, Math.min(4000, Math.floor(px)));
    }

    async load(state) {
      const { type, tag } = this;
      let from;
      let to;
      if (state.from && state.to) {
        from = state.from;
        to = state.to;
      } else if (state.range !== 'all') {
        // Presets count back from the tag's newest record, not the browser's
        // clock: sender clocks may be anywhere.
        const latest = await K.api('/api/v1/latest', { type, tag, limit: 1 });
        if (this.destroyed) return;
        const newest = latest.body.metadata && latest.body.metadata.newest_timestamp;
        if (!newest) {
          this.showEmpty(state, null);
          return;
        }
        const seconds = K.PRESETS.find(([key]) => key === state.range)[2];
        from = K.shiftRfc(newest, -seconds);
        to = newest;
      }
      const requests = [K.api('/api/v1/series', { type, tag, from, to, points: this.points() })];
      if (type === 'client') {
        requests.push(K.api('/api/v1/changes', { type, tag, field: 'lost', from, to, limit: CHANGES_LIMIT, direction: 'backward' }));
      }
      const [series, changes] = await Promise.all(requests);
      if (this.destroyed) return;
      this.draw(state, series.body, changes ? changes.body : null);
    }

    showEmpty(state, series) {
      this.last = null;
      this.clearCharts();
      this.content.hidden = true;
      this.empty.hidden = false;
      this.download.hidden = true;
      this.rangeLabel.textContent = '';
      this.info.textContent = '';
      this.updateControls(state);
      this.empty.textContent = series && series.metadata
        ? `No records of ${this.type} tag “${this.tag}” in this range.`
        : `No records for ${this.type} tag “${this.tag}”: the tag is unknown to this collector or its buffer is empty.`;
      this.mainChart.dataset.points = '0';
    }

    updateControls(state) {
      const zoomed = Boolean(state.from && state.to);
      for (const [key, button] of Object.entries(this.presetButtons)) button.classList.toggle('active', !zoomed && key === state.range);
      this.resetButton.hidden = !zoomed;
    }

    draw(state, series, changes) {
      const n = (series.columns && series.columns.n) || [];
      const records = K.sum(n);
      if (!series.buckets || records === 0) {
        this.showEmpty(state, series);
        return;
      }
      this.last = { state, series, changes };
      this.content.hidden = false;
      this.empty.hidden = true;
      this.download.hidden = false;
      this.updateControls(state);

      const cols = series.columns;
      const bucketNs = series.bucket_ns;
      const plan = K.gapPlan(n, bucketNs);
      const xs = cols.t;
      const x0 = K.rfcToSec(series.from);
      const x1 = K.rfcToSec(series.to);
      const bucketSec = bucketNs / 1e9;
      const tz = state.tz;
      const zone = K.zoneLabel(tz);

      const restarts = [];
      (cols.restarts || []).forEach((count, i) => { if (count > 0) restarts.push([xs[i], count]); });
      const lossEvents = changes && changes.records ? changes.records.map((r) => [K.rfcToSec(r.timestamp), r.delta]) : [];
      const gapSpans = plan.gaps.map(([a, b]) => [xs[a], Math.min(xs[b] + bucketSec, x1)]);
      this.markers = { restarts, lossEvents, gapSpans };

      // Header, range and download link.
      const newest = series.metadata ? K.rfcToSec(series.metadata.newest_timestamp) : NaN;
      this.info.textContent = [
        `${K.fmtCount(series.metadata ? series.metadata.count : 0)} records in the buffer`,
        `newest ${K.fmtTime(newest, tz, true)} ${zone}`,
        `buckets of ${K.fmtDuration(bucketSec)}`,
        plan.intervalNs ? `reports every ≈ ${K.fmtDuration(plan.intervalNs / 1e9)}` : null,
      ].filter(Boolean).join(' · ');
      this.rangeLabel.textContent = `${K.fmtTime(x0, tz, true)} — ${K.fmtTime(x1, tz, true)} ${zone} · ${K.fmtCount(records)} records`;
      const limit = Math.min(records, DOWNLOAD_CAP);
      const link = new URL('/api/v1/range', location.origin);
      link.searchParams.set('type', this.type);
      link.searchParams.set('tag', this.tag);
      link.searchParams.set('from', series.from);
      link.searchParams.set('to', series.to);
      link.searchParams.set('limit', String(limit));
      this.download.href = link.href;
      this.download.download = `${this.tag}-${series.from}.json`;
      this.download.title = `The shown range from the range endpoint as JSON, limit = ${K.fmtCount(limit)}: the ` +
        `records in the range${records > DOWNLOAD_CAP ? `, capped at ${K.fmtCount(DOWNLOAD_CAP)} (the oldest ones only)` : ''}.`;

      this.drawTotals(cols);
      this.drawEvents(tz, restarts, lossEvents, gapSpans, changes);

      // Charts: reuse them while the layout stays the same, so the cursor
      // and legend stay put across refreshes.
      const built = this.type === 'client' ? this.clientCharts(cols, n, plan, bucketSec) : this.serverCharts(cols, n, plan);
      const key = `${tz}|${built.main.series.map((s) => s.label).join(',')}`;
      this.range = [x0, x1];
      if (this.chartKey === key && this.charts.length === 2) {
        this.charts[0].setData(built.main.data);
        this.charts[1].setData(built.errors.data);
      } else {
        this.clearCharts();
        this.chartKey = key;
        const width = this.chartWidth();
        this.charts.push(new uPlot(this.options(built.main, width, 320, tz, true), built.main.data, this.mainChart));
        this.charts.push(new uPlot(this.options(built.errors, width, 200, tz, false), built.errors.data, this.errorChart));
      }
      this.mainTitle.textContent = built.main.title;
      this.errorTitle.textContent = built.errors.title;

      // What the browser test reads.
      Object.assign(this.mainChart.dataset, {
        points: String(xs.length),
        buckets: String(series.buckets),
        gaps: gapSpans.map(([a, b]) => `${a}..${b}`).join(' '),
        restarts: restarts.map(([t]) => String(t)).join(' '),
        lossEvents: String(lossEvents.length),
        intervalNs: String(Math.round(plan.intervalNs || 0)),
        from: series.from,
        to: series.to,
      });
    }

    clientCharts(cols, n, plan, bucketSec) {
      const c = colours();
      const line = (name) => K.lineColumn(cols[name] || [], n, plan);
      const hasPercentiles = (cols.rtt_p50_ns || []).some((v) => v !== null);
      const mid = hasPercentiles ? line('rtt_p50_ns') : line('rtt_avg_ns');
      const ratio = (cols.sent || []).map((sent, i) => (n[i] > 0 && sent > 0 ? (100 * cols.lost[i]) / sent : null));
      const bars = K.barColumn(ratio, n, plan);
      const partial = bars.map((v) => (v !== null && v < 100 ? v : null));
      // Buckets where everything was lost stand full height on a scale of
      // their own; partial loss keeps to the lower third of the chart.
      const full = bars.map((v) => (v !== null && v >= 100 ? 1 : null));
      const ms = (u, v) => (v === null || v === undefined ? '—' : `${(v / 1e6).toPrecision(4)} ms`);
      const pct = (u, v) => (v === null || v === undefined ? '—' : `${v.toFixed(2)} %`);
      const barPaths = uPlot.paths.bars({ size: [1, Infinity, 1], align: 1 });
      const series = [
        { label: hasPercentiles ? 'median' : 'mean', stroke: c.median, width: 2, value: ms },
        { label: 'p90', stroke: c.smokeEdge, width: 1, value: ms },
        { label: 'p99', stroke: c.smokeEdge, width: 1, value: ms },
        { label: 'min', stroke: c.smokeEdge, width: 1, value: ms },
        { label: 'max', stroke: c.smokeEdge, width: 1, value: ms },
        { label: 'loss', scale: 'loss', stroke: c.loss, fill: c.loss, width: 0, paths: barPaths, value: pct },
        { label: 'all lost', scale: 'all-lost', stroke: c.fullLoss, fill: c.fullLoss, width: 0, paths: barPaths, value: (u, v) => (v ? '100 %' : '—') },
      ];
      const data = [cols.t, mid, line('rtt_p90_ns'), line('rtt_p99_ns'), line('rtt_min_ns'), line('rtt_max_ns'), partial, full];
      const maxLoss = Math.max(0, ...partial.filter((v) => v !== null));
      const main = {
        title: `Round-trip time (${hasPercentiles ? 'median' : 'mean'}, p90–p99 and min–max smoke) and loss`,
        series,
        data,
        bands: [
          { series: [3, 2], fill: c.smokeInner },
          { series: [5, 4], fill: c.smokeOuter },
        ],
        scales: {
          y: { range: (u, lo, hi) => [0, hi > 0 ? hi * 1.05 : 1] },
          loss: { range: () => [0, 3 * niceCeil(Math.max(1, maxLoss))] },
          'all-lost': { range: () => [0, 1] },
        },
        axes: [
          { label: 'RTT', values: (u, ticks) => ticks.map((v) => `${+(v / 1e6).toPrecision(3)} ms`), size: 64 },
          { label: 'loss', scale: 'loss', side: 1, grid: { show: false }, values: (u, ticks) => ticks.map((v) => `${v} %`), size: 56 },
        ],
      };
      const counter = (name) => K.lineColumn(cols[name] || [], n, plan);
      const icmp = (cols.icmp_port_unreachable || []).map((v, i) => v + cols.icmp_host_unreachable[i] + cols.icmp_network_unreachable[i]);
      const errors = {
        title: 'Reordered, duplicated, ICMP unreachable and send/receive errors per bucket',
        series: [
          { label: 'reordered', stroke: c.c1 },
          { label: 'duplicated', stroke: c.c2 },
          { label: 'ICMP unreachable', stroke: c.c3 },
          { label: 'send errors', stroke: c.c4 },
          { label: 'receive errors', stroke: c.c5 },
        ],
        data: [cols.t, counter('reordered'), counter('duplicated'), K.lineColumn(icmp, n, plan), counter('send_error'), counter('recv_error')],
        scales: countScale,
        axes: [{ label: 'per bucket', size: 64, values: countTicks }, { side: 1, size: 56, label: '', grid: { show: false }, values: () => [] }],
      };
      return { main, errors };
    }

    serverCharts(cols, n, plan) {
      const c = colours();
      // Packets per second over the time the bucket's reports cover, so that
      // the rate does not depend on the bucket width.
      const intervalSec = plan.intervalNs ? plan.intervalNs / 1e9 : 1;
      const rate = (name) => K.lineColumn((cols[name] || []).map((v, i) => (n[i] > 0 ? v / (n[i] * intervalSec) : null)), n, plan);
      const perSec = (u, v) => (v === null || v === undefined ? '—' : `${v.toFixed(1)} /s`);
      const counter = (name) => K.lineColumn(cols[name] || [], n, plan);
      return {
        main: {
          title: 'Packets per second',
          series: [
            { label: 'received', stroke: c.c1, width: 2, value: perSec },
            { label: 'sent', stroke: c.c2, width: 1.5, value: perSec },
          ],
          data: [cols.t, rate('packets_received'), rate('packets_sent')],
          scales: { y: { range: (u, lo, hi) => [0, hi > 0 ? hi * 1.05 : 1] } },
          axes: [{ label: 'packets/s', size: 64 }, { side: 1, size: 56, label: '', grid: { show: false }, values: () => [] }],
        },
        errors: {
          title: 'Invalid keys, decode, receive and send errors per bucket',
          series: [
            { label: 'invalid keys', stroke: c.c3 },
            { label: 'decode errors', stroke: c.c4 },
            { label: 'receive errors', stroke: c.c5 },
            { label: 'send errors', stroke: c.c1 },
          ],
          data: [cols.t, counter('invalid_key'), counter('decode_error'), counter('recv_error'), counter('send_error')],
          scales: countScale,
          axes: [{ label: 'per bucket', size: 64, values: countTicks }, { side: 1, size: 56, label: '', grid: { show: false }, values: () => [] }],
        },
      };
    }

    options(chart, width, height, tz, withLossMarks) {
      const c = colours();
      const axis = (extra) => ({ stroke: c.muted, grid: { stroke: c.grid, width: 1 }, ticks: { stroke: c.grid, width: 1 }, ...extra });
      const view = this;
      return {
        width,
        height,
        tzDate: K.tzDate(tz),
        cursor: { sync: { key: `kestrune-${this.type}-${this.tag}`, setSeries: false }, drag: { x: true, y: false, setScale: false } },
        select: { show: true },
        legend: { live: true },
        scales: { x: { time: true, range: () => view.range }, ...(chart.scales || {}) },
        bands: chart.bands,
        series: [
          { label: 'time', value: (u, v) => (v === null ? '—' : K.fmtTime(v, tz, true)) },
          ...chart.series.map((s) => ({ points: { show: false }, ...s })),
        ],
        axes: [axis({ label: K.zoneLabel(tz), values: K.timeAxisValues(tz), space: 70 }), ...chart.axes.map((a) => axis(a))],
        hooks: {
          setSelect: [(u) => view.zoomTo(u)],
          drawClear: [(u) => view.drawGaps(u, c)],
          draw: [(u) => view.drawMarkers(u, c, withLossMarks)],
        },
      };
    }

    zoomTo(u) {
      const { left, width } = u.select;
      if (width < 3) return;
      const from = u.posToVal(left, 'x');
      const to = u.posToVal(left + width, 'x');
      u.setSelect({ left: 0, top: 0, width: 0, height: 0 }, false);
      K.navigate({ from: K.secToRfc(from, 'floor'), to: K.secToRfc(to, 'ceil') });
    }

    // Grey columns where no report arrived.
    drawGaps(u, c) {
      if (!this.markers) return;
      const { ctx, bbox } = u;
      ctx.save();
      ctx.fillStyle = c.gap;
      for (const [a, b] of this.markers.gapSpans) {
        const l = u.valToPos(a, 'x', true);
        const r = u.valToPos(b, 'x', true);
        ctx.fillRect(Math.max(l, bbox.left), bbox.top, Math.min(r, bbox.left + bbox.width) - Math.max(l, bbox.left), bbox.height);
      }
      ctx.restore();
    }

    // Dashed lines at sender restarts; ticks along the top at loss events.
    drawMarkers(u, c, withLossMarks) {
      if (!this.markers) return;
      const { ctx, bbox } = u;
      const ratio = bbox.width / Math.max(1, u.over.clientWidth);
      ctx.save();
      ctx.strokeStyle = c.restart;
      ctx.fillStyle = c.restart;
      ctx.lineWidth = ratio;
      ctx.setLineDash([4 * ratio, 3 * ratio]);
      ctx.font = `${11 * ratio}px sans-serif`;
      ctx.textBaseline = 'top';
      let labelled = -Infinity;
      for (const [t] of this.markers.restarts) {
        const x = Math.round(u.valToPos(t, 'x', true));
        if (x < bbox.left || x > bbox.left + bbox.width) continue;
        ctx.beginPath();
        ctx.moveTo(x, bbox.top);
        ctx.lineTo(x, bbox.top + bbox.height);
        ctx.stroke();
        if (x - labelled > 60 * ratio) {
          ctx.fillText('restart', x + 3 * ratio, bbox.top + 10 * ratio);
          labelled = x;
        }
      }
      if (withLossMarks) {
        // One small triangle per loss event along the top edge; events closer
        // than a few pixels share one.
        ctx.fillStyle = c.lossMark;
        const size = 4 * ratio;
        let last = -Infinity;
        ctx.beginPath();
        for (const t of this.markers.lossEvents.map(([at]) => at).sort((a, b) => a - b)) {
          const x = Math.round(u.valToPos(t, 'x', true));
          if (x < bbox.left || x > bbox.left + bbox.width || x - last < 2 * size) continue;
          last = x;
          ctx.moveTo(x - size, bbox.top);
          ctx.lineTo(x + size, bbox.top);
          ctx.lineTo(x, bbox.top + 1.6 * size);
          ctx.closePath();
        }
        ctx.fill();
      }
      ctx.restore();
    }

    drawTotals(cols) {
      const items = [['Records', K.sum(cols.n)], ['Restarts', K.sum(cols.restarts)]];
      for (const [name, label] of this.type === 'client' ? CLIENT_TOTALS : SERVER_TOTALS) items.push([label, K.sum(cols[name])]);
      const nodes = [];
      for (const [label, value] of items) nodes.push(h('div', null, h('dt', { text: label }), h('dd', { text: K.fmtCount(value) })));
      if (this.type === 'client') {
        const lost = K.sum(cols.lost);
        nodes.splice(2, 0, h('div', { className: lost > 0 ? 'key' : undefined }, h('dt', { text: 'Loss' }), h('dd', { text: K.fmtPct(lost, K.sum(cols.sent)) })));
      }
      this.totals.replaceChildren(...nodes);
    }

    drawEvents(tz, restarts, lossEvents, gapSpans, changes) {
      const zone = K.zoneLabel(tz);
      const items = [];
      for (const [a, b] of gapSpans) items.push([a, 'gap', `no report for ${K.fmtDuration(b - a)}`]);
      for (const [t, count] of restarts) items.push([t, 'restart', count > 1 ? `${count} sender restarts in this bucket` : 'sender restart']);
      // Loss events: the largest ones, so that a burst is not buried under
      // single lost packets.
      const largest = [...lossEvents].sort((a, b) => b[1] - a[1] || b[0] - a[0]).slice(0, LOSS_LISTED);
      for (const [t, delta] of largest) items.push([t, 'loss', `${K.fmtCount(delta)} packet${delta === 1 ? '' : 's'} lost`]);
      items.sort((a, b) => b[0] - a[0]);
      const shown = items.slice(0, 60);
      const nodes = shown.map(([t, kind, text]) =>
        h('li', { className: kind, dataset: { kind } }, h('time', { text: K.fmtTime(t, tz, true) }), h('span', { className: 'kind', text: kind }), text));
      if (items.length > shown.length) nodes.push(h('li', { className: 'muted', text: `and ${items.length - shown.length} older events` }));
      if (lossEvents.length > largest.length) {
        const newest = changes && changes.records && changes.records.length >= CHANGES_LIMIT ? ` of the newest ${CHANGES_LIMIT}` : '';
        nodes.push(h('li', { className: 'muted', text: `loss: the ${largest.length} largest${newest} of ${K.fmtCount(lossEvents.length)} loss events are listed; all are marked ▼ on the chart` }));
      }
      if (nodes.length === 0) nodes.push(h('li', { className: 'muted', text: 'No gaps, restarts or loss in this range.' }));
      this.events.replaceChildren(h('li', { className: 'muted', text: `Times in ${zone}, newest first.` }), ...nodes);
    }
  };
})();
