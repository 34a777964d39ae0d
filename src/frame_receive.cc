// A receive that tells what it found: a frame of the type asked for, nothing within the
// time-out, a lost connection, the peer's error frame or a frame of another type, each as its
// own result, so that a caller (the Python package among them) need not read the
// process-wide last-error word, which another thread may change meanwhile. Built on the
// public readiness wait and frame reader; it keeps no state and any thread may call it on
// its own socket. The int32 of error and control frames is read by the wire codec.
#include "quv/network.h"
#include "wire/frame_codec.h"

extern "C" {

QUV_API int get_frame_int32(const QuvFrame *frame) {
  if (!frame || !frame->data) return 0;
  const int payload = frame->length - QUV_FRAME_HEADER_SIZE;
  const int available = payload < 0                        ? 0
                        : payload > QUV_FRAME_PAYLOAD_SIZE ? QUV_FRAME_PAYLOAD_SIZE
                                                           : payload;
  return quv::wire::int32_payload(frame->data, available);
}

QUV_API int receive_frame_of_type(int sockfd, int type, int timeout_ms, QuvFrame *frame) {
  if (!frame || !frame->data) return QUV_RECEIVE_LOST;
  if (is_socket_ready_toread(sockfd, timeout_ms) != 1) return QUV_RECEIVE_TIMEOUT;
  if (receive_frame_blocking(sockfd, frame) == -1) return QUV_RECEIVE_LOST;
  if (type < 0 || frame->type == type) return QUV_RECEIVED;
  return frame->type == FRAME_ERROR ? QUV_RECEIVE_ERROR_FRAME : QUV_RECEIVE_OTHER_TYPE;
}

}  // extern "C"
