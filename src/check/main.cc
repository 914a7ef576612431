#include "check/dovrin_check_main.h"

int main(int argc, char** argv) { return dovrin::check::dovrin_check_main(argc, argv); }
