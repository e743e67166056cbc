/*
 * Hands the arguments to RunTamso and returns its exit code.
 */
#include "shell/program.h"

int main(int argc, char** argv) { return tamso::RunTamso(argc, argv); }
