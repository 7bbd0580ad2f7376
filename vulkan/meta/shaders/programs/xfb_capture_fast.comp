#version 310 es
#extension GL_QXR_explicit_attribute_access : require
/* xfb_capture_fast: the capture of a non-indexed list draw without
 * emulated stages, one invocation a captured vertex: x the vertex of its
 * instance, y the instance. Vertex x of instance y lies in the vertex
 * outputs at slot y x padded_instance_size + x and is captured vertex
 * y x count + x: its first num_attributes outputs (views 0 to n - 1 of
 * `inputs`) go to that element of the same-numbered views of `outputs`,
 * which xfb_prepare has moved to each buffer's write position.
 * xfb_prepare sizes the job: an invocation for every vertex the buffers
 * take. */
layout(local_size_x = 1) in;

layout(location = 0) in highp uvec4 inputs[64];
layout(location = 0) out highp uvec4 outputs[64];

layout(std140) uniform constants {
	highp uint num_attributes;
};

layout(std430, binding = 0) buffer xfb_desc_ {
	xfb_description xfb_desc;
};

void main()
{
	uint x = gl_GlobalInvocationID.x;
	uint y = gl_GlobalInvocationID.y;
	uint slot = y * xfb_desc.padded_instance_size + x;
	uint vertex = y * xfb_desc.count + x;
	uint n = min(num_attributes, 64u);
	for (uint a = 0u; a < n; ++a)
		storeExplicitQXR(outputs[a], vertex, loadExplicitQXR(inputs[a], slot));
}
