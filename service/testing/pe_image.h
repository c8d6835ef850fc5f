// Hand-made PE32 and PE32+ DLL images for the Wintab classifier's tests: one section that holds an
// export directory with the given names, plus knobs that break one field at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quillspring::keeper::testing {

struct PeImageSpec {
    bool pe32_plus = true;
    std::vector<std::string> export_names;
    bool export_directory = true;      // false: data directory 0 is 0/0
    uint32_t names_rva_shift = 0;      // moves AddressOfNames (outside the image when large)
    uint32_t first_name_rva_shift = 0; // moves the first name's RVA
    uint16_t magic_override = 0;
};

std::vector<uint8_t> BuildPeImage(const PeImageSpec& spec);

} // namespace quillspring::keeper::testing
