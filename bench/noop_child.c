/* Stands in for the interpreter in bench/launch_cost: starts and exits 0. */
int main(void) { return 0; }
