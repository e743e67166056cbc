#include "receive/jpeg.h"

#include <csetjmp>
#include <cstdio>
#include <memory>

#include "state/filehelpers.h"

// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

namespace tamso {

namespace {

// libjpeg's own error handler ends the process; this one jumps back to the
// decoder, which then gives up on the file.
struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

[[noreturn]] void OnError(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  std::longjmp(err->jump, 1);
}

void OnMessage(j_common_ptr, int) {}  // warnings of damaged data are not printed
void OnOutput(j_common_ptr) {}

// Larger pictures are refused: the preview has no use for them and their
// pixels would take gigabytes.
constexpr unsigned long kMaxPixels = 64UL * 1024 * 1024;

// Separate from DecodeJpegFile so that no object with a destructor lives in
// the frame that longjmp returns to.
bool Decode(FILE* file, jpeg_decompress_struct& cinfo, ErrorManager& err, int& width, int& height,
            std::string& rgb) {
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = OnError;
  err.pub.emit_message = OnMessage;
  err.pub.output_message = OnOutput;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, file);
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  if (cinfo.output_components != 3 || cinfo.output_width == 0 || cinfo.output_height == 0 ||
      static_cast<unsigned long>(cinfo.output_width) * cinfo.output_height > kMaxPixels) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  const size_t stride = static_cast<size_t>(cinfo.output_width) * 3;
  rgb.resize(stride * cinfo.output_height);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = reinterpret_cast<JSAMPROW>(rgb.data() + stride * cinfo.output_scanline);
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  // A file cut short gets made-up rows from libjpeg with a warning; the
  // warning count tells a whole picture from a patched one.
  const bool whole = err.pub.num_warnings == 0;
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  width = static_cast<int>(cinfo.output_width);
  height = static_cast<int>(cinfo.output_height);
  return whole;
}

}  // namespace

bool DecodeJpegFile(std::string_view path, int& width, int& height, std::string& rgb) {
  width = height = 0;
  rgb.clear();
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(FsPath(path).c_str(), "rb"), &std::fclose);
  if (!file) return false;
  jpeg_decompress_struct cinfo{};
  ErrorManager err{};
  if (Decode(file.get(), cinfo, err, width, height, rgb)) return true;
  width = height = 0;
  rgb.clear();
  return false;
}

}  // namespace tamso
