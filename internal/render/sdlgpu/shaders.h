#pragma once
// The shaders embedded at build time, by file name: "shaders/<name>.spv" for
// the seven shaders as SPIR-V and, when the build had spirv-cross,
// "shaders/<name>.msl" as Metal Shading Language text (entry point main0).
// No DXIL is embedded (nothing in Debian 12 compiles it), so a DXIL name
// finds nothing. Any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vantrel::sdlgpu {

// The bytes of an embedded file, or nullopt when there is none of that name.
std::optional<std::span<const uint8_t>> embeddedShader(std::string_view file);

}  // namespace vantrel::sdlgpu
