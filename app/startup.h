// The program's entry point: start-up checks, the workers, the options, the
// banner, then the operator dialogue.
#pragma once

namespace app {

// Returns the process exit status: 0 after the dialogue has ended, 1 when the
// working directory is not writable, 2 for a command-line error.
int AppMain(int argc, const char* const* argv);

// The start-up writability test: creates a file of a fresh name in the
// working directory and removes it. False when it cannot be created.
bool WorkingDirectoryWritable();

}  // namespace app
