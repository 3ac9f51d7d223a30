#pragma once
// PNG files of 8-bit RGBA images, for tests that dump what they draw and
// compare it with a golden image, and for the stand-in SDL3 library's frame
// dumps. Plain types only, so that a shared library can build this file too.
//
// Threading: no shared state.
#include <cstdint>
#include <string>
#include <vector>

namespace vantrel::base {

struct Image {
  int w = 0, h = 0;
  std::vector<uint8_t> rgba;  // rows top first, 4 bytes a pixel
};

// Writes rgba (w × h pixels) to path; false with the reason in err.
bool WritePNG(const std::string& path, const uint8_t* rgba, int w, int h, std::string& err);

// Reads any PNG as 8-bit RGBA; false with the reason in err.
bool ReadPNG(const std::string& path, Image& out, std::string& err);

// The largest difference of one channel between two images of one size, and
// how many pixels differ by more than tolerance in some channel; -1 when the
// sizes differ.
int MaxDiff(const Image& a, const Image& b, int tolerance, int* pixelsOver);

}  // namespace vantrel::base
