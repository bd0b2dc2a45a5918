// What the slot-0 identity text of an Ocean-compatible instrument says: the model
// name and pixel count behind its code letters, and where its serial number starts.
#pragma once

#include <cstddef>
#include <string_view>

namespace kavri::ocean {

// "SPECTROMETER" when the text is not in the tilde form.
inline constexpr std::string_view kGenericModelName = "SPECTROMETER";
inline constexpr int kDefaultPixelCount = 2048;

// The tilde form: a three-character prefix, then "~" (the text's first "~" stands at
// position 3). Position 2 is the model code letter, position 0 the pixel-count code.
inline constexpr std::size_t kTildePosition = 3;
inline constexpr std::size_t kModelCodePosition = 2;
inline constexpr std::size_t kPixelCodePosition = 0;

// The model name for a code letter (upper-case B..V; every other byte gives QA2001).
std::string_view model_name_for_code(unsigned char code);

// Pixels per spectrum for a code letter: always one of 256, 512, 1024, 2048, 4096.
int pixel_count_for_code(unsigned char code);

// Whether text (up to its first NUL) is in the tilde form.
bool has_tilde_form(std::string_view text);

}  // namespace kavri::ocean
