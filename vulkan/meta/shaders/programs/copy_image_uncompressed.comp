#version 310 es
/* copy_image_uncompressed: texels as raw bits between two storage images
 * of one texel size.
 * srcImage (unit 0) and dstImage (unit 1) are storage images bound with
 * an unsigned integer element format of their texel's size (8, 16 or 32
 * bits a component, as many components as the texel holds), so a load
 * and a store move a texel's bits unchanged. Invocation (x, y) of the
 * 8 x 8 work groups handles texel (srcOffset.x + x, srcOffset.y + y) of
 * the source and (dstOffset.x + x, dstOffset.y + y) of the destination
 * when x < bounds.x and y < bounds.y; one job copies one layer, whose
 * records the host points at (coordinate z is 0). A texel outside an
 * image or its memory faults the job. */
layout(local_size_x = 8, local_size_y = 8) in;

layout(r32ui, binding = 0) readonly uniform highp uimage3D srcImage;
layout(r32ui, binding = 1) writeonly uniform highp uimage3D dstImage;

layout(std140) uniform default_uniform_buffer {
	highp uvec4 bounds;
	highp ivec4 srcOffset;
	highp ivec4 dstOffset;
};

void main()
{
	uvec2 at = gl_GlobalInvocationID.xy;
	if (at.x >= bounds.x || at.y >= bounds.y)
		return;
	ivec3 from = ivec3(srcOffset.xy + ivec2(at), 0);
	ivec3 to = ivec3(dstOffset.xy + ivec2(at), 0);
	imageStore(dstImage, to, imageLoad(srcImage, from));
}
