#version 310 es
/* Mipmap level from the level above: 2D even source,
 * channels wider than 16 bits. */
precision highp float;
uniform highp sampler2D source;
/* s, t of the source. */
in highp vec4 tex_coord;
layout(location = 0) out highp vec4 colour;

void main()
{
	colour = texture(source, tex_coord.xy);
}
