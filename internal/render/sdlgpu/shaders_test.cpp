/*
 * Checks the embedded shaders by looking each one up by name and examining its bytes. The SPIR-V
 * test reads the module header, while the Metal test searches the source text for the entry point
 * and its binding attributes. Without VANTREL_SHADERS_MSL the Metal test instead requires that
 * those names find nothing.
 */
#include "internal/render/sdlgpu/shaders.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace vantrel::sdlgpu {
namespace {

// Reads the i-th 32-bit word in host byte order, so word 1 starts at byte 4. memcpy avoids an
// unaligned read; the caller must check the size first.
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
    // A SPIR-V header is five words, 20 bytes; stopping here keeps the read of word 0 in bounds.
    ASSERT_GE(got->size(), 20u) << name;
    EXPECT_EQ(got->size() % 4, 0u) << name;
    EXPECT_EQ(word(*got, 0), 0x07230203u) << name;  // the SPIR-V magic number
    EXPECT_FALSE(embeddedShader(std::string("shaders/") + name + ".dxil")) << name;
  }
  // A name without its format suffix must not match.
  EXPECT_FALSE(embeddedShader("shaders/shape.vert"));
}

// The MSL forms bind as SDL's Metal backend expects: uniform buffers first
// from buffer 0, then storage buffers; textures and their samplers from 0.
TEST(Shaders, MetalFormsFollowSDLsBindingOrder) {
  struct Case {
    const char* name;
    std::vector<const char*> bindings;  // patterns the entry point's parameters match
  } cases[] = {
      {"shape.vert", {R"(constant Frame& \w+ \[\[buffer\(0\)\]\])", R"(const device Shapes& \w+ \[\[buffer\(1\)\]\])"}},
      {"glyph.vert", {R"(constant Frame& \w+ \[\[buffer\(0\)\]\])", R"(const device Glyphs& \w+ \[\[buffer\(1\)\]\])"}},
      {"fullscreen.vert", {}},
      {"shape.frag", {}},
      {"glyph.frag", {R"(texture2d<float> page \[\[texture\(0\)\]\])", R"(sampler pageSmplr \[\[sampler\(0\)\]\])"}},
      {"blur.frag",
       {R"(constant Blur& \w+ \[\[buffer\(0\)\]\])", R"(texture2d<float> src \[\[texture\(0\)\]\])",
        R"(sampler srcSmplr \[\[sampler\(0\)\]\])"}},
      {"composite.frag",
       {R"(constant Composite& \w+ \[\[buffer\(0\)\]\])", R"(texture2d<float> src \[\[texture\(0\)\]\])",
        R"(sampler srcSmplr \[\[sampler\(0\)\]\])"}},
  };
  for (const Case& c : cases) {
    auto got = embeddedShader(std::string("shaders/") + c.name + ".msl");
#ifndef VANTREL_SHADERS_MSL
    EXPECT_FALSE(got) << c.name << ": built without spirv-cross";
    continue;
#endif
    ASSERT_TRUE(got) << c.name;
    std::string text(reinterpret_cast<const char*>(got->data()), got->size());
    EXPECT_NE(text.find("#include <metal_stdlib>\n"), std::string::npos) << c.name;
    std::smatch entry;
    std::string stage = std::string_view(c.name).ends_with(".vert") ? "vertex" : "fragment";
    // The dot does not match a newline, so the whole parameter list must stand on one line to be
    // captured.
    ASSERT_TRUE(std::regex_search(text, entry, std::regex(stage + R"( main0_out main0\((.*)\))"))) << c.name << "\n" << text;
    std::string params = entry[1];
    for (const char* b : c.bindings) EXPECT_TRUE(std::regex_search(params, std::regex(b))) << c.name << ": " << b << " in " << params;
    // Only shape.vert and glyph.vert may use buffer 1, for their storage buffer. glyph.frag also
    // lists two bindings, a texture and a sampler, so the count alone would not do and the stage
    // is tested too.
    EXPECT_EQ(std::regex_search(params, std::regex(R"(\[\[buffer\(1\)\]\])")), c.bindings.size() == 2 && stage == "vertex")
        << c.name << ": " << params;
  }
}

}  // namespace
}  // namespace vantrel::sdlgpu
