// SPDX-License-Identifier: Apache-2.0
// The Qt plug-in inside the real Qt: QImageReader and QImageWriter find it
// through QT_PLUGIN_PATH (the test prefix), by name, by suffix and by the
// magic. Every reference chart is read pixel for pixel against its PBM and
// written back byte for byte; the fixtures the charts do not cover
// (palettes, orientation, resolution, grey images, damage, bombs) are made
// with libnorv's encoder. Built once for each Qt.
#include <gtest/gtest.h>

#include <QtCore/QBuffer>
#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtGui/QImage>
#include <QtGui/QImageReader>
#include <QtGui/QImageWriter>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "norv.h"
#include "tests/bilevel_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

using bilevel_test::Bilevel;

// The QByteArray makes its own copy, so the vector may be a temporary. The cast is there because
// the length is an int in Qt 5.
QByteArray toQt(const Bytes& bytes) {
  return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
}

// A file that cannot be opened fails the test but does not stop it: the caller goes on with an
// empty vector.
Bytes readFile(const std::string& path) {
  QFile file(QString::fromStdString(path));
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << "cannot read " << path;
  const QByteArray all = file.readAll();
  return Bytes(all.begin(), all.end());
}

std::string referencePath(int chart) {
  return std::string(NORV_TEST_DATA) + "/reference/ccitt" + std::to_string(chart) + ".qxr";
}

// A raw PBM (P4): a 1 is black.
Bilevel readPbm(const std::string& path) { return bilevel_test::parsePbm(readFile(path), path); }

// EXPECT_NE lets the function run on, so a missing variable is replaced by an empty string below;
// building a std::string from a null pointer is undefined.
Bilevel chartImage(int chart) {
  const char* dir = std::getenv("NORV_CHARTS_DIR");
  EXPECT_NE(dir, nullptr) << "NORV_CHARTS_DIR must name the CCITT charts as PBM";
  return readPbm(std::string(dir != nullptr ? dir : "") + "/ccitt" + std::to_string(chart) +
                 ".pbm");
}

// The standard fixes the output of mt19937, so a seed gives the same picture on each platform.
Bilevel randomImage(uint32_t width, uint32_t height, unsigned seed) {
  Bilevel image;
  image.width = width;
  image.height = height;
  image.bits.resize(image.stride() * height);
  std::mt19937 random(seed);
  // The AND of two draws leaves about a quarter of the bits set, which makes longer white runs
  // than plain noise. Whole bytes are filled, so bits beyond the width in a row's last byte are
  // random too.
  for (uint8_t& byte : image.bits) byte = static_cast<uint8_t>(random() & random());
  return image;
}

