// SPDX-License-Identifier: Apache-2.0
// The viewer: a document of pages (one .qxr file each) shown one at a time in
// a canvas that holds the page's own pixels, one canvas pixel per file pixel,
// and is zoomed and moved by a CSS transform. The files are decoded in a
// worker (worker.js); PNG and PBM images are converted to .qxr there too.
// Nothing is sent anywhere: files come from the picker, a drop, or this
// site (#file=path.qxr, as often as there are pages).
'use strict';

const $ = (id) => document.getElementById(id);
const view = $('view'), canvas = $('page'), picker = $('picker');
const context = canvas.getContext('2d', {willReadFrequently: true});
const reduced = $('reduced'), reducedContext = reduced.getContext('2d');

// Messages that name a status of libnorv (norv.h's norv_status).
const NOT_NORV = 4, HEADER_TRUNCATED = 5, BODY_TRUNCATED = 6;
const WIDTH_LIMIT = 11, PIXEL_LIMIT = 13;
// And the worker's own (worker.js): a header of width or height 0.
const NO_PIXELS = -2;

const doc = {pages: [], current: -1, notes: []};  // pages: {name, bytes}
// Horizontal CSS pixels per file pixel, the vertical ones per horizontal one,
// the page's offset in the view, and the fit kept when the window changes.
const zoom = {scale: 1, aspect: 1, x: 0, y: 0, fit: 'page'};
let page = null;  // the page shown: {name, info, rowsDone, status}
// The size the page is laid out at, 0 x 0 when none is shown. The canvas
// holds the rows decoded so far and grows with them; the rest of its box is
// its background, the blank colour.
const sheet = {width: 0, height: 0, blank: '#fff', fromBottom: false};

// ---- the workers -----------------------------------------------------------

// Decoding has a worker of its own, replaced when another page is asked for
// before it ends; conversions queue on a second one. A worker whose module
// broke (it ran out of memory) or that failed to start is replaced too.
let decoder = null, decodeId = 0;
let converter = null, conversionId = 0;
const conversions = new Map();

function convert(name, bytes) {
  if (!converter) {
    converter = new Worker('worker.js');
    converter.onmessage = ({data}) => {
      const done = conversions.get(data.id);
      conversions.delete(data.id);
      if (data.broken) converter.terminate(), converter = null;
      done(data);
    };
    converter.onerror = (e) => {
      for (const [id, done] of conversions) done({type: 'end', id, message: `${name}: ${e.message}`});
      conversions.clear();
      converter.terminate();
      converter = null;
    };
  }
  const id = ++conversionId;
  const dpi = Number($('dpi').value) || 0;
  return new Promise((resolve) => {
    conversions.set(id, resolve);
    converter.postMessage({job: 'encode', id, name, bytes, dpi});
  });
}

function decode(index) {
  if (decoder && page && page.status === undefined) decoder.terminate(), decoder = null;
  if (!decoder) {
    decoder = new Worker('worker.js');
    decoder.onmessage = ({data}) => {
      if (data.broken) decoder.terminate(), decoder = null;
      if (data.id === decodeId) onDecoded(data);
    };
    decoder.onerror = (e) => {
      decoder.terminate();
      decoder = null;
      onDecoded({type: 'end', id: decodeId, status: -1, message: e.message || 'the decoder stopped'});
    };
  }
  const {name, bytes} = doc.pages[index];
  page = {name, info: null, rowsDone: 0, status: undefined};
  setState('loading');
  showFields(null, name, bytes.byteLength);
  message(`Opening ${name}…`);
  progress(0);
  // The worker gets a copy: the document keeps its bytes for the next visit.
  const copy = bytes.slice(0);
  decoder.postMessage({job: 'decode', id: ++decodeId, bytes: copy}, [copy]);
}

