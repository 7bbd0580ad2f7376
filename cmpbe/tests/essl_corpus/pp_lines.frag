#version 300 es
#define ADD(a, b) a + b
int y = ADD(2,
  3);
#line 10 2
int z = __LINE__;
