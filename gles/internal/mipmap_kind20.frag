#version 310 es
/* Mipmap level from the level above: 3D odd width source. */
precision mediump float;
uniform mediump sampler3D source;
/* Half the step between the two texels each sample blends, in source
 * coordinates, shortened for the odd size. */
uniform highp vec2 params;
/* s, t, then the two source slices of a 3D step. */
in highp vec4 tex_coord;
layout(location = 0) out mediump vec4 colour;

vec4 texels(highp vec2 st)
{
	return 0.5 * (texture(source, vec3(st, tex_coord.z)) + texture(source, vec3(st, tex_coord.w)));
}

void main()
{
	highp vec2 d = vec2(params.x, 0.0);
	colour = 0.5 * (texels(tex_coord.xy - d) + texels(tex_coord.xy + d));
}
