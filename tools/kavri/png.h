// PNG pictures of the plot, rendered from its SVG by Debian's librsvg and cairo. Built
// only with KAVRI_PNG (on where librsvg2-dev is found, or asked for).
#pragma once

#include <string>

namespace kavri::cli {

bool png_available();

// The PNG bytes of an SVG picture at its own size. Throws Failure when this build has no
// PNG support or the picture cannot be rendered.
std::string svg_to_png(const std::string& svg);

}  // namespace kavri::cli
