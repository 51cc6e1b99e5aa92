// The program's lifecycle: start the devices and the canceller, serve blocks
// and keys in a polling loop until Enter, stop the devices, return 0.
#pragma once

int run_program();
