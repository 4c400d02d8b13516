// SPDX-License-Identifier: Apache-2.0
// norvhost: a small host for the filter, built for Linux and Windows. It loads
// the filter library the way the imaging toolkit does (by file name, entry
// points by ordinal on Windows), lays out the host records as the toolkit
// does, and drives the three entry points:
//
//   norvhost info FILE
//   norvhost save IN.pbm OUT.qxr [--xres N] [--yres N] [--orientation N]
//   norvhost load IN.qxr OUT.runs [--buffer N]
//
// The callbacks also check what the filter passes them (row order, the
// constant 1, the host words coming back unchanged), so a mismatch of
// argument order or calling convention shows here and not as a wrong image.
//
// Exit codes: 0 success; 1 the filter returned a failure status; 2 usage or a
// file of ours could not be read or written; 3 the filter broke the contract;
// 4 the libraries or their entry points could not be loaded.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "filter/filter_api.h"
#include "host/kernel_services.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace norv::host {
namespace {

enum ExitCode : int { kOk = 0, kFilterFailed = 1, kUsage = 2, kContract = 3, kNoLibrary = 4 };

using InfoFn = FltStatus(FLT_CALL*)(FltInfoRequest*);
using LoadFn = FltStatus(FLT_CALL*)(FltLoadRequest*);
using SaveFn = FltStatus(FLT_CALL*)(FltSaveRequest*);
using OpenFn = int32_t(FLT_CALL*)(const char*, int32_t, int32_t);
using CloseFn = int32_t(FLT_CALL*)(int32_t);

// The filter's entry points and the two kernel services the host itself uses.
struct Api {
  InfoFn info = nullptr;
  LoadFn load = nullptr;
  SaveFn save = nullptr;
  OpenFn open = nullptr;
  CloseFn close = nullptr;
};

// Status a callback returns when the filter called it wrongly; never a FLT_ code.
constexpr FltStatus kHostContractStatus = -9001;

constexpr uint32_t kDefaultBufferSize = 32768;
constexpr uint32_t kDefaultResolution = 300;

template <typename T, typename P>
T functionCast(P p) {
  return reinterpret_cast<T>(reinterpret_cast<void (*)()>(p));
}

#ifdef _WIN32
// As the toolkit does: the filter by name, its entry points by number; the
// kernel library is the one the filter's imports pulled in.
bool loadApi(const char* filterPath, Api& api) {
  HMODULE filter = LoadLibraryA(filterPath != nullptr ? filterPath : "norvflt.dll");
  if (filter == nullptr) {
    std::fprintf(stderr, "norvhost: cannot load %s (error %lu)\n",
                 filterPath != nullptr ? filterPath : "norvflt.dll", GetLastError());
    return false;
  }
  HMODULE kernel = GetModuleHandleA("QXKRN14NU.dll");
  if (kernel == nullptr) {
    std::fprintf(stderr, "norvhost: the filter did not load QXKRN14NU.dll\n");
    return false;
  }
  api.info = functionCast<InfoFn>(GetProcAddress(filter, MAKEINTRESOURCEA(100)));
  api.load = functionCast<LoadFn>(GetProcAddress(filter, MAKEINTRESOURCEA(101)));
  api.save = functionCast<SaveFn>(GetProcAddress(filter, MAKEINTRESOURCEA(102)));
  api.open = functionCast<OpenFn>(GetProcAddress(kernel, MAKEINTRESOURCEA(189)));
  api.close = functionCast<CloseFn>(GetProcAddress(kernel, MAKEINTRESOURCEA(188)));
  return true;
}
#else
std::string besideExecutable(const char* name) {
  std::vector<char> path(4096);
  const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (n <= 0) return name;
  std::string dir(path.data(), static_cast<size_t>(n));
  return dir.substr(0, dir.rfind('/') + 1) + name;
}

// The kernel library goes first and global, so that the filter's undefined
// kernel symbols resolve against it when the filter is loaded.
bool loadApi(const char* filterPath, const char* kernelPath, Api& api) {
  const std::string kernelFile =
      kernelPath != nullptr ? kernelPath : besideExecutable("libnorvkrn.so");
  const std::string filterFile =
      filterPath != nullptr ? filterPath : besideExecutable("libnorvflt.so");
  void* kernel = dlopen(kernelFile.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (kernel == nullptr) {
    std::fprintf(stderr, "norvhost: %s\n", dlerror());
    return false;
  }
  void* filter = dlopen(filterFile.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (filter == nullptr) {
    std::fprintf(stderr, "norvhost: %s\n", dlerror());
    return false;
  }
  api.info = functionCast<InfoFn>(dlsym(filter, "fltInfo"));
  api.load = functionCast<LoadFn>(dlsym(filter, "fltLoad"));
  api.save = functionCast<SaveFn>(dlsym(filter, "fltSave"));
  api.open = functionCast<OpenFn>(dlsym(kernel, "krnOpen"));
  api.close = functionCast<CloseFn>(dlsym(kernel, "krnClose"));
  return true;
}
#endif

// Only what the command calls has to be there.
bool haveEntries(const Api& api, const std::string& command) {
  const char* missing = api.open == nullptr                        ? "krnOpen"
                        : api.close == nullptr                     ? "krnClose"
                        : command != "save" && api.info == nullptr ? "fltInfo"
                        : command == "load" && api.load == nullptr ? "fltLoad"
                        : command == "save" && api.save == nullptr ? "fltSave"
                                                                   : nullptr;
  if (missing != nullptr) std::fprintf(stderr, "norvhost: entry point %s not found\n", missing);
  return missing == nullptr;
}

// Options after the positional arguments: "--name value" pairs of unsigned numbers.
struct Options {
  uint32_t xResolution = kDefaultResolution;
  uint32_t yResolution = kDefaultResolution;
  uint32_t orientation = 1;
  uint32_t bufferSize = kDefaultBufferSize;
  const char* filterPath = nullptr;
  const char* kernelPath = nullptr;
};

bool parseNumber(const char* text, uint32_t& value) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 0);
  if (end == text || *end != '\0' || v > UINT32_MAX || text[0] == '-') return false;
  value = static_cast<uint32_t>(v);
  return true;
}

bool parseOptions(int argc, char** argv, int first, Options& options) {
  for (int i = first; i < argc; i += 2) {
    const std::string name = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "norvhost: %s needs a value\n", name.c_str());
      return false;
    }
    const char* value = argv[i + 1];
    bool ok = true;
    if (name == "--xres")
      ok = parseNumber(value, options.xResolution);
    else if (name == "--yres")
      ok = parseNumber(value, options.yResolution);
    else if (name == "--orientation")
      ok = parseNumber(value, options.orientation);
    else if (name == "--buffer")
      ok = parseNumber(value, options.bufferSize);
    else if (name == "--filter")
      options.filterPath = value;
    else if (name == "--kernel")
      options.kernelPath = value;
    else
      ok = false;
    if (!ok) {
      std::fprintf(stderr, "norvhost: bad option %s %s\n", name.c_str(), value);
      return false;
    }
  }
  return true;
}

