#version 450
// One quad per glyph instance: six vertices, instance = first + vertex / 6.
struct Glyph {
  vec4 rect;  // min, max in pixels
  vec4 uv;    // min, max in the atlas page
  vec4 colour;
  vec4 clip;
};
layout(std430, set = 0, binding = 0) readonly buffer Glyphs { Glyph glyphs[]; };
layout(std140, set = 1, binding = 0) uniform Frame {
  vec2 size;
  uint first;
  uint unused;
};

layout(location = 0) out vec2 vUV;
layout(location = 1) flat out vec4 vColour;
layout(location = 2) flat out vec4 vClip;

const vec2 corners[6] = vec2[](vec2(0, 0), vec2(1, 0), vec2(0, 1), vec2(1, 0), vec2(1, 1), vec2(0, 1));

void main() {
  Glyph g = glyphs[first + uint(gl_VertexIndex) / 6u];
  vec2 corner = corners[gl_VertexIndex % 6];
  vec2 p = mix(g.rect.xy, g.rect.zw, corner);
  gl_Position = vec4(2.0 * p.x / size.x - 1.0, 1.0 - 2.0 * p.y / size.y, 0.0, 1.0);
  vUV = mix(g.uv.xy, g.uv.zw, corner);
  vColour = g.colour;
  vClip = g.clip;
}
