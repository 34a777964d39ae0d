// Writes a capture file of frames as the library puts them on the wire, for the dissector's
// test (dissector_test.sh holds what each frame must decode to). Every frame of the library is
// sent by its own sender on a loopback connection and read back raw at the far end; the bytes
// then go into TCP segments of a synthesized capture, one conversation per kind of connection:
//
//   40001 -> 6723  registration: a text frame, its acknowledgement
//   40002 -> 6724  control: run, pause, terminate, each acknowledged
//   40003 -> 6724  the room's records: one whole, one split over two segments, two in one
//   40004 -> 6724  the thermostat's records (one at 0.1 + 0.2), error frames 0, 1 and 5, an
//                  empty text
//   40005 -> 7300  a port of no registration: run and its acknowledgement (the heuristic)
//   40006 -> 6724  broken frames no sender builds: length 4, type 2, length 300
//
// usage: frame_capture FILE.pcap
#include <cstdio>
#include <functional>
#include <string>

#include "quv/control.h"
#include "quv/data.h"
#include "quv/network.h"
#include "support/loopback.h"
#include "support/records.h"
#include "wireshark/pcap_writer.h"

namespace {

using quv::test::Bytes;
using quv::test::TcpConversation;

// The bytes that one call of a library sender puts on the wire.
Bytes sent_by_library(const std::function<int(int)> &send) {
  static quv::test::SocketPair pair;
  if (send(pair.local) != 1) throw std::runtime_error("a sender of the library failed");
  Bytes frame = quv::test::read_exactly(pair.remote, 8);
  const std::int32_t length = frame[0] | frame[1] << 8 | frame[2] << 16 | frame[3] << 24;
  const Bytes payload = quv::test::read_exactly(pair.remote, static_cast<std::size_t>(length) - 8);
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

Bytes control(int command) {
  return sent_by_library([&](int fd) { return send_control(fd, command); });
}
Bytes ack() { return sent_by_library(send_ack); }
Bytes error(int code) {
  return sent_by_library([&](int fd) { return send_error(fd, code); });
}
Bytes text(const char *text) {
  return sent_by_library([&](int fd) { return send_simulation(fd, text); });
}

// A record of the room: step, temperature, step length at the step's time.
Bytes room_record(int step, double temperature) {
  auto record = quv::test::make_record(3, "integer,dreal,dreal");
  set_integer(record.get(), 0, step);
  set_dreal(record.get(), 1, temperature);
  set_dreal(record.get(), 2, 60.0);
  set_time(record.get(), step * 60.0);
  set_validity(record.get(), 1.0);
  return sent_by_library([&](int fd) { return send_data(fd, record.get()); });
}

// The thermostat's answer: heater on, power.
Bytes thermostat_record(double time, bool on, double power) {
  auto record = quv::test::make_record(2, "boolean,dreal");
  set_boolean(record.get(), 0, on ? 1 : 0);
  set_dreal(record.get(), 1, power);
  set_time(record.get(), time);
  return sent_by_library([&](int fd) { return send_data(fd, record.get()); });
}

Bytes join(const Bytes &a, const Bytes &b) {
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  return both;
}

void write_capture(quv::test::PcapWriter &capture) {
  TcpConversation registration(capture, 40001, 6723);
  registration.from_client(text("room: heated-room model, port 6724"));
  registration.from_server(ack());

  TcpConversation control_line(capture, 40002, 6724);
  for (int command : {CONTROL_RUN, CONTROL_PAUSE, CONTROL_TERMINATE}) {
    control_line.from_server(control(command));
    control_line.from_client(ack());
  }

  TcpConversation room_line(capture, 40003, 6724);
  room_line.from_server(room_record(3, 16.25));
  const Bytes split = room_record(4, 16.5);
  room_line.from_server(Bytes(split.begin(), split.begin() + 10));
  room_line.from_server(Bytes(split.begin() + 10, split.end()));
  room_line.from_server(join(room_record(5, 16.75), room_record(6, 17.0)));

  TcpConversation thermostat_line(capture, 40004, 6724);
  thermostat_line.from_client(thermostat_record(180.0, true, 1875.0));
  // A time that is not the double nearest 0.3: shown, and filtered, with all its digits.
  const volatile double tenth = 0.1;
  thermostat_line.from_client(thermostat_record(tenth + 0.2, false, 0.5));
  for (int code : {0, 1, 5}) thermostat_line.from_client(error(code));
  thermostat_line.from_client(text(""));

  TcpConversation elsewhere(capture, 40005, 7300);
  elsewhere.from_server(control(CONTROL_RUN));
  elsewhere.from_client(ack());

  TcpConversation broken(capture, 40006, 6724);
  broken.from_client(quv::test::le32({4, FRAME_ACK}));
  broken.from_client(quv::test::le32({8, 2}));
  Bytes oversize = quv::test::le32({300, FRAME_DATA});
  oversize.resize(oversize.size() + 20, 0xAB);
  broken.from_client(oversize);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: frame_capture FILE.pcap\n");
    return 2;
  }
  init_network();
  quv::test::PcapWriter capture(argv[1]);
  if (!capture.ok()) {
    std::fprintf(stderr, "frame_capture: cannot write %s\n", argv[1]);
    return 1;
  }
  try {
    write_capture(capture);
  } catch (const std::exception &failure) {
    std::fprintf(stderr, "frame_capture: %s\n", failure.what());
    return 1;
  }
  return capture.ok() ? 0 : 1;
}
