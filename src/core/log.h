// Logging: stamped lines into the system log ring and, for events, the event
// log ring; readers copy lines on to log files and the log stream.
#pragma once

// Append "YYYYMMDD-HH:MM:SS Category: message" to the system log. Any thread.
void log_message(const char* category, const char* format, ...);
// As log_message, and also into the event log shown on the website.
void log_event(const char* category, const char* format, ...);