function onDecoded(data) {
  if (data.type === 'header') {
    page.info = data.info;
    showFields(data.info, page.name, doc.pages[doc.current].bytes.byteLength);
    if (data.refused) return;
    const {width, height} = data.info;
    showSheet(width, height, blankColour(data.info.palette), data.info.orientation === 4);
    canvas.setAttribute('aria-label', `${page.name}, ${width} × ${height} pixels`);
    setState('decoding');
    fit(zoom.fit || 'page');
  } else if (data.type === 'band') {
    paintBand(data);
    page.rowsDone = data.rowsDone;
    progress(data.rowsDone / page.info.height);
  } else if (data.type === 'end') {
    page.status = data.status;
    page.rowsDone = data.rowsDone || 0;
    progress(null);
    // A page cut short: the rows that never came are blank in the reductions too.
    finishLevels();
    requestRedraw();
    if (data.status === 0) {
      setState('ready');
      message(`${page.name}: ${page.info.width} × ${page.info.height} pixels, ` +
              `decoded in ${Math.round(data.totalMs)} ms.`);
    } else {
      if (!page.info || data.status >= WIDTH_LIMIT || data.status === NO_PIXELS) showSheet(0, 0);
      setState('error');
      message(failure(page, data));
    }
  }
}

// Lays the page out at its size with no rows yet (0 x 0: no page). Nothing
// is allocated for rows until they decode: a header may promise a page of
// 1 GiB whose body holds none of it.
function showSheet(width, height, blank = '#fff', fromBottom = false) {
  Object.assign(sheet, {width, height, blank, fromBottom});
  canvas.width = width;
  canvas.height = 0;
  canvas.style.width = `${width}px`;
  canvas.style.height = `${height}px`;
  canvas.style.backgroundColor = blank;
  // A bottom-up file decodes from the picture's last row up.
  canvas.style.objectPosition = fromBottom ? 'left bottom' : 'left top';
  resetLevels(width, height);
  updateControls();
  requestRedraw();
}

// A band of rows from the worker onto the canvas, grown first to hold it.
function paintBand({top, rows, pixels}) {
  // The rows the canvas must hold, counted from the edge it fills from.
  const needed = sheet.fromBottom ? sheet.height - top : top + rows;
  if (needed > canvas.height) growCanvas(Math.min(sheet.height, Math.max(needed, 2 * canvas.height)));
  const y = sheet.fromBottom ? top - (sheet.height - canvas.height) : top;
  context.putImageData(new ImageData(new Uint8ClampedArray(pixels), sheet.width, rows), 0, y);
  // The bands hold black and white only: a pixel's red byte is its grey.
  const bytes = new Uint8Array(pixels);
  for (let i = 0; i < rows; ++i) addRow(0, top + i, bytes, i * sheet.width * 4, 4);
  requestRedraw();
}

// Makes the canvas `rows` tall, keeping the rows it holds at its edge. It
// doubles at each step, so that the copies add up to less than the page and
// the copy and the canvas to at most 1.5 times the page at the end.
function growCanvas(rows) {
  const old = canvas.height;
  let copy = null;
  if (old > 0) {
    copy = document.createElement('canvas');
    copy.width = canvas.width;
    copy.height = old;
    copy.getContext('2d').drawImage(canvas, 0, 0);
  }
  canvas.height = rows;
  // Rows not decoded (yet) are blank: the colour of a 0-bit.
  context.fillStyle = sheet.blank;
  context.fillRect(0, 0, canvas.width, rows);
  if (copy) {
    context.drawImage(copy, 0, sheet.fromBottom ? rows - old : 0);
    copy.width = copy.height = 0;
  }
}

// ---- the page zoomed out ------------------------------------------------------

// Below one file pixel per screen pixel the canvas is not shown: the
// browser's bilinear scaling of it skips rows and columns, and a stroke one
// pixel thin comes and goes with the zoom. The view shows instead each screen
// pixel as the average of the file pixels under it, computed from a
// pyramid of halvings made while the rows arrive. levels[i] is the page halved
// i + 1 times, in grey (0 black to 255 white), a row per array once both rows
// under it have come; its pending rows wait for their second one, so the
// pyramid costs a third of the decoded pixels, a byte each, and what is
// pending a few rows of the page's width.
let levels = [];

function resetLevels(width, height) {
  levels = [];
  for (let w = width, h = height; w > 1 || h > 1;) {
    w = Math.ceil(w / 2);
    h = Math.ceil(h / 2);
    levels.push({width: w, height: h, rows: [], pending: new Map()});
  }
}

