#version 100
// A mediump vector chosen by a condition computed before a branch.
precision mediump float;
varying vec4 v;
void main()
{
    bool b = v.x > 0.5;
    vec4 c = v;
    if (v.y > 0.5)
        c = c * 0.5;
    gl_FragColor = b ? c : v.wzyx;
}
