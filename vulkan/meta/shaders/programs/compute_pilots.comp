#version 310 es
#extension GL_QXR_explicit_attribute_access : require
#extension GL_QXR_explicit_memory_access : require
#extension GL_QXR_jump : require
/* A job of pilots that must run before the compute or vertex work that
 * reads their results: work group x serves entry x of pilot_pc (16-byte
 * entries {call descriptor, pilot program descriptor}). The work groups
 * are laid out in x alone: the program reads no group count (it has no
 * uniforms) and no other group coordinate, so a space of X x 1 x 1 groups
 * serves entries 0 .. X - 1, and each further row in y or z serves the
 * same entries again. The duties, which this code and the simulator's
 * model share:
 * - an entry whose program descriptor is 0 does nothing;
 * - any other enters its pilot once: jumpQXR enters the code at the low
 *   word of the descriptor's code address (the rest is this code's) with
 *   the call descriptor's address as its argument (R0, R1). The jump moves
 *   only the program counter: the pilot runs in this thread, with this
 *   job's push words, tables and thread storage, and finds its uniforms
 *   and the area it fills through its argument alone. It ends the thread;
 * - a view without the group's entry faults the job, which then writes
 *   nothing. */
layout(local_size_x = 1) in;

layout(location = 0) in highp uvec4 pilot_pc;

void main()
{
	uvec4 entry = loadExplicitQXR(pilot_pc, gl_WorkGroupID.x);
	if (entry.z != 0u || entry.w != 0u) {
		uvec2 code = load64QXR(entry.zw);
		jumpQXR(uvec4(entry.xy, code.x, 0u));
	}
}
