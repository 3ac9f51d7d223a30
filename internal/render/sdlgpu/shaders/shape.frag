#version 450
// Coverage of a rounded box (or its inner band for an outline, or a line's
// rectangle) from its signed distance, premultiplied.
layout(location = 0) in vec2 vLocal;
layout(location = 1) flat in vec2 vHalf;
layout(location = 2) flat in vec4 vParams;
layout(location = 3) flat in vec4 vColour;
layout(location = 4) flat in vec4 vClip;

layout(location = 0) out vec4 outColour;

void main() {
  vec2 c = gl_FragCoord.xy;
  if (c.x < vClip.x || c.y < vClip.y || c.x >= vClip.z || c.y >= vClip.w) discard;
  float r = min(vParams.x, min(vHalf.x, vHalf.y));
  vec2 q = abs(vLocal) - vHalf + r;
  float d = length(max(q, 0.0)) + min(max(q.x, q.y), 0.0) - r;
  float coverage = clamp(0.5 - d, 0.0, 1.0);
  if (vParams.z > 0.5 && vParams.z < 1.5) coverage -= clamp(0.5 - (d + vParams.y), 0.0, 1.0);
  float alpha = vColour.a * coverage;
  if (alpha <= 0.0) discard;
  outColour = vec4(vColour.rgb * alpha, alpha);
}