bool readWholeFile(const char* name, std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(name, "rb");
  if (f == nullptr) return false;
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
    bytes.insert(bytes.end(), chunk, chunk + n);
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

// ---- info ------------------------------------------------------------------

// Probes FILE through a handle of the host's own, as the toolkit does.
FltStatus probe(const Api& api, const char* fileName, FltFileInfo& info, bool& opened) {
  std::memset(&info, 0, sizeof info);
  const int32_t handle = api.open(fileName, KRN_OPEN_READ, KRN_PERM_READ);
  opened = handle != KRN_BAD_HANDLE;
  if (!opened) return FLT_NOT_RECOGNIZED;
  FltInfoRequest request;
  std::memset(&request, 0, sizeof request);
  request.fileHandle = handle;
  request.fileInfo = &info;
  const FltStatus status = api.info(&request);
  api.close(handle);
  return status;
}

std::string formatName(const FltFileInfo& info) {
  std::string name;
  for (uint16_t unit : info.formatName) {
    if (unit == 0) break;
    if (unit < 0x80) {
      name += static_cast<char>(unit);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(unit));
      name += escaped;
    }
  }
  return name;
}

int commandInfo(const Api& api, const char* fileName) {
  FltFileInfo info;
  bool opened = false;
  const FltStatus status = probe(api, fileName, info, opened);
  if (!opened) {
    std::fprintf(stderr, "norvhost: cannot open %s\n", fileName);
    return kUsage;
  }
  if (status != FLT_OK) {
    std::fprintf(stderr, "norvhost: %s not recognised: %s (status %" PRId32 ")\n", fileName,
                 fltStatusMessage(status), status);
    return kFilterFailed;
  }
  std::printf("format %" PRIu32 "\n", info.format);
  std::printf("width %" PRIu32 "\n", info.width);
  std::printf("height %" PRIu32 "\n", info.height);
  std::printf("bitsPerPixel %" PRIu32 "\n", info.bitsPerPixel);
  std::printf("imageSize %" PRIu32 "\n", info.imageSize);
  std::printf("formatName %s\n", formatName(info).c_str());
  std::printf("orientation %" PRIu32 "\n", info.orientation);
  std::printf("word68 %" PRIu32 "\n", info.word68);
  std::printf("word6C %" PRIu32 "\n", info.word6C);
  std::printf("xResolution %" PRIu32 "\n", info.xResolution);
  std::printf("yResolution %" PRIu32 "\n", info.yResolution);
  std::printf("infoFlags 0x%08" PRIX32 "\n", info.infoFlags);
  return kOk;
}

