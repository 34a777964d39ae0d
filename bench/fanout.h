// The fan-out benchmark runs its driven sides as processes of this same program: the
// controlling side starts the program again with kDrivenOption and the driven side's
// description, and main hands that command line to run_driven_process before anything else.
#pragma once

namespace quv::bench {

inline constexpr char kDrivenOption[] = "--fanout_driven=";

// Runs one driven side described by "<kind>,<port>,<values>,<core>" (kind: raw, rawpoll or
// library; values: the record's dreals, 1 to 30; core: the core it pins itself to, or -1)
// until its controlling side ends it; returns the process's exit status.
int run_driven_process(const char *description);

}  // namespace quv::bench