Bytes encode(const Bilevel& image, const norv_info& fields) {
  void* data = nullptr;
  size_t size = 0;
  EXPECT_EQ(norv_encode_memory(&fields, image.bits.data(), image.stride(), &data, &size), NORV_OK);
  Bytes out(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
  // The block came from the library and goes back through norv_free, after its bytes have been
  // copied into the vector.
  norv_free(data);
  return out;
}

// The initialiser supplies the other fields, such as palette and orientation; a test overrides
// just those it is about.
norv_info fieldsFor(const Bilevel& image) {
  norv_info fields = NORV_INFO_INIT;
  fields.width = image.width;
  fields.height = image.height;
  return fields;
}

// A header alone, for images too large to code: its fields, then no body.
Bytes headerOnly(uint32_t width, uint32_t height) {
  norv_info fields = NORV_INFO_INIT;
  fields.width = width;
  fields.height = height;
  norv_encoder* encoder = nullptr;
  // The streaming encoder is used because norv_encode_memory would want all the rows, and some of
  // these images have billions of pixels.
  EXPECT_EQ(norv_encoder_new(&encoder, nullptr), NORV_OK);
  Bytes out;
  norv_encoder_set_writer(
      encoder,
      [](void* user, const void* data, size_t size) {
        // A lambda without captures converts to a plain C function pointer, so the vector arrives
        // through the user pointer and has to live as long as the encoder writes.
        auto* bytes = static_cast<Bytes*>(user);
        bytes->insert(bytes->end(), static_cast<const uint8_t*>(data),
                      static_cast<const uint8_t*>(data) + size);
        return 0;
      },
      &out);
  EXPECT_EQ(norv_encoder_start(encoder, &fields), NORV_OK);
  // Freed straight after the start, with no rows given and no finish: what the writer received up
  // to here is the result.
  norv_encoder_free(encoder);
  // 28 is the length of the short header; the long one, for widths or heights above 16 bits, is
  // larger.
  EXPECT_GE(out.size(), 28u);
  return out;
}

// What the plug-in says (its warnings) while a test reads.
QStringList* heard = nullptr;

// Installed in main for the whole process in place of Qt's own handler. It passes nothing on, so
// messages of other categories, or those that come while heard is null, are dropped without being
// printed.
void listen(QtMsgType, const QMessageLogContext& context, const QString& message) {
  if (heard != nullptr && context.category != nullptr &&
      QByteArray(context.category) == QByteArray("norv.qxr"))
    heard->append(message);
}

// The defaults describe a failed read: ok false and a null image, which the tests for damage rely
// on.
struct Read {
  bool ok = false;
  QString warning;  // the plug-in's, on a failure
  QImage image;
  QByteArray format;
  QSize size;  // the size option, asked before the pixels
};

// Through QImageReader from memory: by the magic when format is empty.
Read readBytes(const QByteArray& bytes, const QByteArray& format = {}) {
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, format);
  Read out;
  QStringList said;
  // heard points at a local from here on, so it has to be null again before the function returns,
  // or a later warning would be appended to a dead list.
  heard = &said;
  out.format = reader.format();
  out.size = reader.size();
  out.ok = reader.read(&out.image);
  heard = nullptr;
  out.warning = said.join(QLatin1Char('\n'));
  return out;
}

// The bytes are returned after a failure too, so callers look at ok first.
QByteArray writeBytes(const QImage& image, bool* ok) {
  QBuffer buffer;
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "qxr");
  *ok = writer.write(image);
  return buffer.data();
}

// The image's pixels, one colour each, against a bilevel image in the two
// colours given.
void expectPixels(const QImage& image, const Bilevel& expected, QRgb zero, QRgb one) {
  // An ASSERT leaves just this function, not the test that called it. It still keeps the loops
  // below from reading rows that are not there.
  ASSERT_EQ(image.width(), static_cast<int>(expected.width));
  ASSERT_EQ(image.height(), static_cast<int>(expected.height));
  ASSERT_EQ(image.format(), QImage::Format_Mono);
  ASSERT_EQ(image.colorCount(), 2);
  const QRgb table[2] = {image.color(0), image.color(1)};
  // A table in the opposite order is accepted as long as the bits are inverted to match. With two
  // equal colours there is no opposite order to detect, so swapped stays false.
  const bool swapped = table[0] == one && table[1] == zero && zero != one;
  ASSERT_TRUE((table[0] == zero && table[1] == one) || swapped)
      << std::hex << table[0] << " " << table[1];
  int wrong = 0;
  for (uint32_t y = 0; y < expected.height && wrong < 5; ++y) {
    const uchar* line = image.constScanLine(static_cast<int>(y));
    for (uint32_t x = 0; x < expected.width; ++x) {
      // Format_Mono keeps the leftmost pixel in the highest bit: x = 10 is bit 5 of byte 1.
      // Comparing with swapped inverts the bit when the table is reversed.
      const bool got = ((line[x / 8] >> (7 - x % 8)) & 1) != swapped;
      if (got != expected.bit(x, y)) {
        ADD_FAILURE() << "pixel " << x << "," << y;
        // Five reports are enough; the break ends the row and the outer condition the image, so a
        // wholly wrong chart does not flood the log.
        if (++wrong == 5) break;
      }
    }
  }
}

// QRgb is 0xAARRGGBB. The alpha of 0xFF is needed because the comparisons take in all 32 bits, and
// qRgb sets it as well.
constexpr QRgb WHITE = 0xFFFFFFFFu;
constexpr QRgb BLACK = 0xFF000000u;

// ---- registration ------------------------------------------------------------

