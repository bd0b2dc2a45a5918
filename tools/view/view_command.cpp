#include "view/view_command.h"

#include <CLI/CLI.hpp>

namespace kavri::view {

CLI::App* add_view_command(CLI::App& app, ViewOptions& options) {
    auto* view = app.add_subcommand("view", "Serve a live web page of every instrument's spectrum, with its JSON "
                                            "API (docs/kavri-view.md)");
    // The selection every kavri command takes; here none named means all.
    cli::add_selection(view, options.selection, true, true);
    view->get_option("--index")->description("Instrument index, as 'kavri list' shows it (all when none is named)");
    view->add_option("--listen", options.listen,
                     "ADDRESS:PORT to listen on; port 0 picks a free one. Any address other than "
                     "loopback needs a token")
        ->capture_default_str();
    // Also from the environment: a command line is readable by every user of the machine.
    view->add_option("--token", options.token,
                     "Secret every API request must carry (?token= or 'Authorization: Bearer'), at "
                     "least 16 characters; a random one is made and printed when listening off "
                     "loopback without it")
        ->envname("KAVRI_VIEW_TOKEN");
    view->add_flag("--log", options.log,
                   "Write one line on stderr for every refused request (never the token)");
    return view;
}

}  // namespace kavri::view
