// SPDX-License-Identifier: Apache-2.0
// wicconvert IN OUT: opens any image WIC can read and writes it as PNG, with
// nothing but WIC: the decoder is the one WIC finds for IN
// (CreateDecoderFromFilename), the PNG encoder is WIC's own. On success it
// prints the frame's size, resolution and pixel format:
//     1728x2376 300x300 dpi BlackWhite
//
//   wicconvert [--clsid {GUID}] [--rect X,Y,W,H] IN OUT
// --clsid makes that decoder by CoCreateInstance, asks its QueryCapability
// and gives it IN, for when discovery is in doubt; --rect writes that part of the frame alone,
// through WIC's clipper. OUT is written under a temporary name beside it and renamed over it once
// the PNG is whole; on a failure OUT is left as it was. Exit status: 0 done, 1 a failure (its
// HRESULT on stderr), 2 usage.
#define WIN32_LEAN_AND_MEAN
#include <objbase.h>
#include <wincodec.h>
#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace {

template <typename T>
void release(T*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

const wchar_t* formatName(const GUID& format) {
  if (format == GUID_WICPixelFormatBlackWhite) return L"BlackWhite";
  if (format == GUID_WICPixelFormat8bppIndexed) return L"8bppIndexed";
  if (format == GUID_WICPixelFormat8bppGray) return L"8bppGray";
  if (format == GUID_WICPixelFormat32bppBGRA) return L"32bppBGRA";
  return L"other";
}

struct Input {
  IWICBitmapDecoder* decoder = nullptr;
  IWICStream* stream = nullptr;
};

HRESULT openInput(IWICImagingFactory* factory, const wchar_t* clsid, const wchar_t* path,
                  Input* in) {
  if (clsid == nullptr)
    return factory->CreateDecoderFromFilename(path, nullptr, GENERIC_READ,
                                              WICDecodeMetadataCacheOnDemand, &in->decoder);
  CLSID id;
  HRESULT hr = CLSIDFromString(clsid, &id);
  if (SUCCEEDED(hr))
    hr = CoCreateInstance(id, nullptr, CLSCTX_INPROC_SERVER, IID_IWICBitmapDecoder,
                          reinterpret_cast<void**>(&in->decoder));
  if (SUCCEEDED(hr)) hr = factory->CreateStream(&in->stream);
  if (SUCCEEDED(hr)) hr = in->stream->InitializeFromFilename(path, GENERIC_READ);
  // Asked first, as a client choosing among decoders would: the answer must
  // leave the stream where it was and agree with what Initialize makes of it.
  DWORD capability = 0;
  ULARGE_INTEGER before = {}, after = {};
  LARGE_INTEGER zero = {};
  if (SUCCEEDED(hr)) hr = in->decoder->QueryCapability(in->stream, &capability);
  if (SUCCEEDED(hr)) hr = in->stream->Seek(zero, STREAM_SEEK_CUR, &after);
  if (SUCCEEDED(hr) && after.QuadPart != before.QuadPart) {
    fwprintf(stderr, L"wicconvert: QueryCapability moved the stream\n");
    hr = E_UNEXPECTED;
  }
  if (FAILED(hr)) return hr;
  hr = in->decoder->Initialize(in->stream, WICDecodeMetadataCacheOnDemand);
  bool can = (capability & WICBitmapDecoderCapabilityCanDecodeAllImages) != 0;
  if ((SUCCEEDED(hr) && !can) || (hr == WINCODEC_ERR_UNKNOWNIMAGEFORMAT && can)) {
    fwprintf(stderr, L"wicconvert: QueryCapability said %lu, Initialize 0x%08lx\n",
             static_cast<unsigned long>(capability), static_cast<unsigned long>(hr));
    hr = E_UNEXPECTED;
  }
  return hr;
}

// Writes the frame as PNG to `path`, in its own pixel format where the PNG
// encoder takes it, else converted to the one the encoder offers.
HRESULT writePng(IWICImagingFactory* factory, IWICBitmapSource* frame, const wchar_t* path) {
  IWICStream* stream = nullptr;
  IWICBitmapEncoder* encoder = nullptr;
  IWICBitmapFrameEncode* out = nullptr;
  IWICBitmapSource* source = nullptr;
  IWICPalette* palette = nullptr;
  UINT width = 0, height = 0;
  double dpiX = 0, dpiY = 0;
  WICPixelFormatGUID given, format;
  HRESULT hr = frame->GetSize(&width, &height);
  if (SUCCEEDED(hr)) hr = frame->GetResolution(&dpiX, &dpiY);
  if (SUCCEEDED(hr)) hr = frame->GetPixelFormat(&given);
  if (SUCCEEDED(hr)) hr = factory->CreateStream(&stream);
  if (SUCCEEDED(hr)) hr = stream->InitializeFromFilename(path, GENERIC_WRITE);
  if (SUCCEEDED(hr)) hr = factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, &encoder);
  if (SUCCEEDED(hr)) hr = encoder->Initialize(stream, WICBitmapEncoderNoCache);
  if (SUCCEEDED(hr)) hr = encoder->CreateNewFrame(&out, nullptr);
  if (SUCCEEDED(hr)) hr = out->Initialize(nullptr);
  if (SUCCEEDED(hr)) hr = out->SetSize(width, height);
  if (SUCCEEDED(hr)) hr = out->SetResolution(dpiX, dpiY);
  format = given;
  if (SUCCEEDED(hr)) hr = out->SetPixelFormat(&format);
  if (SUCCEEDED(hr) && format == given) {
    source = frame;
    frame->AddRef();
    if (given == GUID_WICPixelFormat8bppIndexed) {
      hr = factory->CreatePalette(&palette);
      if (SUCCEEDED(hr)) hr = frame->CopyPalette(palette);
      if (SUCCEEDED(hr)) hr = out->SetPalette(palette);
    }
  } else if (SUCCEEDED(hr)) {
    hr = WICConvertBitmapSource(format, frame, &source);
  }
  if (SUCCEEDED(hr)) hr = out->WriteSource(source, nullptr);
  if (SUCCEEDED(hr)) hr = out->Commit();
  if (SUCCEEDED(hr)) hr = encoder->Commit();
  release(palette);
  release(source);
  release(out);
  release(encoder);
  release(stream);
  return hr;
}

