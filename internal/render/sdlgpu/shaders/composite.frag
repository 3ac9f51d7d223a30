#version 450
// A texture drawn over the target, scaled by a gain.
layout(set = 2, binding = 0) uniform sampler2D src;
layout(std140, set = 3, binding = 0) uniform Composite {
  float gain;
  float unused0;
  float unused1;
  float unused2;
};

layout(location = 0) in vec2 vUV;
layout(location = 0) out vec4 outColour;

void main() { outColour = texture(src, vUV) * gain; }
