// Routing, auto-refresh, time zone and theme; the page's entry point.
'use strict';

(function () {
  const K = window.Kestrune;
  const { h } = K;

  const main = document.getElementById('main');
  const crumbs = document.getElementById('crumbs');
  const banner = document.getElementById('banner');
  const refreshSelect = document.getElementById('refresh');
  const tzButton = document.getElementById('tz');

  for (const [value, label] of K.REFRESH) refreshSelect.append(h('option', { value, text: label }));
  refreshSelect.addEventListener('change', () => K.navigate({ refresh: refreshSelect.value }));
  tzButton.addEventListener('click', () => K.navigate({ tz: K.readState().tz === 'utc' ? 'local' : 'utc' }));

  let view = null;
  let viewKey = null;
  let generation = 0;
  let loading = null;
  let timer = null;
  let draws = 0;

  function showError(error) {
    banner.hidden = !error;
    banner.textContent = error ? `Could not load: ${error.message}` : '';
  }

  // Loads the current view; overlapping loads are dropped in favour of the
  // newest. Marks the body once drawn, for anyone waiting on the page.
  async function load(state) {
    const mine = ++generation;
    const current = view;
    const run = (async () => {
      try {
        await current.load(state);
        if (mine !== generation) return;
        showError(null);
      } catch (error) {
        if (mine !== generation) return;
        showError(error);
      }
      draws += 1;
      const body = document.body.dataset;
      body.refreshed = String(draws);
      if (body.ready !== '1') {
        body.firstDrawMs = String(Math.round(performance.now()));
        body.ready = '1';
      }
    })();
    loading = run;
    await run;
    if (loading === run) loading = null;
  }

  function route() {
    const state = K.readState();
    document.documentElement.dataset.view = state.view;
    refreshSelect.value = state.refresh;
    tzButton.textContent = K.zoneLabel(state.tz);
    tzButton.title = `Times are shown in ${K.zoneLabel(state.tz)}; switch to ${state.tz === 'utc' ? 'local time' : 'UTC'}`;

    const key = state.view === 'tag' ? `tag|${state.type}|${state.tag}|${state.tz}` : `overview|${state.tz}`;
    if (key !== viewKey) {
      if (view) view.destroy();
      main.replaceChildren();
      view = state.view === 'tag' ? new K.TagView(main, state) : new K.OverviewView(main, state);
      viewKey = key;
      // The live view (its charts included), for a look from the console.
      K.currentView = view;
      crumbs.replaceChildren(
        h('a', { href: K.hashFor({ ...state, view: 'overview', type: undefined, tag: undefined, from: undefined, to: undefined }), text: 'Overview' }),
        ...(state.view === 'tag' ? [' › ', h('span', { text: state.tag })] : []));
      document.title = state.view === 'tag' ? `${state.tag} · Kestrune` : 'Kestrune';
    }
    schedule(state);
    load(state);
  }

  // Auto-refresh: the same state again. A relative preset slides with the
  // newest record, a zoomed absolute range is fetched again as it is.
  function schedule(state) {
    clearInterval(timer);
    timer = null;
    const seconds = Number(state.refresh);
    if (seconds > 0) {
      timer = setInterval(() => {
        if (loading || document.hidden) return;
        load(K.readState());
      }, seconds * 1000);
    }
  }

  window.addEventListener('hashchange', route);

  let resizeTimer = null;
  window.addEventListener('resize', () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(() => view && view.resize && view.resize(), 150);
  });

  K.darkQuery.addEventListener('change', () => {
    if (view && view.rebuild) view.rebuild();
    else route();
  });

  route();
})();
