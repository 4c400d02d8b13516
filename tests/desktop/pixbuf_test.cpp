// SPDX-License-Identifier: Apache-2.0
// The gdk-pixbuf loader as GTK programs meet it: the real gdk-pixbuf, with
// the loader from the test prefix (GDK_PIXBUF_MODULE_FILE names the loader
// cache that prefix_case.sh made). Every reference chart is held to its PBM,
// made from jbigkit's charts; the fixtures that the charts do not cover
// (palettes, orientation, long headers, odd widths, damage) are made with
// libnorv's encoder.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "norv.h"
#include "tests/bilevel_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Rgb {
  uint8_t r, g, b;
};
constexpr Rgb WHITE{255, 255, 255};
constexpr Rgb BLACK{0, 0, 0};

using bilevel_test::Bilevel;

Bilevel blank(uint32_t width, uint32_t height) {
  Bilevel image;
  image.width = width;
  image.height = height;
  image.bits.assign(image.stride() * height, 0);
  return image;
}

std::string envDir(const char* name) {
  const char* dir = std::getenv(name);
  return dir != nullptr ? dir : "";
}

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::string referencePath(int chart) {
  return std::string(NORV_TEST_DATA) + "/reference/ccitt" + std::to_string(chart) + ".qxr";
}

// A raw PBM (P4): a 1 is black.
Bilevel readPbm(const std::string& path) { return bilevel_test::parsePbm(readFile(path), path); }

Bilevel chartImage(int chart) {
  const std::string dir = envDir("NORV_CHARTS_DIR");
  EXPECT_FALSE(dir.empty()) << "NORV_CHARTS_DIR must name the CCITT charts as PBM";
  return readPbm(dir + "/ccitt" + std::to_string(chart) + ".pbm");
}

Bilevel inverted(Bilevel image) {
  for (uint8_t& byte : image.bits) byte = static_cast<uint8_t>(~byte);
  return image;
}

Bilevel upsideDown(const Bilevel& image) {
  Bilevel flipped = image;
  for (uint32_t y = 0; y < image.height; ++y) {
    std::memcpy(&flipped.bits[y * image.stride()],
                &image.bits[(image.height - 1 - y) * image.stride()], image.stride());
  }
  return flipped;
}

Bilevel noise(uint32_t width, uint32_t height, uint32_t seed) {
  Bilevel image = blank(width, height);
  std::mt19937 random(seed);
  for (uint8_t& byte : image.bits) byte = static_cast<uint8_t>(random());
  return image;
}

// Noise with a 1-bit at a quarter's chance: some 13,000 runs of 1-bits in a
// row of 70000 pixels, where noise() has some 17,500, more than a row may
// have (NORV_MAX_ONE_RUNS_PER_ROW).
Bilevel sparseNoise(uint32_t width, uint32_t height, uint32_t seed) {
  Bilevel image = blank(width, height);
  std::mt19937 random(seed);
  for (uint8_t& byte : image.bits) byte = static_cast<uint8_t>(random() & random());
  return image;
}

// Three rows of 70000 pixels; row 1 has NORV_MAX_ONE_RUNS_PER_ROW runs of
// one 1-bit at the even pixels from 0, under a row 0 black from past them to
// the end, so that row 1 ends with an empty run of 1-bits: a list of its
// changes fills the 32768 entries that a reader of the format holds.
Bilevel rowAtTheRunBound() {
  Bilevel image = blank(70000, 3);
  for (uint32_t x = (2 * NORV_MAX_ONE_RUNS_PER_ROW + 70000) / 2; x < 70000; ++x)
    image.set(x, 0, true);
  for (uint32_t i = 0; i < NORV_MAX_ONE_RUNS_PER_ROW; ++i) image.set(2 * i, 1, true);
  return image;
}

norv_info fields(uint32_t width, uint32_t height) {
  norv_info info{};
  info.width = width;
  info.height = height;
  info.x_resolution = 300;
  info.y_resolution = 300;
  info.orientation = 1;
  info.palette[0] = {255, 255, 255};
  info.palette[1] = {0, 0, 0};
  return info;
}

