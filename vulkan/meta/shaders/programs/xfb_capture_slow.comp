#version 310 es
#extension GL_QXR_explicit_attribute_access : require
#extension GL_QXR_explicit_memory_access : require
/* xfb_capture_slow: one invocation walks the whole draw, instance after
 * instance, and writes its primitives in order. A vertex's slot is its
 * number, or with has_index_buffer its index (through the output view
 * `index_buffer`, from first_index on) less first_vertex, plus the
 * instance's padded slots; restart_index ends a run. Strips, loops and
 * fans are split as emulation_conventions.glsl says; a primitive within
 * max_primitives has the first num_attributes inputs of its vertices
 * copied to the next captured vertices of `outputs`, which xfb_prepare
 * has moved to each buffer's write position. Then the positions advance
 * by the captured vertices and the counter, unless it is the none
 * address, adds {primitives written, primitives the draw needed}. */
layout(local_size_x = 1) in;

layout(location = 0) in highp uvec4 inputs[64];
layout(location = 0) out highp uint index_buffer;
layout(location = 1) out highp uvec4 outputs[64];

layout(std140) uniform constants {
	highp uint num_attributes;
	highp uint restart_index;
	highp uint has_index_buffer;
};

layout(std430, binding = 0) buffer xfb_desc_ {
	xfb_description xfb_desc;
};
layout(std430, binding = 1) buffer xfb_buffers_ {
	xfb_buffer xfb_buffers[];
};
layout(std430, binding = 3) buffer xfb_primitives_written_ {
	uvec2 xfb_primitives_written;
};

uint views;     /* captured outputs */
uint per;       /* vertices of a captured primitive */
uint room;      /* primitives that may be written */
uint written;   /* vertices written */
uint needed;    /* primitives the draw makes */

void copy_vertex(uint slot)
{
	for (uint a = 0u; a < views; ++a)
		storeExplicitQXR(outputs[a], written, loadExplicitQXR(inputs[a], slot));
	++written;
}

/* A primitive of `per` of the three slots: written whole within the
 * room, counted either way. */
void primitive(uint s0, uint s1, uint s2)
{
	++needed;
	if (written / per >= room)
		return;
	copy_vertex(s0);
	if (per > 1u)
		copy_vertex(s1);
	if (per > 2u)
		copy_vertex(s2);
}

void main()
{
	uint mode = xfb_desc.primitive_type & ZUNO_DRAW_MODE_MASK;
	per = mode == ZUNO_DRAW_POINTS ? 1u
	    : mode == ZUNO_DRAW_LINES || mode == ZUNO_DRAW_LINE_STRIP || mode == ZUNO_DRAW_LINE_LOOP ? 2u
	    : mode == ZUNO_DRAW_TRIANGLES || mode == ZUNO_DRAW_TRIANGLE_STRIP || mode == ZUNO_DRAW_TRIANGLE_FAN ? 3u
	    : 0u;
	/* A draw mode this code does not take ends the job here: a store to
	 * the top page of the address space, which no allocation holds,
	 * faults it with nothing it wrote kept. */
	if (per == 0u) {
		store32QXR(uvec2(0xFFFFF000u, 0xFFFFFFFFu), 0, 1u);
		return;
	}
	views = min(num_attributes, 64u);
	room = xfb_desc.max_primitives;
	written = 0u;
	needed = 0u;
	uint count = xfb_desc.count;
	uint instances = xfb_desc.instance_count;
	uint padded = xfb_desc.padded_instance_size;
	uint first_index = xfb_desc.first_index;
	uint first_vertex = xfb_desc.first_vertex;
	bool indexed = has_index_buffer != 0u;
	for (uint i = 0u; i < instances; ++i) {
		/* The run so far: its length, its first slot and its last two. */
		uint m = 0u, first = 0u, older = 0u, last = 0u;
		for (uint v = 0u; v <= count; ++v) {
			bool ends = v == count;
			uint slot = v;
			if (!ends && indexed) {
				uint carry;
				uint e = uaddCarry(first_index, v, carry);
				if (carry != 0u)
					store32QXR(uvec2(0xFFFFF000u, 0xFFFFFFFFu), 0, 1u);
				uint index = loadExplicitQXR(index_buffer, e);
				ends = index == restart_index;
				slot = index - first_vertex;
			}
			if (ends) {
				if (mode == ZUNO_DRAW_LINE_LOOP && m >= 2u)
					primitive(last, first, 0u);
				m = 0u;
				continue;
			}
			slot += i * padded;
			if (m == 0u)
				first = slot;
			if (mode == ZUNO_DRAW_POINTS)
				primitive(slot, 0u, 0u);
			else if (mode == ZUNO_DRAW_LINES && m % 2u == 1u)
				primitive(last, slot, 0u);
			else if ((mode == ZUNO_DRAW_LINE_STRIP || mode == ZUNO_DRAW_LINE_LOOP) && m >= 1u)
				primitive(last, slot, 0u);
			else if (mode == ZUNO_DRAW_TRIANGLES && m % 3u == 2u)
				primitive(older, last, slot);
			else if (mode == ZUNO_DRAW_TRIANGLE_STRIP && m >= 2u) {
				/* Odd triangles swap their last two to keep the winding. */
				if (m % 2u == 1u)
					primitive(older, slot, last);
				else
					primitive(older, last, slot);
			} else if (mode == ZUNO_DRAW_TRIANGLE_FAN && m >= 2u)
				primitive(last, slot, first);
			older = last;
			last = slot;
			++m;
		}
	}
	uint k = min(uint(xfb_buffers.length()), 4u);
	for (uint b = 0u; b < k; ++b)
		xfb_buffers[b].position += written * xfb_desc.buffer_strides[b];
	/* No stream query: the counter's binding is the none address, which
	 * is never read or written. */
	if (bufferAddressQXR(xfb_primitives_written) != uvec2(0u, 0x80000000u))
		xfb_primitives_written += uvec2(written / per, needed);
}
