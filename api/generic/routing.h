// The machinery of the generic set: a routing row says, for one operation, what each
// family code gets: a family operation to run with the caller's arguments, or a fixed
// answer. The rows themselves are data, in dispatcher.cpp.
#pragma once

#include "registry/device_registry.h"

namespace kavri::generic {

// One column of a row: a target to call, or (target null) a value to answer.
template <typename Signature>
struct Cell;

template <typename R, typename... Args>
struct Cell<R(Args...)> {
    using Target = R (*)(Args...);

    constexpr Cell(Target to) : target(to) {}
    constexpr Cell(R value) : answer(value) {}

    Target target = nullptr;
    R answer{};
};

// The column of `row` that a family code gets: null for a code that names none of the
// three families.
template <typename AnyRow>
auto family_column(const AnyRow& row, FamilyCode code) {
    return code == kFamilyZelto         ? &row.zelto
           : code == kFamilyOceanOptics ? &row.oceanoptics
           : code == kFamilyBrevon      ? &row.brevon
                                        : nullptr;
}

// What a family code gets besides the three families' columns: codes 3 and 5 answer
// what the placeholder sets answer, every other code 0 (0.0) without a call.
template <typename R>
R answer_for_other_code(FamilyCode code, R vendor_answer) {
    return code == 3 || code == 5 ? vendor_answer : R{};
}

// The opening and closing rows. Signature is the entry point's parameter list without
// the family number; the targets are the families' entry points.
template <typename Signature>
struct Row;

template <typename R, typename... Args>
struct Row<R(Args...)> {
    Cell<R(Args...)> zelto;        // FamilyCode 0
    Cell<R(Args...)> oceanoptics;  // FamilyCode 1
    Cell<R(Args...)> brevon;       // FamilyCode 2
    R vendor_answer;               // codes 3 and 5

    R for_code(FamilyCode code, Args... args) const {
        const Cell<R(Args...)>* cell = family_column(*this, code);
        if (cell == nullptr) return answer_for_other_code(code, vendor_answer);
        return cell->target ? cell->target(args...) : cell->answer;
    }

    // Closing: the family of the record at position 0, whatever index was passed; the
    // family's close tests the index itself. An empty registry answers 0.
    R for_first_record(Args... args) const {
        FamilyCode first = 0;
        if (!registry().family_at(0, &first)) return R{};
        return for_code(first, args...);
    }
};

// A per-device row, for an entry point R(int index, Args...): the targets are the
// families' operations on the instrument, R(DeviceRecord&, Args...).
template <typename Signature>
struct DeviceRow;

template <typename R, typename... Args>
struct DeviceRow<R(int, Args...)> {
    using Operation = Cell<R(DeviceRecord&, Args...)>;
    Operation zelto;        // FamilyCode 0
    Operation oceanoptics;  // FamilyCode 1
    Operation brevon;       // FamilyCode 2
    R vendor_answer;        // codes 3 and 5

    // The index resolved once: the family of that instrument chooses, and its operation
    // runs on that same instrument, whatever a close on another thread does to the indices
    // meanwhile. A fixed answer needs no turn on the instrument, nor a pin (whose shared
    // reference count calls from many threads would fight over).
    R for_device(int index, Args... args) const {
        FamilyCode code = 0;
        if (!registry().family_at(index, &code)) return R{};
        const Operation* cell = family_column(*this, code);
        if (cell == nullptr) return answer_for_other_code(code, vendor_answer);
        if (!cell->target) return cell->answer;
        const std::shared_ptr<DeviceRecord> device = registry().pin(index);
        if (!device) return R{};
        // A close and an open on other threads may have put another instrument there.
        if (device->family != code) {
            cell = family_column(*this, device->family);
            if (cell == nullptr) return answer_for_other_code(device->family, vendor_answer);
            if (!cell->target) return cell->answer;
        }
        return with_pinned(*device, R{}, cell->target, args...);
    }
};

}  // namespace kavri::generic
