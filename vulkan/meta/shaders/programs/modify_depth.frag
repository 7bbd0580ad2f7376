#version 310 es
/* The end-of-subpass draw of a subpass whose depth/stencil attachment is
 * an input attachment and is written back in neither aspect: one
 * full-area draw over the render area whose renderer state takes the
 * depth from the shader. Every covered sample's depth becomes the far
 * plane (1.0), as after a clear to it; the draw writes no colour and no
 * stencil, and reads nothing, not even its fragment's position. The
 * attachment is not written back, so no memory changes: the draw leaves
 * the tile's depth marked as written by a shader for the end of the
 * subpass. */
void main()
{
	gl_FragDepth = 1.0;
}
