/* Singly linked list of untyped pointers: the library's one container. */
#ifndef QUV_LIST_H
#define QUV_LIST_H

#include "quv/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QuvNode {
  void *data;                /* element held by the node; not owned by the node */
  struct QuvNode *next_node; /* following node, null at the end of the list */
} QuvNode;

/* A new node with data and next_node null, or null when memory is exhausted. */
QUV_API QuvNode *new_node(void);
/* Appends node (with any followers) at the end of list; returns the list's first node. */
QUV_API QuvNode *add_node_last(QuvNode *list, QuvNode *node);
/* Releases the node alone and returns the data it held; null gives null. */
QUV_API void *free_node(QuvNode *node);

#ifdef __cplusplus
}
#endif

#endif
