/** @file
 * The IPv4 socket address of the public records (network.h), in a header of its own that
 * includes nothing of the library's: the operating-system seam under the library takes the
 * same type, so that the records' addresses go to the system's calls as they are. */
#ifndef QUV_SOCKET_ADDRESS_H
#define QUV_SOCKET_ADDRESS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** An IPv4 socket address laid out as the platform's: 16 bytes. */
typedef struct QuvSocketAddress {
  uint16_t family;       /**< address family (IPv4) */
  uint16_t port;         /**< TCP port, network byte order */
  uint32_t address;      /**< IPv4 address, network byte order */
  unsigned char zero[8]; /**< always zero */
} QuvSocketAddress;

#ifdef __cplusplus
}
#endif

#endif
