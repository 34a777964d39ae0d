// The live page's charting library, dygraphs, built into quv-run from the files of Debian's
// libjs-dygraphs package (embed_file.cmake writes chart_library.cc at build time), so that
// the page needs no network and no copy of the library is kept in the sources.
#pragma once

#include <string_view>

namespace quv::run {

std::string_view chart_script();  // dygraph.min.js
std::string_view chart_style();   // dygraph.min.css

}  // namespace quv::run
