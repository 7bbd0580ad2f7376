#version 310 es
/* Mipmap level from the level above: 2D odd height source,
 * channels wider than 16 bits. */
precision highp float;
uniform highp sampler2D source;
/* Half the step between the two texels each sample blends, in source
 * coordinates, shortened for the odd size. */
uniform highp vec2 params;
/* s, t of the source. */
in highp vec4 tex_coord;
layout(location = 0) out highp vec4 colour;

void main()
{
	highp vec2 d = vec2(0.0, params.y);
	colour = 0.5 * (texture(source, tex_coord.xy - d) + texture(source, tex_coord.xy + d));
}
