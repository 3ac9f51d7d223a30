#include "internal/render/sdlgpu/shaders.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace vantrel::sdlgpu {
namespace {

uint32_t word(std::span<const uint8_t> b, size_t i) {
  uint32_t w;
  std::memcpy(&w, b.data() + 4 * i, 4);
  return w;
}

TEST(Shaders, SevenSpirvModulesAreEmbedded) {
  for (const char* name : {"blur.frag", "composite.frag", "fullscreen.vert", "glyph.frag", "glyph.vert",
                           "shape.frag", "shape.vert"}) {
    auto got = embeddedShader(std::string("shaders/") + name + ".spv");
    ASSERT_TRUE(got) << name;
    ASSERT_GE(got->size(), 20u) << name;
    EXPECT_EQ(got->size() % 4, 0u) << name;
    EXPECT_EQ(word(*got, 0), 0x07230203u) << name;  // the SPIR-V magic number
    EXPECT_FALSE(embeddedShader(std::string("shaders/") + name + ".dxil")) << name;
    EXPECT_FALSE(embeddedShader(std::string("shaders/") + name + ".msl")) << name;
  }
  EXPECT_FALSE(embeddedShader("shaders/shape.vert"));
}

}  // namespace
}  // namespace vantrel::sdlgpu
