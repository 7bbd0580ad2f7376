#version 310 es
#extension GL_QXR_explicit_attribute_access : require
/* vkCmdCopyBuffer and vkCmdUpdateBuffer: a range of `vec_ops_count`
 * elements of `stride` bytes, then `vec_ops_remainder` bytes. Invocation i
 * copies elements 2i and 2i + 1 of those below the count from view 0 to
 * view 1 (both of the element's integer format, so an element's bits pass
 * unchanged); invocation 0 also copies the remaining bytes after the last
 * element through the byte views 2 and 3. Invocations past the count copy
 * nothing, so the work groups the host rounds up to never reach past the
 * views. */
layout(local_size_x = 32) in;

layout(location = 0) in highp uvec4 srcMemory;
layout(location = 1) in highp uvec4 dstMemory;
layout(location = 2) in highp uint srcMemoryByte;
layout(location = 3) in highp uint dstMemoryByte;

layout(std140) uniform default_uniform_buffer {
	highp uint stride;
	highp uint vec_ops_count;
	highp uint vec_ops_remainder;
};

void main()
{
	uint count = vec_ops_count;
	uint i = gl_GlobalInvocationID.x;
	/* Past 2^31 the element number would wrap onto elements in range. */
	if (i < 0x80000000u) {
		uint first = 2u * i;
		if (first < count)
			storeExplicitQXR(dstMemory, first, loadExplicitQXR(srcMemory, first));
		if (first + 1u < count)
			storeExplicitQXR(dstMemory, first + 1u, loadExplicitQXR(srcMemory, first + 1u));
	}
	if (i == 0u) {
		uint tail = count * stride;
		for (uint k = 0u; k < vec_ops_remainder; ++k)
			storeExplicitQXR(dstMemoryByte, tail + k, loadExplicitQXR(srcMemoryByte, tail + k));
	}
}
