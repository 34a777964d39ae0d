// The server thread polls the listener, the wake pipe and its clients. A request is read to
// its blank line; "/" gets the page, "/events" the event stream, anything else 404. Writes
// go out with a send time-out, and a client that does not take them is dropped, so a stuck
// browser never holds the run up (the main thread only appends under the lock).
#include "run/live_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "run/live_page.h"

namespace quv::run {
namespace {

using Json = nlohmann::json;

const char *kind_name(Kind kind) {
  switch (kind) {
    case Kind::fmu:
      return "fmu";
    case Kind::command:
      return "command";
    case Kind::remote:
      return "remote";
    default:
      return "csv";
  }
}

Json value_json(const Value &value) {
  if (const auto *text = std::get_if<std::string>(&value)) return *text;
  if (const auto *integer = std::get_if<std::int64_t>(&value)) return *integer;
  if (const auto *natural = std::get_if<std::uint64_t>(&value)) return *natural;
  if (std::holds_alternative<Bytes>(value)) return format_plain(value);
  return std::get<double>(value);
}

bool send_all(int fd, const std::string &text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t count = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    done += static_cast<std::size_t>(count);
  }
  return true;
}

}  // namespace

LiveServer::LiveServer(const std::string &address, int port, const Scenario &scenario) {
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &bound.sin_addr) != 1)
    throw std::runtime_error("--serve: '" + address + "' is not an IPv4 address");
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  socklen_t length = sizeof bound;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&bound), sizeof bound) != 0 ||
      listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr *>(&bound), &length) != 0 ||
      pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    const std::string reason = std::strerror(errno);
    if (listener_ >= 0) close(listener_);
    throw std::runtime_error("--serve: cannot listen on " + address + ":" + std::to_string(port) +
                             ": " + reason);
  }
  port_ = ntohs(bound.sin_port);

  Json shape = {{"scenario", scenario.file.filename().string()},
                {"start", scenario.start},
                {"stop", scenario.stop},
                {"steps", scenario.steps()},
                {"components", Json::array()}};
  for (const auto &component : scenario.components) {
    Json outputs = Json::array();
    for (const auto &output : component.outputs) outputs.push_back(output.name);
    shape["components"].push_back(
        {{"name", component.name}, {"kind", kind_name(component.kind)}, {"outputs", outputs}});
  }
  add_event("scenario", shape.dump());
  thread_ = std::thread([this] { serve(); });
}

LiveServer::~LiveServer() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  const char byte = 0;
  if (write(wake_[1], &byte, 1) < 0) {
    // The pipe is full: the thread has a wake-up pending anyway.
  }
  thread_.join();
  for (const auto &client : clients_) close(client.fd);
  close(listener_);
  close(wake_[0]);
  close(wake_[1]);
}

void LiveServer::add_event(const std::string &name, const std::string &data) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    events_.push_back("event: " + name + "\ndata: " + data + "\n\n");
  }
  const char byte = 0;
  if (write(wake_[1], &byte, 1) < 0) {
    // A full pipe already holds a wake-up.
  }
}

void LiveServer::set_state(std::size_t component, const std::string &state) {
  add_event("state", Json{{"component", component}, {"state", state}}.dump());
}

void LiveServer::add_row(long step, double time, const std::vector<std::vector<Value>> &outputs) {
  Json values = Json::array();
  for (const auto &component : outputs)
    for (const auto &value : component) values.push_back(value_json(value));
  add_event("row", Json{{"step", step}, {"time", time}, {"values", values}}.dump());
}

void LiveServer::finish(int status, const std::string &summary) {
  add_event("end", Json{{"status", status}, {"summary", summary}}.dump());
}

bool LiveServer::push_events(Client &client) {
  std::string pending;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (; client.sent < events_.size(); ++client.sent) pending += events_[client.sent];
  }
  return pending.empty() || send_all(client.fd, pending);
}

void LiveServer::answer(Client &client) {
  const auto line_end = client.request.find("\r\n");
  const std::string line = client.request.substr(0, line_end);
  const auto path_begin = line.find(' ') + 1;
  const std::string path = line.substr(path_begin, line.find(' ', path_begin) - path_begin);
  if (path == "/events") {
    client.streaming = true;
    send_all(client.fd,
             "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
             "Connection: keep-alive\r\n\r\n");
    return;
  }
  const bool page = path == "/" || path == "/index.html";
  const std::string body = page ? std::string(kLivePage) : std::string("not found\n");
  send_all(client.fd, std::string(page ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n") +
                          "Content-Type: " + (page ? "text/html; charset=utf-8" : "text/plain") +
                          "\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body);
}

void LiveServer::serve() {
  for (;;) {
    std::vector<pollfd> fds = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (const auto &client : clients_) fds.push_back({client.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (stopping_) return;
    }
    char drained[64];
    while (read(wake_[0], drained, sizeof drained) > 0) {
    }
    if (fds[0].revents & POLLIN) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        const timeval limit{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        clients_.push_back({fd, "", false, 0});
      }
    }
    std::vector<Client> kept;
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      Client &client = clients_[i];
      bool keep = true;
      const int events = i + 2 < fds.size() ? fds[i + 2].revents : 0;
      if (events & (POLLIN | POLLHUP | POLLERR)) {
        char buffer[2048];
        const ssize_t count = recv(client.fd, buffer, sizeof buffer, 0);
        if (count <= 0) {
          keep = false;
        } else if (!client.streaming) {
          client.request.append(buffer, static_cast<std::size_t>(count));
          if (client.request.find("\r\n\r\n") != std::string::npos) {
            answer(client);
            keep = client.streaming;
          } else if (client.request.size() > 8192) {
            keep = false;
          }
        }
      }
      if (keep && client.streaming) keep = push_events(client);
      if (keep)
        kept.push_back(client);
      else
        close(client.fd);
    }
    clients_.swap(kept);
  }
}

}  // namespace quv::run
