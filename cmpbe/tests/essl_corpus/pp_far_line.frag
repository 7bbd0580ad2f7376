int a;
#line 2000000000
int z;