// The file libnorv writes for these rows (as stored: the first row first).
Bytes encode(const Bilevel& image, const norv_info& info) {
  void* data = nullptr;
  size_t size = 0;
  const norv_status status =
      norv_encode_memory(&info, image.bits.data(), image.stride(), &data, &size);
  EXPECT_EQ(status, NORV_OK) << norv_strerror(status);
  Bytes file(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
  norv_free(data);
  return file;
}

void putLe(Bytes& file, size_t at, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i)
    file[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

// Every pixel of `pixbuf` in the colour of the image's bit, over rows
// [first, rows); the first difference otherwise.
testing::AssertionResult shows(GdkPixbuf* pixbuf, const Bilevel& image, Rgb zero, Rgb one,
                               uint32_t rows = UINT32_MAX, uint32_t first = 0) {
  if (pixbuf == nullptr) return testing::AssertionFailure() << "no pixbuf";
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_n_channels(pixbuf) != 3 || gdk_pixbuf_get_has_alpha(pixbuf) ||
      gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
    return testing::AssertionFailure() << "not 8-bit RGB without alpha";
  }
  if (static_cast<uint32_t>(gdk_pixbuf_get_width(pixbuf)) != image.width ||
      static_cast<uint32_t>(gdk_pixbuf_get_height(pixbuf)) != image.height) {
    return testing::AssertionFailure()
           << gdk_pixbuf_get_width(pixbuf) << " x " << gdk_pixbuf_get_height(pixbuf)
           << ", expected " << image.width << " x " << image.height;
  }
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  const auto rowstride = static_cast<size_t>(gdk_pixbuf_get_rowstride(pixbuf));
  const uint32_t last = rows < image.height ? rows : image.height;
  for (uint32_t y = first; y < last; ++y) {
    for (uint32_t x = 0; x < image.width; ++x) {
      const Rgb want = image.bit(x, y) ? one : zero;
      const guchar* p = pixels + y * rowstride + x * 3;
      if (p[0] != want.r || p[1] != want.g || p[2] != want.b) {
        return testing::AssertionFailure()
               << "pixel (" << x << ", " << y << ") is " << int{p[0]} << "," << int{p[1]} << ","
               << int{p[2]} << ", expected " << int{want.r} << "," << int{want.g} << ","
               << int{want.b};
      }
    }
  }
  return testing::AssertionSuccess();
}

std::string option(GdkPixbuf* pixbuf, const char* key) {
  const gchar* value = gdk_pixbuf_get_option(pixbuf, key);
  return value != nullptr ? value : "(none)";
}

// ---- loading through GdkPixbufLoader, in pieces ---------------------------------

struct Band {
  int y, height;
  size_t fed;  // bytes written when it arrived
  bool closing;
};

struct Load {
  GdkPixbuf* pixbuf = nullptr;  // our reference, also after an error
  GError* error = nullptr;
  bool failedInWrite = false;
  int prepared = 0;
  int sized = 0;
  size_t sizedAt = 0;  // bytes written when the size was known
  std::vector<Band> bands;
  size_t fed = 0;
  bool closing = false;
  int askWidth = 0;  // a size to ask for when the header has come (0: none)
  int askHeight = 0;

  Load() = default;
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;
  ~Load() {
    if (pixbuf != nullptr) g_object_unref(pixbuf);
    g_clear_error(&error);
  }
  std::string message() const { return error != nullptr ? error->message : "(no error)"; }
  bool failedWith(GdkPixbufError code) const {
    return error != nullptr && error->domain == GDK_PIXBUF_ERROR && error->code == code;
  }
};

enum class Pick { BySniffing, ByMimeType };

void onSize(GdkPixbufLoader* loader, int, int, gpointer data) {
  auto* load = static_cast<Load*>(data);
  load->sized += 1;
  load->sizedAt = load->fed;
  if (load->askWidth > 0) gdk_pixbuf_loader_set_size(loader, load->askWidth, load->askHeight);
}
void onPrepared(GdkPixbufLoader*, gpointer data) { static_cast<Load*>(data)->prepared += 1; }
void onUpdated(GdkPixbufLoader*, int x, int y, int width, int height, gpointer data) {
  auto* load = static_cast<Load*>(data);
  (void)x;
  (void)width;
  load->bands.push_back(Band{y, height, load->fed, load->closing});
}

// Writes `bytes` into a loader `chunk` bytes at a time and closes it.
void loadInChunks(Load& load, const Bytes& bytes, size_t chunk, Pick pick = Pick::ByMimeType) {
  GdkPixbufLoader* loader = nullptr;
  if (pick == Pick::ByMimeType) {
    loader = gdk_pixbuf_loader_new_with_mime_type("image/x-qxr", &load.error);
    ASSERT_NE(loader, nullptr) << "image/x-qxr unknown to gdk-pixbuf: " << load.message();
  } else {
    loader = gdk_pixbuf_loader_new();
  }
  g_signal_connect(loader, "size-prepared", G_CALLBACK(onSize), &load);
  g_signal_connect(loader, "area-prepared", G_CALLBACK(onPrepared), &load);
  g_signal_connect(loader, "area-updated", G_CALLBACK(onUpdated), &load);
  bool open = true;
  for (size_t at = 0; at < bytes.size(); at += chunk) {
    const size_t n = bytes.size() - at < chunk ? bytes.size() - at : chunk;
    load.fed = at + n;
    if (!gdk_pixbuf_loader_write(loader, bytes.data() + at, n, &load.error)) {
      load.failedInWrite = true;
      open = false;  // a failed write closes the loader
      break;
    }
  }
  load.closing = true;
  if (open) gdk_pixbuf_loader_close(loader, load.error == nullptr ? &load.error : nullptr);
  load.pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  if (load.pixbuf != nullptr) g_object_ref(load.pixbuf);
  g_object_unref(loader);
}

// The bands cover every row once, in the order the file stores them: from
// the top, or from the bottom for a file stored bottom up.
testing::AssertionResult coverInOrder(const std::vector<Band>& bands, int height, bool bottomUp) {
  int next = bottomUp ? height : 0;
  for (const Band& band : bands) {
    const int expected = bottomUp ? next - band.height : next;
    if (band.height <= 0 || band.y != expected) {
      return testing::AssertionFailure() << "band at row " << band.y << " of " << band.height
                                         << " rows, expected one at " << expected;
    }
    next = bottomUp ? band.y : band.y + band.height;
  }
  if (next != (bottomUp ? 0 : height)) {
    return testing::AssertionFailure() << "the bands stop at row " << next;
  }
  return testing::AssertionSuccess();
}

// ---- the reference charts through gdk-pixbuf's own entry points -------------------

class Chart : public testing::TestWithParam<int> {};

TEST_P(Chart, LoadsFromItsFileAsThePbmShowsIt) {
  const Bilevel pbm = chartImage(GetParam());
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(referencePath(GetParam()).c_str(), &error);
  ASSERT_NE(pixbuf, nullptr) << error->message;
  EXPECT_TRUE(shows(pixbuf, pbm, WHITE, BLACK));
  EXPECT_EQ(option(pixbuf, "x-dpi"), "300");
  EXPECT_EQ(option(pixbuf, "y-dpi"), "300");
  g_object_unref(pixbuf);
}

TEST_P(Chart, IsDescribedFromItsHeader) {
  const Bilevel pbm = chartImage(GetParam());
  int width = 0, height = 0;
  GdkPixbufFormat* format =
      gdk_pixbuf_get_file_info(referencePath(GetParam()).c_str(), &width, &height);
  ASSERT_NE(format, nullptr);
  gchar* name = gdk_pixbuf_format_get_name(format);
  EXPECT_STREQ(name, "qxr");
  g_free(name);
  EXPECT_EQ(static_cast<uint32_t>(width), pbm.width);
  EXPECT_EQ(static_cast<uint32_t>(height), pbm.height);
}

INSTANTIATE_TEST_SUITE_P(Ccitt, Chart, testing::Range(1, 9));

TEST(Format, NamesItsTypeExtensionAndMagics) {
  GdkPixbufFormat* found = nullptr;
  GSList* formats = gdk_pixbuf_get_formats();
  for (GSList* f = formats; f != nullptr; f = f->next) {
    gchar* name = gdk_pixbuf_format_get_name(static_cast<GdkPixbufFormat*>(f->data));
    if (std::strcmp(name, "qxr") == 0) found = static_cast<GdkPixbufFormat*>(f->data);
    g_free(name);
  }
  g_slist_free(formats);
  ASSERT_NE(found, nullptr) << "no qxr loader in " << envDir("GDK_PIXBUF_MODULE_FILE");
  gchar** types = gdk_pixbuf_format_get_mime_types(found);
  ASSERT_NE(types[0], nullptr);
  EXPECT_STREQ(types[0], "image/x-qxr");
  g_strfreev(types);
  gchar** extensions = gdk_pixbuf_format_get_extensions(found);
  ASSERT_NE(extensions[0], nullptr);
  EXPECT_STREQ(extensions[0], "qxr");
  g_strfreev(extensions);
  EXPECT_FALSE(gdk_pixbuf_format_is_writable(found));
  // The MIME database's entry (XDG_DATA_DIRS) has the same type.
  gchar* description = g_content_type_get_description("image/x-qxr");
  EXPECT_STREQ(description, "Norv Proprietary bilevel image");
  g_free(description);

  // Content without a name: both magics, and nothing else.
  struct Case {
    const char* head;
    bool ours;
  } cases[] = {{"QXRI", true}, {"QXRi", true}, {"qXRI", false}, {"QXRX", false}, {"QXR", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    Bytes bytes(64, 0);
    std::memcpy(bytes.data(), c.head, std::strlen(c.head));
    gboolean uncertain = FALSE;
    gchar* type = g_content_type_guess(nullptr, bytes.data(), bytes.size(), &uncertain);
    EXPECT_EQ(std::string(type) == "image/x-qxr", c.ours) << type;
    g_free(type);
  }
}

// ---- incremental loading -----------------------------------------------------------

struct ChunkCase {
  size_t chunk;
  Pick pick;
};

void PrintTo(const ChunkCase& c, std::ostream* out) { *out << c.chunk << "-byte chunks"; }

class Incremental : public testing::TestWithParam<ChunkCase> {};

// ccitt4 is the longest chart: more than the decoder's 32 KiB buffer, so that
// rows arrive before the last bytes.
TEST_P(Incremental, GivesTheChartRowByRow) {
  const Bilevel pbm = chartImage(4);
  const Bytes file = readFile(referencePath(4));
  Load load;
  loadInChunks(load, file, GetParam().chunk, GetParam().pick);
  ASSERT_EQ(load.error, nullptr) << load.message();
  EXPECT_EQ(load.sized, 1);
  EXPECT_EQ(load.prepared, 1);
  EXPECT_TRUE(shows(load.pixbuf, pbm, WHITE, BLACK));
  EXPECT_TRUE(coverInOrder(load.bands, static_cast<int>(pbm.height), false));
  ASSERT_FALSE(load.bands.empty());
  EXPECT_FALSE(load.bands.front().closing) << "no row before the close";
  EXPECT_EQ(option(load.pixbuf, "x-dpi"), "300");
  // Picked by type, the loader has every byte from the first: the size is
  // known from the header alone.
  if (GetParam().pick == Pick::ByMimeType) {
    EXPECT_EQ(load.sizedAt, std::max<size_t>(28, GetParam().chunk));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Chunks, Incremental,
    testing::Values(ChunkCase{1, Pick::ByMimeType}, ChunkCase{7, Pick::ByMimeType},
                    ChunkCase{4096, Pick::ByMimeType}, ChunkCase{1, Pick::BySniffing},
                    ChunkCase{7, Pick::BySniffing}, ChunkCase{4096, Pick::BySniffing}),
    [](const testing::TestParamInfo<ChunkCase>& p) {
      return std::to_string(p.param.chunk) +
             (p.param.pick == Pick::ByMimeType ? "_by_type" : "_sniffed");
    });

// A large page that codes to far more than the decoder's buffer: its rows
// appear while the bytes come, not all at the close.
TEST(IncrementalPage, RowsArriveWhileTheBytesCome) {
  const Bilevel page = noise(2480, 3508, 7);
  const Bytes file = encode(page, fields(page.width, page.height));
  ASSERT_GT(file.size(), 10u * 32768u);
  Load load;
  loadInChunks(load, file, 4096);
  ASSERT_EQ(load.error, nullptr) << load.message();
  EXPECT_TRUE(shows(load.pixbuf, page, WHITE, BLACK));
  EXPECT_TRUE(coverInOrder(load.bands, static_cast<int>(page.height), false));
  ASSERT_GT(load.bands.size(), 8u);
  EXPECT_LT(load.bands.front().fed, file.size() / 8) << "the first rows came late";
  // Halfway through the bytes, at least a third of the rows are there.
  int rowsAtHalf = 0;
  for (const Band& band : load.bands) {
    if (band.fed <= file.size() / 2) rowsAtHalf += band.height;
  }
  EXPECT_GT(rowsAtHalf, static_cast<int>(page.height) / 3);
}

// ---- fields the charts do not vary ----------------------------------------------------

struct FieldsCase {
  const char* name;
  std::function<Bilevel()> image;                 // the picture, upright
  std::function<norv_info(const Bilevel&)> info;  // the header's fields
  std::function<Bilevel(const Bilevel&)> stored;  // the rows as the file stores them
  Rgb zero, one;                                  // what a 0-bit and a 1-bit of the picture show
  const char* xDpi;
  const char* yDpi;
};

std::vector<FieldsCase> fieldsCases() {
  auto same = [](const Bilevel& image) { return image; };
  auto reference = [](const Bilevel& image) { return fields(image.width, image.height); };
  return {
      // Palette entry 0 black: the picture's black pixels are 0-bits in the
      // file, and still show black.
      {"black_first", [] { return chartImage(2); },
       [](const Bilevel& image) {
         norv_info info = fields(image.width, image.height);
         info.palette[0] = {0, 0, 0};
         info.palette[1] = {255, 255, 255};
         return info;
       },
       [](const Bilevel& image) { return inverted(image); }, WHITE, BLACK, "300", "300"},
      {"colours", [] { return noise(37, 11, 1); },
       [](const Bilevel& image) {
         norv_info info = fields(image.width, image.height);
         info.palette[0] = {10, 20, 30};
         info.palette[1] = {200, 100, 50};
         return info;
       },
       same, Rgb{10, 20, 30}, Rgb{200, 100, 50}, "300", "300"},
      // Stored bottom up: the file's first row is the picture's last.
      {"bottom_up", [] { return chartImage(3); },
       [](const Bilevel& image) {
         norv_info info = fields(image.width, image.height);
         info.orientation = 4;
         return info;
       },
       [](const Bilevel& image) { return upsideDown(image); }, WHITE, BLACK, "300", "300"},
      // Long enough to come in several bands, each above the one before.
      {"bottom_up_in_bands", [] { return noise(1728, 1500, 10); },
       [](const Bilevel& image) {
         norv_info info = fields(image.width, image.height);
         info.orientation = 4;
         return info;
       },
       [](const Bilevel& image) { return upsideDown(image); }, WHITE, BLACK, "300", "300"},
      {"long_header", [] { return sparseNoise(70000, 3, 2); },
       [](const Bilevel& image) {
         norv_info info = fields(image.width, image.height);
         info.x_resolution = 1200;
         info.y_resolution = 70000;  // a long header holds 32-bit resolutions
         return info;
       },
       same, WHITE, BLACK, "1200", "70000"},
      {"tall_long_header", [] { return noise(9, 70001, 3); }, reference, same, WHITE, BLACK, "300",
       "300"},
      {"row_at_the_run_bound", rowAtTheRunBound, reference, same, WHITE, BLACK, "300", "300"},
      {"resolutions_differ", [] { return noise(100, 50, 4); },
       [](const Bilevel& image) {
         norv_info info = fields(image.width, image.height);
         info.x_resolution = 204;
         info.y_resolution = 98;  // a fax's standard resolution
         return info;
       },
       same, WHITE, BLACK, "204", "98"},
      {"no_resolution", [] { return noise(20, 20, 5); },
       [](const Bilevel& image) {
         norv_info info = fields(image.width, image.height);
         info.x_resolution = 0;
         info.y_resolution = 0;
         return info;
       },
       same, WHITE, BLACK, "(none)", "(none)"},
      {"one_pixel", [] { return noise(1, 1, 6); }, reference, same, WHITE, BLACK, "300", "300"},
      {"width_7", [] { return noise(7, 40, 7); }, reference, same, WHITE, BLACK, "300", "300"},
      {"width_9", [] { return noise(9, 40, 8); }, reference, same, WHITE, BLACK, "300", "300"},
  };
}

void PrintTo(const FieldsCase& c, std::ostream* out) { *out << c.name; }

class Fields : public testing::TestWithParam<FieldsCase> {};

TEST_P(Fields, ShowThePictureUpright) {
  const FieldsCase& c = GetParam();
  const Bilevel picture = c.image();
  const norv_info info = c.info(picture);
  const Bytes file = encode(c.stored(picture), info);
  const bool bottomUp = info.orientation == 4;
  // Small pieces (no more than 500 of them), and large ones.
  for (size_t chunk : {std::max<size_t>(5, file.size() / 500), size_t{65536}}) {
    SCOPED_TRACE("chunks of " + std::to_string(chunk));
    Load load;
    loadInChunks(load, file, chunk);
    ASSERT_EQ(load.error, nullptr) << load.message();
    EXPECT_TRUE(shows(load.pixbuf, picture, c.zero, c.one));
    EXPECT_TRUE(coverInOrder(load.bands, static_cast<int>(picture.height), bottomUp));
    EXPECT_EQ(option(load.pixbuf, "x-dpi"), c.xDpi);
    EXPECT_EQ(option(load.pixbuf, "y-dpi"), c.yDpi);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Fields, testing::ValuesIn(fieldsCases()),
                         [](const testing::TestParamInfo<FieldsCase>& p) { return p.param.name; });

// ---- damaged files: an error, never a crash, and the rows before the damage ---------

Bytes chart1() { return readFile(referencePath(1)); }

Bytes firstBytes(const Bytes& file, size_t count) {
  return Bytes(file.begin(), file.begin() + static_cast<ptrdiff_t>(count));
}

Bytes withHeader(Bytes file, size_t at, uint32_t value, int bytes) {
  putLe(file, at, value, bytes);
  return file;
}

Bytes longHeaderFile() { return encode(sparseNoise(70000, 2, 9), fields(70000, 2)); }

struct DamageCase {
  const char* name;
  std::function<Bytes()> file;
  GdkPixbufError code;             // of our loader, picked by MIME type
  const char* says = "QXR image";  // in the message
};

std::vector<DamageCase> damageCases() {
  return {
      {"empty", [] { return Bytes{}; }, GDK_PIXBUF_ERROR_CORRUPT_IMAGE},
      {"magic_only",
       [] {
         return Bytes{'Q', 'X', 'R', 'I'};
       },
       GDK_PIXBUF_ERROR_CORRUPT_IMAGE},
      {"short_header_cut", [] { return firstBytes(chart1(), 27); }, GDK_PIXBUF_ERROR_CORRUPT_IMAGE},
      {"long_header_cut", [] { return firstBytes(longHeaderFile(), 43); },
       GDK_PIXBUF_ERROR_CORRUPT_IMAGE},
      {"header_only", [] { return firstBytes(chart1(), 28); }, GDK_PIXBUF_ERROR_CORRUPT_IMAGE},
      {"body_cut_in_half", [] { return firstBytes(chart1(), 8000); },
       GDK_PIXBUF_ERROR_CORRUPT_IMAGE},
      {"wrong_magic", [] { return withHeader(chart1(), 3, 'X', 1); },
       GDK_PIXBUF_ERROR_UNKNOWN_TYPE},
      {"lower_case_magic", [] { return withHeader(chart1(), 0, 'q', 1); },
       GDK_PIXBUF_ERROR_UNKNOWN_TYPE},
      {"width_0", [] { return withHeader(chart1(), 10, 0, 2); }, GDK_PIXBUF_ERROR_CORRUPT_IMAGE},
      {"height_0", [] { return withHeader(chart1(), 12, 0, 2); }, GDK_PIXBUF_ERROR_CORRUPT_IMAGE},
      // Pixbufs the loader refuses before they are allocated: 65535 x 65535
      // would be 12 GiB from a 16 KB file, 40000 x 30000 (within libnorv's
      // whole-image bound) 3.6 GiB, 70000 x 2^20 + 1 (a height libnorv's
      // rows take) 220 GiB.
      {"pixel_limit", [] { return withHeader(withHeader(chart1(), 10, 65535, 2), 12, 65535, 2); },
       GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
       "65535 x 65535 pixels, more than the loader's limit of 1073741824"},
      {"loader_pixel_limit",
       [] { return withHeader(withHeader(chart1(), 10, 40000, 2), 12, 30000, 2); },
       GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "more than the loader's limit"},
      {"tall_pixel_limit", [] { return withHeader(longHeaderFile(), 18, (1u << 20) + 1, 4); },
       GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
       "70000 x 1048577 pixels, more than the loader's limit"},
      {"width_limit", [] { return withHeader(longHeaderFile(), 14, (1u << 20) + 1, 4); },
       GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "wider than the decoder's limit"},
      // A height the format holds and a pixbuf cannot (its sides are ints).
      {"height_beyond_an_int", [] { return withHeader(longHeaderFile(), 18, 0x80000000u, 4); },
       GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "2147483648 rows, more than a pixbuf holds"},
  };
}

void PrintTo(const DamageCase& c, std::ostream* out) { *out << c.name; }

class Damaged : public testing::TestWithParam<DamageCase> {};

TEST_P(Damaged, FailsWithAnError) {
  const Bytes file = GetParam().file();
  for (size_t chunk : {size_t{1}, size_t{4096}}) {
    SCOPED_TRACE("chunks of " + std::to_string(chunk));
    Load load;
    loadInChunks(load, file, chunk);
    EXPECT_TRUE(load.failedWith(GetParam().code)) << load.message();
    EXPECT_NE(load.message().find(GetParam().says), std::string::npos) << load.message();
  }
  // Through a file, the way a viewer opens it: gdk-pixbuf's own error when
  // it does not take the bytes for ours.
  const std::string path = envDir("NORV_DESKTOP_WORK") + "/damaged-" + GetParam().name + ".qxr";
  writeFile(path, file);
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
  EXPECT_EQ(pixbuf, nullptr);
  ASSERT_NE(error, nullptr);
  g_error_free(error);
  if (pixbuf != nullptr) g_object_unref(pixbuf);
}

INSTANTIATE_TEST_SUITE_P(Cases, Damaged, testing::ValuesIn(damageCases()),
                         [](const testing::TestParamInfo<DamageCase>& p) { return p.param.name; });

// The rows [0, k) the picture's, every row after them blank (the colour of a
// 0-bit), k returned: no row of garbage after the damage.
uint32_t rightRowsThenBlank(GdkPixbuf* pixbuf, const Bilevel& picture) {
  uint32_t right = 0;
  while (right < picture.height && shows(pixbuf, picture, WHITE, BLACK, right + 1, right)) ++right;
  Bilevel rest = picture;
  for (uint32_t y = right; y < picture.height; ++y) {
    for (uint32_t x = 0; x < picture.width; ++x) rest.set(x, y, false);
  }
  EXPECT_TRUE(shows(pixbuf, rest, WHITE, BLACK)) << "after row " << right;
  return right;
}

TEST(Truncated, KeepsTheRowsBeforeTheCut) {
  const Bilevel pbm = chartImage(7);
  const Bytes file = readFile(referencePath(7));
  uint32_t before = 0;
  for (size_t cut : {file.size() / 4, file.size() / 2, file.size() - 200}) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    Load load;
    loadInChunks(load, firstBytes(file, cut), 4096);
    EXPECT_TRUE(load.failedWith(GDK_PIXBUF_ERROR_CORRUPT_IMAGE)) << load.message();
    ASSERT_NE(load.pixbuf, nullptr);
    const uint32_t right = rightRowsThenBlank(load.pixbuf, pbm);
    EXPECT_GT(right, before);
    EXPECT_LT(right, pbm.height);
    EXPECT_TRUE(coverInOrder(load.bands, static_cast<int>(right), false));
    before = right;
  }
}

// Every length of a chart, and damage anywhere: an error or the chart, never
// a crash, a hang or a row of garbage in a load that succeeds.
TEST(Truncated, AtEveryLength) {
  const Bilevel pbm = chartImage(2);
  const Bytes file = readFile(referencePath(2));
  int failed = 0;
  for (size_t cut = 0; cut < file.size(); cut += (cut < 64 || cut + 64 > file.size()) ? 1 : 61) {
    Load load;
    loadInChunks(load, firstBytes(file, cut), 1024);
    if (load.error != nullptr) {
      failed += 1;
    } else {
      EXPECT_TRUE(shows(load.pixbuf, pbm, WHITE, BLACK)) << "cut at " << cut;
    }
  }
  EXPECT_GT(failed, 0);
}

TEST(Corrupted, RandomBytesOfTheBody) {
  const Bytes file = readFile(referencePath(5));
  std::mt19937 random(18);
  for (int round = 0; round < 300; ++round) {
    Bytes damaged = file;
    const int flips = 1 + static_cast<int>(random() % 16);
    for (int i = 0; i < flips; ++i) {
      damaged[28 + random() % (damaged.size() - 28)] = static_cast<uint8_t>(random());
    }
    Load load;
    loadInChunks(load, damaged, 1 + random() % 8192);
    if (load.error == nullptr) {
      ASSERT_NE(load.pixbuf, nullptr);
      EXPECT_EQ(gdk_pixbuf_get_width(load.pixbuf), 1728);
      EXPECT_TRUE(coverInOrder(load.bands, gdk_pixbuf_get_height(load.pixbuf), false));
    }
  }
}

// A load the program closes at once, or stops at the header (as
// gdk_pixbuf_get_file_info does), ends and gives its thread back.
TEST(Abandoned, ClosedBeforeAnyByte) {
  Load load;
  loadInChunks(load, Bytes{}, 1);
  EXPECT_TRUE(load.failedWith(GDK_PIXBUF_ERROR_CORRUPT_IMAGE)) << load.message();
  EXPECT_EQ(load.pixbuf, nullptr);
}

TEST(Abandoned, StoppedAtTheHeader) {
  const Bytes file = chart1();
  for (int round = 0; round < 50; ++round) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_mime_type("image/x-qxr", nullptr);
    ASSERT_NE(loader, nullptr);
    g_signal_connect(loader, "size-prepared",
                     G_CALLBACK(+[](GdkPixbufLoader* l, int, int, gpointer) {
                       gdk_pixbuf_loader_set_size(l, 0, 0);
                     }),
                     nullptr);
    GError* error = nullptr;
    EXPECT_FALSE(gdk_pixbuf_loader_write(loader, file.data(), file.size(), &error));
    ASSERT_NE(error, nullptr);
    g_error_free(error);
    EXPECT_EQ(gdk_pixbuf_loader_get_pixbuf(loader), nullptr);
    g_object_unref(loader);
  }
}

// The loader says it may run on several threads at once.
TEST(Threads, ChartsLoadedSideBySide) {
  std::vector<Bilevel> pbms;
  for (int chart = 1; chart <= 8; ++chart) pbms.push_back(chartImage(chart));
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int chart = 1; chart <= 8; ++chart) {
    threads.emplace_back([&, chart] {
      for (int round = 0; round < 3; ++round) {
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(referencePath(chart).c_str(), nullptr);
        if (!shows(pixbuf, pbms[static_cast<size_t>(chart - 1)], WHITE, BLACK))
          wrong[static_cast<size_t>(chart - 1)] += 1;
        if (pixbuf != nullptr) g_object_unref(pixbuf);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int chart = 1; chart <= 8; ++chart)
    EXPECT_EQ(wrong[static_cast<size_t>(chart - 1)], 0) << "chart " << chart;
}

// ---- loads at a smaller size: decoded into the size asked for --------------------------

// The fraction of the area under each pixel of a w x h image that is 1-bits
// in `picture`: the area average by its definition, in doubles, one source
// pixel at a time (the loader counts in integers, a row at a time).
std::vector<double> areaCover(const Bilevel& picture, uint32_t w, uint32_t h) {
  std::vector<double> cover(static_cast<size_t>(w) * h, 0.0);
  const double sx = static_cast<double>(picture.width) / w;
  const double sy = static_cast<double>(picture.height) / h;
  for (uint32_t j = 0; j < h; ++j) {
    const double y0 = j * sy, y1 = (j + 1) * sy;
    for (uint32_t i = 0; i < w; ++i) {
      const double x0 = i * sx, x1 = (i + 1) * sx;
      double on = 0;
      for (auto y = static_cast<uint32_t>(y0); y < picture.height && y < y1; ++y) {
        const double dy = std::min(y1, y + 1.0) - std::max(y0, static_cast<double>(y));
        for (auto x = static_cast<uint32_t>(x0); x < picture.width && x < x1; ++x) {
          if (picture.bit(x, y))
            on += dy * (std::min(x1, x + 1.0) - std::max(x0, static_cast<double>(x)));
        }
      }
      cover[static_cast<size_t>(j) * w + i] = on / (sx * sy);
    }
  }
  return cover;
}

// Rows [0, rows) of `pixbuf` the area average of `picture` at the pixbuf's
// size, each channel within 1 of the blend of the two colours; the rows
// after them in the colour of a 0-bit. The first difference otherwise.
testing::AssertionResult averages(GdkPixbuf* pixbuf, const Bilevel& picture, Rgb zero, Rgb one,
                                  uint32_t rows = UINT32_MAX) {
  if (pixbuf == nullptr) return testing::AssertionFailure() << "no pixbuf";
  if (gdk_pixbuf_get_n_channels(pixbuf) != 3 || gdk_pixbuf_get_has_alpha(pixbuf))
    return testing::AssertionFailure() << "not RGB without alpha";
  const auto w = static_cast<uint32_t>(gdk_pixbuf_get_width(pixbuf));
  const auto h = static_cast<uint32_t>(gdk_pixbuf_get_height(pixbuf));
  const std::vector<double> cover = areaCover(picture, w, h);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  const auto rowstride = static_cast<size_t>(gdk_pixbuf_get_rowstride(pixbuf));
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const double f = y < rows ? cover[static_cast<size_t>(y) * w + x] : 0.0;
      const guchar* p = pixels + y * rowstride + x * 3;
      const double want[3] = {zero.r + (one.r - zero.r) * f, zero.g + (one.g - zero.g) * f,
                              zero.b + (one.b - zero.b) * f};
      for (int c = 0; c < 3; ++c) {
        if (std::fabs(p[c] - want[c]) > 1.0) {
          return testing::AssertionFailure()
                 << "pixel (" << x << ", " << y << ") channel " << c << " is " << int{p[c]}
                 << ", the area average " << want[c] << " (" << f << " of the area 1-bits)";
        }
      }
    }
  }
  return testing::AssertionSuccess();
}

struct ScaleCase {
  const char* name;
  std::function<Bilevel()> image;                 // the picture, upright
  std::function<norv_info(const Bilevel&)> info;  // the header's fields
  int width, height;                              // the size asked for
  Rgb zero, one;                                  // what a 0-bit and a 1-bit of the picture show
};

std::vector<ScaleCase> scaleCases() {
  auto reference = [](const Bilevel& image) { return fields(image.width, image.height); };
  auto colours = [](const Bilevel& image) {
    norv_info info = fields(image.width, image.height);
    info.palette[0] = {10, 20, 30};
    info.palette[1] = {200, 100, 50};
    info.orientation = 4;
    return info;
  };
  return {
      {"chart_at_an_eighth", [] { return chartImage(1); }, reference, 216, 297, WHITE, BLACK},
      // The thumbnailer's 256: 1728 / 186 and 2376 / 256 pixels to each.
      {"chart_as_thumbnail", [] { return chartImage(4); }, reference, 186, 256, WHITE, BLACK},
      {"colours_bottom_up", [] { return noise(1000, 700, 11); }, colours, 333, 250, Rgb{10, 20, 30},
       Rgb{200, 100, 50}},
      {"rows_only", [] { return noise(300, 2000, 12); }, reference, 300, 100, WHITE, BLACK},
      {"columns_only", [] { return noise(2000, 30, 13); }, reference, 77, 30, WHITE, BLACK},
      // Fewer rows asked for, but more columns: each column a part of a pixel.
      {"wider_but_shorter", [] { return noise(40, 900, 14); }, reference, 100, 30, WHITE, BLACK},
      {"tall_long_header", [] { return noise(9, 70001, 3); }, reference, 2, 1000, WHITE, BLACK},
      {"one_pixel", [] { return chartImage(2); }, reference, 1, 1, WHITE, BLACK},
  };
}

void PrintTo(const ScaleCase& c, std::ostream* out) { *out << c.name; }

class Scaled : public testing::TestWithParam<ScaleCase> {};

// Asked for less than the picture, the loader makes the pixbuf at the size
// asked for and tells of its rows in that pixbuf's coordinates, as they come.
TEST_P(Scaled, GivesTheAreaAverageAtTheSizeAskedFor) {
  const ScaleCase& c = GetParam();
  const Bilevel picture = c.image();
  const norv_info info = c.info(picture);
  const bool bottomUp = info.orientation == 4;
  const Bytes file = encode(bottomUp ? upsideDown(picture) : picture, info);
  for (size_t chunk : {size_t{7}, size_t{65536}}) {
    SCOPED_TRACE("chunks of " + std::to_string(chunk));
    Load load;
    load.askWidth = c.width;
    load.askHeight = c.height;
    loadInChunks(load, file, chunk);
    ASSERT_EQ(load.error, nullptr) << load.message();
    ASSERT_NE(load.pixbuf, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(load.pixbuf), c.width);
    EXPECT_EQ(gdk_pixbuf_get_height(load.pixbuf), c.height);
    EXPECT_TRUE(averages(load.pixbuf, picture, c.zero, c.one));
    EXPECT_TRUE(coverInOrder(load.bands, c.height, bottomUp));
    EXPECT_EQ(option(load.pixbuf, "x-dpi"), "300");
  }
  // A viewer's scaled load of the file.
  const std::string path = envDir("NORV_DESKTOP_WORK") + "/scaled-" + c.name + ".qxr";
  writeFile(path, file);
  GError* error = nullptr;
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_file_at_scale(path.c_str(), c.width, c.height, FALSE, &error);
  ASSERT_NE(pixbuf, nullptr) << error->message;
  EXPECT_TRUE(averages(pixbuf, picture, c.zero, c.one));
  g_object_unref(pixbuf);
}

INSTANTIATE_TEST_SUITE_P(Cases, Scaled, testing::ValuesIn(scaleCases()),
                         [](const testing::TestParamInfo<ScaleCase>& p) { return p.param.name; });

// Random pictures, palettes, orientations and sizes (smaller at least one
// way, perhaps larger the other), each load against the average.
TEST(ScaledLoad, RandomPicturesAtRandomSizes) {
  std::mt19937 random(2028);
  for (int round = 0; round < 60; ++round) {
    const auto width = static_cast<uint32_t>(1 + random() % 300);
    const auto height = static_cast<uint32_t>(1 + random() % 300);
    const Bilevel picture = noise(width, height, static_cast<uint32_t>(random()));
    norv_info info = fields(width, height);
    info.orientation = random() % 2 == 0 ? 1 : 4;
    const Rgb zero{static_cast<uint8_t>(random()), static_cast<uint8_t>(random()),
                   static_cast<uint8_t>(random())};
    const Rgb one{static_cast<uint8_t>(random()), static_cast<uint8_t>(random()),
                  static_cast<uint8_t>(random())};
    info.palette[0] = {zero.r, zero.g, zero.b};
    info.palette[1] = {one.r, one.g, one.b};
    Load load;
    load.askWidth = 1 + static_cast<int>(random() % (width + 50));
    load.askHeight = 1 + static_cast<int>(random() % (height + 50));
    if (load.askWidth >= static_cast<int>(width) && load.askHeight >= static_cast<int>(height))
      load.askHeight = 1 + static_cast<int>(random() % height);
    SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height) + " at " +
                 std::to_string(load.askWidth) + " x " + std::to_string(load.askHeight) +
                 (info.orientation == 4 ? ", bottom up" : ""));
    const Bytes file = encode(info.orientation == 4 ? upsideDown(picture) : picture, info);
    loadInChunks(load, file, 1 + random() % 512);
    ASSERT_EQ(load.error, nullptr) << load.message();
    EXPECT_EQ(gdk_pixbuf_get_width(load.pixbuf), load.askWidth);
    EXPECT_EQ(gdk_pixbuf_get_height(load.pixbuf), load.askHeight);
    EXPECT_TRUE(averages(load.pixbuf, picture, zero, one));
    EXPECT_TRUE(coverInOrder(load.bands, load.askHeight, info.orientation == 4));
  }
}

