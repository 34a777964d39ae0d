// The waits of a connection's buffered reader on Windows: a receive that blocks unless the
// caller made the socket non-blocking, a bounded receive that waits inside one overlapped call,
// and a select on two sockets at once (a data line's socket beside a control connection).
//
// Every Winsock call is costly (under Wine a trip to the Wine server), so a bounded wait for a
// frame is one overlapped receive when the socket allows it: bytes already there complete it
// at once, and otherwise the thread sleeps on its own event until they come or the bound
// passes, when the receive is cancelled (a cancelled receive takes nothing and leaves the
// connection as it was). Each thread has its own event; nothing is shared between threads.
#include <windows.h>
#include <winsock2.h>
#include <winternl.h>

#include "own_sockets.h"
#include "platform/platform.h"

namespace quv::platform {
namespace {

SOCKET native_socket(int sockfd) { return static_cast<SOCKET>(static_cast<unsigned int>(sockfd)); }

// The calling thread's event for its overlapped receives, made on first use.
class ThreadEvent {
 public:
  ThreadEvent() : event_(WSACreateEvent()) {}
  ~ThreadEvent() {
    if (event_ != WSA_INVALID_EVENT) WSACloseEvent(event_);
  }
  ThreadEvent(const ThreadEvent &) = delete;
  ThreadEvent &operator=(const ThreadEvent &) = delete;
  WSAEVENT get() const { return event_; }

 private:
  WSAEVENT event_;
};

WSAEVENT thread_event() {
  thread_local ThreadEvent event;
  return event.get();
}

// Whether an overlapped receive on the socket is truly overlapped. The library's own sockets
// are; a host's socket made without the overlapped attribute would block in it without bound,
// and its handle says so (synchronous I/O mode). Asked of the handle, not of a list of
// sockets, so that a handle number Windows hands out again is judged afresh.
bool takes_overlapped_calls(SOCKET sock) {
  if (win32::is_own_socket(sock)) return true;
  using Query = NTSTATUS(NTAPI *)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS);
  static const auto query = reinterpret_cast<Query>(reinterpret_cast<void *>(
      GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationFile")));
  if (!query) return false;
  constexpr ULONG kSynchronousModes = 0x00000010 | 0x00000020;  // FILE_SYNCHRONOUS_IO_*ALERT
  IO_STATUS_BLOCK status{};
  FILE_MODE_INFORMATION mode{};
  if (query(reinterpret_cast<HANDLE>(sock), &status, &mode, sizeof(mode), FileModeInformation) < 0)
    return false;
  return (mode.Mode & kSynchronousModes) == 0;
}

DWORD wait_milliseconds(long long timeout_us) {
  if (timeout_us < 0) return INFINITE;
  const long long rounded_up = (timeout_us + 999) / 1000;
  return rounded_up >= static_cast<long long>(INFINITE) ? INFINITE - 1
                                                        : static_cast<DWORD>(rounded_up);
}

// select, then one receive once the socket is reported ready.
int receive_after_select(SOCKET sock, void *buffer, int count, long long timeout_us) {
  if (!wait_ready(static_cast<int>(sock), Readiness::readable, timeout_us)) return kWouldBlock;
  return receive_after_ready(static_cast<int>(sock), buffer, count);
}

}  // namespace

int receive_within(int sockfd, void *buffer, int count, long long timeout_us) {
  if (sockfd == -1) return -1;
  const SOCKET sock = native_socket(sockfd);
  const WSAEVENT event = thread_event();
  if (event == WSA_INVALID_EVENT || !takes_overlapped_calls(sock))
    return receive_after_select(sock, buffer, count, timeout_us);
  WSABUF part{static_cast<ULONG>(count), static_cast<char *>(buffer)};
  WSAOVERLAPPED overlapped{};
  overlapped.hEvent = event;
  DWORD received = 0;
  DWORD flags = 0;
  if (WSARecv(sock, &part, 1, &received, &flags, &overlapped, nullptr) == 0)
    return static_cast<int>(received);
  const int failure = WSAGetLastError();
  // A socket in non-blocking mode may answer at once instead of pending the receive.
  if (failure == WSAEWOULDBLOCK) return receive_after_select(sock, buffer, count, timeout_us);
  if (failure != WSA_IO_PENDING) return -1;
  if (WaitForSingleObject(event, wait_milliseconds(timeout_us)) != WAIT_OBJECT_0 &&
      !CancelIoEx(reinterpret_cast<HANDLE>(sock), &overlapped) &&
      GetLastError() != ERROR_NOT_FOUND) {
    // A receive that cannot be cancelled (a layered provider's socket) would outlast the bound:
    // the connection is given up instead, which ends the receive.
    shutdown(sock, SD_BOTH);
  }
  // Waits for the cancellation too: the receive may have finished first, with bytes.
  if (WSAGetOverlappedResult(sock, &overlapped, &received, TRUE, &flags))
    return static_cast<int>(received);
  return WSAGetLastError() == WSA_OPERATION_ABORTED ? kWouldBlock : -1;
}

int receive_waiting(int sockfd, void *buffer, int count) {
  const int received = recv(native_socket(sockfd), static_cast<char *>(buffer), count, 0);
  if (received == SOCKET_ERROR) return WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : -1;
  return received;
}

bool waiting_spares_a_call(int sockfd, bool socket_alone) {
  return socket_alone || !win32::is_own_socket(native_socket(sockfd));
}

// A receive that timed out leaves a Windows socket in an indeterminate state: not used.
bool set_receive_timeout(int, long long, long long *) { return false; }

PairReadiness wait_either_readable(int first, int second, long long timeout_us) {
  if (first == -1 || second == -1) return PairReadiness::none;
  fd_set ready;
  FD_ZERO(&ready);
  FD_SET(native_socket(first), &ready);
  FD_SET(native_socket(second), &ready);
  timeval limit{};
  timeval *limit_pointer = nullptr;
  if (timeout_us >= 0) {
    limit.tv_sec = static_cast<long>(timeout_us / 1000000);
    limit.tv_usec = static_cast<long>(timeout_us % 1000000);
    limit_pointer = &limit;
  }
  if (select(0, &ready, nullptr, nullptr, limit_pointer) <= 0) return PairReadiness::none;
  // The second socket first: a command must not wait behind a stream of data.
  if (FD_ISSET(native_socket(second), &ready)) return PairReadiness::second;
  if (FD_ISSET(native_socket(first), &ready)) return PairReadiness::first;
  return PairReadiness::none;
}

}  // namespace quv::platform