// ---- save ------------------------------------------------------------------

struct PbmImage {
  uint32_t width = 0;
  uint32_t height = 0;
  size_t bytesPerRow = 0;
  std::vector<uint8_t> bytes;  // the whole file
  size_t pixelsOffset = 0;     // where row 0 starts
};

// A raw PBM: "P4", width, height (with comments and whitespace between),
// one whitespace byte, then the rows packed most significant bit first.
bool parsePbm(const char* fileName, PbmImage& image) {
  if (!readWholeFile(fileName, image.bytes)) return false;
  const std::vector<uint8_t>& b = image.bytes;
  size_t pos = 0;
  if (b.size() < 2 || b[0] != 'P' || b[1] != '4') return false;
  pos = 2;
  uint64_t fields[2] = {0, 0};
  for (uint64_t& field : fields) {
    for (;;) {
      while (pos < b.size() && std::strchr(" \t\r\n\v\f", b[pos]) != nullptr) ++pos;
      if (pos < b.size() && b[pos] == '#') {
        while (pos < b.size() && b[pos] != '\n') ++pos;
        continue;
      }
      break;
    }
    if (pos >= b.size() || b[pos] < '0' || b[pos] > '9') return false;
    while (pos < b.size() && b[pos] >= '0' && b[pos] <= '9') {
      field = field * 10 + static_cast<uint64_t>(b[pos] - '0');
      if (field > UINT32_MAX) return false;
      ++pos;
    }
  }
  if (pos >= b.size()) return false;
  ++pos;  // the single whitespace byte before the raster
  image.width = static_cast<uint32_t>(fields[0]);
  image.height = static_cast<uint32_t>(fields[1]);
  image.bytesPerRow = (static_cast<size_t>(image.width) + 7) / 8;
  image.pixelsOffset = pos;
  return b.size() - pos >= image.bytesPerRow * image.height;
}

// Everything the save callbacks share; its address is the request's userData.
struct SaveJob {
  const PbmImage* image = nullptr;
  FltBitmap* bitmap = nullptr;
  std::vector<uint8_t> rowBuffer;
  uint8_t paletteBlock[16] = {};
  uint32_t nextRow = 0;
  int prepareCalls = 0;
  int finishCalls = 0;
  std::string contractError;
};

void contractBroken(SaveJob& job, const std::string& what) {
  if (job.contractError.empty()) job.contractError = what;
}

