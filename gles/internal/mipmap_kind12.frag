#version 310 es
/* Mipmap level from the level above: 2D odd width source. */
precision mediump float;
uniform mediump sampler2D source;
/* Half the step between the two texels each sample blends, in source
 * coordinates, shortened for the odd size. */
uniform highp vec2 params;
/* s, t of the source. */
in highp vec4 tex_coord;
layout(location = 0) out mediump vec4 colour;

void main()
{
	highp vec2 d = vec2(params.x, 0.0);
	colour = 0.5 * (texture(source, tex_coord.xy - d) + texture(source, tex_coord.xy + d));
}
