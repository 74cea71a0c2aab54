/*
 * Program entry: passes the arguments to ember::emberscopeMain and returns its result.
 */
#include "cli/run.h"

int main(int argc, char** argv) { return ember::emberscopeMain(argc, argv); }
