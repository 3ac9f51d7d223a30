#version 450
layout(set = 2, binding = 0) uniform sampler2D page;
layout(location = 0) in vec4 colour;
layout(location = 0) out vec4 outColour;
void main() { float a = colour.a * texture(page, vec2(0.5)).r; outColour = vec4(colour.rgb * a, a); }
