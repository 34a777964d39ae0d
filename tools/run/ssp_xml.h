// An XML file of a system (its SystemStructure.ssd, a parameter set), read with pugixml and
// kept with its text, so that every element can be named by its place: the file as the user
// knows it (inside a package: PACKAGE.ssp/NAME) and the line and column of its '<'. Elements
// are matched by namespace and local name, whatever prefix the file gives the namespace.
// Main's thread only, while the scenario is loaded.
#pragma once

#include <pugixml.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "run/place.h"

namespace quv::run {

// The namespaces of the format's files.
inline constexpr const char *kSsdNamespace =
    "http://ssp-standard.org/SSP1/SystemStructureDescription";
inline constexpr const char *kSscNamespace = "http://ssp-standard.org/SSP1/SystemStructureCommon";
inline constexpr const char *kSsvNamespace =
    "http://ssp-standard.org/SSP1/SystemStructureParameterValues";

class XmlFile {
 public:
  // Reads and parses the file; a ScenarioError at `shown` (with the line of the fault) when it
  // cannot be read or is no well-formed XML. `shown` is the name places give the file.
  XmlFile(const std::filesystem::path &path, std::string shown);
  XmlFile(const XmlFile &) = delete;
  XmlFile &operator=(const XmlFile &) = delete;

  pugi::xml_node root() const { return document_.document_element(); }
  Place at(const pugi::xml_node &node) const;
  const std::string &shown() const { return shown_; }

 private:
  Place at_offset(std::ptrdiff_t offset) const;

  std::string shown_;
  std::string text_;
  std::vector<std::size_t> line_starts_;  // the offset of each line's first byte
  pugi::xml_document document_;
};

// "System" of <ssd:System>.
std::string local_name(const pugi::xml_node &element);
// The namespace URI of the element's prefix (or of the default namespace) in scope; "" when
// none is declared.
std::string namespace_of(const pugi::xml_node &element);
// Whether the element is `local` of the namespace.
bool is_element(const pugi::xml_node &element, const char *space, const char *local);
// The element as a message names it: its name as written, and its name attribute if any
// ("ssd:Component 'room'").
std::string element_text(const pugi::xml_node &element);
// The child elements (comments and text left out).
std::vector<pugi::xml_node> child_elements(const pugi::xml_node &element);

}  // namespace quv::run
