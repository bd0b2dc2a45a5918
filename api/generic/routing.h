// The machinery of the generic set: a routing row says, for one operation, what each
// family code gets: a family entry point to call with the caller's arguments, or a
// fixed answer. The rows themselves are data, in dispatcher.cpp.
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

    R run(Args... args) const { return target ? target(args...) : answer; }

    Target target = nullptr;
    R answer{};
};

// One operation. Signature is the parameter list the family targets take, which is the
// generic entry point's own (the opening rows take it without the family number).
template <typename Signature>
struct Row;

template <typename R, typename... Args>
struct Row<R(Args...)> {
    Cell<R(Args...)> zelto;        // FamilyCode 0
    Cell<R(Args...)> oceanoptics;  // FamilyCode 1
    Cell<R(Args...)> brevon;       // FamilyCode 2
    R vendor_answer;               // codes 3 and 5: what the placeholder sets answer
    // Every other code answers 0 (0.0) without a call.

    R for_code(FamilyCode code, Args... args) const {
        switch (code) {
        case kFamilyZelto: return zelto.run(args...);
        case kFamilyOceanOptics: return oceanoptics.run(args...);
        case kFamilyBrevon: return brevon.run(args...);
        case 3:
        case 5: return vendor_answer;
        default: return R{};
        }
    }

    // Per-device operations: the index test, then the family of the addressed record.
    // The targets take the index first, like the entry point.
    template <typename... Rest>
    R for_device(int index, Rest... rest) const {
        DeviceRegistry& devices = registry();
        if (!devices.valid(index)) return R{};
        return for_code(devices.at(index).family, index, rest...);
    }

    // Closing: the family of the record at position 0, whatever index was passed; the
    // family's close tests the index itself. An empty registry answers 0.
    R for_first_record(Args... args) const {
        DeviceRegistry& devices = registry();
        if (devices.count() == 0) return R{};
        return for_code(devices.at(0).family, args...);
    }
};

}  // namespace kavri::generic
