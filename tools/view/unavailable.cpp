// `kavri view` in a kavri built without the live view's dependencies.
#include "view/view_command.h"

#include "common/errors.h"

namespace kavri::view {

int run_view(const ViewOptions&) {
    throw cli::Failure(cli::Reason::not_supported, std::string(KAVRI_VIEW_UNAVAILABLE) +
                       "; build with -DKAVRI_VIEW=ON after scripts/install-deps.sh view");
}

}  // namespace kavri::view
