// Header text and names from articles: encoded words, raw JIS, the byte
// decoders, and the output name made from them, which must stay a plain file
// name in its directory.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "decode/decoders.h"
#include "decode/naming.h"
#include "state/sjis.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string converted = tamso::DecodeEncodedWords(text);
  (void)tamso::JisToSjis(text, tamso::JisMode::kRaw);
  std::string bytes;
  tamso::UuDecode(text, bytes);
  tamso::Base64Decode(text, bytes);
  (void)tamso::SniffImageType(bytes);
  (void)tamso::PosterDirName(text, size & 1);
  (void)tamso::HeaderToUtf8(text);

  // A name from MIME parameters is a name like any other; and every name
  // is a whole UTF-8 file name that fits the file system.
  const std::string mime = tamso::OutputFileName(tamso::MimeFileName(text), "");
  const std::string file = tamso::OutputFileName(text, ".jpg");
  for (const std::string* f : {&mime, &file}) {
    if (f->size() > 255 - 12 || !tamso::IsValidUtf8(*f) || f->find('/') != std::string::npos) {
      std::fprintf(stderr, "bad file name: %s\n", f->c_str());
      abort();
    }
  }

  static const std::string dir = "/tmp/";
  const std::string path = tamso::UniqueOutputName(dir, text, ".jpg");
  const std::string name = path.substr(dir.size());
  if (path.compare(0, dir.size(), dir) != 0 || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos || name == "." || name == "..") {
    std::fprintf(stderr, "unsafe output name: %s\n", path.c_str());
    abort();
  }
  return 0;
}
