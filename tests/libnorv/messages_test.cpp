// SPDX-License-Identifier: Apache-2.0
// What libnorv says beyond its status: the encoder's defaults in
// NORV_INFO_INIT, the field a refusal names, the system's reason a file
// failed (checked against the C library's own errno and strerror for the
// same path), and which failure a message belongs to when a refused call
// comes between.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/libnorv/libnorv_support.h"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace libnorv_test;

namespace {

// strerror may hand out a shared buffer that its next call overwrites, so the text is copied into
// the returned string at once. The result has the form "<status sentence>: <system reason>", and
// being a std::string it makes EXPECT_EQ compare text, not pointers.
std::string withReason(norv_status status, int osError) {
  return std::string(norv_strerror(status)) + ": " + std::strerror(osError);
}

// Field by field: the struct has padding after the palette.
bool sameFields(const norv_info& a, const norv_info& b) {
  auto same = [](const norv_color& x, const norv_color& y) {
    return x.red == y.red && x.green == y.green && x.blue == y.blue;
  };
  // norv_color is a plain struct without operator==, hence the lambda for the palette. A field
  // added to norv_info has to be added here too, or a difference in it goes unnoticed.
  return a.width == b.width && a.height == b.height && a.x_resolution == b.x_resolution &&
         a.y_resolution == b.y_resolution && a.orientation == b.orientation &&
         same(a.palette[0], b.palette[0]) && same(a.palette[1], b.palette[1]) &&
         a.bits_per_pixel == b.bits_per_pixel && a.header_kind == b.header_kind;
}

// ---- the encoder's defaults --------------------------------------------------

TEST(LibnorvInfoInit, TheDefaultsAreAWhitePageWithBlackInk) {
  // The expected defaults are spelled out by hand, so that the macro and the function are each
  // held against something other than themselves. Width, height and both resolutions stay 0 from
  // the braces.
  norv_info defaults{};
  defaults.orientation = 1;
  defaults.palette[0] = norv_color{255, 255, 255};
  defaults.palette[1] = norv_color{0, 0, 0};
  defaults.bits_per_pixel = 1;
  defaults.header_kind = NORV_HEADER_SHORT;
  const norv_info macro = NORV_INFO_INIT;
  EXPECT_TRUE(sameFields(macro, defaults));
  norv_info function;
  // The struct is filled with a pattern first, so a field that norv_info_init leaves alone keeps
  // 0xA5 bytes and fails the comparison. From a zeroed struct a forgotten resolution would pass.
  std::memset(&function, 0xA5, sizeof function);
  norv_info_init(&function);
  EXPECT_TRUE(sameFields(function, defaults));
  // Null has to be put up with: there is no result to check, and a crash would be the failure.
  norv_info_init(nullptr);

  norv_info fields = NORV_INFO_INIT;
  fields.width = 37;
  fields.height = 5;
  const Image image = test_host::noiseImage(37, 5, 11, 40);
  // Starting from an error means that an encodeRows which never sets the status cannot pass for a
  // success.
  norv_status status = NORV_ERR_STATE;
  const std::vector<uint8_t> file = encodeRows(image, fields, &status);
  ASSERT_EQ(status, NORV_OK);
  // The filter, given white for a 0-bit and black for a 1-bit, orientation 1
  // and no resolution, writes the same bytes.
  norv_info expected = defaults;
  // Built from the handwritten defaults and not from the macro, so the byte comparison with the
  // filter also checks what the macro says.
  expected.width = 37;
  expected.height = 5;
  EXPECT_EQ(file, filterSave(image, expected));
  norv_info read{};
  ASSERT_EQ(norv_probe(file.data(), file.size(), &read), NORV_OK);
  EXPECT_TRUE(sameFields(read, expected));
}

// ---- refused fields say which ---------------------------------------------------

TEST(LibnorvMessages, ARefusedFieldIsNamedWithItsValueAndRange) {
  struct Case {
    const char* name;
    norv_info fields;
    const char* message;
  };
  // Each case starts from the defaults at 100 x 100 and changes only what it is about, so the
  // refusal can only come from that change. The size also keeps the image within 65535 x 65535,
  // where the messages say the resolution bound of 65535 holds.
  auto with = [](auto change) {
    norv_info f = NORV_INFO_INIT;
    f.width = 100;
    f.height = 100;
    change(f);
    return f;
  };
  // The zeroed struct and orientation 2 break the same rule, but only the value 0 brings the hint
  // about the initialisers, since 0 is what a struct that was never initialised with them holds.
  // The numbers in the messages are fixed text: 268435455 is NORV_MAX_WIDTH, and the case asks for
  // one more.
  const Case cases[] = {
      {"a zeroed struct", norv_info{},
       "orientation must be 1 (the first row is the top) or 4 (the bottom), not 0: "
       "NORV_INFO_INIT and norv_info_init give the defaults"},
      {"orientation 2", with([](norv_info& f) { f.orientation = 2; }),
       "orientation must be 1 (the first row is the top) or 4 (the bottom), not 2"},
      {"width", with([](norv_info& f) { f.width = NORV_MAX_WIDTH + 1; }),
       "width must be at most 268435455, not 268435456"},
      {"x resolution", with([](norv_info& f) { f.x_resolution = 65536; }),
       "x_resolution must be at most 65535 in an image of at most 65535 x 65535 pixels, not 65536"},
      {"y resolution", with([](norv_info& f) { f.y_resolution = 70000; }),
       "y_resolution must be at most 65535 in an image of at most 65535 x 65535 pixels, not 70000"},
      {"both resolutions: the first is named", with([](norv_info& f) {
         // Both values are out of range and differ, 65536 and 65537, so the message shows which
         // field was looked at first.
         f.x_resolution = 65536;
         f.y_resolution = 65537;
       }),
       "x_resolution must be at most 65535 in an image of at most 65535 x 65535 pixels, not 65536"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new encoder for each case, because the empty message expected next holds only while no
    // call on it has failed.
    norv_encoder* e = nullptr;
    ASSERT_EQ(norv_encoder_new(&e, nullptr), NORV_OK);
    EXPECT_STREQ(norv_encoder_message(e), "") << "nothing has failed yet";
    ASSERT_EQ(norv_encoder_set_memory(e), NORV_OK);
    // A refused start returns the error and sets the message, but the encoder's status stays
    // NORV_OK: wrong arguments are reported to the caller and do not end the encoder.
    EXPECT_EQ(norv_encoder_start(e, &c.fields), NORV_ERR_ARGUMENT);
    EXPECT_STREQ(norv_encoder_message(e), c.message);
    EXPECT_EQ(norv_encoder_os_error(e), 0);
    EXPECT_EQ(norv_encoder_status(e), NORV_OK) << "not kept";
    // A later refusal of another kind says its own sentence.
    const uint8_t row[13] = {};
    // 100 pixels take 12.5 bytes, so 13 is a full row. With the length right, the refusal is about
    // the order of calls: no start has succeeded yet.
    EXPECT_EQ(norv_encoder_push_row(e, row, sizeof row), NORV_ERR_STATE);
    EXPECT_STREQ(norv_encoder_message(e), norv_strerror(NORV_ERR_STATE));
    norv_encoder_free(e);
  }
  // Without an encoder the message is an empty string and not a null pointer, which EXPECT_STREQ
  // tells apart, so a caller can print it unchecked.
  EXPECT_STREQ(norv_encoder_message(nullptr), "");
  EXPECT_EQ(norv_encoder_os_error(nullptr), 0);
}

// A palette of one colour twice is what the format allows and what files
// hold: the encoder writes it as asked, so that a decoded file encodes again.
TEST(LibnorvMessages, APaletteOfOneColourIsWrittenAsAsked) {
  norv_info fields = NORV_INFO_INIT;
  fields.width = 9;
  fields.height = 3;
  fields.palette[0] = fields.palette[1] = norv_color{0, 0, 0};
  const Image image = test_host::noiseImage(9, 3, 5, 50);
  norv_status status = NORV_ERR_STATE;
  const std::vector<uint8_t> file = encodeRows(image, fields, &status);
  ASSERT_EQ(status, NORV_OK);
  EXPECT_EQ(file, filterSave(image, fields));
  const Decoded back = decodeRows(file);
  ASSERT_EQ(back.status, NORV_OK);
  // With both entries the same colour the pixels look alike, so the comparison is of the bits,
  // which have to survive the round trip even where the colours cannot show them.
  EXPECT_EQ(back.image.bits, image.bits);
}

// ---- a file's failure carries the system's reason --------------------------------

// The errno the C library gives for opening `path` to read, or for creating
// it anew; 0 when that works (and what was created is gone again).
int systemErrno(const std::string& path, bool create) {
#ifdef _WIN32
  // The exclusive flag makes creation fail when the name already exists. So a descriptor here
  // means the file is this function's own, and removing it at the end cannot delete one that was
  // there before. The file is closed before that, as Windows does not remove one that is still
  // open this way.
  const int fd = create ? _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL, 0600)
                        : _open(path.c_str(), _O_RDONLY);
  if (fd < 0) return errno;
  _close(fd);
#else
  const int fd =
      create ? open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600) : open(path.c_str(), O_RDONLY);
  // errno is read straight after the failed call, before another library call can change it.
  if (fd < 0) return errno;
  close(fd);
#endif
  if (create) std::remove(path.c_str());
  return 0;
}

