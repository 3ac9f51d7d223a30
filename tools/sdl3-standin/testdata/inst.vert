#version 450
// Instance records (64 bytes) read by vertex index; one quad per instance.
struct Inst { vec4 a; vec4 b; vec4 colour; vec4 clip; };
layout(std430, set = 0, binding = 0) readonly buffer Instances { Inst inst[]; };
layout(set = 1, binding = 0) uniform Frame { vec2 size; uint first; uint pad; };
layout(location = 0) out vec4 colour;
void main() {
  Inst i = inst[first + uint(gl_VertexIndex) / 6u];
  const vec2 corner[6] = vec2[](vec2(0, 0), vec2(1, 0), vec2(0, 1), vec2(1, 0), vec2(1, 1), vec2(0, 1));
  vec2 p = mix(i.a.xy, i.a.zw, corner[gl_VertexIndex % 6]);
  colour = i.colour;
  gl_Position = vec4(2.0 * p.x / size.x - 1.0, 1.0 - 2.0 * p.y / size.y, 0.0, 1.0);
}
