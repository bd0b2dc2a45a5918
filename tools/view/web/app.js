// kavri view: one live chart per instrument, fed by the server's event stream.
"use strict";
(() => {
  // Opened at the printed address with ?token=: the page keeps the token for this tab
  // (sessionStorage, kept per port, unlike cookies, which a browser sends to every port
  // of the host) and sends it as a header with every request and the stream; it leaves
  // the address bar (and the history) at once.
  const tokenKey = "kavri-view-token";
  let token = new URLSearchParams(location.search).get("token");
  if (token !== null) {
    try { sessionStorage.setItem(tokenKey, token); } catch (e) { /* storage off: kept for this page only */ }
    history.replaceState(null, "", location.pathname + location.hash);
  } else {
    try { token = sessionStorage.getItem(tokenKey); } catch (e) { token = null; }
  }
  function withToken(init) {
    if (token) init.headers = { ...(init.headers || {}), Authorization: `Bearer ${token}` };
    return init;
  }
  // No red: red marks saturation and failures. Past these, hues a golden angle apart
  // (red left out), so that no two instruments of a view share a colour.
  const traceColors = ["#2563eb", "#0f766e", "#7c3aed", "#b45309", "#0891b2", "#4d7c0f"];
  function traceColor(position) {
    if (position < traceColors.length) return traceColors[position];
    const hue = 30 + ((position * 137.508) % 300);
    return `hsl(${hue.toFixed(1)}, 70%, ${position % 2 ? 32 : 42}%)`;
  }
  const backBannerMs = 8000;
  const views = new Map();  // device index -> view of one instrument
  // Counters the browser tests and the benchmark read.
  const stats = { received: {}, drawn: {}, lastSequence: {} };
  const plots = {};  // device index -> its chart (a Dygraph)
  window.kavriView = { stats, plots, ready: false };

  // --- talking to the server ---------------------------------------------------------
  async function api(method, path, body) {
    const init = { method, headers: {} };
    if (body !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    const response = await fetch(path, withToken(init));
    let data = null;
    try { data = await response.clone().json(); } catch (e) { /* not JSON */ }
    if (!response.ok) throw new Error((data && data.error) || `${response.status} ${response.statusText}`);
    return { data, response };
  }

  // --- small helpers ---------------------------------------------------------------------
  function element(root, selector) { return root.querySelector(selector); }
  function formatNumber(value, digits) { return Number(value).toLocaleString("en-US", { maximumFractionDigits: digits }); }
  function formatMs(us) { return formatNumber(us / 1000, 3); }
  function clockTime(date) { return date.toLocaleTimeString("en-GB", { hour12: false }); }

  // The y range grows at once and shrinks only when the signal fell well below it, so
  // the axis does not jump with every frame.
  function stickyRange(view, values) {
    let dataMin = 0, dataMax = 0;
    for (const v of values) {
      if (v == null) continue;
      if (v < dataMin) dataMin = v;
      if (v > dataMax) dataMax = v;
    }
    const top = Math.max(dataMax, 10);
    if (!view.yTop || top > view.yTop || top < 0.5 * view.yTop) view.yTop = top * 1.12;
    return [dataMin, view.yTop];
  }

  // Saturation level, line labels: a plotter of the chart's, drawn after the trace. The
  // chart's context is in CSS pixels (dygraphs scales it for the display).
  function drawOverlay(view) {
    return (e) => {
      const g = e.dygraph;
      const ctx = e.drawingContext;
      const { x: left, y: top, w: width, h: height } = e.plotArea;
      ctx.save();
      ctx.beginPath();
      ctx.rect(left, top, width, height);
      ctx.clip();
      const saturation = view.info.saturation_counts;
      const [yMin, yMax] = g.yAxisRange();
      if (saturation <= yMax && saturation >= yMin) {
        const y = g.toDomYCoord(saturation);
        ctx.fillStyle = "rgba(220, 38, 38, 0.08)";
        ctx.fillRect(left, top, width, y - top);
        ctx.strokeStyle = "#dc2626";
        ctx.setLineDash([6, 4]);
        ctx.lineWidth = 1;
        ctx.beginPath();
        ctx.moveTo(left, y);
        ctx.lineTo(left + width, y);
        ctx.stroke();
        ctx.setLineDash([]);
        ctx.fillStyle = "#dc2626";
        ctx.font = "11px system-ui, sans-serif";
        ctx.textAlign = "right";
        ctx.fillText(`saturation ${formatNumber(saturation, 0)}`, left + width - 6, y + 14);
      }
      const frame = view.shown;
      if (frame) {
        ctx.font = "600 11px system-ui, sans-serif";
        ctx.textAlign = "center";
        const placed = [];
        for (const line of frame.lines) {
          const [x, y] = g.toDomCoords(view.byPixel ? line.pixel : line.wavelength_nm, line.counts);
          if (x < left || x > left + width) continue;
          const labelY = Math.max(top + 14, y - 8);
          if (placed.some(([px, py]) => Math.abs(px - x) < 46 && Math.abs(py - labelY) < 14)) continue;
          placed.push([x, labelY]);
          ctx.fillStyle = "rgba(255, 255, 255, 0.85)";
          const text = view.byPixel ? `pixel ${line.pixel}` : `${line.wavelength_nm.toFixed(1)} nm`;
          const w = ctx.measureText(text).width;
          const pad = 3;
          // A line near an edge keeps its whole label inside the plot.
          const labelX = Math.min(Math.max(x, left + w / 2 + pad), left + width - w / 2 - pad);
          ctx.fillRect(labelX - w / 2 - pad, labelY - 11, w + 2 * pad, 14);
          ctx.fillStyle = "#111827";
          ctx.fillText(text, labelX, labelY);
        }
      }
      ctx.restore();
    };
  }

  // The pixel under the cursor (its row in the chart's data), or null when it left.
  function showReadout(view, i) {
    const frame = view.shown;
    if (i == null || !frame) {
      view.readout.textContent = `Point at the trace for ${view.byPixel ? "pixel" : "wavelength"} and counts.`;
      return;
    }
    const counts = frame.values[i] == null ? "no value" : `${formatNumber(frame.values[i], 1)} counts`;
    view.readout.textContent = view.byPixel ? `pixel ${i}   ${counts}`
      : `λ ${view.info.wavelengths_nm[i].toFixed(2)} nm   ${counts}   pixel ${i}`;
  }

  // The page shows no legend, and the legend's plugin writes inline styles, which the
  // page's content security policy refuses: the charts go without it.
  Dygraph.PLUGINS = Dygraph.PLUGINS.filter((plugin) => plugin !== Dygraph.Plugins.Legend);

  // The chart's rows: [wavelength, counts] per pixel, or [pixel, counts] where the
  // instrument's calibration is unusable.
  function traceRows(view, values) {
    if (view.byPixel) return values.map((v, i) => [i, v]);
    return view.info.wavelengths_nm.map((x, i) => [x, values[i]]);
  }

  // --- one instrument ----------------------------------------------------------------------
  function createView(info, position) {
    const card = document.getElementById("instrument-card").content.firstElementChild.cloneNode(true);
    const view = {
      info, card, pending: null, shown: null, yTop: 0, backTimer: null, rateSamples: [],
      byPixel: info.x_axis === "pixel",
      readout: element(card, ".readout"),
      banner: element(card, ".banner"),
      form: element(card, ".controls"),
      error: element(card, ".control-error"),
    };
    card.dataset.index = info.index;
    element(card, ".family").textContent = info.family;
    element(card, ".model").textContent = info.model;
    element(card, ".serial").textContent = info.serial_number;
    element(card, ".index").textContent = `#${info.index}`;
    element(card, ".range").textContent = view.byPixel
      ? `no usable calibration · ${info.pixel_count} pixels`
      : `${info.wavelength_range_nm[0].toFixed(1)}–${info.wavelength_range_nm[1].toFixed(1)} nm · ${info.pixel_count} pixels`;
    // Every warning the instrument carries, one a line: the calibration's problem first
    // (then the spectrum is drawn against pixels), then what the library fell back to.
    const warning = element(card, ".calibration-warning");
    const warnings = info.warnings || [];
    warning.hidden = warnings.length === 0;
    warnings.forEach((text, i) => {
      const line = document.createElement("div");
      line.textContent = i === 0 && view.byPixel ? `Shown against pixel numbers: ${text}` : text;
      warning.append(line);
    });
    document.getElementById("instruments").append(card);

    const color = traceColor(position);
    const chart = element(card, ".chart");
    const empty = new Array(info.pixel_count).fill(null);
    const xTitle = view.byPixel ? "Pixel number (calibration unusable)" : "Wavelength (nm)";
    view.plot = new Dygraph(chart, traceRows(view, empty), {
      labels: [xTitle, "counts"],
      xlabel: xTitle,
      ylabel: "Counts",
      height: 300,
      colors: [color],
      strokeWidth: 1.4,
      fillGraph: true,
      fillAlpha: 0.1,
      valueRange: stickyRange(view, empty),
      axisLineColor: "#d1d5db",
      gridLineColor: "#e5e7eb",
      axisLabelFontSize: 12,
      // The y axis' labels and its title share this width: room for "35000" and "Counts".
      axes: { y: { axisLabelWidth: 72 } },
      highlightCircleSize: 3.5,
      // Dragging across zooms into wavelengths; a double click zooms out again.
      plotter: [Dygraph.Plotters.fillPlotter, Dygraph.Plotters.linePlotter, drawOverlay(view)],
      highlightCallback: (event, x, points, row) => showReadout(view, row),
      unhighlightCallback: () => showReadout(view, null),
    });
    plots[info.index] = view.plot;
    new ResizeObserver(() => view.plot.resize()).observe(chart);

    wireControls(view);
    applyState(view, info);
    return view;
  }

  function wireControls(view) {
    const index = view.info.index;
    const limits = view.info.limits;
    const form = view.form;
    const inputs = {
      integration_ms: form.elements.integration_ms,
      averages: form.elements.averages,
      boxcar: form.elements.boxcar,
    };
    inputs.integration_ms.min = limits.integration_time_us[0] / 1000;
    inputs.integration_ms.max = limits.integration_time_us[1] / 1000;
    inputs.averages.min = limits.averages[0];
    inputs.averages.max = limits.averages[1];
    inputs.boxcar.min = limits.boxcar[0];
    inputs.boxcar.max = limits.boxcar[1];

    const send = async (change) => {
      try {
        const { data } = await api("PUT", `/api/instruments/${index}/settings`, change);
        view.error.hidden = true;
        applyState(view, data);
      } catch (error) {
        view.error.textContent = error.message;
        view.error.hidden = false;
        applyState(view, view.lastState);  // back to the values in force
      }
    };
    inputs.integration_ms.addEventListener("change", () =>
      send({ integration_time_us: Math.round(Number(inputs.integration_ms.value) * 1000) }));
    inputs.averages.addEventListener("change", () => send({ averages: Number(inputs.averages.value) }));
    inputs.boxcar.addEventListener("change", () => send({ boxcar: Number(inputs.boxcar.value) }));
    form.elements.subtract_dark.addEventListener("change", () =>
      send({ subtract_dark: form.elements.subtract_dark.checked }));
    form.addEventListener("submit", (event) => event.preventDefault());
    element(form, ".run").addEventListener("click", () => send({ running: !view.lastState.settings.running }));
    element(form, ".take-dark").addEventListener("click", async () => {
      try {
        await api("POST", `/api/instruments/${index}/dark`);
        view.error.hidden = true;
      } catch (error) {
        view.error.textContent = error.message;
        view.error.hidden = false;
      }
    });
    for (const button of form.querySelectorAll(".save")) {
      button.addEventListener("click", () => save(view, button.dataset.format));
    }
  }

  // Saves the spectrum on screen, by its sequence number, as the server writes it.
  async function save(view, format) {
    if (!view.shown) return;
    try {
      const path = `/api/instruments/${view.info.index}/spectrum?sequence=${view.shown.sequence}&format=${format}`;
      const { response } = await api("GET", path);
      const blob = await response.blob();
      const name = /filename="([^"]+)"/.exec(response.headers.get("Content-Disposition") || "");
      const link = document.createElement("a");
      link.href = URL.createObjectURL(blob);
      link.download = name ? name[1] : `spectrum.${format}`;
      document.body.append(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(link.href), 10000);
      view.error.hidden = true;
    } catch (error) {
      view.error.textContent = `Saving failed: ${error.message}`;
      view.error.hidden = false;
    }
  }

  // State and settings from the server: the pill, the banner, the controls.
  function applyState(view, state) {
    const before = view.lastState;
    view.lastState = state;
    const card = view.card;
    // A refusal or a failed save was about the state before: it goes when that changes.
    if (before && before.state !== state.state) view.error.hidden = true;
    card.dataset.state = state.state;
    const pill = element(card, ".state");
    pill.textContent = state.state;
    pill.dataset.kind = state.state;

    const form = view.form;
    const settings = state.settings;
    const setValue = (input, value) => { if (document.activeElement !== input) input.value = value; };
    setValue(form.elements.integration_ms, settings.integration_time_us / 1000);
    setValue(form.elements.averages, settings.averages);
    setValue(form.elements.boxcar, settings.boxcar);
    form.elements.subtract_dark.checked = settings.subtract_dark;
    form.elements.subtract_dark.disabled = !state.has_dark;
    element(form, ".run").textContent = settings.running ? "Pause" : "Run";
    updateAge(view);

    if (state.state !== "running") {
      view.rateSamples = [];  // the rate shown is of spectra coming now
      element(card, ".rate").textContent = "no spectra coming";
    }

    const banner = view.banner;
    clearTimeout(view.backTimer);
    if (state.state === "failed" || state.state === "unplugged") {
      banner.dataset.kind = state.state;
      banner.textContent = (state.state === "unplugged" ? "Unplugged — " : "Failed — ") + state.message;
      banner.hidden = false;
    } else if (before && (before.state === "failed" || before.state === "unplugged") && state.state === "running") {
      banner.dataset.kind = "back";
      banner.textContent = `Back at ${clockTime(new Date())}: ${state.message || "spectra are coming again"}`;
      banner.hidden = false;
      view.backTimer = setTimeout(() => { banner.hidden = true; }, backBannerMs);
    } else if (banner.dataset.kind !== "back") {
      banner.hidden = true;
    }
  }

  // --- spectra --------------------------------------------------------------------------------
  function receiveSpectrum(frame) {
    const view = views.get(frame.index);
    if (!view) return;
    stats.received[frame.index] = (stats.received[frame.index] || 0) + 1;
    stats.lastSequence[frame.index] = frame.sequence;
    view.pending = frame;
    const ended = Date.parse(frame.ended);
    view.rateSamples.push([frame.sequence, ended]);
    while (view.rateSamples.length > 2 && ended - view.rateSamples[0][1] > 3000) view.rateSamples.shift();
  }

  // Draws the newest spectrum of each instrument once per display frame.
  function drawPending() {
    for (const view of views.values()) {
      const frame = view.pending;
      if (!frame) continue;
      view.pending = null;
      view.shown = frame;
      view.plot.updateOptions({ file: traceRows(view, frame.values), valueRange: stickyRange(view, frame.values) });
      stats.drawn[frame.index] = (stats.drawn[frame.index] || 0) + 1;
      updateFacts(view, frame);
    }
    requestAnimationFrame(drawPending);
  }

  function updateFacts(view, frame) {
    const card = view.card;
    const samples = view.rateSamples;
    let rate = "";
    if (samples.length >= 2) {
      const [firstSequence, firstTime] = samples[0];
      const [lastSequence, lastTime] = samples[samples.length - 1];
      if (lastTime > firstTime) rate = `${formatNumber((lastSequence - firstSequence) * 1000 / (lastTime - firstTime), 1)} spectra/s`;
    }
    element(card, ".rate").textContent = rate;
    const s = frame.settings;
    element(card, ".sequence").textContent =
      `#${frame.sequence} · ${formatMs(s.integration_time_us)} ms × ${s.averages}` +
      (frame.kind === "raw" ? "" : ` · ${frame.kind}`);
    let peak = 0;
    for (const v of frame.values) if (v > peak) peak = v;
    const share = Math.max(0, Math.min(1, peak / view.info.saturation_counts));
    const bar = element(card, ".peak-bar");
    bar.style.width = `${(share * 100).toFixed(1)}%`;
    bar.dataset.level = share >= 0.99 ? "full" : share >= 0.85 ? "high" : "ok";
    element(card, ".peak").textContent = `peak ${formatNumber(peak, 0)} (${(share * 100).toFixed(0)}%)`;
    const saturated = element(card, ".saturated");
    saturated.hidden = frame.saturated_pixels === 0;
    saturated.textContent = `saturated: ${frame.saturated_pixels} px`;
  }

  // The shown spectrum's age and, while a long one is in flight, when it is due; with a
  // change of settings made meanwhile, that it applies after the one in flight.
  function updateAge(view) {
    const now = Date.now();
    const parts = [];
    if (view.shown) {
      const age = (now - Date.parse(view.shown.ended)) / 1000;
      if (age >= 2) parts.push(`spectrum ${formatDuration(age)} old`);
    }
    const inFlight = view.lastState && view.lastState.in_flight;
    if (inFlight) {
      const left = (Date.parse(inFlight.until) - now) / 1000;
      if (left >= 1) {
        parts.push(`next in ${formatDuration(left)}`);
        const asked = view.lastState.settings, taking = inFlight.settings;
        if (asked.integration_time_us !== taking.integration_time_us || asked.averages !== taking.averages ||
            asked.boxcar !== taking.boxcar) {
          parts.push("new settings apply after the spectrum in flight");
        }
      }
    }
    element(view.card, ".age").textContent = parts.join(" · ");
  }

  function formatDuration(seconds) {
    if (seconds < 120) return `${Math.round(seconds)} s`;
    if (seconds < 7200) return `${Math.round(seconds / 60)} min`;
    return `${(seconds / 3600).toFixed(1)} h`;
  }

  setInterval(() => { for (const view of views.values()) updateAge(view); }, 1000);

  // --- the stream ------------------------------------------------------------------------------
  // The stream is read with fetch rather than EventSource: a refusal's status tells a busy
  // server (retried with backoff) from one that is gone.
  const retryFirstMs = 500;
  const retryMostMs = 3000;  // a slot that comes free is taken within a few seconds

  function setConnection(kind, text, message) {
    const pill = document.getElementById("connection");
    pill.dataset.kind = kind;
    pill.textContent = text;
    const banner = document.getElementById("connection-banner");
    banner.hidden = !message;
    banner.dataset.kind = kind === "busy" ? "busy" : "failed";
    banner.textContent = message || "";
    window.kavriView.connection = kind;
  }

  // The server is gone: no card may go on showing the state it had.
  function showEveryCardGone() {
    for (const view of views.values()) {
      const pill = element(view.card, ".state");
      pill.textContent = "not known";
      pill.dataset.kind = "waiting";
      view.card.dataset.state = "unknown";
      element(view.card, ".rate").textContent = "no spectra coming";
      view.rateSamples = [];
      clearTimeout(view.backTimer);
      view.banner.dataset.kind = "gone";
      view.banner.textContent = "No connection to kavri view: this instrument's state is not known.";
      view.banner.hidden = false;
      view.error.hidden = true;
    }
  }

  function handleEvent(name, data) {
    if (name === "spectrum") {
      receiveSpectrum(JSON.parse(data));
    } else if (name === "state") {
      const state = JSON.parse(data);
      const view = views.get(state.index);
      if (view) applyState(view, state);
    }
  }

  // Reads "event:" and "data:" lines until the stream ends.
  async function readEvents(body) {
    const reader = body.getReader();
    const decoder = new TextDecoder();
    let text = "";
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      text += decoder.decode(value, { stream: true });
      let end;
      while ((end = text.indexOf("\n\n")) >= 0) {
        const block = text.slice(0, end);
        text = text.slice(end + 2);
        let name = "message";
        const data = [];
        for (const line of block.split("\n")) {
          if (line.startsWith("event: ")) name = line.slice(7);
          else if (line.startsWith("data: ")) data.push(line.slice(6));
        }
        if (data.length) handleEvent(name, data.join("\n"));
      }
    }
  }

  async function connect() {
    let delay = retryFirstMs;
    for (;;) {
      let response = null;
      let reason = null;  // a refusal's word (docs/errors.md), which decides what is said
      try {
        response = await fetch("/api/stream", withToken({ cache: "no-store" }));
        if (response.ok) {
          setConnection("running", "live");
          delay = retryFirstMs;
          await readEvents(response.body);
        } else {
          reason = (await response.json().catch(() => ({}))).reason || null;
        }
      } catch (error) {
        response = null;  // not answering, or the stream broke off
      }
      const wait = Math.min(delay, retryMostMs) * (0.75 + 0.5 * Math.random());
      const seconds = Math.max(1, Math.round(wait / 1000));
      if (reason === "busy") {
        setConnection("busy", "busy",
          `kavri view is busy (all its live streams are taken); trying again in ${seconds} s.`);
      } else if (reason === "unauthorized" || reason === "forbidden") {
        setConnection("failed", "refused", "kavri view refused this page: open the address it printed, with its token.");
        showEveryCardGone();
      } else {
        setConnection("failed", "no connection", "Lost the connection to kavri view; trying again. Is it still running?");
        showEveryCardGone();
      }
      await new Promise((resolve) => setTimeout(resolve, wait));
      delay *= 2;
    }
  }

  async function start() {
    try {
      const { data } = await api("GET", "/api/instruments");
      data.instruments.forEach((info, position) => views.set(info.index, createView(info, position)));
      const families = data.instruments.map((i) => i.family);
      document.getElementById("summary").textContent =
        `${data.instruments.length} instrument${data.instruments.length === 1 ? "" : "s"}: ` +
        [...new Set(families)].map((f) => `${families.filter((x) => x === f).length} ${f}`).join(", ");
      connect();
      requestAnimationFrame(drawPending);
      window.kavriView.ready = true;
    } catch (error) {
      setConnection("failed", "no connection");
      const banner = document.getElementById("connection-banner");
      banner.textContent = `Cannot read the instruments: ${error.message}`;
      banner.hidden = false;
    }
  }

  start();
})();