FltStatus FLT_CALL savePrepare(FltBitmap* bitmap, FltWord* saveContext, int32_t bitsPerPixel,
                               FltWord* userData, FltWord* rowBuffer, int32_t one,
                               FltWord userParamA, FltWord userParamB, FltWord* paletteBlock) {
  SaveJob& job = *reinterpret_cast<SaveJob*>(*userData);
  ++job.prepareCalls;
  if (bitmap != job.bitmap) contractBroken(job, "prepare: wrong bitmap");
  if (bitsPerPixel != 1 || one != 1)
    contractBroken(job, "prepare: bitsPerPixel or the constant is not 1");
  if (userParamA != 0xA11A || userParamB != 0xB22B)
    contractBroken(job, "prepare: user parameters changed");
  *saveContext = reinterpret_cast<FltWord>(&job);
  *rowBuffer = reinterpret_cast<FltWord>(job.rowBuffer.data());
  *paletteBlock = reinterpret_cast<FltWord>(job.paletteBlock);
  return job.contractError.empty() ? FLT_OK : kHostContractStatus;
}

FltStatus FLT_CALL saveFetchRow(FltBitmap* bitmap, FltWord saveContext, FltWord rowBuffer,
                                uint32_t rowIndex, int32_t one, FltWord userData,
                                FltWord userParamA, FltWord userParamB, FltWord paletteBlock) {
  SaveJob& job = *reinterpret_cast<SaveJob*>(saveContext);
  if (userData != saveContext) contractBroken(job, "fetch: userData is not what prepare left");
  if (bitmap != job.bitmap) contractBroken(job, "fetch: wrong bitmap");
  if (rowBuffer != reinterpret_cast<FltWord>(job.rowBuffer.data()))
    contractBroken(job, "fetch: wrong row buffer");
  if (paletteBlock != reinterpret_cast<FltWord>(job.paletteBlock))
    contractBroken(job, "fetch: wrong palette block");
  if (one != 1) contractBroken(job, "fetch: the constant is not 1");
  if (userParamA != 0xA11A || userParamB != 0xB22B)
    contractBroken(job, "fetch: user parameters changed");
  if (rowIndex != job.nextRow || rowIndex >= job.image->height)
    contractBroken(job, "fetch: rows out of order");
  if (!job.contractError.empty()) return kHostContractStatus;
  const PbmImage& image = *job.image;
  std::memcpy(job.rowBuffer.data(),
              image.bytes.data() + image.pixelsOffset + rowIndex * image.bytesPerRow,
              image.bytesPerRow);
  ++job.nextRow;
  return FLT_OK;
}

FltStatus FLT_CALL saveFinish(FltBitmap* bitmap, FltWord* saveContext, FltWord* userData,
                              FltWord* rowBuffer, FltWord* paletteBlock) {
  SaveJob& job = *reinterpret_cast<SaveJob*>(*saveContext);
  ++job.finishCalls;
  if (bitmap != job.bitmap || *userData != *saveContext ||
      *rowBuffer != reinterpret_cast<FltWord>(job.rowBuffer.data()) ||
      *paletteBlock != reinterpret_cast<FltWord>(job.paletteBlock)) {
    contractBroken(job, "finish: slots changed");
  }
  return FLT_OK;
}

