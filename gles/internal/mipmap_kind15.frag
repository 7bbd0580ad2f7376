#version 310 es
/* Mipmap level from the level above: 3D even source,
 * channels wider than 16 bits. */
precision highp float;
uniform highp sampler3D source;
/* s, t, then the two source slices of a 3D step. */
in highp vec4 tex_coord;
layout(location = 0) out highp vec4 colour;

vec4 texels(highp vec2 st)
{
	return 0.5 * (texture(source, vec3(st, tex_coord.z)) + texture(source, vec3(st, tex_coord.w)));
}

void main()
{
	colour = texels(tex_coord.xy);
}
