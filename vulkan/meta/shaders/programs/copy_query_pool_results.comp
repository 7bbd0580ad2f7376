#version 310 es
#extension GL_QXR_explicit_attribute_access : require
/* vkCmdCopyQueryPoolResults: the one invocation copies params.x queries;
 * params.y holds the flags: bit 0 32-bit results, bit 1 no availability,
 * bit 2 partial results, bit 3 an occlusion pool. Query i's 64-bit value
 * is element i of view 0; it is available when element i of view 1 is not
 * 0 (occlusion pools, whose values may be 0) or when the value is not 0
 * (the other pools write their value once it is there). An available
 * value, or any value with partial results asked for, goes to element i
 * of view 2 (32-bit, saturated) or 4 (64-bit); unless bit 1 is set, the
 * availability (0 or 1) goes to element i of view 3 or 5. */
layout(local_size_x = 1) in;

layout(location = 0) in highp uvec2 srcResult;
layout(location = 1) in highp uvec2 srcAvailability;
layout(location = 2) in highp uint dstUIntResult;
layout(location = 3) in highp uint dstUIntAvailability;
layout(location = 4) in highp uvec2 dstUVec2Result;
layout(location = 5) in highp uvec2 dstUVec2Availability;

layout(std140) uniform default_uniform_buffer {
	highp uvec2 params;
};

const uint NARROW = 1u;
const uint NO_AVAILABILITY = 2u;
const uint PARTIAL = 4u;
const uint OCCLUSION = 8u;

void main()
{
	uint flags = params.y;
	for (uint i = 0u; i < params.x; ++i) {
		uvec2 value = loadExplicitQXR(srcResult, i);
		bool available;
		if ((flags & OCCLUSION) != 0u) {
			uvec2 word = loadExplicitQXR(srcAvailability, i);
			available = word.x != 0u || word.y != 0u;
		} else {
			available = value.x != 0u || value.y != 0u;
		}
		uint a = available ? 1u : 0u;
		bool write = available || (flags & PARTIAL) != 0u;
		if ((flags & NARROW) != 0u) {
			if (write)
				storeExplicitQXR(dstUIntResult, i, value.y != 0u ? 0xFFFFFFFFu : value.x);
			if ((flags & NO_AVAILABILITY) == 0u)
				storeExplicitQXR(dstUIntAvailability, i, a);
		} else {
			if (write)
				storeExplicitQXR(dstUVec2Result, i, value);
			if ((flags & NO_AVAILABILITY) == 0u)
				storeExplicitQXR(dstUVec2Availability, i, uvec2(a, 0u));
		}
	}
}
