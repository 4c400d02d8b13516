// SPDX-License-Identifier: Apache-2.0
#include "jbig2_reader.h"

#include <cstdlib>
#include <cstring>

extern "C" {
#include <jbig2.h>
}

namespace norv::tool {
namespace {

// jbig2dec's allocator with a budget. Each block carries its size in front,
// so that a free gives it back; 16 bytes keep the block aligned for anything.
constexpr size_t kBlockHeader = 16;

// The allocator jbig2dec is given, with the bytes it may still take. `left` counts the sizes asked
// for, without the headers, and `exceeded` stays set once a request has been refused.
struct Budget {
  Jbig2Allocator base;  // first, so that jbig2dec's pointer is ours
  uint64_t left = 0;
  bool exceeded = false;
};

Budget& budgetOf(Jbig2Allocator* a) { return *reinterpret_cast<Budget*>(a); }

void* budgetAlloc(Jbig2Allocator* a, size_t size) {
  Budget& b = budgetOf(a);
  // The second test keeps size + kBlockHeader from wrapping round to a small block.
  if (size > b.left || size > SIZE_MAX - kBlockHeader) {
    b.exceeded = true;
    return nullptr;
  }
  auto* p = static_cast<uint8_t*>(std::malloc(size + kBlockHeader));
  // Here the system is short of memory, not the budget, so `exceeded` stays as it was and failed()
  // does not blame the limit.
  if (!p) return nullptr;
  std::memcpy(p, &size, sizeof size);
  b.left -= size;
  return p + kBlockHeader;
}

void budgetFree(Jbig2Allocator* a, void* p) {
  if (!p) return;
  uint8_t* block = static_cast<uint8_t*>(p) - kBlockHeader;
  size_t size;
  std::memcpy(&size, block, sizeof size);
  budgetOf(a).left += size;
  std::free(block);
}

// Takes a fresh block, copies, then frees the old one. Both count against the budget meanwhile:
// growing 10 MiB to 20 needs 20 left while the 10 are still held. When that fails the old block is
// untouched and still the caller's, as with realloc.
void* budgetRealloc(Jbig2Allocator* a, void* p, size_t size) {
  if (!p) return budgetAlloc(a, size);
  void* fresh = budgetAlloc(a, size);
  if (!fresh) return nullptr;
  size_t old;
  std::memcpy(&old, static_cast<uint8_t*>(p) - kBlockHeader, sizeof old);
  std::memcpy(fresh, p, old < size ? old : size);
  budgetFree(a, p);
  return fresh;
}

// What jbig2dec reported: its first fatal error, and how many warnings.
struct Reports {
  std::string fatal;
  std::string firstWarning;
  unsigned warnings = 0;
};

// Keeps the first message of each kind, since later ones often follow from it, and counts the
// warnings for the "more" in warnings().
void onReport(void* data, const char* msg, Jbig2Severity severity, uint32_t) {
  auto* r = static_cast<Reports*>(data);
  if (severity == JBIG2_SEVERITY_FATAL && r->fatal.empty()) r->fatal = msg ? msg : "";
  if (severity == JBIG2_SEVERITY_WARNING && r->warnings++ == 0) r->firstWarning = msg ? msg : "";
}

}  // namespace

// Holds the decoder through feeding and then serves as the reader of its page. The shared segments
// must come before the first feedPage, which fixes the globals the page context uses; readRow
// needs a finish that succeeded.
class Jbig2Reader final : public RowReader {
 public:
  explicit Jbig2Reader(uint64_t budgetBytes) : budgetTotal_(budgetBytes) {
    // The contexts keep a pointer to this member, and to reports_, so the object must stay at its
    // address while they live.
    budget_.base = {budgetAlloc, budgetFree, budgetRealloc};
    budget_.left = budgetBytes;
  }
  ~Jbig2Reader() override {
    // The page goes back to the context that made it, so it is released before that context; the
    // globals go last because the page context refers to them. The members are destroyed after
    // this body, so the budget still takes these frees.
    if (image_) jbig2_release_page(ctx_, image_);
    if (ctx_) jbig2_ctx_free(ctx_);
    if (globalsIn_) jbig2_ctx_free(globalsIn_);
    if (global_) jbig2_global_ctx_free(global_);
  }

  bool feedGlobals(const uint8_t* data, size_t size, std::string& why) {
    if (!globalsIn_)
      globalsIn_ =
          jbig2_ctx_new(&budget_.base, JBIG2_OPTIONS_EMBEDDED, nullptr, onReport, &reports_);
    if (!globalsIn_) return failed("cannot start the JBIG2 decoder", why);
    if (jbig2_data_in(globalsIn_, data, size) < 0)
      return failed("its JBIG2 shared segments cannot be decoded", why);
    return true;
  }

