// Round trips on loopback: a data record sent with send_data and echoed back by a peer that
// uses receive_data_blocking and send_data, against a raw TCP ping-pong of the same bytes.
// A data-line lookup round trip adds the receiver thread and the time lookup.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "quv/quv.h"
#include "support/loopback.h"

namespace {

using quv::test::SocketPair;
using quv::test::write_all;

// The baseline sends with write_all (plain send calls) and receives with this loop of plain
// recv calls: read_exactly would add a poll per read and a buffer per call.
bool raw_receive(int sockfd, std::uint8_t *bytes, int count) {
  for (int done = 0; done < count;) {
    int received = quv::platform::receive_some(sockfd, bytes + done, count - done);
    if (received <= 0) return false;
    done += received;
  }
  return true;
}

// Payload bytes of a record of `values` dreals: 16 bytes of time and validity, 8 per value.
int payload_size(int values) { return 16 + 8 * values; }

std::string dreal_list(int values) {
  std::string list;
  for (int i = 0; i < values; ++i) list += i ? ",dreal" : "dreal";
  return list;
}

void BM_RawPingPong(benchmark::State &state) {
  const int frame_bytes = 8 + payload_size(static_cast<int>(state.range(0)));
  SocketPair pair;
  std::thread echo([&] {
    std::vector<std::uint8_t> buffer(frame_bytes);
    while (raw_receive(pair.remote, buffer.data(), frame_bytes) &&
           write_all(pair.remote, buffer.data(), frame_bytes)) {
    }
  });
  std::vector<std::uint8_t> buffer(frame_bytes, 0x5A);
  for (auto _ : state) {
    if (!write_all(pair.local, buffer.data(), frame_bytes) ||
        !raw_receive(pair.local, buffer.data(), frame_bytes)) {
      state.SkipWithError("ping-pong failed");
      break;
    }
  }
  pair.close_local();
  echo.join();
  state.SetBytesProcessed(state.iterations() * frame_bytes * 2);
}

// A host and a peer that echoes every data record with receive_data_blocking and send_data.
// Members are built in this order: the echo thread last, once the pair is connected.
struct EchoedRecords {
  explicit EchoedRecords(int values)
      : types(dreal_list(values)),
        out(new_data(values, types.c_str(), 1)),
        in(new_data(values, types.c_str(), 1)),
        echo([this, values] {
          QuvData *record = new_data(values, types.c_str(), 1);
          while (receive_data_blocking(pair.remote, record) && send_data(pair.remote, record)) {
          }
          free_data(record, 1);
        }) {}
  ~EchoedRecords() {
    pair.close_local();
    echo.join();
    free_data(out, 1);
    free_data(in, 1);
  }

  std::string types;
  SocketPair pair;
  QuvData *out;
  QuvData *in;
  std::thread echo;
};

void BM_DataRoundTrip(benchmark::State &state) {
  const int values = static_cast<int>(state.range(0));
  EchoedRecords exchange(values);
  double time = 0;
  for (auto _ : state) {
    set_time(exchange.out, time += 1);
    if (!send_data(exchange.pair.local, exchange.out) ||
        !receive_data_blocking(exchange.pair.local, exchange.in)) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  state.SetLabel("baseline:BM_RawPingPong/" + std::to_string(values) + "/real_time");
  state.SetBytesProcessed(state.iterations() * (8 + payload_size(values)) * 2);
}

// The host finds each echo through its data line.
void BM_DatalineRoundTrip(benchmark::State &state) {
  const int values = static_cast<int>(state.range(0));
  EchoedRecords exchange(values);
  QuvDataline *line = new_dataline(values, exchange.types.c_str());
  if (!line || !init_dataline(line, exchange.pair.local)) {
    state.SkipWithError("the data line could not be started");
    free_dataline(line);
    return;
  }
  double time = 0;
  for (auto _ : state) {
    set_time(exchange.out, time += 1);
    if (!send_data(exchange.pair.local, exchange.out)) {
      state.SkipWithError("send failed");
      break;
    }
    if (!get_data_at_time(line, time, 5000, exchange.in)) {
      state.SkipWithError("lookup timed out");
      break;
    }
  }
  free_dataline(line);
  state.SetLabel("baseline:BM_RawPingPong/" + std::to_string(values) + "/real_time");
}

BENCHMARK(BM_RawPingPong)->Arg(1)->Arg(30)->UseRealTime();
BENCHMARK(BM_DataRoundTrip)->Arg(1)->Arg(30)->UseRealTime();
BENCHMARK(BM_DatalineRoundTrip)->Arg(1)->Arg(30)->UseRealTime();

}  // namespace
