// The trawlet executable.
#include "frontend.h"

int main(int argc, char **argv) { return trawlet_main(argc, argv); }
