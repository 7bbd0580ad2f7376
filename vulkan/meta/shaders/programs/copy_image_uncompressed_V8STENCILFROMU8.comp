#version 310 es
/* copy_image_uncompressed_V8STENCILFROMU8: 1-byte stencil texels into the stencil
 * byte (byte 3) of 4-byte depth and stencil texels, the destination's
 * depth bits kept.
 * srcImage (unit 0) and dstImage (unit 1) are storage images bound with
 * an unsigned integer element format of their texel's size (8, 16 or 32
 * bits a component, as many components as the texel holds), so a load
 * and a store move a texel's bits unchanged. Invocation (x, y) of the
 * 8 x 8 work groups handles texel (srcOffset.x + x, srcOffset.y + y) of
 * the source and (dstOffset.x + x, dstOffset.y + y) of the destination
 * when x < bounds.x and y < bounds.y; one job copies one layer, whose
 * records the host points at (coordinate z is 0). A texel outside an
 * image or its memory faults the job. The source has 1-byte texels, the destination 4-byte ones. */
layout(local_size_x = 8, local_size_y = 8) in;

layout(r32ui, binding = 0) readonly uniform highp uimage3D srcImage;
/* One binding, two names: dstImage reads the destination texel whose
 * other bytes the copy keeps, dstImage2 writes it. */
layout(r32ui, binding = 1) readonly uniform highp uimage3D dstImage;
layout(r32ui, binding = 1) writeonly uniform highp uimage3D dstImage2;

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
	uint kept = imageLoad(dstImage, to).x & 0x00FFFFFFu;
	imageStore(dstImage2, to, uvec4(kept | ((imageLoad(srcImage, from).x & 0xFFu) << 24), 0u, 0u, 1u));
}
