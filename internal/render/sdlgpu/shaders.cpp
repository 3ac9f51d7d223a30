/*
 * Finds a shader's bytes by name in a constant table built into the program. Macros declare the
 * start and end symbols of each blob, the table pairs them with a file name, and the lookup hands
 * back a view of the bytes. The Metal entries exist only under VANTREL_SHADERS_MSL.
 */
#include "internal/render/sdlgpu/shaders.h"

#include "base/embed.h"

// Declares a blob's first byte and its end marker; C linkage keeps the symbol names unmangled, so
// they must match the embedded data's exactly.
#define VANTREL_SHADER(sym) extern "C" const char sym[], sym##_end[];
#ifdef VANTREL_SHADERS_MSL
// Pasting gives a second pair for each shader, such as vt_shader_blur_frag_msl and
// vt_shader_blur_frag_msl_end.
#define VANTREL_SHADERS(sym) VANTREL_SHADER(sym) VANTREL_SHADER(sym##_msl)
#else
#define VANTREL_SHADERS(sym) VANTREL_SHADER(sym)
#endif
VANTREL_SHADERS(vt_shader_blur_frag)
VANTREL_SHADERS(vt_shader_composite_frag)
VANTREL_SHADERS(vt_shader_fullscreen_vert)
VANTREL_SHADERS(vt_shader_glyph_frag)
VANTREL_SHADERS(vt_shader_glyph_vert)
VANTREL_SHADERS(vt_shader_shape_frag)
VANTREL_SHADERS(vt_shader_shape_vert)
#undef VANTREL_SHADERS
#undef VANTREL_SHADER

namespace vantrel::sdlgpu {

namespace {

// A new shader needs both a declaration above and a row here.
const base::EmbeddedFile files[] = {
    {"shaders/blur.frag.spv", vt_shader_blur_frag, vt_shader_blur_frag_end},
    {"shaders/composite.frag.spv", vt_shader_composite_frag, vt_shader_composite_frag_end},
    {"shaders/fullscreen.vert.spv", vt_shader_fullscreen_vert, vt_shader_fullscreen_vert_end},
    {"shaders/glyph.frag.spv", vt_shader_glyph_frag, vt_shader_glyph_frag_end},
    {"shaders/glyph.vert.spv", vt_shader_glyph_vert, vt_shader_glyph_vert_end},
    {"shaders/shape.frag.spv", vt_shader_shape_frag, vt_shader_shape_frag_end},
    {"shaders/shape.vert.spv", vt_shader_shape_vert, vt_shader_shape_vert_end},
#ifdef VANTREL_SHADERS_MSL
    {"shaders/blur.frag.msl", vt_shader_blur_frag_msl, vt_shader_blur_frag_msl_end},
    {"shaders/composite.frag.msl", vt_shader_composite_frag_msl, vt_shader_composite_frag_msl_end},
    {"shaders/fullscreen.vert.msl", vt_shader_fullscreen_vert_msl, vt_shader_fullscreen_vert_msl_end},
    {"shaders/glyph.frag.msl", vt_shader_glyph_frag_msl, vt_shader_glyph_frag_msl_end},
    {"shaders/glyph.vert.msl", vt_shader_glyph_vert_msl, vt_shader_glyph_vert_msl_end},
    {"shaders/shape.frag.msl", vt_shader_shape_frag_msl, vt_shader_shape_frag_msl_end},
    {"shaders/shape.vert.msl", vt_shader_shape_vert_msl, vt_shader_shape_vert_msl_end},
#endif
};

}  // namespace

std::optional<std::span<const uint8_t>> embeddedShader(std::string_view file) {
  auto got = base::FindEmbedded(files, file);
  if (!got) return std::nullopt;
  // Only the pointer and size are passed on, so no bytes are copied here.
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(got->data()), got->size());
}

}  // namespace vantrel::sdlgpu
