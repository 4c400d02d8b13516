// SPDX-License-Identifier: Apache-2.0
// The page's worker: decodes .qxr files with libnorv (norv.wasm) and turns
// black-and-white PNG and PBM images into .qxr files, so that the page never
// waits on the codec. One job at a time, in the order the messages come:
//   {job: 'decode', id, bytes}    -> 'header', 'band'..., 'end'
//   {job: 'encode', id, name, bytes, dpi} -> 'encoded' or 'end' with a failure
// A band is a run of rows in RGBA, already upright and in black and white.
'use strict';
importScripts('norv.js');

const NORV_OK = 0;
const NORV_ERR_WIDTH_LIMIT = 11;
const NORV_ERR_PIXEL_LIMIT = 13;
// The page's own statuses beside libnorv's (which are all 0 or more).
const BROKEN = -1;      // the module ran out of memory, aborted or was not loaded
const NO_PIXELS = -2;   // the header gives a width or a height of 0: nothing to show

// The largest page the viewer opens. libnorv's defaults (norv.h) take any
// height row by row, but the page is drawn whole on a canvas of 4 bytes a
// pixel, so the viewer lowers them to Chromium's largest canvas (32,767
// pixels a side, 2^28 pixels in all; 1 GiB of RGBA at most). An A4 page at
// 1200 dpi (9,921 x 14,031) fits. A header above them is refused before any
// row is allocated: the sides when libnorv reads it, the pixels by libnorv's
// whole-image check.
const LIMITS = {maxWidth: 32767, maxHeight: 32767, maxPixels: 2 ** 28};
// Rows are handed over in bands of about 4 MiB of RGBA: progress and memory.
const BAND_BYTES = 4 << 20;

const BLACK = 0xff000000;  // RGBA bytes 0, 0, 0, 255 read as a little-endian word
const WHITE = 0xffffffff;

const ready = createNorv();
let queue = Promise.resolve();
self.onmessage = (event) => {
  const message = event.data;
  queue = queue.then(() => ready).then((m) => run(m, message), (e) => broken(message, `the codec could not be loaded: ${e}`));
};

async function run(m, message) {
  try {
    if (message.job === 'decode') decode(m, message);
    else if (message.job === 'encode') await encode(m, message);
  } catch (e) {
    // The module ran out of memory or aborted: the page starts another worker.
    broken(message, String(e.message || e));
  }
}

function broken(message, why) {
  postMessage({type: 'end', id: message.id, status: BROKEN, message: why, broken: true});
}

function strerror(m, status) { return m.UTF8ToString(m._norv_strerror(status)); }

// A norv_info record (wasm32 offsets, checked in layout.c).
function readInfo(m, p) {
  const u32 = (o) => m.HEAPU32[(p + o) >> 2];
  const colour = (o) => [m.HEAPU8[p + o], m.HEAPU8[p + o + 1], m.HEAPU8[p + o + 2]];
  return {
    width: u32(0), height: u32(4), xResolution: u32(8), yResolution: u32(12),
    orientation: u32(16), palette: [colour(20), colour(23)], bitsPerPixel: u32(28),
    headerKind: u32(32) === 2 ? 'long' : 'short',
  };
}

// Whether a 1-bit is the darker palette colour (Rec. 601 luma, ties dark), as
// the desktop and Python readers decide: that one is shown black.
function oneIsDark(palette) {
  const luma = (c) => c[0] * 299 + c[1] * 587 + c[2] * 114;
  return luma(palette[1]) <= luma(palette[0]);
}

