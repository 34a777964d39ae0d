// The data line's receive path against hostile peers and busy hosts, measured: each part
// prints what it took, so that one build can be compared with another on the same machine.
//   trickle   a data frame sent one byte every 400 ms after a whole record: when the line
//             gives it up (or takes it, 14 s later)
//   dumps     two threads dumping a line of 50,000 looked-up records in turn: how long a purge
//             beside them takes, and how many records it leaves
//   purge     a lookup (dataline_contains_data_at_time, which takes the line's lock) run in a
//             loop beside the purge of RECORDS held records: its longest wait
//   readers   a peer streaming 200,000 records while 1, 8, 64 or 256 readers wait for the last
//             one: records taken in per second
// Linux and Windows alike; one process, real loopback connections.
//
//   quv_receive_hostile [PART...] [--records N]   (every part; N = 1000000 by default)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "quv/data.h"
#include "quv/dataline.h"
#include "quv/error.h"
#include "quv/network.h"
#include "support/loopback.h"
#include "support/records.h"

namespace {

using Clock = std::chrono::steady_clock;
using quv::test::Bytes;
using quv::test::data_frame;
constexpr const char *kTypes = "integer,dreal";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Frames of times first..last in one buffer.
Bytes frames(int first, int last) {
  Bytes all;
  all.reserve(static_cast<std::size_t>(last - first + 1) * 36);
  for (int k = first; k <= last; ++k) {
    const Bytes frame = data_frame(k, k);
    all.insert(all.end(), frame.begin(), frame.end());
  }
  return all;
}

struct Line {
  Line() : line(new_dataline(2, kTypes)), record(new_data(2, kTypes, 1)) {
    init_dataline(line, pair.local);
  }
  ~Line() {
    free_dataline(line);
    free_data(record, 1);
  }
  // Writes from a thread of its own, so that a flood larger than the socket buffers goes in.
  void feed(const Bytes &bytes) {
    std::thread writer([&] { quv::test::write_all(pair.remote, bytes); });
    while (!dataline_contains_data_at_time(line, last_time(bytes)))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    writer.join();
  }
  static double last_time(const Bytes &bytes) {
    double time = 0;
    std::memcpy(&time, bytes.data() + bytes.size() - 36 + 8, 8);
    return time;
  }
  quv::test::SocketPair pair;
  QuvDataline *line;
  QuvData *record;
};

int count_records(QuvDataline *line) {
  static std::vector<char> text(1 << 26);
  if (format_dataline(text.data(), static_cast<int>(text.size()) - 1, line) < 0) return -1;
  int records = 0;
  for (const char *at = std::strstr(text.data(), "\n["); at; at = std::strstr(at + 1, "\n["))
    ++records;
  return records;
}

void trickle() {
  Line l;
  l.feed(data_frame(1.0, 1));
  const Bytes frame = data_frame(2.0, 2);
  std::atomic<bool> done{false};
  const auto start = Clock::now();
  std::thread peer([&] {
    for (std::size_t i = 0; i < frame.size() && !done; ++i) {
      quv::test::write_all(l.pair.remote, &frame[i], 1);
      for (int slept = 0; slept < 400 && !done; slept += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const int found = get_data_at_time(l.line, 2.0, 30000, l.record);
  const double ms = ms_since(start);
  done = true;
  peer.join();
  std::printf("trickle  the frame trickled at 1 byte / 400 ms: %s after %.0f ms (code %d)\n",
              found ? "taken as a record" : "given up", ms, get_last_error());
  init_get_last_error();
}

void dumps() {
  constexpr int kRecords = 50000;
  Line l;
  l.feed(frames(1, kRecords));
  get_data_at_time(l.line, kRecords, 1000, l.record);  // every older record may go
  std::atomic<bool> stop{false};
  std::vector<std::thread> dumpers;
  for (int d = 0; d < 2; ++d)
    dumpers.emplace_back([&] {
      std::vector<char> text(1 << 23);
      while (!stop) format_dataline(text.data(), static_cast<int>(text.size()) - 1, l.line);
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::atomic<bool> purged{false};
  const auto start = Clock::now();
  std::thread purger([&] {
    remove_deprecated_data(l.line);
    purged = true;
  });
  while (!purged && ms_since(start) < 3000)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double ms = ms_since(start);
  const bool in_time = purged;
  const int left = count_records(l.line);  // the dumpers still running
  stop = true;
  for (std::thread &dumper : dumpers) dumper.join();
  purger.join();
  std::printf(
      "dumps    purge beside 2 dumpers in turn: %s after %.0f ms; %d of %d records held"
      " while they dump\n",
      in_time ? "done" : "still waiting", ms, left, kRecords);
}

void purge(int records) {
  Line l;
  l.feed(frames(1, records));
  get_data_at_time(l.line, records, 1000, l.record);
  std::atomic<bool> purged{false};
  const auto start = Clock::now();
  std::thread purger([&] {
    remove_deprecated_data(l.line);
    purged = true;
  });
  double longest = 0;
  long tests = 0;
  while (!purged) {
    const auto test = Clock::now();
    dataline_contains_data_at_time(l.line, records);
    longest = std::max(longest, ms_since(test));
    ++tests;
  }
  const double purge_ms = ms_since(start);
  purger.join();
  std::printf(
      "purge    %d records purged in %.0f ms; beside it %ld coverage tests, the longest"
      " %.1f ms\n",
      records, purge_ms, tests, longest);
}

void readers(int count) {
  constexpr int kRecords = 200000;
  Line l;
  std::vector<std::thread> waiting;
  std::atomic<int> returned{0};
  for (int r = 0; r < count; ++r)
    waiting.emplace_back([&] {
      QuvData *mine = new_data(2, kTypes, 1);
      get_data_at_time(l.line, kRecords, 60000, mine);
      free_data(mine, 1);
      ++returned;
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // all of them waiting
  const Bytes all = frames(1, kRecords);
  const auto start = Clock::now();
  l.feed(all);
  const double ms = ms_since(start);
  for (std::thread &reader : waiting) reader.join();
  std::printf("readers  %3d waiting readers: %d records in %.0f ms, %.0f records/s\n", count,
              kRecords, ms, kRecords / (ms / 1000.0));
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> parts;
  int records = 1000000;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--records") == 0 && i + 1 < argc)
      records = std::atoi(argv[++i]);
    else
      parts.emplace_back(argv[i]);
  }
  if (parts.empty()) parts = {"trickle", "dumps", "purge", "readers"};
  init_network();
  for (const std::string &part : parts) {
    if (part == "trickle")
      trickle();
    else if (part == "dumps")
      dumps();
    else if (part == "purge")
      purge(records);
    else if (part == "readers")
      for (int count : {1, 8, 64, 256}) readers(count);
    else {
      std::fprintf(stderr, "quv_receive_hostile: no part %s\n", part.c_str());
      return 2;
    }
  }
  clean_network();
  return 0;
}