// Row y of level `index` (0: the page, whose grey is every `step`th byte of
// `bytes` from `start`) into the half of it above.
function addRow(index, y, bytes, start, step) {
  const up = levels[index];
  if (!up) return;
  const below = index === 0 ? sheet : levels[index - 1];
  const j = y >> 1;
  let p = up.pending.get(j);
  if (!p) up.pending.set(j, (p = {sum: new Uint16Array(up.width), rows: 0}));
  for (let x = 0, i = start; x < below.width; ++x, i += step) p.sum[x >> 1] += bytes[i];
  if (++p.rows === Math.min(2, below.height - 2 * j)) finishRow(index, j, p);
}

function finishRow(index, j, p) {
  const up = levels[index], below = index === 0 ? sheet : levels[index - 1];
  const rows = Math.min(2, below.height - 2 * j);
  const row = new Uint8Array(up.width);
  for (let x = 0; x < up.width; ++x) {
    const n = rows * Math.min(2, below.width - 2 * x);
    row[x] = (p.sum[x] + (n >> 1)) / n;
  }
  up.pending.delete(j);
  up.rows[j] = row;
  addRow(index + 1, j, row, 0, 1);
}

// The rows still waiting for a row that will not come get it blank.
function finishLevels() {
  const blank = blankGrey();
  levels.forEach((up, index) => {
    const below = index === 0 ? sheet : levels[index - 1];
    for (const [j, p] of [...up.pending]) {
      for (let x = 0; x < up.width; ++x) p.sum[x] += blank * Math.min(2, below.width - 2 * x);
      finishRow(index, j, p);
    }
  });
}

const blankGrey = () => (sheet.blank === '#000' ? 0 : 255);

let redrawQueued = false;
function requestRedraw() {
  if (!redrawQueued) redrawQueued = true, requestAnimationFrame(drawReduced);
}

// Along one axis: the screen pixels the page covers, and for each the cells
// of the level under it with their weights (the part of the pixel each
// covers) and how much of the pixel the page covers. `offset` is the page's
// edge in screen pixels, `f` screen pixels a cell, `extent` the page in cells.
function spans(offset, f, extent, screen) {
  const first = Math.max(0, Math.floor(offset)), last = Math.min(screen, Math.ceil(offset + extent * f));
  const n = Math.max(0, last - first);
  const start = new Int32Array(n + 1), cells = [], weights = [], coverage = new Float32Array(n);
  for (let i = 0; i < n; ++i) {
    const a = Math.max(0, (first + i - offset) / f), b = Math.min(extent, (first + i + 1 - offset) / f);
    start[i] = cells.length;
    for (let c = Math.floor(a); c < b; ++c) {
      cells.push(c);
      weights.push((Math.min(b, c + 1) - Math.max(a, c)) / (b - a));
    }
    coverage[i] = (b - a) * f;
  }
  start[n] = cells.length;
  return {first, n, start, cells: Int32Array.from(cells), weights: Float32Array.from(weights), coverage};
}

