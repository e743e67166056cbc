/*
 * Encodes a synthetic RGB picture as JPEG in memory with libjpeg and returns its bytes, so decoder
 * tests read real compressed data.
 */
#pragma once
// Real JPEG pictures for tests, made by libjpeg's compressor.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace tamso::test {

// A real JPEG picture of the given size, made by libjpeg's compressor.
inline std::string MakeJpeg(int width, int height) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // jpeg_set_defaults reads in_color_space, so it must come after the fields set above it.
  jpeg_set_defaults(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<unsigned char> row(static_cast<size_t>(width) * 3);
  while (cinfo.next_scanline < cinfo.image_height) {
    for (int x = 0; x < width; ++x) {
      // Red is x * 4 and green is row * 4, each cut to a byte: x = 47 gives 188, and x = 64 wraps
      // to 0. Blue stays 128 in every pixel.
      row[static_cast<size_t>(x) * 3] = static_cast<unsigned char>(x * 4);
      row[static_cast<size_t>(x) * 3 + 1] = static_cast<unsigned char>(cinfo.next_scanline * 4);
      row[static_cast<size_t>(x) * 3 + 2] = 128;
    }
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&cinfo, &p, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // jpeg_mem_dest left a malloc'd buffer in out; it is copied into the string and then freed with
  // std::free.
  std::string bytes(reinterpret_cast<char*>(out), size);
  std::free(out);
  return bytes;
}

}  // namespace tamso::test
