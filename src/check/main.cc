/*
 * Hands everything to check_main and returns its status.
 */
#include "check/check_main.h"

int main(int argc, char** argv) { return dovrin::check::check_main(argc, argv); }
