// See ssp_xml.h. pugixml parses a copy of the text whose offsets are those of the file (it
// rewrites values in place, never moves what follows them), so an element's offset_debug()
// is its place in the file.
#include "run/ssp_xml.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

namespace quv::run {

XmlFile::XmlFile(const std::filesystem::path &path, std::string shown) : shown_(std::move(shown)) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw ScenarioError({shown_}, "cannot read the file");
  std::ostringstream bytes;
  bytes << file.rdbuf();
  text_ = bytes.str();
  line_starts_.push_back(0);
  for (std::size_t i = 0; i < text_.size(); ++i)
    if (text_[i] == '\n') line_starts_.push_back(i + 1);
  const pugi::xml_parse_result parsed =
      document_.load_buffer(text_.data(), text_.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed)
    throw ScenarioError(at_offset(parsed.offset),
                        std::string("not well-formed XML: ") + parsed.description());
  if (!root()) throw ScenarioError({shown_}, "the file holds no XML element");
}

Place XmlFile::at_offset(std::ptrdiff_t offset) const {
  const auto byte = static_cast<std::size_t>(std::max<std::ptrdiff_t>(offset, 0));
  const auto line = std::upper_bound(line_starts_.begin(), line_starts_.end(), byte) - 1;
  return {shown_, static_cast<int>(line - line_starts_.begin()) + 1,
          static_cast<int>(byte - *line) + 1};
}

Place XmlFile::at(const pugi::xml_node &node) const {
  // The offset is that of the element's name, one after its '<'.
  return at_offset(node.offset_debug() - (node.type() == pugi::node_element ? 1 : 0));
}

std::string local_name(const pugi::xml_node &element) {
  const char *name = element.name();
  const char *colon = std::strchr(name, ':');
  return colon ? colon + 1 : name;
}

std::string namespace_of(const pugi::xml_node &element) {
  const std::string name = element.name();
  const auto colon = name.find(':');
  const std::string declaration =
      colon == std::string::npos ? "xmlns" : "xmlns:" + name.substr(0, colon);
  for (pugi::xml_node at = element; at; at = at.parent())
    if (const pugi::xml_attribute space = at.attribute(declaration.c_str())) return space.value();
  return "";
}

bool is_element(const pugi::xml_node &element, const char *space, const char *local) {
  return element.type() == pugi::node_element && local_name(element) == local &&
         namespace_of(element) == space;
}

std::string element_text(const pugi::xml_node &element) {
  std::string text = element.name();
  if (const pugi::xml_attribute name = element.attribute("name"))
    text.append(" '").append(name.value()).append("'");
  return text;
}

std::vector<pugi::xml_node> child_elements(const pugi::xml_node &element) {
  std::vector<pugi::xml_node> children;
  for (pugi::xml_node child : element.children())
    if (child.type() == pugi::node_element) children.push_back(child);
  return children;
}

}  // namespace quv::run
