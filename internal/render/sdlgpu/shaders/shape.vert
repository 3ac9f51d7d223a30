#version 450
// Boxes, outlines and lines from the shape instances: six vertices each,
// instance = first + vertex / 6. Positions are in pixels of the target.
struct Shape {
  vec4 a;       // box min, max; or line start, end
  vec4 params;  // radius, width, code (0 fill, 1 outline, 2 line), 0
  vec4 colour;
  vec4 clip;
};
layout(std430, set = 0, binding = 0) readonly buffer Shapes { Shape shapes[]; };
layout(std140, set = 1, binding = 0) uniform Frame {
  vec2 size;
  uint first;
  uint unused;
};

layout(location = 0) out vec2 vLocal;
layout(location = 1) flat out vec2 vHalf;
layout(location = 2) flat out vec4 vParams;
layout(location = 3) flat out vec4 vColour;
layout(location = 4) flat out vec4 vClip;

const vec2 corners[6] = vec2[](vec2(-1, -1), vec2(1, -1), vec2(-1, 1), vec2(1, -1), vec2(1, 1), vec2(-1, 1));

void main() {
  Shape s = shapes[first + uint(gl_VertexIndex) / 6u];
  vec2 corner = corners[gl_VertexIndex % 6];
  vec2 dir = vec2(1, 0);
  vec2 halfSize;
  if (s.params.z > 1.5) {
    vec2 d = s.a.zw - s.a.xy;
    float len = length(d);
    if (len > 0.0) dir = d / len;
    halfSize = vec2(len * 0.5, s.params.y * 0.5);
  } else {
    halfSize = (s.a.zw - s.a.xy) * 0.5;
  }
  vec2 local = corner * (halfSize + 1.0);
  vec2 p = (s.a.xy + s.a.zw) * 0.5 + dir * local.x + vec2(-dir.y, dir.x) * local.y;
  gl_Position = vec4(2.0 * p.x / size.x - 1.0, 1.0 - 2.0 * p.y / size.y, 0.0, 1.0);
  vLocal = local;
  vHalf = halfSize;
  vParams = s.params;
  vColour = s.colour;
  vClip = s.clip;
}