TEST(Plugin, QtListsTheFormatAndItsMimeType) {
  // Qt builds these lists from the plug-ins it finds, so if they fail, look at QT_PLUGIN_PATH and
  // the plug-in's metadata before the tests that follow.
  EXPECT_TRUE(QImageReader::supportedImageFormats().contains("qxr"));
  EXPECT_TRUE(QImageWriter::supportedImageFormats().contains("qxr"));
  EXPECT_TRUE(QImageReader::supportedMimeTypes().contains("image/x-qxr"));
  EXPECT_TRUE(QImageReader::imageFormatsForMimeType("image/x-qxr").contains("qxr"));
}

// ---- the reference charts ------------------------------------------------------

class Chart : public ::testing::TestWithParam<int> {};

TEST_P(Chart, ReadsPixelForPixelByNameSuffixAndMagic) {
  const int chart = GetParam();
  const Bilevel expected = chartImage(chart);
  const QString path = QString::fromStdString(referencePath(chart));
  QImageReader byName(path);
  EXPECT_EQ(byName.format(), QByteArray("qxr"));
  EXPECT_EQ(byName.size(), QSize(int(expected.width), int(expected.height)));
  QImage image;
  ASSERT_TRUE(byName.read(&image)) << byName.errorString().toStdString();
  expectPixels(image, expected, WHITE, BLACK);
  // Rules out the reversed table that expectPixels would accept.
  EXPECT_EQ(image.color(0), WHITE);
  // 300 dpi, in dots per metre.
  EXPECT_EQ(image.dotsPerMeterX(), 11811);
  // 300 / 0.0254 is 11811.02, rounded to 11811.
  EXPECT_EQ(image.dotsPerMeterY(), 11811);

  // No name: found by content.
  const Read byMagic = readBytes(toQt(readFile(referencePath(chart))));
  EXPECT_EQ(byMagic.format, QByteArray("qxr"));
  ASSERT_TRUE(byMagic.ok);
  EXPECT_TRUE(byMagic.image == image);
}

TEST_P(Chart, WritesTheReferenceBackByteForByte) {
  const int chart = GetParam();
  const Bytes reference = readFile(referencePath(chart));
  const Read read = readBytes(toQt(reference), "qxr");
  ASSERT_TRUE(read.ok);
  bool ok = false;
  const QByteArray written = writeBytes(read.image, &ok);
  ASSERT_TRUE(ok);
  // Equal files mean an equal header too, so the resolution has to survive its trip through dots
  // per metre: 11811 * 0.0254 is 299.9994, which rounds back to 300.
  EXPECT_TRUE(written == toQt(reference))
      << "chart " << chart << ": " << written.size() << " bytes against " << reference.size();
  // The same pixels as MonoLSB write the same file.
  const QByteArray fromLsb = writeBytes(read.image.convertToFormat(QImage::Format_MonoLSB), &ok);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(fromLsb == toQt(reference));
}

// Range leaves out its end: charts 1 to 8.
INSTANTIATE_TEST_SUITE_P(Ccitt, Chart, ::testing::Range(1, 9));

// ---- fields the charts do not cover --------------------------------------------

struct FieldCase {
  // Becomes part of the test's name, so it has to be unique and made of letters, digits and
  // underscores.
  const char* name;
  uint32_t width, height;
  uint32_t orientation;
  // 0 stands for a file that gives no resolution; the image then keeps the one Qt gives to a new
  // QImage.
  uint32_t x_dpi, y_dpi;
  norv_color zero, one;
};

// By name in gtest's output (its default prints the bytes, padding included).
void PrintTo(const FieldCase& c, std::ostream* out) { *out << c.name; }

class Fields : public ::testing::TestWithParam<FieldCase> {};

