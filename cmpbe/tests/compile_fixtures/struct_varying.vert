#version 300 es
// A struct output: its symbol is described in the container.
in vec4 vertex;
struct S { vec4 d; mat2 m; float g; };
out S s;
void main()
{
    gl_Position = vertex;
    s.d = vertex;
    s.m = mat2(vertex);
    s.g = 1.0;
}
