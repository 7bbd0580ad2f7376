#version 310 es
#extension GL_QXR_explicit_attribute_access : require
/* copy_image_SRCBLOCKSIZE4X4_DSTBLOCKSIZE1X1: texel blocks as raw bits between two memory views (view 0
 * the source, view 1 the destination, both of the block's integer
 * format), one block per invocation: invocation (x, y) of the 8 x 8 work
 * groups moves block (src.x + x, src.y + y) to (dst.x + x, dst.y + y)
 * when x < uni0.x and y < uni0.y. Pitches (uni0.z source, uni0.w
 * destination) and positions count blocks. A side is linear (element
 * y x pitch + x) or, with its tiled word (src.z, dst.z) set, in tiles of
 * 4 x 4 blocks for block formats and 16 x 16 texels otherwise, the pitch
 * counting the elements of one row of tiles; within a tile, bit 2k of the
 * element is x_k XOR y_k and bit 2k + 1 is y_k. blockSize holds the log2
 * block width and height of the source (x, y) and the destination (z, w);
 * this variant takes the source's as 4 x 4 and the destination's as 1 x 1.
 * An element outside a view faults the job with nothing written. */
layout(local_size_x = 8, local_size_y = 8) in;

layout(location = 0) in highp uvec4 srcMemory;
layout(location = 1) in highp uvec4 dstMemory;

layout(std140) uniform default_uniform_buffer {
	highp uvec4 uni0;
	highp uvec4 src;
	highp uvec4 dst;
	highp uvec4 blockSize;
};

#define SRC_FIXED 2
#define DST_FIXED 1

uint tile_element(uint x, uint y)
{
	uint n = 0u;
	for (uint k = 0u; k < 4u; ++k) {
		uint xk = (x >> k) & 1u, yk = (y >> k) & 1u;
		n |= ((xk ^ yk) << (2u * k)) | (yk << (2u * k + 1u));
	}
	return n;
}

/* The element of block (x, y) of a side. */
uint element(uint x, uint y, uint pitch, bool tiled, bool blocks)
{
	if (!tiled)
		return y * pitch + x;
	uint tile = blocks ? 4u : 16u;
	return (y / tile) * pitch + (x / tile) * tile * tile + tile_element(x % tile, y % tile);
}

void main()
{
	uvec2 at = gl_GlobalInvocationID.xy;
	if (at.x >= uni0.x || at.y >= uni0.y)
		return;
#if SRC_FIXED == 0
	bool src_blocks = (blockSize.x | blockSize.y) != 0u;
#else
	bool src_blocks = SRC_FIXED == 2;
#endif
#if DST_FIXED == 0
	bool dst_blocks = (blockSize.z | blockSize.w) != 0u;
#else
	bool dst_blocks = DST_FIXED == 2;
#endif
	uint from = element(src.x + at.x, src.y + at.y, uni0.z, src.z != 0u, src_blocks);
	uint to = element(dst.x + at.x, dst.y + at.y, uni0.w, dst.z != 0u, dst_blocks);
	storeExplicitQXR(dstMemory, to, loadExplicitQXR(srcMemory, from));
}
