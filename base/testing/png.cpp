#include "base/testing/png.h"

#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace vantrel::base {

bool WritePNG(const std::string& path, const uint8_t* rgba, int w, int h, std::string& err) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(w);
  img.height = static_cast<png_uint_32>(h);
  img.format = PNG_FORMAT_RGBA;
  if (png_image_write_to_file(&img, path.c_str(), 0, rgba, w * 4, nullptr) == 0) {
    err = path + ": " + img.message;
    return false;
  }
  return true;
}

bool ReadPNG(const std::string& path, Image& out, std::string& err) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&img, path.c_str()) == 0) {
    err = path + ": " + img.message;
    return false;
  }
  img.format = PNG_FORMAT_RGBA;
  out.w = static_cast<int>(img.width);
  out.h = static_cast<int>(img.height);
  out.rgba.assign(PNG_IMAGE_SIZE(img), 0);
  if (png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr) == 0) {
    err = path + ": " + img.message;
    png_image_free(&img);
    return false;
  }
  return true;
}

int MaxDiff(const Image& a, const Image& b, int tolerance, int* pixelsOver) {
  if (pixelsOver != nullptr) *pixelsOver = 0;
  if (a.w != b.w || a.h != b.h || a.rgba.size() != b.rgba.size()) return -1;
  int worst = 0;
  for (size_t i = 0; i < a.rgba.size(); i += 4) {
    int px = 0;
    for (int c = 0; c < 4; c++) {
      int d = std::abs(static_cast<int>(a.rgba[i + c]) - static_cast<int>(b.rgba[i + c]));
      px = d > px ? d : px;
    }
    worst = px > worst ? px : worst;
    if (px > tolerance && pixelsOver != nullptr) (*pixelsOver)++;
  }
  return worst;
}

}  // namespace vantrel::base
