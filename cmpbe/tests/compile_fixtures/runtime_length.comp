#version 310 es
// length() of run-time sized arrays, of a named and of an anonymous block.
layout(local_size_x = 1) in;
layout(std430, binding = 2) buffer B { int n; vec3 pad; vec4 v[]; } b;
layout(std430, binding = 3) buffer C { int m[]; };
void main()
{
    b.n = b.v.length() + m.length();
}
