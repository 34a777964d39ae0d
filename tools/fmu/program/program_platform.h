// What quv-fmu's program does its platform's way (program_posix.cc, program_win32.cc): its
// arguments as UTF-8, its standard output's buffering, and the probes of a vanished peer.
#pragma once

namespace quv::fmu {

// The arguments as UTF-8: argv itself on POSIX; on Windows the command line's wide form
// converted (argv holds the system's code page), kept for the rest of the process.
char **utf8_arguments(int argc, char **argv);

// Standard output written out at every line (on Windows at every write, where a line
// buffer is a full one), so that a reader sees each status line as it happens.
void flush_output_by_line();

// Why a write to standard output failed, as strerror(errno) says it ("Broken pipe" for a
// reader gone, on Windows too).
const char *output_error_text();

// A controlling side that vanished (its host gone, the link down) closes nothing, so each
// connection probes it: after 5 s without traffic, a probe every second, and the fifth
// unanswered one (on Windows, the system's count of them) ends the connection; data that
// goes unacknowledged for as long does the same. A pause, however long, stays up while the
// other side's system answers the probes.
void watch_peer(int sockfd);

inline constexpr int kIdleBeforeProbeS = 5;
inline constexpr int kProbeIntervalS = 1;
inline constexpr int kProbes = 5;
inline constexpr unsigned kUnacknowledgedMs =
    (kIdleBeforeProbeS + kProbeIntervalS * kProbes) * 1000;

}  // namespace quv::fmu
