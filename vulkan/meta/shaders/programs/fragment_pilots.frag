#version 310 es
#extension GL_QXR_explicit_attribute_access : require
#extension GL_QXR_explicit_memory_access : require
#extension GL_QXR_jump : require
#extension GL_QXR_integer_fragment_position : require
/* The draw scheduler's pilot pass: the frame-shader draw of slot 0 of a
 * batch's pilot framebuffer, PASS_WIDTH x 2 pixels without attachments,
 * one pixel a slot of the batch's stage-9 table (`pilot_pc`, 16-byte
 * entries). The duties, which this code and the simulator's model share:
 * - pixel (x, y) serves slot x + y * PASS_WIDTH; a fragment outside the
 *   framebuffer (a helper lane of the last column's quads) does nothing,
 *   so no slot is served twice and none past the table is read;
 * - slots 0 .. 63 are the batch's draws, {the draw's fragment call
 *   descriptor, its fragment pilot's program descriptor}: an entry whose
 *   program descriptor is 0 does nothing; any other enters its pilot once:
 *   jumpQXR enters the code at the low word of the descriptor's code
 *   address (the rest is this code's) with the call descriptor's address
 *   as its argument (R0, R1). The jump moves only the program counter: the
 *   pilot runs in this fragment's thread, with this draw's push words,
 *   tables and thread storage, and finds its uniforms and the area it
 *   fills through its argument alone. It ends the thread;
 * - slots 64 .. 69 hold what the batch's close hands on (a pending-block
 *   entry and the index-scan unit's value), whose reader is not built:
 *   they are read and left alone here, and the model leaves a frame that
 *   holds one unrun;
 * - it writes no colour, depth or stencil (the framebuffer has no target);
 * - a view without the pixel's entry faults the job. */
precision highp int;

layout(location = 0) flat in highp uvec4 pilot_pc;

/* The batch's 64 draws and 6 handed-on values, two rows of pixels. */
const int PASS_WIDTH = 35;
const uint PASS_DRAWS = 64u;

void main()
{
	ivec2 p = gl_FragPositionQXR;
	if (p.x >= PASS_WIDTH)
		return;
	uint slot = uint(p.x + p.y * PASS_WIDTH);
	uvec4 entry = loadExplicitQXR(pilot_pc, slot);
	if (slot < PASS_DRAWS && (entry.z != 0u || entry.w != 0u)) {
		uvec2 code = load64QXR(entry.zw);
		jumpQXR(uvec4(entry.xy, code.x, 0u));
	}
}