// Asked for its own size, or for the size gdk_pixbuf_new_from_file_at_size
// picks from a box no smaller than the picture, the load is the exact one.
TEST(ScaledLoad, ItsOwnSizeIsExact) {
  const Bilevel pbm = chartImage(3);
  Load load;
  load.askWidth = static_cast<int>(pbm.width);
  load.askHeight = static_cast<int>(pbm.height);
  loadInChunks(load, readFile(referencePath(3)), 4096);
  ASSERT_EQ(load.error, nullptr) << load.message();
  EXPECT_TRUE(shows(load.pixbuf, pbm, WHITE, BLACK));
  EXPECT_TRUE(coverInOrder(load.bands, static_cast<int>(pbm.height), false));
}

TEST(ScaledLoad, KeepsTheRowsBeforeTheCut) {
  const Bilevel pbm = chartImage(7);
  const Bytes file = readFile(referencePath(7));
  Load load;
  load.askWidth = 432;
  load.askHeight = 594;
  loadInChunks(load, firstBytes(file, file.size() / 2), 4096);
  EXPECT_TRUE(load.failedWith(GDK_PIXBUF_ERROR_CORRUPT_IMAGE)) << load.message();
  ASSERT_NE(load.pixbuf, nullptr);
  ASSERT_EQ(gdk_pixbuf_get_height(load.pixbuf), 594);
  int rows = 0;
  for (const Band& band : load.bands) rows += band.height;
  EXPECT_GT(rows, 0);
  EXPECT_LT(rows, 594);
  EXPECT_TRUE(coverInOrder(load.bands, rows, false));
  EXPECT_TRUE(averages(load.pixbuf, pbm, WHITE, BLACK, static_cast<uint32_t>(rows)));
}

