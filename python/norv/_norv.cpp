// SPDX-License-Identifier: Apache-2.0
// norv._norv: libnorv's decoder and encoder as Python objects. The module
// norv (norv/__init__.py) wraps them in the public API; this file only moves
// bytes between libnorv and Python objects.
//
// Decoding and encoding run with the GIL released, so that threads decoding
// different files run at once. The GIL is taken back only to call into Python:
// a file object's read or write, and to raise an error. While a call runs
// without the GIL its object is marked busy, so that a second thread (or a
// file object's callback) cannot use the same decoder or encoder at once.
//
// Errors are the norv.Error subclasses of norv/_errors.py, made there from
// libnorv's status and the object's message; the Exception that a file object
// raised inside a callback becomes their __cause__, and so does the OSError
// of the errno libnorv gives when a file it opened failed. Any other BaseException from a callback
// (Ctrl-C's KeyboardInterrupt, SystemExit, GeneratorExit) is no failure of the file: it comes out
// unchanged.
//
// Names for messages are str, as os.fsdecode gives them: a file name need not
// be UTF-8, so they are never converted to std::string.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "norv.h"

namespace py = pybind11;

namespace {

// What libnorv said of a failure beyond its status: the object's message
// (null: norv_strerror's sentence) and the errno of a file's failure.
struct Said {
  const char* message = nullptr;
  int osError = 0;
};

// Raises the norv.Error subclass for `status`: "name: libnorv's message".
[[noreturn]] void raiseStatus(norv_status status, const py::str& name,
                              py::object cause = py::none(), py::object info = py::none(),
                              Said said = {}) {
  py::object message = said.message != nullptr ? py::object(py::str(said.message)) : py::none();
  py::object error =
      py::module_::import("norv._errors")
          .attr("error_for")(static_cast<int>(status), name, cause, info, message, said.osError);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

py::tuple infoTuple(const norv_info& info) {
  auto colour = [](const norv_color& c) { return py::make_tuple(c.red, c.green, c.blue); };
  return py::make_tuple(
      info.width, info.height, info.x_resolution, info.y_resolution, info.orientation,
      py::make_tuple(colour(info.palette[0]), colour(info.palette[1])), info.bits_per_pixel,
      info.header_kind == NORV_HEADER_LONG ? "long" : "short");
}

size_t packedRowBytes(uint32_t width) { return (size_t{width} + 7) / 8; }

// Opens a path with `open` (a decoder's or an encoder's set_file) with the
// GIL released; a path with a null byte would name another file.
template <typename Open>
norv_status withPath(const py::bytes& path, Open open) {
  const std::string p = path;
  if (p.find('\0') != std::string::npos) throw py::value_error("embedded null byte in the path");
  py::gil_scoped_release release;
  return open(p.c_str());
}

// Byte b of a packed row as 8 bool bytes, leftmost pixel (the top bit) first.
struct ExpandTable {
  uint8_t bytes[256][8];
  ExpandTable() {
    for (int v = 0; v < 256; ++v)
      for (int i = 0; i < 8; ++i) bytes[v][i] = static_cast<uint8_t>((v >> (7 - i)) & 1);
  }
};
const ExpandTable kExpand;

void expandRow(const uint8_t* packed, uint32_t width, uint8_t* out) {
  const uint32_t whole = width / 8;
  for (uint32_t i = 0; i < whole; ++i)
    std::memcpy(out + 8 * size_t{i}, kExpand.bytes[packed[i]], 8);
  if (width % 8) std::memcpy(out + 8 * size_t{whole}, kExpand.bytes[packed[whole]], width % 8);
}

// Eight bool bytes (each 0 or 1) as one packed byte, the first in the top bit:
// after the byte swap pixel i sits at bit 8 * (7 - i), and the multiplier,
// 2^7 + 2^14 + ... + 2^56, moves each to bit 63 - i without two landing on
// one bit, so no carry disturbs the top byte.
uint8_t packEight(const uint8_t* pixels) {
  uint64_t v;
  std::memcpy(&v, pixels, 8);
  v &= 0x0101010101010101ull;
  if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) v = __builtin_bswap64(v);
  return static_cast<uint8_t>((v * 0x0102040810204080ull) >> 56);
}

void packRow(const uint8_t* pixels, uint32_t width, uint8_t* out) {
  const uint32_t whole = width / 8;
  for (uint32_t i = 0; i < whole; ++i) out[i] = packEight(pixels + 8 * size_t{i});
  if (width % 8) {
    uint8_t last[8] = {};
    std::memcpy(last, pixels + 8 * size_t{whole}, width % 8);
    out[whole] = packEight(last);
  }
}

// A memoryview over libnorv's buffer, released when the callback returns, so
// that a file object that kept it cannot reach the buffer afterwards.
struct BufferView {
  py::object view;
  BufferView(const void* data, size_t size, int flags)
      : view(py::reinterpret_steal<py::object>(
            PyMemoryView_FromMemory(const_cast<char*>(static_cast<const char*>(data)),
                                    static_cast<Py_ssize_t>(size), flags))) {
    if (!view) throw py::error_already_set();
  }
  ~BufferView() {
    PyObject* r = PyObject_CallMethod(view.ptr(), "release", nullptr);
    if (r)
      Py_DECREF(r);
    else
      PyErr_Clear();
  }
};

// What every object shares: its name for messages, the busy mark, and the
// Python exception a callback met.
struct Base {
  py::str name;
  bool busy_ = false;
  py::object cause = py::none();