function drawReduced() {
  redrawQueued = false;
  const r = ratio();
  const sx = zoom.scale * r, sy = zoom.scale * zoom.aspect * r;  // screen pixels a file pixel
  const on = sheet.width > 0 && Math.min(sx, sy) < 1;
  canvas.classList.toggle('reduced', on);
  reduced.hidden = !on;
  if (!on) {
    reduced.width = reduced.height = 0;
    return;
  }
  // The canvas starts on a whole device pixel at or before the view's corner,
  // so that its pixels are the screen's, unscaled.
  const o = view.getBoundingClientRect();
  const dx = o.x * r - Math.floor(o.x * r), dy = o.y * r - Math.floor(o.y * r);
  const vw = Math.ceil(view.clientWidth * r + dx), vh = Math.ceil(view.clientHeight * r + dy);
  Object.assign(reduced.style, {left: `${-dx / r}px`, top: `${-dy / r}px`,
                                width: `${vw / r}px`, height: `${vh / r}px`});
  if (reduced.width !== vw || reduced.height !== vh) reduced.width = vw, reduced.height = vh;
  else reducedContext.clearRect(0, 0, vw, vh);
  // The level whose cells are the largest that still give two to four to a
  // screen pixel (one to two on the page itself, read from the canvas).
  const most = Math.max(sx, sy);
  const level = Math.min(levels.length, most > 0.5 ? 0 : Math.max(1, Math.floor(Math.log2(1 / most)) - 1));
  const k = 2 ** level;
  const xs = spans(zoom.x * r + dx, sx * k, sheet.width / k, vw);
  const ys = spans(zoom.y * r + dy, sy * k, sheet.height / k, vh);
  if (xs.n === 0 || ys.n === 0) return;
  const row = levelRows(level, xs, ys);
  const blank = new Float32Array(xs.n).fill(blankGrey());
  // Each cell row filtered across once, kept while screen rows need it.
  const across = new Map();
  const filtered = (j) => {
    let h = across.get(j);
    if (h) return h;
    const src = row(j);
    if (!src) return blank;
    h = new Float32Array(xs.n);
    for (let i = 0; i < xs.n; ++i) {
      let v = 0;
      for (let t = xs.start[i]; t < xs.start[i + 1]; ++t) v += xs.weights[t] * src.data[xs.cells[t] - src.base];
      h[i] = v;
    }
    across.set(j, h);
    return h;
  };
  const out = new ImageData(xs.n, ys.n);
  const px = new Uint32Array(out.data.buffer);
  for (let q = 0; q < ys.n; ++q) {
    const from = ys.start[q], to = ys.start[q + 1];
    for (const j of across.keys()) if (j < ys.cells[from]) across.delete(j);
    const sum = new Float32Array(xs.n);
    for (let t = from; t < to; ++t) {
      const h = filtered(ys.cells[t]), w = ys.weights[t];
      for (let i = 0; i < xs.n; ++i) sum[i] += w * h[i];
    }
    for (let i = 0; i < xs.n; ++i) {
      const g = Math.round(sum[i]), a = Math.round(255 * xs.coverage[i] * ys.coverage[q]);
      px[q * xs.n + i] = (a << 24 | g << 16 | g << 8 | g) >>> 0;
    }
  }
  reducedContext.putImageData(out, xs.first, ys.first);
}

// Row j of a level as {data, base} (data[c - base] is cell c), or null where
// it is blank. The page itself comes from the canvas, only the part on screen.
function levelRows(level, xs, ys) {
  if (level > 0) {
    const {rows} = levels[level - 1];
    return (j) => (rows[j] ? {data: rows[j], base: 0} : null);
  }
  const c0 = xs.cells[0], c1 = xs.cells[xs.cells.length - 1] + 1;
  const shift = sheet.fromBottom ? sheet.height - canvas.height : 0;
  const r0 = Math.max(ys.cells[0] - shift, 0), r1 = Math.min(ys.cells[ys.cells.length - 1] + 1 - shift, canvas.height);
  if (r1 <= r0) return () => null;
  const rgba = context.getImageData(c0, r0, c1 - c0, r1 - r0).data;
  const w = c1 - c0;
  return (j) => {
    const y = j - shift;
    if (y < r0 || y >= r1) return null;
    const data = new Uint8Array(w);
    for (let x = 0, i = (y - r0) * w * 4; x < w; ++x, i += 4) data[x] = rgba[i];
    return {data, base: c0};
  };
}

// What went wrong with a page, in a sentence.
function failure(p, data) {
  const name = p.name;
  switch (data.status) {
    case NOT_NORV:
      return `${name} is not a QXR file (it begins with neither header magic).`;
    case HEADER_TRUNCATED:
      return `${name} is damaged: it ends inside its header.`;
    case BODY_TRUNCATED:
      return `${name} is damaged or cut short: ${p.rowsDone} of ${p.info.height} rows decoded, ` +
             'the rest is left blank.';
    case NO_PIXELS:
      return `${name} is ${p.info.width.toLocaleString('en')} × ${p.info.height.toLocaleString('en')} ` +
             'pixels: an image without pixels, nothing to show.';
  }
  if (data.status >= WIDTH_LIMIT && data.status <= PIXEL_LIMIT) {
    const {maxWidth, maxPixels} = data.limits;
    return `${name} is ${p.info.width.toLocaleString('en')} × ${p.info.height.toLocaleString('en')} ` +
           `pixels: larger than this viewer opens (${maxWidth.toLocaleString('en')} pixels a side, ` +
           `${maxPixels.toLocaleString('en')} in all).`;
  }
  const rows = p.info ? ` (${p.rowsDone} of ${p.info.height} rows decoded)` : '';
  return `${name}: ${data.message}${rows}.`;
}