function decode(m, {id, bytes}) {
  const size = bytes.byteLength;
  const data = m._malloc(Math.max(size, 1));
  const slots = m._malloc(4 + 16 + 36 + 4);  // decoder pointer, norv_limits, norv_info, size_t
  const limits = slots + 4, info = slots + 20, imageSize = slots + 56;
  let decoder = 0, row = 0, band = 0;
  let status;
  try {
    if (data === 0 || slots === 0) throw new Error('not enough memory for the file');
    m.HEAPU8.set(new Uint8Array(bytes), data);
    status = m._norv_decoder_new(slots, 0);
    if (status !== NORV_OK) return end(status);
    decoder = m.HEAPU32[slots >> 2];
    m.HEAPU32[limits >> 2] = LIMITS.maxWidth;
    m.HEAPU32[(limits + 4) >> 2] = LIMITS.maxHeight;
    m.HEAPU32[(limits + 8) >> 2] = LIMITS.maxPixels % 2 ** 32;
    m.HEAPU32[(limits + 12) >> 2] = Math.floor(LIMITS.maxPixels / 2 ** 32);
    status = m._norv_decoder_set_memory(decoder, data, size);
    if (status === NORV_OK) status = m._norv_decoder_set_limits(decoder, limits);
    if (status === NORV_OK) status = m._norv_decoder_read_header(decoder, info);
    if (status === NORV_OK) status = m._norv_decoder_image_size(decoder, 0, imageSize);
    if (status >= NORV_ERR_WIDTH_LIMIT && status <= NORV_ERR_PIXEL_LIMIT) {
      postMessage({type: 'header', id, info: readInfo(m, info), refused: true});
      return end(status, {limits: LIMITS});
    }
    if (status !== NORV_OK) return end(status);
    const fields = readInfo(m, info);
    // libnorv reads such a file (its rows have no bytes); like `norv`, the
    // page has no image to make of it.
    if (fields.width === 0 || fields.height === 0) {
      postMessage({type: 'header', id, info: fields, refused: true});
      return end(NO_PIXELS);
    }
    postMessage({type: 'header', id, info: fields});

    const {width, height} = fields;
    const stride = (width + 7) >> 3;
    const oneDark = oneIsDark(fields.palette);
    const bottomUp = fields.orientation === 4;
    const bandRows = Math.max(1, Math.min(height, Math.floor(BAND_BYTES / (width * 4))));
    row = m._malloc(stride);
    band = m._malloc(bandRows * width * 4);
    if (row === 0 || band === 0) throw new Error('not enough memory for the rows');
    let decodeMs = 0;
    const started = performance.now();
    for (let y = 0; y < height;) {
      const count = Math.min(bandRows, height - y);
      let done = 0;
      for (; done < count; ++done) {
        const t = performance.now();
        status = m._norv_decoder_next_row(decoder, row, stride);
        decodeMs += performance.now() - t;
        if (status !== NORV_OK) break;
        // Bottom-up files are turned upright: file row y is picture row height - 1 - y.
        const at = band + (bottomUp ? count - 1 - done : done) * width * 4;
        m._web_paint_row(row, width, at, oneDark ? WHITE : BLACK, oneDark ? BLACK : WHITE);
      }
      if (done > 0) {
        // The rows decoded of the band; upside down, they are its last ones.
        const first = band + (bottomUp ? count - done : 0) * width * 4;
        const pixels = m.HEAPU8.slice(first, first + done * width * 4).buffer;
        const top = bottomUp ? height - y - done : y;
        postMessage({type: 'band', id, top, rows: done, rowsDone: y + done, pixels}, [pixels]);
      }
      if (status !== NORV_OK) {
        return end(status, {rowsDone: m._norv_decoder_rows_done(decoder), decodeMs});
      }
      y += count;
    }
    end(NORV_OK, {rowsDone: height, decodeMs, totalMs: performance.now() - started});
  } finally {
    if (band) m._free(band);
    if (row) m._free(row);
    if (decoder) m._norv_decoder_free(decoder);
    m._free(slots);
    m._free(data);
  }

  function end(s, extra = {}) {
    const why = s === NO_PIXELS ? 'the image has no pixels' : strerror(m, s);
    postMessage({type: 'end', id, status: s, message: why, ...extra});
  }
}

// ---- conversions ----------------------------------------------------------

