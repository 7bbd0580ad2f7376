#version 310 es
/* Writes an indirect dispatch's work-group counts into its job from the
 * command {x, y, z} in GPU memory: the three count fields of the job's
 * dimension word (the work-group size fields below them stay), their
 * boundaries in the split word, and the counts the program reads as
 * gl_NumWorkGroups. A count of 0 or above 65535, or counts whose fields do
 * not fit the 32-bit word, make the job a null job: no work groups run. */
layout(local_size_x = 1) in;

/* The command. */
layout(std430, binding = 4) readonly buffer Command { uint groups[3]; } command;
/* The dispatch job: header type byte in word 4, dimensions in words 8, 9. */
layout(std430, binding = 44) buffer Job { uint words[46]; } job;
/* The dispatch's driver words: gl_NumWorkGroups in words 8 to 10. */
layout(std430, binding = 3) buffer DriverWords { uint words[28]; } driver;

const uint NULL_JOB = 3u;
const uint MAX_GROUPS = 65535u;

uint ceil_log2(uint v)
{
	return v <= 1u ? 0u : uint(findMSB(v - 1u)) + 1u;
}

uint shifted(uint v, uint s)
{
	return s >= 32u ? 0u : v << s;
}

void main()
{
	uvec3 n = uvec3(command.groups[0], command.groups[1], command.groups[2]);
	uint split = job.words[9];
	uint s3 = (split >> 10u) & 63u;
	uint s4 = s3 + ceil_log2(n.x);
	uint s5 = s4 + ceil_log2(n.y);
	uint end = s5 + ceil_log2(n.z);
	bool none = n.x == 0u || n.y == 0u || n.z == 0u || n.x > MAX_GROUPS || n.y > MAX_GROUPS ||
	            n.z > MAX_GROUPS || end > 32u;
	if (none) {
		job.words[4] = (job.words[4] & ~255u) | NULL_JOB;
		n = uvec3(0u);
	} else {
		uint sizes = job.words[8] & (shifted(1u, s3) - 1u);
		if (s3 >= 32u)
			sizes = job.words[8];
		job.words[8] = sizes | shifted(n.x - 1u, s3) | shifted(n.y - 1u, s4) | shifted(n.z - 1u, s5);
		job.words[9] = (split & ~(63u << 16u | 63u << 22u)) | s4 << 16u | s5 << 22u;
	}
	driver.words[8] = n.x;
	driver.words[9] = n.y;
	driver.words[10] = n.z;
}
