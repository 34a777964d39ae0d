// The server thread polls the listeners, the wake-up pipe and its clients, every socket
// non-blocking. A request is read to its blank line within kRequestTime; "/" gets the page,
// the library's two files theirs, "/events" the event stream, anything else 404. A
// streaming client is sent what is new every kPushPeriod, or at once when a state changes or
// the run ends; the runner's thread never waits for a client, and adding a row neither
// writes nor wakes anything, so the page costs a step no system call.
#include "run/live_server.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "run/chart_library.h"
#include "run/live_page.h"
#include "run/signal_axes.h"
#include "run/sockets.h"

namespace quv::run {
namespace {

using Json = nlohmann::json;

constexpr auto kPushPeriod = std::chrono::milliseconds(100);
constexpr auto kAnswerTime = std::chrono::seconds(30);
// A streaming client that leaves this much unread is not reading: it is dropped.
constexpr std::size_t kMaxPending = 16u << 20;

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

Json shape_json(const Scenario &scenario) {
  Json shape = {{"scenario", scenario.file.filename().string()},
                {"start", scenario.start},
                {"stop", scenario.stop},
                {"steps", scenario.steps()},
                {"components", Json::array()}};
  std::size_t column = 0;
  for (const auto &component : scenario.components) {
    Json outputs = Json::array(), axes = Json::array();
    for (const auto &output : component.outputs)
      outputs.push_back({{"name", output.name},
                         {"kind", signal_kind_name(signal_kind(output.type))},
                         {"unit", output.unit},
                         {"steps", drawn_as_steps(output)}});
    for (const auto &axis : axes_of(component))
      axes.push_back({{"kind", signal_kind_name(axis.kind)},
                      {"unit", axis.unit},
                      {"label", axis_label(axis)},
                      {"outputs", axis.outputs}});
    shape["components"].push_back({{"name", component.name},
                                   {"kind", kind_name(component.kind)},
                                   {"column", column},
                                   {"outputs", outputs},
                                   {"axes", axes}});
    column += component.outputs.size();
  }
  return shape;
}

std::string numeric_host(const sockaddr_storage &address) {
  char text[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<const sockaddr *>(&address), sizeof address, text, sizeof text,
                  nullptr, 0, NI_NUMERICHOST) != 0)
    return "";
  return text;
}

bool is_loopback(const sockaddr_storage &address) {
  if (address.ss_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in &>(address).sin_addr.s_addr) >> 24) == 127;
  return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr);
}

bool is_wildcard(const sockaddr_storage &address) {
  if (address.ss_family == AF_INET)
    return reinterpret_cast<const sockaddr_in &>(address).sin_addr.s_addr == htonl(INADDR_ANY);
  return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr);
}

void set_port(sockaddr_storage *address, int port) {
  if (address->ss_family == AF_INET)
    reinterpret_cast<sockaddr_in *>(address)->sin_port = htons(static_cast<uint16_t>(port));
  else
    reinterpret_cast<sockaddr_in6 *>(address)->sin6_port = htons(static_cast<uint16_t>(port));
}

std::string lower(std::string text) {
  for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool is_ip_literal(const std::string &name) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, name.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

// The machine's host name and its canonical name, in lower case.
std::vector<std::string> machine_names() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  std::vector<std::string> names = {lower(name)};
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  addrinfo *found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) == 0) {
    if (found && found->ai_canonname) names.push_back(lower(found->ai_canonname));
    freeaddrinfo(found);
  }
  return names;
}

std::string response(const std::string &status, const std::string &type, std::string_view body,
                     bool head) {
  std::string text = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                     "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
                     "Connection: close\r\n\r\n";
  if (!head) text.append(body.data(), body.size());
  return text;
}

std::string event(const char *name, const std::string &data) {
  return std::string("event: ") + name + "\ndata: " + data + "\n\n";
}

}  // namespace

