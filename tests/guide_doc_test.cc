// The guide cannot drift from the minimal coupling it walks through: every C block of
// docs/guide.md must appear word for word in examples/minimal/controlling.c or driven.c, and
// every port-file block in controlling.ports or driven.ports.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string read_file(const std::string &relative) {
  std::ifstream file(QUV_SOURCE_DIR "/" + relative, std::ios::binary);
  EXPECT_TRUE(file) << "cannot read " << relative;
  std::ostringstream text;
  text << file.rdbuf();
  std::string result = text.str();
  // A checkout with Windows line ends still compares line by line.
  for (std::size_t at; (at = result.find('\r')) != std::string::npos;) result.erase(at, 1);
  return result;
}

struct Block {
  std::string language;
  std::string text;
};

// The fenced blocks of a Markdown text, with the language word of their opening fence.
std::vector<Block> fenced_blocks(const std::string &markdown) {
  std::vector<Block> blocks;
  std::istringstream lines(markdown);
  std::string line;
  Block *open = nullptr;
  while (std::getline(lines, line)) {
    if (line.rfind("```", 0) == 0) {
      if (open) {
        open = nullptr;
      } else {
        blocks.push_back({line.substr(3), ""});
        open = &blocks.back();
      }
    } else if (open) {
      open->text += line + "\n";
    }
  }
  EXPECT_EQ(open, nullptr) << "a block of the guide is not closed";
  return blocks;
}

struct Quoted {
  const char *language;
  std::vector<const char *> sources;
};

TEST(Guide, QuotesTheMinimalCouplingWordForWord) {
  const Quoted quoted[] = {
      {"c", {"examples/minimal/controlling.c", "examples/minimal/driven.c"}},
      {"ini", {"examples/minimal/controlling.ports", "examples/minimal/driven.ports"}},
  };
  const auto blocks = fenced_blocks(read_file("docs/guide.md"));
  for (const Quoted &kind : quoted) {
    std::vector<std::string> sources;
    for (const char *path : kind.sources) sources.push_back(read_file(path));
    int checked = 0;
    for (const Block &block : blocks) {
      if (block.language != kind.language) continue;
      ++checked;
      bool found = false;
      for (const std::string &source : sources)
        found = found || source.find(block.text) != std::string::npos;
      EXPECT_TRUE(found) << "this " << kind.language
                         << " block of docs/guide.md is in no source of the minimal coupling:\n"
                         << block.text;
    }
    EXPECT_GT(checked, 0) << "the guide quotes no " << kind.language << " block";
  }
}

}  // namespace
