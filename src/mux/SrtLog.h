// The SRT library's own log lines, which it would otherwise write to the
// host's stderr from its worker threads.
#pragma once

// Routes the SRT library's log to DataLogger, once per process.
void SrtLog_Install();