// A page taller than 2^20 rows (16 x 1,100,000), which libnorv's rows take
// at any height: loaded whole, every row in place, and scaled to a size
// asked for, each pixbuf within the loader's bound.
TEST(TallPage, LoadsWholeAndScaled) {
  constexpr uint32_t height = 1100000;
  const Bilevel picture = noise(16, height, 30);
  const Bytes file = encode(picture, fields(16, height));
  {
    Load load;
    loadInChunks(load, file, 65536);
    ASSERT_EQ(load.error, nullptr) << load.message();
    EXPECT_TRUE(shows(load.pixbuf, picture, WHITE, BLACK));
  }
  Load load;
  load.askWidth = 16;
  load.askHeight = height / 1000;
  loadInChunks(load, file, 65536);
  ASSERT_EQ(load.error, nullptr) << load.message();
  EXPECT_EQ(gdk_pixbuf_get_height(load.pixbuf), static_cast<int>(height / 1000));
  EXPECT_TRUE(averages(load.pixbuf, picture, WHITE, BLACK));
}

// The size asked for has the picture's pixel limit: 60000 x 20000 from a
// picture of 65535 x 16000 (inside the limit) would be a 3.4 GiB pixbuf.
TEST(ScaledLoad, RefusesASizeBeyondThePixelLimit) {
  const Bytes file = withHeader(withHeader(chart1(), 10, 65535, 2), 12, 16000, 2);
  Load load;
  load.askWidth = 60000;
  load.askHeight = 20000;
  loadInChunks(load, file, 4096);
  EXPECT_TRUE(load.failedWith(GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY)) << load.message();
  EXPECT_NE(load.message().find("60000 x 20000"), std::string::npos) << load.message();
  EXPECT_EQ(load.pixbuf, nullptr);
}

