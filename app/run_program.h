// The program's lifecycle: start the devices and the canceller, serve blocks
// and keys in a polling loop until Enter, stop the devices, return 0.
#pragma once

#include "canceller/canceller.h"
#include "common/anc.h"

// What the loop does with each captured block: fills the playback block from
// it. The program's is canceller_process_block.
using BlockProcessor = void (*)(CancellerState* state, const CaptureBlock* in, PlaybackBlock* out);

// The program: run_program_with(canceller_process_block).
int run_program();

// The same loop, rings, call order and keys, with `process` in place of the
// canceller's block processing (a measurement through the program's own loop).
int run_program_with(BlockProcessor process);
