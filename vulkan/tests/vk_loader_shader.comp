#version 450
// The loader program's shader module, compiled to SPIR-V at build time.
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) buffer Result { uint value; } result;
void main() { result.value = 1u; }