// Damage anywhere, at any size asked for: an error or a pixbuf of that size
// whose bands cover it in order, never a crash.
TEST(ScaledLoad, RandomBytesOfTheBodyAtRandomSizes) {
  const Bytes file = readFile(referencePath(5));
  std::mt19937 random(28);
  for (int round = 0; round < 200; ++round) {
    Bytes damaged = file;
    const int flips = static_cast<int>(random() % 16);
    for (int i = 0; i < flips; ++i) {
      damaged[28 + random() % (damaged.size() - 28)] = static_cast<uint8_t>(random());
    }
    Load load;
    load.askWidth = 1 + static_cast<int>(random() % 2000);
    load.askHeight = 1 + static_cast<int>(random() % 2400);
    SCOPED_TRACE(std::to_string(load.askWidth) + " x " + std::to_string(load.askHeight));
    loadInChunks(load, damaged, 1 + random() % 8192);
    if (load.error == nullptr) {
      ASSERT_NE(load.pixbuf, nullptr);
      EXPECT_EQ(gdk_pixbuf_get_width(load.pixbuf), load.askWidth);
      EXPECT_EQ(gdk_pixbuf_get_height(load.pixbuf), load.askHeight);
    }
  }
}

// ---- gdk-pixbuf-thumbnailer in 1 GiB of address space -----------------------------------