function blankColour(palette) {
  const luma = (c) => c[0] * 299 + c[1] * 587 + c[2] * 114;
  return luma(palette[1]) <= luma(palette[0]) ? '#fff' : '#000';
}

// ---- the page around the canvas -------------------------------------------

function setState(state) {
  document.body.dataset.state = state;
  if (state === 'ready' || state === 'error') releaseLoad();
}

// The files named in the address are part of loading the page: its load
// event waits until the first one is shown (or has failed), so that whatever
// waits for it (a headless screenshot, a crawler) sees the page. A child
// document left open holds the event; closing it lets it fire.
let loadHold = null;
function holdLoad() {
  if (document.readyState === 'complete' || loadHold) return;
  loadHold = document.createElement('iframe');
  loadHold.hidden = true;
  loadHold.setAttribute('aria-hidden', 'true');
  loadHold.tabIndex = -1;
  document.body.append(loadHold);
  loadHold.contentDocument.open();
}
function releaseLoad() {
  if (!loadHold) return;
  const hold = loadHold;
  loadHold = null;
  // Two frames: the one that draws the page, then the event.
  requestAnimationFrame(() => requestAnimationFrame(() => {
    hold.contentDocument.close();
    hold.remove();
  }));
}

function message(text) {
  const notes = doc.notes.length ? ' ' + doc.notes.join(' ') : '';
  $('message').textContent = text + notes;
}

function progress(fraction) {
  const bar = $('progress');
  bar.hidden = fraction === null;
  if (fraction !== null) bar.value = fraction;
}

function showFields(info, name, size) {
  const rows = [['File', `${name} (${size.toLocaleString('en')} bytes)`]];
  if (info) {
    const dpi = (v) => (v > 0 ? `${v}` : 'none');
    const colour = (c) => '#' + c.map((v) => v.toString(16).padStart(2, '0')).join('');
    rows.push(['Size', `${info.width} × ${info.height} pixels`],
              ['Resolution', info.xResolution || info.yResolution
                  ? `${dpi(info.xResolution)} × ${dpi(info.yResolution)} dpi` : 'none'],
              ['Orientation', info.orientation === 4 ? '4 (stored bottom row first)'
                                                     : '1 (stored top row first)'],
              ['Header', info.headerKind],
              ...(info.bitsPerPixel !== 1 ? [['Bits per pixel', `${info.bitsPerPixel} (read as 1)`]] : []),
              ['Palette', `0: ${colour(info.palette[0])}, 1: ${colour(info.palette[1])}`]);
  }
  const list = $('fields');
  list.replaceChildren(...rows.map(([term, value]) => {
    const div = document.createElement('div');
    const dt = document.createElement('dt'), dd = document.createElement('dd');
    dt.textContent = term;
    dd.textContent = value;
    div.append(dt, dd);
    return div;
  }));
}

function showPage(index) {
  if (index < 0 || index >= doc.pages.length) return;
  doc.current = index;
  $('pageno').textContent = `${index + 1} / ${doc.pages.length}`;
  decode(index);
  updateControls();
}

// Controls that would do nothing are disabled: a step to a page that is not
// there, and the zooms and the export without a page laid out (real size,
// too, for a page without a resolution).
function updateControls() {
  const shown = sheet.width > 0;
  $('prev').disabled = doc.current <= 0;
  $('next').disabled = doc.current < 0 || doc.current >= doc.pages.length - 1;
  for (const id of ['fit-width', 'fit-page', 'actual', 'zoom-out', 'zoom-in', 'export']) $(id).disabled = !shown;
  const info = shown && page && page.info;
  $('real').disabled = !(info && info.xResolution > 0);
}

const stepPage = (delta) => showPage(doc.current + delta);

// ---- opening ----------------------------------------------------------------

const isImage = (b) => (b[0] === 0x89 && b[1] === 0x50 && b[2] === 0x4e && b[3] === 0x47) ||
                       (b[0] === 0x50 && (b[1] === 0x31 || b[1] === 0x34));

