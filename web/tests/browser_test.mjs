// SPDX-License-Identifier: Apache-2.0
// The viewer in a real browser: serves the built site and the test files on
// 127.0.0.1, starts Debian's chromium headless and drives it over the DevTools
// protocol (node's WebSocket; nothing from npm).
//
//   node --experimental-websocket browser_test.mjs --case CASE --site DIR
//        --charts DIR --reference DIR --out DIR [--chromium PATH] [--page PBM]
//
// Cases: charts, palette, encode, rules, faults, keyboard, pointer, memory, large, mutations,
// screenshot, zoomed, controls; and timing (not a test: prints the decode time of --page, a PBM,
// in the page's worker). Every case also checks that the page asked for nothing but its
// own files.
import {spawn, execFileSync} from 'node:child_process';
import {createHash} from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
for (const need of ['case', 'site', 'charts', 'reference', 'out'])
  if (!args[need]) throw new Error(`--${need} missing`);
for (const dir of ['site', 'charts', 'reference', 'out', 'page']) if (args[dir]) args[dir] = path.resolve(args[dir]);
const chromium = args.chromium || 'chromium';

// ---- test files -------------------------------------------------------------

const fixtures = path.join(args.out, `fixtures-${args.case}`);
fs.mkdirSync(fixtures, {recursive: true});
const reference = (n) => fs.readFileSync(path.join(args.reference, `ccitt${n}.qxr`));
const chartPath = (n) => path.join(args.charts, `ccitt${n}.pbm`);
// Inputs kept in the tree with what norv encode makes of them.
const data = path.join(path.dirname(new URL(import.meta.url).pathname), 'data');
for (let n = 1; n <= 8; ++n) {
  fs.copyFileSync(path.join(args.reference, `ccitt${n}.qxr`), path.join(fixtures, `ccitt${n}.qxr`));
  fs.copyFileSync(chartPath(n), path.join(fixtures, `ccitt${n}.pbm`));
}
function fixture(name, bytes) {
  fs.writeFileSync(path.join(fixtures, name), bytes);
  return path.join(fixtures, name);
}
// A short header (see format/header.h): flags at 4, width at 10, height at 12,
// the palette entries at 20 and 24.
function withHeader(n, edit) {
  const b = Buffer.from(reference(n));
  edit(b);
  return b;
}

// ---- the server ---------------------------------------------------------------

const types = {'.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css',
               '.wasm': 'application/wasm', '.qxr': 'application/octet-stream',
               '.pbm': 'image/x-portable-bitmap', '.png': 'image/png'};
let withholdWasm = false;  // the faults case: a codec that cannot be fetched
const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://x');
  let file = decodeURIComponent(url.pathname);
  if (withholdWasm && file === '/norv.wasm') return res.writeHead(503).end();
  file = file.startsWith('/fixtures/') ? path.join(fixtures, file.slice(10))
                                      : path.join(args.site, file === '/' ? 'index.html' : file);
  fs.readFile(file, (err, data) => {
    if (err) return res.writeHead(404).end();
    res.writeHead(200, {'Content-Type': types[path.extname(file)] || 'application/octet-stream',
                        'Cache-Control': 'no-store'});
    res.end(data);
  });
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const origin = `http://127.0.0.1:${server.address().port}`;

// ---- the browser -----------------------------------------------------------------

const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'norv-web-'));
const browser = spawn(chromium, [
  '--headless=new', '--no-sandbox', '--disable-gpu', '--remote-debugging-port=0',
  `--user-data-dir=${profile}`, '--window-size=1280,1000', '--force-device-scale-factor=1',
  '--no-first-run', '--no-default-browser-check', '--disable-extensions', '--disable-sync',
  '--disable-background-networking', '--disable-component-update', '--mute-audio',
  'about:blank'], {stdio: ['ignore', 'ignore', 'pipe']});
const wsBrowser = await new Promise((resolve, reject) => {
  let text = '';
  browser.stderr.on('data', (d) => {
    text += d;
    const m = text.match(/DevTools listening on (ws:\/\/\S+)/);
    if (m) resolve(m[1]);
  });
  browser.on('exit', (code) => reject(new Error(`chromium exited (${code}): ${text}`)));
});
const debugPort = new URL(wsBrowser).port;
const targets = await (await fetch(`http://127.0.0.1:${debugPort}/json/list`)).json();
const socket = new WebSocket(targets.find((t) => t.type === 'page').webSocketDebuggerUrl);
await new Promise((resolve, reject) => { socket.onopen = resolve; socket.onerror = reject; });

