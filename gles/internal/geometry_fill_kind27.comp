#version 310 es
/* Fills a block of the draw's frame memory ahead of the jobs that read it:
 * word i of slot 16, for i below "fillWords", gets "fillValue" +
 * "fillStep" x i (wrapping). The draw path runs it for blocks too large to
 * write on the CPU: a layered geometry stage's counters (zeroed, as the
 * count variant adds to every list it reaches), a captured geometry
 * stage's index list (all restart indices, as the capture reads the
 * indices its jobs did not write as ends of primitives), and the vertex
 * numbers 0, 1, 2 ... a tessellated draw without indices reads its
 * patches by. Work group g writes the words g x 256 to g x 256 + 255. */
layout(local_size_x = 1) in;

uniform uint fillWords;
uniform uint fillValue;
uniform uint fillStep;

layout(std430, binding = 16) writeonly buffer Block { uint w[]; } block;

const uint GROUP_WORDS = 256u;

void main()
{
	uint first = gl_WorkGroupID.x * GROUP_WORDS;
	uint end = min(first + GROUP_WORDS, fillWords);
	for (uint i = first; i < end; ++i)
		block.w[i] = fillValue + fillStep * i;
}
