/** @file
 * Singly linked list of untyped pointers: the library's one container. A list is the pointer
 * to its first node; there is no header record. Nothing here locks: a list that several
 * threads reach is guarded by its user, except that add_node_last publishes the new node with
 * a release store, so that a thread walking the list with acquire loads sees it whole. */
#ifndef QUV_LIST_H
#define QUV_LIST_H

#include "quv/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/** One node of a list. */
typedef struct QuvNode {
  void *data;                /**< element held by the node; not owned by the node */
  struct QuvNode *next_node; /**< following node, null at the end of the list */
} QuvNode;

/** Makes a node.
 * @return a new node with `data` and `next_node` null, owned by the caller (release it with
 *         free_node), or null when memory is exhausted. */
QUV_API QuvNode *new_node(void);
/** Appends a node, with any nodes that follow it, at the end of a list. Walks the whole list.
 * @param list first node of the list, or null for an empty list
 * @param node node to append; it becomes part of the list, which the caller still owns
 * @return the list's first node: `node` itself when `list` is null, else `list`. */
QUV_API QuvNode *add_node_last(QuvNode *list, QuvNode *node);
/** Releases one node, not its followers and not its element. The caller unlinks it first.
 * @param node the node, or null
 * @return the `data` the node held (still the caller's), or null for a null node. */
QUV_API void *free_node(QuvNode *node);

#ifdef __cplusplus
}
#endif

#endif
