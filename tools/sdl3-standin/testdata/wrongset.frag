#version 450
// A fragment shader whose sampler sits in the vertex stage's set.
layout(set = 0, binding = 0) uniform sampler2D src;
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 outColour;
void main() { outColour = texture(src, uv); }
