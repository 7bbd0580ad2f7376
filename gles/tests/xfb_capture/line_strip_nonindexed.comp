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
layout(location=0) in ivec4 inVal0;
layout(location=0) out ivec4 outVal0;
layout(location=1) in uint inVal1;
layout(location=1) out uint outVal1;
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
uint index0=in_addr+offset+0u;
uint index1=in_addr+offset+1u;
storeExplicitQXR(outVal0, out_addr+0u, loadExplicitQXR(inVal0, index0));
storeExplicitQXR(outVal0, out_addr+1u, loadExplicitQXR(inVal0, index1));
storeExplicitQXR(outVal1, out_addr+0u, loadExplicitQXR(inVal1, index0));
storeExplicitQXR(outVal1, out_addr+1u, loadExplicitQXR(inVal1, index1));
in_addr+=2u;
out_addr+=2u;
prims_written++;
while (in_addr < vertex_data.vertex_count && prims_written < max_primitives) {
uint index_next=in_addr+offset;
storeExplicitQXR(outVal0, out_addr, loadExplicitQXR(outVal0, out_addr-1u));
storeExplicitQXR(outVal0, out_addr+1u, loadExplicitQXR(inVal0, index_next));
storeExplicitQXR(outVal1, out_addr, loadExplicitQXR(outVal1, out_addr-1u));
storeExplicitQXR(outVal1, out_addr+1u, loadExplicitQXR(inVal1, index_next));
in_addr++;
out_addr+=2u;
prims_written++;
}
}
}
for (int i=0;i<xfbvar.length();i++) {
xfbvar[i].buffer_pos+=int(out_addr*xfbvar[i].stride);
}
max_primitives-=prims_written;
query_prims_written+=prims_written;
}
