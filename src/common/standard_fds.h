// Descriptors 0, 1 and 2 of a program started with some of them closed.
#pragma once

// Opens /dev/null on each of standard input, output and error that is
// closed, so that the next file the program opens cannot become one of them
// (a report opened as descriptor 2 would take every message meant for
// standard error). To be called first, before anything else is opened.
// False when /dev/null cannot be opened where one is missing.
bool open_standard_descriptors();
