/** @file
 * Framed TCP transport: endpoints, frames, typed messages and daemon registration.
 * Sockets are plain ints; -1 means no socket. All connections are TCP over IPv4.
 *
 * A frame is an 8-byte header (total length, then type, each a little-endian int32) and
 * length - 8 payload bytes; frames are at most ::QUV_FRAME_MAX_LENGTH (264) bytes, sent or
 * received. The "frame wait" below is the wait of at most 1 s and 50 us that a send makes for
 * room in the socket (only when it takes nothing at once) and that every receive but the
 * blocking ones makes for a frame to begin. Once a frame has begun, in either direction, each
 * further byte must move within 5 s: a frame that stalls longer is a lost connection (last-error
 * code 1 for a receive), and the connection is shut down, though not closed, so that nothing
 * after it is taken for a frame.
 *
 * Threads: nothing here locks. Any thread may use its own sockets; frames on one socket stay
 * whole only while one thread at a time sends on it and one thread at a time receives on it.
 * Do not receive on a socket that a data line reads, nor on a control connection registered
 * with a controller. Only receives write the last-error code (error.h): 1 when the connection
 * is lost or closed, or the code that an error frame carries. No operation prints, shows a box
 * or closes a socket on failure.
 *
 * Endpoints own their sockets and close them when released; a data line or a controller never
 * does. Call init_network once before anything else here and clean_network after the last
 * socket is closed (required on Windows, where they start and stop Winsock 2.2).
 */
#ifndef QUV_NETWORK_H
#define QUV_NETWORK_H

#include <stdint.h>

#include "quv/data.h"
#include "quv/export.h"
#include "quv/socket_address.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Frame types, the second int32 of every frame header. Type 2 is never sent. */
enum {
  FRAME_ERROR = 0,     /**< payload: int32 error code, length 12 */
  FRAME_ACK = 1,       /**< no payload, length 8 */
  FRAME_DATA = 3,      /**< payload: a data record (convert_values_to_buffer), length 8 + payload */
  FRAME_CONTROL = 4,   /**< payload: int32 command (CONTROL_...), length 12 */
  FRAME_SIMULATION = 5 /**< payload: text and its NUL, length text + 9 */
};

/** Bytes of a frame header: length and type, one little-endian int32 each. */
#define QUV_FRAME_HEADER_SIZE 8
/** Bytes of a frame's payload buffer: the most payload a frame carries. */
#define QUV_FRAME_PAYLOAD_SIZE 256
/** Header plus the whole payload buffer: the longest frame sent or accepted. A received
 * header announcing more is a lost connection. */
#define QUV_FRAME_MAX_LENGTH 264
/** Well-known TCP port of the registration daemon quv-registryd. */
#define QUV_DAEMON_PORT 6723

/** A client endpoint: one TCP socket connected to a server. Made by new_client_struct,
 * released by free_client_struct. */
typedef struct QuvClient {
  int32_t port;             /**< port to connect to, host order; low 16 bits used */
  int sockfd;               /**< the client's socket, owned by the record */
  uint32_t host;            /**< first IPv4 address the host name resolved to, network order */
  QuvSocketAddress address; /**< server address passed to connect */
} QuvClient;

/** A server endpoint: a listening socket and up to three accepted connections, told apart by
 * their order of arrival alone (control, output, input) and named from the server's side: the
 * server sends on out_sockfd and receives on in_sockfd. Made by new_server_struct, released by
 * free_server_struct. */
typedef struct QuvServer {
  int32_t port;                 /**< port to listen on, host order; low 16 bits used */
  int sockfd;                   /**< listening socket, or -1 */
  int in_sockfd;                /**< accepted input connection (third), or -1 */
  int out_sockfd;               /**< accepted output connection (second), or -1 */
  int ctl_sockfd;               /**< accepted control connection (first), or -1 */
  QuvSocketAddress address;     /**< address the listening socket is bound to (0.0.0.0) */
  QuvSocketAddress in_address;  /**< peer of the input connection */
  int in_address_len;           /**< bytes of in_address that the accept filled */
  QuvSocketAddress out_address; /**< peer of the output connection */
  int out_address_len;          /**< bytes of out_address that the accept filled */
  QuvSocketAddress ctl_address; /**< peer of the control connection */
  int ctl_address_len;          /**< bytes of ctl_address that the accept filled */
} QuvServer;

