#pragma once
// Checks that a SPIR-V module's resource bindings follow SDL_CreateGPUShader's
// documented layout: for vertex shaders, set 0 holds sampled textures, then
// storage textures, then storage buffers, and set 1 the uniform buffers; for
// fragment shaders, sets 2 and 3 the same. Binding numbers must lie inside
// the counts the shader was created with.
//
// Threading: pure function.
#include <cstddef>
#include <cstdint>
#include <string>

namespace vantrel::standin {

struct ShaderCounts {
  bool fragment = false;
  uint32_t samplers = 0, storageTextures = 0, storageBuffers = 0, uniforms = 0;
};

// "" when the module is acceptable, else why not.
std::string checkSpirv(const uint8_t* code, size_t size, const ShaderCounts& counts);

}  // namespace vantrel::standin
