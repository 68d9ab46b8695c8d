// What the system says of itself and of this process.
#pragma once

#include <string>

namespace ulx::platform {

// The system's name ("Linux"); `otherwise` when it does not say.
std::string systemName(const char* otherwise);

long long processId();
long long threadId();

// The path of this program's executable; empty with the reason in why when it cannot be found.
std::string thisProgram(std::string& why);

}  // namespace ulx::platform
