// What the host said about the latest refusal that its DOS code cannot tell:
// a lock that another program holds, a file replaced under the run, a source
// changed by another program. A DOS error code is all the program sees of a
// failing call; the diagnosis of the run's end adds the cause noted here.
#pragma once

#include <string>

namespace platform {

// Notes the cause of a refusal that is being reported ("another program
// replaced $QX7.txt after it was written"); it stands until the next note or
// ForgetHostCause.
void NoteHostCause(std::string cause);

// Forgets the noted cause, as a call that has dealt with its refusal does.
void ForgetHostCause();

// The cause last noted; empty when there is none.
std::string LastHostCause();

}  // namespace platform
