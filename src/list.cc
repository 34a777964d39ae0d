// The node list: a singly linked list of untyped pointers, without header or tail. Its
// users keep the first node and guard a shared list with their own lock; a node linked
// where another thread walks is published with a release store (see add_node_last).
#include "quv/list.h"

#include <atomic>
#include <new>

extern "C" {

QUV_API QuvNode *new_node(void) { return new (std::nothrow) QuvNode{nullptr, nullptr}; }

QUV_API QuvNode *add_node_last(QuvNode *list, QuvNode *node) {
  if (!list) return node;
  QuvNode *last = list;
  while (QuvNode *next =
             std::atomic_ref<QuvNode *>(last->next_node).load(std::memory_order_acquire))
    last = next;
  // The node is complete before it is linked: a concurrent walker sees the old end of the
  // list or the whole new node.
  std::atomic_ref<QuvNode *>(last->next_node).store(node, std::memory_order_release);
  return list;
}

QUV_API void *free_node(QuvNode *node) {
  if (!node) return nullptr;
  void *data = node->data;
  delete node;
  return data;
}

}  // extern "C"