// Why an image of this size is more than the page converts, or null. The file
// made of it is opened as a page, so the page's limits hold here as well.
function tooLarge(kind, width, height) {
  const n = (v) => v.toLocaleString('en');
  if (width > LIMITS.maxWidth)
    return `the ${kind} is ${n(width)} pixels wide: wider than this viewer converts (at most ${n(LIMITS.maxWidth)})`;
  if (height > LIMITS.maxHeight)
    return `the ${kind} is ${n(height)} pixels tall: taller than this viewer converts (at most ${n(LIMITS.maxHeight)})`;
  if (width * height > LIMITS.maxPixels)
    return `the ${kind} is ${n(width)} × ${n(height)} pixels: more than this viewer converts ` +
           `(at most ${n(LIMITS.maxPixels)} in all)`;
  return null;
}

// A PBM, plain (P1) or raw (P4), as packed rows with 1 = black; null when the
// bytes are not one. Comments (#...) may stand between the fields.
function readPbm(bytes) {
  const b = new Uint8Array(bytes);
  if (b.length < 3 || b[0] !== 0x50 || (b[1] !== 0x31 && b[1] !== 0x34)) return null;
  const raw = b[1] === 0x34;
  let i = 2;
  const space = (c) => c === 0x20 || c === 0x09 || c === 0x0a || c === 0x0d || c === 0x0b || c === 0x0c;
  const skip = () => {
    for (;;) {
      while (i < b.length && space(b[i])) ++i;
      if (b[i] !== 0x23) return;
      while (i < b.length && b[i] !== 0x0a && b[i] !== 0x0d) ++i;
    }
  };
  const number = () => {
    skip();
    let n = 0, digits = 0;
    while (i < b.length && b[i] >= 0x30 && b[i] <= 0x39 && digits < 10) n = n * 10 + b[i++] - 0x30, ++digits;
    if (digits === 0) throw new Error('a PBM header without its size');
    return n;
  };
  const width = number(), height = number();
  if (width === 0 || height === 0) throw new Error('a PBM of no pixels');
  const large = tooLarge('PBM', width, height);
  if (large) throw new Error(large);
  const stride = Math.ceil(width / 8);
  const packed = new Uint8Array(stride * height);
  if (raw) {
    ++i;  // the one whitespace byte after the height
    if (b.length - i < packed.length) throw new Error('the PBM ends before its last row');
    packed.set(b.subarray(i, i + packed.length));
  } else {
    for (let y = 0; y < height; ++y)
      for (let x = 0; x < width; ++x) {
        skip();
        if (i >= b.length) throw new Error('the PBM ends before its last row');
        const c = b[i++];
        if (c !== 0x30 && c !== 0x31) throw new Error('a plain PBM pixel other than 0 or 1');
        if (c === 0x31) packed[y * stride + (x >> 3)] |= 0x80 >> (x & 7);
      }
  }
  return {width, height, stride, packed, xResolution: 0, yResolution: 0};
}

// The pHYs chunk of a PNG in dots per inch, or 0 and 0 without one (or with
// an aspect ratio alone).
function pngResolution(b) {
  const view = new DataView(b.buffer, b.byteOffset, b.byteLength);
  for (let i = 8; i + 8 <= b.length;) {
    const length = view.getUint32(i);
    const type = String.fromCharCode(b[i + 4], b[i + 5], b[i + 6], b[i + 7]);
    if (type === 'pHYs' && length === 9 && i + 17 <= b.length && b[i + 16] === 1) {
      const dpi = (perMetre) => Math.round(perMetre * 0.0254);
      return [dpi(view.getUint32(i + 8)), dpi(view.getUint32(i + 12))];
    }
    if (type === 'IDAT' || type === 'IEND') break;
    i += 12 + length;
  }
  return [0, 0];
}