  // Marks the object busy for the lifetime of the guard (the GIL is held when
  // it is made and when it ends).
  struct Busy {
    Base& base;
    explicit Busy(Base& b) : base(b) {
      if (base.busy_)
        throw std::runtime_error("a norv decoder or encoder cannot be used by two calls at once");
      base.busy_ = true;
    }
    ~Busy() { base.busy_ = false; }
  };

  // Keeps the exception being handled, for the status the callback returns.
  void keepCause() {
    try {
      throw;
    } catch (py::error_already_set& e) {
      cause = e.value();
      // Fetched, the traceback is apart from the exception: give it back, so
      // that the cause, or the exception raised again, shows where it began.
      if (e.trace()) PyException_SetTraceback(cause.ptr(), e.trace().ptr());
    } catch (const py::builtin_exception& e) {
      e.set_error();
      cause = py::error_already_set().value();
    } catch (const std::exception& e) {
      cause = py::module_::import("builtins").attr("RuntimeError")(e.what());
    }
  }

  // Whether a callback met an exception that is no failure of the file (Ctrl-C).
  bool interrupted() const {
    return !cause.is_none() && !PyObject_IsInstance(cause.ptr(), PyExc_Exception);
  }

  [[noreturn]] void fail(norv_status status, Said said = {}, py::object info = py::none()) {
    py::object c = cause;
    cause = py::none();
    if (!c.is_none() && !PyObject_IsInstance(c.ptr(), PyExc_Exception)) {
      // Raised again as it was: the exception keeps its own traceback.
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(c.ptr())), c.ptr());
      throw py::error_already_set();
    }
    raiseStatus(status, name, c, info, said);
  }
};

