#version 310 es
#extension GL_QXR_explicit_attribute_access : require
/* vkCmdFillBuffer and the driver's own fills: invocation i writes the
 * value to element i of the memory view. The view's format decides how
 * many of the value's words an element takes (1, 2 or 4 32-bit words),
 * and the host sizes the view and the invocation space to the words to
 * fill, so no invocation writes outside it; a fill of no words records no
 * job. */
layout(local_size_x = 1) in;

layout(location = 0) in highp uvec4 attrib;

layout(std140) uniform default_uniform_buffer {
	highp uvec4 value;
};

void main()
{
	storeExplicitQXR(attrib, gl_GlobalInvocationID.x, value);
}
