/*
 * Hands the command line to vorlan::run; main itself then returns 0.
 */
#include "app/lib.h"

int main(int argc, char** argv) { vorlan::run(argc, argv); }