HRESULT convert(const wchar_t* clsid, const WICRect* rect, const wchar_t* in,
                const wchar_t* outPath, wchar_t* info, size_t infoSize) {
  IWICImagingFactory* factory = nullptr;
  Input input;
  IWICBitmapFrameDecode* frame = nullptr;
  IWICBitmapClipper* clipper = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IWICImagingFactory, reinterpret_cast<void**>(&factory));
  if (SUCCEEDED(hr)) hr = openInput(factory, clsid, in, &input);
  if (SUCCEEDED(hr)) hr = input.decoder->GetFrame(0, &frame);
  UINT width = 0, height = 0;
  double dpiX = 0, dpiY = 0;
  WICPixelFormatGUID format;
  if (SUCCEEDED(hr)) hr = frame->GetSize(&width, &height);
  if (SUCCEEDED(hr)) hr = frame->GetResolution(&dpiX, &dpiY);
  if (SUCCEEDED(hr)) hr = frame->GetPixelFormat(&format);
  if (SUCCEEDED(hr))
    swprintf(info, infoSize, L"%ux%u %.0fx%.0f dpi %ls", width, height, dpiX, dpiY,
             formatName(format));

  // The PNG goes to a new file of ours beside OUT, then over it.
  wchar_t dir[MAX_PATH + 1];
  wchar_t temp[MAX_PATH + 1];
  bool haveTemp = false;
  if (SUCCEEDED(hr)) {
    wchar_t* name = nullptr;
    DWORD n = GetFullPathNameW(outPath, MAX_PATH + 1, dir, &name);
    if (n == 0 || n > MAX_PATH || name == nullptr) hr = HRESULT_FROM_WIN32(ERROR_BAD_PATHNAME);
    if (SUCCEEDED(hr)) {
      *name = L'\0';
      if (GetTempFileNameW(dir, L"wic", 0, temp) == 0)
        hr = HRESULT_FROM_WIN32(GetLastError());
      else
        haveTemp = true;
    }
  }
  IWICBitmapSource* source = frame;
  if (SUCCEEDED(hr) && rect != nullptr) {
    hr = factory->CreateBitmapClipper(&clipper);
    if (SUCCEEDED(hr)) hr = clipper->Initialize(frame, rect);
    source = clipper;
  }
  if (SUCCEEDED(hr)) hr = writePng(factory, source, temp);
  if (SUCCEEDED(hr) && !MoveFileExW(temp, outPath, MOVEFILE_REPLACE_EXISTING))
    hr = HRESULT_FROM_WIN32(GetLastError());
  if (FAILED(hr) && haveTemp) DeleteFileW(temp);
  release(clipper);
  release(frame);
  release(input.decoder);
  release(input.stream);
  release(factory);
  return hr;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const wchar_t* clsid = nullptr;
  int first = 1;
  WICRect rect = {};
  bool clip = false;
  bool usage = false;
  while (!usage && argc - first > 2) {
    if (wcscmp(argv[first], L"--clsid") == 0) {
      clsid = argv[first + 1];
    } else if (wcscmp(argv[first], L"--rect") == 0) {
      wchar_t end = 0;
      usage = swscanf(argv[first + 1], L"%d,%d,%d,%d%lc", &rect.X, &rect.Y, &rect.Width,
                      &rect.Height, &end) != 4;
      clip = true;
    } else {
      usage = true;
    }
    first += 2;
  }
  if (usage || argc - first != 2) {
    fwprintf(stderr, L"usage: wicconvert [--clsid {GUID}] [--rect X,Y,W,H] IN OUT\n");
    return 2;
  }
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) {
    fwprintf(stderr, L"wicconvert: COM: HRESULT 0x%08lx\n", static_cast<unsigned long>(hr));
    return 1;
  }
  wchar_t info[128] = L"";
  hr = convert(clsid, clip ? &rect : nullptr, argv[first], argv[first + 1], info,
               sizeof info / sizeof info[0]);
  CoUninitialize();
  if (FAILED(hr)) {
    fwprintf(stderr, L"wicconvert: %ls: HRESULT 0x%08lx\n", argv[first],
             static_cast<unsigned long>(hr));
    return 1;
  }
  wprintf(L"%ls\n", info);
  return 0;
}
