#version 450
// One triangle over the whole target; texture coordinates 0 to 1 across it,
// top-left at (0, 0).
layout(location = 0) out vec2 vUV;

void main() {
  int i = gl_VertexIndex;
  vec2 uv = vec2((i << 1) & 2, i & 2);
  vUV = uv;
  gl_Position = vec4(2.0 * uv.x - 1.0, 1.0 - 2.0 * uv.y, 0.0, 1.0);
}