let nextId = 0;
const waiting = new Map(), listeners = [];
socket.onmessage = (event) => {
  const m = JSON.parse(event.data);
  if (m.id !== undefined) {
    const {resolve, reject} = waiting.get(m.id);
    waiting.delete(m.id);
    m.error ? reject(new Error(`${m.error.message} ${m.error.data || ''}`)) : resolve(m.result);
  } else {
    for (const l of listeners) l(m.method, m.params);
  }
};
function send(method, params = {}) {
  const id = ++nextId;
  socket.send(JSON.stringify({id, method, params}));
  return new Promise((resolve, reject) => waiting.set(id, {resolve, reject}));
}
async function evaluate(expression) {
  const r = await send('Runtime.evaluate', {expression, awaitPromise: true, returnByValue: true});
  if (r.exceptionDetails) throw new Error(`in the page: ${r.exceptionDetails.exception?.description || r.exceptionDetails.text}`);
  return r.result.value;
}
// Calls a function of this file in the page with JSON arguments.
const call = (fn, ...a) => evaluate(`(${fn})(...${JSON.stringify(a)})`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function waitFor(expression, what, ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await evaluate(expression);
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (${expression})`);
    await sleep(25);
  }
}

const failures = [];
let checks = 0;
const requests = [];
listeners.push((method, params) => {
  if (method === 'Network.requestWillBeSent') requests.push(params.request.url);
  if (method === 'Runtime.exceptionThrown') failures.push(`page exception: ${JSON.stringify(params.exceptionDetails)}`);
});
await send('Network.enable');
await send('Runtime.enable');
await send('Page.enable');
await send('DOM.enable');

// ---- the browser's memory ----------------------------------------------------------

// The browser's processes: chromium and every process under it.
function browserProcesses() {
  const parent = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'latin1');
      parent.set(Number(entry), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {}  // gone meanwhile
  }
  const tree = new Set([browser.pid]);
  for (let grown = true; grown;) {
    grown = false;
    for (const [pid, ppid] of parent)
      if (!tree.has(pid) && tree.has(ppid)) tree.add(pid), grown = true;
  }
  return [...tree];
}
// Starts each process's peak resident size afresh (Linux's clear_refs 5),
// so that the peaks read next are those of what the page does from here.
function resetPeaks() {
  for (const pid of browserProcesses()) try { fs.writeFileSync(`/proc/${pid}/clear_refs`, '5'); } catch {}
}
// Each process's peak resident size since the reset, in MiB, with its kind.
function peaks() {
  const out = [];
  for (const pid of browserProcesses()) {
    try {
      const status = fs.readFileSync(`/proc/${pid}/status`, 'latin1');
      const kind = (fs.readFileSync(`/proc/${pid}/cmdline`, 'latin1').match(/--type=([\w-]+)/) || [, 'browser'])[1];
      out.push({pid, kind, peakMiB: Number(status.match(/VmHWM:\s*(\d+)/)[1]) / 1024});
    } catch {}
  }
  return out;
}

// ---- checks -----------------------------------------------------------------------

function check(ok, what) {
  ++checks;
  if (!ok) failures.push(what);
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
}

async function openPage(hash = '') {
  await send('Page.navigate', {url: `${origin}/${hash}`});
  await waitFor(`document.readyState === 'complete' && !!document.getElementById('page')`, 'the page');
}
const state = () => evaluate(`document.body.dataset.state`);
const text = (id) => evaluate(`document.getElementById(${JSON.stringify(id)}).textContent`);
// Waits until the page shown has decoded or failed; gives the state.
async function settled() {
  await waitFor(`['ready', 'error'].includes(document.body.dataset.state)`, 'the decode');
  return state();
}
async function openUrl(file) {
  await evaluate(`location.hash = ${JSON.stringify('file=' + file)}`);
  await waitFor(`document.body.dataset.state === 'loading' || ` +
                `document.getElementById('message').textContent.includes(${JSON.stringify(file.split('/').pop())})`,
                'the open');
  return settled();
}
async function pick(paths) {
  const {result} = await send('Runtime.evaluate', {expression: `document.getElementById('picker')`});
  await evaluate(`document.body.dataset.state = 'picking'`);
  await send('DOM.setFileInputFiles', {files: paths, objectId: result.objectId});
  await waitFor(`document.body.dataset.state !== 'picking'`, 'the picked files');
  return settled();
}
async function click(id) { await evaluate(`document.getElementById(${JSON.stringify(id)}).click()`); }

// The canvas against a chart's PBM, read in the page: `invert` for a palette
// whose 0-bit is the dark colour, `flip` for a bottom-up file, `rows` the rows
// of the file that decoded (the others must be blank). Returns the number of
// wrong pixels, or a sentence.
function compareCanvas(pbmUrl, {invert = false, flip = false, rows = Infinity} = {}) {
  return (async () => {
    const b = new Uint8Array(await (await fetch(pbmUrl)).arrayBuffer());
    const header = new TextDecoder().decode(b.subarray(0, 40)).match(/^P4\s+(\d+)\s+(\d+)\s/);
    const w = Number(header[1]), h = Number(header[2]), start = header[0].length;
    // The canvas is laid out at the page's size; its pixels may cover only
    // the rows decoded (the top ones, or the bottom ones of a bottom-up
    // file), the rest of its box showing its white background.
    const c = document.getElementById('page');
    const style = getComputedStyle(c);
    if (style.width !== `${w}px` || style.height !== `${h}px`) return `a box of ${style.width} x ${style.height}, chart ${w} x ${h}`;
    if (c.width !== w || c.height > h) return `canvas ${c.width} x ${c.height}, chart ${w} x ${h}`;
    if (c.height < h && style.backgroundColor !== 'rgb(255, 255, 255)') return `the rest shows ${style.backgroundColor}`;
    const covered = flip ? h - c.height : 0;
    const rgba = new Uint32Array(c.getContext('2d').getImageData(0, 0, w, Math.max(c.height, 1)).data.buffer);
    const stride = (w + 7) >> 3;
    let wrong = 0;
    for (let y = 0; y < h; ++y) {
      const fileRow = flip ? h - 1 - y : y;
      const inside = y >= covered && y < covered + c.height;
      for (let x = 0; x < w; ++x) {
        const one = (b[start + fileRow * stride + (x >> 3)] >> (7 - (x & 7))) & 1;
        const blank = fileRow >= rows;
        const dark = blank ? false : Boolean(one) !== invert;
        const shown = inside ? rgba[(y - covered) * w + x] : 0xffffffff;
        if (shown !== (dark ? 0xff000000 : 0xffffffff)) ++wrong;
      }
    }
    return wrong;
  })();
}
const pixels = (n, options = {}) => call(compareCanvas, `${origin}/fixtures/ccitt${n}.pbm`, options);

// Two raw PBMs with the same size and pixels, whatever their headers' spacing.
function samePbm(a, b) {
  const parse = (x) => {
    const m = x.subarray(0, 64).toString('latin1').match(/^P4\s+(\d+)\s+(\d+)\s/);
    return m && {size: `${m[1]} ${m[2]}`, bits: x.subarray(m[0].length)};
  };
  const p = parse(a), q = parse(b);
  return p && q && p.size === q.size && p.bits.equals(q.bits);
}

const sha256 = (b) => createHash('sha256').update(b).digest('hex');
// The bytes behind a link of the page (a blob URL), as base64.
function linkBytes(selector) {
  return (async () => {
    const a = document.querySelector(selector);
    const b = new Uint8Array(await (await fetch(a.href)).arrayBuffer());
    let s = '';
    for (let i = 0; i < b.length; i += 0x8000) s += String.fromCharCode(...b.subarray(i, i + 0x8000));
    return {name: a.download, base64: btoa(s)};
  })();
}
async function download(selector) {
  const {name, base64} = await call(linkBytes, selector);
  return {name, bytes: Buffer.from(base64, 'base64')};
}

async function key(k, extra = {}) {
  const codes = {Tab: 9, Enter: 13, PageDown: 34, PageUp: 33, '+': 187, '-': 189};
  const vk = codes[k] || k.toUpperCase().charCodeAt(0);
  const textOf = k.length === 1 ? k : k === 'Enter' ? '\r' : undefined;
  await send('Input.dispatchKeyEvent', {type: textOf ? 'keyDown' : 'rawKeyDown', key: k,
                                        windowsVirtualKeyCode: vk, text: textOf, ...extra});
  await send('Input.dispatchKeyEvent', {type: 'keyUp', key: k, windowsVirtualKeyCode: vk});
}
const zoomPercent = async () => Number((await text('zoom')).replace('%', ''));

// ---- what is on screen ----------------------------------------------------------------

// A PPM (P6) from netpbm as {width, height, rgb}.
function readPpm(b) {
  const m = b.subarray(0, 64).toString('latin1').match(/^P6\s+(\d+)\s+(\d+)\s+255\s/);
  return {width: Number(m[1]), height: Number(m[2]), rgb: b.subarray(m[0].length)};
}
// The screen as the browser's compositor drew it, decoded by netpbm.
async function screen() {
  const {data} = await send('Page.captureScreenshot', {format: 'png'});
  return readPpm(execFileSync('pngtopnm', {input: Buffer.from(data, 'base64'), maxBuffer: 1 << 26}));
}
// The page's box on screen, in CSS pixels (one device pixel each here), and
// the part of it in the view (whole pixels).
const pageBox = () => call(() => {
  const r = document.getElementById('page').getBoundingClientRect();
  const v = document.getElementById('view').getBoundingClientRect();
  return {x: r.x, y: r.y, w: r.width, h: r.height,
          i0: Math.ceil(Math.max(r.x, v.x)), i1: Math.floor(Math.min(r.right, v.right)),
          j0: Math.ceil(Math.max(r.y, v.y)), j1: Math.floor(Math.min(r.bottom, v.bottom))};
});
const frames = () => evaluate(`new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))`);

// A chart as it is shown (upside down for `flip`, rows of the file from
// `rows` on blank), as a summed-area table of its dark pixels.
function darkTable(n, {flip = false, rows = Infinity} = {}) {
  const b = fs.readFileSync(chartPath(n));
  const m = b.subarray(0, 40).toString('latin1').match(/^P4\s+(\d+)\s+(\d+)\s/);
  const w = Number(m[1]), h = Number(m[2]), stride = (w + 7) >> 3;
  const sat = new Float64Array((w + 1) * (h + 1));
  for (let y = 0; y < h; ++y) {
    const fileRow = flip ? h - 1 - y : y;
    let run = 0;
    for (let x = 0; x < w; ++x) {
      if (fileRow < rows) run += (b[m[0].length + fileRow * stride + (x >> 3)] >> (7 - (x & 7))) & 1;
      sat[(y + 1) * (w + 1) + x + 1] = sat[y * (w + 1) + x + 1] + run;
    }
  }
  return {w, h, sat};
}
// The dark area in [0, X) x [0, Y) of the chart, X and Y anywhere on it: the
// table interpolated, exact for pixels of one value each.
function darkArea({w, h, sat}, X, Y) {
  const x = Math.min(Math.floor(X), w - 1), y = Math.min(Math.floor(Y), h - 1), fx = X - x, fy = Y - y;
  const s = (i, j) => sat[j * (w + 1) + i];
  return s(x, y) + fx * (s(x + 1, y) - s(x, y)) + fy * (s(x, y + 1) - s(x, y)) +
         fx * fy * (s(x + 1, y + 1) - s(x + 1, y) - s(x, y + 1) + s(x, y));
}
// The screen's grey against the area average of the chart under each screen
// pixel wholly on the page (the page's box `box`): the mean and the largest
// difference (0 to 255), and how many pixels were compared.
function againstAverage(shot, table, box) {
  const {w, h} = table;
  const kx = w / box.w, ky = h / box.h;
  let sum = 0, worst = 0, count = 0, at = null;
  const {i0, i1, j0, j1} = box;
  for (let j = j0; j < j1; ++j) {
    const Y0 = (j - box.y) * ky, Y1 = Math.min(h, (j + 1 - box.y) * ky);
    for (let i = i0; i < i1; ++i) {
      const X0 = (i - box.x) * kx, X1 = Math.min(w, (i + 1 - box.x) * kx);
      const dark = (darkArea(table, X1, Y1) - darkArea(table, X0, Y1) - darkArea(table, X1, Y0) +
                    darkArea(table, X0, Y0)) / ((X1 - X0) * (Y1 - Y0));
      const d = Math.abs(shot.rgb[(j * shot.width + i) * 3] - 255 * (1 - dark));
      sum += d;
      ++count;
      if (d > worst) worst = d, at = [i, j];
    }
  }
  return {mean: sum / Math.max(count, 1), worst, count, at};
}

// ---- the cases ------------------------------------------------------------------------

const cases = {
  // Every reference chart opens from the address and holds exactly its pixels
  // at actual size; several files picked or dropped are the pages of one
  // document.
  async charts() {
    await openPage();
    for (let n = 1; n <= 8; ++n) {
      const s = await openUrl(`fixtures/ccitt${n}.qxr`);
      await click('actual');
      check(s === 'ready', `ccitt${n}.qxr from #file= decodes (${s}: ${await text('message')})`);
      check(await zoomPercent() === 100, `ccitt${n}.qxr at actual size`);
      const wrong = await pixels(n);
      check(wrong === 0, `ccitt${n}.qxr: the canvas holds the chart's pixels (${wrong} wrong)`);
      const fields = await text('fields');
      check(/1728 × 2376 pixels/.test(fields) && /300 × 300 dpi/.test(fields) &&
            /Header\s*short/.test(fields) && /Orientation\s*1 /.test(fields),
            `ccitt${n}.qxr: its fields are shown (${fields})`);
    }
    // Two pages from the address.
    await evaluate(`location.hash = 'file=fixtures/ccitt5.qxr&file=fixtures/ccitt6.qxr'`);
    await waitFor(`document.getElementById('pageno').textContent === '1 / 2'`, 'two pages');
    check(await settled() === 'ready' && (await pixels(5)) === 0, '#file= twice: page 1 is ccitt5');
    // Three files from the picker, in the order given.
    let s = await pick([3, 1, 2].map((n) => path.join(fixtures, `ccitt${n}.qxr`)));
    check(s === 'ready' && (await text('pageno')) === '1 / 3', 'three picked files make three pages');
    check((await pixels(3)) === 0, 'page 1 of the picked files is the first picked');
    await click('next');
    s = await settled();
    check(s === 'ready' && (await text('pageno')) === '2 / 3' && (await pixels(1)) === 0,
          'next page: page 2 is ccitt1');
    await click('prev');
    check((await settled()) === 'ready' && (await pixels(3)) === 0, 'previous page: ccitt3 again');
    // A drop of two files.
    await evaluate(`document.body.dataset.state = 'picking'`);
    const drag = {x: 600, y: 500, data: {items: [], files: [path.join(fixtures, 'ccitt7.qxr'),
                  path.join(fixtures, 'ccitt8.qxr')], dragOperationsMask: 1}};
    for (const type of ['dragEnter', 'dragOver', 'drop']) await send('Input.dispatchDragEvent', {type, ...drag});
    await waitFor(`document.body.dataset.state !== 'picking'`, 'the dropped files');
    s = await settled();
    check(s === 'ready' && (await text('pageno')) === '1 / 2' && (await pixels(7)) === 0,
          'two dropped files: page 1 is ccitt7');
    await click('next');
    check((await settled()) === 'ready' && (await pixels(8)) === 0, 'dropped page 2 is ccitt8');
  },

  // Black is black whatever the palette order, and a bottom-up file is shown
  // upright.
  async palette() {
    await openPage();
    const palette = (b, zero, one) => { b.set(zero, 20); b.set(one, 24); };
    const table = [
      {name: 'swapped', n: 2, invert: true, edit: (b) => palette(b, [0, 0, 0], [255, 255, 255])},
      {name: 'cream-navy', n: 3, edit: (b) => palette(b, [255, 255, 240], [0, 0, 128])},
      {name: 'dark-grey-zero', n: 4, invert: true, edit: (b) => palette(b, [32, 32, 32], [224, 224, 224])},
      {name: 'bottom-up', n: 5, flip: true, edit: (b) => b.writeUInt32LE(65, 4)},
      {name: 'bottom-up-swapped', n: 6, flip: true, invert: true,
       edit: (b) => { b.writeUInt32LE(65, 4); palette(b, [0, 0, 0], [255, 255, 255]); }},
      // The library reads every file as 1 bit per pixel; the page says what the header said.
      {name: 'bpp-8', n: 7, fields: /Bits per pixel\s*8 \(read as 1\)/, edit: (b) => b.writeUInt16LE(8, 8)},
    ];
    for (const t of table) {
      fixture(`${t.name}.qxr`, withHeader(t.n, t.edit));
      const s = await openUrl(`fixtures/${t.name}.qxr`);
      const wrong = await pixels(t.n, {invert: !!t.invert, flip: !!t.flip});
      check(s === 'ready' && wrong === 0, `${t.name}: ccitt${t.n} black on white (${s}, ${wrong} wrong)`);
      if (t.flip) check(/Orientation\s*4/.test(await text('fields')), `${t.name}: orientation 4 shown`);
      if (t.fields) check(t.fields.test(await text('fields')), `${t.name}: ${await text('fields')}`);
    }
  },

  // PBM and PNG to .qxr in the browser, byte for byte as the reference; the
  // page as PNG, read back by netpbm.
  async encode() {
    await openPage();
    await evaluate(`document.getElementById('dpi').value = '300'`);
    const s = await pick([1, 2, 3, 4, 5, 6, 7, 8].map(chartPath));
    check(s === 'ready' && (await text('pageno')) === '1 / 8', `eight PBMs convert and open (${s})`);
    check(await evaluate(`document.querySelectorAll('#downloads a').length`) === 8, 'eight downloads');
    for (let n = 1; n <= 8; ++n) {
      const {name, bytes} = await download(`#downloads a:nth-child(${n})`);
      check(name === `ccitt${n}.qxr` && sha256(bytes) === sha256(reference(n)),
            `ccitt${n}.pbm converts to the reference ccitt${n}.qxr byte for byte (${name}, ${bytes.length} bytes)`);
    }
    check((await pixels(1)) === 0, 'the converted page 1 shows ccitt1');

    // A PNG made by netpbm with a pHYs of 300 dpi: its resolution is taken.
    const png = path.join(fixtures, 'ccitt1.png');
    fs.writeFileSync(png, execFileSync('pnmtopng', ['-size', '11811 11811 1', chartPath(1)]));
    await evaluate(`document.getElementById('dpi').value = ''`);
    check((await pick([png])) === 'ready', 'a black-and-white PNG converts');
    let got = await download('#downloads a');
    check(sha256(got.bytes) === sha256(reference(1)), 'ccitt1.png (pHYs 300 dpi) gives ccitt1.qxr byte for byte');
    // A PBM has no resolution: the file says none.
    check((await pick([chartPath(2)])) === 'ready', 'a PBM with no resolution typed converts');
    got = await download('#downloads a');
    check(got.bytes.readUInt32LE(14) === 0 && got.bytes.subarray(28).equals(reference(2).subarray(28)),
          'a PBM without a resolution: 0 dpi, the same body');
    // Plain PBM, too.
    const plain = fixture('plain.pbm', 'P1\n# a comment\n3 2\n1 0 1\n0 1 0\n');
    check((await pick([plain])) === 'ready', 'a plain PBM converts');
    check(await call(() => {
      const d = new Uint32Array(document.getElementById('page').getContext('2d').getImageData(0, 0, 3, 2).data.buffer);
      return [...d].map((v) => (v === 0xff000000 ? 1 : 0)).join('');
    }) === '101010', 'the plain PBM shows its pixels');
    // A grey PNG is refused with a message, and the page goes on.
    const grey = fixture('grey.pgm', Buffer.concat([Buffer.from('P5 4 4 255\n'), Buffer.alloc(16, 128)]));
    fs.writeFileSync(path.join(fixtures, 'grey.png'), execFileSync('pnmtopng', [grey]));
    check((await pick([path.join(fixtures, 'grey.png')])) === 'error' &&
          /not a black-and-white image/.test(await text('message')), 'a grey PNG: its message');

    // The page as PNG: read back by netpbm's pngtopnm, pixel for pixel.
    await openUrl('fixtures/ccitt3.qxr');
    await key('e');
    await waitFor(`document.getElementById('save-link').href.startsWith('blob:')`, 'the PNG export');
    const exported = await download('#save-link');
    check(exported.name === 'ccitt3.png', `the export is named ccitt3.png (${exported.name})`);
    const out = path.join(fixtures, 'exported.png');
    fs.writeFileSync(out, exported.bytes);
    const pbm = execFileSync('sh', ['-c', `pngtopnm "${out}" | ppmtopgm | pgmtopbm -threshold`]);
    check(samePbm(pbm, fs.readFileSync(chartPath(3))), 'the exported PNG holds ccitt3 (pngtopnm | pgmtopbm)');
    let pngcheck = '';
    try { pngcheck = execFileSync('pngcheck', ['-v', out]).toString(); } catch (e) { pngcheck = String(e.stdout); }
    check(/chunk pHYs[^]*11811x11811 pixels\/meter \(300 dpi\)[^]*No errors/.test(pngcheck),
          'pngcheck: the export is a valid PNG with a pHYs of 300 dpi');
    // And it converts back, its resolution with it, to the file it came from.
    await evaluate(`document.getElementById('dpi').value = ''`);
    check((await pick([out])) === 'ready', 'the exported PNG converts');
    got = await download('#downloads a');
    check(sha256(got.bytes) === sha256(reference(3)), 'the exported PNG converts back to ccitt3.qxr byte for byte');
  },

  // The worker's encoder against the norv converter: web/tests/data holds
  // PBM and PNG images in the forms a black-and-white scan comes in (made by
  // netpbm and Pillow) and, beside each, what `norv encode IN OUT.qxr` makes
  // of it (a native test keeps those the converter's). The worker, with no
  // resolution typed, must give the same bytes.
  async rules() {
    await openPage();
    const inputs = fs.readdirSync(data).filter((f) => /\.(png|pbm)$/.test(f)).sort();
    for (const f of inputs) fs.copyFileSync(path.join(data, f), path.join(fixtures, f));
    const made = await call((names) => (async () => {
      const worker = new Worker('worker.js');
      const out = {};
      for (const [i, name] of names.entries()) {
        const bytes = await (await fetch(`fixtures/${name}`)).arrayBuffer();
        const end = await new Promise((resolve) => {
          worker.onmessage = ({data}) => { if (data.type === 'end' || data.type === 'encoded') resolve(data); };
          worker.postMessage({job: 'encode', id: i, name, bytes, dpi: 0});
        });
        out[name] = end.type === 'encoded'
          ? btoa(String.fromCharCode(...new Uint8Array(end.bytes))) : `failed: ${end.message}`;
      }
      worker.terminate();
      return out;
    })(), inputs);
    check(inputs.length >= 8, `the inputs are there (${inputs.join(', ')})`);
    for (const f of inputs) {
      const norvs = fs.readFileSync(path.join(data, f.replace(/\.(png|pbm)$/, '.qxr')));
      const ours = made[f].startsWith('failed: ') ? made[f] : Buffer.from(made[f], 'base64');
      check(Buffer.isBuffer(ours) && ours.equals(norvs),
            `${f}: the page's encoder gives norv encode's bytes (${Buffer.isBuffer(ours) ? `${ours.length} bytes, norv ${norvs.length}` : ours})`);
    }
  },

  // Damaged files give their messages, the rows that decoded stay, and the
  // next good file opens.
  async faults() {
    await openPage();
    const ccitt1 = reference(1);
    const cut = fixture('cut.qxr', ccitt1.subarray(0, Math.floor(ccitt1.length * 0.4)));
    const magic = fixture('magic.qxr', withHeader(1, (b) => b.write('QXRX', 0)));
    const shortHeader = fixture('short.qxr', ccitt1.subarray(0, 20));
    const bomb = fixture('bomb.qxr', withHeader(1, (b) => { b.writeUInt16LE(65535, 10); b.writeUInt16LE(65535, 12); }));
    const long = Buffer.alloc(60);
    long.write('QXRi', 0);
    long.writeUInt32LE(40, 4);
    long.writeUInt32LE(1, 8);
    long.writeUInt16LE(1, 12);
    long.writeUInt32LE(20000, 14);
    long.writeUInt32LE(20000, 18);
    long.writeUInt16LE(2, 34);
    long.set([255, 255, 255, 0, 0, 0, 0, 0], 36);
    const pixelBomb = fixture('pixel-bomb.qxr', long);
    // Images the page cannot show, refused with what is wrong: a header of no
    // pixels (the decoder accepts one), and images to convert beyond the
    // page's limits, each whole (their rows all there).
    const cutBottomUp = fixture('cut-bottom-up.qxr', withHeader(1, (b) => b.writeUInt32LE(65, 4)).subarray(0, cut.length));
    const zeroWidth = fixture('zero-width.qxr', withHeader(1, (b) => b.writeUInt16LE(0, 10)));
    const zeroHeight = fixture('zero-height.qxr', withHeader(1, (b) => b.writeUInt16LE(0, 12)));
    const widePbm = fixture('wide.pbm', Buffer.concat([Buffer.from(`P4\n${2 ** 28} 1\n`), Buffer.alloc(2 ** 25)]));
    const tallPbm = fixture('tall.pbm', Buffer.concat([Buffer.from('P4\n1 40000\n'), Buffer.alloc(40000)]));
    const widePlain = fixture('wide-plain.pbm', `P1\n40000 1\n${'0'.repeat(40000)}\n`);
    const pixelBombPbm = fixture('pixel-bomb.pbm', 'P4\n20000 20000\n');
    const widePng = path.join(fixtures, 'wide.png');
    fs.writeFileSync(widePng, execFileSync('sh', ['-c', 'pbmmake -white 40000 1 | pnmtopng']));
    const table = [
      {file: cut, message: /cut\.qxr is damaged or cut short: (\d+) of 2376 rows decoded/},
      {file: magic, message: /magic\.qxr is not a QXR file/},
      {file: shortHeader, message: /short\.qxr is damaged: it ends inside its header/},
      {file: bomb, message: /bomb\.qxr is 65,535 × 65,535 pixels: larger than this viewer opens/},
      {file: pixelBomb, message: /pixel-bomb\.qxr is 20,000 × 20,000 pixels: larger than this viewer opens/},
      {file: cutBottomUp, flip: true, message: /cut-bottom-up\.qxr is damaged or cut short: (\d+) of 2376 rows decoded/},
      {file: zeroWidth, message: /zero-width\.qxr is 0 × 2,376 pixels: an image without pixels, nothing to show/},
      {file: zeroHeight, message: /zero-height\.qxr is 1,728 × 0 pixels: an image without pixels, nothing to show/},
      {file: widePbm, message: /wide\.pbm: the PBM is 268,435,456 pixels wide: wider than this viewer converts \(at most 32,767\)/},
      {file: tallPbm, message: /tall\.pbm: the PBM is 40,000 pixels tall: taller than this viewer converts \(at most 32,767\)/},
      {file: widePlain, message: /wide-plain\.pbm: the PBM is 40,000 pixels wide: wider than this viewer converts \(at most 32,767\)/},
      {file: pixelBombPbm, message: /pixel-bomb\.pbm: the PBM is 20,000 × 20,000 pixels: more than this viewer converts \(at most 268,435,456 in all\)/},
      {file: widePng, message: /wide\.png: the PNG is 40,000 pixels wide: wider than this viewer converts \(at most 32,767\)/},
    ];
    let good = 2;
    for (const t of table) {
      const name = path.basename(t.file);
      const s = await pick([t.file]);
      const m = await text('message');
      const match = m.match(t.message);
      check(s === 'error' && match, `${name}: "${m}"`);
      if (name.startsWith('cut') && match) {
        const rows = Number(match[1]);
        const wrong = await pixels(1, {rows, flip: !!t.flip});
        check(rows > 0 && rows < 2376 && wrong === 0, `${name}: its ${rows} rows are shown, the rest blank (${wrong} wrong)`);
      }
      // The page keeps working: the next good file opens.
      const next = await pick([path.join(fixtures, `ccitt${good}.qxr`)]);
      check(next === 'ready' && (await pixels(good)) === 0 && !/damaged|not a QXR|larger/.test(await text('message')),
            `after ${name}: ccitt${good}.qxr opens`);
      good = good % 8 + 1;
    }
    // A bad page among good ones: the others still show.
    let s = await pick([path.join(fixtures, 'ccitt1.qxr'), magic, path.join(fixtures, 'ccitt2.qxr')]);
    await click('next');
    s = await settled();
    check(s === 'error' && (await text('pageno')) === '2 / 3', 'a bad page 2 of 3 gives its message');
    await click('next');
    check((await settled()) === 'ready' && (await pixels(2)) === 0, 'page 3 after the bad page opens');
    // A worker that cannot fetch its codec says so, and the next one can.
    await openPage();
    withholdWasm = true;
    let failed = await pick([path.join(fixtures, 'ccitt1.qxr')]);
    check(failed === 'error' && /could not be loaded/.test(await text('message')),
          `no codec: "${await text('message')}"`);
    failed = await pick([chartPath(1)]);
    check(failed === 'error' && /could not be loaded/.test(await text('message')),
          `no codec for a conversion: "${await text('message')}"`);
    withholdWasm = false;
    check((await pick([path.join(fixtures, 'ccitt1.qxr')])) === 'ready' && (await pixels(1)) === 0,
          'with the codec back, the next file opens');
    check((await pick([chartPath(1)])) === 'ready' && (await pixels(1)) === 0,
          'and the next conversion works');
    // A file named in the address that is not there.
    await evaluate(`location.hash = 'file=fixtures/none.qxr'`);
    await waitFor(`/could not be fetched: 404/.test(document.getElementById('message').textContent)`, 'the 404 message');
    check(true, 'a missing #file= gives its message');
    await evaluate(`location.hash = 'file=http://example.invalid/x.qxr'`);
    await waitFor(`/only files of this site/.test(document.getElementById('message').textContent)`, 'the origin message');
    check(true, 'a #file= of another site is refused without a request');
  },

  // Keyboard only: open with Tab and Enter (and with O), zoom, next page.
  async keyboard() {
    await openPage();
    await send('Page.setInterceptFileChooserDialog', {enabled: true});
    const chooser = (files) => new Promise((resolve) => {
      const l = async (method, params) => {
        if (method !== 'Page.fileChooserOpened') return;
        listeners.splice(listeners.indexOf(l), 1);
        // The page goes on showing the last file until the input's change
        // event starts the next: mark it, so the wait is for the new file.
        await evaluate(`document.body.dataset.state = 'picking'`);
        await send('DOM.setFileInputFiles', {files, backendNodeId: params.backendNodeId});
        await waitFor(`document.body.dataset.state !== 'picking'`, 'the picked files');
        resolve();
      };
      listeners.push(l);
    });
    await key('Tab');
    check(await evaluate(`document.activeElement.id`) === 'open', 'Tab reaches Open first');
    let picked = chooser([1, 2].map((n) => path.join(fixtures, `ccitt${n}.qxr`)));
    await key('Enter');
    await picked;
    check((await settled()) === 'ready' && (await text('pageno')) === '1 / 2' && (await pixels(1)) === 0,
          'Enter on Open: two pages, ccitt1 shown');
    await key('f');
    const fitted = await zoomPercent();
    await key('+');
    const zoomed = await zoomPercent();
    check(zoomed > fitted, `+ zooms in (${fitted}% to ${zoomed}%)`);
    await key('-');
    check(await zoomPercent() === fitted, `- zooms back (${await zoomPercent()}%)`);
    await key('1');
    check(await zoomPercent() === 100, '1: actual pixels');
    const before = await evaluate(`getComputedStyle(document.getElementById('page')).transform`);
    await key('ArrowDown', {code: 'ArrowDown', windowsVirtualKeyCode: 40});
    check(await evaluate(`getComputedStyle(document.getElementById('page')).transform`) !== before,
          'an arrow key pans the page');
    await key('n');
    check((await settled()) === 'ready' && (await text('pageno')) === '2 / 2' && (await pixels(2)) === 0,
          'N: the next page, ccitt2');
    await key('PageUp');
    check((await settled()) === 'ready' && (await text('pageno')) === '1 / 2', 'Page Up: the previous page');
    picked = chooser([path.join(fixtures, 'ccitt4.qxr')]);
    await key('o');
    await picked;
    check((await settled()) === 'ready' && (await pixels(4)) === 0, 'O opens the picker: ccitt4 shown');
  },

  // The fits, and zoom and pan by mouse, wheel and touch.
  async pointer() {
    await openPage('#file=fixtures/ccitt1.qxr');
    check((await settled()) === 'ready', 'ccitt1 opens');
    const box = () => call(() => {
      const r = document.getElementById('page').getBoundingClientRect();
      const v = document.getElementById('view').getBoundingClientRect();
      return {x: r.x - v.x, y: r.y - v.y, w: r.width, h: r.height, vw: v.width, vh: v.height, vx: v.x, vy: v.y};
    });
    const near = (a, b) => Math.abs(a - b) < 0.5;
    await click('fit-width');
    let b = await box();
    check(near(b.w, b.vw) && near(b.x, 0) && near(b.y, 0), `fit to width: ${b.w} of ${b.vw} pixels`);
    await click('fit-page');
    b = await box();
    check(near(b.h, b.vh) && b.w <= b.vw && near(b.x, (b.vw - b.w) / 2), `fit to page: ${b.w} x ${b.h} in ${b.vw} x ${b.vh}`);
    await click('real');
    b = await box();
    check(near(b.w, (1728 / 300) * 96) && near(b.h, (2376 / 300) * 96), `real size at 300 dpi: ${b.w} x ${b.h} CSS pixels`);
    await click('actual');
    b = await box();
    check(b.w === 1728 && b.h === 2376, `actual pixels: ${b.w} x ${b.h}`);
    // A drag with the mouse moves the page with it.
    const mouse = (type, x, y, extra = {}) => send('Input.dispatchMouseEvent', {type, x, y, button: 'left', buttons: 1, clickCount: 1, ...extra});
    await mouse('mousePressed', 600, 500);
    await mouse('mouseMoved', 560, 420);
    await mouse('mouseReleased', 560, 420, {buttons: 0});
    const dragged = await box();
    check(near(dragged.x, b.x - 40) && near(dragged.y, b.y - 80), `a mouse drag pans (${b.x},${b.y} to ${dragged.x},${dragged.y})`);
    // Ctrl and the wheel zoom at the pointer: the pixel under it stays.
    const under = (q, px, py) => [(px - q.x) / q.w, (py - q.y) / q.h];
    const before = under(dragged, 300, 200);
    await send('Input.dispatchMouseEvent', {type: 'mouseWheel', x: 300 + dragged.vx, y: 200 + dragged.vy, deltaX: 0, deltaY: -120, modifiers: 2});
    const wheeled = await box();
    const after = under(wheeled, 300, 200);
    check(wheeled.w > dragged.w && Math.abs(before[0] - after[0]) < 1e-3,
          `Ctrl and the wheel zoom in at the pointer (${dragged.w} to ${wheeled.w})`);
    // Two fingers spreading zoom in; one finger pans.
    await send('Emulation.setTouchEmulationEnabled', {enabled: true, maxTouchPoints: 5});
    await click('fit-page');
    const fitted = await box();
    const touch = (type, points) => send('Input.dispatchTouchEvent', {type, touchPoints: points.map(([x, y], id) => ({x, y, id}))});
    await touch('touchStart', [[500, 400], [700, 400]]);
    for (let k = 1; k <= 5; ++k) await touch('touchMove', [[500 - 20 * k, 400], [700 + 20 * k, 400]]);
    await touch('touchEnd', []);
    const pinched = await box();
    check(pinched.w > fitted.w * 1.3, `a pinch zooms in (${fitted.w} to ${pinched.w})`);
    await touch('touchStart', [[600, 500]]);
    for (let k = 1; k <= 4; ++k) await touch('touchMove', [[600, 500 - 25 * k]]);
    await touch('touchEnd', []);
    const swiped = await box();
    check(near(swiped.y, pinched.y - 100), `a finger pans (${pinched.y} to ${swiped.y})`);
  },

  // A 42-byte file whose header promises 32,767 x 8,192 pixels (inside the
  // limits: 1 GiB of RGBA) and whose body ends at once: the page spends on
  // the rows that decoded, not on the page the header promised. Each
  // process's peak is read from /proc, from a reset before the open.
  async memory() {
    await openPage('#file=fixtures/ccitt1.qxr');
    check((await settled()) === 'ready', 'ccitt1 opens');
    const bomb = fixture('bomb-42.qxr', withHeader(1, (b) => {
      b.writeUInt16LE(32767, 10);
      b.writeUInt16LE(8192, 12);
    }).subarray(0, 42));
    await sleep(500);
    resetPeaks();
    const before = peaks();
    const s = await pick([bomb]);
    const m = await text('message');
    check(s === 'error' && /bomb-42\.qxr is damaged or cut short: \d+ of 8192 rows decoded/.test(m), `bomb-42.qxr: "${m}"`);
    await click('actual');
    const box = await call(() => {
      const r = document.getElementById('page').getBoundingClientRect();
      return [Math.round(r.width), Math.round(r.height)];
    });
    check(box[0] === 32767 && box[1] === 8192, `the page is laid out at its size, the rest blank (${box.join(' x ')})`);
    // A second for the compositor to draw it, then the peaks.
    await sleep(1000);
    const after = peaks();
    let worst = 0;
    for (const p of after) {
      const start = before.find((q) => q.pid === p.pid)?.peakMiB ?? 0;
      const rise = p.peakMiB - start;
      worst = Math.max(worst, rise);
      console.log(`  ${p.kind} ${p.pid}: peak ${p.peakMiB.toFixed(0)} MiB (${rise >= 0 ? '+' : ''}${rise.toFixed(0)} MiB)`);
    }
    console.log(`  all processes: peak ${after.reduce((a, p) => a + p.peakMiB, 0).toFixed(0)} MiB`);
    check(worst < 256, `no process of the browser grew by 256 MiB on the file (at most ${worst.toFixed(0)} MiB)`);
    check((await pick([path.join(fixtures, 'ccitt2.qxr')])) === 'ready' && (await pixels(2)) === 0,
          'after it, ccitt2.qxr opens');
  },

  // A large page decodes in the worker, with progress.
  async large() {
    await openPage();
    // 4 x 4 copies of ccitt1: 6912 x 9504 pixels (text-300-dot is 2550 x 3300).
    const chart = fs.readFileSync(chartPath(1));
    const start = chart.indexOf(0x0a, chart.indexOf(0x0a) + 1) + 1;
    const w = 1728, h = 2376, stride = w / 8;
    const rows = [];
    for (let k = 0; k < 4; ++k)
      for (let y = 0; y < h; ++y) {
        const row = chart.subarray(start + y * stride, start + (y + 1) * stride);
        rows.push(row, row, row, row);
      }
    const big = fixture('big.pbm', Buffer.concat([Buffer.from(`P4\n${4 * w} ${4 * h}\n`), ...rows]));
    await evaluate(`document.getElementById('dpi').value = '300'`);
    // Every value the progress bar takes (its value property sets its attribute).
    await evaluate(`window.seen = [];
      new MutationObserver(() => window.seen.push(document.getElementById('progress').value))
        .observe(document.getElementById('progress'), {attributes: true, attributeFilter: ['value']})`);
    check((await pick([big])) === 'ready', 'the large page converts and decodes');
    const seen = await evaluate('window.seen');
    const between = seen.filter((v) => v > 0 && v < 1);
    const rising = seen.every((v, i) => i === 0 || v >= seen[i - 1] || v === 0);
    check(between.length >= 8 && rising,
          `progress in steps between 0 and 1 (${between.length} steps: ${between.map((v) => v.toFixed(2)).join(' ')})`);
    check((await state()) === 'ready' && /6912 × 9504/.test(await text('fields')), 'the large page decodes');
    const corner = await call(() => {
      const c = document.getElementById('page').getContext('2d');
      const a = new Uint32Array(c.getImageData(0, 0, 1728, 2376).data.buffer);
      const b = new Uint32Array(c.getImageData(3 * 1728, 3 * 2376, 1728, 2376).data.buffer);
      return a.every((v, i) => v === b[i]) && a.some((v) => v === 0xff000000);
    });
    check(corner, 'its last tile equals its first');
  },

  // Mutated files straight to the worker, seeded: every one gets its answer
  // (rows inside the page, then an end; or a file, or a message), and the
  // worker never dies.
  async mutations() {
    await openPage();
    fs.writeFileSync(path.join(fixtures, 'ccitt1.png'), execFileSync('pnmtopng', [chartPath(1)]));
    const seed = Number(process.env.NORV_WEB_SEED || 1);
    console.log(`seed ${seed} (NORV_WEB_SEED)`);
    const r = await call((seed) => (async () => {
      let x = seed >>> 0 || 1;
      const random = (n) => { x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0; return x % n; };
      const get = async (f) => new Uint8Array(await (await fetch(`fixtures/${f}`)).arrayBuffer());
      const qxr = await get('ccitt1.qxr'), pbm = await get('ccitt1.pbm'), png = await get('ccitt1.png');
      const worker = new Worker('worker.js');
      let died = null;
      worker.onerror = (e) => { died = e.message || 'error'; };
      const ask = (message) => new Promise((resolve) => {
        const seen = [];
        worker.onmessage = ({data}) => {
          seen.push(data);
          if (data.type === 'end' || data.type === 'encoded') resolve(seen);
        };
        worker.postMessage(message);
      });
      // Up to 8 bytes changed, most in the header; or a cut anywhere.
      const mutate = (b, headerBytes) => {
        const m = b.slice(0, random(3) === 0 ? random(b.length + 1) : b.length);
        for (let k = random(9); k > 0 && m.length; --k)
          m[random(2) ? random(Math.min(headerBytes, m.length)) : random(m.length)] = random(256);
        return m;
      };
      const problems = [];
      const counts = {decoded: 0, failed: 0, encoded: 0, refused: 0};
      for (let i = 0; i < 120 && !died; ++i) {
        const b = mutate(qxr, 28);
        const seen = await ask({job: 'decode', id: i, bytes: b.buffer});
        const header = seen.find((d) => d.type === 'header');
        const end = seen[seen.length - 1];
        for (const d of seen.filter((d) => d.type === 'band'))
          if (!header || d.top < 0 || d.top + d.rows > header.info.height ||
              d.pixels.byteLength !== d.rows * header.info.width * 4)
            problems.push(`decode ${i}: band ${d.top}+${d.rows} outside the page`);
        if (end.status === 0) ++counts.decoded;
        else if (typeof end.message === 'string' && end.message) ++counts.failed;
        else problems.push(`decode ${i}: end without a message`);
      }
      for (let i = 0; i < 120 && !died; ++i) {
        const b = i % 2 ? mutate(pbm, 16) : mutate(png, 64);
        const seen = await ask({job: 'encode', id: i, name: 'x', bytes: b.buffer, dpi: 0});
        const end = seen[seen.length - 1];
        if (end.type === 'encoded') ++counts.encoded;
        else if (end.message) ++counts.refused;
        else problems.push(`encode ${i}: no message`);
      }
      worker.terminate();
      return {died, problems, counts};
    })(), seed);
    check(!r.died, `the worker lived through every file (${r.died || ''})`);
    check(r.problems.length === 0, `every file answered within the page (${r.problems.slice(0, 5).join('; ')})`);
    console.log(`counts ${JSON.stringify(r.counts)}`);
  },

  // A chart on screen, kept for a person to look at; and chromium's own
  // headless screenshot of an address with #file=, taken when the page has
  // loaded, with no wait added: the page is on it.
  async screenshot() {
    // The viewport of chromium's --screenshot at this window size.
    await send('Emulation.setDeviceMetricsOverride', {width: 1280, height: 1000, deviceScaleFactor: 1, mobile: false});
    await openPage('#file=fixtures/ccitt1.qxr');
    check((await settled()) === 'ready', 'ccitt1 opens');
    await key('f');
    await frames();
    const {data} = await send('Page.captureScreenshot', {format: 'png'});
    const file = path.join(args.out, 'screenshot.png');
    fs.writeFileSync(file, Buffer.from(data, 'base64'));
    let valid = true;
    try { execFileSync('pngcheck', ['-q', file]); } catch { valid = false; }
    check(valid, `screenshot written: ${file} (pngcheck)`);
    const box = await pageBox();

    const shotFile = path.join(args.out, 'screenshot-headless.png');
    fs.rmSync(shotFile, {force: true});
    const other = fs.mkdtempSync(path.join(os.tmpdir(), 'norv-web-shot-'));
    const code = await new Promise((resolve) => {
      const p = spawn(chromium, ['--headless', '--no-sandbox', '--disable-gpu', `--user-data-dir=${other}`,
                                 '--window-size=1280,1000', '--force-device-scale-factor=1', '--no-first-run',
                                 `--screenshot=${shotFile}`, `${origin}/index.html#file=fixtures/ccitt1.qxr`],
                      {stdio: 'ignore'});
      p.on('exit', resolve);
    });
    fs.rmSync(other, {recursive: true, force: true, maxRetries: 10, retryDelay: 200});
    check(code === 0 && fs.existsSync(shotFile), `chromium --screenshot of #file=fixtures/ccitt1.qxr (exit ${code})`);
    if (fs.existsSync(shotFile)) {
      const shot = readPpm(execFileSync('pngtopnm', [shotFile], {maxBuffer: 1 << 26}));
      const r = againstAverage(shot, darkTable(1), box);
      check(r.count > 100000 && r.mean < 2, `its page shows ccitt1 (mean difference ${r.mean.toFixed(2)} of 255 ` +
            `from the area average, on ${r.count} pixels)`);
    }
  },

  // Zoomed out, each screen pixel is the average of the file pixels under it
  // (no stroke dropped, whatever the zoom); at actual pixels the screen holds
  // the file's pixels exactly. The screen is the browser's screenshot, each
  // pixel compared with the chart's area average under it.
  async zoomed() {
    await openPage();
    const ccitt1 = reference(1);
    fixture('bottom-up.qxr', withHeader(5, (b) => b.writeUInt32LE(65, 4)));
    fixture('cut.qxr', ccitt1.subarray(0, Math.floor(ccitt1.length * 0.4)));
    const keys = (list) => async () => { for (const k of list) await key(k); };
    const table = [
      {file: 'ccitt1.qxr', n: 1, zoom: 'fit to width', set: keys(['w'])},
      {file: 'ccitt1.qxr', n: 1, zoom: 'fit to page', set: keys(['f'])},
      {file: 'ccitt1.qxr', n: 1, zoom: '21%', set: keys(['1', '-', '-', '-', '-', '-', '-', '-']), keep: 'zoomed-out.png'},
      {file: 'ccitt1.qxr', n: 1, zoom: 'the least', set: keys(['f', '-', '-', '-', '-', '-', '-', '-', '-'])},
      {file: 'ccitt4.qxr', n: 4, zoom: '21%', set: keys(['1', '-', '-', '-', '-', '-', '-', '-'])},
      {file: 'bottom-up.qxr', n: 5, flip: true, zoom: '21%', set: keys(['1', '-', '-', '-', '-', '-', '-', '-'])},
      {file: 'cut.qxr', n: 1, cut: true, zoom: 'fit to page', set: keys(['f'])},
    ];
    for (const t of table) {
      const s = await openUrl(`fixtures/${t.file}`);
      const rows = t.cut ? Number((await text('message')).match(/(\d+) of 2376 rows/)?.[1]) : Infinity;
      check(s === (t.cut ? 'error' : 'ready') && rows > 0, `${t.file} opens (${await text('message')})`);
      await t.set();
      await frames();
      const box = await pageBox();
      const shot = await screen();
      const r = againstAverage(shot, darkTable(t.n, {flip: t.flip, rows}), box);
      check(r.count > 20000 && r.mean < 2.5 && r.worst <= 96,
            `${t.file} at ${t.zoom} (${await text('zoom')}): the area average, mean difference ` +
            `${r.mean.toFixed(2)}, at most ${r.worst.toFixed(0)} (at ${r.at}) of 255, on ${r.count} pixels`);
      if (t.keep) {
        const {data} = await send('Page.captureScreenshot', {format: 'png'});
        fs.writeFileSync(path.join(args.out, t.keep), Buffer.from(data, 'base64'));
        console.log(`  kept ${path.join(args.out, t.keep)}`);
      }
    }
    // Actual pixels: exact, black and white.
    await openUrl('fixtures/ccitt2.qxr');
    await key('1');
    await frames();
    const box = await pageBox();
    const shot = await screen();
    const {w, h, sat} = darkTable(2);
    let wrong = 0, count = 0;
    // Not the view's first row: chromium blends the toolbar's edge into it
    // when the toolbar's height is not whole pixels.
    for (let j = box.j0 + 1; j < box.j1; ++j)
      for (let i = box.i0; i < box.i1; ++i) {
        const x = i - box.x, y = j - box.y;
        const dark = sat[(y + 1) * (w + 1) + x + 1] - sat[y * (w + 1) + x + 1] - sat[(y + 1) * (w + 1) + x] + sat[y * (w + 1) + x];
        const at = (j * shot.width + i) * 3;
        if (shot.rgb[at] !== (dark ? 0 : 255) || shot.rgb[at + 1] !== shot.rgb[at] || shot.rgb[at + 2] !== shot.rgb[at]) ++wrong;
        ++count;
      }
    check(Number.isInteger(box.x) && Number.isInteger(box.y) && count > 500000 && wrong === 0,
          `ccitt2.qxr at actual pixels: the screen holds its pixels exactly (${wrong} of ${count} wrong)`);
  },

  // Controls that can do nothing are disabled: with no page, at either end
  // of the document, real size without a resolution.
  async controls() {
    await openPage();
    const all = ['open', 'prev', 'next', 'fit-width', 'fit-page', 'actual', 'real', 'zoom-out', 'zoom-in', 'export'];
    const enabled = () => call((ids) => ids.filter((id) => !document.getElementById(id).disabled), all);
    const zooms = ['fit-width', 'fit-page', 'actual', 'zoom-out', 'zoom-in', 'export'];
    fixture('no-dpi.qxr', withHeader(3, (b) => { b.writeUInt16LE(0, 14); b.writeUInt16LE(0, 16); }));
    const grey = fixture('grey.pgm', Buffer.concat([Buffer.from('P5 4 4 255\n'), Buffer.alloc(16, 128)]));
    fs.writeFileSync(path.join(fixtures, 'grey.png'), execFileSync('pnmtopng', [grey]));
    fixture('magic.qxr', withHeader(1, (b) => b.write('QXRX', 0)));
    const f = (name) => path.join(fixtures, name);
    const table = [
      {what: 'no document yet', pageno: '0 / 0', enabled: ['open']},
      {what: 'page 1 of 2', pick: ['ccitt1.qxr', 'ccitt2.qxr'], pageno: '1 / 2', enabled: ['open', 'next', 'fit-width', 'fit-page', 'actual', 'real', 'zoom-out', 'zoom-in', 'export']},
      {what: 'page 2 of 2', click: 'next', pageno: '2 / 2', enabled: ['open', 'prev', 'fit-width', 'fit-page', 'actual', 'real', 'zoom-out', 'zoom-in', 'export']},
      {what: 'a grey PNG alone: nothing to show', pick: ['grey.png'], pageno: '0 / 0', enabled: ['open']},
      {what: 'a page without a resolution', pick: ['no-dpi.qxr'], pageno: '1 / 1', enabled: ['open', ...zooms]},
      {what: 'a page that is not a QXR file', pick: ['magic.qxr'], pageno: '1 / 1', enabled: ['open']},
      {what: 'a bad page 1 of 2', pick: ['magic.qxr', 'ccitt2.qxr'], pageno: '1 / 2', enabled: ['open', 'next']},
    ];
    for (const t of table) {
      if (t.pick) await pick(t.pick.map(f));
      if (t.click) await click(t.click), await settled();
      const got = await enabled();
      const pageno = await text('pageno');
      check(pageno === t.pageno && got.join(' ') === t.enabled.join(' ') && (await text('zoom')) !== '' ,
            `${t.what}: at ${pageno}, enabled: ${got.join(' ')} (want ${t.enabled.join(' ')})`);
    }
    // At 0 / 0 no page is left on screen.
    await pick([f('grey.png')]);
    check(await evaluate(`getComputedStyle(document.getElementById('page')).width`) === '0px' &&
          (await text('zoom')) === '–', 'nothing to show: no page laid out, no zoom');
  },

  // Not a test: the decode time of a page in the page's own worker.
  async timing() {
    await openPage();
    await evaluate(`document.getElementById('dpi').value = '300'`);
    check((await pick([args.page])) === 'ready', `${args.page} converts and opens`);
    const {bytes} = await download('#downloads a');
    const file = fixture('timed.qxr', bytes);
    console.log(`file: ${file} (${bytes.length} bytes)`);
    const r = await call(() => new Promise((resolve) => {
      const worker = new Worker('worker.js');
      fetch('fixtures/timed.qxr').then((x) => x.arrayBuffer()).then((b) => {
        worker.onmessage = ({data}) => { if (data.type === 'end') resolve(data); };
        worker.postMessage({job: 'decode', id: 1, bytes: b}, [b]);
      });
    }));
    console.log(`worker: status ${r.status}, rows ${r.rowsDone}, decode ${r.decodeMs.toFixed(1)} ms, ` +
                `decode and paint ${r.totalMs.toFixed(1)} ms`);
  },
};

let exitCode = 0;
try {
  if (!cases[args.case]) throw new Error(`unknown case ${args.case}`);
  await cases[args.case]();
  const foreign = requests.filter((u) => !u.startsWith(origin + '/') && !/^(blob|data):/.test(u));
  check(foreign.length === 0, `no request but the page's own files (${requests.length} requests; ${foreign.join(' ')})`);
} catch (e) {
  failures.push(String(e.stack || e));
  console.log(`FAIL ${e.stack || e}`);
} finally {
  socket.close();
  browser.kill();
  server.close();
  if (browser.exitCode === null) await new Promise((r) => browser.once('exit', r));
  // Its helper processes may still be writing into the profile for a moment.
  try { fs.rmSync(profile, {recursive: true, force: true, maxRetries: 10, retryDelay: 200}); } catch {}
}
if (failures.length) {
  console.log(`${failures.length} of ${checks} checks failed:\n  ${failures.join('\n  ')}`);
  exitCode = 1;
} else {
  console.log(`${checks} checks passed`);
}
process.exit(exitCode);
