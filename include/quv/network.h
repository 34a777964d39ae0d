/* Framed TCP transport: endpoints, frames, typed messages and daemon registration.
 * Sockets are plain ints; -1 means no socket. */
#ifndef QUV_NETWORK_H
#define QUV_NETWORK_H

#include <stdint.h>

#include "quv/data.h"
#include "quv/export.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  FRAME_ERROR = 0,     /* payload: int32 error code, length 12 */
  FRAME_ACK = 1,       /* no payload, length 8 */
  FRAME_DATA = 3,      /* payload: a data record, length 8 + payload */
  FRAME_CONTROL = 4,   /* payload: int32 command, length 12 */
  FRAME_SIMULATION = 5 /* payload: text and its NUL, length text + 9 */
};

#define QUV_FRAME_HEADER_SIZE 8
#define QUV_FRAME_PAYLOAD_SIZE 256
/* Header plus the whole payload buffer: the longest frame sent or accepted. */
#define QUV_FRAME_MAX_LENGTH 264
/* Well-known TCP port of the registration daemon. */
#define QUV_DAEMON_PORT 6723

/* An IPv4 socket address laid out as the platform's: 16 bytes. */
typedef struct QuvSocketAddress {
  uint16_t family;       /* address family (IPv4) */
  uint16_t port;         /* TCP port, network byte order */
  uint32_t address;      /* IPv4 address, network byte order */
  unsigned char zero[8]; /* always zero */
} QuvSocketAddress;

typedef struct QuvClient {
  int32_t port;             /* port to connect to, host order; low 16 bits used */
  int sockfd;               /* the client's socket, owned by the record */
  uint32_t host;            /* first IPv4 address the host name resolved to, network order */
  QuvSocketAddress address; /* server address passed to connect */
} QuvClient;

typedef struct QuvServer {
  int32_t port;                /* port to listen on, host order; low 16 bits used */
  int sockfd;                  /* listening socket, or -1 */
  int in_sockfd;               /* accepted input connection, or -1 */
  int out_sockfd;              /* accepted output connection, or -1 */
  int ctl_sockfd;              /* accepted control connection, or -1 */
  QuvSocketAddress address;    /* address the listening socket is bound to */
  QuvSocketAddress in_address; /* peer of the input connection */
  int in_address_len;
  QuvSocketAddress out_address; /* peer of the output connection */
  int out_address_len;
  QuvSocketAddress ctl_address; /* peer of the control connection */
  int ctl_address_len;
} QuvServer;

typedef struct QuvFrame {
  int32_t length;      /* total length, the 8 header bytes included */
  int32_t type;        /* FRAME_... */
  unsigned char *data; /* 256-byte payload buffer owned by the frame */
} QuvFrame;

/* Socket layer. */
QUV_API int init_network(void);
QUV_API int clean_network(void);

/* Endpoints. */
QUV_API QuvClient *new_client_struct(const char *host_name, int port);
QUV_API int connect_client_struct(QuvClient *client);
QUV_API int get_sockfd(QuvClient *client);
QUV_API void free_client_struct(QuvClient *client);
QUV_API QuvServer *new_server_struct(int port);
QUV_API int accept_clients_connection(QuvServer *server, int accept_out, int accept_in);
/* Addition: accept_clients_connection with a time limit. Every requested connection must
 * arrive within timeout_ms in all (-1: no limit). 1 when all arrived; 0 on time-out or
 * failure, keeping the connections accepted before it (free_server_struct closes them). */
QUV_API int accept_clients_connection_timed(QuvServer *server, int accept_out, int accept_in,
                                            int timeout_ms);
QUV_API int get_ctl_sockfd(QuvServer *server);
QUV_API int get_out_sockfd(QuvServer *server);
QUV_API int get_in_sockfd(QuvServer *server);
QUV_API void free_server_struct(QuvServer *server);

/* Frames. */
QUV_API QuvFrame *new_frame(void);
QUV_API void free_frame(QuvFrame *frame);
QUV_API void convert_frame_to_buffer(const QuvFrame *frame, void *buffer, int size);
QUV_API int send_buffer(int sockfd, const void *buffer, int count);
QUV_API int send_frame(int sockfd, const QuvFrame *frame);
QUV_API void check_error_frame(const QuvFrame *frame);
QUV_API int receive_buffer(int sockfd, void *buffer, int count);
QUV_API int receive_frame_blocking(int sockfd, QuvFrame *frame);
QUV_API int receive_frame(int sockfd, QuvFrame *frame);
QUV_API int is_socket_ready_toread(int sockfd, int timeout_ms);

/* Typed messages: 1 when sent or received as asked, else 0. */
QUV_API int send_error(int sockfd, int error_code);
QUV_API int send_ack(int sockfd);
QUV_API int send_data(int sockfd, const QuvData *data);
QUV_API int send_control(int sockfd, int command);
QUV_API int send_simulation(int sockfd, const char *text);
QUV_API int receive_ack(int sockfd);
QUV_API int receive_control(int sockfd, int *command);
/* text must have room for 256 bytes. */
QUV_API int receive_simulation(int sockfd, char *text);
QUV_API int receive_data(int sockfd, QuvData *data);
QUV_API int receive_data_blocking(int sockfd, QuvData *data);
QUV_API int receive_data_internal(int sockfd, QuvData *data, int blocking);

/* Registers description with the daemon on host_name:6723; the first argument is unused. */
QUV_API int send_description_to_daemon(int unused, const char *host_name, const char *description);

#ifdef __cplusplus
}
#endif

#endif