constexpr rlim_t THUMBNAILER_ADDRESS_SPACE = rlim_t{1} << 30;

void limitAddressSpace(gpointer) {
  const rlimit limit{THUMBNAILER_ADDRESS_SPACE, THUMBNAILER_ADDRESS_SPACE};
  setrlimit(RLIMIT_AS, &limit);
}

struct Thumbnailed {
  bool exited = false;  // rather than killed by a signal
  int status = -1;
  std::string stderrText;
};

// The thumbnailer entry's command line, `-s SIZE URI OUT`, under the limit.
Thumbnailed thumbnail(const std::string& page, int size, const std::string& out) {
  gchar* uri = g_filename_to_uri(page.c_str(), nullptr, nullptr);
  const std::string sizeText = std::to_string(size);
  const gchar* argv[] = {QXR_THUMBNAILER, "-s", sizeText.c_str(), uri, out.c_str(), nullptr};
  gchar* errText = nullptr;
  gint wait = 0;
  GError* error = nullptr;
  Thumbnailed run;
  if (g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, static_cast<GSpawnFlags>(0),
                   limitAddressSpace, nullptr, nullptr, &errText, &wait, &error)) {
    run.exited = WIFEXITED(wait);
    run.status = run.exited ? WEXITSTATUS(wait) : -1;
    run.stderrText = errText;
  } else {
    run.stderrText = error->message;
    g_error_free(error);
  }
  g_free(errText);
  g_free(uri);
  return run;
}

