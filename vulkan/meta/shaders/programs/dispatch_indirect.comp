#version 310 es
/* vkCmdDispatchIndirect: writes the indirect command's work-group counts
 * into the dispatch job before it runs. The three count fields of the
 * job's dimension word take counts - 1 above the work-group-size fields
 * (which stay), their boundaries (fields 4 and 5 of the split word) move
 * to fit, the task split stays, and the counts go to the system values the
 * program reads as gl_NumWorkGroups. A zero count, or counts whose fields
 * do not fit the 32-bit word, make the job a null job (its type byte 3)
 * and write zero counts: the job then runs no work group, instead of the
 * 2^32 work groups a count of 0 - 1 would pack. */
layout(local_size_x = 1) in;

layout(std430, binding = 0) buffer _SHADERS_SSBO_DISPATCH_INDIRECT_COMMAND {
	dispatch_indirect_parameters params;
};
layout(std430, binding = 1) buffer _SHADERS_SSBO_DISPATCH_INDIRECT_COMPUTE_JOB {
	gpu_compute_job job;
};
layout(std430, binding = 2) buffer _SHADERS_SSBO_DISPATCH_INDIRECT_NON_RMU_BUFFER {
	non_rmu_buffer_t non_rmu_buffer;
};

const uint NULL_JOB = 3u;

uint ceil_log2(uint v)
{
	return v <= 1u ? 0u : uint(findMSB(v - 1u)) + 1u;
}

/* v << s, 0 when s reaches the word's width. */
uint shifted(uint v, uint s)
{
	return s >= 32u ? 0u : v << s;
}

void main()
{
	uvec3 n = params.workgroup_count;
	uint split = job.job_dims_split;
	uint s3 = (split >> 10u) & 63u;
	uint s4 = s3 + ceil_log2(n.x);
	uint s5 = s4 + ceil_log2(n.y);
	uint end = s5 + ceil_log2(n.z);
	if (n.x == 0u || n.y == 0u || n.z == 0u || end > 32u || s3 > 32u) {
		job.job_desc[4] = (job.job_desc[4] & ~255u) | NULL_JOB;
		n = uvec3(0u);
	} else {
		uint dims = job.job_dims;
		uint sizes = s3 >= 32u ? dims : dims & (shifted(1u, s3) - 1u);
		job.job_dims = sizes | shifted(n.x - 1u, s3) | shifted(n.y - 1u, s4) | shifted(n.z - 1u, s5);
		job.job_dims_split = (split & ~(63u << 16u | 63u << 22u)) | s4 << 16u | s5 << 22u;
	}
	non_rmu_buffer.NumWorkGroups_c = n;
}
