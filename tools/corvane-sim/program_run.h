// What the corvane-sim program does around its device: the stop signals, the ready file and
// line, and the exit status. main parses the command line, makes the device and hands it here.
#pragma once

#include "command_line.h"
#include "simulated_device.h"

namespace corvane_sim {

// Blocks the stop signals (SIGTERM, SIGINT, SIGHUP) in the calling thread and ignores SIGPIPE.
// Called before any thread starts, so every thread inherits the mask and only the thread of
// Serve takes them.
void BlockStopSignals();

// Announces the device (ready file, ready line), runs it until a stop signal or its own end and
// returns the program's exit status: 0 for a normal end, 1 for a failure.
int Serve(SimulatedDevice& device, const CommandLine& command_line);

}  // namespace corvane_sim