LiveServer::LiveServer(const std::string &host, int port, const Scenario &scenario)
    : host_(host.empty() ? "127.0.0.1" : host),
      port_(port),
      shape_(shape_json(scenario).dump()),
      states_(scenario.components.size(), "waiting") {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  const int error = getaddrinfo(host_.c_str(), nullptr, &hints, &found);
  if (error != 0)
    throw std::runtime_error("--serve: cannot resolve '" + host_ + "': " + gai_strerror(error));
  for (const addrinfo *entry = found; entry; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    sockaddr_storage address{};
    std::memcpy(&address, entry->ai_addr, entry->ai_addrlen);
    const std::string text = numeric_host(address);
    if (std::find(addresses_.begin(), addresses_.end(), text) != addresses_.end()) continue;
    bound_.push_back(address);
    addresses_.push_back(text);
    loopback_ = loopback_ && is_loopback(address);
    wildcard_ = wildcard_ || is_wildcard(address);
  }
  freeaddrinfo(found);
  if (wildcard_) own_names_ = machine_names();
  if (bound_.empty())
    throw std::runtime_error("--serve: '" + host_ + "' has no IPv4 or IPv6 address");
}

LiveServer::~LiveServer() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopping_ = true;
    }
    wake();
    thread_.join();
  }
  for (const auto &client : clients_) sockets::close(client.fd);
  for (const int listener : listeners_) sockets::close(listener);
  sockets::close_wake(wake_);
}

void LiveServer::open() {
  for (std::size_t i = 0; i < bound_.size(); ++i) {
    sockaddr_storage address = bound_[i];
    set_port(&address, port_);
    const int fd = sockets::open(address.ss_family, SOCK_STREAM, true);
    const int on = 1;
    if (fd >= 0) {
      sockets::allow_address_reuse(fd);
      if (address.ss_family == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char *>(&on), sizeof on);
    }
    socklen_t length = sizeof address;
    // The family's own length: Winsock takes no longer one.
    const socklen_t size =
        address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), size) != 0 ||
        listen(fd, static_cast<int>(kMaxClients)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
      const std::string reason = sockets::error_text(sockets::last_error());
      if (fd >= 0) sockets::close(fd);
      // The other addresses of a name (localhost's ::1 beside 127.0.0.1) are a convenience.
      if (!listeners_.empty()) continue;
      throw std::runtime_error("--serve: cannot listen on " + addresses_[i] + " port " +
                               std::to_string(port_) + ": " + reason);
    }
    port_ =
        ntohs(address.ss_family == AF_INET ? reinterpret_cast<sockaddr_in &>(address).sin_port
                                           : reinterpret_cast<sockaddr_in6 &>(address).sin6_port);
    listeners_.push_back(fd);
  }
  if (!sockets::open_wake(wake_))
    throw std::runtime_error("--serve: no wake-up pipe: " +
                             sockets::error_text(sockets::last_error()));
  thread_ = std::thread([this] { serve(); });
  const bool bracketed = host_.find(':') != std::string::npos;
  std::fprintf(stderr, "quv-run: watch the run at http://%s%s%s:%d/\n", bracketed ? "[" : "",
               host_.c_str(), bracketed ? "]" : "", port_);
}

void LiveServer::wake() {
  if (wake_[1] >= 0) sockets::send_wake(wake_[1]);
}

void LiveServer::set_state(std::size_t component, const std::string &state) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (component < states_.size()) states_[component] = state;
  }
  wake();
}

std::string LiveServer::row_text(long step, double time,
                                 const std::vector<std::vector<Value>> &outputs) const {
  Json row = Json::array({step, time});
  for (const auto &component : outputs)
    for (const auto &value : component) row.push_back(value_json(value));
  return row.dump();
}

void LiveServer::add_row(long step, double time, const std::vector<std::vector<Value>> &outputs) {
  // The stride that wants() reads changes only in add(), on this thread: the row is made
  // before the lock is taken.
  std::string row;
  if (history_.wants(step)) row = row_text(step, time, outputs);
  std::lock_guard<std::mutex> guard(lock_);
  if (!row.empty()) history_.add(step, std::move(row));
  latest_step_ = step;
  latest_time_ = time;
  latest_ = outputs;
}

