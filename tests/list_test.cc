#include "quv/list.h"

#include <gtest/gtest.h>

namespace {

struct NodeList {
  ~NodeList() {
    for (QuvNode *node : nodes) free_node(node);
  }
  QuvNode *make(void *data = nullptr) {
    QuvNode *node = new_node();
    node->data = data;
    nodes.push_back(node);
    return node;
  }
  std::vector<QuvNode *> nodes;
};

TEST(NodeList, NewNodeIsEmpty) {
  QuvNode *node = new_node();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->data, nullptr);
  EXPECT_EQ(node->next_node, nullptr);
  free_node(node);
}

TEST(NodeList, AppendToEmptyListGivesTheNode) {
  NodeList nodes;
  QuvNode *node = nodes.make();
  EXPECT_EQ(add_node_last(nullptr, node), node);
  EXPECT_EQ(add_node_last(nullptr, nullptr), nullptr);
}

TEST(NodeList, AppendNullLeavesTheList) {
  NodeList nodes;
  QuvNode *first = nodes.make();
  EXPECT_EQ(add_node_last(first, nullptr), first);
  EXPECT_EQ(first->next_node, nullptr);
}

TEST(NodeList, AppendKeepsInsertionOrderAndFirstNode) {
  NodeList nodes;
  int elements[3] = {1, 2, 3};
  QuvNode *list = nullptr;
  for (int &element : elements) list = add_node_last(list, nodes.make(&element));
  ASSERT_EQ(list, nodes.nodes[0]);
  int expected = 1;
  for (QuvNode *node = list; node; node = node->next_node)
    EXPECT_EQ(*static_cast<int *>(node->data), expected++);
  EXPECT_EQ(expected, 4);
}

TEST(NodeList, AppendedNodeBringsItsFollowers) {
  NodeList nodes;
  QuvNode *first = nodes.make();
  QuvNode *chain = nodes.make();
  QuvNode *follower = nodes.make();
  chain->next_node = follower;
  EXPECT_EQ(add_node_last(first, chain), first);
  EXPECT_EQ(first->next_node, chain);
  EXPECT_EQ(chain->next_node, follower);
}

TEST(NodeList, FreeNodeReturnsItsElementAndLeavesItValid) {
  EXPECT_EQ(free_node(nullptr), nullptr);
  int element = 42;
  QuvNode *node = new_node();
  node->data = &element;
  EXPECT_EQ(free_node(node), &element);
  EXPECT_EQ(element, 42);
}

}  // namespace