// A PNG whose every pixel is opaque black or opaque white, as packed rows with
// 1 = black.
async function readPng(bytes) {
  const b = new Uint8Array(bytes);
  // The size from IHDR, so that a large one is refused before it is decoded.
  if (b.length >= 24 && String.fromCharCode(...b.subarray(12, 16)) === 'IHDR') {
    const view = new DataView(b.buffer, b.byteOffset, b.byteLength);
    const large = tooLarge('PNG', view.getUint32(16), view.getUint32(20));
    if (large) throw new Error(large);
  }
  const bitmap = await createImageBitmap(new Blob([b], {type: 'image/png'}),
                                         {colorSpaceConversion: 'none', premultiplyAlpha: 'none'});
  const {width, height} = bitmap;
  const large = tooLarge('PNG', width, height);
  if (large) {
    bitmap.close();
    throw new Error(large);
  }
  const canvas = new OffscreenCanvas(width, height);
  const context = canvas.getContext('2d', {willReadFrequently: true});
  context.drawImage(bitmap, 0, 0);
  bitmap.close();
  const rgba = new Uint32Array(context.getImageData(0, 0, width, height).data.buffer);
  const stride = Math.ceil(width / 8);
  const packed = new Uint8Array(stride * height);
  for (let y = 0, p = 0; y < height; ++y)
    for (let x = 0; x < width; ++x, ++p) {
      const v = rgba[p];
      if (v === BLACK) packed[y * stride + (x >> 3)] |= 0x80 >> (x & 7);
      else if (v !== WHITE) {
        const hex = [v & 255, (v >> 8) & 255, (v >> 16) & 255, v >>> 24]
                        .map((c) => c.toString(16).padStart(2, '0')).join('');
        throw new Error(`not a black-and-white image: pixel (${x}, ${y}) is #${hex} (RGBA); ` +
                        'make it 1 bit per pixel first');
      }
    }
  const [xResolution, yResolution] = pngResolution(b);
  return {width, height, stride, packed, xResolution, yResolution};
}

async function encode(m, {id, name, bytes, dpi}) {
  let image;
  try {
    const b = new Uint8Array(bytes, 0, Math.min(8, bytes.byteLength));
    if (b[0] === 0x89 && b[1] === 0x50 && b[2] === 0x4e && b[3] === 0x47) image = await readPng(bytes);
    else image = readPbm(bytes);
    if (!image) throw new Error('neither a PNG nor a PBM');
  } catch (e) {
    postMessage({type: 'end', id, status: -1, message: `${name}: ${e.message || e}`});
    return;
  }
  // A resolution typed on the page wins over the file's.
  if (dpi > 0) image.xResolution = image.yResolution = dpi;
  const {width, height, stride, packed} = image;
  const fields = m._malloc(36 + 8);  // norv_info, then the result's pointer and size
  const pixels = m._malloc(packed.length);
  let status = -1;
  try {
    if (fields === 0 || pixels === 0) throw new Error('not enough memory for the image');
    m.HEAPU8.fill(0, fields, fields + 44);
    const u32 = (o, v) => { m.HEAPU32[(fields + o) >> 2] = v; };
    u32(0, width); u32(4, height); u32(8, image.xResolution); u32(12, image.yResolution);
    u32(16, 1);
    m.HEAPU8.set([255, 255, 255, 0, 0, 0], fields + 20);  // white is a 0-bit, black a 1-bit
    m.HEAPU8.set(packed, pixels);
    status = m._norv_encode_memory(fields, pixels, stride, fields + 36, fields + 40);
    if (status !== NORV_OK) {
      postMessage({type: 'end', id, status, message: `${name}: ${strerror(m, status)}`});
      return;
    }
    const out = m.HEAPU32[(fields + 36) >> 2], size = m.HEAPU32[(fields + 40) >> 2];
    const file = m.HEAPU8.slice(out, out + size).buffer;
    m._norv_free(out);
    postMessage({type: 'encoded', id, bytes: file, width, height,
                 xResolution: image.xResolution, yResolution: image.yResolution}, [file]);
  } finally {
    m._free(pixels);
    m._free(fields);
  }
}