void LiveServer::finish(int status, const std::string &summary) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    end_ = Json{{"status", status}, {"summary", summary}}.dump();
  }
  wake();
}

bool LiveServer::host_allowed(const std::string &host) const {
  std::string name, port;
  if (!host.empty() && host[0] == '[') {
    const auto close = host.find(']');
    if (close == std::string::npos) return false;
    name = host.substr(1, close - 1);
    port = host.substr(close + 1);
  } else {
    const auto colon = host.rfind(':');
    name = host.substr(0, colon);
    port = colon == std::string::npos ? "" : host.substr(colon);
  }
  if (port != (port_ == 80 && port.empty() ? "" : ":" + std::to_string(port_))) return false;
  name = lower(name);
  if (name == lower(host_)) return true;
  if (std::find(addresses_.begin(), addresses_.end(), name) != addresses_.end()) return true;
  if (loopback_ && name == "localhost") return true;
  // Behind a wildcard address, any address of the machine or its own name; never another
  // name, which anyone may make resolve to it.
  return wildcard_ && (is_ip_literal(name) ||
                       std::find(own_names_.begin(), own_names_.end(), name) != own_names_.end());
}

void LiveServer::answer(Client &client) {
  const std::string &request = client.request;
  const std::string line = request.substr(0, request.find("\r\n"));
  const auto method_end = line.find(' ');
  const auto path_end = line.find(' ', method_end + 1);
  const std::string method = line.substr(0, method_end);
  std::string path =
      method_end == std::string::npos ? "" : line.substr(method_end + 1, path_end - method_end - 1);
  path = path.substr(0, path.find('?'));
  std::optional<std::string> host;
  for (auto at = request.find("\r\n"); at != std::string::npos && at + 2 < request.size();) {
    const auto next = request.find("\r\n", at + 2);
    const std::string header = request.substr(at + 2, next - at - 2);
    const auto colon = header.find(':');
    if (colon != std::string::npos && lower(header.substr(0, colon)) == "host") {
      std::string value = header.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      value.erase(value.find_last_not_of(" \t") + 1);
      host = value;
    }
    at = next;
  }
  client.phase = Phase::answering;
  client.deadline = Clock::now() + kAnswerTime;
  const bool head = method == "HEAD";
  if (method != "GET" && !head) {
    client.out = response("405 Method Not Allowed", "text/plain", "GET only\n", false);
    return;
  }
  if (!host || !host_allowed(*host)) {
    client.out =
        response("421 Misdirected Request", "text/plain",
                 "this page is served as " + host_ + ":" + std::to_string(port_) + "\n", head);
    return;
  }
  if (path == "/events" && !head) {
    client.phase = Phase::streaming;
    client.out =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "Connection: keep-alive\r\n\r\nretry: 2000\n\n" +
        event("scenario", shape_);
    queue_events(client);
    return;
  }
  if (path == "/" || path == "/index.html")
    client.out = response("200 OK", "text/html; charset=utf-8", kLivePage, head);
  else if (path == "/dygraph.min.js")
    client.out = response("200 OK", "text/javascript; charset=utf-8", chart_script(), head);
  else if (path == "/dygraph.min.css")
    client.out = response("200 OK", "text/css; charset=utf-8", chart_style(), head);
  else
    client.out = response("404 Not Found", "text/plain", "not found\n", head);
}

void LiveServer::queue_events(Client &client) {
  std::string text, rows;
  {
    std::lock_guard<std::mutex> guard(lock_);
    client.states.resize(states_.size());
    for (std::size_t c = 0; c < states_.size(); ++c) {
      if (client.states[c] == states_[c]) continue;
      client.states[c] = states_[c];
      text += event("state", Json{{"component", c}, {"state", states_[c]}}.dump());
    }
    long last = history_.append_after(client.last_step, &rows);
    if (latest_step_ > last) {
      rows += row_text(latest_step_, latest_time_, latest_) + ",";
      last = latest_step_;
    }
    client.last_step = last;
    if (!rows.empty()) {
      rows.back() = ']';
      text += "event: rows\ndata: [" + rows + "\n\n";
    }
    if (end_ && !client.end_sent) {
      text += event("end", *end_);
      client.end_sent = true;
    }
  }
  client.out += text;
}