// A header of `width` x `height` pixels and no body: 28 bytes.
Bytes headerOnly(uint32_t width, uint32_t height) {
  return withHeader(withHeader(firstBytes(chart1(), 28), 10, width, 2), 12, height, 2);
}

struct BombCase {
  const char* name;
  uint32_t width, height;
  int size;  // the thumbnail's; one larger than the picture asks for no smaller size
  const char* says;
};

// A file of 28 bytes that would need a 3 or 12 GiB pixbuf: the thumbnailer
// asks for its small size, and the load fails on the missing body within
// the limit. Without a smaller size asked for, a pixbuf beyond the loader's
// bound is refused from the header, and one inside it fails when the pixbuf
// cannot be had: an error, no thumbnail and no crash either way.
TEST(Thumbnailer, FailsCleanlyOnAHeaderWithoutBody) {
  const BombCase cases[] = {
      {"inside_the_limits", 32768, 32768, 256, "the file ends before its last row"},
      {"beyond_the_limits", 65535, 65535, 256, "the file ends before its last row"},
      {"beyond_the_limits_full_size", 65535, 65535, 100000, "more than the loader's limit"},
      {"inside_the_limits_full_size", 32768, 32768, 100000,
       "not enough memory for 32768 x 32768 pixels"},
  };
  for (const BombCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string work = envDir("NORV_DESKTOP_WORK");
    const std::string page = work + "/bomb-" + c.name + ".qxr";
    const std::string out = work + "/bomb-" + c.name + ".png";
    writeFile(page, headerOnly(c.width, c.height));
    std::remove(out.c_str());
    const Thumbnailed run = thumbnail(page, c.size, out);
    EXPECT_TRUE(run.exited) << run.stderrText;
    EXPECT_EQ(run.status, 1) << run.stderrText;
    EXPECT_NE(run.stderrText.find(c.says), std::string::npos) << run.stderrText;
    EXPECT_FALSE(g_file_test(out.c_str(), G_FILE_TEST_EXISTS));
  }
}

