// What a signal must give back of the terminal, kept where a signal handler
// can reach it. Only the terminal implementations use this.
#pragma once

#include <termios.h>

namespace platform::terminal_restore {

// The display in use: a signal writes "attributes reset, cursor shown" to it.
void RememberDisplay(int fd) noexcept;
void ForgetDisplay() noexcept;

// The keyboard in the run's modes: a signal sets its saved modes again, and
// a continued job (after Ctrl-Z) the run's modes.
void RememberKeyboard(int fd, const termios& saved, const termios& run) noexcept;
void ForgetKeyboard() noexcept;

// Whether the job was stopped and continued since the last call: the shell
// has written on the terminal meanwhile, so the display draws it all again.
bool TakeContinued() noexcept;

// Whether the terminal was resized since the last call (SIGWINCH).
bool TakeResized() noexcept;

// Whether either of the two above has happened and not been taken yet: one
// read of two flags, cheap enough for every message of a conversion.
bool RepaintNoted() noexcept;

}  // namespace platform::terminal_restore
