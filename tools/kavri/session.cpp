/*
 * Looks up instruments by device index and remembers what identifies them. family() and identity()
 * pass through require() first, so a bad index ends as a Failure with exit_no_instrument before
 * any slot is touched.
 */
#include "session.h"

namespace kavri::cli {

std::string describe_status(int status) { return acquisition::status_name(status); }

std::string Identity::label() const {
    return serial_number.empty() ? model : model + " (" + serial_number + ")";
}

Family Session::family(int index) const {
    require(index);
    return instruments_.family(index);
}

void Session::require(int index) const {
    if (index >= 0 && index < count()) return;
    if (count() == 0) throw Failure("no instrument found", exit_no_instrument);
    throw Failure("no instrument at index " + std::to_string(index) + " (" + std::to_string(count()) +
                      " found: indices 0 to " + std::to_string(count() - 1) + ")",
                  exit_no_instrument);
}

const Identity& Session::identity(int index) {
    require(index);
    // Filled on the first success and returned from then on. A failure leaves it empty, so the
    // next call asks again. The reference handed out points into identities_, so it must not
    // outlive the Session.
    auto& slot = identities_[static_cast<std::size_t>(index)];
    if (slot) return *slot;
    const auto info = instruments_.info(index);
    if (!info) throw Failure(instruments_.identity_error(index));
    slot = Identity{index, instruments_.family(index), info->model, info->serial_number, info->pixel_count,
                    info->wavelengths_nm};
    return *slot;
}

}  // namespace kavri::cli