TEST_P(Fields, ReadUprightWithPaletteAndResolutionAndWriteBack) {
  const FieldCase& c = GetParam();
  // The seed comes from the size, so each case has a picture of its own that stays the same from
  // run to run: 37 x 23 gives 1170.
  const Bilevel picture = randomImage(c.width, c.height, c.width * 31 + c.height);
  // Orientation 4 stores the bottom row first.
  Bilevel stored = picture;
  if (c.orientation == 4) {
    // Row y of the file is row height - 1 - y of the picture: with 23 rows, the first one stored
    // is row 22.
    for (uint32_t y = 0; y < c.height; ++y)
      std::copy_n(
          picture.bits.begin() + static_cast<ptrdiff_t>((c.height - 1 - y) * picture.stride()),
          picture.stride(), stored.bits.begin() + static_cast<ptrdiff_t>(y * picture.stride()));
  }
  norv_info fields = fieldsFor(picture);
  fields.orientation = c.orientation;
  fields.x_resolution = c.x_dpi;
  fields.y_resolution = c.y_dpi;
  fields.palette[0] = c.zero;
  fields.palette[1] = c.one;
  const Read read = readBytes(toQt(encode(stored, fields)));
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.size, QSize(int(c.width), int(c.height)));
  const QRgb zero = qRgb(c.zero.red, c.zero.green, c.zero.blue);
  const QRgb one = qRgb(c.one.red, c.one.green, c.one.blue);
  expectPixels(read.image, picture, zero, one);
  // expectPixels allows either order of the table; these two lines fix it to the order in the
  // file.
  EXPECT_EQ(read.image.color(0), zero);
  EXPECT_EQ(read.image.color(1), one);
  // Skipped for 0, where the image has Qt's default and not a value from the file.
  if (c.x_dpi > 0) {
    EXPECT_EQ(read.image.dotsPerMeterX(), qRound(c.x_dpi / 0.0254));
  }
  if (c.y_dpi > 0) {
    EXPECT_EQ(read.image.dotsPerMeterY(), qRound(c.y_dpi / 0.0254));
  }

  // Written upright (orientation 1), with the palette and the resolution.
  bool ok = false;
  const QByteArray written = writeBytes(read.image, &ok);
  ASSERT_TRUE(ok);
  // Starts from the fields of the source file, so the palette is expected back unchanged even
  // though the rows have been turned.
  norv_info upright = fields;
  upright.orientation = 1;
  // A QImage always has a resolution: without one in the file, Qt's default.
  const QImage fresh(1, 1, QImage::Format_Mono);
  // Undoes the conversion the way the writer has to: dots per metre times 0.0254, rounded to whole
  // dots per inch, for each axis by itself.
  if (c.x_dpi == 0) upright.x_resolution = uint32_t(qRound(fresh.dotsPerMeterX() * 0.0254));
  if (c.y_dpi == 0) upright.y_resolution = uint32_t(qRound(fresh.dotsPerMeterY() * 0.0254));
  // Compared with the encoder's output for picture, not stored: the rows must now run from the
  // top.
  EXPECT_TRUE(written == toQt(encode(picture, upright)));
}

// Widths 37, 9 and 1 leave part of the last byte of a row unused, 64 fills it. 65543 does not fit
// 16 bits and so takes the long header. BottomUpColours has black for the zero bits, the reverse
// of the usual palette.
INSTANTIATE_TEST_SUITE_P(
    Cases, Fields,
    ::testing::Values(FieldCase{"BottomUp", 37, 23, 4, 300, 300, {255, 255, 255}, {0, 0, 0}},
                      FieldCase{"Colours", 64, 9, 1, 200, 100, {10, 20, 200}, {250, 240, 0}},
                      FieldCase{"BottomUpColours", 1, 5, 4, 600, 1200, {0, 0, 0}, {255, 255, 255}},
                      FieldCase{"NoResolution", 9, 9, 1, 0, 0, {255, 255, 255}, {0, 0, 0}},
                      FieldCase{"LongHeader", 65536 + 7, 3, 4, 72, 72, {255, 255, 255}, {0, 0, 0}}),
    [](const ::testing::TestParamInfo<FieldCase>& p) { return std::string(p.param.name); });

// ---- writing other images --------------------------------------------------------

