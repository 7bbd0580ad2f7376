#version 310 es
/* The start of a render pass's subpass work: the view's growable region
 * (binding 0) becomes its tiler heap (binding 1): heap size = the region's
 * size, heap pointer and bottom = its base, top = base + size; the tiler
 * descriptor's polygon list (binding 2) starts empty (0). A region never
 * given memory (base 0), or one whose end would pass 2^64, gives an empty
 * heap: size and pointers 0. The heap's first word and every other word
 * of the three records stay as they are. */
layout(local_size_x = 1) in;

layout(std430, binding = 0) buffer _ssbo0 {
	jit_memory_region mem_region;
};
layout(std430, binding = 1) buffer _ssbo1 {
	gpu_hd hd;
};
layout(std430, binding = 2) buffer _ssbo2 {
	gpu_td td;
};

void main()
{
	uvec2 base = mem_region.base_address;
	uint size = mem_region.size_in_bytes;
	uint carry;
	uvec2 top;
	top.x = uaddCarry(base.x, size, carry);
	top.y = base.y + carry;
	bool wraps = carry != 0u && base.y == 0xFFFFFFFFu;
	if ((base.x == 0u && base.y == 0u) || wraps) {
		base = uvec2(0u);
		top = uvec2(0u);
		size = 0u;
	}
	hd.heap_size = size;
	hd.heap_pointer = base;
	hd.low_pointer = base;
	hd.high_pointer = top;
	td.polygon_list = uvec2(0u);
}
