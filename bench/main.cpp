/*
 * Hands the command line to run and returns its exit code.
 */
#include "report.h"

int main(int argc, char** argv) { return kavri::bench::run(argc, argv); }
