// `kavri view`: the live page of every instrument's spectrum, served by the kavri tool.
#pragma once

#include "common/selection.h"

#include <string>
#include <vector>

namespace kavri::view {

struct ViewOptions {
    cli::Selection selection;             // none named: every instrument
    std::string listen = "127.0.0.1:0";   // ADDRESS:PORT; port 0 picks a free one
    std::string token;                    // asked of every request; needed off loopback
    bool log = false;                     // one line on stderr per refused request
};

// Adds the `view` subcommand to the kavri command line.
CLI::App* add_view_command(CLI::App& app, ViewOptions& options);

// Serves until SIGINT or SIGTERM; answers the exit code. Throws cli::Failure for what
// the user must be told.
int run_view(const ViewOptions& options);

}  // namespace kavri::view
