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
layout(binding = 2, std430) buffer Growable
{
uint growable[];
};
struct IndexBuffer
{
uint offset;
uint num_indices;
uint cur_index;
};
layout(binding=57, std430) buffer LayeredIndexBufferSSBO
{
IndexBuffer indexbuffers[];
};
layout(location=0) in vec4 inVal0;
layout(location=0) out vec4 outVal0;
layout(location=1) in vec2 inVal1[4];
layout(location=1) out vec2 outVal1[4];
uvec2 indexbuffer_select() {
uint minimum=~0u;
uint layeridx=0u;
uint prs_removed=0u;
for (int i=0;i<indexbuffers.length();i++) {
while (indexbuffers[i].cur_index<indexbuffers[i].num_indices &&
growable[indexbuffers[i].offset+indexbuffers[i].cur_index]==vertex_data.prim_restart) {
indexbuffers[i].cur_index++;
prs_removed++;
}
if (indexbuffers[i].cur_index<indexbuffers[i].num_indices &&
minimum>growable[indexbuffers[i].offset+indexbuffers[i].cur_index]) {
minimum=growable[indexbuffers[i].offset+indexbuffers[i].cur_index];
layeridx=uint(i);
}
}
return uvec2(layeridx, prs_removed);
}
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
uint winding=0u;
uint in_addr=0u;
uint offset=i*vertex_data.padded_vertex_count;
while (in_addr+2u < vertex_data.vertex_count && prims_written < max_primitives) {
uvec2 tmp=indexbuffer_select();
uint layeridx=tmp.x;
in_addr+=tmp.y;
if (indexbuffers[layeridx].cur_index>=indexbuffers[layeridx].num_indices) break;
if (indexbuffers[layeridx].cur_index+2u>=indexbuffers[layeridx].num_indices) {
in_addr+=(indexbuffers[layeridx].num_indices-indexbuffers[layeridx].cur_index);
indexbuffers[layeridx].cur_index=indexbuffers[layeridx].num_indices;
continue;
}
uint index0=growable[indexbuffers[layeridx].offset+indexbuffers[layeridx].cur_index+0u];
if (index0 == vertex_data.prim_restart) {
in_addr+=1u;
indexbuffers[layeridx].cur_index+=1u;
continue;
}
index0+=offset;
index0=uint(int(index0)+vertex_data.base_vertex);
uint index1=growable[indexbuffers[layeridx].offset+indexbuffers[layeridx].cur_index+1u];
if (index1 == vertex_data.prim_restart) {
in_addr+=2u;
indexbuffers[layeridx].cur_index+=2u;
continue;
}
index1+=offset;
index1=uint(int(index1)+vertex_data.base_vertex);
uint index2=growable[indexbuffers[layeridx].offset+indexbuffers[layeridx].cur_index+2u];
if (index2 == vertex_data.prim_restart) {
in_addr+=3u;
indexbuffers[layeridx].cur_index+=3u;
continue;
}
index2+=offset;
index2=uint(int(index2)+vertex_data.base_vertex);
storeExplicitQXR(outVal0, out_addr+0u, loadExplicitQXR(inVal0, index0));
storeExplicitQXR(outVal0, out_addr+1u, loadExplicitQXR(inVal0, index1));
storeExplicitQXR(outVal0, out_addr+2u, loadExplicitQXR(inVal0, index2));
storeExplicitQXR(outVal1[0], out_addr+0u, loadExplicitQXR(inVal1[0], index0));
storeExplicitQXR(outVal1[1], out_addr+0u, loadExplicitQXR(inVal1[1], index0));
storeExplicitQXR(outVal1[2], out_addr+0u, loadExplicitQXR(inVal1[2], index0));
storeExplicitQXR(outVal1[3], out_addr+0u, loadExplicitQXR(inVal1[3], index0));
storeExplicitQXR(outVal1[0], out_addr+1u, loadExplicitQXR(inVal1[0], index1));
storeExplicitQXR(outVal1[1], out_addr+1u, loadExplicitQXR(inVal1[1], index1));
storeExplicitQXR(outVal1[2], out_addr+1u, loadExplicitQXR(inVal1[2], index1));
storeExplicitQXR(outVal1[3], out_addr+1u, loadExplicitQXR(inVal1[3], index1));
storeExplicitQXR(outVal1[0], out_addr+2u, loadExplicitQXR(inVal1[0], index2));
storeExplicitQXR(outVal1[1], out_addr+2u, loadExplicitQXR(inVal1[1], index2));
storeExplicitQXR(outVal1[2], out_addr+2u, loadExplicitQXR(inVal1[2], index2));
storeExplicitQXR(outVal1[3], out_addr+2u, loadExplicitQXR(inVal1[3], index2));
in_addr+=3u;
indexbuffers[layeridx].cur_index+=3u;
out_addr+=3u;
prims_written++;
winding^=1u;
while (indexbuffers[layeridx].cur_index < indexbuffers[layeridx].num_indices && prims_written < max_primitives) {
uint index_next=growable[indexbuffers[layeridx].offset+indexbuffers[layeridx].cur_index];
if (index_next == vertex_data.prim_restart) {
winding=0u;
in_addr++;
indexbuffers[layeridx].cur_index++;
break;
}
index_next+=offset;
index_next=uint(int(index_next)+vertex_data.base_vertex);
index0=growable[indexbuffers[layeridx].offset+indexbuffers[layeridx].cur_index-2u+winding]+offset;
index0=uint(int(index0)+vertex_data.base_vertex);
index1=growable[indexbuffers[layeridx].offset+indexbuffers[layeridx].cur_index-1u-winding]+offset;
index1=uint(int(index1)+vertex_data.base_vertex);
storeExplicitQXR(outVal0, out_addr, loadExplicitQXR(inVal0, index0));
storeExplicitQXR(outVal0, out_addr+1u, loadExplicitQXR(inVal0, index1));
storeExplicitQXR(outVal0, out_addr+2u, loadExplicitQXR(inVal0, index_next));
storeExplicitQXR(outVal1[0], out_addr, loadExplicitQXR(inVal1[0], index0));
storeExplicitQXR(outVal1[0], out_addr+1u, loadExplicitQXR(inVal1[0], index1));
storeExplicitQXR(outVal1[0], out_addr+2u, loadExplicitQXR(inVal1[0], index_next));
storeExplicitQXR(outVal1[1], out_addr, loadExplicitQXR(inVal1[1], index0));
storeExplicitQXR(outVal1[1], out_addr+1u, loadExplicitQXR(inVal1[1], index1));
storeExplicitQXR(outVal1[1], out_addr+2u, loadExplicitQXR(inVal1[1], index_next));
storeExplicitQXR(outVal1[2], out_addr, loadExplicitQXR(inVal1[2], index0));
storeExplicitQXR(outVal1[2], out_addr+1u, loadExplicitQXR(inVal1[2], index1));
storeExplicitQXR(outVal1[2], out_addr+2u, loadExplicitQXR(inVal1[2], index_next));
storeExplicitQXR(outVal1[3], out_addr, loadExplicitQXR(inVal1[3], index0));
storeExplicitQXR(outVal1[3], out_addr+1u, loadExplicitQXR(inVal1[3], index1));
storeExplicitQXR(outVal1[3], out_addr+2u, loadExplicitQXR(inVal1[3], index_next));
in_addr++;
indexbuffers[layeridx].cur_index++;
out_addr+=3u;
winding^=1u;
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
