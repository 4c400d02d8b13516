// SPDX-License-Identifier: Apache-2.0
// The handler behind QxrPlugin: reads a .qxr file into a QImage of
// Format_Mono (one bit a pixel, the leftmost in the most significant bit, as
// libnorv packs rows) and writes two-colour images. Memory: the image Qt asks
// for, a bit a pixel, within libnorv's limits (width 2^20, 2^32 pixels: 512
// MiB at most) and, in Qt 6, within QImageReader::allocationLimit(); the
// decoder's own memory is bounded by the width.
#include <QtCore/QIODevice>
#include <QtCore/QLoggingCategory>
#include <QtCore/QSize>
#include <QtCore/QVariant>
#include <QtGui/QImage>
#include <QtGui/QImageIOHandler>

#include <climits>
#include <cstring>
#include <vector>

#include "norv.h"
#include "qxr_plugin.h"

Q_LOGGING_CATEGORY(qxrLog, "norv.qxr", QtWarningMsg)

namespace {

constexpr double INCHES_PER_METRE = 1 / 0.0254;

// libnorv's read callback over the device.
ptrdiff_t readDevice(void* user, void* buffer, size_t size) {
  auto* device = static_cast<QIODevice*>(user);
  const qint64 n = device->read(static_cast<char*>(buffer), static_cast<qint64>(size));
  return n < 0 ? -1 : static_cast<ptrdiff_t>(n);
}

int writeDevice(void* user, const void* data, size_t size) {
  auto* device = static_cast<QIODevice*>(user);
  const auto want = static_cast<qint64>(size);
  return device->write(static_cast<const char*>(data), want) == want ? 0 : -1;
}

// The header at the device's position, read without taking it from the device.
norv_status peekHeader(QIODevice* device, norv_info* info, qint64* got = nullptr) {
  const QByteArray head = device->peek(NORV_HEADER_MAX_BYTES);
  if (got != nullptr) *got = head.size();
  return norv_probe(head.constData(), static_cast<size_t>(head.size()), info);
}

QRgb toRgb(norv_color c) { return qRgb(c.red, c.green, c.blue); }

norv_color toColor(QRgb rgb) {
  return {static_cast<uint8_t>(qRed(rgb)), static_cast<uint8_t>(qGreen(rgb)),
          static_cast<uint8_t>(qBlue(rgb))};
}

uint32_t toDpi(int dotsPerMetre) {
  return dotsPerMetre > 0 ? static_cast<uint32_t>(qRound(dotsPerMetre / INCHES_PER_METRE)) : 0;
}

// What the encoder is given: packed rows and the palette.
struct TwoColour {
  QImage mono;  // Format_Mono, its bits as they go into the file
  norv_color palette[2];
};

// A mono image as it is (its colour table is the palette), or a grey one
// whose pixels take at most two values: the darker a 1-bit, as ink is in
// the charts, the lighter a 0-bit. False for any other image.
bool twoColour(const QImage& image, TwoColour* out) {
  if (image.format() == QImage::Format_Mono || image.format() == QImage::Format_MonoLSB) {
    out->mono = image.convertToFormat(QImage::Format_Mono);
    const QVector<QRgb> table = out->mono.colorTable();
    out->palette[0] = toColor(table.size() > 0 ? table[0] : qRgb(255, 255, 255));
    out->palette[1] = toColor(table.size() > 1 ? table[1] : qRgb(0, 0, 0));
    return true;
  }
  if (image.hasAlphaChannel() || !image.isGrayscale()) return false;
  const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
  bool seen[256] = {};
  int count = 0;
  for (int y = 0; y < grey.height(); ++y) {
    const uchar* line = grey.constScanLine(y);
    for (int x = 0; x < grey.width(); ++x) {
      if (!seen[line[x]]) {
        seen[line[x]] = true;
        if (++count > 2) return false;
      }
    }
  }
  int dark = -1, light = -1;
  for (int v = 0; v < 256; ++v) {
    if (!seen[v]) continue;
    if (dark < 0) dark = v;
    light = v;
  }
  if (count == 1) {
    // One grey: ink on white when it is dark, paper under black ink else.
    if (dark < 128)
      light = 255;
    else
      dark = 0;
  }
  out->palette[0] = {static_cast<uint8_t>(light), static_cast<uint8_t>(light),
                     static_cast<uint8_t>(light)};
  out->palette[1] = {static_cast<uint8_t>(dark), static_cast<uint8_t>(dark),
                     static_cast<uint8_t>(dark)};
  out->mono = QImage(grey.size(), QImage::Format_Mono);
  if (out->mono.isNull()) return false;
  out->mono.fill(0);
  for (int y = 0; y < grey.height(); ++y) {
    const uchar* line = grey.constScanLine(y);
    uchar* bits = out->mono.scanLine(y);
    for (int x = 0; x < grey.width(); ++x)
      if (line[x] == dark && dark != light) bits[x / 8] |= static_cast<uchar>(0x80u >> (x % 8));
  }
  return true;
}

class QxrHandler : public QImageIOHandler {
 public:
  bool canRead() const override {
    if (device() == nullptr || !canRead(device())) return false;
    setFormat("qxr");
    return true;
  }

  // By the magic: a whole header, or its first four bytes (the rest is
  // damage that read() reports).
  static bool canRead(QIODevice* device) {
    norv_info info;
    qint64 got = 0;
    const norv_status status = peekHeader(device, &info, &got);
    return status == NORV_OK || (status == NORV_ERR_HEADER_TRUNCATED && got >= 4);
  }