/** One frame in memory. Made by new_frame, released by free_frame. */
typedef struct QuvFrame {
  int32_t length;      /**< total length, the 8 header bytes included */
  int32_t type;        /**< FRAME_... */
  unsigned char *data; /**< 256-byte payload buffer owned by the frame */
} QuvFrame;

/* Socket layer. */

/** Starts the socket layer for the process: Winsock 2.2 on Windows, nothing elsewhere. Call
 * it once, before any other operation of this header.
 * @return 0 on success, else the platform's error code. */
QUV_API int init_network(void);
/** Stops the socket layer, once, after the last socket is closed.
 * @return 0 on success, else the platform's error code. */
QUV_API int clean_network(void);

/* Endpoints. */

/** Makes a client endpoint: resolves the host name (IPv4, keeping the first address) and
 * creates an unconnected TCP socket. Blocks for the name resolution.
 * @param host_name host of the server, a name or a dotted address
 * @param port the server's TCP port; only its low 16 bits are used
 * @return the record, owned by the caller (release it with free_client_struct), or null when
 *         the name does not resolve or no socket can be made. */
QUV_API QuvClient *new_client_struct(const char *host_name, int port);
/** Connects the client's socket to its server. Blocks with the platform's own connect
 * time-out: at once when the server's host refuses, up to minutes for a host that does not
 * answer. A failed connect leaves the socket unusable: release the record and make a new one
 * to try again.
 * @param client the endpoint
 * @return 1 when connected; 0 for a null record or a failed connect. */
QUV_API int connect_client_struct(QuvClient *client);
/** The client's socket, for the frame operations.
 * @param client the endpoint
 * @return its socket (still owned by the record), or -1 for a null record. */
QUV_API int get_sockfd(QuvClient *client);
/** Closes the client's socket and releases the record. A null record is ignored.
 * @param client the endpoint */
QUV_API void free_client_struct(QuvClient *client);
/** Makes a server endpoint listening on every local address (0.0.0.0) of a port, with a
 * backlog of 10. On Windows no other process can bind the same port while it listens.
 * @param port TCP port; only its low 16 bits are used
 * @return the record, owned by the caller (release it with free_server_struct), or null when
 *         no socket can be made or the port cannot be bound (for example, it is in use). */
QUV_API QuvServer *new_server_struct(int port);
/** Accepts the connections of one peer in arrival order: the first becomes ctl_sockfd, the
 * next out_sockfd (when accept_out is nonzero), the next in_sockfd (when accept_in is
 * nonzero). Nothing but the order tells them apart, so the peer connects them one after
 * another, each connect completed before the next begins. Blocks without a time limit until
 * every requested connection has arrived; accept_clients_connection_timed has a bound.
 * @param server the endpoint
 * @param accept_out nonzero to accept an output connection after the control connection
 * @param accept_in nonzero to accept an input connection after those
 * @return 1 when every requested connection was accepted; 0 for a null record or a failed
 *         accept, whose field then holds -1 (connections accepted before it stay in the
 *         record, closed by free_server_struct). */
QUV_API int accept_clients_connection(QuvServer *server, int accept_out, int accept_in);
/** accept_clients_connection with a time limit. Accepts the same connections in
 * the same order, but every requested connection must arrive within timeout_ms in all.
 * Blocks at most timeout_ms (-1: without limit, as accept_clients_connection).
 * @param server the endpoint
 * @param accept_out nonzero to accept an output connection after the control connection
 * @param accept_in nonzero to accept an input connection after those
 * @param timeout_ms the longest wait for all of them together, in milliseconds; -1 for none
 * @return 1 when every requested connection arrived in time; 0 on time-out, a failed accept
 *         or a null record. The connections accepted before it stay in the record (closed by
 *         free_server_struct); a field not filled holds -1.
 * @since 0.1 */
