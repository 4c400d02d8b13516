// SPDX-License-Identifier: Apache-2.0
// DllRegisterServer and DllUnregisterServer: the keys by which WIC finds the
// decoder, all under HKEY_CLASSES_ROOT:
//   CLSID\{decoder}                    the codec's fields, InProcServer32,
//                                      Formats, Patterns (the two magics)
//   CLSID\{WIC decoders}\Instance\{decoder}
//   .qxr                               Content Type, PerceivedType
//   MIME\Database\Content Type\image/x-qxr   Extension
// Unregistering removes the decoder's own keys, and the extension and MIME
// keys only while they still say what registering wrote: a .qxr another
// program has taken over is left alone, and registering never overwrites one.
#define WIN32_LEAN_AND_MEAN
#include <wincodec.h>
#include <windows.h>

#include <cwchar>

#include "windows/wic/norvwic_guids.h"

// Registration runs as a chain of registry writes in which each step is taken only if the one
// before succeeded, so the HRESULT that comes out is the first failure. The class key goes first,
// then the instance entry that points at it, then the two type keys, which are shared ground and
// so are checked for ownership. A failure anywhere runs the same removal as unregistering. The
// module handle declared here gives the DLL path that COM will load.
HMODULE norvWicModule();

namespace {

constexpr wchar_t CLASS_KEY[] = L"CLSID\\" NORV_WIC_DECODER_TEXT;
constexpr wchar_t INSTANCE_KEY[] =
    L"CLSID\\{7ED96837-96F0-4812-B211-F13C24117ED3}\\Instance\\" NORV_WIC_DECODER_TEXT;
constexpr wchar_t EXTENSION_KEY[] = L".qxr";
// Only the backslashes separate keys; the forward slash is part of the last key's name.
constexpr wchar_t MIME_KEY[] = L"MIME\\Database\\Content Type\\image/x-qxr";
constexpr wchar_t MIME_TYPE[] = L"image/x-qxr";
constexpr wchar_t EXTENSION[] = L".qxr";
constexpr wchar_t FRIENDLY_NAME[] = L"Norv Proprietary Decoder";

// Registry calls return their error code directly, so GetLastError is not consulted. Access
// denied, 5, becomes 0x80070005.
HRESULT fromWin32(LONG error) { return error == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(error); }

HRESULT setString(HKEY key, const wchar_t* name, const wchar_t* value) {
  // REG_SZ data is counted in bytes with the terminator: ".qxr" is (4 + 1) * 2 = 10.
  DWORD bytes = static_cast<DWORD>((wcslen(value) + 1) * sizeof(wchar_t));
  return fromWin32(
      RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), bytes));
}

HRESULT setDword(HKEY key, const wchar_t* name, DWORD value) {
  return fromWin32(
      RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value));
}

HRESULT setBinary(HKEY key, const wchar_t* name, const BYTE* value, DWORD size) {
  return fromWin32(RegSetValueExW(key, name, 0, REG_BINARY, value, size));
}

// Opens the key if it exists, else creates it along with missing parents. On success the caller
// must close it; on failure `created` is false, since the disposition stays 0.
HRESULT createKey(HKEY parent, const wchar_t* path, HKEY* key, bool* created = nullptr) {
  DWORD disposition = 0;
  HRESULT hr = fromWin32(RegCreateKeyExW(parent, path, 0, nullptr, 0, KEY_WRITE | KEY_READ, nullptr,
                                         key, &disposition));
  if (created != nullptr) *created = disposition == REG_CREATED_NEW_KEY;
  return hr;
}

// The braced text takes 38 characters and a terminator, so 40 is enough.
HRESULT guidText(const GUID& guid, wchar_t (&text)[40]) {
  return StringFromGUID2(guid, text, 40) == 0 ? E_FAIL : S_OK;
}

