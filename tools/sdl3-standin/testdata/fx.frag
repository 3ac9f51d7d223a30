#version 450
layout(set = 2, binding = 0) uniform sampler2D src;
layout(set = 3, binding = 0) uniform Params { vec4 p; };
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 outColour;
void main() { outColour = texture(src, uv) * p.x; }