QUV_API int accept_clients_connection_timed(QuvServer *server, int accept_out, int accept_in,
                                            int timeout_ms);
/** The accepted control connection.
 * @param server the endpoint
 * @return ctl_sockfd (still owned by the record), or -1 for a null record. */
QUV_API int get_ctl_sockfd(QuvServer *server);
/** The accepted output connection, on which the server sends.
 * @param server the endpoint
 * @return out_sockfd (still owned by the record), or -1 for a null record. */
QUV_API int get_out_sockfd(QuvServer *server);
/** The accepted input connection, on which the server receives.
 * @param server the endpoint
 * @return in_sockfd (still owned by the record), or -1 for a null record. */
QUV_API int get_in_sockfd(QuvServer *server);
/** Closes the control, output, input and listening sockets that are open, each once, and
 * releases the record. A null record is ignored.
 * @param server the endpoint */
QUV_API void free_server_struct(QuvServer *server);

/* Frames. */

/** Makes a frame with length 0, type 0 and a zeroed 256-byte payload buffer.
 * @return the frame, owned by the caller (release it with free_frame), or null when memory is
 *         exhausted. */
QUV_API QuvFrame *new_frame(void);
/** Releases a frame and its payload buffer. A null frame is ignored.
 * @param frame the frame */
QUV_API void free_frame(QuvFrame *frame);
/** Writes a frame exactly as it goes on the wire: the buffer is cleared, then length and type
 * (little-endian) and length - 8 payload bytes, never more than the payload buffer or the
 * caller's buffer holds.
 * @param frame the frame
 * @param buffer where the bytes go
 * @param size bytes of buffer; nothing but zeros when it is below 8 */
QUV_API void convert_frame_to_buffer(const QuvFrame *frame, void *buffer, int size);
/** Sends count bytes, however many platform sends it takes. No readiness wait: blocks while
 * the socket's send buffer is full.
 * @param sockfd a connected socket
 * @param buffer the bytes
 * @param count how many
 * @return count, or -1 when a send fails or count is negative. */
QUV_API int send_buffer(int sockfd, const void *buffer, int count);
/** Sends one frame, header and payload from one buffer: at once when the socket takes it,
 * else after waiting at most the frame wait (1 s and 50 us) for room; a frame that stalls for
 * 5 s after its first byte fails and shuts the connection down.
 * @param sockfd a connected socket
 * @param frame the frame; its length must be 8 to 264
 * @return the bytes sent (the frame's length), or -1 when no room came in time, the send failed
 *         or stalled, or the length is outside 8 to 264. Never touches the last-error code. */
QUV_API int send_frame(int sockfd, const QuvFrame *frame);
/** Stores the code of an error frame in the last-error code; any other frame, or null, is
 * ignored.
 * @param frame the frame */
QUV_API void check_error_frame(const QuvFrame *frame);
/** Receives exactly count bytes. No readiness wait: blocks without limit.
 * @param sockfd a connected socket
 * @param buffer room for count bytes
 * @param count how many
 * @return count, or -1 when a receive fails or the peer closed the connection. Never touches
 *         the last-error code. */
QUV_API int receive_buffer(int sockfd, void *buffer, int count);
/** Receives one frame of any type. Blocks without limit for a frame to begin; then each byte
 * of it must come within 5 s. An error frame stores its code in the last-error code (0 for the
 * bytes that a frame shorter than 12 lacks).
 * @param sockfd a connected socket
 * @param frame a frame made by new_frame, whose fields are overwritten
 * @return 8 plus the payload bytes read; -1 with the last-error code set to
 *         ::QUV_DATA_CONNECTION_LOST when the connection fails or closes, when the frame stalls
 *         for 5 s, or when the header announces more than 264 bytes (the connection is then
 *         shut down and the payload left unread). */