HRESULT writeClass() {
  HKEY cls = nullptr;
  HRESULT hr = createKey(HKEY_CLASSES_ROOT, CLASS_KEY, &cls);
  if (FAILED(hr)) return hr;
  struct Text {
    const wchar_t* name;
    const wchar_t* value;
  };
  // A null name sets the key's default value.
  const Text texts[] = {
      {nullptr, FRIENDLY_NAME},
      {L"FriendlyName", FRIENDLY_NAME},
      {L"Author", L"The norv developers"},
      {L"Vendor", NORV_WIC_VENDOR_TEXT},
      {L"ContainerFormat", NORV_WIC_CONTAINER_TEXT},
      {L"Version", L"1.0.0.0"},
      {L"SpecVersion", L"1.0.0.0"},
      {L"MimeTypes", MIME_TYPE},
      {L"FileExtensions", EXTENSION},
  };
  for (const Text& t : texts)
    if (SUCCEEDED(hr)) hr = setString(cls, t.name, t.value);
  const wchar_t* flags[] = {L"SupportAnimation", L"SupportChromakey", L"SupportMultiframe"};
  for (const wchar_t* f : flags)
    if (SUCCEEDED(hr)) hr = setDword(cls, f, 0);
  if (SUCCEEDED(hr)) hr = setDword(cls, L"SupportLossless", 1);

  HKEY sub = nullptr;
  if (SUCCEEDED(hr)) hr = createKey(cls, L"InProcServer32", &sub);
  if (SUCCEEDED(hr)) {
    wchar_t path[MAX_PATH + 1];
    DWORD n = GetModuleFileNameW(norvWicModule(), path, MAX_PATH + 1);
    // A path that does not fit is cut and reported as the full buffer size, MAX_PATH + 1, so that
    // count is refused rather than registering a truncated path.
    if (n == 0 || n > MAX_PATH) hr = E_FAIL;
    // COM reads the DLL's path from the default value of InProcServer32.
    if (SUCCEEDED(hr)) hr = setString(sub, nullptr, path);
    // "Both" lets COM create the decoder directly in single-threaded and multithreaded apartments
    // alike.
    if (SUCCEEDED(hr)) hr = setString(sub, L"ThreadingModel", L"Both");
    RegCloseKey(sub);
  }

  const GUID* formats[] = {&GUID_WICPixelFormatBlackWhite, &GUID_WICPixelFormat8bppIndexed};
  for (const GUID* g : formats) {
    // "Formats\" is 8 characters and the GUID 38, so with the terminator 47 of the 48 are used.
    wchar_t name[48] = L"Formats\\";
    wchar_t text[40];
    if (SUCCEEDED(hr)) hr = guidText(*g, text);
    if (SUCCEEDED(hr)) {
      wcscat(name, text);
      hr = createKey(cls, name, &sub);
    }
    // hr still holds createKey's result here, so only a key opened in this pass is closed; `sub`
    // otherwise keeps a stale handle.
    if (SUCCEEDED(hr)) RegCloseKey(sub);
  }

  // The magics of the short and the long header.
  const BYTE patterns[2][4] = {{'Q', 'X', 'R', 'I'}, {'Q', 'X', 'R', 'i'}};
  // All bits set: each of the four bytes must match exactly, which is what tells 'I' from 'i'.
  const BYTE mask[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  for (int i = 0; i < 2 && SUCCEEDED(hr); ++i) {
    hr = createKey(cls, i == 0 ? L"Patterns\\0" : L"Patterns\\1", &sub);
    // Leaves before the close below, as no key was opened.
    if (FAILED(hr)) break;
    hr = setDword(sub, L"Position", 0);
    if (SUCCEEDED(hr)) hr = setDword(sub, L"Length", 4);
    if (SUCCEEDED(hr)) hr = setBinary(sub, L"Pattern", patterns[i], 4);
    if (SUCCEEDED(hr)) hr = setBinary(sub, L"Mask", mask, 4);
    RegCloseKey(sub);
  }
  RegCloseKey(cls);
  return hr;
}

HRESULT writeInstance() {
  HKEY key = nullptr;
  HRESULT hr = createKey(HKEY_CLASSES_ROOT, INSTANCE_KEY, &key);
  if (FAILED(hr)) return hr;
  hr = setString(key, L"CLSID", NORV_WIC_DECODER_TEXT);
  if (SUCCEEDED(hr)) hr = setString(key, L"FriendlyName", FRIENDLY_NAME);
  RegCloseKey(key);
  return hr;
}

// A key of ours that names the type: written when it is new or already ours.
HRESULT writeTypeKey(const wchar_t* path, const wchar_t* owner, const wchar_t* ownerValue,
                     const wchar_t* other, const wchar_t* otherValue) {
  HKEY key = nullptr;
  bool created = false;
  HRESULT hr = createKey(HKEY_CLASSES_ROOT, path, &key, &created);
  if (FAILED(hr)) return hr;
  if (!created) {
    wchar_t value[64] = L"";
    DWORD bytes = sizeof value - sizeof(wchar_t);
    DWORD type = 0;
    LONG e = RegQueryValueExW(key, owner, nullptr, &type, reinterpret_cast<BYTE*>(value), &bytes);
    if (e == ERROR_SUCCESS && (type != REG_SZ || wcscmp(value, ownerValue) != 0)) {
      RegCloseKey(key);
      return S_OK;  // another program's: left as it is
    }
  }
  hr = setString(key, owner, ownerValue);
  if (SUCCEEDED(hr) && other != nullptr) hr = setString(key, other, otherValue);
  RegCloseKey(key);
  return hr;
}

// Removes the key when its value `owner` is still ownerValue.
HRESULT removeTypeKey(const wchar_t* path, const wchar_t* owner, const wchar_t* ownerValue) {
  HKEY key = nullptr;
  LONG e = RegOpenKeyExW(HKEY_CLASSES_ROOT, path, 0, KEY_READ, &key);
  if (e == ERROR_FILE_NOT_FOUND) return S_OK;
  if (e != ERROR_SUCCESS) return fromWin32(e);
  wchar_t value[64] = L"";
  // Registry strings may be stored without a terminator. Offering 126 of the 128 zeroed bytes
  // keeps the last character zero, so wcscmp always stops.
  DWORD bytes = sizeof value - sizeof(wchar_t);
  DWORD type = 0;
  e = RegQueryValueExW(key, owner, nullptr, &type, reinterpret_cast<BYTE*>(value), &bytes);
  RegCloseKey(key);
  // Any doubt about ownership, even a value that is missing or too long to read, keeps the key and
  // still counts as success.
  if (e != ERROR_SUCCESS || type != REG_SZ || wcscmp(value, ownerValue) != 0) return S_OK;
  return fromWin32(RegDeleteTreeW(HKEY_CLASSES_ROOT, path));
}

HRESULT removeTree(const wchar_t* path) {
  LONG e = RegDeleteTreeW(HKEY_CLASSES_ROOT, path);
  // A key already gone is no error, so unregistering twice succeeds.
  return e == ERROR_FILE_NOT_FOUND ? S_OK : fromWin32(e);
}

HRESULT unregisterAll() {
  // The initializer runs all four removals, in order, before any result is looked at; one failure
  // does not stop the others, and the first is reported.
  HRESULT results[] = {
      removeTree(CLASS_KEY),
      removeTree(INSTANCE_KEY),
      removeTypeKey(EXTENSION_KEY, L"Content Type", MIME_TYPE),
      removeTypeKey(MIME_KEY, L"Extension", EXTENSION),
  };
  for (HRESULT hr : results)
    if (FAILED(hr)) return hr;
  return S_OK;
}

}  // namespace

// The cleanup's own result is dropped, so the caller sees the error that stopped registration.
extern "C" HRESULT STDAPICALLTYPE DllRegisterServer() {
  HRESULT hr = writeClass();
  if (SUCCEEDED(hr)) hr = writeInstance();
  if (SUCCEEDED(hr))
    hr = writeTypeKey(EXTENSION_KEY, L"Content Type", MIME_TYPE, L"PerceivedType", L"image");
  if (SUCCEEDED(hr)) hr = writeTypeKey(MIME_KEY, L"Extension", EXTENSION, nullptr, nullptr);
  if (FAILED(hr)) unregisterAll();  // nothing half-registered
  return hr;
}

extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer() { return unregisterAll(); }