int commandSave(const Api& api, const char* inName, const char* outName, const Options& options) {
  PbmImage image;
  if (!parsePbm(inName, image)) {
    std::fprintf(stderr, "norvhost: %s is not a raw PBM (P4) file\n", inName);
    return kUsage;
  }
  FltBitmap bitmap;
  std::memset(&bitmap, 0, sizeof bitmap);
  bitmap.width = image.width;
  bitmap.height = image.height;
  bitmap.orientation = options.orientation;
  bitmap.xResolution = options.xResolution;
  bitmap.yResolution = options.yResolution;

  SaveJob job;
  job.image = &image;
  job.bitmap = &bitmap;
  job.rowBuffer.assign(image.bytesPerRow + 1, 0);
  // The host's palette entries start 8 bytes into its block: white, then black.
  const uint8_t palette[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0x00, 0x00, 0x00, 0};
  std::memcpy(job.paletteBlock, palette, sizeof palette);

  // The record is the host's: room for all of it, every byte we do not name zero.
  std::vector<uint8_t> requestBytes(sizeof(FltSaveRequest), 0);
  FltSaveRequest* request = reinterpret_cast<FltSaveRequest*>(requestBytes.data());
  request->fileName = outName;
  request->bitmap = &bitmap;
  request->bitsPerPixel = 1;
  request->userData = reinterpret_cast<FltWord>(&job);
  request->userParamA = 0xA11A;
  request->userParamB = 0xB22B;
  request->prepareCallback = savePrepare;
  request->finishCallback = saveFinish;
  request->fetchRowCallback = saveFetchRow;

  const FltStatus status = api.save(request);
  // A save refused before the open calls no callback; any later end calls each once.
  const int wantCalls = (status == FLT_ERR_BITS_PER_PIXEL || status == FLT_ERR_OPEN_WRITE) ? 0 : 1;
  if (job.prepareCalls != wantCalls || job.finishCalls != wantCalls) {
    contractBroken(job, "prepare and finish must run once each after the open, never before");
  }
  if (status == FLT_OK && job.nextRow != image.height)
    contractBroken(job, "not every row was fetched");
  if (!job.contractError.empty()) {
    std::fprintf(stderr, "norvhost: filter broke the save contract: %s\n",
                 job.contractError.c_str());
    return kContract;
  }
  if (status != FLT_OK) {
    std::fprintf(stderr, "norvhost: fltSave failed: %s (status %" PRId32 ")\n",
                 fltStatusMessage(status), status);
    return kFilterFailed;
  }
  return kOk;
}

// ---- load ------------------------------------------------------------------

struct LoadJob {
  FILE* out = nullptr;
  FltFileInfo* fileInfo = nullptr;
  FltBitmap* bitmap = nullptr;
  uint32_t nextRow = 0;
  std::string contractError;
  std::string line;
};

FltStatus FLT_CALL loadRow(FltFileInfo* fileInfo, FltBitmap* bitmap, const void* runRow,
                           uint32_t flags, uint32_t rowIndex, int32_t one, FltWord userData) {
  LoadJob& job = *reinterpret_cast<LoadJob*>(userData);
  if (fileInfo != job.fileInfo || bitmap != job.bitmap || one != 1 || rowIndex != job.nextRow) {
    job.contractError = "row callback: wrong arguments or rows out of order";
    return kHostContractStatus;
  }
  const int32_t count = fltRunRowCount(runRow);
  // The entries cover the width: at most an empty run of 1-bits at every
  // pixel and at the width, 2 * width + 3 entries.
  if (count < 0 || static_cast<uint64_t>(count) > 2 * static_cast<uint64_t>(bitmap->width) + 3) {
    job.contractError = "row callback: impossible run count";
    return kHostContractStatus;
  }
  char number[48];
  std::snprintf(number, sizeof number, "row %" PRIu32 " flags 0x%02" PRIX32 " N=%" PRId32 ":",
                rowIndex, flags, count);
  job.line = number;
  for (int32_t i = 0; i < count; ++i) {
    std::snprintf(number, sizeof number, " %u", static_cast<unsigned>(fltRunRowEntry(runRow, i)));
    job.line += number;
  }
  job.line += '\n';
  std::fwrite(job.line.data(), 1, job.line.size(), job.out);
  ++job.nextRow;
  return FLT_OK;
}