// Files in the order given become the document's pages; a PNG or PBM among
// them is converted first and its .qxr offered for download.
async function openFiles(files) {
  if (files.length === 0) return;
  setState('loading');
  message('Reading…');
  const pages = [], notes = [];
  const links = $('downloads');
  for (const link of links.querySelectorAll('a')) URL.revokeObjectURL(link.href);
  links.replaceChildren();
  for (const {name, bytes} of files) {
    if (!isImage(new Uint8Array(bytes, 0, Math.min(4, bytes.byteLength)))) {
      pages.push({name, bytes});
      continue;
    }
    message(`Converting ${name}…`);
    const result = await convert(name, bytes);
    if (result.type !== 'encoded') {
      notes.push(result.message);
      continue;
    }
    const qxr = name.replace(/\.(png|pbm)$/i, '') + '.qxr';
    const link = document.createElement('a');
    link.href = URL.createObjectURL(new Blob([result.bytes], {type: 'application/octet-stream'}));
    link.download = qxr;
    link.textContent = `Download ${qxr} (${result.bytes.byteLength.toLocaleString('en')} bytes)`;
    links.append(link);
    pages.push({name: qxr, bytes: result.bytes});
  }
  doc.pages = pages;
  doc.notes = notes;
  if (pages.length === 0) {
    doc.current = -1;
    $('pageno').textContent = '0 / 0';
    if (decoder) decoder.terminate(), decoder = null;
    page = null;
    showSheet(0, 0);
    applyZoom();
    setState('error');
    message('Nothing to show.');
    return;
  }
  showPage(0);
}

async function openPicked(fileList) {
  const files = [];
  for (const f of fileList) {
    try {
      files.push({name: f.name, bytes: await f.arrayBuffer()});
    } catch (e) {
      setState('error');
      message(`${f.name} could not be read: ${e.message}`);
      return;
    }
  }
  await openFiles(files);
}

// #file=a.qxr&file=b.qxr: files of this site, relative to the page.
async function openFromUrl() {
  const paths = new URLSearchParams(location.hash.slice(1)).getAll('file');
  if (paths.length === 0) return;
  holdLoad();
  const files = [];
  for (const path of paths) {
    const url = new URL(path, location.href);
    const name = decodeURIComponent(url.pathname.split('/').pop());
    if (url.origin !== location.origin) {
      setState('error');
      message(`${path}: only files of this site can be named in the address.`);
      return;
    }
    try {
      const response = await fetch(url, {credentials: 'same-origin'});
      if (!response.ok) throw new Error(`${response.status} ${response.statusText}`);
      files.push({name, bytes: await response.arrayBuffer()});
    } catch (e) {
      setState('error');
      message(`${path} could not be fetched: ${e.message}.`);
      return;
    }
  }
  await openFiles(files);
}

// ---- zoom and pan -------------------------------------------------------------

const ratio = () => window.devicePixelRatio || 1;

function applyZoom() {
  const {scale, aspect} = zoom;
  let {x, y} = zoom;
  if (scale * ratio() >= 1) {
    // On whole device pixels, so that each screen pixel shows one file pixel
    // whatever the toolbar's height.
    const r = ratio(), o = view.getBoundingClientRect();
    x = Math.round((o.x + x) * r) / r - o.x;
    y = Math.round((o.y + y) * r) / r - o.y;
  }
  canvas.style.transform = `translate(${x}px, ${y}px) scale(${scale}, ${scale * aspect})`;
  canvas.classList.toggle('pixels', scale * ratio() >= 1);
  $('zoom').textContent = page && page.info ? `${Math.round(scale * ratio() * 100)}%` : '–';
  requestRedraw();
}

// Keeps the page in view: centred along a side where it is smaller than the
// view, else with no gap at either edge.
function clampPan() {
  const w = sheet.width * zoom.scale, h = sheet.height * zoom.scale * zoom.aspect;
  const vw = view.clientWidth, vh = view.clientHeight;
  zoom.x = w <= vw ? (vw - w) / 2 : Math.min(0, Math.max(vw - w, zoom.x));
  zoom.y = h <= vh ? (vh - h) / 2 : Math.min(0, Math.max(vh - h, zoom.y));
}