  bool read(QImage* image) override;
  bool write(const QImage& image) override;

  bool supportsOption(ImageOption option) const override {
    return option == Size || option == ImageFormat;
  }

  // The size from the header alone, before any pixel is decoded.
  QVariant option(ImageOption option) const override {
    if (option == ImageFormat) return QImage::Format_Mono;
    if (option != Size || device() == nullptr) return {};
    norv_info info;
    if (peekHeader(device(), &info) != NORV_OK || info.width > INT_MAX || info.height > INT_MAX)
      return {};
    return QSize(static_cast<int>(info.width), static_cast<int>(info.height));
  }
};

bool failDecode(norv_decoder* decoder, const char* what) {
  qCWarning(qxrLog, "QXR image: %s", what != nullptr ? what : norv_decoder_message(decoder));
  norv_decoder_free(decoder);
  return false;
}

bool QxrHandler::read(QImage* image) {
  if (device() == nullptr) return false;
  norv_decoder* decoder = nullptr;
  norv_status status = norv_decoder_new(&decoder, nullptr);
  if (status != NORV_OK) {
    qCWarning(qxrLog, "QXR image: %s", norv_strerror(status));
    return false;
  }
  norv_info info;
  if (norv_decoder_set_reader(decoder, readDevice, device()) != NORV_OK ||
      norv_decoder_read_header(decoder, &info) != NORV_OK)
    return failDecode(decoder, nullptr);
  if (info.width == 0 || info.height == 0) return failDecode(decoder, "the image has no pixels");
  // The pixel limit, before the image is allocated.
  size_t bytes = 0;
  if (norv_decoder_image_size(decoder, 0, &bytes) != NORV_OK) return failDecode(decoder, nullptr);
  if (info.height > INT_MAX) return failDecode(decoder, "more rows than a QImage holds");
  const QSize size(static_cast<int>(info.width), static_cast<int>(info.height));
  QImage out;
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
  // Within QImageReader::allocationLimit() as well.
  if (!QImageIOHandler::allocateImage(size, QImage::Format_Mono, &out))
    return failDecode(decoder, "the image is above Qt's allocation limit");
#else
  out = QImage(size, QImage::Format_Mono);
#endif
  if (out.isNull()) return failDecode(decoder, "no memory for the image");
  out.setColorTable({toRgb(info.palette[0]), toRgb(info.palette[1])});
  if (info.x_resolution > 0) out.setDotsPerMeterX(qRound(info.x_resolution * INCHES_PER_METRE));
  if (info.y_resolution > 0) out.setDotsPerMeterY(qRound(info.y_resolution * INCHES_PER_METRE));
  // Orientation 4 stores the bottom row first: turned upright here.
  const bool bottomUp = info.orientation == 4;
  const auto rowBytes = static_cast<size_t>(out.bytesPerLine());
  const size_t packed = (static_cast<size_t>(info.width) + 7) / 8;
  for (uint32_t y = 0; y < info.height; ++y) {
    uchar* line = out.scanLine(static_cast<int>(bottomUp ? info.height - 1 - y : y));
    if (norv_decoder_next_row(decoder, line, rowBytes) != NORV_OK)
      return failDecode(decoder, nullptr);
    std::memset(line + packed, 0, rowBytes - packed);  // Qt's padding, past the row
  }
  norv_decoder_free(decoder);
  *image = out;
  return true;
}

bool QxrHandler::write(const QImage& image) {
  if (device() == nullptr || image.isNull()) return false;
  TwoColour pixels;
  if (!twoColour(image, &pixels)) {
    qCWarning(qxrLog, "QXR image: only mono images and grey ones of two values can be written");
    return false;
  }
  norv_info fields = NORV_INFO_INIT;
  fields.width = static_cast<uint32_t>(image.width());
  fields.height = static_cast<uint32_t>(image.height());
  fields.x_resolution = toDpi(image.dotsPerMeterX());
  fields.y_resolution = toDpi(image.dotsPerMeterY());
  fields.palette[0] = pixels.palette[0];
  fields.palette[1] = pixels.palette[1];
  norv_encoder* encoder = nullptr;
  norv_status status = norv_encoder_new(&encoder, nullptr);
  if (status == NORV_OK) status = norv_encoder_set_writer(encoder, writeDevice, device());
  if (status == NORV_OK) status = norv_encoder_start(encoder, &fields);
  if (status == NORV_OK)
    status = norv_encoder_push_rows(encoder, pixels.mono.constBits(),
                                    static_cast<size_t>(pixels.mono.bytesPerLine()), fields.height);
  if (status == NORV_OK) status = norv_encoder_finish(encoder);
  if (status != NORV_OK)
    qCWarning(qxrLog, "QXR image: %s",
              encoder != nullptr ? norv_encoder_message(encoder) : norv_strerror(status));
  norv_encoder_free(encoder);
  return status == NORV_OK;
}

}  // namespace

QImageIOPlugin::Capabilities QxrPlugin::capabilities(QIODevice* device,
                                                     const QByteArray& format) const {
  if (format == "qxr") return Capabilities(CanRead | CanWrite);
  if (!format.isEmpty() || device == nullptr || !device->isOpen()) return {};
  Capabilities capabilities;
  if (device->isReadable() && QxrHandler::canRead(device)) capabilities |= CanRead;
  if (device->isWritable()) capabilities |= CanWrite;
  return capabilities;
}

QImageIOHandler* QxrPlugin::create(QIODevice* device, const QByteArray& format) const {
  auto* handler = new QxrHandler;
  handler->setDevice(device);
  handler->setFormat(format);
  return handler;
}
