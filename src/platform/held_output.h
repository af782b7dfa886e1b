// Output held back for standard output, written before standard error.
//
// When printed lines go to a redirected standard output, the console keeps
// them for a short while and writes them in one piece. Standard output and
// standard error may be one file or pipe (2>&1), so whatever writes to
// standard error during the run first has the lines held back written, and
// the two streams keep the order in which their lines were made.
#pragma once

#include <functional>

namespace platform {

// Names the function that writes what is held back; an empty one names none.
// The function is called only on the thread that named it.
void SetHeldOutputWriter(std::function<void()> writer);

// Writes what is held back, when the caller is on the thread that named the
// writer; on another thread nothing, since no other thread may touch the
// console.
void WriteHeldOutput();

}  // namespace platform