TEST(Write, GreyOfTwoValuesTheDarkerAsOneBits) {
  const Bilevel ink = randomImage(50, 7, 3);
  QImage grey(50, 7, QImage::Format_Grayscale8);
  for (uint32_t y = 0; y < 7; ++y)
    for (uint32_t x = 0; x < 50; ++x) grey.scanLine(int(y))[x] = ink.bit(x, y) ? 40 : 220;
  // Whole dots per inch survive the rounding: 150 / 0.0254 becomes 5906 dots per metre, and 5906 *
  // 0.0254 is 150.01, so 150 again.
  grey.setDotsPerMeterX(qRound(400 / 0.0254));
  grey.setDotsPerMeterY(qRound(150 / 0.0254));
  bool ok = false;
  const QByteArray written = writeBytes(grey, &ok);
  ASSERT_TRUE(ok);
  norv_info fields = fieldsFor(ink);
  fields.x_resolution = 400;
  fields.y_resolution = 150;
  // The lighter grey belongs to the zero bits and the darker one to the ones, with the exact greys
  // kept in the palette instead of plain white and black.
  fields.palette[0] = {220, 220, 220};
  fields.palette[1] = {40, 40, 40};
  EXPECT_TRUE(written == toQt(encode(ink, fields)));
  // An indexed image of grey entries is grey too.
  const QImage indexed = grey.convertToFormat(QImage::Format_Indexed8);
  // Makes sure that the conversion gave a table of greys, without which the next check would be
  // about something else.
  ASSERT_TRUE(indexed.isGrayscale());
  EXPECT_TRUE(writeBytes(indexed, &ok) == written);
  EXPECT_TRUE(ok);
}

// With a single value there is no darker one to choose, so the test leaves open which bit stands
// for it and asks just that the grey comes back exactly.
TEST(Write, GreyOfOneValueIsInkOrPaper) {
  for (const int value : {0, 90, 200, 255}) {
    QImage grey(12, 3, QImage::Format_Grayscale8);
    grey.fill(QColor(value, value, value));
    bool ok = false;
    const Read back = readBytes(writeBytes(grey, &ok));
    ASSERT_TRUE(ok && back.ok) << value;
    EXPECT_TRUE(back.image.convertToFormat(QImage::Format_Grayscale8) == grey) << value;
  }
}

// One image for each reason to refuse: 0, 128 and 255 are three greys, the second image is a
// single colour that is not grey, and the third is black but half transparent.
TEST(Write, RefusesImagesOfMoreThanTwoGreysOrColour) {
  QImage three(4, 1, QImage::Format_Grayscale8);
  three.scanLine(0)[0] = 0;
  three.scanLine(0)[1] = 128;
  three.scanLine(0)[2] = three.scanLine(0)[3] = 255;
  QImage colour(4, 4, QImage::Format_RGB32);
  colour.fill(qRgb(255, 0, 0));
  QImage alpha(4, 4, QImage::Format_ARGB32);
  alpha.fill(qRgba(0, 0, 0, 128));
  for (const QImage& image : {three, colour, alpha}) {
    bool ok = true;
    const QByteArray written = writeBytes(image, &ok);
    EXPECT_FALSE(ok) << image.format();
  }
}

// A device that takes `room` bytes, then fails every write.
class FullDevice : public QIODevice {
 public:
  explicit FullDevice(qint64 room) : room_(room) {}
  QByteArray taken;

 protected:
  qint64 readData(char*, qint64) override { return -1; }
  qint64 writeData(const char* data, qint64 size) override {
    // A block that does not fit is refused whole and room_ stays as it was, so a smaller block
    // after it could still go in. The writer therefore has to remember a failure and cannot go by
    // its last write.
    if (size > room_) return -1;
    room_ -= size;
    taken.append(data, static_cast<int>(size));
    return size;
  }

 private:
  qint64 room_;
};

TEST(Write, EveryFailedWriteFailsTheImage) {
  const Bilevel ink = randomImage(70, 30, 9);
  const QByteArray whole = toQt(encode(ink, fieldsFor(ink)));
  const Read read = readBytes(whole);
  ASSERT_TRUE(read.ok);
  const QImage& image = read.image;
  bool ok = false;
  // The reference for the loop is the writer's own output and not the encoder's file above,
  // because the image carries Qt's default resolution.
  const QByteArray same = writeBytes(image, &ok);
  ASSERT_TRUE(ok);
  // Up to one byte short of the full length; the device after the loop has exactly enough and must
  // succeed, which shows that the limit falls in the right place.
  for (qint64 room = 0; room < same.size(); ++room) {
    FullDevice device(room);
    device.open(QIODevice::WriteOnly);
    QImageWriter writer(&device, "qxr");
    EXPECT_FALSE(writer.write(image)) << "room for " << room << " of " << same.size();
  }
  FullDevice device(same.size());
  device.open(QIODevice::WriteOnly);
  QImageWriter writer(&device, "qxr");
  EXPECT_TRUE(writer.write(image));
  EXPECT_TRUE(device.taken == same);
}

