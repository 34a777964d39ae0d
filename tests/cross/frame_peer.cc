// One side of the cross-target exchange: `frame_peer serve` listens on a port of the system's
// choosing, prints it on the first line of standard output and accepts control, output and
// input connections; `frame_peer connect PORT` opens them in that order. Both then run one
// fixed script in which every frame type travels each way, and each side checks every frame
// it receives. Built for both targets, so the two sides may be a Linux and a Windows program.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/tool_support.h"
#include "quv/control.h"
#include "quv/data.h"
#include "quv/error.h"
#include "quv/network.h"

namespace {

enum class Role { server, client };

struct Connections {
  int control = -1;
  int to_peer = -1;    // data this side sends
  int from_peer = -1;  // data this side receives
};

int failures = 0;

void check(bool condition, const char *step) {
  if (condition) return;
  std::fprintf(stderr, "frame_peer: %s failed (last error %d)\n", step, get_last_error());
  ++failures;
}

// A slow start of the other side (Wine) must not look like a missing frame.
bool frame_arrives(int sockfd) { return is_socket_ready_toread(sockfd, 60000) == 1; }

constexpr const char *kRecordTypes = "integer,dreal,short,char,boolean,event,real";

// The record each side sends, different for each role so that a side cannot pass by
// receiving its own values.
QuvData *make_record(Role sender) {
  const int sign = sender == Role::server ? 1 : -1;
  QuvData *data = new_data(7, kRecordTypes, 1);
  set_integer(data, 0, sign * 123456789);
  set_dreal(data, 1, sign * 2.718281828459045);
  const std::int16_t short_value = static_cast<std::int16_t>(sign * 30000);
  set_value(data, 2, &short_value);
  const char char_value = sender == Role::server ? 'S' : 'c';
  set_value(data, 3, &char_value);
  set_boolean(data, 4, sender == Role::server ? 1 : 0);
  const std::int32_t event = sign * 7;
  set_value(data, 5, &event);
  const double real = sign * 1e-300;
  set_value(data, 6, &real);
  set_time(data, sign * 0.125);
  set_validity(data, 3.5);
  return data;
}

// The largest data payload: 30 dreals, 256 bytes.
QuvData *make_full_record(Role sender) {
  std::string types = "dreal";
  for (int i = 1; i < 30; ++i) types += ",dreal";
  QuvData *data = new_data(30, types.c_str(), 1);
  for (int i = 0; i < 30; ++i) set_dreal(data, i, (sender == Role::server ? 1.0 : -1.0) * i / 3.0);
  set_time(data, 9.0);
  return data;
}

bool same_payload(const QuvData *a, const QuvData *b) {
  unsigned char left[256], right[256];
  const int left_size = convert_values_to_buffer(a, left, 256);
  const int right_size = convert_values_to_buffer(b, right, 256);
  return left_size > 0 && left_size == right_size &&
         std::memcmp(left, right, static_cast<std::size_t>(left_size)) == 0;
}

std::string text_of(Role sender, int which) {
  switch (which) {
    case 0:
      return sender == Role::server ? "hello from the server" : "hello from the client";
    case 1:
      return "";
    default:
      return std::string(255, sender == Role::server ? 's' : 'k');
  }
}

// Sends what `sender` sends at this point of the script, or receives and checks it.
void control_and_ack(Role me, Role sender, int sockfd, int command) {
  if (me == sender) {
    check(send_control(sockfd, command) == 1, "send_control");
    check(frame_arrives(sockfd) && receive_ack(sockfd) == 1, "receive_ack");
  } else {
    int received = -1;
    check(frame_arrives(sockfd) && receive_control(sockfd, &received) == 1, "receive_control");
    check(received == command, "control command");
    check(send_ack(sockfd) == 1, "send_ack");
  }
}

void error_frame(Role me, Role sender, int sockfd, int code) {
  if (me == sender) {
    check(send_error(sockfd, code) == 1, "send_error");
  } else {
    init_get_last_error();
    check(frame_arrives(sockfd) && receive_ack(sockfd) == 0, "receive_ack meeting an error frame");
    check(get_last_error() == code, "error code carried");
  }
}

void texts(Role me, Role sender, int sockfd) {
  for (int which = 0; which < 3; ++which) {
    const std::string text = text_of(sender, which);
    if (me == sender) {
      check(send_simulation(sockfd, text.c_str()) == 1, "send_simulation");
    } else {
      char received[256];
      std::memset(received, 0x55, sizeof(received));
      check(frame_arrives(sockfd) && receive_simulation(sockfd, received) == 1,
            "receive_simulation");
      check(text == received, "text carried");
    }
  }
}

void records(Role me, Role sender, const Connections &connections) {
  QuvData *expected[2] = {make_record(sender), make_full_record(sender)};
  for (int i = 0; i < 2; ++i) {
    if (me == sender) {
      check(send_data(connections.to_peer, expected[i]) == 1, "send_data");
    } else {
      QuvData *received = i == 0 ? new_data(7, kRecordTypes, 1) : make_full_record(me);
      // One direction waits with the frame wait, the other blocks.
      const int result = me == Role::server
                             ? (frame_arrives(connections.from_peer) &&
                                receive_data(connections.from_peer, received))
                             : receive_data_blocking(connections.from_peer, received);
      check(result == 1, "receive data");
      check(same_payload(received, expected[i]), "record carried");
      free_data(received, 1);
    }
  }
  for (QuvData *data : expected) free_data(data, 1);
}

void run_script(Role me, const Connections &connections) {
  for (Role sender : {Role::server, Role::client}) {
    control_and_ack(me, sender, connections.control,
                    sender == Role::server ? CONTROL_RUN : CONTROL_PAUSE);
    texts(me, sender, connections.control);
    error_frame(me, sender, connections.control, sender == Role::server ? 7 : -3);
    records(me, sender, connections);
  }
  // Last, a terminate each way, so that neither side closes before the other has read all.
  control_and_ack(me, Role::server, connections.control, CONTROL_TERMINATE);
  control_and_ack(me, Role::client, connections.control, CONTROL_TERMINATE);
}

int serve() {
  QuvServer *server = new_server_struct(0);
  if (!server) {
    std::fprintf(stderr, "frame_peer: cannot listen\n");
    return 1;
  }
  std::printf("%d\n", quv::platform::local_port(server->sockfd));
  std::fflush(stdout);
  if (is_socket_ready_toread(server->sockfd, 60000) != 1 ||
      accept_clients_connection(server, 1, 1) != 1) {
    std::fprintf(stderr, "frame_peer: no peer connected\n");
    free_server_struct(server);
    return 1;
  }
  run_script(Role::server, {get_ctl_sockfd(server), get_out_sockfd(server), get_in_sockfd(server)});
  free_server_struct(server);
  return failures == 0 ? 0 : 1;
}

int connect_to(int port) {
  QuvClient *clients[3] = {};
  for (QuvClient *&client : clients) {
    client = new_client_struct("127.0.0.1", port);
    if (!client || connect_client_struct(client) != 1) {
      std::fprintf(stderr, "frame_peer: cannot connect to port %d\n", port);
      for (QuvClient *made : clients) free_client_struct(made);
      return 1;
    }
  }
  // The server's output is this side's input, and the other way round.
  run_script(Role::client,
             {get_sockfd(clients[0]), get_sockfd(clients[2]), get_sockfd(clients[1])});
  for (QuvClient *client : clients) free_client_struct(client);
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (init_network() != 0) return 1;
  int result = 2;
  if (argc == 2 && std::strcmp(argv[1], "serve") == 0)
    result = serve();
  else if (argc == 3 && std::strcmp(argv[1], "connect") == 0)
    result = connect_to(std::atoi(argv[2]));
  else
    std::fprintf(stderr, "usage: frame_peer serve | frame_peer connect PORT\n");
  clean_network();
  if (result == 0) std::fprintf(stderr, "frame_peer: every frame checked\n");
  return result;
}
