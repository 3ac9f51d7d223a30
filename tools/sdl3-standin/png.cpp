// PNG dumps of presented frames. The stand-in links nothing of the project's
// libraries (they are not built for a shared library), so it calls libpng's
// simplified writer itself.
#include <png.h>

#include <cstring>

#include "tools/sdl3-standin/standin.h"

namespace vantrel::standin {

bool writePNG(const std::string& path, const uint8_t* rgba, int w, int h, std::string& err) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(w);
  img.height = static_cast<png_uint_32>(h);
  img.format = PNG_FORMAT_RGBA;
  if (png_image_write_to_file(&img, path.c_str(), 0, rgba, w * 4, nullptr) == 0) {
    err = path + ": " + img.message;
    png_image_free(&img);
    return false;
  }
  return true;
}

}  // namespace vantrel::standin
