#version 300 es
precision mediump float;
out vec4 colour;
void main() { colour = vec4(1.0, 0.5, 0.25, 1.0); }