// Each path is first tried through the C library, and the errno found there is what the decoder
// and the encoder must report for it. The expectation so follows the platform, and the posixError
// column is an extra check outside Windows.
TEST(LibnorvMessages, AFileThatCannotBeOpenedOrCreatedSaysWhy) {
  const std::string dir = freshDirectory("dir");
  // An ordinary file used as a directory in a later path, which is what gives ENOTDIR and not
  // ENOENT.
  writeFile(dir + "/plain", {'x'});
  struct Case {
    const char* name;
    std::string path;
    bool create;     // a file can be created there
    int posixError;  // what POSIX systems say; Windows says its own
  };
  const Case cases[] = {
      {"missing", dir + "/missing.qxr", true, ENOENT},
      {"in a missing directory", dir + "/missing/page.qxr", false, ENOENT},
      {"below a regular file", dir + "/plain/page.qxr", false, ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int expected = systemErrno(c.path, false);
#ifndef _WIN32
    EXPECT_EQ(expected, c.posixError);
#endif
    // Guards the case itself: if the path could be opened, there would be no reason to compare and
    // the checks below would mean nothing.
    ASSERT_NE(expected, 0);
    norv_decoder* d = nullptr;
    ASSERT_EQ(norv_decoder_new(&d, nullptr), NORV_OK);
    // The file is opened inside set_file, so the reason is there at once and not only when the
    // header is read.
    EXPECT_EQ(norv_decoder_set_file(d, c.path.c_str()), NORV_ERR_OPEN);
    EXPECT_EQ(norv_decoder_os_error(d), expected);
    EXPECT_EQ(norv_decoder_message(d), withReason(NORV_ERR_OPEN, expected));
    norv_decoder_free(d);
    // The first path lies in a directory that exists, so creating it would work and there is no
    // encoder failure to look at.
    if (c.create) continue;
    // Asked again for creating, since the reason for a failed creation need not be the one for a
    // failed opening.
    const int created = systemErrno(c.path, true);
    ASSERT_NE(created, 0);
    norv_encoder* e = nullptr;
    ASSERT_EQ(norv_encoder_new(&e, nullptr), NORV_OK);
    EXPECT_EQ(norv_encoder_set_file(e, c.path.c_str()), NORV_ERR_CREATE);
    EXPECT_EQ(norv_encoder_os_error(e), created);
    EXPECT_EQ(norv_encoder_message(e), withReason(NORV_ERR_CREATE, created));
    norv_encoder_free(e);
  }
  // A directory is no file to replace.
  norv_encoder* e = nullptr;
  ASSERT_EQ(norv_encoder_new(&e, nullptr), NORV_OK);
  EXPECT_EQ(norv_encoder_set_file(e, dir.c_str()), NORV_ERR_CREATE);
  // EISDIR is written out here because systemErrno would not give it: exclusive creation of a name
  // that exists fails with EEXIST on POSIX systems.
  EXPECT_EQ(norv_encoder_os_error(e), EISDIR);
  EXPECT_EQ(norv_encoder_message(e), withReason(NORV_ERR_CREATE, EISDIR));
  norv_encoder_free(e);
  // After all the failed creations the directory holds only the file the test wrote, so the
  // encoder left no output or temporary file behind.
  EXPECT_EQ(namesIn(dir), std::vector<std::string>{"plain"});
}

// A refused call between says its own sentence; the next call that returns
// the kept failure says that failure's again.
TEST(LibnorvMessages, TheMessageIsThatOfTheLastFailedCall) {
  const std::string missing = scratchPath("missing.qxr");
  norv_decoder* d = nullptr;
  ASSERT_EQ(norv_decoder_new(&d, nullptr), NORV_OK);
  norv_info info{};
  // Calling too early is refused but not kept: the set_file that follows still runs and reports
  // its own failure.
  EXPECT_EQ(norv_decoder_read_header(d, &info), NORV_ERR_STATE);
  EXPECT_STREQ(norv_decoder_message(d), norv_strerror(NORV_ERR_STATE));
  EXPECT_EQ(norv_decoder_set_file(d, missing.c_str()), NORV_ERR_OPEN);
  const std::string opened = withReason(NORV_ERR_OPEN, ENOENT);
  EXPECT_EQ(norv_decoder_message(d), opened);
  // The null path is checked before the kept failure is looked at, so this call answers with its
  // own error. The message changes with it and the system error drops to 0, although NORV_ERR_OPEN
  // is still kept underneath.
  EXPECT_EQ(norv_decoder_set_file(d, nullptr), NORV_ERR_ARGUMENT);
  EXPECT_STREQ(norv_decoder_message(d), norv_strerror(NORV_ERR_ARGUMENT));
  EXPECT_EQ(norv_decoder_os_error(d), 0);
  std::vector<uint8_t> row(4);
  // The kept failure comes back with its full text and its errno, so the reason has to be stored
  // with the failure. Reading errno afresh at this point would give whatever later calls left in
  // it.
  EXPECT_EQ(norv_decoder_next_row(d, row.data(), row.size()), NORV_ERR_OPEN);
  EXPECT_EQ(norv_decoder_message(d), opened);
  EXPECT_EQ(norv_decoder_os_error(d), ENOENT);
  norv_decoder_free(d);

  norv_encoder* e = nullptr;
  ASSERT_EQ(norv_encoder_new(&e, nullptr), NORV_OK);
  const std::string path = scratchPath("no-such-dir") + "/out.qxr";
  EXPECT_EQ(norv_encoder_set_file(e, path.c_str()), NORV_ERR_CREATE);
  // The same order on the encoder's side: null fields are refused as an argument first, and the
  // valid fields below then get the kept NORV_ERR_CREATE.
  EXPECT_EQ(norv_encoder_start(e, nullptr), NORV_ERR_ARGUMENT);
  EXPECT_STREQ(norv_encoder_message(e), norv_strerror(NORV_ERR_ARGUMENT));
  const norv_info fields = referenceFields(8, 1);
  EXPECT_EQ(norv_encoder_start(e, &fields), NORV_ERR_CREATE);
  EXPECT_EQ(norv_encoder_message(e), withReason(NORV_ERR_CREATE, ENOENT));
  norv_encoder_free(e);
}

// A failure of a callback or the allocator is no file's: no errno is made up.
TEST(LibnorvMessages, ACallbacksFailureHasNoSystemReason) {
  CollectingWriter writer;
  writer.failAt = 1;
  norv_encoder* e = nullptr;
  ASSERT_EQ(norv_encoder_new(&e, nullptr), NORV_OK);
  ASSERT_EQ(norv_encoder_set_writer(e, CollectingWriter::write, &writer), NORV_OK);
  const norv_info fields = referenceFields(8, 1);
  // A stale errno is planted, so a library that looked at it after the callback failed would
  // report EIO. The expected 0 shows that it is not taken over.
  errno = EIO;
  // start already fails with the writer's error, so it is start that first sends bytes to the
  // callback, before any row is pushed.
  EXPECT_EQ(norv_encoder_start(e, &fields), NORV_ERR_WRITE);
  EXPECT_STREQ(norv_encoder_message(e), norv_strerror(NORV_ERR_WRITE));
  EXPECT_EQ(norv_encoder_os_error(e), 0);
  norv_encoder_free(e);

  const std::vector<uint8_t> file =
      filterSave(test_host::noiseImage(40, 30, 2, 30), referenceFields(40, 30));
  ChunkReader reader;
  reader.bytes = &file;
  reader.failAt = 2;
  norv_decoder* d = nullptr;
  ASSERT_EQ(openDecoder(&d, file, &reader), NORV_OK);
  // 40 pixels are 5 bytes, times 30 rows. The buffer is the right size, which leaves the reader as
  // the only thing that can fail.
  std::vector<uint8_t> pixels(5 * 30);
  errno = EIO;
  EXPECT_EQ(norv_decoder_decode_image(d, pixels.data(), 5, pixels.size()), NORV_ERR_READ);
  EXPECT_STREQ(norv_decoder_message(d), norv_strerror(NORV_ERR_READ));
  EXPECT_EQ(norv_decoder_os_error(d), 0);
  norv_decoder_free(d);
}

TEST(LibnorvMessages, ALimitSaysTheSizeAndTheLimit) {
  const std::vector<uint8_t> file =
      filterSave(test_host::noiseImage(100, 30, 2, 30), referenceFields(100, 30));
  // The limits are given as width, height and pixels, and the detail is the text expected after
  // the status sentence. Height and pixels are one below what the image has: 29 for 30 rows, and
  // 2999 for 100 x 30 = 3000 pixels.
  struct Case {
    norv_limits limits;
    norv_status status;
    const char* detail;
  };
  // The pixel limit is the whole-image forms'; the header passes it.
  const Case cases[] = {
      {{50, 1000, 1000000}, NORV_ERR_WIDTH_LIMIT, "100 pixels wide, the limit 50"},
      {{1000, 29, 1000000}, NORV_ERR_HEIGHT_LIMIT, "30 rows, the limit 29"},
      {{1000, 1000, 2999},
       NORV_ERR_PIXEL_LIMIT,
       "100 x 30 pixels, the limit 2999 for a whole image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    norv_decoder* d = nullptr;
    ASSERT_EQ(norv_decoder_new(&d, nullptr), NORV_OK);
    ASSERT_EQ(norv_decoder_set_memory(d, file.data(), file.size()), NORV_OK);
    ASSERT_EQ(norv_decoder_set_limits(d, &c.limits), NORV_OK);
    norv_info info{};
    // Reading the header checks width and height only. The pixel limit shows when the size of a
    // whole image is asked for, so a caller who takes single rows is not bound by it.
    if (c.status == NORV_ERR_PIXEL_LIMIT) {
      EXPECT_EQ(norv_decoder_read_header(d, &info), NORV_OK);
      size_t size = 0;
      EXPECT_EQ(norv_decoder_image_size(d, 0, &size), c.status);
    } else {
      EXPECT_EQ(norv_decoder_read_header(d, &info), c.status);
    }
    EXPECT_EQ(norv_decoder_message(d), std::string(norv_strerror(c.status)) + ": " + c.detail);
    norv_decoder_free(d);
  }
}

#ifndef _WIN32

// The errors used here are those Linux gives, so on other POSIX systems the body is empty and the
// test passes.
TEST(LibnorvMessages, AFilesReadAndWriteFailuresSayWhy) {
#ifdef __linux__
  // A directory opens for reading, and its read fails.
  const std::string dir = freshDirectory("dir");
  norv_decoder* d = nullptr;
  ASSERT_EQ(norv_decoder_new(&d, nullptr), NORV_OK);
  ASSERT_EQ(norv_decoder_set_file(d, dir.c_str()), NORV_OK);
  norv_info info{};
  EXPECT_EQ(norv_decoder_read_header(d, &info), NORV_ERR_READ);
  EXPECT_EQ(norv_decoder_os_error(d), EISDIR);
  EXPECT_EQ(norv_decoder_message(d), withReason(NORV_ERR_READ, EISDIR));
  norv_decoder_free(d);

  // A full device.
  norv_encoder* e = nullptr;
  ASSERT_EQ(norv_encoder_new(&e, nullptr), NORV_OK);
  // /dev/full opens normally and answers each write with ENOSPC. The failure therefore belongs to
  // start, the first call that writes, and not to set_file.
  ASSERT_EQ(norv_encoder_set_file(e, "/dev/full"), NORV_OK);
  const norv_info fields = referenceFields(8, 1);
  EXPECT_EQ(norv_encoder_start(e, &fields), NORV_ERR_WRITE);
  EXPECT_EQ(norv_encoder_os_error(e), ENOSPC);
  EXPECT_EQ(norv_encoder_message(e), withReason(NORV_ERR_WRITE, ENOSPC));
  norv_encoder_free(e);
#endif
}

TEST(LibnorvMessages, APermissionRefusedSaysSo) {
  // Root is not held back by mode bits, so the calls expected to fail would succeed.
  if (geteuid() == 0) GTEST_SKIP() << "root passes every permission";
  const std::string dir = freshDirectory("closed");
  writeFile(dir + "/page.qxr", {'x'});
  // Mode 0 on the file stops the decoder. The directory's 0500 still allows names in it to be
  // looked up but no new ones to be made, which stops the encoder. Each EACCES so has its own
  // cause.
  ASSERT_EQ(chmod((dir + "/page.qxr").c_str(), 0), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0500), 0);
  norv_decoder* d = nullptr;
  ASSERT_EQ(norv_decoder_new(&d, nullptr), NORV_OK);
  EXPECT_EQ(norv_decoder_set_file(d, (dir + "/page.qxr").c_str()), NORV_ERR_OPEN);
  EXPECT_EQ(norv_decoder_os_error(d), EACCES);
  norv_decoder_free(d);
  norv_encoder* e = nullptr;
  ASSERT_EQ(norv_encoder_new(&e, nullptr), NORV_OK);
  EXPECT_EQ(norv_encoder_set_file(e, (dir + "/new.qxr").c_str()), NORV_ERR_CREATE);
  EXPECT_EQ(norv_encoder_os_error(e), EACCES);
  EXPECT_EQ(norv_encoder_message(e), withReason(NORV_ERR_CREATE, EACCES));
  norv_encoder_free(e);
  // Write permission is given back because entries cannot be removed from a directory without it.
  chmod(dir.c_str(), 0700);
}

TEST(LibnorvMessages, ALoopOfLinksSaysSo) {
  const std::string dir = freshDirectory("links");
  // A relative link target is resolved from the link's own directory, so this link points to
  // itself and following it never ends. ELOOP from the encoder shows that it follows the link and
  // does not simply replace it.
  ASSERT_EQ(symlink("loop.qxr", (dir + "/loop.qxr").c_str()), 0);
  norv_encoder* e = nullptr;
  ASSERT_EQ(norv_encoder_new(&e, nullptr), NORV_OK);
  EXPECT_EQ(norv_encoder_set_file(e, (dir + "/loop.qxr").c_str()), NORV_ERR_CREATE);
  EXPECT_EQ(norv_encoder_os_error(e), ELOOP);
  EXPECT_EQ(norv_encoder_message(e), withReason(NORV_ERR_CREATE, ELOOP));
  norv_encoder_free(e);
}

#endif

}  // namespace