function fit(mode) {
  if (!page || !page.info || sheet.width === 0) return;
  const {width, height, xResolution: xr, yResolution: yr} = page.info;
  const vw = view.clientWidth, vh = view.clientHeight;
  // Pixels as tall as the resolutions make them, but square at actual pixels.
  zoom.aspect = mode === 'actual' || !(xr > 0 && yr > 0) ? 1 : xr / yr;
  if (mode === 'width') zoom.scale = vw / width;
  else if (mode === 'page') zoom.scale = Math.min(vw / width, vh / (height * zoom.aspect));
  else if (mode === 'actual') zoom.scale = 1 / ratio();
  else if (mode === 'real') {
    // CSS pixels are 1/96 inch.
    if (!(xr > 0)) return message(`${page.name} has no resolution: no real size to show.`);
    zoom.scale = 96 / xr;
  }
  zoom.fit = mode === 'width' || mode === 'page' ? mode : null;
  zoom.x = 0;
  zoom.y = 0;
  clampPan();
  applyZoom();
}

function zoomBy(factor, cx = view.clientWidth / 2, cy = view.clientHeight / 2) {
  if (!page || !page.info || sheet.width === 0) return;
  const fitScale = Math.min(view.clientWidth / sheet.width, view.clientHeight / sheet.height);
  const scale = Math.min(32 / ratio(), Math.max(Math.min(fitScale, 1) / 4, zoom.scale * factor));
  zoom.x = cx - ((cx - zoom.x) * scale) / zoom.scale;
  zoom.y = cy - ((cy - zoom.y) * scale) / zoom.scale;
  zoom.scale = scale;
  zoom.fit = null;
  clampPan();
  applyZoom();
}

function panBy(dx, dy) {
  zoom.x += dx;
  zoom.y += dy;
  clampPan();
  applyZoom();
}

// Mouse, pen and touch alike: one pointer pans, two pinch.
const pointers = new Map();
view.addEventListener('pointerdown', (e) => {
  view.setPointerCapture(e.pointerId);
  pointers.set(e.pointerId, {x: e.clientX, y: e.clientY});
  view.classList.add('dragging');
});
view.addEventListener('pointermove', (e) => {
  const last = pointers.get(e.pointerId);
  if (!last) return;
  const rect = view.getBoundingClientRect();
  if (pointers.size === 1) {
    panBy(e.clientX - last.x, e.clientY - last.y);
  } else if (pointers.size === 2) {
    const [other] = [...pointers].filter(([id]) => id !== e.pointerId).map(([, p]) => p);
    const before = Math.hypot(last.x - other.x, last.y - other.y);
    const after = Math.hypot(e.clientX - other.x, e.clientY - other.y);
    if (before > 0) zoomBy(after / before, (e.clientX + other.x) / 2 - rect.left,
                           (e.clientY + other.y) / 2 - rect.top);
    panBy((e.clientX - last.x) / 2, (e.clientY - last.y) / 2);
  }
  pointers.set(e.pointerId, {x: e.clientX, y: e.clientY});
});
const release = (e) => {
  pointers.delete(e.pointerId);
  if (pointers.size === 0) view.classList.remove('dragging');
};
view.addEventListener('pointerup', release);
view.addEventListener('pointercancel', release);
// The wheel scrolls; with Ctrl (a touchpad's pinch too) it zooms at the pointer.
view.addEventListener('wheel', (e) => {
  e.preventDefault();
  const rect = view.getBoundingClientRect();
  const unit = e.deltaMode === 1 ? 16 : e.deltaMode === 2 ? view.clientHeight : 1;
  if (e.ctrlKey) zoomBy(Math.exp((-e.deltaY * unit) / 300), e.clientX - rect.left, e.clientY - rect.top);
  else panBy(-e.deltaX * unit, -e.deltaY * unit);
}, {passive: false});
window.addEventListener('resize', () => (zoom.fit ? fit(zoom.fit) : (clampPan(), applyZoom())));

// ---- export ---------------------------------------------------------------------

