#version 300 es
// equal() keeps its lanes; only == reduces them.
in vec4 p;
in vec2 a;
in vec2 b;
out vec4 c;
void main()
{
    gl_Position = p;
    bvec2 e = equal(a, b);
    c = vec4(float(e.x), float(e.y), float(a == b), 0.0);
}
