// anc-room probe: the loop measured through the program's main loop and rings.
#pragma once

int cmd_probe(int argc, char** argv);
