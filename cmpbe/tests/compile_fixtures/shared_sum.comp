#version 310 es
layout(local_size_x = 8) in;
shared highp float total;
float twice(float a) { return a * 2.0; }
void main()
{
    float x = 1.5;
    for (int i = 0; i < 4; ++i)
        x += twice(x);
    total = x;
}
