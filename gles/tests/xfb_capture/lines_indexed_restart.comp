#version 310 es
#extension GL_QXR_explicit_attribute_access : require
layout(local_size_x=1) in;
layout(binding=55, std430) buffer vertex_data_block
{
uint instance_count;
uint vertex_count;
uint padded_vertex_count;
int base_vertex;
uint prim_restart;
uint base_index;
} vertex_data;
struct AD
{
uint format_and_buffer_index;
int offset;
};
layout(binding=54, std430) buffer OutputAdSSBO
{
AD output_ad[];
};
struct XFBvar
{
uint explicit_loc;
uint ad_count;
uint stride;
int buffer_pos;
};
layout(binding=56, std430) buffer XfbvarsSSBO
{
XFBvar xfbvar[];
};
layout(binding=49, std430) buffer ExlocToAdIdxMapSSBO
{
uint exloc_adidx_map[];
};
layout(binding=52, std430) buffer MaxPrimitivesSSBO
{
uint max_primitives;
};
layout(binding=53, std430) buffer PrimitivesWrittenQuerySSBO
{
uint query_prims_written;
};
layout(location=0) in vec3 inVal0[2];
layout(location=0) out vec3 outVal0[2];
layout(location=2) in uvec2 inVal1;
layout(location=2) out uvec2 outVal1;
layout(location=3) out uint index_array;
void main() {
for (int i=0;i<xfbvar.length();i++) {
if (exloc_adidx_map[xfbvar[i].explicit_loc] == ~0u) continue;
for (uint j=0u;j<xfbvar[i].ad_count;j++) {
output_ad[exloc_adidx_map[xfbvar[i].explicit_loc+j]].offset+=xfbvar[i].buffer_pos;
}
}
uint out_addr=0u;
uint prims_written=0u;
for (uint i=0u;i<vertex_data.instance_count;i++) {
uint in_addr=0u;
uint offset=i*vertex_data.padded_vertex_count;
while (in_addr+1u < vertex_data.vertex_count && prims_written < max_primitives) {
uint index0=loadExplicitQXR(index_array, in_addr+0u);
if (index0 == vertex_data.prim_restart) {
in_addr+=1u;
continue;
}
index0+=offset;
index0=uint(int(index0)+vertex_data.base_vertex);
uint index1=loadExplicitQXR(index_array, in_addr+1u);
if (index1 == vertex_data.prim_restart) {
in_addr+=2u;
continue;
}
index1+=offset;
index1=uint(int(index1)+vertex_data.base_vertex);
storeExplicitQXR(outVal0[0], out_addr+0u, loadExplicitQXR(inVal0[0], index0));
storeExplicitQXR(outVal0[1], out_addr+0u, loadExplicitQXR(inVal0[1], index0));
storeExplicitQXR(outVal0[0], out_addr+1u, loadExplicitQXR(inVal0[0], index1));
storeExplicitQXR(outVal0[1], out_addr+1u, loadExplicitQXR(inVal0[1], index1));
storeExplicitQXR(outVal1, out_addr+0u, loadExplicitQXR(inVal1, index0));
storeExplicitQXR(outVal1, out_addr+1u, loadExplicitQXR(inVal1, index1));
in_addr+=2u;
out_addr+=2u;
prims_written++;
}
}
for (int i=0;i<xfbvar.length();i++) {
xfbvar[i].buffer_pos+=int(out_addr*xfbvar[i].stride);
}
max_primitives-=prims_written;
query_prims_written+=prims_written;
}
