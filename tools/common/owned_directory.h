// Private directories under $TMPDIR (else /tmp) that name their owner, so that what a process
// could not remove itself (it was killed, or crashed past every handler) is removed by the
// next one that looks: PREFIX-PID-XXXXXX, mode 0700 (on Windows the temporary folder's own
// access), holding a file .owner that the owner keeps locked for as long as it lives (the
// system releases the lock however the process ends: flock on POSIX, a handle that shares
// nothing on Windows). quv-fmu makes its scratch directory so; quv-run, and every quv-fmu as
// it starts, remove the ones whose owner is gone. Any thread; the functions keep no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quv::tools {

// $TMPDIR, else /tmp (on Windows, the user's temporary folder).
std::filesystem::path temporary_base();

struct OwnedDirectory {
  std::string path;
  // The locked .owner, held until the directory goes: its descriptor (close-on-exec), or on
  // Windows its handle (not inherited); -1 when none is held.
  std::intptr_t lock = -1;
};

// Makes PREFIX-PID-XXXXXX under temporary_base() and locks its .owner; nullopt with the
// reason in error when it cannot.
std::optional<OwnedDirectory> make_owned_directory(const std::string &prefix, std::string *error);

// Removes the directory with everything in it and gives up its lock (in the order the
// platform needs: Windows removes no file that is open); no effect on one already removed.
void remove_owned_directory(OwnedDirectory *directory);

// Removes the directories PREFIX-PID-* of this user whose owner is gone: no process PID
// exists, or its .owner is unlocked (the PID was taken again by another process) and the
// directory is older than a minute (the time an owner may take between making it and locking
// it). Returns how many it removed.
int remove_abandoned_directories(const std::string &prefix);

}  // namespace quv::tools
