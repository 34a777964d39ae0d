// Private directories under $TMPDIR (else /tmp) that name their owner, so that what a process
// could not remove itself (it was killed, or crashed past every handler) is removed by the
// next one that looks: PREFIX-PID-XXXXXX, mode 0700, holding a file .owner that the owner
// keeps locked with flock for as long as it lives (the kernel releases the lock however the
// process ends). quv-fmu makes its scratch directory so; quv-run, and every quv-fmu as it
// starts, remove the ones whose owner is gone. Any thread; the functions keep no state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quv::tools {

// $TMPDIR, else /tmp.
std::filesystem::path temporary_base();

struct OwnedDirectory {
  std::string path;
  int lock = -1;  // the locked .owner's descriptor (close-on-exec): held until the process ends
};

// Makes PREFIX-PID-XXXXXX under temporary_base() and locks its .owner; nullopt with the
// reason in error when it cannot.
std::optional<OwnedDirectory> make_owned_directory(const std::string &prefix, std::string *error);

// Removes the directories PREFIX-PID-* of this user whose owner is gone: no process PID
// exists, or its .owner is unlocked (the PID was taken again by another process) and the
// directory is older than a minute (the time an owner may take between making it and locking
// it). Returns how many it removed.
int remove_abandoned_directories(const std::string &prefix);

}  // namespace quv::tools
