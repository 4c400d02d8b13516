// SPDX-License-Identifier: Apache-2.0
// The WIC decoder: an in-process COM server whose one class is a
// IWICBitmapDecoder with one IWICBitmapFrameDecode, over libnorv (linked in).
//
// Pixels: GUID_WICPixelFormatBlackWhite when the file's two colours are black
// and white (in either order: a bit is flipped when the file's 0-bit is
// white, as WIC's 0 is black), else 8bppIndexed with the file's colours as the
// palette, index = bit. Orientation 4 (the first row is the bottom) is turned
// upright here.
//
// Memory: CopyPixels decodes into a band of whole rows, at most BAND_BUDGET
// bytes (at least one row), from a libnorv decoder that reads the stream front
// to back. Rows asked top to bottom cost one pass for orientation 1; a rect
// above the band, or any band of an orientation-4 file, starts the decoder
// again from the stream's start. So memory is the band, libnorv's decoder
// (bounded by the width) and the caller's buffer, whatever the height.
#define WIN32_LEAN_AND_MEAN
#include <objbase.h>
#include <wincodec.h>
#include <windows.h>

#include <cstring>
#include <new>

#include "norv.h"
#include "windows/wic/norvwic_guids.h"

namespace {

// The band's size: enough for a letter page at 1200 dpi in one pass.
constexpr size_t BAND_BUDGET = 4u << 20;

LONG g_objects = 0;  // live decoders, frames and factories
LONG g_locks = 0;    // IClassFactory::LockServer
HMODULE g_module = nullptr;

// Translates libnorv's status into the HRESULT that WIC callers see. Open and read failures share
// one code, the three size limits share another, and a status with no case of its own becomes
// E_FAIL.
HRESULT hresultOf(norv_status status) {
  switch (status) {
    case NORV_OK: return S_OK;
    case NORV_ERR_ARGUMENT: return E_INVALIDARG;
    case NORV_ERR_STATE: return WINCODEC_ERR_WRONGSTATE;
    case NORV_ERR_NO_MEMORY: return E_OUTOFMEMORY;
    case NORV_ERR_NOT_NORV: return WINCODEC_ERR_UNKNOWNIMAGEFORMAT;
    case NORV_ERR_HEADER_TRUNCATED: return WINCODEC_ERR_BADHEADER;
    case NORV_ERR_BODY_TRUNCATED: return WINCODEC_ERR_BADIMAGE;
    case NORV_ERR_READ: return WINCODEC_ERR_STREAMREAD;
    case NORV_ERR_OPEN: return WINCODEC_ERR_STREAMREAD;
    case NORV_ERR_WIDTH_LIMIT:
    case NORV_ERR_HEIGHT_LIMIT:
    case NORV_ERR_PIXEL_LIMIT: return WINCODEC_ERR_IMAGESIZEOUTOFRANGE;
    default: return E_FAIL;
  }
}

// Exact matches only: a colour such as (1, 1, 1) is not black here, so a file with it is served as
// 8bppIndexed with its own palette.
bool isBlack(const norv_color& c) { return c.red == 0 && c.green == 0 && c.blue == 0; }
bool isWhite(const norv_color& c) { return c.red == 255 && c.green == 255 && c.blue == 255; }

// Reads the stream for libnorv; a failed or short read ends the input.
ptrdiff_t readStream(void* user, void* buffer, size_t size) {
  auto* stream = static_cast<IStream*>(user);
  // The request is capped at 1 GiB because size_t can be wider than ULONG, and so that the count
  // also fits a 32-bit ptrdiff_t. A capped read simply returns fewer bytes than asked.
  ULONG want = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
  ULONG got = 0;
  HRESULT hr = stream->Read(buffer, want, &got);
  if (FAILED(hr)) return -1;
  return static_cast<ptrdiff_t>(got);
}

// The state behind one decoder object: the stream, the header and the band.
struct Codec {
  // Held while the stream, decoder and band are set up or moved. All frames of one decoder share
  // this state, so they also share the lock.
  CRITICAL_SECTION lock;
  IStream* stream = nullptr;  // held from Initialize to the last release
  norv_info info = {};
  bool indexed = false;  // 8bppIndexed; else BlackWhite
  bool invert = false;   // BlackWhite and the file's 0-bit is white
  size_t stride = 0;     // packed bytes of one row
  norv_decoder* decoder = nullptr;
  // Once set by loadBand it is not cleared, so later loads fail at once with the same code instead
  // of decoding again.
  HRESULT failure = S_OK;  // the decoder's kept failure, returned again
  uint8_t* band = nullptr;
  uint32_t bandRows = 0;   // rows the band can hold
  uint32_t bandFirst = 0;  // file row of its first row
  uint32_t bandCount = 0;  // rows it holds now
};

// A libnorv decoder at the start of the file, its header read.
HRESULT restart(Codec& c) {
  norv_decoder_free(c.decoder);
  c.decoder = nullptr;
  LARGE_INTEGER zero = {};
  HRESULT hr = c.stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  if (FAILED(hr)) return hr;
  norv_status s = norv_decoder_new(&c.decoder, nullptr);
  if (s == NORV_OK) s = norv_decoder_set_reader(c.decoder, readStream, c.stream);
  if (s == NORV_OK) s = norv_decoder_read_header(c.decoder, &c.info);
  // A frame is a whole image to WIC's callers, which allocate it whole: the
  // whole-image pixel limit holds, though the bands themselves stay small.
  size_t bytes = 0;
  if (s == NORV_OK) s = norv_decoder_image_size(c.decoder, 0, &bytes);
  return hresultOf(s);
}

// Fills the band with the file rows [first, first + count).
HRESULT loadBand(Codec& c, uint32_t first, uint32_t count) {
  if (FAILED(c.failure)) return c.failure;
  HRESULT hr = S_OK;
  // A decoder standing exactly at `first` carries on where it is. With 1000-row bands read top to
  // bottom, the second load asks for row 1000 when 1000 rows are done, so nothing is restarted or
  // skipped.
  if (c.decoder == nullptr || norv_decoder_rows_done(c.decoder) > first) hr = restart(c);
  // The band is marked empty before any row is written over it. If decoding then fails, fileRow
  // cannot hand out a mix of old and new rows.
  c.bandCount = 0;
  // Rows before `first` must still be decoded to get past them. The start of the band serves as
  // scratch space for each and is overwritten by the next.
  while (SUCCEEDED(hr) && norv_decoder_rows_done(c.decoder) < first)
    hr = hresultOf(norv_decoder_next_row(c.decoder, c.band, c.stride));
  for (uint32_t i = 0; SUCCEEDED(hr) && i < count; ++i)
    hr = hresultOf(norv_decoder_next_row(c.decoder, c.band + i * c.stride, c.stride));
  if (FAILED(hr)) {
    // Failures from restart, from skipping and from filling the band are all kept here.
    c.failure = hr;
    return hr;
  }
  // Published only after all `count` rows have been decoded, so bandFirst and bandCount describe
  // complete rows.
  c.bandFirst = first;
  c.bandCount = count;
  return S_OK;
}

// The packed file row of upright row y, decoding its band when needed.
HRESULT fileRow(Codec& c, uint32_t y, const uint8_t** row) {
  // With orientation 4 and a height of 100, upright row 0 is file row 99 and upright row 99 is
  // file row 0.
  uint32_t f = c.info.orientation == 4 ? c.info.height - 1 - y : y;
  if (c.bandCount == 0 || f < c.bandFirst || f >= c.bandFirst + c.bandCount) {
    uint32_t first = f;
    // A top-down band starts at the wanted row and is cut short at the last row of the file.
    uint32_t count = c.info.height - f < c.bandRows ? c.info.height - f : c.bandRows;
    // Ending the band at f lets the following upright rows, which have lower file numbers, come
    // from the same band. With height 100 and bandRows 40, the loads cover file rows 60 to 99,
    // then 20 to 59, then 0 to 19.
    if (c.info.orientation == 4) {
      // Upright rows go up the file: the band ends at f.
      first = f + 1 >= c.bandRows ? f + 1 - c.bandRows : 0;
      count = f + 1 - first;
    }
    HRESULT hr = loadBand(c, first, count);
    if (FAILED(hr)) return hr;
  }
  *row = c.band + static_cast<size_t>(f - c.bandFirst) * c.stride;
  return S_OK;
}

// Copies `width` packed pixels starting at pixel x so that the first lands in the top bit of
// out[0]. For x = 3 and width = 10, shift is 3 and srcEnd is 2: out[0] joins the low five bits of
// src[0] with the top three of src[1], and out[1] takes the rest from src[1]. The width must not
// be 0.
void copyBits(const uint8_t* src, uint32_t x, uint32_t width, bool invert, uint8_t* out) {
  size_t bytes = (width + 7) / 8;
  size_t from = x / 8;
  unsigned shift = x % 8;
  size_t srcEnd = from + (shift + width + 7) / 8;  // bytes of src the pixels touch
  for (size_t i = 0; i < bytes; ++i) {
    unsigned v = static_cast<unsigned>(src[from + i]) << shift;
    // The next source byte is read only if it holds wanted pixels. Without the srcEnd test, a rect
    // at the right edge of the band's last row could read past the end of the band.
    if (shift != 0 && from + i + 1 < srcEnd) v |= src[from + i + 1] >> (8 - shift);
    out[i] = static_cast<uint8_t>(invert ? ~v : v);
  }
  // Clears the unused low bits of the last byte, after inversion because that may have set them.
  // For width 10, 0xFF00 >> 2 is 0x3FC0, whose low byte 0xC0 keeps the two leftmost pixels.
  if (width % 8 != 0) out[bytes - 1] &= static_cast<uint8_t>(0xFF00u >> (width % 8));
}

// Spreads packed bits to one byte per pixel, each 0 or 1, which is the index into the two colours
// set by Frame::CopyPalette. Pixel 10, for example, is bit 5 of src[1].
void copyIndexed(const uint8_t* src, uint32_t x, uint32_t width, uint8_t* out) {
  for (uint32_t i = 0; i < width; ++i) {
    uint32_t p = x + i;
    out[i] = static_cast<uint8_t>((src[p / 8] >> (7 - p % 8)) & 1);
  }
}

class Decoder;

// A view of the decoder's single image. It holds no pixels or header of its own: everything is
// read from the owner's Codec, so several frames of one decoder use the same band.
class Frame final : public IWICBitmapFrameDecode {
 public:
  explicit Frame(Decoder* owner);
  ~Frame();
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override {
    return static_cast<ULONG>(InterlockedIncrement(&refs_));
  }
  ULONG STDMETHODCALLTYPE Release() override {
    LONG n = InterlockedDecrement(&refs_);
    if (n == 0) delete this;
    // n is a local copy because refs_ no longer exists once the object has deleted itself.
    return static_cast<ULONG>(n);
  }
  HRESULT STDMETHODCALLTYPE GetSize(UINT* width, UINT* height) override;
  HRESULT STDMETHODCALLTYPE GetPixelFormat(WICPixelFormatGUID* format) override;
  HRESULT STDMETHODCALLTYPE GetResolution(double* dpiX, double* dpiY) override;
  HRESULT STDMETHODCALLTYPE CopyPalette(IWICPalette* palette) override;
  HRESULT STDMETHODCALLTYPE CopyPixels(const WICRect* rect, UINT stride, UINT size,
                                       BYTE* buffer) override;
  HRESULT STDMETHODCALLTYPE GetMetadataQueryReader(IWICMetadataQueryReader** reader) override {
    if (reader != nullptr) *reader = nullptr;
    return WINCODEC_ERR_UNSUPPORTEDOPERATION;
  }
  // Reports success with zero contexts, so a caller that asks for colour profiles can carry on
  // without one.
  HRESULT STDMETHODCALLTYPE GetColorContexts(UINT count, IWICColorContext** contexts,
                                             UINT* actual) override {
    (void)count;
    (void)contexts;
    if (actual == nullptr) return E_INVALIDARG;
    *actual = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetThumbnail(IWICBitmapSource** thumbnail) override {
    if (thumbnail != nullptr) *thumbnail = nullptr;
    return WINCODEC_ERR_CODECNOTHUMBNAIL;
  }

 private:
  // Starts at 1: this is the reference GetFrame passes to its caller without another AddRef.
  LONG refs_ = 1;
  // A counted reference, taken in the constructor and dropped in the destructor, so the Codec
  // outlives the caller's own pointer to the decoder.
  Decoder* owner_;
};

// Owns the Codec and handles setup, while pixel access goes through Frame. Until Initialize
// succeeds, GetFrameCount and GetFrame answer WINCODEC_ERR_NOTINITIALIZED.
class Decoder final : public IWICBitmapDecoder {
 public:
  Decoder() {
    InitializeCriticalSection(&codec.lock);
    InterlockedIncrement(&g_objects);
  }
  ~Decoder() {
    // The libnorv decoder goes before the stream because its reader was given the bare stream
    // pointer, which stays valid only through the reference released below.
    norv_decoder_free(codec.decoder);
    delete[] codec.band;
    if (codec.stream != nullptr) codec.stream->Release();
    DeleteCriticalSection(&codec.lock);
    InterlockedDecrement(&g_objects);
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_INVALIDARG;
    if (iid == IID_IUnknown || iid == IID_IWICBitmapDecoder) {
      *out = static_cast<IWICBitmapDecoder*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override {
    return static_cast<ULONG>(InterlockedIncrement(&refs_));
  }
  ULONG STDMETHODCALLTYPE Release() override {
    LONG n = InterlockedDecrement(&refs_);
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
  }

  // Probes the header from the stream's current position and puts the position back. An
  // unrecognised file is not an error: the call succeeds with a capability of 0.
  HRESULT STDMETHODCALLTYPE QueryCapability(IStream* stream, DWORD* capability) override {
    if (stream == nullptr || capability == nullptr) return E_INVALIDARG;
    *capability = 0;
    LARGE_INTEGER zero = {};
    ULARGE_INTEGER at;
    HRESULT hr = stream->Seek(zero, STREAM_SEEK_CUR, &at);
    if (FAILED(hr)) return hr;
    uint8_t head[NORV_HEADER_MAX_BYTES];
    ULONG got = 0;
    hr = stream->Read(head, sizeof head, &got);
    LARGE_INTEGER back;
    back.QuadPart = static_cast<LONGLONG>(at.QuadPart);
    // The position is restored before the read's result is looked at, so a failed read also leaves
    // the stream where it was.
    HRESULT seek = stream->Seek(back, STREAM_SEEK_SET, nullptr);
    if (FAILED(hr)) return hr;
    if (FAILED(seek)) return seek;
    norv_info info;
    // Only the `got` bytes actually read are probed, as a small file may be shorter than the
    // header buffer.
    if (norv_probe(head, got, &info) == NORV_OK)
      *capability = WICBitmapDecoderCapabilityCanDecodeAllImages |
                    WICBitmapDecoderCapabilityCanDecodeSomeImages;
    return S_OK;
  }

  // The cache options make no difference: the header is parsed now and rows are decoded when
  // CopyPixels asks for them.
  HRESULT STDMETHODCALLTYPE Initialize(IStream* stream, WICDecodeOptions options) override {
    (void)options;
    if (stream == nullptr) return E_INVALIDARG;
    EnterCriticalSection(&codec.lock);
    HRESULT hr = initialize(stream);
    LeaveCriticalSection(&codec.lock);
    return hr;
  }

  HRESULT STDMETHODCALLTYPE GetContainerFormat(GUID* format) override {
    if (format == nullptr) return E_INVALIDARG;
    *format = NORV_WIC_CONTAINER;
    return S_OK;
  }
  // Asks WIC's own factory for the component entry of this decoder's CLSID, so COM must be
  // initialised on the calling thread. Each intermediate object is released as soon as the next
  // one is held, on the failure paths too.
  HRESULT STDMETHODCALLTYPE GetDecoderInfo(IWICBitmapDecoderInfo** info) override {
    if (info == nullptr) return E_INVALIDARG;
    *info = nullptr;
    IWICImagingFactory* factory = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IWICImagingFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    IWICComponentInfo* component = nullptr;
    hr = factory->CreateComponentInfo(NORV_WIC_DECODER, &component);
    factory->Release();
    if (FAILED(hr)) return hr;
    hr = component->QueryInterface(IID_IWICBitmapDecoderInfo, reinterpret_cast<void**>(info));
    component->Release();
    return hr;
  }
  // The colours belong to the frame, so the palette is offered by Frame::CopyPalette and not at
  // this level.
  HRESULT STDMETHODCALLTYPE CopyPalette(IWICPalette* palette) override {
    (void)palette;
    return WINCODEC_ERR_PALETTEUNAVAILABLE;
  }
  HRESULT STDMETHODCALLTYPE GetMetadataQueryReader(IWICMetadataQueryReader** reader) override {
    if (reader != nullptr) *reader = nullptr;
    return WINCODEC_ERR_UNSUPPORTEDOPERATION;
  }
  HRESULT STDMETHODCALLTYPE GetPreview(IWICBitmapSource** preview) override {
    if (preview != nullptr) *preview = nullptr;
    return WINCODEC_ERR_UNSUPPORTEDOPERATION;
  }
  HRESULT STDMETHODCALLTYPE GetColorContexts(UINT count, IWICColorContext** contexts,
                                             UINT* actual) override {
    (void)count;
    (void)contexts;
    if (actual == nullptr) return E_INVALIDARG;
    *actual = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetThumbnail(IWICBitmapSource** thumbnail) override {
    if (thumbnail != nullptr) *thumbnail = nullptr;
    return WINCODEC_ERR_CODECNOTHUMBNAIL;
  }
  HRESULT STDMETHODCALLTYPE GetFrameCount(UINT* count) override {
    if (count == nullptr) return E_INVALIDARG;
    // initialize sets the stream before it has parsed the header and clears it again on failure.
    // The lock keeps that passing state from being taken for a ready decoder.
    EnterCriticalSection(&codec.lock);
    bool ready = codec.stream != nullptr;
    LeaveCriticalSection(&codec.lock);
    if (!ready) return WINCODEC_ERR_NOTINITIALIZED;
    *count = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetFrame(UINT index, IWICBitmapFrameDecode** frame) override {
    if (frame == nullptr) return E_INVALIDARG;
    *frame = nullptr;
    EnterCriticalSection(&codec.lock);
    bool ready = codec.stream != nullptr;
    LeaveCriticalSection(&codec.lock);
    if (!ready) return WINCODEC_ERR_NOTINITIALIZED;
    if (index != 0) return E_INVALIDARG;
    // Each call makes a new Frame, but all of them work on this decoder's one Codec.
    Frame* f = new (std::nothrow) Frame(this);
    if (f == nullptr) return E_OUTOFMEMORY;
    *frame = f;
    return S_OK;
  }

  // Public because Frame reads the header fields and runs CopyPixels directly on it.
  Codec codec;

 private:
  // Runs with the lock held. A second call after a success is refused, while a failed call leaves
  // the stream null so that Initialize can be tried again.
  HRESULT initialize(IStream* stream) {
    if (codec.stream != nullptr) return WINCODEC_ERR_WRONGSTATE;
    // The file is the whole stream: WIC may hand it over still positioned
    // after the magic it matched.
    codec.stream = stream;
    // The Codec keeps the stream beyond this call, since later bands are read from it, and so
    // needs its own reference.
    stream->AddRef();
    // Besides checking the header, this leaves a decoder at row 0, which the first top-down band
    // then uses without another restart.
    HRESULT hr = restart(codec);
    if (SUCCEEDED(hr)) {
      const norv_info& i = codec.info;
      bool blackWhite = (isWhite(i.palette[0]) && isBlack(i.palette[1])) ||
                        (isBlack(i.palette[0]) && isWhite(i.palette[1]));
      codec.indexed = !blackWhite;
      // palette[0] is the colour of a 0-bit. If it is white, the bits are the reverse of WIC's
      // black-and-white format and copyBits flips them.
      codec.invert = blackWhite && isWhite(i.palette[0]);
      // Widened before the addition so that, with a 64-bit size_t, a width near the 32-bit limit
      // does not wrap. A width of 2550 gives 319 bytes.
      codec.stride = (static_cast<size_t>(i.width) + 7) / 8;
      // With a 319-byte stride the budget holds 13148 rows, so a page of 3300 rows is cut to 3300
      // below and fits one band. A row larger than the whole budget still gets a band of one row.
      size_t rows = codec.stride == 0 ? 1 : BAND_BUDGET / codec.stride;
      if (rows == 0) rows = 1;
      if (rows > i.height) rows = i.height;
      codec.bandRows = static_cast<uint32_t>(rows);
      size_t bytes = codec.stride * codec.bandRows;
      codec.band = new (std::nothrow) uint8_t[bytes == 0 ? 1 : bytes];
      if (codec.band == nullptr) hr = E_OUTOFMEMORY;
    }
    // Undoes the setup so the object is as before the call. The band needs no freeing, because its
    // allocation is the last step that can fail.
    if (FAILED(hr)) {
      norv_decoder_free(codec.decoder);
      codec.decoder = nullptr;
      codec.stream->Release();
      codec.stream = nullptr;
    }
    return hr;
  }

  LONG refs_ = 1;
};

Frame::Frame(Decoder* owner) : owner_(owner) {
  // Keeps the decoder, and with it the band and the lock, alive for as long as the frame exists.
  owner_->AddRef();
  InterlockedIncrement(&g_objects);
}
Frame::~Frame() {
  // This may be the last reference and destroy the decoder, so owner_ must not be used after it.
  owner_->Release();
  InterlockedDecrement(&g_objects);
}

HRESULT Frame::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_INVALIDARG;
  if (iid == IID_IUnknown || iid == IID_IWICBitmapSource || iid == IID_IWICBitmapFrameDecode) {
    *out = static_cast<IWICBitmapFrameDecode*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

HRESULT Frame::GetSize(UINT* width, UINT* height) {
  if (width == nullptr || height == nullptr) return E_INVALIDARG;
  *width = owner_->codec.info.width;
  *height = owner_->codec.info.height;
  return S_OK;
}

HRESULT Frame::GetPixelFormat(WICPixelFormatGUID* format) {
  if (format == nullptr) return E_INVALIDARG;
  *format = owner_->codec.indexed ? GUID_WICPixelFormat8bppIndexed : GUID_WICPixelFormatBlackWhite;
  return S_OK;
}

// A file without a resolution (0) is shown at WIC's usual 96 dpi.
HRESULT Frame::GetResolution(double* dpiX, double* dpiY) {
  if (dpiX == nullptr || dpiY == nullptr) return E_INVALIDARG;
  // The axes fall back separately: a file with 300 across and 0 down reports 300 and 96.
  const norv_info& i = owner_->codec.info;
  *dpiX = i.x_resolution == 0 ? 96.0 : static_cast<double>(i.x_resolution);
  *dpiY = i.y_resolution == 0 ? 96.0 : static_cast<double>(i.y_resolution);
  return S_OK;
}

HRESULT Frame::CopyPalette(IWICPalette* palette) {
  if (palette == nullptr) return E_INVALIDARG;
  const norv_info& i = owner_->codec.info;
  // The fixed palette has black at 0 and white at 1, which matches the bits after copyBits has
  // applied c.invert.
  if (!owner_->codec.indexed)
    return palette->InitializePredefined(WICBitmapPaletteTypeFixedBW, FALSE);
  // Entries are 0xAARRGGBB with full alpha, so pure red becomes 0xFFFF0000. Their order must stay
  // that of the file's palette, as copyIndexed writes the raw bit as the index.
  WICColor colors[2];
  for (int k = 0; k < 2; ++k)
    colors[k] = 0xFF000000u | static_cast<WICColor>(i.palette[k].red) << 16 |
                static_cast<WICColor>(i.palette[k].green) << 8 | i.palette[k].blue;
  return palette->InitializeCustom(colors, 2);
}

HRESULT Frame::CopyPixels(const WICRect* rect, UINT stride, UINT size, BYTE* buffer) {
  Codec& c = owner_->codec;
  WICRect whole = {0, 0, static_cast<INT>(c.info.width), static_cast<INT>(c.info.height)};
  const WICRect& r = rect == nullptr ? whole : *rect;
  // Negative values are ruled out first because the casts would turn them into huge ones. The sums
  // are made in 64 bits so that X + Width cannot overflow and pass the test.
  if (r.X < 0 || r.Y < 0 || r.Width < 0 || r.Height < 0 ||
      static_cast<uint64_t>(r.X) + static_cast<uint64_t>(r.Width) > c.info.width ||
      static_cast<uint64_t>(r.Y) + static_cast<uint64_t>(r.Height) > c.info.height)
    return E_INVALIDARG;
  // An empty rect succeeds before the buffer is checked, so the buffer may be null in that case.
  // It also means Height - 1 below is at least 0.
  if (r.Width == 0 || r.Height == 0) return S_OK;
  if (buffer == nullptr) return E_INVALIDARG;
  uint64_t rowBytes =
      c.indexed ? static_cast<uint64_t>(r.Width) : (static_cast<uint64_t>(r.Width) + 7) / 8;
  if (stride < rowBytes) return E_INVALIDARG;
  // The last row needs only its pixel bytes, not a full stride. Ten black-and-white pixels by 3
  // rows at stride 4 need 4 * 2 + 2 = 10 bytes.
  if (static_cast<uint64_t>(stride) * static_cast<uint64_t>(r.Height - 1) + rowBytes > size)
    return WINCODEC_ERR_INSUFFICIENTBUFFER;
  // Held for the whole copy, since `row` points into the shared band and a load by another thread
  // would overwrite it between fileRow and the copy.
  EnterCriticalSection(&c.lock);
  HRESULT hr = S_OK;
  // Rows are asked for in upright order, top to bottom, and fileRow maps them to the file. If
  // decoding fails partway, the rows already copied stay in the buffer.
  for (INT k = 0; SUCCEEDED(hr) && k < r.Height; ++k) {
    const uint8_t* row = nullptr;
    hr = fileRow(c, static_cast<uint32_t>(r.Y + k), &row);
    if (FAILED(hr)) break;
    BYTE* out = buffer + static_cast<size_t>(stride) * static_cast<size_t>(k);
    if (c.indexed)
      copyIndexed(row, static_cast<uint32_t>(r.X), static_cast<uint32_t>(r.Width), out);
    else
      copyBits(row, static_cast<uint32_t>(r.X), static_cast<uint32_t>(r.Width), c.invert, out);
  }
  LeaveCriticalSection(&c.lock);
  return hr;
}

// Makes Decoder objects for COM. Its entry in g_objects is added by DllGetClassObject, not by a
// constructor, and taken away in Release; the two must stay paired.
class Factory final : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_INVALIDARG;
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
      *out = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override {
    return static_cast<ULONG>(InterlockedIncrement(&refs_));
  }
  ULONG STDMETHODCALLTYPE Release() override {
    LONG n = InterlockedDecrement(&refs_);
    if (n == 0) {
      InterlockedDecrement(&g_objects);
      delete this;
    }
    return static_cast<ULONG>(n);
  }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (out == nullptr) return E_INVALIDARG;
    *out = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    Decoder* d = new (std::nothrow) Decoder();
    if (d == nullptr) return E_OUTOFMEMORY;
    // QueryInterface takes the caller's reference and the Release below drops the one from
    // construction. For an unsupported interface, that Release destroys the decoder.
    HRESULT hr = d->QueryInterface(iid, out);
    d->Release();
    return hr;
  }
  // A lock keeps the DLL loaded even when no object is alive, because DllCanUnloadNow checks both
  // counters.
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    if (lock)
      InterlockedIncrement(&g_locks);
    else
      InterlockedDecrement(&g_locks);
    return S_OK;
  }

 private:
  LONG refs_ = 1;
};

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) {
    g_module = instance;
    // Nothing here acts on threads starting or ending, so those notifications are switched off.
    DisableThreadLibraryCalls(instance);
  }
  return TRUE;
}

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  if (clsid != NORV_WIC_DECODER) return CLASS_E_CLASSNOTAVAILABLE;
  Factory* f = new (std::nothrow) Factory();
  if (f == nullptr) return E_OUTOFMEMORY;
  // Counted before the Release below, which subtracts one again if the interface was refused and
  // the factory is destroyed.
  InterlockedIncrement(&g_objects);
  HRESULT hr = f->QueryInterface(iid, out);
  f->Release();
  return hr;
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() {
  // COM may unload the DLL only on S_OK, which needs no live object and no server lock.
  return g_objects == 0 && g_locks == 0 ? S_OK : S_FALSE;
}

// Null until DllMain has seen the process attach.
HMODULE norvWicModule() { return g_module; }
