#version 450
// Nine-tap Gaussian along one direction; the taps lie step, 2 step, 3 step
// and 4 step on each side of the centre.
layout(set = 2, binding = 0) uniform sampler2D src;
layout(std140, set = 3, binding = 0) uniform Blur {
  vec2 step;
  vec2 unused;
};

layout(location = 0) in vec2 vUV;
layout(location = 0) out vec4 outColour;

const float weights[4] = float[](0.1946, 0.1216, 0.0541, 0.0162);

void main() {
  vec4 sum = texture(src, vUV) * 0.227;
  for (int n = 1; n <= 4; n++) {
    sum += (texture(src, vUV + float(n) * step) + texture(src, vUV - float(n) * step)) * weights[n - 1];
  }
  outColour = sum;
}