bool LiveServer::write_out(Client &client) {
  std::size_t done = 0;
  while (done < client.out.size()) {
    const long count =
        sockets::send_now(client.fd, client.out.data() + done, client.out.size() - done);
    const int error = count < 0 ? sockets::last_error() : 0;
    if (count < 0 && sockets::interrupted(error)) continue;
    if (count < 0 && sockets::would_block(error)) break;
    if (count <= 0) return false;
    done += static_cast<std::size_t>(count);
  }
  client.out.erase(0, done);
  return client.out.size() <= kMaxPending;
}

void LiveServer::accept_clients(int listener) {
  for (;;) {
    const int fd = sockets::accept_non_blocking(listener);
    if (fd < 0) return;
    if (clients_.size() >= kMaxClients) {
      sockets::close(fd);
      continue;
    }
    Client client;
    client.fd = fd;
    client.deadline = Clock::now() + kRequestTime;
    clients_.push_back(std::move(client));
  }
}

void LiveServer::read_request(Client &client) {
  char buffer[4096];
  const long count = sockets::receive(client.fd, buffer, sizeof buffer);
  const int error = count < 0 ? sockets::last_error() : 0;
  if (count == 0 || (count < 0 && !sockets::would_block(error) && !sockets::interrupted(error))) {
    client.phase = Phase::gone;
    return;
  }
  if (count < 0 || client.phase != Phase::reading) return;
  client.request.append(buffer, static_cast<std::size_t>(count));
  if (client.request.find("\r\n\r\n") != std::string::npos)
    answer(client);
  else if (client.request.size() > 8192)
    client.phase = Phase::gone;
}

void LiveServer::serve() {
  auto next_push = Clock::now();
  for (;;) {
    std::vector<pollfd> fds;
    for (const int listener : listeners_) fds.push_back(sockets::watch(listener, POLLIN));
    fds.push_back(sockets::watch(wake_[0], POLLIN));
    const std::size_t first_client = fds.size();
    auto due = Clock::time_point::max();
    bool streaming = false;
    for (const auto &client : clients_) {
      fds.push_back(sockets::watch(
          client.fd, static_cast<short>(POLLIN | (client.out.empty() ? 0 : POLLOUT))));
      if (client.phase == Phase::streaming)
        streaming = true;
      else
        due = std::min(due, client.deadline);
    }
    if (streaming) due = std::min(due, next_push);
    int timeout = -1;
    if (due != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 60000));
    }
    if (sockets::poll(fds.data(), fds.size(), timeout) < 0 &&
        !sockets::interrupted(sockets::last_error()))
      return;
    // The pipe is drained before the stop is looked at: a stop whose wake-up was drained is
    // seen here, and one that comes after the look leaves its byte for the next poll. (Drained
    // after the look, a stop between the two would lose its wake-up and the poll would wait
    // for ever.)
    const bool woken = sockets::take_wakes(wake_[0]);
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (stopping_) return;
    }
    const std::size_t known = clients_.size();
    for (std::size_t i = 0; i < listeners_.size(); ++i)
      if (fds[i].revents & POLLIN) accept_clients(listeners_[i]);

    const auto now = Clock::now();
    const bool push = woken || now >= next_push;
    if (push) next_push = now + kPushPeriod;
    std::vector<Client> kept;
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      Client &client = clients_[i];
      const short events = i < known ? fds[first_client + i].revents : short{0};
      if (events & (POLLIN | POLLHUP | POLLERR)) read_request(client);
      if (client.phase == Phase::streaming && push) queue_events(client);
      bool keep = client.phase == Phase::streaming ||
                  (client.phase != Phase::gone && now < client.deadline);
      if (keep && !client.out.empty()) keep = write_out(client);
      if (keep && client.phase == Phase::answering && client.out.empty()) keep = false;
      if (keep)
        kept.push_back(std::move(client));
      else
        sockets::close(client.fd);
    }
    clients_.swap(kept);
  }
}

}  // namespace quv::run
