#pragma once
// JPEG pictures for the preview of decoded files.
#include <string>
#include <string_view>

namespace tamso {

// Decodes the JPEG file at `path` into RGB pixels (3 bytes a pixel, rows top
// down). False for anything that is not a whole, valid JPEG picture: a
// corrupt, truncated or foreign file ends here, never the program.
bool DecodeJpegFile(std::string_view path, int& width, int& height, std::string& rgb);

}  // namespace tamso
