// What quv-run's main asks of the system it runs on: where its own program is, the
// temporary directory that its children use, the stop requests of a terminal or console, and
// the record's file. host_posix.cc and host_win32.cc; main's thread calls them, the stop
// handler runs on a signal (POSIX) or on the console-control thread (Windows).
#pragma once

#include <filesystem>
#include <string>

namespace quv::run::host {

// The program `name` in quv-run's own directory ("quv-fmu", "quv-fmu.exe" on Windows);
// empty when it is not there.
std::filesystem::path program_beside_self(const std::string &name);

// Makes `directory` the temporary directory of the children started from now on ($TMPDIR;
// TMP and TEMP on Windows).
void set_children_temporary_directory(const std::filesystem::path &directory);

// Calls handler with the number of the signal that asks the run to stop: SIGINT and SIGTERM,
// SIGHUP (a closed terminal) unless it is ignored (nohup); SIGPIPE is ignored, so that a
// closed pipe on standard output does not end the run without its ending. On Windows:
// Ctrl-C as SIGINT, Ctrl-Break as SIGTERM, and the console's closing, the user's logoff or
// the system's shutdown as SIGHUP (1): the console thread is then held until the process
// ends, so that the run ends in order within the system's few seconds.
void on_stop_request(void (*handler)(int signal));

// Opens the record's file for writing (made or emptied), kept from children and, on
// Windows, in binary mode (the same bytes as on POSIX); -1 with errno when it cannot.
int create_record_file(const std::filesystem::path &path);

}  // namespace quv::run::host
