/* A tiny library for the module loader's tests. */
int testmod_answer(void) { return 42; }
