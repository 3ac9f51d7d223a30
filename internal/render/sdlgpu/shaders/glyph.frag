#version 450
// A glyph's coverage from its atlas page (red channel), premultiplied.
layout(set = 2, binding = 0) uniform sampler2D page;

layout(location = 0) in vec2 vUV;
layout(location = 1) flat in vec4 vColour;
layout(location = 2) flat in vec4 vClip;

layout(location = 0) out vec4 outColour;

void main() {
  vec2 c = gl_FragCoord.xy;
  if (c.x < vClip.x || c.y < vClip.y || c.x >= vClip.z || c.y >= vClip.w) discard;
  float alpha = vColour.a * texture(page, vUV).r;
  outColour = vec4(vColour.rgb * alpha, alpha);
}
