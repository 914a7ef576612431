/*
 * Passes the arguments to `batch_main` and exits with its result.
 */
#include "batch/batch_main.h"

int main(int argc, char** argv) { return dovrin::batch::batch_main(argc, argv); }
