#version 310 es
/* A secondary command buffer's work inside the primary's render pass:
 * each of the secondary's records (bindings 1, 3, 5) takes the primary's
 * whole (bindings 0, 2, 4): the growable region (32 bytes), the view's
 * tiler descriptor (192) and its thread-storage descriptor (48). The
 * secondary's draws then allocate from the primary's region, tile into
 * its lists and use its scratch storage, and the primary's later work,
 * which goes on in the secondary's records, sees what they did. */
layout(local_size_x = 1) in;

layout(std430, binding = 0) buffer _ssbo0 {
	jit_memory_region src_mem_region;
};
layout(std430, binding = 1) buffer _ssbo1 {
	jit_memory_region dst_mem_region;
};
layout(std430, binding = 2) buffer _ssbo2 {
	gpu_td src_td;
};
layout(std430, binding = 3) buffer _ssbo3 {
	gpu_td dst_td;
};
layout(std430, binding = 4) buffer _ssbo4 {
	gpu_tsd src_tsd;
};
layout(std430, binding = 5) buffer _ssbo5 {
	gpu_tsd dst_tsd;
};

void main()
{
	dst_mem_region = src_mem_region;
	dst_td = src_td;
	dst_tsd = src_tsd;
}