  bool feedPage(const uint8_t* data, size_t size, std::string& why) {
    if (!ctx_) {
      if (globalsIn_) {
        // The global context takes over the one it is made from, so the pointer is cleared, or the
        // destructor would free it twice.
        global_ = jbig2_make_global_ctx(globalsIn_);
        globalsIn_ = nullptr;
      }
      ctx_ = jbig2_ctx_new(&budget_.base, JBIG2_OPTIONS_EMBEDDED, global_, onReport, &reports_);
      if (!ctx_) return failed("cannot start the JBIG2 decoder", why);
    }
    // finish() passes no data when it just needs the context made.
    if (size > 0 && jbig2_data_in(ctx_, data, size) < 0)
      return failed("its JBIG2 data cannot be decoded", why);
    return true;
  }

  bool finish(uint32_t width, uint32_t height, std::string& why) {
    if (!ctx_ && !feedPage(nullptr, 0, why)) return false;
    // A page without its end-of-page segment (the usual thing in a PDF) is
    // complete when its data is.
    image_ = jbig2_page_out(ctx_);
    if (!image_) {
      jbig2_complete_page(ctx_);
      image_ = jbig2_page_out(ctx_);
    }
    if (!image_) return failed("its JBIG2 data holds no page", why);
    // readRow sizes its copies by the width the PDF gives, so a page of another size must not get
    // past here.
    if (image_->width != width || image_->height != height) {
      why = "its JBIG2 page is " + std::to_string(image_->width) + " x " +
            std::to_string(image_->height) + " pixels, where the PDF says " +
            std::to_string(width) + " x " + std::to_string(height);
      return false;
    }
    desc_.width = width;
    desc_.height = height;
    return true;
  }

  const ImageDescription& description() const override { return desc_; }

  bool readRow(uint8_t* row, std::string&) override {
    // Stepping is by jbig2dec's stride, which may be longer than a packed row. Nothing stops at
    // the last row: the caller asks for at most `height` of them.
    std::memcpy(row, image_->data + size_t{image_->stride} * rowIndex_++, bytesPerRow(desc_.width));
    clearPadding(row, desc_.width);
    return true;
  }

  std::string warnings() const override {
    if (reports_.warnings == 0) return {};
    std::string s = "jbig2dec warning: " + reports_.firstWarning;
    if (reports_.warnings > 1) s += " (and " + std::to_string(reports_.warnings - 1) + " more)";
    return s;
  }

 private:
  bool failed(const std::string& what, std::string& why) {
    // The budget is tested first: once it has refused a block, whatever jbig2dec reports is likely
    // to be a consequence. Shifting by 20 gives MiB, so 268435456 is shown as 256.
    if (budget_.exceeded)
      why = what + ": decoding it would take more memory than a page may (" +
            std::to_string(budgetTotal_ >> 20) + " MiB)";
    else
      why = reports_.fatal.empty() ? what : what + " (jbig2dec: " + reports_.fatal + ")";
    return false;
  }
  uint64_t budgetTotal_;
  Budget budget_;
  Reports reports_;
  Jbig2Ctx* globalsIn_ = nullptr;  // the shared segments while they are fed
  Jbig2GlobalCtx* global_ = nullptr;
  Jbig2Ctx* ctx_ = nullptr;
  Jbig2Image* image_ = nullptr;
  ImageDescription desc_;
  uint32_t rowIndex_ = 0;
};

Jbig2Decoder::Jbig2Decoder(uint64_t budgetBytes)
    : reader_(std::make_unique<Jbig2Reader>(budgetBytes)) {}
// Defined here because unique_ptr needs the complete Jbig2Reader to delete it, and the header just
// declares the class.
Jbig2Decoder::~Jbig2Decoder() = default;

bool Jbig2Decoder::feedGlobals(const uint8_t* data, size_t size, std::string& why) {
  return reader_->feedGlobals(data, size, why);
}

bool Jbig2Decoder::feedPage(const uint8_t* data, size_t size, std::string& why) {
  return reader_->feedPage(data, size, why);
}

std::unique_ptr<RowReader> Jbig2Decoder::finish(uint32_t width, uint32_t height, std::string& why) {
  if (!reader_->finish(width, height, why)) return nullptr;
  // The decoder gives its reader away and is spent: no feed or finish may follow. After a failed
  // finish it still owns the reader.
  return std::move(reader_);
}

}  // namespace norv::tool