// The canvas's PNG with the file's resolution in a pHYs chunk after IHDR
// (pixels per metre), so that the PNG prints at the page's size and converts
// back to the same file.
async function exportPng() {
  if (!page || !page.info || sheet.width === 0) return;
  const base = page.name.replace(/\.qxr$/i, '');
  let source = canvas;
  if (canvas.height < sheet.height) {
    // A page cut short: its rows that never decoded are blank in the PNG too.
    source = document.createElement('canvas');
    source.width = sheet.width;
    source.height = sheet.height;
    const c = source.getContext('2d');
    c.fillStyle = sheet.blank;
    c.fillRect(0, 0, sheet.width, sheet.height);
    c.drawImage(canvas, 0, sheet.fromBottom ? sheet.height - canvas.height : 0);
  }
  const blob = await new Promise((resolve) => source.toBlob(resolve, 'image/png'));
  let png = new Uint8Array(await blob.arrayBuffer());
  const {xResolution: xr, yResolution: yr} = page.info;
  if (xr > 0 && yr > 0) png = withPhys(png, Math.round(xr / 0.0254), Math.round(yr / 0.0254));
  const link = $('save-link');
  if (link.href) URL.revokeObjectURL(link.href);
  link.href = URL.createObjectURL(new Blob([png], {type: 'image/png'}));
  link.download = base + '.png';
  link.click();
}

function withPhys(png, x, y) {
  const ihdrEnd = 8 + 12 + 13;  // the signature, then IHDR's 13 bytes in their chunk
  const chunk = new Uint8Array(21);
  const view = new DataView(chunk.buffer);
  view.setUint32(0, 9);
  chunk.set([0x70, 0x48, 0x59, 0x73], 4);  // "pHYs"
  view.setUint32(8, x);
  view.setUint32(12, y);
  chunk[16] = 1;  // the unit is the metre
  view.setUint32(17, crc32(chunk.subarray(4, 17)));
  const out = new Uint8Array(png.length + chunk.length);
  out.set(png.subarray(0, ihdrEnd));
  out.set(chunk, ihdrEnd);
  out.set(png.subarray(ihdrEnd), ihdrEnd + chunk.length);
  return out;
}

// PNG's CRC-32 (ISO 3309), bit by bit: the chunk is 13 bytes.
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) {
    c ^= b;
    for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  }
  return (c ^ 0xffffffff) >>> 0;
}

// ---- controls ---------------------------------------------------------------------

const actions = {
  open: () => picker.click(),
  prev: () => stepPage(-1),
  next: () => stepPage(1),
  'fit-width': () => fit('width'),
  'fit-page': () => fit('page'),
  actual: () => fit('actual'),
  real: () => fit('real'),
  'zoom-in': () => zoomBy(1.25),
  'zoom-out': () => zoomBy(0.8),
  export: exportPng,
};
for (const [id, action] of Object.entries(actions)) $(id).addEventListener('click', action);
picker.addEventListener('change', () => {
  openPicked([...picker.files]);
  picker.value = '';
});

const keys = {
  o: 'open', n: 'next', PageDown: 'next', p: 'prev', PageUp: 'prev',
  w: 'fit-width', f: 'fit-page', 1: 'actual', 0: 'actual', r: 'real',
  '+': 'zoom-in', '=': 'zoom-in', '-': 'zoom-out', _: 'zoom-out', e: 'export',
};
document.addEventListener('keydown', (e) => {
  if (e.ctrlKey || e.metaKey || e.altKey || e.target instanceof HTMLInputElement) return;
  const step = (e.shiftKey ? 0.5 : 0.1);
  const pans = {
    ArrowLeft: [view.clientWidth * step, 0], ArrowRight: [-view.clientWidth * step, 0],
    ArrowUp: [0, view.clientHeight * step], ArrowDown: [0, -view.clientHeight * step],
  };
  if (pans[e.key]) panBy(...pans[e.key]);
  else if (e.key === 'Home') showPage(0);
  else if (e.key === 'End') showPage(doc.pages.length - 1);
  else if (keys[e.key]) actions[keys[e.key]]();
  else return;
  e.preventDefault();
});

// A drop anywhere on the page opens the files dropped.
document.addEventListener('dragover', (e) => {
  e.preventDefault();
  view.classList.add('drop');
});
document.addEventListener('dragleave', () => view.classList.remove('drop'));
document.addEventListener('drop', (e) => {
  e.preventDefault();
  view.classList.remove('drop');
  if (e.dataTransfer && e.dataTransfer.files.length) openPicked([...e.dataTransfer.files]);
});

window.addEventListener('hashchange', openFromUrl);
openFromUrl();