// A valid page of 2^30 pixels (16384 x 65536, a 3 GiB pixbuf at full size)
// thumbnailed at 64 x 256 within the limit. Its thumbnail's pixels are
// blocks of 256 x 256 source pixels: rows of blocks in turn a checkerboard,
// every other column black (grey), and white.
TEST(Thumbnailer, ThumbnailsATallPageInBoundedMemory) {
  constexpr uint32_t width = 16384, height = 65536, block = 256;
  const std::string work = envDir("NORV_DESKTOP_WORK");
  const std::string page = work + "/tall.qxr", out = work + "/tall.png";
  const size_t stride = width / 8;
  std::vector<Bytes> kinds(4, Bytes(stride, 0));  // checkerboard even, odd, grey, white
  for (uint32_t x = 0; x < width; ++x) {
    if ((x / block) % 2 == 0) kinds[0][x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
    if ((x / block) % 2 == 1) kinds[1][x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
    if (x % 2 == 0) kinds[2][x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
  }
  auto kindOf = [](uint32_t by) { return by % 3 == 0 ? (by / 3) % 2 : by % 3 + 1; };
  norv_encoder* encoder = nullptr;
  ASSERT_EQ(norv_encoder_new(&encoder, nullptr), NORV_OK);
  ASSERT_EQ(norv_encoder_set_file(encoder, page.c_str()), NORV_OK);
  const norv_info info = fields(width, height);
  ASSERT_EQ(norv_encoder_start(encoder, &info), NORV_OK);
  for (uint32_t y = 0; y < height; ++y) {
    ASSERT_EQ(norv_encoder_push_row(encoder, kinds[kindOf(y / block)].data(), stride), NORV_OK);
  }
  ASSERT_EQ(norv_encoder_finish(encoder), NORV_OK);
  norv_encoder_free(encoder);

  std::remove(out.c_str());
  const Thumbnailed run = thumbnail(page, 256, out);
  ASSERT_TRUE(run.exited && run.status == 0) << run.status << ": " << run.stderrText;
  GError* error = nullptr;
  GdkPixbuf* shown = gdk_pixbuf_new_from_file(out.c_str(), &error);
  ASSERT_NE(shown, nullptr) << error->message;
  ASSERT_EQ(gdk_pixbuf_get_width(shown), 64);
  ASSERT_EQ(gdk_pixbuf_get_height(shown), 256);
  const int channels = gdk_pixbuf_get_n_channels(shown);
  const guchar* pixels = gdk_pixbuf_read_pixels(shown);
  int wrong = 0;
  for (int y = 0; y < 256; ++y) {
    for (int x = 0; x < 64; ++x) {
      const uint32_t kind = kindOf(static_cast<uint32_t>(y));
      const double want = kind == 2                         ? 127.5
                          : kind == 3                       ? 255.0
                          : x % 2 == static_cast<int>(kind) ? 0.0
                                                            : 255.0;
      const guchar* p = pixels + y * gdk_pixbuf_get_rowstride(shown) + x * channels;
      for (int c = 0; c < 3; ++c) {
        if (std::fabs(p[c] - want) > 1.0 && wrong++ < 5)
          ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << int{p[c]} << ", not " << want;
      }
    }
  }
  EXPECT_EQ(wrong, 0);
  g_object_unref(shown);
}

}  // namespace
