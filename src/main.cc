/*
 * Hands the command line to `dovrin_main` and returns its result as exit status.
 */
#include "intake/batch_reader.h"

int main(int argc, char** argv) { return dovrin::dovrin_main(argc, argv); }
