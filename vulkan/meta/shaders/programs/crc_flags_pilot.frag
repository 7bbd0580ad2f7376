#version 310 es
/* The second program of the draw scheduler's pilot pass. The pass binds
 * it beside fragment_pilots for its register mode and its thread storage
 * (the pass's register limit and base storage are the larger of the two
 * programs'); no record names it in a slot, so no fragment ever runs it.
 * Run anyway, it reads nothing, writes no colour, depth or stencil and
 * stores nothing: the target and memory are as before. Its binary flags
 * still say it has side effects, as the pass expects of it; that only
 * keeps the GPU from skipping or killing its fragments early. */
void main()
{
}
