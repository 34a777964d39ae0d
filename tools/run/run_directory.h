// The run's private directory under $TMPDIR (else /tmp), quv-run-XXXXXX, mode 0700: every FMU
// of the scenario is unpacked into it, and it is removed when the run ends. While the run
// lives it holds a lock on the directory's lock file; a directory whose lock can be taken
// belongs to a run that ended without removing it (killed, or crashed past every handler),
// and each run removes such directories of its user before it makes its own. Main thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace quv::run {

class RunDirectory {
 public:
  // Removes the directories that ended runs left, then makes this run's; throws
  // std::runtime_error when it cannot be made.
  RunDirectory();
  RunDirectory(const RunDirectory &) = delete;
  RunDirectory &operator=(const RunDirectory &) = delete;
  ~RunDirectory();  // removes the directory with everything in it

  const std::filesystem::path &path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::intptr_t lock_ = -1;  // the platform's lock (run_directory_platform.h)
};

// The directory that holds the runs' directories ($TMPDIR, else /tmp; on Windows the
// system's temporary directory, from TMP or TEMP).
std::filesystem::path temporary_base();

}  // namespace quv::run