QUV_API int receive_frame_blocking(int sockfd, QuvFrame *frame);
/** Receives one frame after waiting the frame wait (1 s and 50 us) for its first byte; the
 * rest of a frame that has begun is awaited as receive_frame_blocking does (5 s per stall).
 * @param sockfd a connected socket
 * @param frame a frame made by new_frame
 * @return as receive_frame_blocking, or -1 with the last-error code unchanged when nothing
 *         arrived within the frame wait. */
QUV_API int receive_frame(int sockfd, QuvFrame *frame);
/** Waits until a socket is readable: data waits, or the peer closed or the connection failed
 * (the next receive then reports the loss). A listening socket is readable when a
 * connection is pending.
 * @param sockfd the socket
 * @param timeout_ms the longest wait in milliseconds; 0 only polls; -1 waits without limit;
 *        another negative value polls
 * @return 1 when readable within the time, 0 on a time-out or a failed wait. */
QUV_API int is_socket_ready_toread(int sockfd, int timeout_ms);

/* Typed messages: 1 when sent or received as asked, else 0. Each sender sends as send_frame
 * does and never touches the last-error code. Each receiver but receive_data_blocking waits
 * the frame wait for the first byte (0 on a time-out, the last-error code unchanged, and a
 * frame that comes later is not lost), then reads exactly one frame, each byte within 5 s: a
 * frame of another type is consumed and lost (0); an error frame sets the last-error code to
 * its code (0); a lost, closed or stalled connection sets it to ::QUV_DATA_CONNECTION_LOST (0).
 */

/** Sends an error frame (type 0, length 12) carrying a code.
 * @param sockfd a connected socket
 * @param error_code the code; the receiver's last-error code becomes it
 * @return 1 when sent, else 0. */
QUV_API int send_error(int sockfd, int error_code);
/** Sends an acknowledgement (type 1, length 8): the answer to every control command, within
 * about a second.
 * @param sockfd a connected socket
 * @return 1 when sent, else 0. */
QUV_API int send_ack(int sockfd);
/** Sends a record as a data frame (type 3, length 8 + payload). The record is only read.
 * @param sockfd a connected socket
 * @param data the record; its payload must fit 256 bytes (see convert_values_to_buffer)
 * @return 1 when sent; 0 when the record does not fit (nothing is sent), is null, or the send
 *         fails. */
QUV_API int send_data(int sockfd, const QuvData *data);
/** Sends a control frame (type 4, length 12).
 * @param sockfd a connected socket
 * @param command ::CONTROL_RUN, ::CONTROL_PAUSE or ::CONTROL_TERMINATE (any int32 is sent)
 * @return 1 when sent, else 0. */
QUV_API int send_control(int sockfd, int command);
/** Sends a text frame (type 5, length text + 9): the text and its NUL.
 * @param sockfd a connected socket
 * @param text NUL-terminated text of at most 255 characters
 * @return 1 when sent; 0 for a null or longer text (nothing sent) or a failed send. */
QUV_API int send_simulation(int sockfd, const char *text);
/** Receives an acknowledgement.
 * @param sockfd a connected socket
 * @return 1 when the next frame is an acknowledgement, else 0. */
QUV_API int receive_ack(int sockfd);
/** Receives a control command.
 * @param sockfd a connected socket
 * @param command receives the frame's int32 (0 for a frame without payload)
 * @return 1 when the next frame is a control frame, else 0. */
QUV_API int receive_control(int sockfd, int *command);
/** Receives a text. The text always ends with a NUL, also when the peer left it out (it then
 * goes right after the text, or over the last byte of a 256-byte payload).
 * @param sockfd a connected socket
 * @param text must have room for 256 bytes
 * @return 1 when the next frame is a text frame, else 0. */
