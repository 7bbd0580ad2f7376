#version 300 es
in vec4 a;
flat out int v;
void main() { v = gl_VertexID; gl_Position = a; }
