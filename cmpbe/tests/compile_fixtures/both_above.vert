#version 300 es
// Two compares with one bound: the optimiser's NaN-propagating minimum.
in vec4 p;
out float o;
void main()
{
    bool c = p.x > 0.0 && p.y > 0.0;
    gl_Position = p;
    o = c ? 1.0 : 0.0;
}