QUV_API int receive_simulation(int sockfd, char *text);
/** Receives a data frame into a record after the frame wait for its first byte.
 * @param sockfd a connected socket, not one that a data line reads
 * @param data record of the sender's shape (same count and type list); a longer payload fills
 *        it from its first bytes
 * @return 1 when the next frame is a data frame that decodes into the record; 0 otherwise (a
 *         payload too short for the record leaves the last-error code unchanged). */
QUV_API int receive_data(int sockfd, QuvData *data);
/** As receive_data, without the wait for the first byte: blocks without limit for a frame to
 * begin (5 s per stall once it has).
 * @param sockfd a connected socket, not one that a data line reads
 * @param data record of the sender's shape
 * @return as receive_data. */
QUV_API int receive_data_blocking(int sockfd, QuvData *data);
/** receive_data (blocking 0) or receive_data_blocking (blocking nonzero).
 * @param sockfd a connected socket, not one that a data line reads
 * @param data record of the sender's shape
 * @param blocking nonzero to wait without limit for the first byte
 * @return as receive_data. */
QUV_API int receive_data_internal(int sockfd, QuvData *data, int blocking);

/** What receive_frame_of_type found.
 * @since 0.2 */
enum {
  QUV_RECEIVED = 1,             /**< a frame of the type asked for */
  QUV_RECEIVE_TIMEOUT = 0,      /**< no frame began within the time-out */
  QUV_RECEIVE_LOST = -1,        /**< the connection was lost, closed or stalled (or no frame) */
  QUV_RECEIVE_ERROR_FRAME = -2, /**< the peer sent an error frame instead */
  QUV_RECEIVE_OTHER_TYPE = -3   /**< a frame of another type came, and was consumed */
};
/** Receives one frame after waiting at most timeout_ms for it to begin, and says what came,
 * without the caller reading the last-error code (which receive_frame_blocking sets as
 * usual: to 1 for a lost connection, to the code of an error frame).
 * @param sockfd a connected socket, not one that a data line reads
 * @param type the frame type expected (FRAME_...), or -1 for any type
 * @param timeout_ms the longest wait for the first byte, as is_socket_ready_toread takes it;
 *        the rest of the frame is awaited as receive_frame_blocking does (5 s per stall)
 * @param frame a frame made by new_frame: holds the frame read, whatever its type
 * @return ::QUV_RECEIVED, ::QUV_RECEIVE_TIMEOUT, ::QUV_RECEIVE_LOST (also for a null frame),
 *         ::QUV_RECEIVE_ERROR_FRAME (get_frame_int32 gives its code) or
 *         ::QUV_RECEIVE_OTHER_TYPE.
 * @since 0.2 */
QUV_API int receive_frame_of_type(int sockfd, int type, int timeout_ms, QuvFrame *frame);
/** The int32 that an error or a control frame carries: its first four payload bytes,
 * little-endian, with 0 for each byte that a shorter frame lacks.
 * @param frame a frame, e.g. as receive_frame_of_type filled it
 * @return the number; 0 for a null frame.
 * @since 0.2 */
QUV_API int get_frame_int32(const QuvFrame *frame);

/** Registers a description with quv-registryd over a connection of its own: connects to
 * host_name on port ::QUV_DAEMON_PORT (6723), sends the text as a text frame, waits the frame
 * wait (1 s and 50 us) for the start of the acknowledgement, closes. Blocks for the name
 * resolution and the connect, then up to a frame wait each for the send and for the start of
 * the reply, and 5 s per stall inside it.
 * init_network must have been called.
 * @param unused not read
 * @param host_name the daemon's host
 * @param description text of at most 255 characters
 * @return 1 when the daemon acknowledged; 0 otherwise (unresolved name, refused connect, a
 *         longer text, no or another reply). A daemon that closed or replied with an error
 *         frame leaves the last-error code set, to 1 or to the frame's code. */
QUV_API int send_description_to_daemon(int unused, const char *host_name, const char *description);

#ifdef __cplusplus
}
#endif

#endif
