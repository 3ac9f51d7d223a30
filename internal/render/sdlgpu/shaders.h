#pragma once
// The shaders embedded at build time, by file name: "shaders/<name>.spv" for
// the seven shaders as SPIR-V. Only SPIR-V is embedded (Linux SDL GPU runs on
// Vulkan), so a DXIL or MSL name finds nothing. Any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vantrel::sdlgpu {

// The bytes of an embedded file, or nullopt when there is none of that name.
std::optional<std::span<const uint8_t>> embeddedShader(std::string_view file);

}  // namespace vantrel::sdlgpu
