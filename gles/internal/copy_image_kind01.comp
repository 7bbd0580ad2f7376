#version 310 es
/* glCopyImageSubData's copy: the blocks of one slice of a region moved
 * unchanged from image unit 0 to image unit 1. Each unit is a view of its
 * image whose texel is one block of the image's own format (a compressed
 * block or a plain texel of the same bytes), its conversion the block's
 * bytes as unsigned integers, so a load and a store move the bits as they
 * are and the image record places them (linear or in 16 x 16 tiles).
 * Invocation (x, y) copies block "src".xy + (x, y) to "dst".xy + (x, y)
 * for (x, y) below "bounds", the region in blocks. Each job binds one
 * slice (and sample) of each side, whose layer the z of "src" and "dst"
 * records; the units' records already point at it. */
layout(local_size_x = 8, local_size_y = 8) in;

uniform ivec2 bounds;
uniform ivec3 src;
uniform ivec3 dst;

layout(rgba32ui, binding = 0) readonly uniform highp uimage2D source;
layout(rgba32ui, binding = 1) writeonly uniform highp uimage2D destination;

void main()
{
	ivec2 at = ivec2(gl_GlobalInvocationID.xy);
	if (at.x >= bounds.x || at.y >= bounds.y)
		return;
	imageStore(destination, dst.xy + at, imageLoad(source, src.xy + at));
}
