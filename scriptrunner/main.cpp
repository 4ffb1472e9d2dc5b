/*
 * Hands the command line to SkelmoMain and returns its result as the exit code.
 */
#include "skelmo.h"

int main(int argc, char** argv) { return SkelmoMain(argc, argv); }
