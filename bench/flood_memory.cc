// What a flooding peer costs a data line's host in resident memory, with and without the
// line's capacity bound: a peer sends RECORDS records of two values as fast as the loopback
// takes them, and one reader looks every record up in order. Three rounds, each in a process
// of its own so that memory one round freed does not show in the next:
//   unbounded, reader after the flood  the default line, looked up only once the peer is done
//                                      (every record held at once: the flood's full cost)
//   unbounded, reader after 300 ms     the default line, the reader starting 300 ms in
//   capped, reader after 300 ms        set_dataline_capacity(CAPACITY), the same reader; the
//                                      start stays within the sender's 1 s frame wait
// Each round prints the resident memory before the flood, its peak above that (sampled every
// 5 ms from /proc/self/statm), the records delivered in order with their values, the peer's
// failed sends and its longest send, and the wall time. Linux only.
//
//   quv_flood_memory [RECORDS] [CAPACITY]     (2000000 and 10000 by default)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "quv/data.h"
#include "quv/dataline.h"
#include "quv/network.h"
#include "support/loopback.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char *kTypes = "integer,dreal";

long resident_kb() {
  long pages = 0, resident = 0;
  std::ifstream statm("/proc/self/statm");
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Round {
  const char *name;
  int capacity;
  bool reader_after_flood;
};

int run_round(const Round &round, int records) {
  quv::test::SocketPair pair;
  QuvDataline *line = new_dataline(2, kTypes);
  if (!line || (round.capacity > 0 && !set_dataline_capacity(line, round.capacity)) ||
      !init_dataline(line, pair.local)) {
    std::fprintf(stderr, "cannot start the line\n");
    return 1;
  }
  const long before_kb = resident_kb();
  std::atomic<long> peak_kb{before_kb};
  std::atomic<bool> done{false}, sent_all{false};
  std::thread monitor([&] {
    while (!done.load()) {
      peak_kb.store(std::max(peak_kb.load(), resident_kb()));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  long failed_sends = 0;
  double longest_send_ms = 0, flood_ms = 0, reader_start_ms = 0;
  const auto start = Clock::now();
  std::thread sender([&] {
    QuvData *record = new_data(2, kTypes, 1);
    for (int i = 0; i < records; ++i) {
      set_time(record, i + 1.0);
      set_integer(record, 0, i);
      set_dreal(record, 1, i * 0.5);
      const auto send_start = Clock::now();
      const int sent = send_data(pair.remote, record);
      longest_send_ms = std::max(longest_send_ms, ms_since(send_start));
      if (!sent) {  // its frame wait ran out; part of the frame may be gone: the peer stops
        ++failed_sends;
        break;
      }
    }
    free_data(record, 1);
    flood_ms = ms_since(start);
    sent_all.store(true);
  });
  if (round.reader_after_flood) {
    while (!sent_all.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The last frames may still be in the socket: wait until the line holds them all.
    for (int k = 0; k < 10000 && !dataline_contains_data_at_time(line, records); ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  const long held_kb = resident_kb();
  reader_start_ms = ms_since(start);
  QuvData *found = new_data(2, kTypes, 1);
  int delivered = 0;
  for (int i = 0; i < records; ++i) {
    if (get_data_at_time(line, i + 1.0, 10000, found) != 1 || get_integer(found, 0) != i ||
        get_dreal(found, 1) != i * 0.5)
      break;
    ++delivered;
  }
  sender.join();
  const double total_ms = ms_since(start);
  done.store(true);
  monitor.join();
  std::printf(
      "%-36s before %7ld kB  peak +%8ld kB  at reader start +%8ld kB  delivered %d/%d  "
      "failed sends %ld  longest send %.0f ms  sent by %.0f ms, reader from %.0f ms, all "
      "read by %.0f ms\n",
      round.name, before_kb, peak_kb.load() - before_kb, held_kb - before_kb, delivered, records,
      failed_sends, longest_send_ms, flood_ms, reader_start_ms, total_ms);
  free_data(found, 1);
  free_dataline(line);
  return delivered == records ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  const int records = argc > 1 ? std::atoi(argv[1]) : 2000000;
  const int capacity = argc > 2 ? std::atoi(argv[2]) : 10000;
  if (records < 1 || capacity < 1) {
    std::fprintf(stderr, "usage: quv_flood_memory [RECORDS] [CAPACITY]\n");
    return 2;
  }
  const Round rounds[] = {{"unbounded, reader after the flood", 0, true},
                          {"unbounded, reader after 300 ms", 0, false},
                          {"capped, reader after 300 ms", capacity, false}};
  std::printf("%d records of integer,dreal; capacity %d\n", records, capacity);
  int status = 0;
  for (const Round &round : rounds) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
      init_network();
      const int round_status = run_round(round, records);
      std::fflush(stdout);
      std::_Exit(round_status);
    }
    int child_status = 0;
    waitpid(child, &child_status, 0);
    if (!WIFEXITED(child_status) || WEXITSTATUS(child_status) != 0) status = 1;
  }
  return status;
}
