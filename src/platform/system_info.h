// What the system says of itself and of this process.
#pragma once

#include <ctime>
#include <string>

namespace ulx::platform {

// The system's name ("Linux"); `otherwise` when it does not say.
std::string systemName(const char* otherwise);

long long processId();
long long threadId();

// The calendar time of a Unix time stamp in the local time zone (TZ, as the system reads it) or
// in UTC; false when the system cannot say (a time out of its range).
bool localCalendarTime(std::time_t t, std::tm& out);
bool utcCalendarTime(std::time_t t, std::tm& out);

// This program's name as messages name it ("ulx_cpc", without a folder or ".exe").
std::string programName();

// The path of this program's executable; empty with the reason in why when it cannot be found.
std::string thisProgram(std::string& why);

}  // namespace ulx::platform