class Decoder : public Base {
 public:
  explicit Decoder(py::str objectName) {
    name = std::move(objectName);
    const norv_status s = norv_decoder_new(&decoder_, nullptr);
    if (s != NORV_OK) fail(s);
  }
  ~Decoder() {
    norv_decoder_free(decoder_);
    if (hasBuffer_) PyBuffer_Release(&buffer_);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // The bytes of any object with the buffer protocol, held (and so kept from
  // resizing) until the decoder goes.
  void setMemory(py::object data) {
    Busy busy(*this);
    if (hasBuffer_) fail(NORV_ERR_STATE);
    if (PyObject_GetBuffer(data.ptr(), &buffer_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    hasBuffer_ = true;
    check(norv_decoder_set_memory(decoder_, buffer_.buf, static_cast<size_t>(buffer_.len)));
  }

  void setFile(const py::bytes& path) {
    Busy busy(*this);
    check(withPath(path, [this](const char* p) { return norv_decoder_set_file(decoder_, p); }));
  }

  void setReader(py::object file) {
    Busy busy(*this);
    file_ = file;
    readinto_ = py::hasattr(file, "readinto") ? file.attr("readinto") : py::object(py::none());
    read_ = file.attr("read");
    check(norv_decoder_set_reader(decoder_, &Decoder::readCallback, this));
  }

  void setLimits(uint32_t maxWidth, uint32_t maxHeight, uint64_t maxPixels) {
    Busy busy(*this);
    const norv_limits limits{maxWidth, maxHeight, maxPixels};
    check(norv_decoder_set_limits(decoder_, &limits));
  }

  py::tuple readHeader() {
    Busy busy(*this);
    return infoTuple(header());
  }

  // The whole image: packed rows (uint8, height x (width + 7) / 8) decoded
  // straight into the array, or one bool per pixel (height x width).
  py::array decodeImage(bool packed) {
    Busy busy(*this);
    const norv_info info = header();
    checkImage(info);  // before the array is allocated
    if (packed) {
      const size_t stride = packedRowBytes(info.width);
      py::array_t<uint8_t> out({size_t{info.height}, stride});
      uint8_t* pixels = out.mutable_data();
      norv_status s;
      {
        py::gil_scoped_release release;
        s = norv_decoder_decode_image(decoder_, pixels, stride, stride * info.height);
      }
      check(s);
      return std::move(out);
    }
    py::array_t<bool> out({size_t{info.height}, size_t{info.width}});
    return expandRows(out, info, info.height, false);
  }

  // The whole-image forms' pixel limit, for a reader that was given one.
  void checkPixels() {
    Busy busy(*this);
    checkImage(header());
  }

  // Up to `count` further rows (fewer at the end; none after the last). When
  // the input fails after some of them, those rows come back and the failure,
  // which libnorv keeps, is raised by the next call.
  py::array nextRows(uint32_t count, bool packed) {
    Busy busy(*this);
    const norv_info info = header();
    const uint32_t left = info.height - norv_decoder_rows_done(decoder_);
    const uint32_t n = count < left ? count : left;
    if (packed) {
      const size_t stride = packedRowBytes(info.width);
      py::array_t<uint8_t> out({size_t{n}, stride});
      uint8_t* pixels = out.mutable_data();
      norv_status s = NORV_OK;
      uint32_t done = 0;
      {
        py::gil_scoped_release release;
        for (; done < n; ++done) {
          s = norv_decoder_next_row(decoder_, pixels + size_t{done} * stride, stride);
          if (s != NORV_OK) break;
        }
      }
      if (done == 0 || interrupted()) check(s);
      return firstRows(std::move(out), done);
    }
    py::array_t<bool> out({size_t{n}, size_t{info.width}});
    return expandRows(out, info, n, true);
  }

  uint32_t rowsDone() const { return norv_decoder_rows_done(decoder_); }

 private:
  void check(norv_status s) {
    if (s != NORV_OK) fail(s, said());
  }

  Said said() const { return {norv_decoder_message(decoder_), norv_decoder_os_error(decoder_)}; }

  // libnorv's whole-image check: a refused size carries the header.
  void checkImage(const norv_info& info) {
    size_t size = 0;
    const norv_status s = norv_decoder_image_size(decoder_, 0, &size);
    if (s == NORV_ERR_PIXEL_LIMIT) fail(s, said(), infoTuple(info));
    check(s);
  }

  norv_info header() {
    norv_info info{};
    norv_status s;
    {
      py::gil_scoped_release release;
      s = norv_decoder_read_header(decoder_, &info);
    }
    if (s == NORV_ERR_WIDTH_LIMIT || s == NORV_ERR_HEIGHT_LIMIT || s == NORV_ERR_PIXEL_LIMIT)
      fail(s, said(), infoTuple(info));
    check(s);
    return info;
  }

  // Decodes `rows` rows into the bool array, one packed row at a time; with
  // `partial`, a failure after the first row gives the rows before it.
  py::array expandRows(py::array_t<bool>& out, const norv_info& info, uint32_t rows, bool partial) {
    uint8_t* pixels = reinterpret_cast<uint8_t*>(out.mutable_data());
    std::vector<uint8_t> row(packedRowBytes(info.width));
    norv_status s = NORV_OK;
    uint32_t done = 0;
    {
      py::gil_scoped_release release;
      for (; done < rows; ++done) {
        s = norv_decoder_next_row(decoder_, row.data(), row.size());
        if (s != NORV_OK) break;
        expandRow(row.data(), info.width, pixels + size_t{done} * info.width);
      }
    }
    if (!partial || done == 0 || interrupted()) check(s);
    return firstRows(std::move(out), done);
  }

  // The first `rows` rows of an array (a view; the array itself when whole).
  static py::array firstRows(py::array out, uint32_t rows) {
    if (static_cast<size_t>(out.shape(0)) == rows) return out;
    return out[py::slice(0, static_cast<py::ssize_t>(rows), 1)].cast<py::array>();
  }

  // libnorv's read callback over the file object, with the GIL taken back.
  static ptrdiff_t readCallback(void* user, void* buffer, size_t size) {
    auto* self = static_cast<Decoder*>(user);
    py::gil_scoped_acquire acquire;
    try {
      if (!self->readinto_.is_none()) {
        py::object got;
        {
          BufferView view(buffer, size, PyBUF_WRITE);
          got = self->readinto_(view.view);
        }
        if (got.is_none()) throw py::value_error("the file gave no bytes (a non-blocking file?)");
        const ptrdiff_t n = got.cast<ptrdiff_t>();
        if (n < 0 || static_cast<size_t>(n) > size)
          throw py::value_error("readinto() returned a wrong count");
        return n;
      }
      py::object got = self->read_(size);
      if (got.is_none()) throw py::value_error("the file gave no bytes (a non-blocking file?)");
      if (!PyBytes_Check(got.ptr())) throw py::type_error("read() must return bytes");
      const size_t n = static_cast<size_t>(PyBytes_GET_SIZE(got.ptr()));
      if (n > size) throw py::value_error("read() returned more bytes than asked for");
      std::memcpy(buffer, PyBytes_AS_STRING(got.ptr()), n);
      return static_cast<ptrdiff_t>(n);
    } catch (...) {
      self->keepCause();
      return -1;
    }
  }

  norv_decoder* decoder_ = nullptr;
  Py_buffer buffer_{};
  bool hasBuffer_ = false;
  py::object file_ = py::none(), readinto_ = py::none(), read_ = py::none();
};

class Encoder : public Base {
 public:
  explicit Encoder(py::str objectName) {
    name = std::move(objectName);
    const norv_status s = norv_encoder_new(&encoder_, nullptr);
    if (s != NORV_OK) fail(s);
  }
  ~Encoder() { norv_encoder_free(encoder_); }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  void setMemory() {
    Busy busy(*this);
    check(norv_encoder_set_memory(encoder_));
  }

  void setFile(const py::bytes& path) {
    Busy busy(*this);
    check(withPath(path, [this](const char* p) { return norv_encoder_set_file(encoder_, p); }));
  }

  void setWriter(py::object file) {
    Busy busy(*this);
    write_ = file.attr("write");
    check(norv_encoder_set_writer(encoder_, &Encoder::writeCallback, this));
  }

  void start(uint32_t width, uint32_t height, uint32_t xResolution, uint32_t yResolution,
             uint32_t orientation, const py::sequence& palette) {
    Busy busy(*this);
    norv_info fields{};
    fields.width = width;
    fields.height = height;
    fields.x_resolution = xResolution;
    fields.y_resolution = yResolution;
    fields.orientation = orientation;
    if (palette.size() != 2) throw py::value_error("the palette has two colours");
    for (size_t i = 0; i < 2; ++i) {
      const py::sequence c = palette[i].cast<py::sequence>();
      if (c.size() != 3) throw py::value_error("a colour is (red, green, blue)");
      fields.palette[i] = {c[0].cast<uint8_t>(), c[1].cast<uint8_t>(), c[2].cast<uint8_t>()};
    }
    fields.bits_per_pixel = 1;
    width_ = width;
    norv_status s;
    {
      py::gil_scoped_release release;
      s = norv_encoder_start(encoder_, &fields);
    }
    check(s);
  }

  // Packed rows: a C-contiguous uint8 array of rows x at least (width + 7) / 8.
  void pushPacked(const py::array_t<uint8_t, py::array::c_style>& rows) {
    Busy busy(*this);
    if (rows.ndim() != 2) throw py::value_error("packed rows are a 2-D uint8 array");
    const size_t stride = static_cast<size_t>(rows.shape(1));
    if (stride < packedRowBytes(width_))
      throw py::value_error("a packed row holds " + std::to_string(packedRowBytes(width_)) +
                            " bytes");
    const uint8_t* data = rows.data();
    const uint32_t count = static_cast<uint32_t>(rows.shape(0));
    norv_status s;
    {
      py::gil_scoped_release release;
      s = norv_encoder_push_rows(encoder_, data, stride, count);
    }
    check(s);
  }

  // One bool per pixel: a C-contiguous array of rows x width.
  void pushBool(const py::array_t<bool, py::array::c_style>& rows) {
    Busy busy(*this);
    if (rows.ndim() != 2 || static_cast<size_t>(rows.shape(1)) != width_)
      throw py::value_error("rows of bools are a 2-D array " + std::to_string(width_) + " wide");
    const uint8_t* data = reinterpret_cast<const uint8_t*>(rows.data());
    const size_t count = static_cast<size_t>(rows.shape(0));
    std::vector<uint8_t> row(packedRowBytes(width_));
    norv_status s = NORV_OK;
    {
      py::gil_scoped_release release;
      for (size_t y = 0; y < count && s == NORV_OK; ++y) {
        packRow(data + y * width_, width_, row.data());
        s = norv_encoder_push_row(encoder_, row.data(), row.size());
      }
    }
    check(s);
  }

  void finish() {
    Busy busy(*this);
    norv_status s;
    {
      py::gil_scoped_release release;
      s = norv_encoder_finish(encoder_);
    }
    check(s);
  }

  py::bytes memory() {
    Busy busy(*this);
    const void* data = nullptr;
    size_t size = 0;
    check(norv_encoder_get_memory(encoder_, &data, &size));
    return py::bytes(static_cast<const char*>(data), size);
  }

  uint32_t rowsDone() const { return norv_encoder_rows_done(encoder_); }

 private:
  void check(norv_status s) {
    if (s != NORV_OK) fail(s, {norv_encoder_message(encoder_), norv_encoder_os_error(encoder_)});
  }

  // libnorv's write callback: the file object's write() until it took all.
  static int writeCallback(void* user, const void* data, size_t size) {
    auto* self = static_cast<Encoder*>(user);
    py::gil_scoped_acquire acquire;
    try {
      size_t done = 0;
      while (done < size) {
        py::object wrote;
        {
          BufferView view(static_cast<const char*>(data) + done, size - done, PyBUF_READ);
          wrote = self->write_(view.view);
        }
        // A raw file may take part; a buffered one takes all and may say None.
        const size_t n = wrote.is_none() ? size - done : wrote.cast<size_t>();
        if (n == 0 || n > size - done) throw py::value_error("write() took a wrong count of bytes");
        done += n;
      }
      return 0;
    } catch (...) {
      self->keepCause();
      return -1;
    }
  }

  norv_encoder* encoder_ = nullptr;
  py::object write_ = py::none();
  uint32_t width_ = 0;
};

}  // namespace

PYBIND11_MODULE(_norv, m) {
  m.doc() = "libnorv's decoder and encoder; use the module norv instead.";
  m.def("version", [] { return std::string(norv_version_string()); });
  m.def(
      "strerror",
      [](int status) { return std::string(norv_strerror(static_cast<norv_status>(status))); },
      py::arg("status"));
  m.def(
      "probe",
      [](py::object data, const py::str& name) {
        Py_buffer view;
        if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
        norv_info info{};
        const norv_status s = norv_probe(view.buf, static_cast<size_t>(view.len), &info);
        PyBuffer_Release(&view);
        if (s != NORV_OK) raiseStatus(s, name);
        return infoTuple(info);
      },
      py::arg("data"), py::arg("name"));
  m.attr("HEADER_MAX_BYTES") = NORV_HEADER_MAX_BYTES;
  m.attr("MAX_WIDTH") = NORV_MAX_WIDTH;
  m.attr("DEFAULT_MAX_WIDTH") = NORV_DEFAULT_MAX_WIDTH;
  m.attr("DEFAULT_MAX_HEIGHT") = NORV_DEFAULT_MAX_HEIGHT;
  m.attr("DEFAULT_MAX_PIXELS") = NORV_DEFAULT_MAX_PIXELS;

  py::class_<Decoder>(m, "Decoder")
      .def(py::init<py::str>(), py::arg("name"))
      .def("set_memory", &Decoder::setMemory, py::arg("data"))
      .def("set_file", &Decoder::setFile, py::arg("path"))
      .def("set_reader", &Decoder::setReader, py::arg("file"))
      .def("set_limits", &Decoder::setLimits, py::arg("max_width"), py::arg("max_height"),
           py::arg("max_pixels"))
      .def("read_header", &Decoder::readHeader)
      .def("decode_image", &Decoder::decodeImage, py::arg("packed"))
      .def("check_pixels", &Decoder::checkPixels)
      .def("next_rows", &Decoder::nextRows, py::arg("count"), py::arg("packed"))
      .def_property_readonly("rows_done", &Decoder::rowsDone);

  py::class_<Encoder>(m, "Encoder")
      .def(py::init<py::str>(), py::arg("name"))
      .def("set_memory", &Encoder::setMemory)
      .def("set_file", &Encoder::setFile, py::arg("path"))
      .def("set_writer", &Encoder::setWriter, py::arg("file"))
      .def("start", &Encoder::start, py::arg("width"), py::arg("height"), py::arg("x_resolution"),
           py::arg("y_resolution"), py::arg("orientation"), py::arg("palette"))
      .def("push_packed", &Encoder::pushPacked, py::arg("rows"))
      .def("push_bool", &Encoder::pushBool, py::arg("rows"))
      .def("finish", &Encoder::finish)
      .def("memory", &Encoder::memory)
      .def_property_readonly("rows_done", &Encoder::rowsDone);
}