// ---- damage and bombs ---------------------------------------------------------------

TEST(Damaged, EveryCutGivesAnError) {
  const Bytes whole = readFile(referencePath(2));
  // Into the header, at its end, and through the body.
  std::vector<size_t> cuts = {0, 1, 3, 4, 10, 27, 28, 29};
  // Some 23 cuts spread over the body, whatever the length of the file.
  for (size_t at = 64; at < whole.size(); at += whole.size() / 23) cuts.push_back(at);
  // Losing just the last byte has to be noticed as well.
  cuts.push_back(whole.size() - 1);
  for (const size_t cut : cuts) {
    const Read read = readBytes(toQt(Bytes(whole.begin(), whole.begin() + ptrdiff_t(cut))), "qxr");
    EXPECT_FALSE(read.ok) << "cut at " << cut;
    // A failed read may not hand over the rows it had already decoded.
    EXPECT_TRUE(read.image.isNull()) << "cut at " << cut;
  }
}

// 28 bytes are the whole short header and none of the body: enough for the magic and the size,
// while the pixels must fail.
TEST(Damaged, SizeComesFromTheHeaderBeforeAnyPixel) {
  const Bytes whole = readFile(referencePath(1));
  const Read read = readBytes(toQt(Bytes(whole.begin(), whole.begin() + 28)));
  EXPECT_EQ(read.format, QByteArray("qxr"));
  EXPECT_EQ(read.size, QSize(1728, 2376));
  EXPECT_FALSE(read.ok);
}

TEST(Damaged, NotThisFormatIsNotTaken) {
  for (const char* bytes : {"", "QXR", "QXRJ and more bytes, but not the magic", "P4\n1 1\n\x80"}) {
    // Naming the format sends the bytes to the plug-in without detection, so it has to refuse them
    // by itself.
    const Read read = readBytes(QByteArray(bytes), "qxr");
    EXPECT_FALSE(read.ok) << bytes;
    QBuffer buffer;
    buffer.setData(QByteArray(bytes));
    buffer.open(QIODevice::ReadOnly);
    // Without a name Qt asks by content, and the plug-in must not claim the bytes. A buffer of its
    // own keeps this apart from the read above.
    EXPECT_NE(QImageReader(&buffer).format(), QByteArray("qxr")) << bytes;
  }
}

TEST(Damaged, CorruptedBytesNeverCrash) {
  const Bytes whole = readFile(referencePath(5));
  std::mt19937 random(5);
  for (int round = 0; round < 300; ++round) {
    Bytes bytes = whole;
    const int flips = 1 + int(random() % 8);
    for (int i = 0; i < flips; ++i) {
      // Most in the header, where the fields are.
      const size_t at = random() % 2 ? random() % 28 : random() % bytes.size();
      // Flips one bit. Two flips can hit the same one and cancel out, so a round may leave the
      // file intact.
      bytes[at] = static_cast<uint8_t>(bytes[at] ^ (1u << (random() % 8)));
    }
    const Read read = readBytes(toQt(bytes), "qxr");
    // Success is allowed: a changed resolution, for example, still makes a valid file. What counts
    // is that a read reported as good comes with an image.
    if (read.ok) {
      EXPECT_FALSE(read.image.isNull());
    }
  }
}

// A device that gives the first `room` bytes of a file, then fails every read.
class FailingSource : public QIODevice {
 public:
  FailingSource(QByteArray bytes, qint64 room) : bytes_(std::move(bytes)), room_(room) {}
  // Sequential, so the reader cannot seek in it and has to manage with the bytes in the order they
  // come.
  bool isSequential() const override { return true; }

