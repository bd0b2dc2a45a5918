/*
 * Renders SVG text to PNG bytes in memory: librsvg parses it and draws it on a cairo image
 * surface, and cairo's encoder passes its output piece by piece to a callback that gathers it in a
 * string. Errors on the way become Failure exceptions, while unique_ptr deleters release the
 * library objects. Without KAVRI_WITH_PNG the same two functions exist, one answering false and
 * the other throwing, so callers link either way and can ask before they render.
 */
#include "png.h"

#include "common/errors.h"

#ifdef KAVRI_WITH_PNG
#include <cairo.h>
#include <librsvg/rsvg.h>

#include <cmath>
#include <memory>
#endif

namespace kavri::cli {

#ifdef KAVRI_WITH_PNG

namespace {

// closure is the std::string whose address svg_to_png() hands to cairo; each call adds one chunk,
// in order.
cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// Takes over error, which may be null. The message is copied first because the GError is freed
// before the throw.
[[noreturn]] void fail(GError* error) {
    const std::string cause = error ? error->message : "unknown cause";
    if (error) g_error_free(error);
    throw Failure(Reason::file_failed, "cannot render the plot as PNG: " + cause);
}

}  // namespace

bool png_available() { return true; }

std::string svg_to_png(const std::string& svg) {
    GError* error = nullptr;
    std::unique_ptr<RsvgHandle, decltype(&g_object_unref)> handle(
        rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &error), g_object_unref);
    if (!handle) fail(error);
    double width = 0.0, height = 0.0;
    // This call gives no GError, so the message ends in "unknown cause".
    if (!rsvg_handle_get_intrinsic_size_in_pixels(handle.get(), &width, &height)) fail(nullptr);

    // Rounded up so that a fractional size keeps its last partial row or column: 640.5 by 480
    // gives a surface of 641 by 480.
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(std::ceil(width)),
                                   static_cast<int>(std::ceil(height))),
        cairo_surface_destroy);
    std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cairo(cairo_create(surface.get()), cairo_destroy);
    const RsvgRectangle viewport{0.0, 0.0, width, height};
    if (!rsvg_handle_render_document(handle.get(), cairo.get(), &viewport, &error)) fail(error);
    cairo_surface_flush(surface.get());

    std::string png;
    if (cairo_surface_write_to_png_stream(surface.get(), append, &png) != CAIRO_STATUS_SUCCESS) {
        throw Failure(Reason::file_failed, "cannot render the plot as PNG: cairo could not encode it");
    }
    return png;
}

#else

bool png_available() { return false; }

std::string svg_to_png(const std::string&) {
    throw Failure(Reason::not_supported, "this kavri was built without PNG output (build with -DKAVRI_PNG=ON; it needs librsvg2-dev)");
}

#endif

}  // namespace kavri::cli
