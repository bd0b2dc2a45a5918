/*
 * Turns the code letters of an identity text into a model name and a pixel count by searching two
 * constant tables, each with a default for letters it lacks, and tests whether the text has the
 * form in which those letters can be relied on.
 */
#include "ocean/ocean_identity.h"

namespace kavri::ocean {

namespace {

struct ModelRow {
    unsigned char code;
    std::string_view name;
};

// H and K share one name, so a name cannot be turned back into its code.
constexpr ModelRow kModels[] = {
    {'B', "QB2002"}, {'C', "QC2003"}, {'D', "QD2004"}, {'E', "QE2005"}, {'F', "QF2006"},
    {'G', "QG2007"}, {'H', "QH2008"}, {'K', "QH2008"}, {'I', "QI2009"}, {'J', "QJ2010"},
    {'L', "QL2011"}, {'M', "QM2012"}, {'N', "QN2013"}, {'O', "QO2014"}, {'P', "QP2015"},
    {'Q', "QQ2016"}, {'R', "QR2017"}, {'S', "QS2018"}, {'T', "QT2019"}, {'U', "QU2020"},
    {'V', "QV2021"},
};
constexpr std::string_view kDefaultModelName = "QA2001";  // A and every other byte

struct PixelRow {
    unsigned char code;
    int pixels;
};

// Letters that mean kDefaultPixelCount need no row: 'G' gives 4096, while 'A' or a lower-case 'g'
// falls through to 2048.
constexpr PixelRow kPixelCounts[] = {
    {'B', 512}, {'I', 512}, {'U', 512}, {'V', 512}, {'F', 256}, {'G', 4096}, {'R', 1024},
};

}  // namespace

std::string_view model_name_for_code(unsigned char code) {
    for (const ModelRow& row : kModels)
        if (row.code == code) return row.name;
    return kDefaultModelName;
}

int pixel_count_for_code(unsigned char code) {
    for (const PixelRow& row : kPixelCounts)
        if (row.code == code) return row.pixels;
    return kDefaultPixelCount;
}

// Only the first "~" counts: "ABC~1~2" passes, "A~C~1" does not. A true answer also guarantees
// that positions 0 to 2 exist, so callers may index the code letters.
bool has_tilde_form(std::string_view text) {
    const std::size_t nul = text.find('\0');
    if (nul != std::string_view::npos) text = text.substr(0, nul);
    return text.find('~') == kTildePosition;
}

}  // namespace kavri::ocean