 protected:
  qint64 readData(char* data, qint64 size) override {
    const qint64 left = room_ - given_;
    // Once room_ is used up, -1 reports a failure as long as bytes of the file are missing, and 0
    // a normal end when all were given.
    if (left <= 0) return given_ < bytes_.size() ? -1 : 0;
    // Limited by room_ and not by the length of bytes_, so room must not be greater than that
    // length; the test goes up to it exactly.
    const qint64 n = std::min(size, left);
    std::memcpy(data, bytes_.constData() + given_, static_cast<size_t>(n));
    given_ += n;
    return n;
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  QByteArray bytes_;
  qint64 room_;
  qint64 given_ = 0;
};

TEST(Damaged, EveryFailedReadFailsTheImage) {
  const Bilevel ink = randomImage(70, 30, 11);
  const QByteArray file = toQt(encode(ink, fieldsFor(ink)));
  // The last pass gives the whole file and is the one that has to succeed; all shorter ones fail,
  // in the header as in the body.
  for (qint64 room = 0; room <= file.size(); ++room) {
    FailingSource source(file, room);
    source.open(QIODevice::ReadOnly);
    QImageReader reader(&source, "qxr");
    QImage image;
    EXPECT_EQ(reader.read(&image), room == file.size()) << "failing after " << room << " bytes";
    if (room == file.size()) expectPixels(image, ink, WHITE, BLACK);
  }
}

struct Bomb {
  const char* name;
  uint32_t width, height;
  const char* why;  // in the warning
};

void PrintTo(const Bomb& bomb, std::ostream* out) { *out << bomb.name; }

class Bombs : public ::testing::TestWithParam<Bomb> {};

// Refused from the header, before the image is allocated (else the rows
// missing from the file would end the read, after the allocation).
TEST_P(Bombs, RefusedBeforeTheImage) {
  // headerOnly writes no rows, so ok alone would be false in any case; the text of the warning is
  // what proves the early refusal.
  const Bomb& bomb = GetParam();
  const Read read = readBytes(toQt(headerOnly(bomb.width, bomb.height)));
  EXPECT_EQ(read.format, QByteArray("qxr"));
  EXPECT_FALSE(read.ok);
  EXPECT_TRUE(read.image.isNull());
  EXPECT_TRUE(read.warning.contains(QLatin1String(bomb.why))) << read.warning.toStdString();
}

// Each case crosses one limit closely or by far. 2^20 + 1 columns in one row are few pixels but
// too wide; 2^20 x 4097 is one row above 2^32 pixels; 8 x 0xFFFFFFFF is nearly 2^35. 1 x 2^31
// stays within the pixel limit, but QImage keeps its height in an int, which ends at 2^31 - 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, Bombs,
    ::testing::Values(
        Bomb{"AboveTheWidthLimit", (1u << 20) + 1, 1, "wider than the decoder's limit"},
        Bomb{"AboveThePixelLimit", 1u << 20, 4097, "more pixels than the decoder's limit"},
        Bomb{"AllTheRowsTheFormatHolds", 8, 0xFFFFFFFFu, "more pixels than the decoder's limit"},
        Bomb{"MoreRowsThanAQImage", 1, 0x80000000u, "more rows than a QImage"}),
    [](const ::testing::TestParamInfo<Bomb>& p) { return std::string(p.param.name); });

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
TEST(AllocationLimit, QtsLimitIsKept) {
  // Qt counts at least 4 bytes a pixel: chart 1, 1728 x 2376, is 15.7 MiB to it.
  const QByteArray chart = toQt(readFile(referencePath(1)));
  // The limit is shared by the whole process, so it is put back after the loop for the check below
  // and for other tests.
  const int before = QImageReader::allocationLimit();
  // 0 switches Qt's limit off; 16 and 15 MiB lie on either side of what the chart needs.
  for (const auto& [limit, ok] : {std::pair{0, true}, {16, true}, {15, false}}) {
    QImageReader::setAllocationLimit(limit);
    const Read read = readBytes(chart);
    EXPECT_EQ(read.ok, ok) << limit << " MiB";
    EXPECT_EQ(read.size, QSize(1728, 2376)) << "the size is told whatever the limit";
  }
  // The last check depends on the default being back: 2^20 x 4096 pixels at 4 bytes each count as
  // 16 GiB.
  QImageReader::setAllocationLimit(before);
  // Within libnorv's limits (2^32 pixels) but not Qt's default.
  EXPECT_FALSE(readBytes(toQt(headerOnly(1u << 20, 4096))).ok);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  // Kept alive until the tests are done, since Qt needs an application object for its plug-in
  // paths. It holds argc by reference, which is fine as both live in main.
  QCoreApplication app(argc, argv);
  // Set before the tests run, so that readBytes can collect the plug-in's warnings from the first
  // read on.
  qInstallMessageHandler(listen);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
