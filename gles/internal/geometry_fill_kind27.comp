#version 310 es
/* Fills a block of the draw's frame memory ahead of the jobs that read it:
 * word i of slot 16, for i below "fillWords", gets "fillValue" +
 * "fillStep" x i (wrapping). The draw path runs it for blocks too large to
 * write on the CPU: a layered geometry stage's counters (zeroed, as the
 * count variant adds to every list it reaches), a captured geometry
 * stage's index list (all restart indices, as the capture reads the
 * indices its jobs did not write as ends of primitives), and the vertex
 * numbers 0, 1, 2 ... a tessellated draw without indices reads its
 * patches by. Work group g writes the words g x 256 to g x 256 + 255.
 *
 * With "heapFill" (the counters of an indirect draw whose geometry memory
 * the patch job placed in the batch's varying heap) slot 16 binds the
 * heap's region, whose address's low word is "heapBase": the block starts
 * at `GEOMETRY_COUNTERS` of the driver words (slot 3) and holds
 * "fillWords" words for each of the `GEOMETRY_GROUPS` x times y work
 * groups the geometry jobs run, as the primitive job left them. The patch
 * job sets the work groups, rows of 65,536 in y: group (x, y) stands for
 * x + 65,536 y.
 *
 * With "listOffset" (a captured geometry stage after tessellation, whose
 * index list the primitive job placed in the heap) word 0 of slot 16, the
 * capture's index input offset word, gets the list's byte offset
 * (`INDEX_BUFFER_ADDRESS` of the driver words) from the 64-byte boundary
 * at or below the heap's region ("heapBase"), where the capture's index
 * input starts. */
layout(local_size_x = 1) in;

uniform uint fillWords;
uniform uint fillValue;
uniform uint fillStep;
uniform uint heapFill;
uniform uint heapBase;
uniform uint listOffset;

layout(std430, binding = 16) writeonly buffer Block { uint w[]; } block;
layout(std430, binding = 3) readonly buffer DriverWords { uint words[18]; } driver;

const uint GROUP_WORDS = 256u;
const uint ROW_GROUPS = 65536u;

void main()
{
	if (listOffset != 0u) {
		block.w[0] = driver.words[4] - (heapBase & ~63u);
		return;
	}
	uint at = 0u, words = fillWords;
	if (heapFill != 0u) {
		at = (driver.words[0] - heapBase) >> 2u;
		/* The patch job checked the most words in 32 bits. */
		words = driver.words[16] * driver.words[17] * fillWords;
	}
	uint first = (gl_WorkGroupID.x + gl_WorkGroupID.y * ROW_GROUPS) * GROUP_WORDS;
	uint end = min(first + GROUP_WORDS, words);
	for (uint i = first; i < end; ++i)
		block.w[at + i] = fillValue + fillStep * i;
}