int commandLoad(const Api& api, const char* inName, const char* outName, const Options& options) {
  FltFileInfo info;
  bool opened = false;
  const FltStatus probed = probe(api, inName, info, opened);
  if (!opened) {
    std::fprintf(stderr, "norvhost: cannot open %s\n", inName);
    return kUsage;
  }
  if (probed != FLT_OK) {
    std::fprintf(stderr, "norvhost: %s not recognised: %s (status %" PRId32 ")\n", inName,
                 fltStatusMessage(probed), probed);
    return kFilterFailed;
  }
  // Binary, so that the lines end in LF on every system.
  FILE* out = std::fopen(outName, "wb");
  if (out == nullptr) {
    std::fprintf(stderr, "norvhost: cannot write %s\n", outName);
    return kUsage;
  }
  std::fprintf(out, "# width %" PRIu32 " height %" PRIu32 "\n", info.width, info.height);

  // The bitmap as the toolkit sets it up from the probe; the word at 0x28
  // holds the address of its palette storage, marked to show what was written.
  uint8_t palette[8];
  std::memset(palette, 0xEE, sizeof palette);
  FltBitmap bitmap;
  std::memset(&bitmap, 0, sizeof bitmap);
  bitmap.width = info.width;
  bitmap.height = info.height;
  bitmap.paletteWord = reinterpret_cast<FltWord>(palette);

  LoadJob job;
  job.out = out;
  job.fileInfo = &info;
  job.bitmap = &bitmap;

  FltLoadRequest request;
  std::memset(&request, 0, sizeof request);
  request.fileName = inName;
  request.bitmap = &bitmap;
  request.rowCallback = loadRow;
  request.userData = reinterpret_cast<FltWord>(&job);
  request.bufferSize = options.bufferSize;
  request.fileInfo = &info;

  const FltStatus status = api.load(&request);
  const bool written = std::fclose(out) == 0;
  if (!job.contractError.empty()) {
    std::fprintf(stderr, "norvhost: filter broke the load contract: %s\n",
                 job.contractError.c_str());
    return kContract;
  }
  if (status != FLT_OK) {
    std::fprintf(stderr,
                 "norvhost: fltLoad failed after %" PRIu32 " rows: %s (status %" PRId32 ")\n",
                 job.nextRow, fltStatusMessage(status), status);
    return kFilterFailed;
  }
  if (!written) {
    std::fprintf(stderr, "norvhost: cannot write %s\n", outName);
    return kUsage;
  }
  if (job.nextRow != bitmap.height) {
    std::fprintf(stderr, "norvhost: filter delivered %" PRIu32 " of %" PRIu32 " rows\n",
                 job.nextRow, bitmap.height);
    return kContract;
  }
  // What the load set in the host's bitmap, for comparison between builds.
  std::printf("rows %" PRIu32 "\n", job.nextRow);
  std::printf("orientation %" PRIu32 "\n", bitmap.orientation);
  std::printf("xResolution %" PRIu32 "\n", bitmap.xResolution);
  std::printf("yResolution %" PRIu32 "\n", bitmap.yResolution);
  std::printf("palette %02X%02X%02X%02X %02X%02X%02X%02X\n", palette[0], palette[1], palette[2],
              palette[3], palette[4], palette[5], palette[6], palette[7]);
  return kOk;
}

int usage() {
  std::fprintf(stderr,
               "usage: norvhost info FILE\n"
               "       norvhost save IN.pbm OUT.qxr [--xres N] [--yres N] [--orientation N]\n"
               "       norvhost load IN.qxr OUT.runs [--buffer N]\n"
               "options for every command: --filter LIBRARY"
#ifndef _WIN32
               " --kernel LIBRARY"
#endif
               "\n");
  return kUsage;
}

int run(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string command = argv[1];
  const int positional = command == "info" ? 1 : (command == "save" || command == "load") ? 2 : -1;
  if (positional < 0 || argc < 2 + positional) return usage();
  Options options;
  if (!parseOptions(argc, argv, 2 + positional, options)) return usage();

  Api api;
#ifdef _WIN32
  const bool loaded = loadApi(options.filterPath, api);
#else
  const bool loaded = loadApi(options.filterPath, options.kernelPath, api);
#endif
  if (!loaded || !haveEntries(api, command)) return kNoLibrary;

  if (command == "info") return commandInfo(api, argv[2]);
  if (command == "save") return commandSave(api, argv[2], argv[3], options);
  return commandLoad(api, argv[2], argv[3], options);
}

}  // namespace
}  // namespace norv::host

int main(int argc, char** argv) {
#ifdef _WIN32
  // LF line ends on every system, so that the builds' outputs compare equal.
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  return norv::host::run(argc, argv);
}
